/*
 * Checks that writes through a Journal end as the same writes made without one, and that rolling
 * back restores the event. Some tests make each write twice, once on the event directly or by the
 * common tag helper and once through the journal, then compare result texts and contents. Tests
 * that undo writes take a deep copy beforehand and compare the event with it afterwards. Keys
 * below the time and over-deep metadata must be refused without leaving a note.
 */
#include "keelson/processors/edit/edit.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace keelson::processors::edit {
namespace {

using base::Value;
using common::MapStr;

// The fields hold both a map "a" with a member "b" and a whole key "a.b", so the path "a.b" can
// match in two ways and the journal must choose as the event does. "s" and "n" are plain values,
// for paths that try to pass through them, such as "s.x".
drift::Event Sample() {
  drift::Event e;
  e.timestamp = base::Timestamp{42, 60};
  e.fields = MapStr{{"a", Value(base::ValueMap{{"b", Value(1)}, {"c", Value::List({Value("x")})}})},
                    {"a.b", Value("literal")},
                    {"s", Value("text")},
                    {"n", Value(7)}};
  e.meta = MapStr{{"id", Value("i")}, {"m", Value(base::ValueMap{{"k", Value(true)}})}};
  return e;
}

// Deep copies, to compare an event with its state before.
struct Snapshot {
  base::Timestamp ts;
  MapStr fields{nullptr}, meta{nullptr};
  bool shared;
  explicit Snapshot(const drift::Event& e)
      : ts(e.timestamp), fields(e.fields.Clone()), meta(e.meta.Clone()), shared(e.meta_shared) {}
  void ExpectSame(const drift::Event& e) const {
    EXPECT_EQ(e.timestamp, ts);
    EXPECT_EQ(e.fields.String(), fields.String());
    EXPECT_EQ(e.fields.IsNull(), fields.IsNull());
    EXPECT_EQ(e.meta.String(), meta.String());
    EXPECT_EQ(e.meta.IsNull(), meta.IsNull());
    EXPECT_EQ(e.meta_shared, shared);
  }
};

// Success and failure become one string, so a single comparison covers both whether a write failed
// and with what words.
std::string Text(const base::Status& st) { return st ? "ok" : st.error().Text(); }
std::string Text(const base::Result<Value>& r) { return r ? "ok" : r.error().Text(); }

// Writes through a recording journal end as the event's own writes end, and
// a roll-back gives the event back exactly.
TEST(Journal, WritesAsTheEventDoesAndRollsBackExactly) {
  const std::vector<std::pair<std::string, Value>> puts = {
      {"a.b", Value(2)},          {"a.b.x", Value(3)},  {"a.c", Value(9)},       {"new.deep.key", Value(1)},
      {"s.x", Value(1)},          {"@timestamp", Value(base::Timestamp{7, 0})},  {"@timestamp", Value(1)},
      {"@metadata.m.k", Value(false)}, {"@metadata.new.x", Value(1)},            {"@tag_t", Value("v")},
      {"@metadata", Value(base::ValueMap{{"z", Value(1)}})},                    {"@metadata", Value(1)},
      {"n", Value::Map()}};
  const std::vector<std::string> deletes = {"a.b", "a.c", "a", "missing", "s.x", "@metadata.id", "@metadata.nope",
                                            "@metadata", "@timestamp", "n.x"};
  for (bool shared : {false, true}) {
    for (const auto& [key, value] : puts) {
      SCOPED_TRACE(key);
      drift::Event want = Sample(), got = Sample();
      got.meta_shared = want.meta_shared = shared;
      const Snapshot before(got);
      const MapStr sharedMeta = got.meta;
      Journal j(&got);
      EXPECT_EQ(Text(j.Put(key, value)), Text(want.PutValue(key, value)));
      EXPECT_EQ(got.fields.String(), want.fields.String());
      EXPECT_EQ(got.meta.String(), want.meta.String());
      EXPECT_EQ(got.timestamp, want.timestamp);
      j.Rollback();
      before.ExpectSame(got);
      // Equal contents are not enough for shared metadata: after the roll-back the event must hold
      // the very map it started with, not a copy of it.
      if (shared) {
        EXPECT_EQ(got.meta.Handle(), sharedMeta.Handle());
      }
    }
    for (const std::string& key : deletes) {
      SCOPED_TRACE(key);
      drift::Event want = Sample(), got = Sample();
      got.meta_shared = want.meta_shared = shared;
      const Snapshot before(got);
      Journal j(&got);
      EXPECT_EQ(Text(j.Delete(key)), Text(want.Delete(key)));
      EXPECT_EQ(got.fields.String(), want.fields.String());
      EXPECT_EQ(got.meta.String(), want.meta.String());
      j.Rollback();
      before.ExpectSame(got);
    }
  }
}

// Long random runs of field writes, beyond the inline notes, come back to
// the state of any mark.
TEST(Journal, RandomRunsRollBackToEveryMark) {
  std::mt19937 rng(7);
  const std::vector<std::string> keys = {"a", "a.b", "a.b.c", "b", "b.x", "c", "a.c", "d.e.f"};
  for (int round = 0; round < 50; ++round) {
    drift::Event e = Sample();
    // Even rounds start without a field map, so undoing the first write must bring back the null
    // map, not leave an empty one.
    if (round % 2 == 0) e.fields = MapStr(nullptr);
    Journal j(&e);
    std::vector<std::pair<std::size_t, Snapshot>> marks;
    for (int step = 0; step < 30; ++step) {
      // Steps 0, 7, 14, 21 and 28 take a mark. The mark is only a number, so a copy of the state
      // it stands for is kept beside it.
      if (step % 7 == 0) marks.emplace_back(j.Mark(), Snapshot(e));
      const std::string& key = keys[rng() % keys.size()];
      switch (rng() % 4) {
        // Results are ignored because a write may fail, for instance on "a.b.c" while "a.b" holds
        // a number. A failed write must not disturb a later roll-back either.
        case 0: (void)j.PutField(key, Value(static_cast<int>(rng() % 100))); break;
        case 1: (void)j.PutField(key, Value(base::ValueMap{{"c", Value(1)}})); break;
        case 2: (void)j.DeleteField(key); break;
        case 3: (void)j.AddTag(key, "t"); break;
      }
    }
    // Newest mark first: a roll-back discards the changes after its mark, so the newer states
    // could not be reached after going to an older one.
    while (!marks.empty()) {
      j.RollbackTo(marks.back().first);
      marks.back().second.ExpectSame(e);
      marks.pop_back();
    }
  }
}

TEST(Journal, WithoutRecordingWritesThroughAndKeepsNothing) {
  drift::Event e = Sample();
  Journal j(&e, false);
  ASSERT_TRUE(j.Put("s", Value("changed")));
  ASSERT_TRUE(j.DeleteField("n"));
  ASSERT_TRUE(j.AddTag("tags", "x"));
  // The mark stays at zero after three successful writes, so the roll-back below has nothing to
  // undo and the writes remain.
  EXPECT_EQ(j.Mark(), 0u);
  j.Rollback();
  EXPECT_EQ(*e.fields.GetValue("s"), Value("changed"));
  EXPECT_FALSE(e.fields.GetValue("n"));
  EXPECT_EQ(*e.fields.GetValue("tags"), Value::List({Value("x")}));
}

// The time is no field by either access: "@timestamp" by field-map access
// is the time, and a key below it is refused before any note, unless the
// fields hold that whole dotted key.
TEST(Journal, NoFieldAtOrBelowTheTime) {
  for (bool record : {true, false}) {
    SCOPED_TRACE(record);
    drift::Event e = Sample();
    const Snapshot before(e);
    Journal j(&e, record);
    for (const char* key : {"@timestamp.x", "@timestamp.a.b"}) {
      SCOPED_TRACE(key);
      for (const base::Status& st : {j.Put(key, Value(1)), j.PutField(key, Value(1)), j.AddTag(key, "t")}) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(common::ErrTimestampHoldsNoKeys())) << st.error().Text();
      }
    }
    EXPECT_EQ(Text(j.PutField("@timestamp", Value("text"))), "value is no timestamp");
    EXPECT_EQ(Text(j.AddTag("@timestamp", "t")), "value is no timestamp");
    EXPECT_EQ(j.Mark(), 0u);
    before.ExpectSame(e);

    ASSERT_TRUE(j.PutField("@timestamp", Value(base::Timestamp{9, 0})));
    EXPECT_EQ(e.timestamp, (base::Timestamp{9, 0}));
    // The dotted key goes straight into the map, since a write by path would be refused as a key
    // below the time. Once it is there as a whole key, PutField finds it and replaces its value.
    e.fields.Map().insert_or_assign("@timestamp.lit", Value("literal"));
    ASSERT_TRUE(j.PutField("@timestamp.lit", Value(2)));
    EXPECT_EQ(*e.fields.GetValue("@timestamp.lit"), Value(2));
    EXPECT_FALSE(e.fields.Map().contains("@timestamp"));
  }
}

// A whole metadata map is refused as the event refuses it, before any note.
TEST(Journal, WholeMetadataKeepsTheNestingBound) {
  Value deep = 1;
  // Each pass wraps the value in one more map, which ends one level above the 512 that the error
  // text names.
  for (int i = 0; i < 513; ++i) deep = Value(base::ValueMap{{"k", deep}});  // 513 levels
  for (bool record : {true, false}) {
    drift::Event e = Sample();
    const Snapshot before(e);
    Journal j(&e, record);
    auto st = j.Put("@metadata", deep);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().ends_with("...: nesting deeper than 512 levels")) << st.error().Text();
    EXPECT_EQ(j.Mark(), 0u);
    before.ExpectSame(e);
  }
}

TEST(Journal, AddTagFollowsAddTagsWithKey) {
  struct Case {
    MapStr fields;
    std::string key;
    std::string want;
  };
  // The list nests 1 deep below its key: 511 segments reach the bound, 512
  // pass it (the error names the start of the key).
  std::string bound = "k";
  // The loop adds 510 segments to the first, giving 511; with the list's own level that makes 512,
  // just within the bound. One more segment gives 513. The first 120 characters of both long keys
  // are the same 60 repeats of "k.", which is why both errors expect the same text.
  for (int i = 1; i < 511; ++i) bound += ".k";
  const std::string past = bound + ".k";
  std::vector<Case> cases = {
      {MapStr{}, bound, "ok"},
      {MapStr{}, past, past.substr(0, 120) + "...: nesting deeper than 512 levels"},
      {MapStr{}, past + past, past.substr(0, 120) + "...: nesting deeper than 512 levels"},
      // A whole dotted key met on the way ends the walk there.
      {MapStr{{"a", Value(base::ValueMap{{past, Value::List({})}})}}, "a." + past, "ok"},
      {MapStr{}, "log.flags", "ok"},
      {MapStr{{"log", Value(base::ValueMap{{"flags", Value::List({Value("a")})}})}}, "log.flags", "ok"},
      {MapStr{{"log", Value(base::ValueMap{{"flags", Value("a")}})}}, "log.flags",
       "expected string array by type is string"},
      {MapStr{{"log", Value(1)}}, "log.flags", "expected map but type is int64"},
  };
  for (const Case& c : cases) {
    drift::Event mine, theirs;
    mine.fields = c.fields.Clone();
    theirs.fields = c.fields.Clone();
    Journal j(&mine);
    // The trace shows the length and not the key, because the long keys here run past 1000
    // characters.
    SCOPED_TRACE(c.key.size());
    EXPECT_EQ(Text(j.AddTag(c.key, "t")), c.want);
    EXPECT_EQ(Text(common::AddTagsWithKey(theirs.fields, c.key, {"t"})), c.want);
    EXPECT_EQ(mine.fields.String(), theirs.fields.String());
  }
  // The check finds the key-not-found error by identity inside a wrapping error; an unrelated
  // error with the same words does not count.
  EXPECT_TRUE(IsKeyNotFound(base::Error("wrapped", common::ErrKeyNotFound())));
  EXPECT_FALSE(IsKeyNotFound(base::Error("key not found")));
}

}  // namespace
}  // namespace keelson::processors::edit
