/*
 * Pins down the exact texts of configuration errors, the parts kept in their ErrorInfo, and the
 * predicates that sort them. Small trees and nodes are built by hand so that paths and sources are
 * known, and a changed wording in errors.cc fails here.
 */
#include <gtest/gtest.h>

#include "vine/testutil_test.h"

namespace vine {
namespace {

TEST(Errors, Texts) {
  auto tree = Config::New();
  tree->metadata = std::make_shared<const Meta>(Meta{"x.yml"});
  // The source is attached to the root alone. This child is given no meta, so its message has no
  // source suffix although its parent has one.
  auto output = NewTree(Context{tree, "output", true}, nullptr);
  EXPECT_EQ(RaiseMissing(*output, "hosts").Text(), "missing field accessing 'output.hosts'");
  EXPECT_EQ(RaiseMissing(*tree, "hosts").Text(), "missing field accessing 'hosts' (source:'x.yml')");
  EXPECT_EQ(RaisePathErr(ErrMissing, nullptr, "", "").Text(), "missing field accessing config");
  // A meta with an empty source must read the same as no meta at all.
  auto empty_meta = Meta{""};
  EXPECT_EQ(RaisePathErr(ErrMissing, &empty_meta, "", "a").Text(), "missing field accessing 'a'");

  auto ab = NewTree(Context{Config::New(), "a", true}, nullptr);
  EXPECT_EQ(RaiseDuplicateKey(*ab, "b").Text(), "duplicate key accessing 'a.b'");

  Options o;
  auto node = NewString("x", Context{ab, "events", true}, nullptr);
  EXPECT_EQ(RaiseExpectedObject(o, *node).Text(), "required 'object', but found 'string' in field 'a.events'");
  // The path stands in the text, not in the detail.
  EXPECT_TRUE(InfoOf(RaiseExpectedObject(o, *node))->Path().empty());

  auto queue = NewTree(Context{Config::New(), "queue", true}, nullptr);
  auto v = RaiseValidation(queue->ctx, nullptr, "max", ErrZeroValue);
  EXPECT_EQ(v.Text(), "zero value accessing 'queue.max'");
  EXPECT_TRUE(InfoOf(v)->Path().empty());
  EXPECT_TRUE(v.Is(ErrZeroValue));

  EXPECT_EQ(RaiseErr(ErrEmpty, "").Text(), "empty field");
  EXPECT_EQ(RaiseCyclicErr("a.b").Text(), "cyclic reference detected for key: 'a.b'");
  EXPECT_EQ(RaiseInvalidTopLevelType("string", tree->metadata.get()).Text(),
            "type 'string' is not supported on top level of config, only dictionary or list (source:'x.yml')");
}

TEST(Errors, CriticalCarriesTrace) {
  auto e = RaisePointerRequired();
  const ErrorInfo* info = InfoOf(e);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->Class().SameAs(ErrImplementation));
  EXPECT_FALSE(info->Trace().empty());
  EXPECT_EQ(info->Message(), "(assert) pointer required for unpacking configurations");
  const std::string text = e.Text();
  // The text carries the trace, whereas Message() above does not.
  EXPECT_EQ(text, "(assert) pointer required for unpacking configurations\nTrace:" + info->Trace() + "\n");
  EXPECT_TRUE(e.Is(ErrPointerRequired));
  // Identity survives wrapping by callers.
  base::Error wrapped("Exiting", e);
  EXPECT_TRUE(wrapped.Is(ErrPointerRequired));
  EXPECT_NE(wrapped.Detail<ErrorInfo>(), nullptr);
}

TEST(Errors, ClassesAndPredicates) {
  auto e = RaiseMissing(*Config::New(), "a");
  EXPECT_TRUE(InfoOf(e)->Class().SameAs(ErrConfig));
  EXPECT_TRUE(IsMissingError(e));
  EXPECT_FALSE(CriticalResolveError(&e));
  // An error without an ErrorInfo must stop a lookup, while missing and cyclic ones may still go
  // to the resolvers.
  base::Error plain("boom");
  EXPECT_TRUE(CriticalResolveError(&plain));
  EXPECT_FALSE(CriticalResolveError(nullptr));
  auto cyc = RaiseCyclicErr("x");
  EXPECT_FALSE(CriticalResolveError(&cyc));
}

}  // namespace
}  // namespace vine
