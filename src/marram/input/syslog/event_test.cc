/*
 * Checks the syslog record at three levels: its setters alone, its validity and time stamp after a
 * parser has filled it, and the finished event that createEvent makes of it. Make runs the whole
 * path for one frame, with a fixed receive time so that yearless stamps do not depend on the day
 * the tests run. Two tests look at state that outlives a frame, namely the maps events share and a
 * record that is reset and used again. One test reads the real clock and compares it with the C
 * library's and the base library's idea of the local year.
 */
#include <time.h>

#include <barrier>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "keelson/common/cfgtype/timezone.h"
#include "keelson/logp/capture.h"
#include "marram/input/syslog/event.h"
#include "marram/input/syslog/parser.h"

namespace marram::input::syslog {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using keelson::common::cfgtype::NewTimezone;
using keelson::common::cfgtype::UTCZone;
using keelson::common::cfgtype::Zone;

constexpr std::int64_t kNs = 1'000'000'000;

// 2024-10-11T22:14:15Z.
const Received kReceived{base::Timestamp{1728684855LL * kNs, 0}, 2024};

// Shows whole milliseconds only, so a fraction of .000003 reads as .000 in the expected texts.
std::string UTCText(base::Timestamp t) { return base::FormatUTCMillis(t); }

// A missing path comes back as a null Value, so comparisons need no check first. Tests that care
// whether a key exists ask GetValue or Map() directly.
base::Value Get(const keelson::drift::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  return v ? *v : base::Value();
}

keelson::drift::Event Make(std::string_view frame, bool rfc5424 = false, const Received& r = kReceived,
                           const Zone& zone = *UTCZone(), inputsource::NetworkMetadata md = {}) {
  event ev = newEvent(r);
  if (rfc5424) {
    ParserRFC5424(frame, ev);
  } else {
    ParserRFC3164(frame, ev);
  }
  // Does not stop the helper: an invalid record is reported with its frame and still goes on to
  // createEvent. Frames meant to be invalid therefore build their record by hand, as
  // ValidityOfRecords does.
  EXPECT_TRUE(ev.IsValid()) << frame;
  return createEvent(std::move(ev), md, zone, keelson::logp::NewLogger("syslog"));
}

TEST(SyslogEventTest, PriorityLabels) {
  // Declared ahead of the frames so that it is in place when the missing label is logged.
  keelson::logp::Capture logs;
  struct Case {
    std::string pri;
    std::int64_t severity;
    std::string severity_label;
    std::int64_t facility;
    std::string facility_label;  // "" for none
  };
  // A priority is facility * 8 + severity: 34 is 4 * 8 + 2, and 191 is 23 * 8 + 7, the last with a
  // facility label. 192 is 24 * 8 + 0, so its severity has a label and its facility has none. The
  // pairs 34 and 82, and 73 and 121, cover label texts that stand at two facility numbers.
  const Case cases[] = {
      {"13", 5, "Notice", 1, "user-level"},
      {"0", 0, "Emergency", 0, "kernel"},
      {"191", 7, "Debug", 23, "local7"},
      {"34", 2, "Critical", 4, "security/authorization"},
      {"82", 2, "Critical", 10, "security/authorization"},
      {"73", 1, "Alert", 9, "clock"},
      {"121", 1, "Alert", 15, "clock"},
      {"192", 0, "Emergency", 24, ""},
  };
  for (const auto& c : cases) {
    auto e = Make("<" + c.pri + ">Oct 11 22:14:15 h a: m");
    EXPECT_EQ(Get(e, "syslog.priority"), base::Value(std::stoll(c.pri))) << c.pri;
    EXPECT_EQ(Get(e, "event.severity"), base::Value(c.severity)) << c.pri;
    EXPECT_EQ(Get(e, "syslog.severity_label"), base::Value(c.severity_label)) << c.pri;
    EXPECT_EQ(Get(e, "syslog.facility"), base::Value(c.facility)) << c.pri;
    if (c.facility_label.empty()) {
      EXPECT_FALSE(e.fields.GetValue("syslog.facility_label")) << c.pri;
    } else {
      EXPECT_EQ(Get(e, "syslog.facility_label"), base::Value(c.facility_label)) << c.pri;
    }
  }
  EXPECT_THAT(logs.Messages(), Contains("could not find facility label"));
  bool bound = false;
  // The number is searched for in the whole log lines, since the message text matched above does
  // not hold it.
  for (const auto& line : logs.Lines()) bound = bound || line.find("value out of bound: 24") != std::string::npos;
  EXPECT_TRUE(bound);
}

TEST(SyslogEventTest, Setters) {
  event ev(kReceived);
  // The literal is split because a hex escape takes every hex digit that follows, and "a" is one.
  ev.SetMessage("\xEF\xBB\xBF" "a");
  EXPECT_EQ(ev.Message(), "a");
  // Two of the mark's three bytes are no mark, so they stay in the message.
  ev.SetMessage("\xEF\xBB");
  EXPECT_EQ(ev.Message(), "\xEF\xBB");
  ev.SetMessage("");
  EXPECT_EQ(ev.Message(), "");

  // The order matters here: "Sept" sets 9 by its first three bytes, and the next three calls must
  // each leave that 9. They are the wrong case, too short, and a number above 12.
  ev.SetMonth("Sept");
  EXPECT_EQ(ev.Month(), 9);
  ev.SetMonth("sep");
  EXPECT_EQ(ev.Month(), 9);
  ev.SetMonth("Ja");
  EXPECT_EQ(ev.Month(), 9);
  ev.SetMonthNumeric("13");
  EXPECT_EQ(ev.Month(), 9);
  ev.SetMonthNumeric("07");
  EXPECT_EQ(ev.Month(), 7);
  ev.SetMonthNumeric("00");
  EXPECT_EQ(ev.Month(), 0);

  // Hides the time zone class of the same name inside this test.
  struct Zone {
    std::string text;
    std::optional<std::int32_t> offset;
  };
  for (const Zone& z : {Zone{"-05:30", -19800}, Zone{"+0100", 3600}, Zone{"z", 0}, Zone{"Z+01:00", 0},
                        Zone{"+08", 8 * 3600}, Zone{"-00", 0}}) {
    event e(kReceived);
    // Starting from another offset shows that "z" and "-00" really store 0, rather than leaving
    // the field as it was.
    e.SetTimeZone("+0200");
    e.SetTimeZone(z.text);
    EXPECT_EQ(e.Loc(), z.offset) << z.text;
  }
  // Lengths 2, 0 and 9 match no accepted form, so the 7200 of "+0200" must stay.
  for (const char* unchanged : {"+1", "", "+01:00:00"}) {
    event e(kReceived);
    e.SetTimeZone("+0200");
    e.SetTimeZone(unchanged);
    EXPECT_EQ(e.Loc(), 7200) << unchanged;
  }

  struct Nano {
    std::string digits;
    std::int64_t want;
  };
  // Digits past the ninth are cut before the number is read: "0123456789" is read as 012345678,
  // which gives 12345678, and the long run of nines cannot wrap.
  for (const Nano& n : {Nano{"5", 500000000}, Nano{"003", 3000000}, Nano{"123456", 123456000},
                        Nano{"123456789", 123456789}, Nano{"1234567891", 123456789}, Nano{"0123456789", 12345678},
                        Nano{"", 0}, Nano{"99999999999999999999999", 999999999}}) {
    ev.SetNanosecond(n.digits);
    EXPECT_EQ(ev.Nanosecond(), n.want) << n.digits;
  }

  // Digit runs wrap in 64 bits instead of overflowing.
  ev.SetPid("99999999999999999999");
  // 10^20 - 1 less five times 2^64 leaves this number.
  EXPECT_EQ(ev.Pid(), 7766279631452241919);
  ev.SetSequence("18446744073709551615");
  // 2^64 - 1 read as signed is -1, the same value an unset sequence has.
  EXPECT_EQ(ev.Sequence(), -1);
  ev.SetDay("05");
  EXPECT_EQ(ev.Day(), 5);
}

TEST(SyslogEventTest, FieldsOfARecord) {
  inputsource::NetworkMetadata md;
  md.RemoteAddr = platform::net::Addr{"tcp", "127.0.0.1:5514"};
  // The sequence number before the date, the bracketed pid and the trailing newlines all have to
  // come off before the message is left as "hello".
  auto e = Make("<13>7: Oct 11 22:14:15 host app[42]: hello\n\n", false, kReceived, *UTCZone(), md);
  EXPECT_EQ(Get(e, "message"), base::Value("hello"));
  EXPECT_EQ(Get(e, "hostname"), base::Value("host"));
  EXPECT_EQ(Get(e, "process.pid"), base::Value(std::int64_t{42}));
  EXPECT_EQ(Get(e, "process.program"), base::Value("app"));
  EXPECT_EQ(Get(e, "log.source.address"), base::Value("127.0.0.1:5514"));
  // One top-level key with a dot beside the "event" map.
  ASSERT_EQ(e.fields.Map().count("event.sequence"), 1u);
  // Map() compares whole keys, while the paths given to Get reach into nested maps, so the flat
  // key and a nested one can be told apart.
  EXPECT_EQ(e.fields.Map().at("event.sequence"), base::Value(std::int64_t{7}));
  ASSERT_TRUE(e.fields.Map().at("event").IsMap());
  EXPECT_EQ(e.fields.Map().at("event").AsMap().count("sequence"), 0u);
  EXPECT_EQ(Get(e, "event.severity"), base::Value(std::int64_t{5}));
  EXPECT_EQ(e.meta.Map().size(), 1u);
  EXPECT_EQ(e.meta.Map().at("truncated"), base::Value(false));
  EXPECT_EQ(UTCText(e.timestamp), "2024-10-11T22:14:15.000Z");

  // No peer: no "log"; no priority: empty "syslog" and "event".
  inputsource::NetworkMetadata cut;
  cut.Truncated = true;
  auto bare = Make("Oct 11 22:14:15 h m", false, kReceived, *UTCZone(), cut);
  EXPECT_EQ(bare.fields.Map().count("log"), 0u);
  // A frame with neither program nor pid gets no "process" map at all, unlike the empty "syslog"
  // and "event" maps below.
  EXPECT_EQ(bare.fields.Map().count("process"), 0u);
  EXPECT_EQ(bare.fields.Map().count("event.sequence"), 0u);
  EXPECT_EQ(Get(bare, "syslog"), base::Value::Map());
  EXPECT_EQ(Get(bare, "event"), base::Value::Map());
  EXPECT_EQ(bare.meta.Map().at("truncated"), base::Value(true));
  EXPECT_EQ(Get(bare, "hostname"), base::Value("h"));
  EXPECT_EQ(Get(bare, "message"), base::Value("m"));
}

// Events of one peer and one priority share their "syslog", "event" and
// "log" maps: a write into one event's map is that event's alone, before
// and after the maps are first shared, and a new peer gets its own address.
TEST(SyslogEventTest, WritesIntoOneEventLeaveTheOthers) {
  inputsource::NetworkMetadata a;
  a.RemoteAddr = platform::net::Addr{"tcp", "192.0.2.1:514"};
  inputsource::NetworkMetadata b;
  b.RemoteAddr = platform::net::Addr{"tcp", "192.0.2.2:514"};
  const std::string frame = "<34>Oct 11 22:14:15 web01 sshd[4123]: hello";
  // With 1, the event written to is the first of its run; with 40, it comes after 39 others that
  // have the same peer and priority.
  for (int run : {1, 40}) {
    std::vector<keelson::drift::Event> events;
    for (int i = 0; i < run; ++i) events.push_back(Make(frame, false, kReceived, *UTCZone(), a));
    // This reference lasts only until the next push_back, which may move the vector's elements. It
    // must not be used after that.
    keelson::drift::Event& written = events.back();
    // The writes reach each of the three maps, one of them a level deeper in "log.source", and the
    // delete checks that a removal stays private as well.
    ASSERT_TRUE(written.fields.Put("syslog.extra", base::Value("x")));
    ASSERT_TRUE(written.fields.Put("log.source.port", base::Value(std::int64_t{514})));
    ASSERT_TRUE(written.fields.Put("event.kind", base::Value("k")));
    ASSERT_TRUE(written.fields.Delete("syslog.priority"));
    EXPECT_EQ(Get(written, "syslog.extra"), base::Value("x"));
    EXPECT_EQ(Get(written, "log.source.port"), base::Value(std::int64_t{514}));
    EXPECT_EQ(Get(written, "log.source.address"), base::Value("192.0.2.1:514"));
    EXPECT_EQ(Get(written, "event.kind"), base::Value("k"));
    EXPECT_TRUE(Get(written, "syslog.priority").IsNull());

    events.push_back(Make(frame, false, kReceived, *UTCZone(), a));
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      // The written event is second to last, and the last one is checked after the loop. With a
      // run of 1 nothing is left to compare here; with 40 it is the 39 events made before the
      // write.
      if (i + 2 == events.size()) continue;  // the written one
      const auto& e = events[i];
      EXPECT_EQ(Get(e, "syslog"), base::Value(base::ValueMap{{"facility", base::Value(std::int64_t{4})},
                                                              {"facility_label", base::Value("security/authorization")},
                                                              {"priority", base::Value(std::int64_t{34})},
                                                              {"severity_label", base::Value("Critical")}}))
          << "run " << run << " event " << i;
      EXPECT_EQ(Get(e, "event"), base::Value(base::ValueMap{{"severity", base::Value(std::int64_t{2})}}));
      EXPECT_EQ(Get(e, "log"),
                base::Value(base::ValueMap{
                    {"source", base::Value(base::ValueMap{{"address", base::Value("192.0.2.1:514")}})}}));
    }
    // The event made after the writes must look untouched too, which would fail if a write had
    // reached the maps that later events take.
    EXPECT_EQ(Get(events.back(), "syslog.priority"), base::Value(std::int64_t{34}));
    EXPECT_TRUE(Get(events.back(), "syslog.extra").IsNull());
    EXPECT_TRUE(Get(events.back(), "log.source.port").IsNull());
    EXPECT_EQ(Get(Make(frame, false, kReceived, *UTCZone(), b), "log.source.address"), base::Value("192.0.2.2:514"));
  }
}

// Threads that meet at an empty slot: one pair is kept, handed to every
// thread that got one; a pair made by a thread that lost the slot would be
// kept too and reachable from nowhere (the leak check at exit finds it).
TEST(SyslogEventTest, ThreadsRacingForAPriorityKeepOnePair) {
  // Reachable to the end, as the process-wide table is.
  static auto& tables = *new std::deque<PriorityMapTable>();
  // A new table gives this test empty slots to race for, whatever priorities earlier tests have
  // used. A deque can grow without moving its elements, which the atomics in a table would not
  // allow.
  PriorityMapTable& table = tables.emplace_back();
  constexpr int kThreads = 16;
  constexpr auto kPriorities = static_cast<std::size_t>(PriorityMapTable::kPriorities);
  const auto log = keelson::logp::NewLogger("syslog");
  // Each thread writes only to its own row, so the results need no lock.
  std::vector<std::vector<const PriorityMaps*>> got(kThreads, std::vector<const PriorityMaps*>(kPriorities));
  std::barrier meet(kThreads);
  {
    // The jthreads join at the end of this block, so got is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (std::size_t p = 0; p < kPriorities; ++p) {
          // All threads wait here for each priority, so that they reach the same empty slot
          // together rather than one after the other.
          meet.arrive_and_wait();
          got[t][p] = table.Get(static_cast<std::int64_t>(p), log);
        }
      });
    }
  }
  for (std::size_t p = 0; p < kPriorities; ++p) {
    // With the threads joined, nobody is still making a pair, so a null here would mean that a
    // claimed slot was never filled.
    const PriorityMaps* kept = table.Get(static_cast<std::int64_t>(p), log);
    ASSERT_NE(kept, nullptr) << p;
    for (int t = 0; t < kThreads; ++t) {
      // Null is a correct answer for a thread that came while another was making the pair. Only
      // the pairs handed out have to agree.
      if (got[t][p] != nullptr) {
        EXPECT_EQ(got[t][p], kept) << "priority " << p << " thread " << t;
      }
    }
    // The shared maps must hold what an event of that priority shows. All 192 priorities can be
    // checked this way, since 0 to 191 covers facilities 0 to 23 and severities 0 to 7.
    const auto e = Make("<" + std::to_string(p) + ">Oct 11 22:14:15 h a: m");
    EXPECT_EQ(kept->syslog.Get().AsValue(), Get(e, "syslog")) << p;
    EXPECT_EQ(kept->severity.Get().AsValue(), Get(e, "event")) << p;
  }
}

// A record reset between frames gives each frame the event a fresh record
// gives it: nothing of the frame before stays.
TEST(SyslogEventTest, ResetRecordKeepsNothingOfTheFrameBefore) {
  struct Frame {
    std::string text;
    bool rfc5424;
  };
  // Each frame sets something that another lacks: a year, an own zone and structured data; a
  // message of 70000 bytes, past the 65536 whose storage is kept; no priority at all; the nil time
  // stamp. Anything left over from the frame before would show in the next.
  const Frame frames[] = {
      {"<165>1 2003-10-11T22:14:15.003+02:00 mymachine evntslog 8710 ID47 [a@1 x=\"1\"][b y=\"2\"] hi", true},
      {"<34>7: Oct 11 22:14:15 web01 sshd[4123]: " + std::string(70000, 'm'), false},
      {"Oct 11 22:14:15 h m", false},
      {"<13>1 - - - - - - nil time", true},
      {"<191>Oct 11 22:14:15 h p: x", false},
  };
  const auto log = keelson::logp::NewLogger("syslog");
  event reused{kReceived};
  // Runs every ordered pair, a frame followed by itself included, so each frame is seen after each
  // other one.
  for (const Frame& a : frames) {
    for (const Frame& b : frames) {
      for (const Frame* f : {&a, &b}) {
        // From the second round on, the record has been moved into createEvent, so Reset has to
        // restore it from a moved-from state.
        reused.Reset(kReceived);
        event fresh = newEvent(kReceived);
        if (f->rfc5424) {
          ParserRFC5424(f->text, reused);
          ParserRFC5424(f->text, fresh);
        } else {
          ParserRFC3164(f->text, reused);
          ParserRFC3164(f->text, fresh);
        }
        // Asked before createEvent, which takes both records by move.
        ASSERT_EQ(reused.IsValid(), fresh.IsValid()) << f->text.substr(0, 60);
        auto x = createEvent(std::move(reused), {}, *UTCZone(), log);
        auto y = createEvent(std::move(fresh), {}, *UTCZone(), log);
        EXPECT_EQ(x.fields.AsValue(), y.fields.AsValue()) << f->text.substr(0, 60);
        EXPECT_EQ(x.timestamp, y.timestamp) << f->text.substr(0, 60);
      }
    }
  }
}

TEST(SyslogEventTest, FieldsOfAnRFC5424Record) {
  // 165 is 20 * 8 + 5, hence the label local4 below.
  auto e = Make("<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog 8710 ID47 "
                "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\"][m v=\"\"] hi",
                true);
  EXPECT_EQ(Get(e, "message"), base::Value("hi"));
  EXPECT_EQ(Get(e, "hostname"), base::Value("mymachine.example.com"));
  EXPECT_EQ(Get(e, "process.name"), base::Value("evntslog"));
  // The process id of this format stays text, where the pid of the other format is a number.
  EXPECT_EQ(Get(e, "process.entity_id"), base::Value("8710"));
  EXPECT_EQ(Get(e, "syslog.msgid"), base::Value("ID47"));
  EXPECT_EQ(Get(e, "syslog.version"), base::Value(std::int64_t{1}));
  EXPECT_EQ(Get(e, "syslog.facility_label"), base::Value("local4"));
  EXPECT_EQ(Get(e, "syslog.data.exampleSDID@32473.iut"), base::Value("3"));
  EXPECT_EQ(Get(e, "syslog.data.exampleSDID@32473.eventSource"), base::Value("Application"));
  // An empty value is kept, and so is the message after it.
  EXPECT_EQ(Get(e, "syslog.data.m.v"), base::Value(""));
  EXPECT_EQ(UTCText(e.timestamp), "2003-10-11T22:14:15.003Z");

  // Structured data without a message is a valid record.
  auto sd = Make("<13>1 2024-02-29T23:59:59Z h a p m [m seq=\"7\"]", true);
  // The "message" field is present though empty; the parameter alone makes the record valid.
  EXPECT_EQ(Get(sd, "message"), base::Value(""));
  EXPECT_EQ(Get(sd, "syslog.data.m.seq"), base::Value("7"));
}

TEST(SyslogEventTest, ValidityOfRecords) {
  struct Case {
    std::string frame;
    bool rfc5424;
    bool valid;
  };
  // Month 13 is refused by the setter and leaves -1, while month 00 is stored as 0; IsValid
  // rejects both. February 31 passes, since only the range 1 to 31 is tested. An element without
  // parameters, "[m]", already counts as data.
  const Case cases[] = {
      // The nil time stamp stands for the receive time.
      {"<34>1 - host app - - - msg", true, true},
      {"<0>1 - - - - - -", true, false},
      {"<0>1 - - - - - - ", true, false},
      {"<13>1 2024-02-29T23:59:59Z h a p m -", true, false},
      {"<13>1 2024-02-29T23:59:59Z h a p m [m]", true, true},
      // Days and months outside the calendar make no date.
      {"<13>2016-13-05T10:00:00 h p: x", false, false},
      {"<13>2016-00-05T10:00:00 h p: x", false, false},
      {"<13>2016-02-32T10:00:00 h p: x", false, false},
      {"<13>2016-02-00T10:00:00 h p: x", false, false},
      {"<13>Oct 00 10:00:00 h p: x", false, false},
      {"<13>2016-12-31T10:00:00 h p: x", false, true},
      {"<13>2003-02-31T10:00:00 h p: x", false, true},
      {"<13>Oct 11 22:14:15", false, false},
  };
  for (const auto& c : cases) {
    event ev = newEvent(kReceived);
    if (c.rfc5424) {
      ParserRFC5424(c.frame, ev);
    } else {
      ParserRFC3164(c.frame, ev);
    }
    EXPECT_EQ(ev.IsValid(), c.valid) << c.frame;
  }
}

TEST(SyslogEventTest, TimeStamps) {
  auto ny = NewTimezone("America/New_York");
  // Has to stop the test on failure, because the cases below take the address of the zone inside
  // ny.
  ASSERT_TRUE(ny);
  struct Case {
    std::string frame;
    bool rfc5424;
    const Zone* zone;
    std::string want;
  };
  // The zone's offset is the one in force on the frame's date, not at the receive time: 22:14 in
  // October is four hours behind UTC and gives 02:14, in December five hours and gives 03:14. For
  // "Z+01:00" the leading Z decides and the rest is ignored.
  const Case cases[] = {
      {"Oct 11 22:14:15 h m", false, UTCZone().get(), "2024-10-11T22:14:15.000Z"},
      // A frame without zone is read in the setting's zone.
      {"Oct 11 22:14:15 h m", false, &ny->Location(), "2024-10-12T02:14:15.000Z"},
      {"Dec 11 22:14:15 h m", false, &ny->Location(), "2024-12-12T03:14:15.000Z"},
      // Its own zone wins.
      {"2016-12-05T11:32:18.123+01:00 h m", false, &ny->Location(), "2016-12-05T10:32:18.123Z"},
      {"2016-12-05T11:32:18Z+01:00 h m", false, &ny->Location(), "2016-12-05T11:32:18.000Z"},
      {"<13>1 2003-08-24T05:14:15.000003-07:00 h a p m - x", true, UTCZone().get(), "2003-08-24T12:14:15.000Z"},
      // A day past the month's end carries into the next month.
      {"2003-02-31T10:00:00 h m", false, UTCZone().get(), "2003-03-03T10:00:00.000Z"},
      // The nil time stamp is the receive time.
      {"<34>1 - host app - - - msg", true, &ny->Location(), "2024-10-11T22:14:15.000Z"},
  };
  for (const auto& c : cases) {
    event ev = newEvent(kReceived);
    if (c.rfc5424) {
      ParserRFC5424(c.frame, ev);
    } else {
      ParserRFC3164(c.frame, ev);
    }
    ASSERT_TRUE(ev.IsValid()) << c.frame;
    EXPECT_EQ(UTCText(ev.Timestamp(*c.zone)), c.want) << c.frame;
  }
}

TEST(SyslogEventTest, YearOfABSDStampIsTheNearest) {
  struct Case {
    std::string frame;
    std::int64_t received;  // seconds since the epoch, UTC
    // Given by hand, so the cases do not depend on the zone of the machine that runs them.
    std::int64_t year;      // receive year on the local clock
    std::string want;
  };
  // Received at 2024-01-01 00:01, Jun 30 12:00 of 2024 is about 181.5 days ahead, under the
  // 182-day limit, and stays. Jul 3 12:00 is about 184.5 days ahead in 2024 but 181.5 days back in
  // 2023, so 2023 is chosen.
  const Case cases[] = {
      // Sent on New Year's Eve, received just after midnight.
      {"Dec 31 23:59:00 h m", 1704067260 /* 2024-01-01T00:01:00Z */, 2024, "2023-12-31T23:59:00.000Z"},
      // A sender's clock a little ahead across the new year.
      {"Jan  1 00:00:30 h m", 1704067170 /* 2023-12-31T23:59:30Z */, 2023, "2024-01-01T00:00:30.000Z"},
      {"Jun 30 12:00:00 h m", 1704067260, 2024, "2024-06-30T12:00:00.000Z"},
      {"Jul  3 12:00:00 h m", 1704067260, 2024, "2023-07-03T12:00:00.000Z"},
      {"Oct 11 22:14:15 h m", 1728684855, 2024, "2024-10-11T22:14:15.000Z"},
      // An ISO stamp keeps its year.
      {"2016-12-31T23:59:00Z h m", 1704067260, 2024, "2016-12-31T23:59:00.000Z"},
  };
  for (const auto& c : cases) {
    event ev = newEvent(Received{base::Timestamp{c.received * kNs, 0}, c.year});
    ParserRFC3164(c.frame, ev);
    ASSERT_TRUE(ev.IsValid()) << c.frame;
    EXPECT_EQ(UTCText(ev.Timestamp(*UTCZone())), c.want) << c.frame;
  }
}

TEST(SyslogEventTest, ReceiveYearFollowsTheLocalClock) {
  const Received r = ReceiveNow();
  // Reaches the year by another way: the instant is shifted by the current local offset and split
  // into a civil date.
  EXPECT_EQ(r.year, base::ToCivil(r.now.unix_nanos, base::NowLocal().offset_seconds).year);
  EXPECT_EQ(newEvent().Year(), r.year);
  // One minute into the year in UTC, zones to the west are still in 2023. The expected year is
  // therefore taken from localtime_r and not written out.
  const time_t t = 1704067260;  // 2024-01-01T00:01:00Z
  struct tm tm {};
  localtime_r(&t, &tm);
  EXPECT_EQ(ReceivedAt(base::Timestamp{t * kNs, 0}).year, tm.tm_year + 1900);
}

TEST(SyslogEventTest, TimeStampCarriesOverAsACalendar) {
  // Without a month (-1) the date counts back into the year before: month
  // 0 is December, -1 November.
  event ev(kReceived);
  // A year set by the frame is never moved to a neighbouring one, so the results below come from
  // the calendar carry alone. Timestamp does not ask IsValid, which is how the unset month gets
  // through.
  ev.SetYear("2024");
  ev.SetDay("15");
  ev.SetHour("10");
  ev.SetMinute("00");
  ev.SetSecond("00");
  EXPECT_EQ(UTCText(ev.Timestamp(*UTCZone())), "2023-11-15T10:00:00.000Z");
  ev.SetMonthNumeric("00");
  EXPECT_EQ(UTCText(ev.Timestamp(*UTCZone())), "2023-12-15T10:00:00.000Z");
  ev.SetMonthNumeric("12");
  // December 32 is one day past the month's end and lands on January 1 of the next year.
  ev.SetDay("32");
  EXPECT_EQ(UTCText(ev.Timestamp(*UTCZone())), "2025-01-01T10:00:00.000Z");
  // Overlong digit runs give some instant, never undefined arithmetic.
  ev.SetDay("99999999999999999999");
  // The year wraps to -1 and the day is about 7.8 * 10^18. Its seconds do not fit 64 bits, so the
  // sum must saturate; no particular instant is expected.
  ev.SetYear("18446744073709551615");
  (void)ev.Timestamp(*UTCZone());
}

}  // namespace
}  // namespace marram::input::syslog
