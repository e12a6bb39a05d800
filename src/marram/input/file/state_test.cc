/*
 * Checks state identity, the table's update and cleanup rules, and the registry JSON form. States
 * come from a small builder and are looked up again with probes that share just the identity,
 * which shows that the index and the stored list still agree after slots have moved. The JSON
 * tests compare exact text first and then read it back, since key order and escaping are part of
 * the format.
 */
#include "marram/input/file/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "keelson/logp/capture.h"

namespace marram::input::file {
namespace {

using namespace std::chrono_literals;

// lo alone tells the built states apart, as the other two identity numbers are fixed. TTL -1 keeps
// a state through Cleanup unless a test sets another value.
State Make(std::uint64_t lo, std::string source, MetaMap meta = {}) {
  State s;
  s.Source = std::move(source);
  s.FileStateOS = {1, lo, 7};
  s.Meta = MakeMeta(std::move(meta));
  s.TTL = -1ns;
  s.Timestamp = base::NowLocal();
  return s;
}

TEST(StateID, IdentityAndMetaRules) {
  State plain = Make(2, "/a");
  State empty_meta = Make(2, "/b");
  // Set directly, because MakeMeta would turn an empty map into null and the case of a present but
  // empty map would go untested.
  empty_meta.Meta = std::make_shared<const MetaMap>();
  EXPECT_EQ(plain.ID(), "1-2-7");
  EXPECT_EQ(empty_meta.ID(), "1-2-7");

  State m1 = Make(2, "/a", {{"k", "v"}, {"x", "y"}});
  State m2 = Make(2, "/a", {{"x", "y"}, {"k", "v"}});
  State m3 = Make(2, "/a", {{"k", "w"}});
  EXPECT_EQ(m1.ID(), m2.ID());
  EXPECT_NE(m1.ID(), m3.ID());
  // The hash is printed without padding, so its first digit is never 0.
  EXPECT_THAT(m1.ID(), testing::MatchesRegex("[1-9a-f][0-9a-f]*-1-2-7"));

  // The cache survives later changes and copies.
  plain.FileStateOS.IdxLo = 9;
  // ID() was called on plain above, so its cache still holds the ID for 2 although IdxLo is now 9,
  // and the copy takes that cache along.
  State copy = plain;
  EXPECT_EQ(copy.ID(), "1-2-7");

  // All three states have the same file identity, but two different metas and none make three IDs,
  // hence three entries.
  States table;
  table.Update(m1);
  table.Update(m3);
  table.Update(Make(2, "/moved"));
  EXPECT_EQ(table.Count(), 3);
}

TEST(States, UpdateReplacesEveryFieldAndFindPrevious) {
  States table;
  table.Update(Make(1, "/a"));
  State changed = Make(1, "/renamed");
  changed.Finished = true;
  changed.Offset = 42;
  changed.TTL = 0ns;
  const base::Timestamp ts{1'700'000'000'000'000'000, 0};
  table.UpdateWithTs(changed, ts);

  // The probe has another source than the stored state, since the lookup goes by ID alone.
  State probe = Make(1, "");
  State found = table.FindPrevious(probe);
  EXPECT_EQ(found.Source, "/renamed");
  EXPECT_TRUE(found.Finished);
  EXPECT_EQ(found.Offset, 42);
  EXPECT_EQ(found.TTL, 0ns);
  EXPECT_EQ(found.Timestamp, ts);
  EXPECT_EQ(table.Count(), 1);

  State unknown = Make(99, "/none");
  EXPECT_TRUE(table.FindPrevious(unknown).IsEmpty());
}

TEST(States, CleanupRules) {
  keelson::logp::Capture logs;
  States table;
  // Goes through UpdateWithTs because Update would stamp the current time and undo the backdating.
  auto add = [&](std::uint64_t lo, std::chrono::nanoseconds ttl, bool finished, std::chrono::nanoseconds age) {
    State s = Make(lo, "/f" + std::to_string(lo));
    s.TTL = ttl;
    s.Finished = finished;
    base::Timestamp ts = base::NowLocal();
    ts.unix_nanos -= age.count();
    table.UpdateWithTs(s, ts);
  };
  add(1, 0ns, true, 0ns);               // removed whatever its age
  add(2, -1ns, true, 1000h);            // never expires
  add(3, -2ns, true, 1000h);            // loaded, never expires
  add(4, 0ns, false, 0ns);              // due but still read
  add(5, 1min, true, 30s);              // pending
  add(6, 1min, true, 2min);             // expired

  // /f1 has TTL 0 and /f6 is past its minute, so two are removed. Just /f5 can still expire; /f4
  // is due but unfinished and counts in neither number.
  const auto [removed, pending] = table.Cleanup();
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(pending, 1);
  std::vector<std::string> left;
  for (const State& s : table.GetStates()) left.push_back(s.Source);
  // Compared without order, since filling gaps from the end reorders the list.
  EXPECT_THAT(left, testing::UnorderedElementsAre("/f2", "/f3", "/f4", "/f5"));
  EXPECT_THAT(logs.Messages(),
              testing::Contains("State for /f4 should have been dropped, but couldn't as state is not finished."));
  // The index still finds every kept state.
  for (std::uint64_t lo : {2, 3, 4, 5}) {
    State probe = Make(lo, "");
    EXPECT_EQ(table.FindPrevious(probe).Source, "/f" + std::to_string(lo));
  }

  table.ResetStates();
  for (const State& s : table.GetStates()) {
    EXPECT_TRUE(s.Finished);
    EXPECT_EQ(s.TTL, -2ns);
  }
  // /f4 had TTL 0 and is now finished, so it would be removed here if the reset had left its TTL
  // alone.
  EXPECT_EQ(table.Cleanup().first, 0);
}

// Removing slot 0 of /1, /2, /3 moves /3 into it and leaves /3, /2. The final lookup fails if the
// index still sends /3 to slot 2.
TEST(States, CleanupSwapsTheLastIntoTheGap) {
  States table;
  State first = Make(1, "/1");
  first.TTL = 0ns;
  first.Finished = true;
  table.Update(first);
  table.Update(Make(2, "/2"));
  table.Update(Make(3, "/3"));
  EXPECT_EQ(table.Cleanup().first, 1);
  const auto states = table.GetStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].Source, "/3");
  EXPECT_EQ(states[1].Source, "/2");
  State probe = Make(3, "");
  EXPECT_EQ(table.FindPrevious(probe).Source, "/3");
}

// The table is used both ways: each time is formatted, then its text is parsed and must give the
// same instant and offset. In the refused list, the ".Z" entry has a point without digits, and the
// year 9999 is well formed but does not fit 64-bit nanoseconds.
TEST(StateJSON, TimeStamps) {
  struct Case {
    base::Timestamp t;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1'700'000'000'000'000'000, 0}, "2023-11-14T22:13:20Z"},
      {{1'700'000'000'120'000'000, 0}, "2023-11-14T22:13:20.12Z"},
      {{1'700'000'000'000'000'001, 0}, "2023-11-14T22:13:20.000000001Z"},
      {{1'700'000'000'500'000'000, 3600 + 1800}, "2023-11-14T23:43:20.5+01:30"},
      {{1'700'000'000'000'000'000, -5 * 3600}, "2023-11-14T17:13:20-05:00"},
      {kZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Text();
    EXPECT_EQ(*back, c.t) << c.text;
  }
  for (std::string_view bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                               "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk", "9999-11-14T22:13:20Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(StateJSON, ObjectFormAndRoundTrip) {
  State s;
  s.Source = "C:/logs/<a>&b.log";
  s.Offset = 1234;
  s.Timestamp = {1'700'000'000'100'000'000, 0};
  s.TTL = -2ns;
  s.Type = "log";
  // The largest unsigned 64-bit value would be changed by a detour through a signed or
  // floating-point number.
  s.FileStateOS = {18446744073709551615ull, 2, 3};
  std::string out;
  AppendJSON(out, s);
  EXPECT_EQ(out,
            R"({"source":"C:/logs/\u003ca\u003e\u0026b.log","offset":1234,"timestamp":"2023-11-14T22:13:20.1Z",)"
            R"("ttl":-2,"type":"log","meta":null,"FileStateOS":{"idxhi":18446744073709551615,"idxlo":2,"vol":3}})");

  s.Meta = MakeMeta({{"pod", "p<1>"}, {"a", "b"}});
  // AppendJSON adds to the string, so the first object must be cleared away.
  out.clear();
  AppendJSON(out, s);
  // "a" comes before "pod" although it was given second, because the map is ordered by key.
  EXPECT_THAT(out, testing::HasSubstr(R"("meta":{"a":"b","pod":"p\u003c1\u003e"})"));
  auto back = StateFromJSON(nlohmann::json::parse(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Source, s.Source);
  EXPECT_EQ(back->Offset, s.Offset);
  EXPECT_EQ(back->Timestamp, s.Timestamp);
  EXPECT_EQ(back->TTL, s.TTL);
  EXPECT_EQ(back->FileStateOS, s.FileStateOS);
  // Compares the maps themselves; the pointers differ, as reading builds a new map.
  EXPECT_EQ(*back->Meta, *s.Meta);

  // Unknown keys are ignored, missing ones stay empty; wrong types fail.
  auto partial = StateFromJSON(nlohmann::json::parse(R"({"source":"/x","extra":[1]})"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Offset, 0);
  EXPECT_TRUE(IsZeroTime(partial->Timestamp));
  // A number in quotes is refused and not converted, and a negative identity number is refused and
  // not wrapped to a huge one.
  EXPECT_FALSE(StateFromJSON(nlohmann::json::parse(R"({"offset":"12"})")));
  EXPECT_FALSE(StateFromJSON(nlohmann::json::parse(R"({"FileStateOS":{"vol":-1}})")));
}

}  // namespace
}  // namespace marram::input::file
