/*
 * Feeds hand-written event sequences to ExpectObjVisitor and compares what reaches the ExtRecorder
 * set as its active visitor. The cases cover an accepted object with nested values, values refused
 * before an object has started, and an error raised by the recorder itself.
 */
#include <gtest/gtest.h>

#include "shapewire/visitors/expect_obj.h"
#include "shapewire/visitors/recorder.h"

namespace shapewire::visitors {
namespace {

TEST(ExpectObjVisitor, EmbedsTheOutermostObject) {
  ExtRecorder rec;
  ExpectObjVisitor e;
  e.SetActive(&rec);
  ASSERT_TRUE(e.OnObjectStart(-1, BaseType::AnyType));
  EXPECT_FALSE(e.Done());
  ASSERT_TRUE(e.OnKey("a"));
  ASSERT_TRUE(e.OnInt64(1));
  ASSERT_TRUE(e.OnKeyRef("n"));
  ASSERT_TRUE(e.OnObjectStart(1, BaseType::AnyType));
  ASSERT_TRUE(e.OnKey("b"));
  ASSERT_TRUE(e.OnArrayStart(0, BaseType::AnyType));
  ASSERT_TRUE(e.OnArrayFinished());
  ASSERT_TRUE(e.OnObjectFinished());
  ASSERT_TRUE(e.OnObjectFinished());
  EXPECT_TRUE(e.Done());
  // Two objects finish above but one ObjectFinished is recorded: the outermost start and finish
  // are swallowed, the nested pair under "n" passes through.
  EXPECT_EQ(rec.Joined(),
            "Key(a) Int64(1) KeyRef(n) ObjectStart(1,AnyType) Key(b) ArrayStart(0,AnyType) ArrayFinished "
            "ObjectFinished");
}

TEST(ExpectObjVisitor, RefusesValuesThatAreNoObject) {
  ExtRecorder rec;
  ExpectObjVisitor e;
  e.SetActive(&rec);
  auto st = e.OnString("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "inline object is no object");
  EXPECT_TRUE(st.error().Is(ErrInlineNoObject()));
  EXPECT_FALSE(e.OnArrayStart(1, BaseType::AnyType));
  EXPECT_FALSE(e.OnStringRef("x"));
  EXPECT_TRUE(rec.events().empty());
}

TEST(ExpectObjVisitor, PassesTheFirstErrorOfTheActiveVisitor) {
  ExtRecorder rec(RecorderOptions{.merge_refs = false, .fail_at = 0});
  ExpectObjVisitor e;
  e.SetActive(&rec);
  // This succeeds despite fail_at 0 because the outermost start is not forwarded; the key below is
  // the recorder's first event.
  ASSERT_TRUE(e.OnObjectStart(-1, BaseType::AnyType));
  auto st = e.OnKey("a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(FailureError()));
}

}  // namespace
}  // namespace shapewire::visitors
