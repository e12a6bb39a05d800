/*
 * Checks the encoders, digests, UUIDs and date text, and the JSON reading declared in json.h. Most
 * cases compare with fixed texts; UUIDs are random, so their form and distinctness are tested
 * instead. Trickle feeds the streaming MD5 in tiny reads to exercise its loop and its error paths.
 */
#include "tvcsdk/util/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tvcsdk/util/json.h"

namespace tvcsdk::util {
namespace {

using ::testing::HasSubstr;

// Gives its bytes in reads of at most 1 byte, then end of input or a failure.
class Trickle final : public base::ByteSource {
 public:
  Trickle(std::string bytes, std::optional<base::Error> end = std::nullopt) : bytes_(std::move(bytes)), end_(end) {}
  // Needs room for at least one byte in block. The end result comes with no bytes and is repeated
  // on every later read.
  base::IoResult Read(std::span<char> block) override {
    if (pos_ == bytes_.size()) return {0, end_ ? *end_ : base::ErrEOF()};
    block[0] = bytes_[pos_++];
    return {1, std::nullopt};
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::optional<base::Error> end_;
};

TEST(UtilTest, UriEncode) {
  // The two-byte character shows that each byte is escaped separately. The NUL case gives its
  // length explicitly, since a plain literal would end before it.
  struct Case {
    std::string_view in;
    bool slash;
    std::string_view want;
  } cases[] = {
      {"a/b c~", true, "a%2Fb%20c~"},
      {"a/b c~", false, "a/b%20c~"},
      {"\xC3\xA9", false, "%C3%A9"},
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"=:+&%", true, "%3D%3A%2B%26%25"},
      {std::string_view("\0", 1), true, "%00"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.slash), c.want) << c.in;
}

TEST(UtilTest, DigestsAndTheirTexts) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(MD5Hex("default"), "c21f969b5f03d33d43e04f8f136e7682");
  EXPECT_EQ(MD5Hex("a1b2"), "f2e49af795161e14acf9d9245473a368");
  EXPECT_EQ(ContentMD5("{}"), "mZFLkyvTelC5g8XnyQrpOw==");

  // The digest must equal that of "{}" alone; reading the "x" as well would change it.
  Trickle whole("{}x");
  EXPECT_EQ(CalculateContentMD5(whole, 2).value(), "mZFLkyvTelC5g8XnyQrpOw==");  // exactly size bytes
  // Two bytes arrive where three are wanted, so the end of input becomes an error instead of a
  // digest of the short text.
  Trickle short_reader("ab");
  auto r = CalculateContentMD5(short_reader, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "calculate content-md5 occurs error: EOF");
  Trickle failing("a", base::Error("disk gone"));
  EXPECT_EQ(CalculateContentMD5(failing, 2).error().Text(), "calculate content-md5 occurs error: disk gone");
}

TEST(UtilTest, NewUUIDIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits are
    // 10, leaving 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[23], '-');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UtilTest, FormatISO8601Date) {
  EXPECT_EQ(FormatISO8601Date(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatISO8601Date(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatISO8601Date(1704164645), "2024-01-02T03:04:05Z");
  // One second before the epoch needs a day borrowed. The cases after it are the leap day of 2000,
  // a century year divisible by 400, and the first second of a five-digit year.
  EXPECT_EQ(FormatISO8601Date(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatISO8601Date(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatISO8601Date(253402300800), "10000-01-01T00:00:00Z");
}

TEST(JSONTest, MembersLandOnFieldsWithoutRegardToCase) {
  static constexpr std::string_view kFields[] = {"Code", "Message", "code"};
  // "code" has a field of its very name; "CODE" lands on the first field
  // matching ignoring case; the last member landing on a field wins.
  auto v = ParseJSON(R"({"CODE":"a","message":"m1","Message":"m2","code":"c","other":1})").value();
  // The entries point into v, so v must outlive them.
  auto m = MatchFields(v, kFields);
  EXPECT_EQ(m[0]->get<std::string>(), "a");
  EXPECT_EQ(m[1]->get<std::string>(), "m2");
  EXPECT_EQ(m[2]->get<std::string>(), "c");
  // The parsed temporary lives to the end of this full expression, long enough for get to copy the
  // string out.
  EXPECT_EQ(FindField(ParseJSON(R"({"requestid":"r","RequestID":"R"})").value(), "RequestId")->get<std::string>(), "R");
  EXPECT_EQ(FindField(ParseJSON("[1]").value(), "Code"), nullptr);

  std::string s = "keep";
  std::int64_t n = 7;
  // An absent member counts as success and leaves the earlier value alone.
  EXPECT_TRUE(ReadString(nullptr, "Code", s));
  EXPECT_EQ(s, "keep");
  // This builds a JSON null value, not a null pointer, so it tests the other way a field can be
  // left unchanged.
  const Json null_value = nullptr;
  EXPECT_TRUE(ReadInt(&null_value, "StatusCode", n));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(ReadString(&v["other"], "Code", s).error().Text(), "json: cannot read number into field Code of type string");
  // 2^64 - 1 does not fit a signed 64-bit integer, and the read must fail instead of wrapping.
  const Json big = ParseJSON("18446744073709551615").value();
  EXPECT_FALSE(ReadInt(&big, "StatusCode", n));
  const Json neg = ParseJSON("-5").value();
  EXPECT_TRUE(ReadInt(&neg, "StatusCode", n));
  EXPECT_EQ(n, -5);
}

TEST(JSONTest, ParseBoundsNestingAndNamesSyntaxErrors) {
  // Well-formed arrays, for example "[[]]" for depth 2, so depth is the only thing that can make
  // them fail.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth)));
  auto deep = ParseJSON(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "json: nesting exceeds 512 levels");
  auto bad = ParseJSON("oops");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("syntax error"));
  // A second value after the first is refused, while white space around a single one is accepted.
  EXPECT_FALSE(ParseJSON("{} {}"));
  EXPECT_TRUE(ParseJSON(" {} \n"));
}

}  // namespace
}  // namespace tvcsdk::util
