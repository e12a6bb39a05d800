/*
 * Pins down how a Message treats absent data: when it counts as empty, when its fields and meta
 * stay null, and what ToEvent() passes on. The timeline test turns on a process-wide switch and
 * turns it off again, so the order of its calls matters.
 */
#include "keelson/reader/message.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "keelson/common/timeline.h"

namespace keelson::reader {
namespace {

// Reads the stamps of the timeline stored in meta.
const common::Timeline* TimelineOf(const common::MapStr& meta) {
  // The result is null both for a missing key and for a value of another type, since dynamic_cast
  // fails softly.
  auto v = meta.GetValue("timeline");
  if (!v) return nullptr;
  return dynamic_cast<const common::Timeline*>(v->IfObject());
}

TEST(Message, IsEmpty) {
  Message m;
  m.content = common::streambuf::View::Copy("x");
  EXPECT_TRUE(m.IsEmpty());  // no bytes behind it
  m = Message{};
  m.bytes = 3;
  EXPECT_TRUE(m.IsEmpty());
  // A map that exists but holds no entries counts the same as no fields.
  m.fields = common::MapStr();
  EXPECT_TRUE(m.IsEmpty());
  ASSERT_TRUE(m.fields.Put("a", 1));
  EXPECT_FALSE(m.IsEmpty());
}

TEST(Message, FieldsFlagsAndTimeline) {
  Message m;
  // Adding a null map leaves fields null, while adding an empty one creates a map.
  m.AddFields(common::MapStr(nullptr));
  EXPECT_TRUE(m.fields.IsNull());
  m.AddFields(common::MapStr());
  ASSERT_FALSE(m.fields.IsNull());
  EXPECT_TRUE(m.fields.Empty());

  Message f;
  ASSERT_TRUE(f.AddFlagsWithKey("log.flags", {}));
  EXPECT_TRUE(f.fields.IsNull());
  ASSERT_TRUE(f.AddFlagsWithKey("log.flags", {"truncated"}));
  // Flags are appended without a check for duplicates, so the same flag appears twice.
  ASSERT_TRUE(f.AddFlagsWithKey("log.flags", {"truncated"}));
  EXPECT_EQ(f.fields.String(), R"({"log":{"flags":["truncated","truncated"]}})");

  Message bad;
  bad.fields = common::MapStr{{"log", "text"}};
  auto st = bad.AddFlagsWithKey("log.flags", {"truncated"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "expected map but type is string");

  Message t;
  t.AddTimeline("lineReader");
  EXPECT_TRUE(t.meta.IsNull());
  common::SetEnableTimeline(true);
  t.AddTimeline("lineReader");
  Message copy = t;  // shares the stored timeline, which must not change
  t.AddTimeline("multiLineFirstLine");
  // Switched off before the assertions, so a failing ASSERT cannot leave timelines on for later
  // tests.
  common::SetEnableTimeline(false);
  ASSERT_NE(TimelineOf(t.meta), nullptr);
  EXPECT_EQ(TimelineOf(t.meta)->stamps().size(), 2u);
  EXPECT_TRUE(TimelineOf(t.meta)->stamps().contains("lineReader"));
}

TEST(Message, ToEvent) {
  Message empty;
  empty.bytes = 1;
  drift::Event e = empty.ToEvent();
  EXPECT_TRUE(e.fields.IsNull());
  EXPECT_TRUE(empty.fields.IsNull());

  Message m;
  m.ts = base::Timestamp{42, 3600};
  m.content = common::streambuf::View::Copy("hello");
  m.fields = common::MapStr{{"message", "old"}, {"k", 1}};
  m.meta = common::MapStr{{"id", "x"}};
  m.private_data = 7;
  e = m.ToEvent();
  EXPECT_EQ(e.timestamp, m.ts);
  // The content replaces the old "message" value. As the handle is shared, m.fields shows the
  // change too.
  EXPECT_EQ(e.fields.String(), R"({"k":1,"message":"hello"})");
  EXPECT_EQ(e.fields.Handle(), m.fields.Handle());  // shared, not copied
  EXPECT_EQ(e.meta.Handle(), m.meta.Handle());
  EXPECT_EQ(base::AnyCast<int>(e.private_data), 7);
  EXPECT_FALSE(e.time_series);
  EXPECT_FALSE(e.text_only);
}

}  // namespace
}  // namespace keelson::reader
