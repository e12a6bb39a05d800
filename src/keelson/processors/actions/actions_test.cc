// The field actions as users configure them: results, failures, restored
// events, key checks and text forms.

#include "keelson/processors/actions/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/format.h"

#include "keelson/logp/capture.h"
#include "keelson/processors/actions/testutil_test.h"

namespace keelson::processors::actions {
namespace {

using ::testing::HasSubstr;
using testing::Build;
using testing::BuildError;
using testing::EventOf;
using testing::Fields;
using testing::MustBuild;

// One row of RunTable. The fields are compared as exact JSON text, so key order and number form
// count, while the failure needs only to contain the given text.
struct RunCase {
  const char* name;
  const char* processors;  // the list under "processors"
  const char* fields;      // the event's fields before
  const char* want;        // the fields after, as JSON
  const char* error;       // the failure's text, "" for none
};

// Builds a new processor list for each row, so no state carries over from one to the next. A
// failed ASSERT returns from this function and skips the rows after it, but not the rest of the
// calling test.
void RunTable(const std::vector<RunCase>& cases) {
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = MustBuild(std::string("processors: ") + c.processors);
    drift::Event e = EventOf(c.fields);
    RunResult r = list->Run(&e);
    // A failed run still returns the same event, since a processor changes it in place; a null
    // event would mean that it was dropped.
    ASSERT_EQ(r.event, &e);
    EXPECT_EQ(Fields(e), c.want);
    // Rows without a failure need a branch of their own, because each text contains the empty one
    // and the check below would accept any error.
    if (*c.error == '\0') {
      // The streamed text is evaluated only when the expectation fails, so error is not
      // dereferenced while it is empty.
      EXPECT_FALSE(r.error) << r.error->Text();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
    }
  }
}

// When a map meets a plain value under the same key, the processor's side wins in both directions;
// two maps are merged. A missing tags list is created along with the maps on its path, whereas a
// text in its place stays as it was.
TEST(AddFields, TargetsMergesAndReplaces) {
  RunTable({
      {"target", "[{add_fields: {target: project, fields: {name: x}}}]", "{project: {id: 1}}",
       R"({"project":{"id":1,"name":"x"}})", ""},
      {"default target", "[{add_fields: {fields: {a: 1}}}]", "{}", R"({"fields":{"a":1}})", ""},
      {"root", "[{add_fields: {target: '', fields: {a: 1}}}]", "{b: 2}", R"({"a":1,"b":2})", ""},
      {"dotted target is one key", "[{add_fields: {target: a.b, fields: {c: 1}}}]", "{}", R"({"a.b":{"c":1}})", ""},
      {"map replaces a value", "[{add_fields: {target: '', fields: {a: {b: 1}}}}]", "{a: text}", R"({"a":{"b":1}})",
       ""},
      {"value replaces a map", "[{add_fields: {target: '', fields: {a: 1}}}]", "{a: {b: 2}}", R"({"a":1})", ""},
      {"labels flattened", "[{add_labels: {labels: {env: {tier: web}}}}]", "{}", R"({"labels":{"env.tier":"web"}})",
       ""},
      {"tags target created", "[{add_tags: {tags: [x, z], target: a.b}}]", "{}", R"({"a":{"b":["x","z"]}})", ""},
      {"tags appended", "[{add_tags: {tags: [z]}}]", "{tags: [x]}", R"({"tags":["x","z"]})", ""},
      {"tags on a text: untouched, no failure", "[{add_tags: {tags: [z]}}]", "{tags: x}", R"({"tags":"x"})", ""},
  });
}

TEST(AddFields, EventsNeverReachTheProcessorsMaps) {
  auto list = MustBuild("processors: [{add_fields: {target: '', fields: {a: {b: 1}}}}]");
  drift::Event first = EventOf("{}");
  list->Run(&first);
  // Writes into the map that came from the processor's settings. If the event shared it, the
  // second event would show {"a":{"b":1,"c":2}}.
  ASSERT_TRUE(first.fields.Put("a.c", base::Value(2)));
  drift::Event second = EventOf("{}");
  list->Run(&second);
  EXPECT_EQ(Fields(second), R"({"a":{"b":1}})");
}

// drop_fields goes on after an absent key: of x, a and y it removes a and reports the other two,
// hence the failure text twice. include_fields does not count an absent key as a failure and may
// leave an empty event.
TEST(DropAndInclude, KeysAndFailures) {
  RunTable({
      {"drop listed keys", "[{drop_fields: {fields: [a, b.c]}}]", "{a: 1, b: {c: 2, d: 3}, e: 4}",
       R"({"b":{"d":3},"e":4})", ""},
      {"absent keys reported, others still removed", "[{drop_fields: {fields: [x, a, y]}}]", "{a: 1, b: 2}",
       R"({"b":2})", "key not found, key not found"},
      {"type is never dropped", "[{drop_fields: {fields: [type, type, a]}}]", "{type: t, a: 1}", R"({"type":"t"})",
       ""},
      {"include keeps the listed and type", "[{include_fields: {fields: [a, c.d]}}]",
       "{a: 1, b: 2, c: {d: 3, e: 4}, type: t}", R"({"a":1,"c":{"d":3},"type":"t"})", ""},
      {"include of absent keys", "[{include_fields: {fields: [x]}}]", "{a: 1}", "{}", ""},
  });
  auto list = MustBuild("processors: [{drop_event: {when: {equals: {a: 1}}}}]");
  drift::Event one = EventOf("{a: 1}"), two = EventOf("{a: 2}");
  // A dropped event is signalled by a null pointer in the result, with no error needed. The second
  // event does not meet the condition and comes back itself.
  EXPECT_EQ(list->Run(&one).event, nullptr);
  EXPECT_EQ(list->Run(&two).event, &two);
}

TEST(DropAndInclude, MetadataAndTimestamp) {
  auto drop = MustBuild("processors: [{drop_fields: {fields: ['@metadata.a']}}]");
  drift::Event e = EventOf("{x: 1}");
  e.meta = common::MapStr{{"a", base::Value(1)}, {"b", base::Value(2)}};
  // Metadata shared with other events is copied, never written.
  common::MapStr shared = e.meta;
  // Announces that the metadata maps belong to other events too, so the processor has to take its
  // own copy before it removes a.
  e.meta_shared = true;
  drop->Run(&e);
  EXPECT_EQ(e.meta.String(), R"({"b":2})");
  // The second handle stands for another event: it must still see the key that was dropped from e.
  EXPECT_EQ(shared.String(), R"({"a":1,"b":2})");

  auto include = MustBuild("processors: [{include_fields: {fields: ['@timestamp']}}]");
  // Set before the run, because the included "@timestamp" is taken from the event's time and lands
  // among the fields as a time value.
  e.timestamp = base::Timestamp{1, 0};
  include->Run(&e);
  EXPECT_TRUE(e.fields.GetValue("@timestamp")->IfTime());
  // The event is reused, so its metadata still lacks a from the drop above; include_fields has
  // left the rest of it alone.
  EXPECT_EQ(e.meta.String(), R"({"b":2})");
}

// By default a failing pair undoes the pairs before it: a is first copied to c, then the copy to b
// fails, and c is gone again while error.message is added. With fail_on_error off, the failing
// pair alone is skipped and later ones still run. Renaming a to a.b requires the source to be
// deleted before the put, since a holds 1 and a.b needs a map there.
TEST(CopyRename, PairsAndTheirFailures) {
  RunTable({
      {"copy", "[{copy_fields: {fields: [{from: a, to: b}]}}]", "{a: 1}", R"({"a":1,"b":1})", ""},
      {"copy to an existing target restores and notes", "[{copy_fields: {fields: [{from: a, to: c}, {from: a, to: b}]}}]",
       "{a: 1, b: 2}",
       R"({"a":1,"b":2,"error":{"message":"Failed to copy fields in copy_fields processor: target field b already exists, drop or rename this field first"}})",
       "target field b already exists, drop or rename this field first"},
      {"copy failure skipped without fail_on_error",
       "[{copy_fields: {fail_on_error: false, fields: [{from: x, to: w}, {from: a, to: c}]}}]", "{a: 1}",
       R"({"a":1,"c":1})", ""},
      {"copy of an absent key", "[{copy_fields: {fields: [{from: x, to: w}]}}]", "{a: 1}",
       R"({"a":1,"error":{"message":"Failed to copy fields in copy_fields processor: could not fetch value for key: x, Error: key not found"}})",
       "could not fetch value for key: x, Error: key not found"},
      {"copy ignoring an absent key", "[{copy_fields: {ignore_missing: true, fields: [{from: x, to: w}]}}]", "{a: 1}",
       R"({"a":1})", ""},
      {"rename", "[{rename: {fields: [{from: a, to: b.c}]}}]", "{a: 1}", R"({"b":{"c":1}})", ""},
      {"rename a into a.b", "[{rename: {fields: [{from: a, to: a.b}]}}]", "{a: 1}", R"({"a":{"b":1}})", ""},
      {"rename to an existing target", "[{rename: {fields: [{from: a, to: c}, {from: d, to: b}]}}]",
       "{a: 1, b: 2, d: 3}",
       R"({"a":1,"b":2,"d":3,"error":{"message":"Failed to rename fields in processor: target field b already exists, drop or rename this field first"}})",
       "target field b already exists, drop or rename this field first"},
      {"rename without fail_on_error passes on", "[{rename: {fail_on_error: false, fields: [{from: a, to: b}]}}]",
       "{a: 1, b: 2}", R"({"a":1,"b":2})", ""},
      {"rename of an absent key ignored", "[{rename: {ignore_missing: true, fields: [{from: x, to: w}]}}]", "{a: 1}",
       R"({"a":1})", ""},
      // The put through a text fails after the source was deleted: the
      // source comes back (without fail_on_error too).
      {"rename whose put fails keeps the source",
       "[{rename: {fail_on_error: false, fields: [{from: a, to: t.x}, {from: b, to: c}]}}]", "{a: 1, b: 2, t: text}",
       R"({"a":1,"c":2,"t":"text"})", ""},
      {"rename whose put fails, with fail_on_error", "[{rename: {fields: [{from: a, to: t.x}]}}]", "{a: 1, t: text}",
       R"({"a":1,"error":{"message":"Failed to rename fields in processor: could not put value: t.x: 1, expected map but type is string"},"t":"text"})",
       "could not put value: t.x: 1, expected map but type is string"},
      {"unknown keys ignored", "[{copy_fields: {overwrite_keys: true, fields: [{from: a, to: b}]}}]", "{a: 1}",
       R"({"a":1,"b":1})", ""},
  });
}

// A target that would nest deeper than any output takes is the put's
// failure: the event goes on with its source and the error (or unchanged
// without fail_on_error), never shipped to be dropped.
TEST(CopyRename, TargetsPastTheNestingBoundFailThePut) {
  // 513 segments are the first count past the bound; the larger ones check that a far longer path
  // is refused in the same way.
  for (int segments : {513, 600, 2100}) {
    std::string to = "k";
    // Starts at 1 because the first segment is already there: 513 segments take 512 additions.
    for (int i = 1; i < segments; ++i) to += ".k";
    SCOPED_TRACE(segments);
    for (const char* fail : {"true", "false"}) {
      auto list = MustBuild(std::string("processors: [{rename: {fail_on_error: ") + fail + ", fields: [{from: a, to: " +
                            to + "}]}}]");
      drift::Event e = EventOf("{a: 1}");
      RunResult r = list->Run(&e);
      ASSERT_EQ(r.event, &e);
      // The rename deletes its source before the put, so finding a here shows that it was given
      // back.
      EXPECT_THAT(Fields(e), HasSubstr(R"("a":1)"));
      // No part of the path may remain, not even its first map. An error from HasKey counts as
      // present, so it cannot pass unnoticed.
      EXPECT_FALSE(e.HasKey("k").value_or(true));
      // Compared as a string_view because == on two char pointers would compare addresses.
      if (std::string_view(fail) == "true") {
        ASSERT_TRUE(r.error);
        // The message is expected to carry "..." before the reason instead of ending with the
        // whole path, which would run to thousands of characters.
        EXPECT_THAT(r.error->Text(), HasSubstr("...: nesting deeper than 512 levels"));
        EXPECT_THAT(e.GetValue("error.message")->AsString(), HasSubstr("nesting deeper than 512 levels"));
      } else {
        // Without fail_on_error the event also gets no error field, so its text is exactly what it
        // was.
        EXPECT_EQ(Fields(e), R"({"a":1})");
      }
    }
  }
  std::string bound = "k";
  // Adds 511 segments to the first, which makes the 512 that are still accepted.
  for (int i = 1; i < 512; ++i) bound += ".k";
  auto list = MustBuild("processors: [{rename: {fields: [{from: a, to: " + bound + "}]}}]");
  drift::Event e = EventOf("{a: 1}");
  EXPECT_FALSE(list->Run(&e).error);  // 512 levels: the bound itself is taken
}

// "@timestamp" and "@metadata" keys are the event's time and metadata, not
// fields: what an earlier processor put into the metadata is copied, and a
// time copied to "@timestamp" becomes the event's time. Shared metadata is
// copied before it is written, and a failure gives all of it back.
TEST(CopyRename, TimeAndMetadataKeysAreRouted) {
  // One billion seconds after the epoch, the 2001-09-09T01:46:40Z of the expected texts. It
  // differs from lineTime, so a row shows which of the two times an event ended up with.
  const base::Timestamp readAt{1'000'000'000'000'000'000, 0};
  const base::Timestamp lineTime{1'577'836'800'000'000'000, 0};
  // Each row checks the three places a key can lead to, the fields, the metadata and the time, so
  // a value written to the wrong one is noticed. Copying "@timestamp" works, but renaming it
  // fails, because a rename has to delete its source and the time cannot be deleted.
  struct Case {
    const char* name;
    const char* processors;
    const char* fields;  // the event also holds the metadata {n: 2} and a time field t
    const char* want;
    const char* meta;
    base::Timestamp time;
    const char* error;
  } cases[] = {
      {"copy from the metadata", "[{copy_fields: {fields: [{from: '@metadata.n', to: num}]}}]", "{}",
       R"({"num":2,"t":"2020-01-01T00:00:00.000Z"})", R"({"n":2})", readAt, ""},
      {"copy into the metadata", "[{copy_fields: {fields: [{from: t, to: '@metadata.t'}]}}]", "{}",
       R"({"t":"2020-01-01T00:00:00.000Z"})", R"({"n":2,"t":"2020-01-01T00:00:00.000Z"})", readAt, ""},
      {"copy a time to @timestamp", "[{copy_fields: {fields: [{from: t, to: '@timestamp'}]}}]", "{}",
       R"({"t":"2020-01-01T00:00:00.000Z"})", R"({"n":2})", lineTime, ""},
      {"copy of the time", "[{copy_fields: {fields: [{from: '@timestamp', to: at}]}}]", "{}",
       R"({"at":"2001-09-09T01:46:40.000Z","t":"2020-01-01T00:00:00.000Z"})", R"({"n":2})", readAt, ""},
      {"rename a time to @timestamp", "[{rename: {fields: [{from: t, to: '@timestamp'}]}}]", "{}", "{}",
       R"({"n":2})", lineTime, ""},
      {"rename out of the metadata", "[{rename: {fields: [{from: '@metadata.n', to: num}]}}]", "{}",
       R"({"num":2,"t":"2020-01-01T00:00:00.000Z"})", "{}", readAt, ""},
      {"rename a text to @timestamp gives it back", "[{rename: {fields: [{from: s, to: '@timestamp'}]}}]",
       "{s: '2020-01-01T00:00:00Z'}",
       R"({"error":{"message":"Failed to rename fields in processor: could not put value: @timestamp: 2020-01-01T00:00:00Z, value is no timestamp"},"s":"2020-01-01T00:00:00Z","t":"2020-01-01T00:00:00.000Z"})",
       R"({"n":2})", readAt, "value is no timestamp"},
      {"rename of the time fails", "[{rename: {fields: [{from: '@timestamp', to: at}]}}]", "{}",
       R"({"error":{"message":"Failed to rename fields in processor: could not delete key: @timestamp,  key not found"},"t":"2020-01-01T00:00:00.000Z"})",
       R"({"n":2})", readAt, "could not delete key: @timestamp"},
      {"a failed pair gives the metadata back",
       "[{copy_fields: {fields: [{from: t, to: '@metadata.m'}, {from: x, to: y}]}}]", "{}",
       R"({"error":{"message":"Failed to copy fields in copy_fields processor: could not fetch value for key: x, Error: key not found"},"t":"2020-01-01T00:00:00.000Z"})",
       R"({"n":2})", readAt, "key not found"},
      {"an existing metadata key is a target that exists", "[{copy_fields: {fields: [{from: t, to: '@metadata.n'}]}}]",
       "{}",
       R"({"error":{"message":"Failed to copy fields in copy_fields processor: target field @metadata.n already exists, drop or rename this field first"},"t":"2020-01-01T00:00:00.000Z"})",
       R"({"n":2})", readAt, "target field @metadata.n already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = MustBuild(std::string("processors: ") + c.processors);
    drift::Event e = EventOf(c.fields);
    e.timestamp = readAt;
    // A real time value, not a text. The row with the field s holds the same date as a text and is
    // refused as "@timestamp", with s given back.
    ASSERT_TRUE(e.fields.Put("t", base::Value(lineTime)));
    const common::MapStr shared{{"n", base::Value(2)}};
    e.meta = shared;
    // The event and shared now refer to the same metadata as far as the processor is told, so it
    // must copy before its first write.
    e.meta_shared = true;
    RunResult r = list->Run(&e);
    ASSERT_EQ(r.event, &e);
    EXPECT_EQ(Fields(e), c.want);
    EXPECT_EQ(e.meta.String(), c.meta);
    // Rows whose put to "@timestamp" succeeds expect lineTime; the others, failures included, must
    // keep readAt.
    EXPECT_EQ(e.timestamp.unix_nanos, c.time.unix_nanos);
    // Checked in each row, since some add a metadata key, one removes n and one has its write
    // undone; none of that may reach the shared map.
    EXPECT_EQ(shared.String(), R"({"n":2})");
    if (*c.error == '\0') {
      EXPECT_FALSE(r.error) << r.error->Text();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Text(), HasSubstr(c.error));
    }
  }
}

// The deepest level a value reaches, the map around it counted (a scalar
// in an event's fields is 1 deep).
int Nesting(const base::Value& v) {
  // Stays 0 for an empty map or list, which therefore counts as one level.
  int deepest = 0;
  if (const base::ValueMap* m = v.IfMap()) {
    for (const auto& [_, e] : *m) deepest = std::max(deepest, Nesting(e));
  } else if (const base::ValueList* l = v.IfList()) {
    for (const base::Value& e : *l) deepest = std::max(deepest, Nesting(e));
  } else {
    // A plain value adds no level of its own. For {"k":{"k":1}} the 1 gives 0, the inner map 1 and
    // the outer map 2.
    return 0;
  }
  return deepest + 1;
}

// A path of n keys: Segments(3) is "k.k.k". A value below 1 still gives the single "k".
std::string Segments(int n) {
  std::string k = "k";
  for (int i = 1; i < n; ++i) k += ".k";
  return k;
}

// Every field action that writes at a path it is given: a value that would
// land deeper than 512 levels is refused there, on the processor's own
// failure path, and the event goes on as before; 512 levels are taken.
TEST(FieldActions, TargetsPastTheNestingBoundAreRefusedWhereWritten) {
  struct Case {
    const char* name;
    const char* processor;  // "%s" for the target path
    // Takes the target because include_fields needs an event whose root key is the whole dotted
    // path; the other rows ignore it.
    std::function<common::MapStr(const std::string& target)> fields;
    // 1 for the tag list and for the decoded {"x":1}, 0 for a plain value. It is subtracted from
    // the path's length, so that each row meets the bound at the same total depth.
    int nesting;    // the written value's own levels
    // False for add_tags, whose Run discards the result of adding the tags: the refusal shows in
    // the unchanged event and not as an error.
    bool reported;  // a refusal is the run's failure
  } cases[] = {
      {"add_tags", "{add_tags: {tags: [x], target: '%s'}}", [](auto&) { return common::MapStr{}; }, 1, false},
      {"copy_fields", "{copy_fields: {fields: [{from: a, to: '%s'}]}}",
       [](auto&) { return common::MapStr{{"a", 1}}; }, 0, true},
      {"rename", "{rename: {fields: [{from: a, to: '%s'}]}}", [](auto&) { return common::MapStr{{"a", 1}}; }, 0,
       true},
      {"decode_json_fields", "{decode_json_fields: {fields: [a], target: '%s'}}",
       [](auto&) { return common::MapStr{{"a", R"({"x":1})"}}; }, 1, true},
      {"decode_base64_field", "{decode_base64_field: {field: {from: a, to: '%s'}}}",
       [](auto&) { return common::MapStr{{"a", "eA=="}}; }, 0, true},
      // A whole dotted key at the root, taken into nested maps.
      {"include_fields", "{include_fields: {fields: ['%s']}}",
       [](const std::string& t) { return common::MapStr{{t, 1}}; }, 0, true},
  };
  for (const Case& c : cases) {
    // The last depth that is accepted, the first that is refused and one far beyond.
    for (int levels : {512, 513, 2101}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(levels));
      // The fields map and the maps of the path hold the value.
      const std::string target = Segments(levels - c.nesting);
      auto list = MustBuild("processors: [" + base::Sprintf(c.processor, target) + "]");
      drift::Event e;
      e.fields = c.fields(target);
      // Taken before the run, because the processor works on the event in place.
      const std::string before = Fields(e);
      RunResult r = list->Run(&e);
      ASSERT_EQ(r.event, &e);
      if (levels == 512) {
        EXPECT_FALSE(r.error) << r.error->Text();
        // Measures the result as well, so that a value silently left out cannot pass for an
        // accepted one.
        EXPECT_EQ(Nesting(e.fields.AsValue()), 512);
        continue;
      }
      // A refusal must not leave the upper maps of the path behind. The dotted key of the
      // include_fields row is a different key from "k".
      EXPECT_FALSE(e.fields.HasKey("k").value_or(true));
      if (!c.reported) {
        EXPECT_FALSE(r.error);
        EXPECT_EQ(Fields(e), before);
        continue;
      }
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Text(), HasSubstr("...: nesting deeper than 512 levels"));
    }
  }
}

TEST(CopyRename, CopyGivesTheTargetItsOwnMaps) {
  // The second processor drops to.x right after the copy; if both keys held the same map, from.x
  // would vanish with it.
  auto list = MustBuild("processors: [{copy_fields: {fields: [{from: from, to: to}]}}, {drop_fields: {fields: [to.x]}}]");
  drift::Event e = EventOf("{from: {x: 1, l: [1]}}");
  list->Run(&e);
  EXPECT_EQ(Fields(e), R"({"from":{"l":[1],"x":1},"to":{"l":[1]}})");
  auto l = e.fields.GetValue("to.l");
  // Looks one level deeper: a list inside the copied map must not be shared either, so the append
  // may not show in from.l.
  l->AsList().push_back(base::Value(2));
  EXPECT_EQ(base::ToText(*e.fields.GetValue("from.l")), "[1]");
}

// The letter é takes two bytes in UTF-8, so "héllo" has five characters but six bytes: three
// characters give "hél", two bytes end inside the é. Each shortened field adds its own "truncated"
// flag. With fail_on_error the number that cannot be cut also undoes the earlier cut of c, flag
// included.
TEST(Truncate, CharactersBytesAndFlags) {
  RunTable({
      {"characters", "[{truncate_fields: {fields: [c], max_characters: 3}}]", "{c: héllo}",
       R"({"c":"hél","log":{"flags":["truncated"]}})", ""},
      {"bytes cut inside a character", "[{truncate_fields: {fields: [c], max_bytes: 2}}]", "{c: héllo}",
       R"({"c":"h\ufffd","log":{"flags":["truncated"]}})", ""},
      {"short enough: no flag", "[{truncate_fields: {fields: [c], max_characters: 5}}]", "{c: héllo}",
       R"({"c":"héllo"})", ""},
      {"each truncated key flags again", "[{truncate_fields: {fields: [a, b], max_bytes: 1}}]", "{a: xy, b: zw}",
       R"({"a":"x","b":"z","log":{"flags":["truncated","truncated"]}})", ""},
      {"a number is skipped without fail_on_error", "[{truncate_fields: {fields: [num, c], max_bytes: 1}}]",
       "{num: 12345, c: ab}", R"({"c":"a","log":{"flags":["truncated"]},"num":12345})", ""},
      {"a number fails with fail_on_error", "[{truncate_fields: {fields: [c, num], max_bytes: 1, fail_on_error: true}}]",
       "{num: 12345, c: ab}", R"({"c":"ab","num":12345})", "value cannot be truncated: 12345"},
      {"absent key fails", "[{truncate_fields: {fields: [x], max_bytes: 1, fail_on_error: true}}]", "{}", "{}",
       "could not fetch value for key: x: key not found"},
      {"absent key ignored", "[{truncate_fields: {fields: [x], max_bytes: 1, fail_on_error: true, ignore_missing: true}}]",
       "{}", "{}", ""},
  });
  // The byte form ends inside é, which the JSON text shows as U+FFFD; the
  // field itself holds the raw byte.
  auto list = MustBuild("processors: [{truncate_fields: {fields: [c], max_bytes: 2}}]");
  // A separate event, because the table compares JSON text, which cannot tell a raw byte from a
  // replacement character.
  drift::Event e = EventOf("{c: héllo}");
  list->Run(&e);
  // The h and the first of the two bytes of é.
  EXPECT_EQ(*e.fields.GetValue("c"), base::Value("h\xC3"));
  // Characters re-encode what they keep: an invalid byte comes out as U+FFFD.
  auto chars = MustBuild("processors: [{truncate_fields: {fields: [c], max_characters: 2}}]");
  drift::Event bad;
  // The literal is split because a hex escape takes in as many hex digits as follow, and a, b and
  // c are such digits.
  bad.fields = common::MapStr{{"c", base::Value("\xFF" "abc")}};
  chars->Run(&bad);
  // The invalid byte counts as one character and a as the second. It grows from one byte to three,
  // so a character limit does not bound the bytes.
  EXPECT_EQ(*bad.fields.GetValue("c"), base::Value("\xEF\xBF\xBD" "a"));
}

// These sections must be refused when the list is built, before any event is seen. The key checks
// name the place as processors.0, the position in the list, while a value of the wrong range, such
// as max_depth: 0, fails in the unpacking and names the processor.
TEST(KeyChecks, RefusedSections) {
  struct Case {
    const char* processors;
    const char* error;
  } cases[] = {
      {"[{add_tags: {tags: [a], overwrite_keys: true}}]", "unexpected overwrite_keys option in processors.0.add_tags"},
      {"[{add_fields: {target: x}}]", "missing fields option in processors.0.add_fields"},
      {"[{drop_event: {x: 1}}]", "unexpected x option in processors.0.drop_event"},
      {"[{truncate_fields: {fields: [a]}}]",
       "missing option, select one from [max_bytes max_characters] in processors.0.truncate_fields"},
      {"[{rename: {}}]", "missing fields option in processors.0.rename"},
      {"[{decode_json_fields: {fields: [a], extra: 1}}]", "unexpected extra option in processors.0.decode_json_fields"},
      {"[{decode_base64_field: {field: {from: a}, overwrite_keys: true}}]",
       "unexpected overwrite_keys option in processors.0.decode_base64_field"},
      {"[{decompress_gzip_field: {}}]", "missing field option in processors.0.decompress_gzip_field"},
      {"[{truncate_fields: {fields: [a], max_bytes: -1}}]", "fail to unpack the truncate_fields configuration: "},
      {"[{decode_json_fields: {fields: [a], max_depth: 0}}]", "fail to unpack the decode_json_fields configuration: "},
      // Numbers no output encodes would lose every event.
      {"[{add_fields: {fields: {a: {b: [1, .inf]}}}}]",
       "fail to unpack the add_fields configuration: fields.a.b.1: +Inf is not a finite number"},
      {"[{add_labels: {labels: {k: .nan}}}]", "fail to unpack the add_fields configuration: labels.k: NaN is not a finite number"},
      // The time is no field, and no setting holds a time.
      {"[{add_fields: {target: '', fields: {'@timestamp': '2020-01-01T00:00:00Z'}}}]",
       "fail to unpack the add_fields configuration: fields.@timestamp: @timestamp is the event's time and cannot be "
       "set by a setting"},
      {"[{add_fields: {target: '@timestamp', fields: {a: 1}}}]",
       "fail to unpack the add_fields configuration: target: @timestamp is the event's time and cannot be set by a "
       "setting"},
  };
  // Only a part is compared, since some rows give just the start of a message whose reason follows
  // the colon.
  for (const Case& c : cases) EXPECT_THAT(BuildError(std::string("processors: ") + c.processors), HasSubstr(c.error));
  // The pattern accepts the two option names in either order, so the test does not depend on which
  // one the check meets first.
  EXPECT_THAT(BuildError("processors: [{truncate_fields: {fields: [a], max_bytes: 1, max_characters: 2}}]"),
              ::testing::MatchesRegex("field max_(bytes|characters) and max_(bytes|characters) are mutually exclusive "
                                      "in processors.0.truncate_fields"));
  // Keys a processor does not know and no check refuses are ignored.
  EXPECT_TRUE(Build("processors: [{rename: {fields: [], overwrite_keys: true}}, "
                    "{truncate_fields: {fields: [], max_bytes: 1, overwrite_keys: true}}, "
                    "{decompress_gzip_field: {field: {from: a, to: b}, overwrite_keys: true, when: {has_fields: [a]}}}]"));
}

// Texts are compared whole, so separators count: truncate_fields puts its limit directly after the
// last field name. drop_fields still lists type although it never drops it, and include_fields
// shows the type that it adds by itself.
TEST(Texts, StringForms) {
  struct Case {
    const char* processors;
    const char* text;
  } cases[] = {
      {"[{add_fields: {target: p, fields: {b: 1, a: x}}}]", R"(add_fields={"p":{"a":"x","b":1}})"},
      {"[{add_labels: {labels: {a: b}}}]", R"(add_fields={"labels":{"a":"b"}})"},
      // The user's values are shown masked, as their configuration is.
      {"[{add_fields: {target: p, fields: {api_token: t, db: {password: pw, port: 5}, name: x}}}]",
       R"(add_fields={"p":{"api_token":"xxxxx","db":{"password":"xxxxx","port":5},"name":"x"}})"},
      {"[{add_labels: {labels: {secret_label: s}}}]", R"(add_fields={"labels":{"secret_label":"xxxxx"}})"},
      {"[{add_tags: {tags: [a, b]}}]", "add_tags=a,b"},
      {"[{copy_fields: {fields: [{from: a, to: b}, {from: c, to: d}]}}]", "copy_fields=[{From:a To:b} {From:c To:d}]"},
      {"[{rename: {fields: [{from: a, to: b}]}}]", "rename=[{From:a To:b}]"},
      {"[{drop_event: {}}]", "drop_event"},
      {"[{drop_fields: {fields: [a, type, b]}}]", "drop_fields=a, b"},
      {"[{include_fields: {fields: [a]}}]", "include_fields=a, type"},
      {"[{truncate_fields: {fields: [message, error], max_bytes: 10}}]", "truncate_fields=message, errormax_bytes=10"},
      {"[{truncate_fields: {fields: [m], max_characters: 4}}]", "truncate_fields=mmax_characters=4"},
      {"[{decode_json_fields: {fields: [a, b]}}]", "decode_json_fields=a, b"},
      {"[{decode_base64_field: {field: {from: a, to: b}}}]", "decode_base64_field={From:a To:b}"},
      {"[{decompress_gzip_field: {field: {from: a, to: b}}}]", "decompress_gzip_fields={From:a To:b}"},
  };
  for (const Case& c : cases) EXPECT_EQ(MustBuild(std::string("processors: ") + c.processors)->String(), c.text);
  // extract_field has no registered name, so it cannot be built from a processors list and is made
  // through its constructor.
  auto extract = NewExtractField(testing::Settings("{field: a, separator: '/', index: 0, target: b}"));
  ASSERT_TRUE(extract);
  EXPECT_EQ((*extract)->String(), "extract_field=b");
}

TEST(BareConstructors, NoKeyChecksAndNoWhen) {
  // The script module's constructors read settings as they are.
  auto add = CreateAddFields(testing::Settings("{fields: {a: 1}, extra: 1}"));
  ASSERT_TRUE(add);
  // The unknown option extra is neither refused nor shown.
  EXPECT_EQ((*add)->String(), R"(add_fields={"fields":{"a":1}})");
  // The event below has no field z, so a processor that honoured this condition would leave it
  // alone; the copied b shows that it is not applied.
  auto copy = NewCopyFields(testing::Settings("{fields: [{from: a, to: b}], when: {has_fields: [z]}}"));
  ASSERT_TRUE(copy);
  drift::Event e = EventOf("{a: 1}");
  (*copy)->Run(&e);
  EXPECT_EQ(Fields(e), R"({"a":1,"b":1})");
  // The setting fields must be a list of pairs. A plain text still fails in the unpacking, which
  // these constructors do perform.
  auto bad = NewRenameFields(testing::Settings("{fields: x}"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("failed to unpack the rename configuration: "));
}

// Empty parts do not count towards the index. The text x\y\\z has the parts x, y, an empty one and
// z, so index 2 is z and 3 is out of range. The path starting with '/' likewise begins at var with
// 0, which puts the container's name at 4. A negative index does not count from the end but is out
// of range.
TEST(ExtractField, PartsAmongTheNonEmpty) {
  struct Case {
    // Written with its YAML quotes where it needs them, as it is pasted into the settings text
    // below.
    const char* separator;
    const char* text;
    int index;
    const char* want;  // nullptr: out of range
  } cases[] = {
      {"'\\'", "x\\y\\\\z", 2, "z"},
      {"'\\'", "x\\y\\\\z", 3, nullptr},
      {"'\\'", "x\\y\\\\z", -1, nullptr},
      {"/", "/var/lib/docker/containers/abc/abc-json.log", 4, "abc"},
      {"''", "héx", 1, "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = NewExtractField(testing::Settings(std::string("{field: log.file.path, target: container.id, separator: ") +
                                               c.separator + ", index: " + std::to_string(c.index) + "}"));
    ASSERT_TRUE(p) << p.error().Text();
    drift::Event e;
    // Gives the event a fields map before the path log.file.path is put into it.
    e.fields = common::MapStr{};
    ASSERT_TRUE(e.PutValue("log.file.path", base::Value(c.text)));
    RunResult r = (*p)->Run(&e);
    // The failure names the source field and is compared whole; no result is expected under the
    // target then.
    if (c.want == nullptr) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->Text(), "index is out of range for field 'log.file.path'");
    } else {
      EXPECT_FALSE(r.error);
      // The dots of the target separate keys, so the value is read back through the same path.
      EXPECT_EQ(*e.GetValue("container.id"), base::Value(c.want));
    }
  }
  auto p = NewExtractField(testing::Settings("{field: a, separator: '/', index: 0, target: b}"));
  // Two different failures: missing has no field a at all, while number has one that holds no
  // text.
  drift::Event missing, number = EventOf("{a: 1}");
  EXPECT_EQ((*p)->Run(&missing).error->Text(), "error getting field 'a' from event");
  EXPECT_EQ((*p)->Run(&number).error->Text(), "could not get a string from field 'a'");
  // A target of type is refused when the processor is made, so no event can reach a Run that would
  // overwrite it.
  auto readOnly = NewExtractField(testing::Settings("{field: a, separator: '/', index: 0, target: type}"));
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().Text(), "type is a read only field, cannot override");
}

TEST(Logging, FailedPairsAreLoggedAtDebugLevel) {
  logp::Capture logs;
  // With fail_on_error off, the run returns no error and adds no error.message, which leaves the
  // log to tell why w is absent.
  auto list = MustBuild("processors: [{copy_fields: {fail_on_error: false, fields: [{from: x, to: w}]}}]");
  drift::Event e = EventOf("{}");
  list->Run(&e);
  EXPECT_THAT(logs.Messages(),
              ::testing::Contains("Failed to copy fields in copy_fields processor: could not fetch value for key: x, "
                                  "Error: key not found"));
}

}  // namespace
}  // namespace keelson::processors::actions
