/*
 * Checks the four decoders, the config rules and the merge into events. Decode runs one line
 * through JSONReader::Parser and prints the map as JSON with sorted keys, so a case is a pair of
 * texts; separator, regex and kv configs go through Validated first, which derives their keys,
 * types and pattern. Captured logs show which warning a failure leaves. The stage test puts the
 * reader over scripted lines to see what Next does to a Message, and the merge tests start from
 * events whose metadata is shared.
 */
#include "keelson/reader/readjson/readjson.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "keelson/drift/event.h"
#include "keelson/logp/capture.h"
#include "keelson/reader/readertest/readertest.h"
#include "keelson/reader/readjson/jsonline.h"
#include "vine/config.h"
#include "vine/unpack.h"

namespace keelson::reader::readjson {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

Config Validated(Config c) {
  auto st = c.Validate();
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return c;
}

// The decoded map as JSON, or "unparsable".
std::string Decode(const Config& c, std::string_view line) {
  // The reader refers to c without copying it, so c has to outlive r; here it is the caller's
  // object.
  auto r = JSONReader::New(nullptr, c);
  EXPECT_TRUE(r);
  Decoded d = (*r)->Parser(line);
  if (!d.err) {
    EXPECT_TRUE(d.err.error().Is(ErrLineUnparsable()));
    return "unparsable";
  }
  return d.fields.String();
}

TEST(JSONLine, FirstValueOnly) {
  struct Case {
    std::string in, want;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and stays exact; one more turns into
  // the float 1.8446744073709552e+19. A first value that is valid JSON but no object, such as
  // [1,2], is refused like broken text, and 01 fails because JSON allows no leading zero.
  const std::vector<Case> cases = {
      {R"({"a":1} trailing text)", R"({"a":1})"},
      {R"({"a":"x"}{"b":2})", R"({"a":"x"})"},
      {R"(  {"s":"\u00e9\ud83d\ude00\n"})", R"({"s":"é😀\n"})"},
      {"{\"s\":\"\\ud800x\"}", R"({"s":"�x"})"},         // lone surrogate
      {"{\"s\":\"a\xff" "b\"}", R"({"s":"a�b"})"},        // invalid UTF-8
      {R"({"n":{"l":[1,2.5,true,null]}})", R"({"n":{"l":[1,2.5,true,null]}})"},
      // Integers above the signed range keep every digit.
      {R"({"i":3,"f":1.5,"u":18446744073709551615,"v":9223372036854775813})",
       R"({"f":1.5,"i":3,"u":18446744073709551615,"v":9223372036854775813})"},
      {R"({"w":18446744073709551616})", R"({"w":1.8446744073709552e+19})"},
      {"null", "unparsable"},
      {"[1,2]", "unparsable"},
      {"", "unparsable"},
      {R"({"a":)", "unparsable"},
      {R"({"a":01})", "unparsable"},
  };
  Config c;
  c.ParseType = "json";
  c.IgnoreDecodingError = true;
  for (const auto& tc : cases) EXPECT_EQ(Decode(c, tc.in), tc.want) << tc.in;
}

TEST(JSONLine, NumbersKeepTheirKinds) {
  Config c;
  c.ParseType = "json";
  auto r = JSONReader::New(nullptr, c);
  Decoded d = (*r)->Parser(R"({"i":3,"f":1.5,"u":18446744073709551615,"e":1e400})");
  ASSERT_TRUE(d.err);
  // Printed JSON would not show whether a whole number is signed or unsigned, so values are
  // compared directly. 1e400 exceeds the range of a double and stays text.
  EXPECT_EQ(*d.fields.GetValue("i"), base::Value(3));
  EXPECT_EQ(*d.fields.GetValue("f"), base::Value(1.5));
  EXPECT_EQ(*d.fields.GetValue("u"), base::Value(std::uint64_t{18446744073709551615ULL}));  // unsigned, exact
  EXPECT_EQ(*d.fields.GetValue("e"), base::Value("1e400"));
}

TEST(JSONLine, EndOfTheFirstValue) {
  std::size_t end = 0;
  // The end is the offset just past the first value: the blank takes index 0 and the object 1 to
  // 9, which gives 10. Blanks after the value are not counted.
  ASSERT_TRUE(DecodeFirst(R"( {"a":[1]}  {"b":2})", kMaxNesting, &end));
  EXPECT_EQ(end, 10u);
  ASSERT_TRUE(DecodeFirst("12 ", kMaxNesting, &end));
  EXPECT_EQ(end, 2u);
}

TEST(JSONLine, NestingIsBounded) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The bound of every value made from input, which the outputs encode.
  EXPECT_TRUE(DecodeFirst(nested(512)));
  auto deep = DecodeFirst(nested(513));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "exceeded max depth");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(DecodeFirst(std::string(1 << 20, '{')));
}

TEST(JSONLine, FailureLoggingAndErrorKey) {
  logp::Capture logs;
  Config c;
  c.ParseType = "json";
  c.AddErrorKey = true;
  auto r = JSONReader::New(nullptr, c);
  // With add_error_key a failure carries an error and a map at once. Decoding stops at "o", where
  // JSON wants a quoted key or a closing brace.
  Decoded d = (*r)->Parser("{oops");
  ASSERT_FALSE(d.err);
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("Error decoding JSON: invalid character")));
  EXPECT_THAT(d.fields.String(), HasSubstr(R"("type":"json")"));
  EXPECT_THAT(d.fields.String(), HasSubstr(R"("message":"Error decoding JSON: invalid character)"));
}

TEST(SplitWithQuote, Cases) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string err;
  };
  // A quote may open a field only at the start or after a separator, and close it only before a
  // separator or at the end: a'b'|c breaks the first rule, 'a'b the second. An escaped quote
  // neither closes the field nor loses its backslash. A trailing separator adds an empty last
  // field after x but not after 'x'.
  const std::vector<Case> cases = {
      {"a|'b|c'|d", {"a", "b|c", "d"}, ""},
      {"'x'|", {"x"}, ""},
      {"x|", {"x", ""}, ""},
      {"a'b'|c", {}, "the quote need close neighbour the separator or appear at the boundary of the string"},
      {"'abc", {}, "the quote should appear in pairs"},
      {R"('b\'c')", {R"(b\'c)"}, ""},
      {"''|z", {"", "z"}, ""},
      {"'a'b", {}, "the quote need close neighbour the separator or appear at the boundary of the string"},
      {"a||b", {"a", "", "b"}, ""},
  };
  for (const auto& c : cases) {
    auto got = splitWithQuote(c.in, "'", "|");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
  EXPECT_EQ(*splitWithQuote("", "", ","), std::vector<std::string>{""});
  EXPECT_EQ(*splitWithQuote("a::'b::c'::d", "'", "::"), (std::vector<std::string>{"a", "b::c", "d"}));
}

TEST(StringConvert, Types) {
  EXPECT_EQ(*stringConvert("int", "-12"), base::Value(-12));
  EXPECT_EQ(*stringConvert("int", "+7"), base::Value(7));
  // A fraction or hex prefix fails rather than being cut short, and 9223372036854775808 is one
  // more than the largest signed 64-bit value.
  EXPECT_FALSE(stringConvert("int", "12.5"));
  EXPECT_FALSE(stringConvert("int", "0x10"));
  EXPECT_FALSE(stringConvert("int", "9223372036854775808"));
  EXPECT_EQ(*stringConvert("float", "2.5e1"), base::Value(25.0));
  // Texts that read as numbers no output encodes fail, as out of range ones do.
  for (const char* t : {"Inf", "-inf", "nan", "infinity", "1e999"}) EXPECT_FALSE(stringConvert("float", t)) << t;
  EXPECT_EQ(stringConvert("float", "inf").error().Text(), R"("inf": +Inf is not a finite number)");
  EXPECT_FALSE(stringConvert("float", "abc"));
  EXPECT_EQ(*stringConvert("bool", "True"), base::Value(true));
  EXPECT_EQ(*stringConvert("bool", "f"), base::Value(false));
  EXPECT_FALSE(stringConvert("bool", "yes"));
  EXPECT_EQ(*stringConvert("INT", "5"), base::Value("5"));  // unknown names keep text
}

TEST(Decoders, SeparatorRegexKV) {
  logp::Capture logs;
  Config sep;
  sep.ParseType = "separator";
  sep.Separator = "|";
  sep.Quote = "'";
  sep.InnerKeys = "a, b,c";
  sep.InnerDataType = "int,string,bool";
  sep = Validated(sep);
  // Inner keys are split at commas but not trimmed, so the second key is " b", blank included. The
  // quoted x|y counts as one column.
  EXPECT_EQ(Decode(sep, "1|'x|y'|true"), R"({" b":"x|y","a":1,"c":true})");
  // Two columns for three keys fail the whole line, while a column that does not convert loses
  // just its own field: 12.5 is no int, so "a" is left out.
  EXPECT_EQ(Decode(sep, "1|x"), "unparsable");
  EXPECT_EQ(Decode(sep, "12.5|x|t"), R"({" b":"x","c":true})");

  Config one = sep;
  one.InnerKeys = "n";
  one.InnerDataType = "int";
  // The copy still holds the three keys and types derived for sep, so it must be validated again.
  one = Validated(one);
  EXPECT_EQ(Decode(one, "12.5"), "unparsable");  // the only field failed

  Config re;
  re.ParseType = "regex";
  re.RegexPattern = R"((\d+)-(\w+)(?:-(\w+))?)";
  re.InnerKeys = "n,w,opt";
  re.InnerDataType = "int,string,string";
  re = Validated(re);
  // The pattern may match anywhere in the line. The optional third group takes no part here, yet
  // its key is still present.
  EXPECT_EQ(Decode(re, "at 42-abc now"), R"({"n":42,"opt":"","w":"abc"})");
  EXPECT_EQ(Decode(re, "nothing"), "unparsable");
  Config re2 = re;
  re2.RegexPattern = R"((\d+)-(\w+))";
  re2 = Validated(re2);
  EXPECT_EQ(Decode(re2, "42-abc"), "unparsable");  // two groups, three keys

  Config kv;
  kv.ParseType = "kv";
  kv.RegexPattern = R"((\w+)=(\w*))";
  kv.InnerKeys = "a,b";
  kv.InnerDataType = "int,string";
  kv.KVKeyIndex = 1;
  kv.KVValueIndex = 2;
  kv = Validated(kv);
  // Each match gives a pair: a=1 is stored, x=9 is skipped because x is not listed, b=two is
  // stored as text, and the later a=3 replaces the 1.
  EXPECT_EQ(Decode(kv, "a=1 x=9 b=two a=3"), R"({"a":3,"b":"two"})");
  EXPECT_EQ(Decode(kv, "x=1 y=2"), "unparsable");  // no listed key
  EXPECT_EQ(Decode(kv, "no pairs"), "unparsable");
  Config kv3 = kv;
  // The whole match counts as group 0, so two groups give indexes 0 to 2. Index 3 passes Validate
  // and fails when a line is decoded.
  kv3.KVValueIndex = 3;
  kv3 = Validated(kv3);
  EXPECT_EQ(Decode(kv3, "a=1"), "unparsable");
  EXPECT_THAT(logs.Messages(), Contains("kv parser failed, len(groups) 3 le to index of KV:1, 3"));
  EXPECT_THAT(logs.Messages(), Contains("Separator Decoding message failed: 1|x"));
  EXPECT_THAT(logs.Messages(), Contains("Separator convert field failed: 12.5, type-int"));
  EXPECT_THAT(logs.Messages(), Contains("Regex Decoding message failed: 42-abc"));
  // Empty matches advance: an all-optional pattern still ends.
  Config empty = kv;
  empty.RegexPattern = R"((\w*)=?(\w*))";
  empty = Validated(empty);
  EXPECT_EQ(Decode(empty, "a=1 b=2"), R"({"a":1,"b":"2"})");
}

// In every mode a float field whose text is "inf" or "nan" is left out with
// a warning, the line's other fields kept.
TEST(Decoders, NonFiniteFloatTextsLeaveTheFieldOut) {
  logp::Capture logs;
  const auto columns = [](std::string type, std::string pattern) {
    Config c;
    c.ParseType = std::move(type);
    c.Separator = ",";
    c.RegexPattern = std::move(pattern);
    c.InnerKeys = "f,g";
    c.InnerDataType = "float,int";
    c.KVKeyIndex = 1;
    c.KVValueIndex = 2;
    return c;
  };
  const Config sep = columns("separator", "");
  const Config re = columns("regex", R"(([^,]+),(\w+))");
  const Config kv = columns("kv", R"((\w+)=(\w*))");
  struct Case {
    Config cfg;
    const char* line;
    const char* fields;
  } cases[] = {
      {sep, "1,2", R"({"f":1,"g":2})"}, {sep, "inf,3", R"({"g":3})"}, {sep, "nan,4", R"({"g":4})"},
      {re, "-Inf,5", R"({"g":5})"},     {kv, "f=NaN g=6", R"({"g":6})"}, {kv, "f=nan", "unparsable"},
  };
  // "f=nan" has no other listed pair, so dropping the field leaves nothing and the line is
  // unparsable; "f=NaN g=6" still has g.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Decode(Validated(c.cfg), c.line), c.fields);
  }
  EXPECT_THAT(logs.Messages(), Contains("Separator convert field failed: inf, type-float"));
  EXPECT_THAT(logs.Messages(), Contains("regex convert field failed: -Inf, type-float"));
  EXPECT_THAT(logs.Messages(), Contains("kv parser failed: value NaN, type-float"));
}

TEST(Decoders, WarningsAreClippedAndThrottled) {
  logp::Capture logs({"nothing"});
  Config sep;
  sep.ParseType = "separator";
  sep.Separator = "|";
  sep.InnerKeys = "a,b";
  sep.InnerDataType = "string,string";
  sep = Validated(sep);
  auto r = JSONReader::New(nullptr, sep);
  const std::string line = "forged\nline" + std::string(400, 'x');
  // One reader serves all twelve calls because the throttle is its member; ten warnings come out.
  // The text is cut at 256 bytes, the 11 of "forged", line break and "line" plus 245 of the 400 x,
  // and the line break is written as a backslash and an n.
  for (int i = 0; i < 12; ++i) (void)(*r)->Parser(line);
  const auto msgs = logs.Messages();
  ASSERT_EQ(msgs.size(), 10u);
  EXPECT_EQ(msgs[0], "Separator Decoding message failed: forged\\nline" + std::string(245, 'x') + "...");
}

TEST(Config, ValidateErrors) {
  struct Case {
    base::ValueMap section;
    std::string err;
  };
  // The kv row sets just the value index, so the key index keeps its default 0 and is refused. The
  // last row has unequal lengths and a broken pattern too; the lengths are reported, so they are
  // compared before the pattern is compiled.
  const std::vector<Case> cases = {
      {{{"parse_type", "separator"}, {"inner_keys", "a,b"}, {"inner_data_type", "int"}},
       "the len of keys a,b is not equals to the len of types int"},
      {{{"parse_type", "regex"}, {"inner_keys", "a"}, {"inner_data_type", "int"}, {"regex_pattern", "("}},
       "compile regex ( err, missing ): ("},
      {{{"parse_type", "kv"}, {"inner_keys", "a"}, {"inner_data_type", "int"}, {"regex_pattern", "(a)=(b)"},
        {"kv_value_index", 1}},
       "key or value index must greater than zero in KV parser"},
      {{{"parse_type", "kv"}, {"inner_keys", "a,b"}, {"inner_data_type", "x"}, {"regex_pattern", "("}},
       "the len of keys a,b is not equals to the len of types x"},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto tree = vine::Config::NewFrom(base::Value(c.section));
    ASSERT_TRUE(tree);
    auto st = (*tree)->Unpack(&cfg);
    ASSERT_FALSE(st) << c.err;
    EXPECT_THAT(st.error().Text(), HasSubstr(c.err));
  }
  Config ok;
  ok.ParseType = "json";
  EXPECT_TRUE(ok.Validate());
  ok.ParseType = "yaml";
  // Validate lets an unknown parse_type pass; New is what refuses it.
  EXPECT_TRUE(ok.Validate());
  EXPECT_FALSE(JSONReader::New(nullptr, ok));
}

TEST(JSONReader, Stage) {
  auto below = std::make_shared<readertest::Lines>();
  // The third line arrives with an error from below: Next hands the error on and leaves the fields
  // null, although the text is valid JSON.
  below->Add(R"({"a":1})").Add("not json").Add(R"({"b":2})", base::Error("read failed"));
  Config c;
  c.ParseType = "json";
  c.IgnoreDecodingError = true;
  auto r = *JSONReader::New(below, c);
  Message m;
  ASSERT_TRUE(r->Next(m));
  EXPECT_EQ(m.content.size(), 0u);
  // The count outlives the emptied content: 7 characters are counted as 8 bytes, and the 8 of "not
  // json" as 9 further down, even for the discarded line.
  EXPECT_EQ(m.bytes, 8);
  EXPECT_EQ(m.fields.String(), R"({"json":{"a":1}})");
  ASSERT_TRUE(r->Next(m));  // passed on unchanged
  EXPECT_EQ(m.content.str(), "not json");
  EXPECT_TRUE(m.fields.IsNull());
  auto st = r->Next(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read failed");
  EXPECT_TRUE(m.fields.IsNull());

  below->Add(R"({"a":1})").Add("not json");
  // keep_original leaves the text in place after decoding, and discard_on_failure turns the
  // undecodable line, passed on above, into an error.
  c.DiscardOnFailure = true;
  c.KeepOriginal = true;
  r = *JSONReader::New(below, c);
  ASSERT_TRUE(r->Next(m));
  EXPECT_EQ(m.content.str(), R"({"a":1})");
  st = r->Next(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLineUnparsable()));
  EXPECT_EQ(m.bytes, 9);
}

// Merges into an event holding fields and shared metadata, as the harvester
// does, and gives the event.
drift::Event Merged(common::MapStr fields, const common::MapStr& decoded, std::string_view text,
                    const Config* config) {
  drift::Event e;
  e.timestamp = *base::ParseRFC3339("2030-05-06T07:08:09Z");
  e.fields = std::move(fields);
  e.meta = common::MapStr{{"file", "a.log"}};
  e.meta_shared = true;
  MergeJSONFields(e, decoded, text, config);
  return e;
}

TEST(MergeJSONFields, Rules) {
  // Without a config the event's own "input" wins. The "json" holder goes away, the earlier "@raw"
  // moves aside, and "a.b" stays one key with a dot rather than becoming a map "a" holding "b".
  auto e = Merged(common::MapStr{{"json", base::Value::Map()}, {"input", "mine"}, {"@raw", "earlier"}},
                  common::MapStr{{"input", "decoded"}, {"a.b", 1}}, "line", nullptr);
  EXPECT_EQ(e.fields.String(), R"({"@@raw":"earlier","@raw":"line","a.b":1,"input":"mine"})");

  Config over;
  over.OverwriteKeys = true;
  e = Merged(common::MapStr{{"input", "mine"}}, common::MapStr{{"input", "decoded"}}, "", &over);
  EXPECT_EQ(e.fields.String(), R"({"input":"decoded"})");

  // A decoded line whose only member is "error" is kept.
  e = Merged(common::MapStr(), common::MapStr{{"error", "disk full"}}, "", nullptr);
  EXPECT_EQ(e.fields.String(), R"({"error":"disk full"})");
  e = Merged(common::MapStr(), common::MapStr{{"error", nullptr}}, "", nullptr);
  EXPECT_EQ(e.fields.String(), R"({"error":null})");
}

// "@timestamp" and "@metadata" of a line never become fields: with
// overwrite_keys they are the event's time and metadata, as
// decode_json_fields makes them; the line stays under "@raw" either way.
TEST(MergeJSONFields, TimeAndMetadataAreNoFields) {
  Config over;
  over.OverwriteKeys = true;
  // Each row starts from the same time and metadata, so an unchanged value means the merge left it
  // alone. A time that is no text or does not parse keeps the event's time and puts a record under
  // "error". Metadata is merged by key: the line's "file" replaces a.log and "n" is added.
  const struct {
    const char* name;
    common::MapStr decoded;
    const Config* config;
    const char* time;
    const char* fields;
    const char* meta;
  } cases[] = {
      {"time kept without overwrite_keys",
       common::MapStr{{"@timestamp", "2020-01-01T00:00:00.5Z"}, {"@metadata", base::ValueMap{{"n", 1}}}, {"m", "a"}},
       nullptr, "2030-05-06T07:08:09.000Z", R"({"@raw":"LINE","m":"a"})", R"({"file":"a.log"})"},
      {"line's time taken", common::MapStr{{"@timestamp", "2020-01-01T00:00:00.5Z"}, {"m", "a"}}, &over,
       "2020-01-01T00:00:00.500Z", R"({"@raw":"LINE","m":"a"})", R"({"file":"a.log"})"},
      {"time not a text", common::MapStr{{"@timestamp", 5}}, &over, "2030-05-06T07:08:09.000Z",
       R"j({"@raw":"LINE","error":{"message":"@timestamp not overwritten (not string)","type":"json"}})j",
       R"({"file":"a.log"})"},
      {"time that does not parse", common::MapStr{{"@timestamp", "yesterday"}}, &over, "2030-05-06T07:08:09.000Z",
       R"j({"@raw":"LINE","error":{"message":"@timestamp not overwritten (parse error on yesterday)","type":"json"}})j",
       R"({"file":"a.log"})"},
      {"metadata merged", common::MapStr{{"@metadata", base::ValueMap{{"n", 1}, {"file", "b.log"}}}}, &over,
       "2030-05-06T07:08:09.000Z", R"({"@raw":"LINE"})", R"({"file":"b.log","n":1})"},
      {"metadata not a map", common::MapStr{{"@metadata", "x"}}, &over, "2030-05-06T07:08:09.000Z",
       R"({"@raw":"LINE","error":{"message":"failed to update @metadata","type":"json"}})", R"({"file":"a.log"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const common::MapStr shared{{"file", "a.log"}};
    drift::Event e;
    e.timestamp = *base::ParseRFC3339("2030-05-06T07:08:09Z");
    e.fields = common::MapStr();
    e.meta = shared;
    // The flag says that other events use this map, so the merge must give the event a map of its
    // own before changing it: b.log lands in e.meta while shared keeps a.log.
    e.meta_shared = true;
    MergeJSONFields(e, c.decoded, "LINE", c.config);
    EXPECT_EQ(base::FormatUTCMillis(e.timestamp), c.time);
    EXPECT_EQ(e.fields.String(), c.fields);
    EXPECT_EQ(e.meta.String(), c.meta);
    // The metadata other events share is never written.
    EXPECT_EQ(shared.String(), R"({"file":"a.log"})");
  }
}

}  // namespace
}  // namespace keelson::reader::readjson
