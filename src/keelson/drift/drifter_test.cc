/*
 * Walks the process-wide registry through its states in one test: empty, refused null, registered,
 * refused duplicate.
 */
#include <gtest/gtest.h>

#include "keelson/drift/drifter.h"

namespace keelson::drift {
namespace {

class StopCounter final : public Drifter {
 public:
  base::Status Run(Drift&) override { return {}; }
  void Stop() override { ++stops; }
  int stops = 0;
};

TEST(Drifter, OneDrifterPerProcess) {
  // Holds only while nothing in this process has registered; the registry has no way to
  // unregister, so the order of these steps matters.
  EXPECT_EQ(GetDrifter(), nullptr);
  auto empty = Register(nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "Error registering drifter cannot be empty");

  auto d = std::make_shared<StopCounter>();
  ASSERT_TRUE(Register(d));
  auto again = Register(std::make_shared<StopCounter>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Error registering drifter already registered");
  ASSERT_EQ(GetDrifter(), d);
  GetDrifter()->Stop();
  EXPECT_EQ(d->stops, 1);
}

}  // namespace
}  // namespace keelson::drift
