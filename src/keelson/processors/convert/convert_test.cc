/*
 * Builds the processor from YAML text, runs it on a hand-made event and checks the error and the
 * event's fields together. Settings go in through one helper and events through another, so a
 * table row needs just its data. The tables cover single conversions with their limits, then whole
 * runs with several entries, then the settings that are refused and the printed form. Expected
 * errors are matched as parts of the text, so wording around them may change without breaking a
 * row.
 */
#include "keelson/processors/convert/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/strconv.h"
#include "keelson/common/config.h"
#include "vine/vine.h"

namespace keelson::processors::convert {
namespace {

using ::testing::HasSubstr;

// A YAML text that does not parse and settings that New refuses come back through the same Result,
// so a caller checks one error whichever step failed.
base::Result<ProcessorPtr> Build(std::string_view yaml) {
  auto section = common::NewConfigFrom(yaml);
  if (!section) return base::Unexpected(section.error());
  return New(*section);
}

// Only the fields are set. The timestamp stays at its default, which the '@timestamp' row further
// down relies on when it expects 1970-01-01T00:00:00.000Z.
drift::Event With(common::MapStr fields) {
  drift::Event e;
  e.fields = std::move(fields);
  return e;
}

// One value converted in place. A null `want` marks a failure, so this table cannot describe a
// conversion that succeeds with null.
struct Case {
  const char* type;
  base::Value in;
  base::Value want;  // null: the conversion fails
  // Looked for as a part of the error text. An empty string is found in any text, so a failing row
  // should name its cause to prove anything.
  const char* error = "";
};

// Works through one entry per run, so each row shows the conversion alone, without copy, rename or
// rollback in play.
TEST(Convert, TypesAndTheirRanges) {
  // Strings follow base prefixes: "0x1F" is 31 and "010" is octal 8, so "08" fails because 8 is no
  // octal digit. Floating-point input is cut toward zero before the range check: -2147483648.7
  // becomes -2147483648 and still fits integer, while uint64 1<<63 is one past the largest long. A
  // float result is kept as a double but rounded to float precision, hence 0.1f widened rather
  // than 0.1.
  const Case cases[] = {
      {"long", base::Value("0x1F"), base::Value(std::int64_t{31})},
      {"LONG", base::Value("010"), base::Value(std::int64_t{8})},
      {"long", base::Value("1_000"), base::Value(std::int64_t{1000})},
      {"long", base::Value("08"), {}, "\"08\" is not a valid integer"},
      {"long", base::Value(" 12"), {}, "is not a valid integer"},
      {"long", base::Value(3.99), base::Value(std::int64_t{3})},
      {"long", base::Value(-3.99), base::Value(std::int64_t{-3})},
      {"long", base::Value(std::numeric_limits<double>::quiet_NaN()), {}, "unable to convert value [NaN]"},
      {"long", base::Value(std::uint64_t{1} << 63), {}, "unable to convert value [9223372036854775808]: "},
      {"long", base::Value(std::uint64_t{1} << 62), base::Value(std::int64_t{1} << 62)},
      {"integer", base::Value(1e10), {}, "unable to convert value [1e+10]: 1e+10 is out of range for integer"},
      {"integer", base::Value(std::uint64_t{4294967295}), {}, "unable to convert value [4294967295]"},
      {"integer", base::Value(std::int64_t{-2147483648}), base::Value(std::int64_t{-2147483648})},
      {"integer", base::Value(-2147483648.7), base::Value(std::int64_t{-2147483648})},
      {"integer", base::Value("2147483648"), {}, "out of range for integer"},
      {"integer", base::Value(std::numeric_limits<double>::quiet_NaN()), {}, "out of range"},
      {"integer", base::Value(true), {}, "invalid conversion of [bool] to integer"},
      {"integer", base::Value(), {}, "invalid conversion of [<nil>] to integer"},
      {"float", base::Value("1.5"), base::Value(1.5)},
      {"float", base::Value(1e300), {}, "out of range for float"},
      {"float", base::Value("1e300"), {}, "out of range for float"},
      {"float", base::Value(0.1), base::Value(static_cast<double>(0.1f))},
      {"double", base::Value("0x1p-2"), base::Value(0.25)},
      {"double", base::Value(std::uint64_t{18446744073709551615u}), base::Value(18446744073709551615.0)},
      {"double", base::Value(false), {}, "invalid conversion of [bool] to float"},
      // No output encodes these: refused here, never handed on.
      {"double", base::Value("inf"), {}, "unable to convert value [inf]: +Inf is not a finite number"},
      {"double", base::Value("-Infinity"), {}, "-Inf is not a finite number"},
      {"double", base::Value("nan"), {}, "unable to convert value [nan]: NaN is not a finite number"},
      {"double", base::Value(std::numeric_limits<double>::infinity()), {}, "+Inf is not a finite number"},
      {"float", base::Value("NaN"), {}, "NaN is not a finite number"},
      {"float", base::Value("-inf"), {}, "-Inf is not a finite number"},
      {"double", base::Value("1e999"), {}, "unable to convert value [1e999]"},
      {"string", base::Value(std::uint64_t{18446744073709551615u}), base::Value("18446744073709551615")},
      {"string", base::Value(1.5), base::Value("1.5")},
      {"string", base::Value(), {}, "invalid conversion of [null] to string"},
      {"boolean", base::Value("True"), base::Value(true)},
      {"boolean", base::Value("yes"), {}, "\"yes\""},
      {"boolean", base::Value(std::int64_t{1}), {}, "invalid conversion of [int64] to boolean"},
      {"ip", base::Value("192.168.001.1"), {}, "value is not a valid IP address"},
      {"ip", base::Value("fe80::1%eth0"), {}, "value is not a valid IP address"},
      {"ip", base::Value("::1"), base::Value("::1")},
      {"ip", base::Value("::ffff:10.0.0.1"), base::Value("::ffff:10.0.0.1")},
      {"ip", base::Value(std::int64_t{1}), {}, "invalid conversion of [int64] to IP"},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so the trace is what tells which type and value failed.
    SCOPED_TRACE(std::string(c.type) + " " + base::Sprintf("%v", c.in));
    // No `to` is given, so the result must land on "a" itself. The type goes into the YAML as
    // written, which lets the "LONG" row show that case does not matter.
    auto p = Build(std::string("{fields: [{from: a, type: ") + c.type + "}]}");
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event e = With({{"a", c.in}});
    RunResult r = (*p)->Run(&e);
    if (c.want.IsNull()) {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
      // The text stops at the open bracket because the type that follows differs from row to row.
      EXPECT_THAT(r.error->Text(), HasSubstr("failed in processor.convert: conversion of field [a] to type ["));
      // Compares the kind and not the value, since a NaN input is not equal to itself as a double.
      // The kind still catches a half-done write, such as the string "08" turned into a number.
      EXPECT_EQ(e.fields.Map().at("a").kind(), c.in.kind()) << "the event is left as it was";
    } else {
      ASSERT_FALSE(r.error) << r.error->Text();
      const base::Value got = e.fields.Map().at("a");
      // The kind is checked apart from the value, so a long that came back as a double is reported
      // however the equality operator treats mixed kinds.
      EXPECT_EQ(got.kind(), c.want.kind());
      EXPECT_EQ(got, c.want);
    }
  }
}

// Three kinds of input, a double, an unsigned integer and a string, all lie above 2147483647. Each
// must carry ErrRange as its cause, so that a caller can tell a number that is too big from text
// that is no number without reading the message.
TEST(Convert, RangeFailuresCarryTheRangeCause) {
  auto p = Build("{fields: [{from: a, type: integer}]}");
  for (const base::Value& v : {base::Value(1e10), base::Value(std::uint64_t{4294967295}), base::Value("99999999999")}) {
    drift::Event e = With({{"a", v}});
    RunResult r = (*p)->Run(&e);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->Is(base::ErrRange)) << r.error->Text();
    EXPECT_THAT(r.error->Text(), HasSubstr(base::Sprintf("unable to convert value [%v]", v)));
  }
}

// Whole runs: reading and converting come first and writing second. That order shows in the first
// row, where b is reported missing although the entry before it targets b, and a's copy is not
// written either.
TEST(Convert, PhasesModesAndBackups) {
  // `want` is the complete JSON of the fields after the run, so a leftover key or a "7" in place
  // of 7 shows up. An empty `error` means the run must succeed. In the rename rows, putting b.c
  // fails because b holds the string "s", and a must then survive. In the a.b row, ignore_missing
  // does not help: a exists but is a string, and that still counts as an error.
  struct Run {
    const char* settings;
    common::MapStr fields;
    const char* want;
    const char* error;
  } runs[] = {
      // The second entry reads b as it was before the run.
      {"{fields: [{from: a, to: b}, {from: b, type: long}]}", {{"a", base::Value("1")}}, R"({"a":"1"})",
       "failed in processor.convert: conversion of field [b] to type [long] failed: field [b] is missing: key not found"},
      {"{fields: [{from: a, to: b}, {from: b, type: long}]}", {{"a", base::Value("1")}, {"b", base::Value("2")}},
       R"({"a":"1","b":2})", ""},
      {"{fields: [{from: a, to: b, type: long}], mode: rename}", {{"a", base::Value("7")}}, R"({"b":7})", ""},
      {"{fields: [{from: a, to: b.c}], mode: rename, fail_on_error: false}",
       {{"a", base::Value("7")}, {"b", base::Value("s")}}, R"({"a":"7","b":"s"})", ""},
      {"{fields: [{from: a, to: b.c}], mode: rename}", {{"a", base::Value("7")}, {"b", base::Value("s")}},
       R"({"a":"7","b":"s"})", "with target field [b.c] failed: failed to put field [b.c]"},
      // Two entries, the second write fails: neither write stays.
      {"{fields: [{from: a, to: x, type: long}, {from: a, to: b.c}], tag: t1}",
       {{"a", base::Value("7")}, {"b", base::Value("s")}}, R"({"a":"7","b":"s"})",
       "failed in processor.convert with instance_id=t1: conversion of field [a] to type [[unset]] with target field "
       "[b.c] failed: failed to put field [b.c]"},
      {"{fields: [{from: a, type: long}, {from: z, type: long}], ignore_missing: true}", {{"a", base::Value("5")}},
       R"({"a":5})", ""},
      {"{fields: [{from: a.b, type: long}], ignore_missing: true}", {{"a", base::Value("5")}}, R"({"a":"5"})",
       "field [a.b] is missing"},
      {"{fields: [{from: a, type: long}, {from: z, type: long}, {from: c, type: integer}], fail_on_error: false}",
       {{"a", base::Value("5")}, {"c", base::Value("x")}}, R"({"a":5,"c":"x"})", ""},
      {"{fields: [{from: '@timestamp', to: ts, type: string}]}", {}, R"({"ts":"1970-01-01T00:00:00.000Z"})", ""},
  };
  for (const Run& c : runs) {
    SCOPED_TRACE(c.settings);
    auto p = Build(c.settings);
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event e = With(c.fields);
    RunResult r = (*p)->Run(&e);
    // Checked before the error and for failing rows too, where `want` repeats the starting fields.
    // With fail_on_error off it shows a partial result instead: a becomes 5 while c keeps "x".
    EXPECT_EQ(e.fields.String(), c.want);
    // Tests the first character, so "" selects the success branch.
    if (*c.error) {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
    } else {
      EXPECT_FALSE(r.error) << r.error->Text();
    }
  }

  // More entries than the run keeps on its stack.
  std::string many = "{fields: [";
  drift::Event wide;
  wide.fields = common::MapStr{};
  // Makes f0 to f11, each holding its own index as a string, with one entry per key. The comma
  // goes before every entry but the first.
  for (int i = 0; i < 12; ++i) {
    many += (i ? "," : "") + base::Sprintf("{from: f%d, type: long}", i);
    wide.fields.Map().emplace(base::Sprintf("f%d", i), base::Value(std::to_string(i)));
  }
  auto wideP = Build(many + "]}");
  ASSERT_TRUE(wideP) << wideP.error().Text();
  ASSERT_FALSE((*wideP)->Run(&wide).error);
  // The last entry is the one to look at: it lies furthest past the stack storage, and "11" must
  // have become the number 11.
  EXPECT_EQ(wide.fields.Map().at("f11"), base::Value(std::int64_t{11}));

  // A copied map is the target's own.
  auto copy = Build("{fields: [{from: m, to: out}]}");
  drift::Event e = With({{"m", base::Value(base::ValueMap{{"k", base::Value(1)}})}});
  ASSERT_FALSE((*copy)->Run(&e).error);
  // Writes into the copy after the run. If both keys shared one map, m.k would change to 2 as
  // well.
  ASSERT_TRUE(e.fields.Put("out.k", base::Value(2)));
  EXPECT_EQ(e.fields.String(), R"({"m":{"k":1},"out":{"k":2}})");
}

// Settings are judged when the processor is built, so none of these rows needs an event.
TEST(Convert, SettingsAndText) {
  // '[UNSET]' is quoted because bare brackets would be a YAML list. It reads as no type at all,
  // whatever its case, and so fails like an entry with neither `to` nor `type`. The mode is
  // lowercased before it is checked, hence "move" in the error for Move.
  const std::pair<const char*, const char*> bad[] = {
      {"{fields: [{from: a, type: xyz}]}", "invalid data type: xyz"},
      {"{fields: [{from: a, type: '[UNSET]'}]}", "each field must have a 'to' or a 'type'"},
      {"{fields: [{from: a}]}", "each field must have a 'to' or a 'type'"},
      {"{fields: [{from: a, to: b}], mode: Move}", "invalid mode: move"},
      {"{fields: []}", "fail to unpack the convert processor configuration"},
      {"{tag: x}", "fail to unpack the convert processor configuration"},
      {"{fields: [{from: '', to: b}]}", "fail to unpack the convert processor configuration"},
  };
  for (const auto& [settings, error] : bad) {
    SCOPED_TRACE(settings);
    auto p = Build(settings);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Text(), HasSubstr(error));
  }
  // Mixed case in type and mode, an entry without a type and an unknown key are all accepted
  // together.
  auto p = Build("{fields: [{from: a, to: b, type: Long}, {from: c, to: d}], mode: RENAME, unknown: 1}");
  ASSERT_TRUE(p) << p.error().Text();
  // The exact text pins the lowercased names, "[unset]" for the absent type, the default of true
  // for FailOnError, and that the unknown key leaves no trace.
  EXPECT_EQ((*p)->String(),
            R"(convert={"Fields":[{"From":"a","To":"b","Type":"long"},{"From":"c","To":"d","Type":"[unset]"}],)"
            R"("Tag":"","IgnoreMissing":false,"FailOnError":true,"Mode":"rename"})");
}

}  // namespace
}  // namespace keelson::processors::convert
