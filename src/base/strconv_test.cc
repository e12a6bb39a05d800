/*
 * Runs tables of accepted and rejected texts through the integer, float, duration and boolean
 * parsers. Rejected rows check that no value comes back, and separate lines check whether the
 * reason is a range or a syntax error. The integer cases sit on both sides of the int64 and uint64
 * limits.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(Strconv, Integers) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},        {"-0", true, 0},      {"+5", true, 5},        {"0x1F", true, 31},
      {"0X1f", true, 31},    {"0o17", true, 15},   {"017", true, 15},      {"0b101", true, 5},
      {"1_000", true, 1000}, {"0x_1F", true, 31},  {"0_7", true, 7},       {"-9223372036854775808", true, INT64_MIN},
      {"1__0", false, 0},    {"_1", false, 0},     {"1_", false, 0},       {" 1", false, 0},
      {"1 ", false, 0},      {"08", false, 0},     {"0x", false, 0},       {"", false, 0},
      {"+", false, 0},       {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    // EXPECT_EQ does not stop the test, so the value is read only when there is one; the line
    // above has already reported a mismatch.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_TRUE(ParseInt("9223372036854775808").error().Is(ErrRange));
  EXPECT_TRUE(ParseInt("x").error().Is(ErrSyntax));
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_TRUE(ParseUint("18446744073709551616").error().Is(ErrRange));
  // Unsigned input takes no sign, not even a plus.
  EXPECT_FALSE(ParseUint("+1"));
}

TEST(Strconv, Floats) {
  EXPECT_EQ(ParseFloat("1e3").value(), 1000);
  EXPECT_EQ(ParseFloat("-.5").value(), -0.5);
  EXPECT_EQ(ParseFloat("1_000.5").value(), 1000.5);
  EXPECT_EQ(ParseFloat("0x1p-2").value(), 0.25);
  // A leading 0 does not mean octal for floats, unlike in ParseInt, where "08" is an error.
  EXPECT_EQ(ParseFloat("08").value(), 8);
  // This is 2 to the power 64: too large for uint64, yet exact as a double, so it can be compared
  // with ==.
  EXPECT_EQ(ParseFloat("18446744073709551616").value(), 18446744073709551616.0);
  EXPECT_TRUE(std::isinf(ParseFloat("+inf").value()));
  EXPECT_TRUE(std::isinf(ParseFloat("-INFINITY").value()));
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  // Too small for a double, which gives 0 and not a range error.
  EXPECT_EQ(ParseFloat("1e-400").value(), 0);
  for (const char* bad : {"", ".", "1e", "1.2.3", "0x1", "abc", " 1", "1__0", "e5"}) {
    EXPECT_FALSE(ParseFloat(bad)) << bad;
  }
  EXPECT_TRUE(ParseFloat("1e400").error().Is(ErrRange));
}

TEST(Strconv, Durations) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t ns;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"10s", true, 10'000'000'000},
      {"1h30m", true, 5'400'000'000'000},
      {"1.5h", true, 5'400'000'000'000},
      {"250ms", true, 250'000'000},
      {"2h45m30.5s", true, 9'930'500'000'000},
      {"-5s", true, -5'000'000'000},
      {"+1us", true, 1'000},
      {"1\u00b5s", true, 1'000},
      {"1\u03bcs", true, 1'000},
      {".5s", true, 500'000'000},
      {"30", false, 0},
      {"", false, 0},
      {"1x", false, 0},
      {"s", false, 0},
      {"3000000h", false, 0},
  };
  // "2h45m30.5s" is 7200 + 2700 + 30.5 = 9930.5 seconds. "3000000h" would be 1.08e19 ns, above the
  // int64 maximum of about 9.22e18.
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->count(), c.ns) << c.in;
    }
  }
}

TEST(Strconv, Bools) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value()) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f).value()) << f;
  for (const char* bad : {"yes", "on", " true", "tRUE"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

}  // namespace
}  // namespace base
