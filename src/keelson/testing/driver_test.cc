#include <gtest/gtest.h>

#include "keelson/testing/driver.h"

namespace {

TEST(NullDriver, RunsStepsAtOnceWithItself) {
  auto& d = keelson::testing::NullDriver();
  std::vector<keelson::testing::Driver*> seen;
  d.Run("dial", [&](keelson::testing::Driver& inner) {
    seen.push_back(&inner);
    inner.Run("tls", [&](keelson::testing::Driver& innermost) { seen.push_back(&innermost); });
    inner.Fatal("dial", base::Error("refused"));
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], &d);
  EXPECT_EQ(seen[1], &d);
}

}  // namespace
