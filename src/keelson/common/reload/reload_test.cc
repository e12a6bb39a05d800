/*
 * Checks that a name can be registered once and looked up, and that refusals carry the right text,
 * using a local Registry so that the process-wide one stays untouched.
 */
#include "keelson/common/reload/reload.h"

#include <gtest/gtest.h>

namespace keelson::common::reload {
namespace {

// Has no behaviour, as the test only compares list pointers.
class NopList final : public ReloadableList {
 public:
  base::Status Reload(const std::vector<ConfigWithMeta>&) override { return {}; }
  void SetInputFactory(std::any) override {}
  void Stop() override {}
};

TEST(ReloadRegistry, FilesOnceAndLooksUp) {
  Registry r;
  auto list = std::make_shared<NopList>();
  ASSERT_TRUE(r.RegisterList("tasks", list));
  EXPECT_EQ(r.GetReloadableList("tasks"), list);

  auto again = r.RegisterList("tasks", std::make_shared<NopList>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tasks configuration is already registered");
  // A refused registration must leave the first list in place.
  EXPECT_EQ(r.GetReloadableList("tasks"), list);

  EXPECT_EQ(r.GetReloadableList("never"), nullptr);
  auto nil = r.RegisterList("other", nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "got a nil object");
}

}  // namespace
}  // namespace keelson::common::reload
