/*
 * Covers the loader registry on two levels: the first test uses a LoaderRegistry of its own, the
 * second the process-wide loaders, whose entries stay for the rest of the program.
 */
#include <gtest/gtest.h>

#include "keelson/plugin/plugin.h"

namespace keelson::plugin {
namespace {

TEST(Plugin, KeysAreUnique) {
  LoaderRegistry r;
  int loaded = 0;
  ASSERT_TRUE(r.RegisterLoader("keelson.out", [&](const std::any&) -> base::Status {
    ++loaded;
    return {};
  }));
  ASSERT_TRUE(r.RegisterLoader("marram.input", [](const std::any&) -> base::Status { return {}; }));
  auto again = r.RegisterLoader("keelson.out", [](const std::any&) -> base::Status { return {}; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "plugin loader 'keelson.out' already registered");
  // The first loader stays.
  ASSERT_NE(r.Loader("keelson.out"), nullptr);
  // Calling the stored loader, not just finding it, tells the first from the rejected second: only
  // the first counts in loaded.
  EXPECT_TRUE((*r.Loader("keelson.out"))(std::any()));
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(r.Loader("keelson.processor"), nullptr);
}

TEST(Plugin, MustRegisterStopsOnATakenKey) {
  // The key must be unused elsewhere in this program, or this first call would throw already.
  MustRegisterLoader("test.kind", [](const std::any&) -> base::Status { return {}; });
  EXPECT_THROW(MustRegisterLoader("test.kind", [](const std::any&) -> base::Status { return {}; }),
               base::ProgrammingError);
}

}  // namespace
}  // namespace keelson::plugin
