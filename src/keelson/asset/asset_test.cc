/*
 * Checks how registered assets are ordered, replaced and refused, and then how strictly DecodeData
 * treats damaged input. The store belongs to the process and has no removal, so the tests that
 * register use application names of their own. Text supplies properly encoded assets, while broken
 * ones are written out by hand or made by altering a good stream.
 */
#include "keelson/asset/asset.h"
#include "platform/base64/base64.h"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::asset {
namespace {

using ::testing::HasSubstr;

// Encodes once, when the callback is made; each call then returns a copy.
std::function<std::string()> Text(std::string text) {
  return [t = EncodeData(text)] { return t; };
}

TEST(Assets, OrderByPriorityThenName) {
  // Registered out of order on purpose, so that the expected order can only come from the keys.
  // "zzz-fields.yml" has the last name but comes before the modules through its priority, 50
  // against 100, and "B" comes before "aa" because upper case has the lower byte values.
  ASSERT_TRUE(SetFields("order-app", "zz", ModuleFieldsPri, Text("zz\n")));
  ASSERT_TRUE(SetFields("order-app", "aa", ModuleFieldsPri, Text("aa\n")));
  ASSERT_TRUE(SetFields("order-app", "zzz-fields.yml", DriftFieldsPri, Text("drift\n")));
  ASSERT_TRUE(SetFields("order-app", "B", ModuleFieldsPri, Text("B\n")));
  ASSERT_TRUE(SetFields("order-app", "last", Lowest, Text("last\n")));
  ASSERT_TRUE(SetFields("order-app", "first", Highest, Text("first\n")));
  auto all = GetFields("order-app");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->value(), "first\ndrift\nB\naa\nzz\nlast\n");

  ASSERT_TRUE(SetFields("order-app", "aa", ModuleFieldsPri, Text("again\n")));
  EXPECT_EQ(GetFields("order-app")->value(), "first\ndrift\nB\nagain\nzz\nlast\n") << "the second text replaces";

  auto none = GetFields("never-registered");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt) << "absent, not empty";
  // Registered with an empty text, the application yields a present, empty string, unlike the
  // unknown one above.
  ASSERT_TRUE(SetFields("empty-app", "e", Highest, Text("")));
  EXPECT_EQ(GetFields("empty-app")->value(), "");
}

TEST(Assets, OneBadAssetFailsTheRequest) {
  ASSERT_TRUE(SetFields("bad-app", "a", Highest, Text("good\n")));
  // Ten characters are no multiple of four, so the length check refuses this before the asterisk
  // is looked at. The good asset ahead of it does not lead to a partial result.
  ASSERT_TRUE(SetFields("bad-app", "b", Highest, [] { return std::string("not*base64"); }));
  auto r = GetFields("bad-app");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("illegal base64 data"));
}

TEST(DecodeData, Refusals) {
  const std::string good = EncodeData("- key: x\n");
  // The twelve bits behind these two characters lie wholly within the two header bytes.
  ASSERT_EQ(good.substr(0, 2), "eJ") << "zlib header 78 9C";
  EXPECT_EQ(*DecodeData(good), "- key: x\n");

  struct Case {
    std::string what, data, error;
  };
  // "eJw=" is the lone header byte pair 78 9C.
  for (const Case& c : std::vector<Case>{
           {"no padding", good.substr(0, good.size() - (good.size() % 4 == 0 ? 1 : 0)), "illegal base64 data"},
           {"padding inside", "ab=c", "illegal base64 data at input byte 2"},
           {"three pads", "a===", "illegal base64 data"},
           {"bits left over", "eJx=", "illegal base64 data at input byte 2"},
           {"not zlib", "aGVsbG8=", "zlib: invalid header"},
           {"truncated stream", "eJw=", "unexpected EOF"},
           {"empty", "", "unexpected EOF"},
       }) {
    // The first four cases fail in the Base64 check and the others in the inflate step: "aGVsbG8="
    // is valid Base64 for "hello", which has no zlib header, and empty data is valid Base64 but no
    // stream.
    auto r = DecodeData(c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.what;
  }

  // A corrupt check value.
  std::string z(64, '\0');
  // Passed in as the room available, and set by compress2 to the length used.
  uLongf n = z.size();
  const std::string text = "abc";
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  z.resize(n);
  // A zlib stream ends with the Adler-32 sum of the text. Flipping one bit there leaves the
  // compressed data intact, so only the final comparison can fail.
  z.back() ^= 1;
  auto bad = DecodeData(platform::base64::Encode(z));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("incorrect data check"));
}

TEST(DecodeData, InflatedSizeIsBounded) {
  // 65 MiB of zeros compress to about 65 KiB.
  const std::string big(65u << 20, '\0');
  // One MiB over the limit, so the refusal comes from the size check although the stream itself is
  // valid.
  auto r = DecodeData(EncodeData(big));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("exceeds 64 MiB"));
}

}  // namespace
}  // namespace keelson::asset
