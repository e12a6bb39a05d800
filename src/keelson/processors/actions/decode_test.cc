// The decoding processors: JSON with exact numbers and bounded nesting,
// Base64, and gzip with its size cap, against the real gzip program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/actions/testutil_test.h"

namespace keelson::processors::actions {
namespace {

using ::testing::HasSubstr;
using testing::Fields;
using testing::MustBuild;

// An event with one text field "j".
drift::Event Text(std::string_view text, std::string_view key = "j") {
  // Emplacing straight into the map keeps a dotted key as one top-level name instead of a path.
  drift::Event e;
  e.fields = common::MapStr{};
  e.fields.Map().emplace(std::string(key), base::Value(text));
  return e;
}

// Gives "" for success, so a test can compare texts without looking at the optional first.
std::string ErrorOf(const RunResult& r) { return r.error ? r.error->Text() : ""; }

// Covers the edges of the number kinds: the largest unsigned and the smallest signed 64-bit value,
// one past the unsigned range, and exponents too large and too small for a double.
TEST(DecodeJSON, NumbersKeepTheirExactValues) {
  auto list = MustBuild("processors: [{decode_json_fields: {fields: [j]}}]");
  drift::Event e = Text(R"({"i":1,"f":1.5,"u":18446744073709551615,"neg":-9223372036854775808,"big":1e999,
                           "over":18446744073709551616,"tiny":1e-999,"deep":{"l":[2,{"k":3}]}})");
  RunResult r = list->Run(&e);
  ASSERT_FALSE(r.error) << ErrorOf(r);
  EXPECT_EQ(*e.fields.GetValue("j.i"), base::Value(1));
  EXPECT_EQ(*e.fields.GetValue("j.f"), base::Value(1.5));
  EXPECT_EQ(*e.fields.GetValue("j.u"), base::Value(std::uint64_t{18446744073709551615ULL}));
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, so
  // the minus sign cannot simply be put before it.
  EXPECT_EQ(*e.fields.GetValue("j.neg"), base::Value(std::int64_t{-9223372036854775807LL - 1}));
  // Too large for a double, so the literal survives as text instead of turning into infinity.
  EXPECT_EQ(*e.fields.GetValue("j.big"), base::Value("1e999"));
  // 2 to the 64th is one past the unsigned range and becomes a double, which holds this power of
  // two exactly.
  EXPECT_EQ(*e.fields.GetValue("j.over"), base::Value(18446744073709551616.0));
  EXPECT_EQ(*e.fields.GetValue("j.tiny"), base::Value(0.0));
  EXPECT_EQ(base::ToText(*e.fields.GetValue("j.deep")), "map[l:[2 map[k:3]]]");
  // The conversion also reaches a number in a list inside an object.
  EXPECT_TRUE(e.fields.GetValue("j.deep.l")->AsList()[0].IfInt());
}

// What the output ships: numbers a list at the top keeps as their literals
// (and the objects inside it) are written out as those literals, not as texts.
TEST(DecodeJSON, NumbersOfATopLevelListShipAsWritten) {
  // Goes through the real JSON codec, because the difference between a kept literal and a string
  // shows in the encoded bytes.
  auto codec = outputs::codec::json::New("8.0.0", outputs::codec::json::defaultConfig());
  struct Case {
    const char* processors;
    const char* text;
    const char* shipped;
  } cases[] = {
      {"{fields: [j]}", "[1, 2.50, -0.5e3, 1e999]", R"("j":[1,2.50,-0.5e3,1e999])"},
      {"{fields: [j]}", R"([1,{"a":2}])", R"("j":[1,{"a":2}])"},
      {"{fields: [j]}", "7", R"("j":7)"},
      {"{fields: [j], max_depth: 2, process_array: true}", R"([3, "{\"b\":4.0}"])", R"("j":[3,{"b":4}])"},
  };
  // In the last row the 3 stays a literal of the list, while the member text is decoded as an
  // object of its own, whose numbers are converted: 4.0 becomes a double and ships as 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = MustBuild(std::string("processors: [{decode_json_fields: ") + c.processors + "}]");
    drift::Event e = Text(c.text);
    RunResult r = list->Run(&e);
    ASSERT_FALSE(r.error) << ErrorOf(r);
    auto out = codec->Encode("idx", e);
    ASSERT_TRUE(out) << out.error().Text();
    // A substring is enough, as the encoded event may carry more than the field under test.
    EXPECT_THAT(std::string(*out), HasSubstr(c.shipped));
  }
}

// Each row runs one processor over a field j and checks the fields afterwards, the error, or both.
// The long bracket strings sit right at the nesting bound, one level on either side of it.
TEST(DecodeJSON, DepthTrailingTextAndNesting) {
  struct Case {
    const char* name;
    const char* processors;
    std::string text;
    const char* want;   // the fields after, as JSON ("" to skip)
    const char* error;  // "" for none
  } cases[] = {
      {"member text stays at depth 1", "{fields: [j]}", R"({"a":"{\"b\":1}"})", R"({"j":{"a":"{\"b\":1}"}})", ""},
      {"member text decoded at depth 2", "{fields: [j], max_depth: 2}", R"({"a":" {\"b\":1} "})",
       R"({"j":{"a":{"b":1}}})", ""},
      {"list at depth 1 whatever process_array says", "{fields: [j]}", "[1]", R"({"j":[1]})", ""},
      {"list at depth 2 skipped", "{fields: [j], max_depth: 2}", "[1]", R"({"j":"[1]"})", "processing skipped"},
      {"list at depth 2 with process_array", "{fields: [j], max_depth: 2, process_array: true}", R"(["{\"a\":1}"])",
       R"({"j":[{"a":1}]})", ""},
      {"two values", "{fields: [j]}", R"({"a":1} {"b":2})", R"({"j":"{\"a\":1} {\"b\":2}"})",
       "multiple json elements found"},
      {"trailing blanks", "{fields: [j]}", "{\"a\":1} \n\t", R"({"j":{"a":1}})", ""},
      {"a stray brace", "{fields: [j]}", R"({"a":1}})", "", "invalid character \"}\" after top-level value"},
      {"not JSON", "{fields: [j]}", "{oops", "", "invalid character"},
      {"600 levels", "{fields: [j]}", std::string(600, '[') + std::string(600, ']'), "", "exceeded max depth"},
      // The field's own level is the 512th.
      {"511 levels", "{fields: [j]}", std::string(511, '[') + std::string(511, ']'), "", ""},
      {"512 levels", "{fields: [j]}", std::string(512, '[') + std::string(512, ']'), "", "exceeded max depth"},
      {"512 levels into the root", "{fields: [j], target: ''}",
       "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}", "", ""},
      // A member text decoded inside counts with the levels around it, the
      // target's path included.
      {"member text within the bound", "{fields: [j], max_depth: 2, target: out}",
       R"({"a":")" + std::string(510, '[') + std::string(510, ']') + R"("})", "", ""},
      {"member text beyond the bound stays a text", "{fields: [j], max_depth: 2, target: out}",
       R"({"a":")" + std::string(511, '[') + std::string(511, ']') + R"("})", "", ""},
      {"member text beyond the bound of a dotted target", "{fields: [j], max_depth: 2, target: o.u.t}",
       R"({"a":")" + std::string(509, '[') + std::string(509, ']') + R"("})", "", ""},
      {"absent and number passed over", "{fields: [x, num]}", "", R"({"j":"","num":5})", ""},
      {"target", "{fields: [j], target: out}", R"({"a":1})", R"({"j":"{\"a\":1}","out":{"a":1}})", ""},
      {"list to the root", "{fields: [j], target: ''}", "[1]", R"({"j":"[1]"})", "failed to add target to root"},
  };
  // Some rows get extra steps chosen by the start of their name, so renaming such a row silently
  // drops its check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = MustBuild(std::string("processors: [{decode_json_fields: ") + c.processors + "}]");
    drift::Event e = Text(c.text);
    // Adds a number beside j, so the row meets both an absent field and one that is no string.
    if (std::string_view(c.name).starts_with("absent")) e.fields.Map().emplace("num", base::Value(5));
    RunResult r = list->Run(&e);
    if (*c.want) {
      EXPECT_EQ(Fields(e), c.want);
    }
    // The target "out" takes one level of 512 and the outer object one more, which leaves 510 for
    // the member text; 510 brackets just fit and become a list.
    if (std::string_view(c.name).starts_with("member text within")) {
      EXPECT_TRUE(e.fields.GetValue("out.a")->IsList());
    }
    // One level too many is no error: the member stays a string. For "out" that is 511 brackets;
    // "o.u.t" takes three levels, so 508 would fit and 509 do not.
    if (std::string_view(c.name).starts_with("member text beyond")) {
      // The end of the row's name decides which path holds the member.
      EXPECT_TRUE(e.fields.GetValue(std::string_view(c.name).ends_with("target") ? "o.u.t.a" : "out.a")->IsString());
    }
    if (*c.error) {
      EXPECT_THAT(ErrorOf(r), HasSubstr(c.error));
    } else {
      // Rows without an expected error must succeed, so an unexpected failure shows even where the
      // fields are not compared.
      EXPECT_EQ(ErrorOf(r), "");
    }
  }
}

// Merges into the root first without and then with overwrite_keys, and then feeds in values that
// the special keys refuse.
TEST(DecodeJSON, MergeIntoTheRoot) {
  auto keep = MustBuild("processors: [{decode_json_fields: {fields: [j], target: ''}}]");
  drift::Event e = Text(R"({"a":2,"b":3,"x.y":4,"@timestamp":"2024-01-02T03:04:05Z","@metadata":{"m":1},"type":"t"})");
  e.fields.Map().emplace("a", base::Value(1));
  keep->Run(&e);
  // Without overwrite_keys the existing a keeps its 1, while keys not yet there, such as b and
  // type, are added.
  EXPECT_EQ(*e.fields.GetValue("a"), base::Value(1));
  EXPECT_EQ(*e.fields.GetValue("b"), base::Value(3));
  // A dotted key from the JSON lands as one top-level name and is not split into a path.
  EXPECT_TRUE(e.fields.Map().contains("x.y"));
  EXPECT_EQ(*e.fields.GetValue("type"), base::Value("t"));
  // Without overwrite_keys the time and metadata keys are dropped: they neither take effect nor
  // turn into ordinary fields.
  EXPECT_FALSE(e.fields.Map().contains("@timestamp"));
  EXPECT_TRUE(e.meta.IsNull());

  auto over = MustBuild("processors: [{decode_json_fields: {fields: [j], target: '', overwrite_keys: true}}]");
  drift::Event o = Text(R"({"a":2,"@timestamp":"2024-01-02T03:04:05.5+01:00","@metadata":{"m":1},"type":"_doc"})");
  o.fields.Map().emplace("type", base::Value("orig"));
  o.meta = common::MapStr{{"keep", base::Value(true)}};
  // Stands for another holder of the same metadata. With meta_shared set, the merge has to work on
  // a copy, so this one must still read {"keep":true} afterwards.
  const common::MapStr shared = o.meta;
  o.meta_shared = true;
  over->Run(&o);
  EXPECT_EQ(*o.fields.GetValue("a"), base::Value(2));
  // 03:04:05.5 at +01:00 is 02:04:05.5 UTC, so both the offset and the half second must be
  // honoured.
  EXPECT_EQ(o.timestamp.unix_nanos, 1704161045500000000);
  EXPECT_EQ(o.meta.String(), R"({"keep":true,"m":1})");
  EXPECT_EQ(shared.String(), R"({"keep":true})");
  // "_doc" is refused as a type: the earlier value stays and the reason goes into the error field,
  // even with overwrite_keys on.
  EXPECT_EQ(*o.fields.GetValue("type"), base::Value("orig"));
  EXPECT_EQ(base::ToText(*o.fields.GetValue("error")), "map[message:type not overwritten (invalid value [_doc]) type:json]");

  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"@timestamp":5})", "@timestamp not overwritten (not string)"},
           {R"({"@timestamp":"yesterday"})", "@timestamp not overwritten (parse error on yesterday)"},
           {R"({"@metadata":[1]})", "failed to update @metadata"},
           {R"({"type":1})", "type not overwritten (not string)"}}) {
    drift::Event b = Text(text);
    // The result is not looked at, because these refusals are recorded in the event and not
    // returned as an error.
    over->Run(&b);
    EXPECT_EQ(*b.fields.GetValue("error.message"), base::Value(message)) << text;
  }
}

// Covers decoding in place and to a target, line breaks inside the text, bad or missing padding
// with its byte position, and the two settings that soften failures.
TEST(DecodeBase64, DecodesRestoresAndRefuses) {
  struct Case {
    const char* settings;
    const char* text;
    const char* want;
    const char* error;
  } cases[] = {
      {"{field: {from: j, to: ''}}", "aGVsbG8=", R"({"j":"hello"})", ""},
      {"{field: {from: j, to: out}}", "aGVs\r\nbG8h", R"({"j":"aGVs\r\nbG8h","out":"hello!"})", ""},
      {"{field: {from: j, to: out}}", "aGVsbG8",
       R"({"error":{"message":"failed to decode base64 fields in processor: error trying to decode aGVsbG8: illegal base64 data at input byte 7"},"j":"aGVsbG8"})",
       "error trying to decode aGVsbG8: illegal base64 data at input byte 7"},
      {"{field: {from: j, to: out}}", "a===", "", "illegal base64 data at input byte 1"},
      {"{field: {from: j, to: out}}", "aGk=aGk=", "", "illegal base64 data at input byte 4"},
      {"{field: {from: j, to: out}, fail_on_error: false}", "!!", R"({"j":"!!"})", ""},
      {"{field: {from: x, to: out}}", "", "", "could not fetch base64 value for key: x, Error: key not found"},
      {"{field: {from: x, to: out}, ignore_missing: true}", "", R"({"j":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = MustBuild(std::string("processors: [{decode_base64_field: ") + c.settings + "}]");
    drift::Event e = Text(c.text);
    RunResult r = list->Run(&e);
    // An empty want skips the comparison. The row with "!!" does compare: with fail_on_error off
    // the event must come through unchanged, without an error message.
    if (*c.want) {
      EXPECT_EQ(Fields(e), c.want);
    }
    if (*c.error) {
      EXPECT_THAT(ErrorOf(r), HasSubstr(c.error));
    } else {
      EXPECT_EQ(ErrorOf(r), "");
    }
  }
  // A value that is no string cannot be written in the table, whose rows hold texts, so it is
  // tested apart.
  auto list = MustBuild("processors: [{decode_base64_field: {field: {from: j, to: out}}}]");
  drift::Event number;
  number.fields = common::MapStr{{"j", base::Value(5)}};
  EXPECT_THAT(ErrorOf(list->Run(&number)), HasSubstr("invalid type for `from`, expecting a string received int64"));
}

// What the gzip program makes of data.
std::string Gzip(const std::string& data) {
  // The variable picks the gzip program to run; unset or empty, the one on the search path is
  // used.
  const char* gzip = std::getenv("SKERRY_GZIP");
  const std::string tmp = ::testing::TempDir() + "gzip-in";
  // The stream is a temporary, closed at the end of this statement, so the data is on disk before
  // the command reads it. The file name is fixed, so each call overwrites the file of the one
  // before.
  std::ofstream(tmp, std::ios::binary) << data;
  std::string cmd = std::string(gzip != nullptr && *gzip ? gzip : "gzip") + " -c " + tmp;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose returns the command's exit status, so a gzip that failed is noticed here.
  EXPECT_EQ(pclose(p), 0);
  return out;
}

// Resident memory as Linux reports it in /proc; 0 when the line cannot be found.
std::size_t RSSKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    // The offset 6 skips "VmRSS:"; stoul passes over the blanks before the number and stops at the
    // unit behind it.
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Uses data from the gzip program, so the reader is tested against headers and trailers it did not
// make itself.
TEST(DecompressGzip, MembersTextsAndFailures) {
  auto list = MustBuild("processors: [{decompress_gzip_field: {field: {from: j, to: out}}}]");
  // Two members in a row, as `cat a.gz b.gz` makes them.
  drift::Event e = Text(Gzip("first half, ") + Gzip("second half"));
  RunResult r = list->Run(&e);
  EXPECT_EQ(ErrorOf(r), "");
  EXPECT_EQ(*e.fields.GetValue("out"), base::Value("first half, second half"));

  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {"plain text", "error decompressing field j: "},
      {"", "error decompressing field j: "},
      {Gzip("whole").substr(0, Gzip("whole").size() - 4), "error while decompressing field: "},
      {Gzip("whole") + "trailing", "error while decompressing field: "},
  };
  // The first two rows fail before a header is complete. The third lacks the last 4 bytes of the
  // trailer, and the fourth has a whole member followed by bytes that are no header; both count as
  // data failures.
  for (const Case& c : cases) {
    drift::Event f = Text(c.data);
    RunResult fr = list->Run(&f);
    EXPECT_THAT(ErrorOf(fr), HasSubstr(c.error));
    // Even where all the data was already decompressed, as in the last two rows, no target may
    // appear.
    EXPECT_FALSE(f.fields.GetValue("out"));
    // The prefix belongs to the event's message; the returned error checked above holds the inner
    // text.
    EXPECT_THAT(f.fields.GetValue("error.message")->AsString(),
                ::testing::StartsWith("Failed to decompress field in decompress_gzip_field processor: "));
  }
  drift::Event number;
  number.fields = common::MapStr{{"j", base::Value(5)}};
  EXPECT_THAT(ErrorOf(list->Run(&number)), HasSubstr(": cannot decompress type 5"));
  // An empty target names the empty top-level key.
  auto empty = MustBuild("processors: [{decompress_gzip_field: {field: {from: j, to: ''}}}]");
  drift::Event g = Text(Gzip("x"));
  empty->Run(&g);
  // Unlike decode_base64_field, where an empty target means the source field.
  EXPECT_EQ(*g.fields.GetValue(""), base::Value("x"));
}

// A small input that expands to 1 GiB must be refused at the cap, without the process growing to
// match.
TEST(DecompressGzip, OutputIsCappedAndMemoryStaysSmall) {
  // 1 GiB of zeros, compressed in-process.
  std::string compressed;
  {
    z_stream zs{};
    // The added 16 selects the gzip wrapper, matching what the processor accepts.
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // One block of 1 MiB is fed in 1024 times, so the test does not hold the whole gigabyte and
    // spoil its own measurement.
    std::string zeros(1 << 20, '\0');
    unsigned char out[1 << 16];
    for (int i = 0; i < 1024; ++i) {
      zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
      zs.avail_in = static_cast<uInt>(zeros.size());
      // Only the last block finishes the stream; finishing earlier would end the member there.
      const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer may mean that more is waiting, so deflate is called again until it
      // leaves room.
      do {
        zs.next_out = out;
        zs.avail_out = sizeof out;
        deflate(&zs, flush);
        compressed.append(reinterpret_cast<char*>(out), sizeof out - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  // Deflate shrinks zeros by roughly a thousand to one, so about 1 MiB is expected. A larger
  // result would mean the input is not the extreme case meant here.
  ASSERT_LT(compressed.size(), 2u << 20);
  auto list = MustBuild("processors: [{decompress_gzip_field: {field: {from: j, to: out}}}]");
  // Taken after compressing, so the compressor's memory and the input do not count as growth.
  const std::size_t before = RSSKiB();
  drift::Event e = Text(compressed);
  RunResult r = list->Run(&e);
  EXPECT_THAT(ErrorOf(r), HasSubstr("decompressed data exceeds 16777216 bytes"));
  EXPECT_FALSE(e.fields.GetValue("out"));
  // Growth of 256 MiB leaves ample room for 16 MiB of output and its buffers, yet is far below the
  // full gigabyte.
  EXPECT_LT(RSSKiB() - before, 256u * 1024) << "KiB";
}

}  // namespace
}  // namespace keelson::processors::actions
