/*
 * Checks how an event sends a dotted key to its time, its metadata or its fields, and what reads,
 * writes and deletes do in each place. The prefixes "@timestamp", "@metadata" and "@tag_" pick the
 * target, and near misses such as "@metadataX" fall through to the fields. Refused writes are
 * tested for leaving the event as it was. Metadata may be one map held by several events, so the
 * sharing test compares map handles as well as contents. The timeline test flips a global switch
 * and turns it off again.
 */
#include "keelson/drift/event.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "keelson/common/timeline.h"

namespace keelson::drift {
namespace {

using base::Value;
using common::MapStr;

TEST(EventRouting, KeysReachTimestampMetadataAndFields) {
  Event ev;
  ev.timestamp = base::Timestamp{1000, 0};
  // "@metadataX" starts like "@metadata" but has no dot after it, so it must be found here;
  // matching the bare prefix would send it to the metadata.
  ev.fields = MapStr{{"@metadataX", 1}, {"a", MapStr{{"b", 2}}}, {"@tag_x", "field"}};
  // A tag key is a short path into this nested map: "@tag_env" reads "meta_tags", then "env".
  ev.meta = MapStr{{"id", "m1"}, {"meta_tags", MapStr{{"env", "prod"}, {"", "empty"}}}};

  struct Case {
    const char* key;
    Value want;
  };
  const Case cases[] = {
      {"@timestamp", base::Timestamp{1000, 0}},
      {"@metadata.id", "m1"},
      {"@tag_env", "prod"},
      {"@tag_", "empty"},           // the last segment is empty
      {"@metadataX", 1},           // not a metadata key
      {"a.b", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = ev.GetValue(c.key);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // These compare addresses: the read hands back the event's own map, not an equal copy, and a
  // trailing dot makes no difference.
  EXPECT_EQ(ev.GetValue("@metadata")->IfMap(), ev.meta.Handle().get());
  EXPECT_EQ(ev.GetValue("@metadata.")->IfMap(), ev.meta.Handle().get());
}

TEST(EventRouting, PutValueCreatesMapsAndChecksKinds) {
  Event ev;
  EXPECT_TRUE(ev.GetValue("@metadata")->IsNull());

  // Starting from null metadata, one write makes both the metadata map and the "meta_tags" map
  // inside it.
  ASSERT_TRUE(ev.PutValue("@tag_env", "prod"));
  EXPECT_EQ(ev.meta, (MapStr{{"meta_tags", MapStr{{"env", "prod"}}}}));
  EXPECT_EQ(ev.GetValue("@tag_env"), Value("prod"));

  ASSERT_TRUE(ev.PutValue("message", "hi"));
  EXPECT_EQ(ev.fields, (MapStr{{"message", "hi"}}));

  ASSERT_TRUE(ev.PutValue("@timestamp", base::Timestamp{5, 3600}));
  EXPECT_EQ(ev.timestamp, (base::Timestamp{5, 3600}));
  // Text is refused even when it looks like a date; nothing is parsed, and the time set above
  // stays.
  auto bad_ts = ev.PutValue("@timestamp", "2024-01-01");
  ASSERT_FALSE(bad_ts);
  EXPECT_EQ(bad_ts.error().Text(), "value is no timestamp");
  EXPECT_EQ(ev.timestamp, (base::Timestamp{5, 3600}));

  auto bad_meta = ev.PutValue("@metadata", "text");
  ASSERT_FALSE(bad_meta);
  EXPECT_EQ(bad_meta.error().Text(), "value is no map[string]interface{} type");

  MapStr replacement{{"id", "new"}};
  // Taken before the write, because the put swaps the map. The pointer is compared and not
  // dereferenced, and it shows that the put returns the map it replaced.
  const auto* former = ev.meta.Handle().get();
  auto old = ev.PutValue("@metadata", replacement);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->IfMap(), former);
  EXPECT_EQ(ev.meta.Handle(), replacement.Handle());  // stored without copying
}

// A whole metadata map is checked as a value put at a path is, the map
// itself the outermost level; a refused one leaves the metadata as it was.
TEST(EventRouting, WholeMetadataKeepsTheNestingBound) {
  Value deep = 1;
  for (int i = 0; i < 512; ++i) deep = Value(base::ValueMap{{"k", deep}});  // 512 levels
  Event ev;
  ASSERT_TRUE(ev.PutValue("@metadata", deep));
  // Comparing this address after each refusal proves that the very same map stays in place, not
  // one rebuilt with equal contents.
  const auto* kept = ev.meta.Handle().get();
  // One more wrapping makes 513 levels, one over the accepted 512. The second map is shallow and
  // fails for its NaN instead.
  for (const Value& refused : {Value(base::ValueMap{{"k", deep}}),
                               Value(base::ValueMap{{"x", std::numeric_limits<double>::quiet_NaN()}})}) {
    auto r = ev.PutValue("@metadata", refused);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("@metadata.")) << r.error().Text();
    EXPECT_EQ(ev.meta.Handle().get(), kept);
  }
  EXPECT_EQ(ev.PutValue("@metadata", MapStr{{"x", std::numeric_limits<double>::quiet_NaN()}}).error().Text(),
            "@metadata.x: NaN is not a finite number");
}

// The time holds no keys: a write below it is refused and changes nothing,
// unless the fields hold that whole dotted key, which the path rule takes
// first. Reads stay field look-ups.
TEST(EventRouting, NoKeysBelowTheTime) {
  // One segment below the time, two segments, and an empty segment after the dot.
  for (const char* key : {"@timestamp.x", "@timestamp.x.y", "@timestamp."}) {
    SCOPED_TRACE(key);
    Event ev;
    auto r = ev.PutValue(key, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(common::ErrTimestampHoldsNoKeys()));
    EXPECT_EQ(r.error().Text(), "@timestamp is the event's time and holds no keys");
    // The refusal comes before any map is made, so null fields do not turn into an empty map.
    EXPECT_TRUE(ev.fields.IsNull());
    ev.fields = MapStr{{"a", 1}};
    EXPECT_FALSE(ev.PutValue(key, MapStr{{"b", 2}}));
    EXPECT_EQ(ev.fields, (MapStr{{"a", 1}}));
  }
  Event ev;
  ev.fields = MapStr{{"@timestamp.x", 1}};
  // The fields already hold this whole key, so 1 becomes 2 instead of the write being refused.
  ASSERT_TRUE(ev.PutValue("@timestamp.x", 2));
  // With no dot right after "@timestamp" this is an ordinary path, and the write makes a nested
  // map for it.
  ASSERT_TRUE(ev.PutValue("@timestampx.y", 3));
  EXPECT_EQ(ev.fields, (MapStr{{"@timestamp.x", 2}, {"@timestampx", MapStr{{"y", 3}}}}));
  EXPECT_EQ(ev.GetValue("@timestamp.x"), Value(2));
  // The whole key has to be present: holding "@timestamp.x" does not open the way for a longer
  // key.
  EXPECT_FALSE(ev.PutValue("@timestamp.x.y", 1));
}

TEST(EventRouting, HasKeyAndDelete) {
  Event ev;
  EXPECT_EQ(ev.HasKey("@metadata.x"), false);
  EXPECT_TRUE(ev.Delete("@metadata.x"));  // no metadata: nothing to do

  ev.meta = MapStr{{"x", 1}};
  ev.fields = MapStr{{"a", 1}};
  EXPECT_EQ(ev.HasKey("@metadata"), false);  // even with metadata
  EXPECT_EQ(ev.HasKey("@metadata.x"), true);
  EXPECT_EQ(ev.HasKey("@timestamp"), false);  // looked up in the fields
  EXPECT_TRUE(ev.Delete("@metadata.x"));
  // Removing the last key left an empty map, not null metadata, so a missing key is now an error,
  // unlike the delete on an event without metadata above.
  EXPECT_TRUE(ev.Delete("@metadata.x").error().Is(common::ErrKeyNotFound()));
  EXPECT_TRUE(ev.Delete("@metadata"));
  EXPECT_TRUE(ev.meta.IsNull());
  EXPECT_TRUE(ev.Delete("a"));
  EXPECT_TRUE(ev.Delete("a").error().Is(common::ErrKeyNotFound()));
}

TEST(EventSharedMeta, WritesCopyTheSharedMapsFirst) {
  // The value sits one level down on purpose: copying just the outer map would still let a write
  // to "file_path" reach the other holders.
  const MapStr shared{{"meta_tags", MapStr{{"file_path", "/a.log"}}}};
  const auto view = [](const Event& e, const char* key) { return std::string(e.GetValue(key)->AsString()); };
  // Every writer of the metadata leaves the other events' view alone.
  const std::vector<std::function<void(Event&)>> writes = {
      [](Event& e) { ASSERT_TRUE(e.PutValue("@tag_file_path", Value("/b.log"))); },
      [](Event& e) { ASSERT_TRUE(e.PutValue("@metadata.meta_tags.file_path", Value("/b.log"))); },
      [](Event& e) { ASSERT_TRUE(e.Delete("@tag_file_path")); },
      [](Event& e) { e.SetID("id1"); },
      [](Event& e) { e.MutableMeta().Map().erase("meta_tags"); },
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    Event a, b;
    a.meta = b.meta = shared;
    // The assignment above only shares the handle; this flag is what tells a writer to copy before
    // it changes anything.
    a.meta_shared = b.meta_shared = true;
    writes[i](a);
    // After its first write the event owns its copy, so the flag must be cleared.
    EXPECT_FALSE(a.meta_shared);
    EXPECT_NE(a.meta.Handle(), shared.Handle());
    EXPECT_EQ(view(b, "@tag_file_path"), "/a.log");
    EXPECT_EQ(b.meta.Handle(), shared.Handle());
    EXPECT_EQ(shared.GetValue("meta_tags.file_path")->AsString(), "/a.log");
  }
  // Unshared metadata is written in place.
  Event own;
  // The flag is left unset here, so the handle must be the same after the write.
  own.meta = MapStr{{"meta_tags", MapStr{{"file_path", "/a.log"}}}};
  const auto handle = own.meta.Handle();
  ASSERT_TRUE(own.PutValue("@tag_x", Value("1")));
  EXPECT_EQ(own.meta.Handle(), handle);
}

TEST(EventTimeline, OnlyWhileEnabled) {
  Event ev;
  ev.SetID("id-1");
  // Set explicitly, so the result does not depend on what ran earlier in the process.
  common::SetEnableTimeline(false);
  ev.AddTimeline("lineReader");
  EXPECT_EQ(ev.meta, (MapStr{{"id", "id-1"}}));

  common::SetEnableTimeline(true);
  ev.AddTimeline("lineReader");
  ev.AddTimeline("harvesterRun");
  // Switched off before the assertions, since a failing ASSERT leaves the test at once and would
  // keep the timeline on for later tests.
  common::SetEnableTimeline(false);
  auto v = ev.GetValue("@metadata.timeline");
  ASSERT_TRUE(v);
  const auto* tl = dynamic_cast<const common::Timeline*>(v->IfObject());
  ASSERT_NE(tl, nullptr);
  // The keys come in the order they were added, joined by commas and ended by a newline.
  EXPECT_EQ(tl->Keys(), "lineReader,harvesterRun\n");
}

}  // namespace
}  // namespace keelson::drift
