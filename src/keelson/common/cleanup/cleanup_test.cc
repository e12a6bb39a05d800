#include "keelson/common/cleanup/cleanup.h"

#include <gtest/gtest.h>

namespace keelson::common::cleanup {
namespace {

TEST(IfNotTest, RunsOnlyWithoutSuccess) {
  int runs = 0;
  for (bool succeed : {false, true}) {
    bool ok = false;
    IfNot guard(ok, [&] { ++runs; });
    ok = succeed;
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace keelson::common::cleanup
