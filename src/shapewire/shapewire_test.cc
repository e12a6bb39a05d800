/*
 * Checks how events travel between visitors that offer different interfaces, along with the names
 * of base types and the offsets carried by input errors. A Recorder sits at the receiving end and
 * joins the events it gets into one line of text, so a test drives a handle and compares that
 * line. EnsureExtVisitor and MakeStringRefVisitor return a handle to the visitor itself or to an
 * adapter in front of it, and the tests tell the two apart by pointer. Recorders are declared
 * before the handles that refer to them and so outlive them.
 */
#include <gtest/gtest.h>

#include "shapewire/input_error.h"
#include "shapewire/visitor.h"
#include "shapewire/visitors/recorder.h"

namespace shapewire {
namespace {

using visitors::ExtRecorder;
using visitors::Recorder;
using visitors::RecorderOptions;

TEST(BaseType, Names) {
  EXPECT_EQ(String(BaseType::AnyType), "AnyType");
  EXPECT_EQ(String(BaseType::Float64Type), "Float64Type");
  // A value without a name comes out as its number, so a stray one can still be read in a message.
  EXPECT_EQ(String(static_cast<BaseType>(17)), "BaseType(17)");
  EXPECT_EQ(String(static_cast<BaseType>(200)), "BaseType(200)");
}

TEST(InputError, NamesTheOffsetAndKeepsItsIdentity) {
  const base::Error bad("unknown marker");
  // AtOffset adds the position to the text, while Is still finds the error it started from.
  const base::Error e = AtOffset(bad, 17);
  EXPECT_EQ(e.Text(), "unknown marker at byte 17");
  EXPECT_TRUE(e.Is(bad));
  // One more layer may hide neither the offset nor the original. An error that was given no offset
  // yields nullopt, not 0, since 0 is a real position.
  const base::Error wrapped("decoding entry", e);
  EXPECT_EQ(OffsetOf(wrapped), 17u);
  EXPECT_TRUE(wrapped.Is(bad));
  EXPECT_EQ(OffsetOf(bad), std::nullopt);
}

TEST(Adapters, TypedEventsExpandForBasicVisitors) {
  Recorder rec;
  ExtHandle ext = EnsureExtVisitor(rec);
  ASSERT_FALSE(ext.borrowed());
  // Empty input still has to give a start with length 0 and a finish, or the receiver would lose
  // the container.
  ASSERT_TRUE(ext->OnBytes({}));
  ASSERT_TRUE(ext->OnInt16Object({}));
  const std::vector<std::int32_t> ints{1, 2, 3};
  ASSERT_TRUE(ext->OnInt32Array(ints));
  // One entry per object keeps the expected text independent of any iteration order.
  ASSERT_TRUE(ext->OnStringObject({{"k", "v"}}));
  ASSERT_TRUE(ext->OnIntObject({{"a", 7}}));
  EXPECT_EQ(rec.Joined(),
            "ArrayStart(0,ByteType) ArrayFinished "
            "ObjectStart(0,Int16Type) ObjectFinished "
            "ArrayStart(3,Int32Type) Int32(1) Int32(2) Int32(3) ArrayFinished "
            "ObjectStart(1,StringType) Key(k) String(v) ObjectFinished "
            "ObjectStart(1,IntType) Key(a) Int(7) ObjectFinished");
}

TEST(Adapters, StopAtFirstError) {
  // Events count from 0: ArrayStart is 0, String(a) is 1 and String(b) is 2, the one that fails.
  // It is noted with a '!', and neither c nor the finish may follow.
  Recorder rec(RecorderOptions{.fail_at = 2});
  ExtHandle ext = EnsureExtVisitor(rec);
  const std::vector<std::string> xs{"a", "b", "c"};
  auto st = ext->OnStringArray(xs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(visitors::FailureError()));
  EXPECT_EQ(rec.Joined(), "ArrayStart(3,StringType) String(a) !String(b)");
}

TEST(Adapters, StringRefsBecomeOwnedStrings) {
  struct Basic : Recorder {
    // A receiver without StringRefVisitor: hide it behind a plain Visitor.
  } rec;
  class OnlyVisitor : public Visitor {
   public:
    explicit OnlyVisitor(Recorder& r) : r_(r) {}
    Status OnArrayFinished() override { return r_.OnArrayFinished(); }
    Status OnArrayStart(std::int64_t l, BaseType t) override { return r_.OnArrayStart(l, t); }
    Status OnBool(bool v) override { return r_.OnBool(v); }
    Status OnByte(std::uint8_t v) override { return r_.OnByte(v); }
    Status OnFloat32(float v) override { return r_.OnFloat32(v); }
    Status OnFloat64(double v) override { return r_.OnFloat64(v); }
    Status OnInt(Int v) override { return r_.OnInt(v); }
    Status OnInt16(std::int16_t v) override { return r_.OnInt16(v); }
    Status OnInt32(std::int32_t v) override { return r_.OnInt32(v); }
    Status OnInt64(std::int64_t v) override { return r_.OnInt64(v); }
    Status OnInt8(std::int8_t v) override { return r_.OnInt8(v); }
    Status OnKey(const std::string& s) override { return r_.OnKey(s); }
    Status OnNil() override { return r_.OnNil(); }
    Status OnObjectFinished() override { return r_.OnObjectFinished(); }
    Status OnObjectStart(std::int64_t l, BaseType t) override { return r_.OnObjectStart(l, t); }
    Status OnString(const std::string& s) override { return r_.OnString(s); }
    Status OnUint(Uint v) override { return r_.OnUint(v); }
    Status OnUint16(std::uint16_t v) override { return r_.OnUint16(v); }
    Status OnUint32(std::uint32_t v) override { return r_.OnUint32(v); }
    Status OnUint64(std::uint64_t v) override { return r_.OnUint64(v); }
    Status OnUint8(std::uint8_t v) override { return r_.OnUint8(v); }

   private:
    Recorder& r_;
  } only(rec);
  StringRefHandle s = MakeStringRefVisitor(only);
  // The refs have to arrive through OnKey and OnString; had they been passed on as refs, this
  // recorder would have noted KeyRef(k).
  ASSERT_TRUE(s->OnKeyRef("k"));
  ASSERT_TRUE(s->OnStringRef("v"));
  EXPECT_EQ(rec.Joined(), "Key(k) String(v)");
  // A visitor with StringRefVisitor is used as it is.
  EXPECT_EQ(MakeStringRefVisitor(rec).get(), static_cast<StringRefVisitor*>(&rec));
}

TEST(Adapters, EnsureExtVisitorReusesWhatTheVisitorOffers) {
  ExtRecorder full;
  ExtHandle h = EnsureExtVisitor(full);
  EXPECT_TRUE(h.borrowed());
  EXPECT_EQ(h.get(), static_cast<ExtVisitor*>(&full));

  // Visitor + StringRefVisitor: arrays and objects are adapters.
  Recorder basic;
  ExtHandle b = EnsureExtVisitor(basic);
  auto m = MembersOf(b);
  ASSERT_TRUE(m);
  // The cast picks the base subobject the handle should point at, as a class with several bases
  // can hold them at different addresses.
  EXPECT_EQ(m->strings, static_cast<StringRefVisitor*>(&basic));
  EXPECT_NE(static_cast<void*>(m->arrays), static_cast<void*>(&basic));
  EXPECT_NE(static_cast<void*>(m->objects), static_cast<void*>(&basic));

  // Visitor + ArrayValueVisitor + StringRefVisitor: only objects adapted.
  struct ArraysToo : Recorder, ArrayValueVisitor {
// Each method records just its own name, so the text shows whether a call arrived whole or was
// unfolded into start, elements and finish.
#define SW_NO(op, T) \
  Status op(std::span<const T>) override { return Add(#op); }
    SW_NO(OnBoolArray, bool)
    SW_NO(OnBytes, std::uint8_t)
    SW_NO(OnFloat32Array, float)
    SW_NO(OnFloat64Array, double)
    SW_NO(OnInt16Array, std::int16_t)
    SW_NO(OnInt32Array, std::int32_t)
    SW_NO(OnInt64Array, std::int64_t)
    SW_NO(OnInt8Array, std::int8_t)
    SW_NO(OnIntArray, Int)
    SW_NO(OnStringArray, std::string)
    SW_NO(OnUint16Array, std::uint16_t)
    SW_NO(OnUint32Array, std::uint32_t)
    SW_NO(OnUint64Array, std::uint64_t)
    SW_NO(OnUint8Array, std::uint8_t)
    SW_NO(OnUintArray, Uint)
#undef SW_NO
  } arrays;
  ExtHandle a = EnsureExtVisitor(arrays);
  auto am = MembersOf(a);
  ASSERT_TRUE(am);
  EXPECT_EQ(am->arrays, static_cast<ArrayValueVisitor*>(&arrays));
  EXPECT_EQ(am->strings, static_cast<StringRefVisitor*>(&arrays));
  // An array adapter would have left ArrayStart(0,ByteType) ArrayFinished here.
  ASSERT_TRUE(a->OnBytes({}));
  EXPECT_EQ(arrays.Joined(), "OnBytes");
}

}  // namespace
}  // namespace shapewire
