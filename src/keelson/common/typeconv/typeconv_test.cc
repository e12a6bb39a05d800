/*
 * Checks the conversion between records that hold a time and generic maps. A time travels as a
 * pair of integers: the first holds the nanoseconds in its low 32 bits and the zone's offset in
 * minutes in the 16 bits above them, the second the Unix seconds. The tests enter at three levels:
 * whole records through Convert, the bare bit functions, and the unfold state fed one event at a
 * time. Decoding an offset depends on the process's TZ, which ScopedTZ can set for one scope.
 */
#include "keelson/common/typeconv/typeconv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <string>
#include <tuple>

#include "base/value.h"
#include "shapewire/nativetype/types.h"

namespace keelson::common::typeconv {
namespace {

using base::Field;

// Sets TZ for one test and puts it back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied, since setenv may invalidate the pointer that getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own zone state, so it must read the changed TZ again.
    tzset();
  }
  // Scopes may nest: the inner one in Zones puts back the outer zone, not the one the process
  // began with.
  ~ScopedTZ() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Its fields are found in a map under lower-case keys: "At" is read from and written to "at".
struct Stamped {
  std::string name;
  Time at;
  std::int64_t count = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("Name", &Stamped::name), Field("At", &Stamped::at), Field("Count", &Stamped::count)};
  }
};

Time Fixed(std::int64_t sec, std::int32_t offset) { return Time{sec, 0, Zone::kFixed, offset}; }

TEST(Typeconv, RecordThroughMapAndBack) {
  Stamped in{"a", Time{1700000000, 123456789, Zone::kUTC, 0}, 7};
  base::ValueMap m;
  ASSERT_TRUE(Convert(&m, in));
  ASSERT_EQ(m.size(), 3u);
  const base::Value& at = m.at("at");
  ASSERT_TRUE(at.IsList());
  ASSERT_EQ(at.AsList().size(), 2u);
  // 0xFFFF in the zone bits marks UTC; it is not an offset of minus one minute.
  EXPECT_EQ(at.AsList()[0], base::Value(std::uint64_t{0xFFFF} << 32 | 123456789));
  EXPECT_EQ(at.AsList()[1], base::Value(std::uint64_t{1700000000}));

  Stamped out;
  ASSERT_TRUE(Convert(&out, m));
  EXPECT_EQ(out.name, "a");
  EXPECT_EQ(out.count, 7);
  EXPECT_EQ(out.at, in.at);
}

// The pair after a JSON round trip arrives as floats, or as signed numbers.
TEST(Typeconv, PairNumbersOfEveryKind) {
  // 600 minutes east and 5 nanoseconds. The word stays below 2^53, so the cast to double in the
  // first pair is exact.
  const std::uint64_t extra = std::uint64_t{600} << 32 | 5;
  for (const base::Value& pair :
       {base::Value::List({static_cast<double>(extra), 1e9}),
        base::Value::List({static_cast<std::int64_t>(extra), std::int64_t{1000000000}}),
        base::Value::List({extra, std::uint64_t{1000000000}})}) {
    base::ValueMap m{{"at", pair}};
    Stamped out;
    ASSERT_TRUE(Convert(&out, m));
    // The 600 minutes come back as 36000 seconds.
    EXPECT_EQ(out.at, (Time{1000000000, 5, Zone::kFixed, 36000}));
  }
  // A negative float takes the two's complement bits: one second before 1970.
  base::ValueMap m{{"at", base::Value::List({0xFFFFull << 32, -1.0})}};
  Stamped out;
  ASSERT_TRUE(Convert(&out, m));
  // The bits of -1 as an unsigned word read back as the signed second -1.
  EXPECT_EQ(out.at.sec, -1);
}

TEST(Typeconv, Zones) {
  ScopedTZ tz("Asia/Kolkata");  // +05:30 all year
  // back may differ from in: an offset equal to the local zone's returns as kLocal, and so do zone
  // bits of 0. An offset of -28800 seconds is -480 minutes, which in 16 bits is 0x10000 - 480 =
  // 0xFE20. An offset of -60 seconds would give 0xFFFF, the mark of UTC, so it is written as 0.
  struct Case {
    Time in;
    std::uint64_t zone_bits;
    Time back;
  } cases[] = {
      {Fixed(1700000000, 19800), 330, Time{1700000000, 0, Zone::kLocal, 0}},  // the local zone's offset
      {Fixed(1700000000, 36000), 600, Fixed(1700000000, 36000)},
      {Fixed(1700000000, -28800), 0xFE20, Fixed(1700000000, -28800)},
      {Fixed(1700000000, -60), 0, Time{1700000000, 0, Zone::kLocal, 0}},
      {Fixed(1700000000, 0), 0, Time{1700000000, 0, Zone::kLocal, 0}},
      {Time{1700000000, 0, Zone::kLocal, 0}, 330, Time{1700000000, 0, Zone::kLocal, 0}},
  };
  for (const Case& c : cases) {
    const auto [extra, sec] = TimestampToBits(c.in);
    EXPECT_EQ((extra >> 32) & 0xFFFF, c.zone_bits) << c.in.offset;
    // The seconds count from the epoch whatever the zone, so no case shifts them.
    EXPECT_EQ(sec, 1700000000u);
    auto back = BitsToTimestamp(extra, sec);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.back) << c.in.offset;
  }
  {
    // The same 330 minutes that read as local under Asia/Kolkata must stay a fixed offset once the
    // local zone is UTC.
    ScopedTZ utc("UTC");
    auto back = BitsToTimestamp(std::uint64_t{330} << 32, 1700000000);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Fixed(1700000000, 19800));
    EXPECT_EQ(back->OffsetSeconds(), 19800);
  }
}

TEST(Typeconv, BitsEdgeCases) {
  // Nanoseconds of a full second or more carry over: 10 s and 1500000000 ns become 11 s and
  // 500000000 ns.
  auto carry = BitsToTimestamp(0xFFFFull << 32 | 1500000000u, 10);
  ASSERT_TRUE(carry);
  EXPECT_EQ(carry->sec, 11);
  EXPECT_EQ(carry->nsec, 500000000u);

  // Bits above the zone's 16 make the pair invalid; the error shows both words in hexadecimal,
  // without a prefix.
  auto bad = BitsToTimestamp(std::uint64_t{1} << 56 | 0xab, 0x1f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid timestamp [1000000000000ab, 1f]");
}

struct TimeCase {
  const char* name;
  base::Value at;
  std::string error;
};

// Each error must reach the caller of Convert with its text unchanged, for a wrong length, a bad
// bit pattern and a wrong element type.
TEST(Typeconv, RejectedPairs) {
  const TimeCase cases[] = {
      {"three numbers", base::Value::List({1, 2, 3}), "3 is no valid encoded timestamp length"},
      {"flag bits", base::Value::List({std::uint64_t{1} << 60, 0}), "invalid timestamp [1000000000000000, 0]"},
      {"bool", base::Value::List({true, 1}), "unexpected bool value received"},
  };
  for (const TimeCase& c : cases) {
    base::ValueMap m{{"at", c.at}};
    Stamped out;
    auto st = Convert(&out, m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
  }
}

// A driver of the state itself, for arrays whose length is given or not.
class Ctx final : public shapewire::nativetype::UnfoldCtx {
 public:
  void Cont(std::shared_ptr<shapewire::nativetype::UnfoldState>) override {}
  void Done() override { ++done; }
  void Push(std::shared_ptr<shapewire::nativetype::UnfoldState>) override {}
  int done = 0;
};

TEST(Typeconv, StateEvents) {
  Time t;
  Ctx ctx;
  {
    auto s = UnfoldTimestamp(&t);
    auto st = s->OnArrayStart(ctx, 1, shapewire::BaseType::AnyType);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "1 is no valid encoded timestamp length");
  }
  {
    auto s = UnfoldTimestamp(&t);
    // A length of -1 means that it is not known in advance, so a short array can be noticed only
    // when it closes.
    ASSERT_TRUE(s->OnArrayStart(ctx, -1, shapewire::BaseType::AnyType));
    ASSERT_TRUE(s->OnUint(ctx, 1));
    auto st = s->OnArrayFinished(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "unexpected timestamp array closed");
    // Done is reported even though the close failed; the array refused at its start above added
    // nothing to the count.
    EXPECT_EQ(ctx.done, 1);
  }
  {
    auto s = UnfoldTimestamp(&t);
    ASSERT_TRUE(s->OnArrayStart(ctx, -1, shapewire::BaseType::AnyType));
    ASSERT_TRUE(s->OnInt(ctx, 1));
    ASSERT_TRUE(s->OnFloat(ctx, 2));
    // With no length given, the third number itself has to be refused; the two before it may be of
    // different kinds.
    auto st = s->OnUint(ctx, 3);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "unexpected number '3' in timestamp array");
    // Floats far outside the range take defined bits, under float-cast-overflow.
    for (double f : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
      auto s2 = UnfoldTimestamp(&t);
      ASSERT_TRUE(s2->OnArrayStart(ctx, 2, shapewire::BaseType::AnyType));
      ASSERT_TRUE(s2->OnFloat(ctx, 0));
      ASSERT_TRUE(s2->OnFloat(ctx, f));
      // Only acceptance is checked here; the resulting time is left open.
      ASSERT_TRUE(s2->OnArrayFinished(ctx));
    }
  }
  {
    auto s = UnfoldTimestamp(&t);
    ASSERT_TRUE(s->OnArrayStart(ctx, 2, shapewire::BaseType::Uint64Type));
    auto st = s->OnString(ctx, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "Unexpected string 'x' when trying to unfold a timestamp");
    // The state is already inside its array, so a nested one is refused.
    st = s->OnArrayStart(ctx, 2, shapewire::BaseType::Uint64Type);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "unexpected array");
  }
}

TEST(Typeconv, TextTargets) {
  ScopedTZ tz("UTC");
  base::ValueMap m{{"at", "2023-11-14T22:13:20.5+10:00"}};
  Stamped out;
  ASSERT_TRUE(Convert(&out, m));
  // 22:13:20 at +10:00 is 12:13:20 UTC, hence 1700000000 - 36000 = 1699964000.
  EXPECT_EQ(out.at, (Time{1699964000, 500000000, Zone::kFixed, 36000}));

  m["at"] = "2023-11-14T12:13:20Z";
  ASSERT_TRUE(Convert(&out, m));
  EXPECT_EQ(out.at, (Time{1699964000, 0, Zone::kUTC, 0}));

  // Starts from a time that is not the default, so that the check below proves that a failed parse
  // clears the target.
  out.at = Time{5, 5, Zone::kFixed, 60};
  m["at"] = "yesterday";
  EXPECT_FALSE(Convert(&out, m));
  EXPECT_EQ(out.at, Time{});
}

// A failed conversion empties the converter; the next one builds afresh.
TEST(Typeconv, ConverterAfterFailure) {
  Converter c;
  Stamped out;
  base::ValueMap bad{{"at", base::Value::List({1, 2, 3})}};
  EXPECT_FALSE(c.Convert(&out, bad));
  base::ValueMap good{{"name", "b"}, {"count", 3}};
  ASSERT_TRUE(c.Convert(&out, good));
  EXPECT_EQ(out.name, "b");
  EXPECT_EQ(out.count, 3);
}

}  // namespace
}  // namespace keelson::common::typeconv
