#include "base/inline_any.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {
namespace {

// The shape of an input's per-event state: a shared run and an offset.
struct RunAt {
  std::shared_ptr<const std::string> run;
  std::int64_t offset = 0;
};

// Too large to sit in place.
struct Wide {
  std::string a, b;
};

TEST(InlineAny, HoldsInPlaceOrOnTheHeapAndCastsByType) {
  static_assert(InlineAny::kFitsInline<RunAt>);
  static_assert(!InlineAny::kFitsInline<Wide>);
  auto run = std::make_shared<const std::string>("run");
  InlineAny a = RunAt{run, 10};
  InlineAny w = Wide{"x", "y"};
  InlineAny none;

  ASSERT_NE(AnyCast<RunAt>(&a), nullptr);
  EXPECT_EQ(AnyCast<RunAt>(&a)->offset, 10);
  EXPECT_EQ(AnyCast<Wide>(&a), nullptr);
  EXPECT_EQ(AnyCast<Wide>(w).b, "y");
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(AnyCast<RunAt>(&none), nullptr);
  EXPECT_EQ(none.type(), typeid(void));
  EXPECT_EQ(a.type(), typeid(RunAt));
  EXPECT_EQ(AnyCast<int>(InlineAny(7)), 7);
}

// Moves, copies and resets keep the shared run counted exactly: no copy is
// lost or kept after the last holder went.
TEST(InlineAny, MovesCopiesAndResetsOwnTheValue) {
  auto run = std::make_shared<const std::string>("run");
  {
    std::vector<InlineAny> held;
    for (int i = 0; i < 100; ++i) held.emplace_back(RunAt{run, i});  // grows: moves in place
    EXPECT_EQ(run.use_count(), 101);
    InlineAny copy = held[5];
    EXPECT_EQ(run.use_count(), 102);
    InlineAny moved = std::move(held[6]);
    EXPECT_FALSE(held[6].has_value());
    EXPECT_EQ(run.use_count(), 102);
    EXPECT_EQ(AnyCast<RunAt>(&moved)->offset, 6);
    moved = copy;  // replaces, the former value dropped
    EXPECT_EQ(run.use_count(), 102);
    copy = Wide{"a", "b"};
    EXPECT_EQ(run.use_count(), 101);
    InlineAny wide = std::move(copy);
    EXPECT_FALSE(copy.has_value());
    EXPECT_EQ(AnyCast<Wide>(&wide)->a, "a");
    held[7].reset();
    EXPECT_EQ(run.use_count(), 100);
    held.erase(held.begin(), held.begin() + 50);
    EXPECT_EQ(run.use_count(), 52);
  }
  EXPECT_EQ(run.use_count(), 1);
}

}  // namespace
}  // namespace base
