/*
 * Feeds literal frames to detail::ParseRFC3164 and compares the whole ordered list of setter calls
 * it makes, then whether the record it leaves is valid. The rows of the first two tests go through
 * RunRows, which gives each one a fresh Recorder, so they share the reception time in kReceived
 * but no parse state. Because the lists are compared whole, a missing, extra or reordered call
 * fails a row even when the final record would look the same. The last test goes through
 * ParserRFC3164 into a plain event and reads back the converted values.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marram/input/syslog/parser.h"
#include "marram/input/syslog/recorder_test.h"
#include "marram/input/syslog/rfc3164_machine.h"

namespace marram::input::syslog {
namespace {

using testing::Concat;
using testing::Recorder;
using Calls = std::vector<std::string>;

// The frames in the "Oct 11" form carry no year, so the year of this instant matters:
// EventRecordFromTheParser expects 2024. The LL suffix makes the product 64-bit, since about
// 1.7e18 would overflow a 32-bit int.
const Received kReceived = ReceivedAt(base::Timestamp{1728684855LL * 1'000'000'000, 0});  // 2024-10-11T22:14:15Z

// The time stamp most rows share: "Oct 11 22:14:15".
const Calls kOct11 = {"SetMonth(Oct)", "SetDay(11)", "SetHour(22)", "SetMinute(14)", "SetSecond(15)"};
// "2016-12-05T11:32:18" up to the second.
const Calls kIsoDec5 = {"SetYear(2016)", "SetMonthNumeric(12)", "SetDay(05)", "SetHour(11)", "SetMinute(32)",
                        "SetSecond(18)"};

struct Row {
  std::string frame;
  // The full expected log in call order. Arguments are the frame's own text before conversion, so
  // leading zeros count: "SetDay(05)" and "SetDay(5)" are different expectations.
  Calls calls;
  // Separate from how much was parsed. "Oct 11 22:14:15" ends before its second is complete and is
  // refused, while the same text with one trailing blank gets SetSecond(15) and is valid, though
  // both end with a SetMessage call.
  bool valid;
};

// Uses EXPECT, not ASSERT, so one bad row does not hide the rows after it. The frame is printed in
// brackets to make leading and trailing blanks visible.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Built anew for each row; a shared one would carry calls and fields over from the row before.
    Recorder rec(kReceived);
    detail::ParseRFC3164(r.frame, rec);
    EXPECT_EQ(rec.calls, r.calls) << "frame: [" << r.frame << "]";
    EXPECT_EQ(rec.ev.IsValid(), r.valid) << "frame: [" << r.frame << "]";
  }
}

// Pins down what happens when a header stops fitting: calls already made stand, and the message is
// set from the start of the piece that failed. "Oct 0 22:14:15 h a: m" gives SetMonth(Oct), then
// the message "0 22:14:15 h a: m". Likewise "prog[12] msg" has sent SetProgram and SetPid(12)
// before the missing colon shows, so both stay and the message is "12] msg".
TEST(RFC3164Test, SetterSequences) {
  // Some setters run more than once as a longer match is found, and the order is part of the
  // expectation. "fe80::1 app: up" reports the host as "fe80" at the first colon, then as
  // "fe80::1" at the blank; a zone of "+01:00" is first reported as "+01". A change that sends
  // just the final text would break these rows. Priority takes five digits but not six: "<123456>"
  // makes no SetPriority call, and the message then starts right after the "<".
  RunRows({
      {"<34>Oct 11 22:14:15 web01 sshd[4123]: session opened",
       Concat({{"SetPriority(34)"}, kOct11,
               {"SetHostname(web01)", "SetProgram(sshd)", "SetPid(4123)", "SetMessage(session opened)"}}),
       true},
      {"<13>2016-12-05T11:32:18.123+01:00 host prog[123]: msg",
       Concat({{"SetPriority(13)"}, kIsoDec5,
               {"SetNanosecond(123)", "SetTimeZone(+01)", "SetTimeZone(+01:00)", "SetHostname(host)",
                "SetProgram(prog)", "SetPid(123)", "SetMessage(msg)"}}),
       true},
      {"23: Oct 11 22:14:15 host: x", Concat({{"SetSequence(23)"}, kOct11, {"SetHostname(host)", "SetMessage(x)"}}),
       true},
      {"1: 12345: Oct 11 22:14:15 h a: m", {"SetSequence(1)", "SetMessage(12345: Oct 11 22:14:15 h a: m)"}, false},
      {"hello", {"SetMessage(hello)"}, false},
      {"<13>hello world", {"SetPriority(13)", "SetMessage(hello world)"}, false},
      {"<13>", {"SetPriority(13)", "SetMessage(13>)"}, false},
      {"<", {"SetMessage(<)"}, false},
      {"<123456>Oct 11 22:14:15 h p: m", {"SetMessage(123456>Oct 11 22:14:15 h p: m)"}, false},
      {"<12345>Oct 11 22:14:15 h p: m",
       Concat({{"SetPriority(12345)"}, kOct11, {"SetHostname(h)", "SetProgram(p)", "SetMessage(m)"}}), true},
      {"Feb  5 17:32:18 10.0.0.99 Use the tool",
       {"SetMonth(Feb)", "SetDay(5)", "SetHour(17)", "SetMinute(32)", "SetSecond(18)", "SetHostname(10.0.0.99)",
        "SetMessage(Use the tool)"},
       true},
      {"Oct  05 22:14:15 h a: m", {"SetMonth(Oct)", "SetMessage(Oct  05 22:14:15 h a: m)"}, false},
      {"Oct 0 22:14:15 h a: m", {"SetMonth(Oct)", "SetMessage(0 22:14:15 h a: m)"}, false},
      {"Ma 5 10:00:00 host x", {"SetMessage(Ma 5 10:00:00 host x)"}, false},
      {"Sept 5 22:14:15 h a: m", {"SetMessage(Sept 5 22:14:15 h a: m)"}, false},
      // The minute is complete at its colon; the second "60" does not fit.
      {"Dec 31 23:59:60 h a: m",
       {"SetMonth(Dec)", "SetDay(31)", "SetHour(23)", "SetMinute(59)", "SetMessage(59:60 h a: m)"}, false},
      {"Oct 11 22:14:15", {"SetMonth(Oct)", "SetDay(11)", "SetHour(22)", "SetMinute(14)", "SetMessage(15)"}, false},
      {"Oct 11 22:14:15 ", Concat({kOct11, {"SetMessage(15 )"}}), true},
      {"Oct 11 22:14:15 host", Concat({kOct11, {"SetMessage(host)"}}), true},
      {"Oct 11 22:14:15  host app: m", Concat({kOct11, {"SetMessage( host app: m)"}}), true},
      {"Oct 11 22:14:15 host  msg", Concat({kOct11, {"SetHostname(host)", "SetMessage( msg)"}}), true},
      {"Oct 11 22:14:15 ho--st prog: x", Concat({kOct11, {"SetMessage(ho--st prog: x)"}}), true},
      {"Oct 11 22:14:15 ab:c-- x", Concat({kOct11, {"SetHostname(ab)", "SetMessage(ab:c-- x)"}}), true},
      {"Oct 11 22:14:15 fe80::1 app: up",
       Concat({kOct11, {"SetHostname(fe80)", "SetHostname(fe80::1)", "SetProgram(app)", "SetMessage(up)"}}), true},
      {"Oct 11 22:14:15 a::: x: m",
       Concat({kOct11, {"SetHostname(a)", "SetHostname(a::)", "SetHostname(a:::)", "SetProgram(x)", "SetMessage(m)"}}),
       true},
      {"Oct 11 22:14:15 a_ x: m", Concat({kOct11, {"SetMessage(a_ x: m)"}}), true},
      {"<13>Oct 11 22:14:15: host: msg",
       Concat({{"SetPriority(13)"}, kOct11, {"SetHostname(host)", "SetMessage(msg)"}}), true},
      {"Oct 11 22:14:15 host prog: ", Concat({kOct11, {"SetHostname(host)", "SetProgram(prog)", "SetMessage(prog: )"}}),
       true},
      {"Oct 11 22:14:15 host app:x y",
       Concat({kOct11, {"SetHostname(host)", "SetProgram(app)", "SetMessage(app:x y)"}}), true},
      {"Oct 11 22:14:15 h a:: m",
       Concat({kOct11, {"SetHostname(h)", "SetProgram(a)", "SetProgram(a:)", "SetMessage(m)"}}), true},
      {"<13>Oct 11 22:14:15 host prog[12] msg",
       Concat({{"SetPriority(13)"}, kOct11,
               {"SetHostname(host)", "SetProgram(prog)", "SetPid(12)", "SetMessage(12] msg)"}}),
       true},
      {"Oct 11 22:14:15 host app[x]: y",
       Concat({kOct11, {"SetHostname(host)", "SetProgram(app)", "SetMessage(app[x]: y)"}}), true},
      {"Oct 11 22:14:15 h a: m\r", Concat({kOct11, {"SetHostname(h)", "SetProgram(a)", "SetMessage(m\r)"}}), true},
      {"Oct 11 22:14:15\thost\tapp:\tm",
       Concat({kOct11, {"SetHostname(host)", "SetProgram(app)", "SetMessage(m)"}}), true},
      {"<13>\tOct 11 22:14:15 h a: m", {"SetPriority(13)", "SetMessage(\tOct 11 22:14:15 h a: m)"}, false},
      {"2016-12-05T11:32:18Z+01:00 host x",
       Concat({kIsoDec5,
               {"SetTimeZone(Z+01)", "SetTimeZone(Z+01:00)", "SetHostname(host)", "SetMessage(x)"}}),
       true},
      {"2016-12-05T11:32:18+05: h a: m",
       Concat({kIsoDec5, {"SetTimeZone(+05)", "SetHostname(h)", "SetProgram(a)", "SetMessage(m)"}}), true},
      {"2016-12-05T11:32:18+05:3 h a: m", Concat({kIsoDec5, {"SetTimeZone(+05)", "SetMessage(+05:3 h a: m)"}}),
       true},
      // A month outside 1-12 leaves the record without a date.
      {"2016-13-05T10:00:00 h p: x",
       {"SetYear(2016)", "SetMonthNumeric(13)", "SetDay(05)", "SetHour(10)", "SetMinute(00)", "SetSecond(00)",
        "SetHostname(h)", "SetProgram(p)", "SetMessage(x)"},
       false},
      {"12016-12-05T11:32:18 h a: m", {"SetMessage(12016-12-05T11:32:18 h a: m)"}, false},
      {"Oct 11 22:14:15.5+01 h a: m", Concat({kOct11, {"SetMessage(5+01 h a: m)"}}), true},
      {"Jan 1 00:00:00.1234567890 h a: m",
       {"SetMonth(Jan)", "SetDay(1)", "SetHour(00)", "SetMinute(00)", "SetSecond(00)",
        "SetNanosecond(1234567890)", "SetHostname(h)", "SetProgram(a)", "SetMessage(m)"},
       true},
      {"23: ", {"SetMessage( )"}, false},
      {"", {}, false},
  });
}

// Contrasts values the grammar refuses with values the record refuses. "Oct 32" stops at the day,
// so the rest becomes the message. "Oct 00" passes the grammar, all its fields are set, and
// IsValid alone turns it down. The ISO form is looser still: "2016-02-39" sends SetDay(39) and
// parses on to the message before the record is found invalid.
TEST(RFC3164Test, MoreHeaderForms) {
  // A sequence number needs both the colon and a blank: "5: x" sets 5, whereas "5:x" is all
  // message. In the frames cut short, a token not yet closed goes to the message instead of its
  // setter, so "app[12" yields the program "app" and the message "12". Such records stay valid
  // because date and time were complete before the cut.
  RunRows({
      // A marker right before the time stamp.
      {"<13>*Oct 11 22:14:15 h a: m",
       Concat({{"SetPriority(13)"}, kOct11, {"SetHostname(h)", "SetProgram(a)", "SetMessage(m)"}}), true},
      {".Oct 11 22:14:15 h a: m", Concat({kOct11, {"SetHostname(h)", "SetProgram(a)", "SetMessage(m)"}}), true},
      {"<13>** Oct", {"SetPriority(13)", "SetMessage(** Oct)"}, false},
      // A sequence number, then a marker and the ISO form.
      {"5: .2016-12-05T11:32:18Z h a: m",
       Concat({{"SetSequence(5)"}, kIsoDec5, {"SetTimeZone(Z)", "SetHostname(h)", "SetProgram(a)", "SetMessage(m)"}}),
       true},
      {"<7>12: 2016-12-05 11:32:18+0100 h a[9]: m",
       Concat({{"SetPriority(7)", "SetSequence(12)"}, kIsoDec5,
               {"SetTimeZone(+0100)", "SetHostname(h)", "SetProgram(a)", "SetPid(9)", "SetMessage(m)"}}),
       true},
      {"5:x", {"SetMessage(5:x)"}, false},
      {"5: x", {"SetSequence(5)", "SetMessage(x)"}, false},
      {"1234:", {"SetMessage(1234:)"}, false},
      // Full month names; a day of 00 fits the grammar but is no date.
      {"September 5 22:14:15 h a: m",
       {"SetMonth(September)", "SetDay(5)", "SetHour(22)", "SetMinute(14)", "SetSecond(15)", "SetHostname(h)",
        "SetProgram(a)", "SetMessage(m)"},
       true},
      {"Mayo 5 22:14:15 h a: m", {"SetMessage(Mayo 5 22:14:15 h a: m)"}, false},
      {"Oct 00 22:14:15 h a: m",
       {"SetMonth(Oct)", "SetDay(00)", "SetHour(22)", "SetMinute(14)", "SetSecond(15)", "SetHostname(h)",
        "SetProgram(a)", "SetMessage(m)"},
       false},
      {"Oct 32 22:14:15 h a: m", {"SetMonth(Oct)", "SetMessage(32 22:14:15 h a: m)"}, false},
      {"2016-02-39T10:00:00 h a: m",
       {"SetYear(2016)", "SetMonthNumeric(02)", "SetDay(39)", "SetHour(10)", "SetMinute(00)", "SetSecond(00)",
        "SetHostname(h)", "SetProgram(a)", "SetMessage(m)"},
       false},
      {"2016-00-05t10:00:00 h a: m",
       {"SetYear(2016)", "SetMonthNumeric(00)", "SetDay(05)", "SetHour(10)", "SetMinute(00)", "SetSecond(00)",
        "SetHostname(h)", "SetProgram(a)", "SetMessage(m)"},
       false},
      {"Oct 11 24:00:00 h a: m", {"SetMonth(Oct)", "SetDay(11)", "SetMessage(24:00:00 h a: m)"}, false},
      // Frames cut short inside the header.
      {"Oct 11 22:14:15 host app", Concat({kOct11, {"SetHostname(host)", "SetMessage(app)"}}), true},
      {"Oct 11 22:14:15 host app[12", Concat({kOct11, {"SetHostname(host)", "SetProgram(app)", "SetMessage(12)"}}),
       true},
      {"Oct 11 22:14:15 host app[12]:", Concat({kOct11, {"SetHostname(host)", "SetProgram(app)", "SetPid(12)",
                                                         "SetMessage(12]:)"}}),
       true},
      {"2016-12-05T11:32:18+05", Concat({kIsoDec5, {"SetMessage(+05)"}}), true},
  });
}

// Checks the conversion from text to typed values, which the call lists above can't show.
TEST(RFC3164Test, EventRecordFromTheParser) {
  event ev = newEvent(kReceived);
  ParserRFC3164("<34>Oct 11 22:14:15 web01 sshd[4123]: session opened", ev);
  // ASSERT ends the test here, so a refused record doesn't add a string of misleading field
  // failures.
  ASSERT_TRUE(ev.IsValid());
  EXPECT_EQ(ev.Priority(), 34);
  // The month name has become its number, counted from 1.
  EXPECT_EQ(ev.Month(), 10);
  EXPECT_EQ(ev.Day(), 11);
  EXPECT_EQ(ev.Hostname(), "web01");
  EXPECT_EQ(ev.Program(), "sshd");
  EXPECT_EQ(ev.Pid(), 4123);
  EXPECT_EQ(ev.Message(), "session opened");
  // The frame has no year; 2024 is the year of kReceived, given to newEvent.
  EXPECT_EQ(ev.Year(), 2024);
  // With no zone in the frame, the offset stays unset rather than becoming zero.
  EXPECT_FALSE(ev.Loc());
}

}  // namespace
}  // namespace marram::input::syslog
