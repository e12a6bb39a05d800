/*
 * Checks the helpers for versions, URLs, integer conversion, rounding and random identifiers,
 * mostly through tables of cases. The table loops name their input with SCOPED_TRACE, so a failing
 * row can be told from the others. Several expectations compare whole error texts, so rewording a
 * message in the helpers breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "base/format.h"
#include "keelson/common/url.h"
#include "keelson/common/util.h"
#include "keelson/common/version.h"

namespace keelson::common {
namespace {

TEST(VersionTest, Parse) {
  struct Case {
    const char* in;
    std::int64_t major, minor, bugfix;
    const char* meta;
    // Null when parsing must succeed; otherwise the exact error text, and the number fields of the
    // row are not looked at.
    const char* err;
  };
  const Case cases[] = {
      {"7.10.2", 7, 10, 2, "", nullptr},
      {"8.0.0-rc1", 8, 0, 0, "rc1", nullptr},
      {"8.0.0-rc-1", 8, 0, 0, "rc", nullptr},
      {"7.10", 0, 0, 0, "", "Passed version is not semver: 7.10"},
      {"", 0, 0, 0, "", "Passed version is not semver: "},
      {"7.x.1", 0, 0, 0, "", "Could not convert minor to integer: x"},
      {"7.1.99999999999999999999", 0, 0, 0, "", "Could not convert bugfix to integer: 99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = NewVersion(c.in);
    if (c.err) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Bugfix, c.bugfix);
    EXPECT_EQ(v->Meta, c.meta);
    // The text form gives back the whole input even where Meta does not hold all of it: for
    // "8.0.0-rc-1" Meta is just "rc", yet String keeps the "-1".
    EXPECT_EQ(v->String(), c.in);
    EXPECT_TRUE(v->IsValid());
  }
  EXPECT_FALSE(Version().IsValid());
  EXPECT_THROW(MustNewVersion("1.2"), base::ProgrammingError);
}

TEST(VersionTest, Order) {
  struct Case {
    const char* a;
    const char* b;
    // Expected results of LessThan, of LessThanOrEqual with its flag true, and of the same with
    // its flag false.
    bool less, le_meta, le;
  };
  // LessThan looks at the three numbers alone, so 7.0.0-beta1 is not less than 7.0.0. With the
  // flag true the suffix breaks ties: a version with one sorts before the bare version, and alpha
  // before beta. With it false, equal numbers are enough.
  const Case cases[] = {
      {"7.0.0-beta1", "7.0.0", false, true, true},
      {"7.0.0", "7.0.0-beta1", false, false, true},
      {"7.0.0-alpha", "7.0.0-beta", false, true, true},
      {"7.0.0-beta", "7.0.0-alpha", false, false, true},
      {"7.0.0", "7.0.0", false, true, true},
      {"6.9.9", "7.0.0", true, true, true},
      {"7.1.0", "7.0.9", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Version a = MustNewVersion(c.a), b = MustNewVersion(c.b);
    EXPECT_EQ(a.LessThan(b), c.less);
    EXPECT_EQ(a.LessThanOrEqual(true, b), c.le_meta);
    EXPECT_EQ(a.LessThanOrEqual(false, b), c.le);
  }
}

TEST(VersionTest, UnmarshalJSON) {
  Version v;
  ASSERT_TRUE(v.UnmarshalJSON("\"8.1.2-snap\""));
  EXPECT_EQ(v.String(), "8.1.2-snap");
  EXPECT_TRUE(v.IsMajor(8));
  auto bad = v.UnmarshalJSON("\"8.1\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Passed version is not semver: 8.1");
  EXPECT_EQ(v.String(), "8.1.2-snap");  // unchanged on failure
  // A bare number is refused; the version has to be a JSON string.
  EXPECT_FALSE(v.UnmarshalJSON("812"));
}

TEST(MakeURLTest, Completes) {
  struct Case {
    const char* scheme;
    const char* path;
    const char* raw;
    int port;
    const char* want;
  };
  // The scheme, path and port arguments are defaults that fill gaps in the raw address. In the
  // https row the address keeps its own scheme and its path /x, so /bulk is ignored, but the
  // missing port is added. A bare ::1 gains brackets, without which its colons could not be told
  // from the one before a port.
  const Case cases[] = {
      {"", "", "", 9200, "http://localhost:9200"},
      {"", "", "localhost", 9200, "http://localhost:9200"},
      {"https", "/", "10.0.0.1:9201", 9200, "https://10.0.0.1:9201/"},
      {"", "", "::1", 9200, "http://[::1]:9200"},
      {"", "", "[::1]:9300", 9200, "http://[::1]:9300"},
      {"", "/bulk", "https://user:pw@host/x?q=1#f", 443, "https://user:pw@host:443/x?q=1#f"},
      {"", "/bulk", "http://host", 80, "http://host:80/bulk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = MakeURL(c.scheme, c.path, c.raw, c.port);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = MakeURL("", "", "host:port", 80);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse \"http://host:port\": invalid port \":port\" after host");
  EXPECT_FALSE(MakeURL("", "", "ho\nst", 80));
}

TEST(HelpersTest, TryToInt) {
  struct Case {
    base::Value in;
    std::optional<std::int64_t> want;
  };
  // A text must be a whole decimal integer with an optional sign; a space or a fraction refuses
  // it. Floats and booleans are not converted. The last two rows sit on either side of the signed
  // limit: 2^63 - 1 fits, 2^63 does not.
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"4.2", std::nullopt},
      {" 1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {4.2, std::nullopt},
      {true, std::nullopt},
      {base::Value(), std::nullopt},
      {std::int8_t{-3}, -3},
      {std::uint32_t{4000000000u}, 4000000000},
      {std::uint64_t{(std::uint64_t{1} << 63) - 1}, std::numeric_limits<std::int64_t>::max()},
      {std::uint64_t{1} << 63, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::ToText(c.in));
    EXPECT_EQ(TryToInt(c.in), c.want);
  }
}

TEST(HelpersTest, RoundHalfAwayFromZero) {
  struct Case {
    double val;
    int precision;
    double want;
  };
  // The tied inputs 1.25, 1.5, -2.5 and 0.125 are exact in binary, so these are true halves and
  // not near misses; -2.5 goes to -3, away from zero.
  const Case cases[] = {{1.25, 1, 1.3}, {1.5, 0, 2}, {2.4, 0, 2}, {-2.4, 0, -2}, {-2.5, 0, -3}, {0.125, 2, 0.13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.val);
    EXPECT_DOUBLE_EQ(Round(c.val, c.precision), c.want);
  }
}

TEST(HelpersTest, RandomBytesAndUUID) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to make this fail by chance.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(RandomBytes(0)->empty());

  auto u = UUID::NewV4();
  ASSERT_TRUE(u);
  const std::string s = u->String();
  ASSERT_EQ(s.size(), 36u);
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // the variant's top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
  EXPECT_EQ(s[8], '-');
}

}  // namespace
}  // namespace keelson::common
