/*
 * Exercises the processor as a whole: Build makes one from a YAML snippet, Run is applied to an
 * event holding a few fields, and the stored time or the error is compared. Rows in tables cover
 * the variants, with SCOPED_TRACE naming the row that fails. Expected times are written in UTC and
 * the offset is checked apart from them. The zone of the host comes from the TZ variable, which is
 * shared by the whole process: UnixNumbers expects it to be UTC, and the tests that change it set
 * it to UTC again at the end.
 */
#include "keelson/processors/timestamp/timestamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "keelson/common/config.h"
#include "keelson/common/time.h"
#include "keelson/processors/timestamp/layout.h"
#include "vine/vine.h"

namespace keelson::processors::timestamp {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kSec = 1'000'000'000;

// A snippet that is not valid YAML comes back as an error in the same way as rejected settings, so
// a caller checks one result. Without a clock the processor uses the system time.
base::Result<ProcessorPtr> Build(std::string_view yaml, Clock now = nullptr) {
  auto section = common::NewConfigFrom(yaml);
  if (!section) return base::Unexpected(section.error());
  return NewWithClock(*section, std::move(now));
}

// Seconds since the epoch of a UTC reading.
base::Timestamp At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // Built with DaysFromCivil, the function the processor also uses, so these values serve as clock
  // readings rather than as an independent check of the calendar.
  return {(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * kSec, 0};
}

// Gives the form that the tables compare with, such as 2024-01-02T03:04:05.000Z. It is the instant
// in UTC; the offset of the value is checked separately.
std::string UTC(const base::Timestamp& t) { return common::Time(t).String(); }

TEST(Layout, Elements) {
  // Some rows rest on arithmetic. Day 060 of 2024 is 31 days of January plus 29, hence the 29th of
  // February. 12:04AM is four minutes past midnight. "Feb 29" without a year takes 2023 from the
  // clock below, a common year, and so becomes the 1st of March.
  struct Case {
    const char* layout;
    const char* text;
    const char* want;  // UTC text form; or the failure
    // Seconds east of UTC, left at 0 for rows that name no zone or name UTC. "-0530" is -(5 * 3600
    // + 30 * 60) = -19800.
    std::int32_t offset = 0;
  } cases[] = {
      {"2006-01-02 15:04:05", "2024-01-02 03:04:05", "2024-01-02T03:04:05.000Z"},
      {"2006-01-02T15:04:05Z07:00", "2024-01-02T03:04:05.123+01:00", "2024-01-02T02:04:05.123Z", 3600},
      {"2006-01-02T15:04:05Z07:00", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.000Z"},
      {"2006-01-02T15:04:05.000Z0700", "2024-01-02T03:04:05.987-0530", "2024-01-02T08:34:05.987Z", -19800},
      {"02/Jan/2006:15:04:05 -0700", "10/Oct/2000:13:55:36 -0700", "2000-10-10T20:55:36.000Z", -25200},
      {"Mon Jan _2 15:04:05 2006", "Tue Jan  2 03:04:05 2024", "2024-01-02T03:04:05.000Z"},
      {"Monday, 02-Jan-06 3:04PM MST", "Tuesday, 02-jan-24 12:04AM UTC", "2024-01-02T00:04:00.000Z"},
      {"January 2 2006 3:4:5 pm", "March 9 1999 1:2:3 pm", "1999-03-09T13:02:03.000Z"},
      {"2006.002 15", "2024.060 01", "2024-02-29T01:00:00.000Z"},
      {"2006-01-02 15:04:05.999", "2024-01-02 03:04:05", "2024-01-02T03:04:05.000Z"},
      {"2006-01-02 15:04:05,999", "2024-01-02 03:04:05,5", "2024-01-02T03:04:05.500Z"},
      {"2006-01-02 15:04:05", "2024-01-02 03:04:05.25", "2024-01-02T03:04:05.250Z"},
      {"2006-01-02 15:04:05", "2024-02-30 03:04:05", "day out of range"},
      {"2006-01-02 15:04:05", "2024-13-02 03:04:05", "month out of range"},
      {"2006-01-02 15:04:05", "2024-01-02 24:04:05", "hour out of range"},
      {"2006-01-02 15:04:05", "2024-01-02 03:04:05 x", "extra text: \" x\""},
      {"2006-01-02 15:04:05", "2024-1-02 03:04:05",
       "failed using layout [2006-01-02 15:04:05] cannot parse [1-02 03:04:05] as [01]"},
      {"2006-01-02 15:04:05", "2024/01/02 03:04:05",
       "failed using layout [2006-01-02 15:04:05] cannot parse [/01/02 03:04:05] as [-]"},
      {"2006-01-02T15:04:05.000Z", "2024-01-02T03:04:05.1Z", "cannot parse [.1Z] as [.000]"},
      {"Jan _2 15:04:05", "Feb 29 10:00:00", "2023-03-01T10:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " on " + c.text);
    // The quotes around the layout keep its commas and colons from being read as YAML, as in
    // "05,999". The fixed clock matters only to the row without a year; it makes the outcome
    // independent of the day the test runs.
    auto p = Build(base::Sprintf("{field: ts, layout: '%s', timezone: UTC}", c.layout), [] { return At(2023, 6, 1); });
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event e;
    e.fields = common::MapStr{{"ts", base::Value(c.text)}};
    RunResult r = (*p)->Run(&e);
    // The shape of want tells success from failure: a UTC text has 24 characters with a "T" at
    // index 10. The length is tested first, so the index stays inside the string. A new failure
    // text of that same shape would be taken for a time.
    if (std::string_view(c.want).size() == 24 && c.want[10] == 'T') {
      ASSERT_FALSE(r.error) << r.error->Text();
      EXPECT_EQ(UTC(e.timestamp), c.want);
      EXPECT_EQ(e.timestamp.offset_seconds, c.offset);
    } else {
      ASSERT_TRUE(r.error);
      // The message is the same for every cause, so it cannot show which check failed; that is
      // read from the detail below.
      EXPECT_EQ(r.error->Text(), std::string("failed parsing time field ts='") + c.text + "'");
      const ParseError* pe = r.error->Detail<ParseError>();
      ASSERT_NE(pe, nullptr);
      ASSERT_EQ(pe->causes.size(), 1u);
      // A substring is enough because one row gives only the tail of its message, "cannot parse
      // [.1Z] as [.000]".
      EXPECT_THAT(pe->causes[0].Text(), HasSubstr(c.want));
      EXPECT_EQ(e.timestamp, base::Timestamp{}) << "the event is left as it was";
    }
  }
}

TEST(Timestamp, UnixNumbers) {
  auto p = Build("{field: ts, layout: unixTimestamp, timezone: Europe/Berlin}");
  ASSERT_TRUE(p) << p.error().Text();
  // Four spellings of one instant: seconds as text, milliseconds as text, seconds as an integer,
  // and a text with a plus sign. The milliseconds are told apart by being above 999,999,999,999.
  for (const base::Value& v : {base::Value("1600000000"), base::Value("1600000000000"),
                               base::Value(std::int64_t{1600000000}), base::Value("+1600000000")}) {
    SCOPED_TRACE(base::Sprintf("%v", v));
    drift::Event e;
    e.fields = common::MapStr{{"ts", v}};
    RunResult r = (*p)->Run(&e);
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(e.timestamp.unix_nanos, 1600000000 * kSec);
    EXPECT_EQ(e.timestamp.offset_seconds, 0) << "the host's zone (TZ=UTC), whatever timezone says";
  }
  // The rows fail at different points. 999999999 is the largest number still too small for
  // seconds. "0x10" stops after its 0 and "16e8" after 16, so neither is a whole decimal integer.
  // The number with seventeen digits is read but is too large as milliseconds. The float and the
  // unsigned integer are refused by kind, so their message lacks the common prefix.
  struct Bad {
    base::Value v;
    const char* error;
  } bad[] = {
      {base::Value("999999"), "failed parsing time field ts='999999'"},
      {base::Value("1000000"), "failed parsing time field ts='1000000'"},
      {base::Value("999999999"), "failed parsing time field ts='999999999'"},
      {base::Value("-5"), "failed parsing time field ts='-5'"},
      {base::Value(std::int64_t{1000000}), "failed parsing time field ts='1000000'"},
      {base::Value("16e8"), "failed parsing time field ts='16e8'"},
      {base::Value("0x10"), "failed parsing time field ts='0x10'"},
      {base::Value("99999999999999999"), "failed parsing time field ts='99999999999999999'"},
      {base::Value(1.6e9), "unexpected type float64 for time field"},
      {base::Value(std::uint64_t{1600000000}), "unexpected type uint64 for time field"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(base::Sprintf("%v", b.v));
    drift::Event e;
    e.fields = common::MapStr{{"ts", b.v}};
    RunResult r = (*p)->Run(&e);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), b.error);
    // A failed run must leave the event's own time at its initial value.
    EXPECT_EQ(e.timestamp, base::Timestamp{});
  }
}

TEST(Timestamp, ZonesAndTheCurrentYear) {
  // Europe/Berlin on 2024-03-31: 02:00 CET becomes 03:00 CEST.
  auto berlin = Build("{field: ts, layout: '2006-01-02 15:04:05', timezone: Europe/Berlin}");
  ASSERT_TRUE(berlin) << berlin.error().Text();
  // The March rows lie an hour on either side of the skipped hour, the October rows on either side
  // of the repeated one. 01:30 on the 31st of March is still an hour ahead of UTC, giving 00:30;
  // 03:30 is two hours ahead, giving 01:30. The hour that is skipped or repeated is not in the
  // table.
  struct Case {
    const char* text;
    const char* utc;
    std::int32_t offset;
  } cases[] = {
      {"2024-03-31 01:30:00", "2024-03-31T00:30:00.000Z", 3600},
      {"2024-03-31 03:30:00", "2024-03-31T01:30:00.000Z", 7200},
      {"2024-10-27 01:30:00", "2024-10-26T23:30:00.000Z", 7200},
      {"2024-10-27 03:30:00", "2024-10-27T02:30:00.000Z", 3600},
  };
  for (const Case& c : cases) {
    drift::Event e;
    e.fields = common::MapStr{{"ts", base::Value(c.text)}};
    ASSERT_FALSE((*berlin)->Run(&e).error);
    EXPECT_EQ(UTC(e.timestamp), c.utc) << c.text;
    EXPECT_EQ(e.timestamp.offset_seconds, c.offset) << c.text;
  }

  // The zone is resolved while the processor is built, so a bad name shows up here and not at the
  // first event.
  auto mars = Build("{field: ts, layout: '2006', timezone: Mars/Base}");
  ASSERT_FALSE(mars);
  EXPECT_EQ(mars.error().Text(), "failed to load timezone: unknown location Mars/Base");

  // The year comes from the injected clock, in the parsed time's zone.
  for (const auto& [now, text, want] : {
           // The last two rows differ by one hour of the clock. At 23:30 UTC it is already 2024 at
           // +0100, so "Jan 1 00:10" is in 2024, which is 23:10 UTC on the last day of 2023. At
           // 22:30 UTC it is still 2023 there, and the result lies a year earlier.
           std::tuple{At(2024, 6, 1), "Feb 29 10:00:00", "2024-02-29T10:00:00.000Z"},
           std::tuple{At(2023, 6, 1), "Feb 29 10:00:00", "2023-03-01T10:00:00.000Z"},
           std::tuple{At(2023, 12, 31, 23, 30), "Jan 1 00:10:00 +0100", "2023-12-31T23:10:00.000Z"},
           std::tuple{At(2023, 12, 31, 22, 30), "Jan 1 00:10:00 +0100", "2022-12-31T23:10:00.000Z"},
       }) {
    auto p = Build("{field: ts, layout: 'Jan _2 15:04:05 -0700', timezone: UTC}", [now] { return now; });
    auto q = Build("{field: ts, layout: 'Jan _2 15:04:05', timezone: UTC}", [now] { return now; });
    drift::Event e;
    e.fields = common::MapStr{{"ts", base::Value(text)}};
    // "Feb 29 10:00:00" has exactly 15 characters, so a longer text is one with an offset and goes
    // to the processor whose layout reads it.
    RunResult r = (std::string_view(text).size() > 15 ? *p : *q)->Run(&e);
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(UTC(e.timestamp), want) << text;
  }
}

TEST(Timestamp, LocalFollowsTZ) {
  // Set before the processors are built, because their constructor asks for the host's zone. tzset
  // makes the C library read the variable again.
  ASSERT_EQ(setenv("TZ", "America/New_York", 1), 0);
  tzset();
  auto layout = Build("{field: ts, layout: '2006-01-02 15:04:05'}");
  // The configured zone is UTC on purpose: it differs from the host's, so the offset checked below
  // shows which of the two was used.
  auto unix = Build("{field: ts, layout: unixTimestamp, timezone: UTC}");
  ASSERT_TRUE(layout && unix);
  drift::Event e;
  e.fields = common::MapStr{{"ts", base::Value("2024-07-01 12:00:00")}};
  EXPECT_FALSE((*layout)->Run(&e).error);
  // No timezone is given, so the default "Local" applies. Noon in New York in July is four hours
  // behind UTC, hence 16:00.
  EXPECT_EQ(UTC(e.timestamp), "2024-07-01T16:00:00.000Z");
  EXPECT_EQ(e.timestamp.offset_seconds, -4 * 3600);
  drift::Event u;
  u.fields = common::MapStr{{"ts", base::Value("1704067200")}};  // 2024-01-01T00:00:00Z
  EXPECT_FALSE((*unix)->Run(&u).error);
  EXPECT_EQ(u.timestamp.offset_seconds, -5 * 3600) << "the host's zone, not the configured one";
  // Other tests in the same process depend on the host's zone being UTC.
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
}

// A zone abbreviation in the text gives its own offset when the configured
// zone uses it; any other name but UTC and GMT fails the parse instead of
// being read as the configured zone's time.
TEST(Timestamp, ZoneAbbreviations) {
  // 01:30 on the 1st of November 2020 happens twice in New York, and the abbreviation alone
  // decides which is meant: EDT gives 05:30 UTC, EST gives 06:30. GMT is accepted in any zone
  // because the layout parser resolves it before the zone is asked, while PST is refused in New
  // York.
  struct Case {
    const char* zone;
    const char* text;
    const char* want;  // UTC text form, or the cause of the failure
    std::int32_t offset = 0;
  } cases[] = {
      {"America/New_York", "Jan 10 10:00:00 EST 2020", "2020-01-10T15:00:00.000Z", -5 * 3600},
      {"America/New_York", "Jul 10 10:00:00 EDT 2020", "2020-07-10T14:00:00.000Z", -4 * 3600},
      // The summer name in winter, and the hour a fall-back morning has twice.
      {"America/New_York", "Jan 10 10:00:00 EDT 2020", "2020-01-10T14:00:00.000Z", -4 * 3600},
      {"America/New_York", "Nov 1 01:30:00 EDT 2020", "2020-11-01T05:30:00.000Z", -4 * 3600},
      {"America/New_York", "Nov 1 01:30:00 EST 2020", "2020-11-01T06:30:00.000Z", -5 * 3600},
      {"America/New_York", "Jan 10 10:00:00 GMT 2020", "2020-01-10T10:00:00.000Z"},
      {"America/New_York", "Jan 10 10:00:00 PST 2020", "unknown time zone abbreviation \"PST\" for America/New_York"},
      {"America/New_York", "Jan 10 10:00:00 CET 2020", "unknown time zone abbreviation \"CET\" for America/New_York"},
      {"Europe/Berlin", "Jul 10 10:00:00 CEST 2020", "2020-07-10T08:00:00.000Z", 2 * 3600},
      {"UTC", "Jan 10 10:00:00 UTC 2020", "2020-01-10T10:00:00.000Z"},
      {"UTC", "Jan 10 10:00:00 EST 2020", "unknown time zone abbreviation \"EST\" for UTC"},
      {"Local", "Jan 10 10:00:00 EST 2020", "2020-01-10T15:00:00.000Z", -5 * 3600},
      {"Local", "Jul 10 10:00:00 EST 2020", "2020-07-10T15:00:00.000Z", -5 * 3600},
      {"Local", "Jan 10 10:00:00 PST 2020", "unknown time zone abbreviation \"PST\" for Local"},
  };
  // The host's zone for "Local", put back whatever fails.
  struct ScopedTZ {
    // Runs before the loop builds a processor, so the "Local" rows see New York. The rows with a
    // named zone do not depend on it.
    ScopedTZ() {
      setenv("TZ", "America/New_York", 1);
      tzset();
    }
    // A failing ASSERT leaves the test by returning, which still runs this destructor; a reset
    // written at the end of the test body would be skipped.
    ~ScopedTZ() {
      setenv("TZ", "UTC", 1);
      tzset();
    }
  } tz;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " on " + c.text);
    auto p = Build(base::Sprintf("{field: ts, layout: 'Jan _2 15:04:05 MST 2006', timezone: %s}", c.zone));
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event e;
    e.fields = common::MapStr{{"ts", base::Value(c.text)}};
    RunResult r = (*p)->Run(&e);
    // Same rule as in the layout table: 24 characters with a "T" at index 10 is a time, anything
    // else is the cause of a failure.
    if (std::string_view(c.want).size() == 24 && c.want[10] == 'T') {
      ASSERT_FALSE(r.error) << r.error->Text();
      EXPECT_EQ(UTC(e.timestamp), c.want);
      EXPECT_EQ(e.timestamp.offset_seconds, c.offset);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->Text(), std::string("failed parsing time field ts='") + c.text + "'");
      const ParseError* pe = r.error->Detail<ParseError>();
      ASSERT_NE(pe, nullptr);
      ASSERT_EQ(pe->causes.size(), 1u);
      // Compared in full, unlike in the layout table, so both the abbreviation and the zone's name
      // in the message are pinned, including "Local" for the host's zone.
      EXPECT_EQ(pe->causes[0].Text(), c.want);
      EXPECT_EQ(e.timestamp, base::Timestamp{});
    }
  }
  // A sample goes through the same zone lookup as an event's text, so an abbreviation that New
  // York does not use makes the construction fail.
  auto sample = Build("{field: ts, layout: '15:04:05 MST 2006', timezone: America/New_York, test: ['10:00:00 PST 2020']}");
  ASSERT_FALSE(sample);
  EXPECT_THAT(sample.error().Text(), HasSubstr("failed to parse test timestamp"));
}

TEST(Timestamp, SourcesAndFailures) {
  // Covers where the value comes from and which setting silences which failure. ignore_missing
  // does not help a missing "@raw", nor "a.ts" when "a" holds a text; ignore_failure silences a
  // missing line, a failed match and a failed store. The row with a ready time value shows that
  // the layout is not applied to it.
  struct Case {
    const char* settings;
    common::MapStr fields;
    const char* error;   // empty: success
    // An empty text means that nothing may have been stored, whether or not an error is expected.
    const char* stored;  // the field that holds the time afterwards, or "@timestamp"
  } cases[] = {
      {"{layout: '2006-01-02', layout_regex: '\\d{4}-\\d\\d-\\d\\d'}", {{"@raw", base::Value("x 2024-01-02 y")}}, "",
       "@timestamp"},
      {"{layout: '2006-01-02', layout_regex: '\\d{4}-\\d\\d-\\d\\d'}", {{"@raw", base::Value("no date")}},
       "failed to get match string \\d{4}-\\d\\d-\\d\\d", ""},
      {"{layout: '2006-01-02', layout_regex: 'x', ignore_failure: true}", {{"@raw", base::Value("no date")}}, "", ""},
      {"{layout: '2006-01-02', layout_regex: 'x', ignore_missing: true}", {}, "key not found", ""},
      {"{layout: '2006-01-02', layout_regex: 'x', ignore_failure: true}", {}, "", ""},
      {"{layout: '2006-01-02', layout_regex: 'x'}", {{"@raw", base::Value(5)}},
       "unexpected type int64 for time field", ""},
      {"{field: ts, layout: '2006-01-02'}", {}, "failed to get time field ts: key not found", ""},
      {"{field: ts, layout: '2006-01-02', ignore_missing: true}", {}, "", ""},
      {"{field: a.ts, layout: '2006-01-02', ignore_missing: true}", {{"a", base::Value("s")}},
       "failed to get time field a.ts", ""},
      {"{field: ts, layout: '2006-01-02', target_field: when}", {{"ts", base::Value("2024-01-02")}}, "", "when"},
      {"{field: ts, layout: '2006-01-02', target_field: when}",
       {{"ts", base::Value(base::Timestamp{7 * kSec, 0})}}, "", "when"},
      {"{field: ts, layout: '2006-01-02', target_field: ts.x}", {{"ts", base::Value("2024-01-02")}},
       "expected map", ""},
      {"{field: ts, layout: '2006-01-02', target_field: ts.x, ignore_failure: true}",
       {{"ts", base::Value("2024-01-02")}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto p = Build(c.settings);
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event e;
    e.fields = c.fields;
    // Taken as text before the run, to be compared afterwards in the rows where the event must not
    // change.
    const std::string before = e.fields.String();
    RunResult r = (*p)->Run(&e);
    // The event comes back in failures too, so a caller can carry on with it.
    EXPECT_EQ(r.event, &e);
    if (*c.error) {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
    } else {
      EXPECT_FALSE(r.error) << r.error->Text();
    }
    // The default target ends up in the event's own timestamp member and not among its fields, so
    // it needs its own check.
    if (std::string_view(c.stored) == "@timestamp") {
      EXPECT_EQ(UTC(e.timestamp), "2024-01-02T00:00:00.000Z");
    } else if (*c.stored) {
      auto v = e.fields.GetValue(c.stored);
      ASSERT_TRUE(v);
      // Only the kind is checked, as the rows store different instants: the 2nd of January 2024
      // and seven seconds after the epoch.
      EXPECT_TRUE(v->IfTime().has_value());
    } else {
      // Ignored failures and reported ones have to pass the same test: neither the fields nor the
      // event's time may differ.
      EXPECT_EQ(e.fields.String(), before);
      EXPECT_EQ(e.timestamp, base::Timestamp{});
    }
  }
}

TEST(Timestamp, Construction) {
  // Each row fails at another step or setting. The second shows that ignore_failure does not
  // excuse a bad sample, and the last one lacks the required layout. Some texts are only
  // beginnings, because what follows comes from the YAML or the expression library.
  const std::pair<const char*, const char*> bad[] = {
      {"{field: ts, layout: '2006-01-02', test: ['2024-01-02', 'bad']}",
       "failed to parse test timestamp: failed parsing time field ts='bad'"},
      {"{field: ts, layout: '2006-01-02', test: [bad], ignore_failure: true}", "failed to parse test timestamp: "},
      {"{layout: '2006-01-02'}", "layout_regex is required when field is empty"},
      {"{layout: '2006', layout_regex: '('}", "failed to compile layoutRegex: (: "},
      {"{field: ts}", "failed to unpack the timestamp configuration"},
  };
  for (const auto& [settings, error] : bad) {
    SCOPED_TRACE(settings);
    auto p = Build(settings);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Text(), HasSubstr(error));
  }
  // "other" is not a known key and has to be accepted without an error.
  auto p = Build("{field: ts, layout: '2006-01-02', test: ['2024-01-02', '2024-02-03'], id: x, other: 1}");
  ASSERT_TRUE(p) << p.error().Text();
  // Pins the exact form, in which defaults appear as if they had been configured, an empty setting
  // leaves nothing after its colon, and samples are separated by a blank.
  EXPECT_EQ((*p)->String(),
            "timestamp=[{Field:ts TargetField:@timestamp Layout:2006-01-02 LayoutRegex: Timezone:Local "
            "IgnoreMissing:false IgnoreFailure:false TestTimestamps:[2024-01-02 2024-02-03] ID:x}]");
  // Built by hand because the processor puts a single cause into each error, so the "; " between
  // causes would not be seen otherwise.
  ParseError pe{"f", "t", {base::Error("a"), base::Error("b")}};
  EXPECT_EQ(pe.Long(), "failed parsing time field f='t': a; b");
}

}  // namespace
}  // namespace keelson::processors::timestamp
