/*
 * Runs literal frames through detail::ParseRFC5424 and checks three things for each: the ordered
 * setter calls, the structured data left in the record, and whether the record is valid. The
 * parser returns nothing, so the place where a frame was refused shows in where its calls stop.
 * Rows are mostly built from shared pieces, a good header and the calls it makes, with the part
 * under test appended. The last test goes through ParserRFC5424 and reads the typed values of an
 * event.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marram/input/syslog/parser.h"
#include "marram/input/syslog/recorder_test.h"
#include "marram/input/syslog/rfc5424_machine.h"

namespace marram::input::syslog {
namespace {

using testing::Concat;
using testing::DataText;
using testing::Recorder;
using Calls = std::vector<std::string>;
using namespace std::string_literals;

// The same instant as the time stamp in kHead. The last test uses a frame from 2003 instead, so
// that a year taken from here would be noticed.
const Received kReceived = ReceivedAt(base::Timestamp{1709251199LL * 1'000'000'000, 0});  // 2024-02-29T23:59:59Z

// The closing blank is needed: Field reports the MSGID at the blank after it and then steps over
// it, so whatever a row appends starts exactly where structured data or "-" is expected.
const std::string kHead = "<13>1 2024-02-29T23:59:59Z h a p m ";
const Calls kTime = {"SetYear(2024)", "SetMonthNumeric(02)", "SetDay(29)", "SetHour(23)",
                     "SetMinute(59)", "SetSecond(59)", "SetTimeZone(Z)"};
// Built from kTime, which must stay defined above it, as constants in one file are initialized
// from top to bottom.
const Calls kHeadCalls = Concat({{"SetPriority(13)", "SetVersion(1)"}, kTime,
                                 {"SetHostname(h)", "SetAppName(a)", "SetProcID(p)", "SetMsgID(m)"}});
// The header up to the second, for frames that stop inside the time.
const Calls kToSecond = {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)",
                         "SetDay(29)",      "SetHour(23)",   "SetMinute(59)", "SetSecond(59)"};

struct Row {
  std::string frame;
  // SetData is logged as id,name=value with escapes already resolved. Starting the structured data
  // and adding an SD-ID leave no entry here, so "[m]" has the same calls as the bare header; the
  // data field tells the two apart.
  Calls calls;
  // "absent" means structured data was never begun, an empty string that it was begun but no SD-ID
  // was accepted, and "m{}" that the element m exists without parameters. Parameters appear sorted
  // by name, not in frame order: seq then kind in the frame reads "m{kind=a b,seq=7}".
  std::string data;  // DataText of the record
  // A parse that ends early can still leave a valid record. In these rows, a good header with one
  // accepted SD-ID is enough, even with no message.
  bool valid;
};

// Failures are reported with EXPECT so the remaining rows still run.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    Recorder rec(kReceived);
    detail::ParseRFC5424(r.frame, rec);
    EXPECT_EQ(rec.calls, r.calls) << "frame: [" << r.frame << "]";
    // Checked apart from the calls because the record can hold less than was sent: a="1" followed
    // by a="2" logs two SetData calls but leaves "m{a=2}".
    EXPECT_EQ(DataText(rec.ev), r.data) << "frame: [" << r.frame << "]";
    EXPECT_EQ(rec.ev.IsValid(), r.valid) << "frame: [" << r.frame << "]";
  }
}

// Shows at which byte each header part is accepted. Two checks the end byte before it calls the
// setter, so "59z" and "59 " lack SetSecond and stop at SetMinute(59). In "59.1234567Z" the dot is
// a legal end, so SetSecond runs; the fraction loop then stops after six digits, finds "7" where a
// zone must begin, and SetNanosecond is not called.
TEST(RFC5424Test, HeaderAndTime) {
  // Ranges are enforced digit by digit. For "<192>", the second digit 9 limits the third to 0 or
  // 1, so the 2 is not taken, ">" is not found and no call is made. Month "00" fails because a
  // first digit 0 needs at least 1 after it, and "13" because a first digit 1 allows at most 2.
  // There is no calendar check, so 2003-02-31 is valid.
  RunRows({
      {kHead + "- hi", Concat({kHeadCalls, {"SetMessage(hi)"}}), "absent", true},
      {"<165>1 2003-08-24T05:14:15.000003-07:00 h a 8710 - - x",
       {"SetPriority(165)", "SetVersion(1)", "SetYear(2003)", "SetMonthNumeric(08)", "SetDay(24)", "SetHour(05)",
        "SetMinute(14)", "SetSecond(15)", "SetNanosecond(000003)", "SetTimeZone(-07:00)", "SetHostname(h)",
        "SetAppName(a)", "SetProcID(8710)", "SetMsgID(-)", "SetMessage(x)"},
       "absent", true},
      // The nil time stamp is a time of its own; without message or
      // structured data the record is still refused.
      {"<0>1 - - - - - -",
       {"SetPriority(0)", "SetVersion(1)", "SetTimeNil", "SetHostname(-)", "SetAppName(-)", "SetProcID(-)",
        "SetMsgID(-)"},
       "absent", false},
      {"<0>1 - - - - - - ",
       {"SetPriority(0)", "SetVersion(1)", "SetTimeNil", "SetHostname(-)", "SetAppName(-)", "SetProcID(-)",
        "SetMsgID(-)", "SetMessage()"},
       "absent", false},
      {"<34>1 - host app - - - msg",
       {"SetPriority(34)", "SetVersion(1)", "SetTimeNil", "SetHostname(host)", "SetAppName(app)", "SetProcID(-)",
        "SetMsgID(-)", "SetMessage(msg)"},
       "absent", true},
      {"<191>999 - h a p m - x",
       {"SetPriority(191)", "SetVersion(999)", "SetTimeNil", "SetHostname(h)", "SetAppName(a)", "SetProcID(p)",
        "SetMsgID(m)", "SetMessage(x)"},
       "absent", true},
      {"<192>1 - h a p m - x", {}, "absent", false},
      {"<01>1 - h a p m - x", {}, "absent", false},
      {"<>1 - h a p m - x", {}, "absent", false},
      {" <13>1 - h a p m - x", {}, "absent", false},
      {"<13>0 - h a p m - x", {"SetPriority(13)"}, "absent", false},
      {"<13>01 - h a p m - x", {"SetPriority(13)"}, "absent", false},
      {"<13>1000 - h a p m - x", {"SetPriority(13)"}, "absent", false},
      {"<13>1 -x h a p m - x", {"SetPriority(13)", "SetVersion(1)"}, "absent", false},
      // Fractions of one to six digits.
      {"<13>1 2024-02-29T23:59:59.123456Z h a p m - x",
       Concat({kToSecond, {"SetNanosecond(123456)", "SetTimeZone(Z)", "SetHostname(h)", "SetAppName(a)",
                           "SetProcID(p)", "SetMsgID(m)", "SetMessage(x)"}}),
       "absent", true},
      {"<13>1 2024-02-29T23:59:59.1234567Z h a p m - x", kToSecond, "absent", false},
      {"<13>1 2024-02-29T23:59:59.Z h a p m - x", kToSecond, "absent", false},
      // Zones: hours up to 59, the colon required.
      {"<13>1 2024-02-29T23:59:59+59:59 h a p m - x",
       Concat({kToSecond, {"SetTimeZone(+59:59)", "SetHostname(h)", "SetAppName(a)", "SetProcID(p)", "SetMsgID(m)",
                           "SetMessage(x)"}}),
       "absent", true},
      {"<13>1 2024-02-29T23:59:59+60:00 h a p m - x", kToSecond, "absent", false},
      {"<13>1 2024-02-29T23:59:59+05:60 h a p m - x", kToSecond, "absent", false},
      {"<13>1 2024-02-29T23:59:59+0500 h a p m - x", kToSecond, "absent", false},
      {"<13>1 2024-02-29T23:59:59z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)", "SetDay(29)", "SetHour(23)",
        "SetMinute(59)"},
       "absent", false},
      {"<13>1 2024-02-29T23:59:59 h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)", "SetDay(29)", "SetHour(23)",
        "SetMinute(59)"},
       "absent", false},
      // Dates: any day 01-31 whatever the month; the setters before a
      // refused part have run.
      {"<13>1 2003-02-31T10:00:00Z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2003)", "SetMonthNumeric(02)", "SetDay(31)", "SetHour(10)",
        "SetMinute(00)", "SetSecond(00)", "SetTimeZone(Z)", "SetHostname(h)", "SetAppName(a)", "SetProcID(p)",
        "SetMsgID(m)", "SetMessage(x)"},
       "absent", true},
      {"<13>1 2024-00-29T23:59:59Z h a p m - x", {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)"}, "absent",
       false},
      {"<13>1 2024-13-29T23:59:59Z h a p m - x", {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)"}, "absent",
       false},
      {"<13>1 2024-02-00T23:59:59Z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)"}, "absent", false},
      {"<13>1 2024-02-32T23:59:59Z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)"}, "absent", false},
      {"<13>1 2024-02-29t23:59:59Z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)"}, "absent", false},
      {"<13>1 2024-02-29T24:59:59Z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)", "SetDay(29)"}, "absent",
       false},
      {"<13>1 2024-02-29T23:60:59Z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)", "SetDay(29)", "SetHour(23)"},
       "absent", false},
      {"<13>1 2024-02-29T23:59:60Z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(2024)", "SetMonthNumeric(02)", "SetDay(29)", "SetHour(23)",
        "SetMinute(59)"},
       "absent", false},
      {"<13>1 0000-01-01T00:00:00Z h a p m - x",
       {"SetPriority(13)", "SetVersion(1)", "SetYear(0000)", "SetMonthNumeric(01)", "SetDay(01)", "SetHour(00)",
        "SetMinute(00)", "SetSecond(00)", "SetTimeZone(Z)", "SetHostname(h)", "SetAppName(a)", "SetProcID(p)",
        "SetMsgID(m)", "SetMessage(x)"},
       "absent", true},
  });
}

// Tries each length limit exactly and one byte over. With 256 bytes of host, Field stops after
// 255, sees "h" instead of a blank and returns false, so neither that setter nor a later one runs.
TEST(RFC5424Test, FieldBounds) {
  // Ends just before the hostname, so rows can supply the header fields themselves.
  const std::string timed = "<13>1 2024-02-29T23:59:59Z ";
  const Calls timed_calls = Concat({{"SetPriority(13)", "SetVersion(1)"}, kTime});
  const std::string h255(255, 'h');
  const std::string a48(48, 'a');
  const std::string p128(128, 'p');
  // Also used for SD-IDs and parameter names, which Name limits to 32 bytes as well.
  const std::string m32(32, 'm');
  // An overlong SD-ID and an overlong parameter name end differently. The ID fails before
  // AddDataID, leaving empty data and a refused record; the name fails after it, leaving "i{}" and
  // a valid one. Two blanks in a row fail because the second makes an empty field.
  RunRows({
      {timed + h255 + " " + a48 + " " + p128 + " " + m32 + " - x",
       Concat({timed_calls, {"SetHostname(" + h255 + ")", "SetAppName(" + a48 + ")", "SetProcID(" + p128 + ")",
                             "SetMsgID(" + m32 + ")", "SetMessage(x)"}}),
       "absent", true},
      {timed + h255 + "h a p m - x", timed_calls, "absent", false},
      {timed + "h " + a48 + "a p m - x", Concat({timed_calls, {"SetHostname(h)"}}), "absent", false},
      {timed + "h a " + p128 + "p m - x", Concat({timed_calls, {"SetHostname(h)", "SetAppName(a)"}}), "absent",
       false},
      {timed + "h a p " + m32 + "m - x",
       Concat({timed_calls, {"SetHostname(h)", "SetAppName(a)", "SetProcID(p)"}}), "absent", false},
      {kHead + "[" + m32 + " k=\"v\"] x", Concat({kHeadCalls, {"SetData(" + m32 + ",k=v)", "SetMessage(x)"}}),
       m32 + "{k=v}", true},
      {kHead + "[" + m32 + "m k=\"v\"] x", kHeadCalls, "", false},
      {kHead + "[i " + m32 + "=\"v\"] x", Concat({kHeadCalls, {"SetData(i," + m32 + "=v)", "SetMessage(x)"}}),
       "i{" + m32 + "=v}", true},
      {kHead + "[i " + m32 + "m=\"v\"] x", kHeadCalls, "i{}", true},
      // Separators are one SP: a tab or a byte above 0x7E in a field ends it.
      {"<13>1 2024-02-29T23:59:59Z h\ta p m - x", timed_calls, "absent", false},
      {"<13>1 2024-02-29T23:59:59Z h a\x80 p m - x", Concat({timed_calls, {"SetHostname(h)"}}), "absent", false},
      {"<13>1 2024-02-29T23:59:59Z h  a p m - x", Concat({timed_calls, {"SetHostname(h)"}}), "absent", false},
  });
}

// Covers elements, separators and escapes, and what survives when an element breaks off. A
// parameter is stored at its closing quote, so a later error doesn't undo it: in [m a="1" ] the
// blank promises another name, "]" is not one, and a=1 stays. An SD-ID is looked up before it is
// added, which keeps a repeated element from touching the first.
TEST(RFC5424Test, StructuredData) {
  // Ten bytes in the frame but seven once stored: the parser passes the raw range with the
  // positions of the three backslashes, and the value comes out as a"b\c]d.
  const std::string ten = "a\\\"b\\\\c\\]d";  // a \" b \\ c \] d
  // A backslash before another byte, as in \n here, ends the parse before SetData. After the last
  // "]" a blank must follow to open the message, so in "]x" the x is dropped. The row with control
  // bytes needs the s suffix on its literals: without it, they would be cut at the NUL.
  RunRows({
      {kHead + "[m seq=\"7\" kind=\"a b\"]", Concat({kHeadCalls, {"SetData(m,seq=7)", "SetData(m,kind=a b)"}}),
       "m{kind=a b,seq=7}", true},
      {kHead + "[m a=\"1\"b=\"2\"]", Concat({kHeadCalls, {"SetData(m,a=1)", "SetData(m,b=2)"}}), "m{a=1,b=2}", true},
      {kHead + "[m a=\"1\" a=\"2\"]", Concat({kHeadCalls, {"SetData(m,a=1)", "SetData(m,a=2)"}}), "m{a=2}", true},
      {kHead + "[m]", kHeadCalls, "m{}", true},
      {kHead + "[m a=\"1\"][n b=\"2\"] hi", Concat({kHeadCalls, {"SetData(m,a=1)", "SetData(n,b=2)", "SetMessage(hi)"}}),
       "m{a=1} n{b=2}", true},
      // A repeated SD-ID ends the parse; the first element keeps its values.
      {kHead + "[m a=\"1\"][m b=\"2\"] hi", Concat({kHeadCalls, {"SetData(m,a=1)"}}), "m{a=1}", true},
      {kHead + "[m v=\"" + ten + "\"] x", Concat({kHeadCalls, {"SetData(m,v=a\"b\\c]d)", "SetMessage(x)"}}),
       "m{v=a\"b\\c]d}", true},
      {kHead + "[m v=\"a\\n\"] x", kHeadCalls, "m{}", true},
      // An empty value is stored and the parse goes on.
      {kHead + "[m v=\"\"] hi", Concat({kHeadCalls, {"SetData(m,v=)", "SetMessage(hi)"}}), "m{v=}", true},
      {kHead + "[m v=\"]\"]", kHeadCalls, "m{}", true},
      {kHead + "[m ]", kHeadCalls, "m{}", true},
      {kHead + "[ m a=\"1\"]", kHeadCalls, "", false},
      {kHead + "[m  a=\"1\"]", kHeadCalls, "m{}", true},
      {kHead + "[m a=\"1\" ]", Concat({kHeadCalls, {"SetData(m,a=1)"}}), "m{a=1}", true},
      {kHead + "[]", kHeadCalls, "", false},
      {kHead + "[m v=\"[\"]", Concat({kHeadCalls, {"SetData(m,v=[)"}}), "m{v=[}", true},
      {kHead + "[m v=\"=\"]", Concat({kHeadCalls, {"SetData(m,v==)"}}), "m{v==}", true},
      {kHead + "[m a=\"1\"]x", Concat({kHeadCalls, {"SetData(m,a=1)"}}), "m{a=1}", true},
      {kHead + "-  hi", Concat({kHeadCalls, {"SetMessage( hi)"}}), "absent", true},
      {kHead + "-x", kHeadCalls, "absent", false},
      // Control bytes, NUL and 0xFF pass through values and the message.
      {kHead + "[m v=\"\r\n\0\xff\"] a\r\n\0\xff"s,
       Concat({kHeadCalls, {"SetData(m,v=\r\n\0\xff)"s, "SetMessage(a\r\n\0\xff)"s}}), "m{v=\r\n\0\xff}"s, true},
  });
}

// A token counts once the byte that ends it has been seen, so a frame that stops early loses its
// last token. "h a p m" without the closing blank has no SetMsgID, and a stamp ending in "Z" has
// no SetTimeZone.
TEST(RFC5424Test, FramesCutShort) {
  // The cut decides validity too: "[m" has not yet reached the byte that completes its ID and is
  // refused, while "[m a=" with an open quote already has the element m and is valid.
  RunRows({
      {"<13>1 2024-02-29T23:59:59Z h a p m", Concat({{"SetPriority(13)", "SetVersion(1)"}, kTime,
                                                   {"SetHostname(h)", "SetAppName(a)", "SetProcID(p)"}}),
       "absent", false},
      {kHead + "[m a=\"1\"", Concat({kHeadCalls, {"SetData(m,a=1)"}}), "m{a=1}", true},
      {kHead + "[m a=\"1", kHeadCalls, "m{}", true},
      {kHead + "[m a=\"1\\", kHeadCalls, "m{}", true},
      {kHead + "[m", kHeadCalls, "", false},
      {"<13>1 2024-02-29T23:59:59Z", kToSecond, "absent", false},
      {"<13>1 2024-02-29T23:59:59+01:0", kToSecond, "absent", false},
      {"<13", {}, "absent", false},
      {"", {}, "absent", false},
  });
}

TEST(RFC5424Test, EventRecordFromTheParser) {
  event ev = newEvent(kReceived);
  // The C++ literal doubles the escaping; the frame itself holds k="v\"q".
  ParserRFC5424("<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 ID47 [x@32473 k=\"v\\\"q\"] hi", ev);
  ASSERT_TRUE(ev.IsValid());
  EXPECT_EQ(ev.Priority(), 165);
  EXPECT_EQ(ev.Version(), 1);
  EXPECT_EQ(ev.Year(), 2003);
  EXPECT_EQ(ev.Month(), 8);
  // The digits are a decimal fraction, so the leading zeros count: 000003 is 3 microseconds, or
  // 3000 ns.
  EXPECT_EQ(ev.Nanosecond(), 3000);
  // Must be an ASSERT, as the next check dereferences the offset.
  ASSERT_TRUE(ev.Loc());
  // Offset in seconds with its sign: -07:00 is -25200.
  EXPECT_EQ(*ev.Loc(), -7 * 3600);
  EXPECT_EQ(ev.Hostname(), "192.0.2.1");
  EXPECT_EQ(ev.AppName(), "myproc");
  // Kept as text even when it is all digits, unlike the numeric Pid of the RFC 3164 form.
  EXPECT_EQ(ev.ProcID(), "8710");
  EXPECT_EQ(ev.MsgID(), "ID47");
  EXPECT_EQ(DataText(ev), "x@32473{k=v\"q}");
  EXPECT_EQ(ev.Message(), "hi");
}

}  // namespace
}  // namespace marram::input::syslog
