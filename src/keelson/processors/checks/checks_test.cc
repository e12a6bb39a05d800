/*
 * Runs the option checks against parsed configuration and compares the full error text. Each case
 * puts its section under processors.0.add_fields, wraps a counting constructor with its checks,
 * and calls the result. The counter shows whether construction was reached, so a refusal that came
 * too late would fail even with the right message.
 */
#include "keelson/processors/checks/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::processors::checks {
namespace {

// The smallest processor the wrapped constructor can return; the test never runs it.
class Nop final : public Processor {
 public:
  RunResult Run(drift::Event* e) override { return RunResult::Ok(e); }
  std::string String() const override { return "nop"; }
};

TEST(Checks, RefuseSectionsBeforeTheConstructorRuns) {
  struct Case {
    const char* section;  // under processors.0.add_fields
    std::vector<Check> checks;
    const char* want;  // empty: built
  };
  const Case cases[] = {
      {"{}", {RequireFields("fields")}, "missing fields option in processors.0.add_fields"},
      {"{fields: {a: 1}}", {RequireFields("fields", "target")}, "missing target option in processors.0.add_fields"},
      {"{fields: {a: 1}, target: x}", {RequireFields("fields", "target")}, ""},
      {"{fields: {a: 1}, when: {}}", {AllowedFields("fields", "when")}, ""},
      {"{fields: {a: 1}, extra: 1}", {AllowedFields("fields", "when")}, "unexpected extra option in processors.0.add_fields"},
      {"{from: a}", {MutuallyExclusiveRequiredFields("from", "fields")}, ""},
      {"{from: a, fields: b}", {MutuallyExclusiveRequiredFields("from", "fields")},
       "field from and fields are mutually exclusive in processors.0.add_fields"},
      {"{x: 1}", {MutuallyExclusiveRequiredFields("from", "fields")},
       "missing option, select one from [from fields] in processors.0.add_fields"},
      // The first failing check in the order given.
      {"{extra: 1}", {AllowedFields("fields"), RequireFields("fields")}, "unexpected extra option in processors.0.add_fields"},
      {"{extra: 1}", {RequireFields("fields"), AllowedFields("fields")}, "missing fields option in processors.0.add_fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto root = common::NewConfigFrom(std::string("processors: [{add_fields: ") + c.section + "}]");
    ASSERT_TRUE(root) << root.error().Text();
    // Walks down by key and index instead of parsing the section alone, so that Path() has the
    // full processors.0.add_fields prefix the messages are compared with.
    auto entry = root->Child("processors", 0);
    ASSERT_TRUE(entry) << entry.error().Text();
    auto section = entry->Child("add_fields", -1);
    ASSERT_TRUE(section) << section.error().Text();
    // Fresh for each case; the constructor lambda holds it by reference and is called within this
    // iteration.
    int built = 0;
    Constructor ctor = ConfigChecked(
        [&](const common::Config&) -> base::Result<ProcessorPtr> {
          ++built;
          return std::make_shared<Nop>();
        },
        c.checks);
    auto p = ctor(*section);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(p) << p.error().Text();
      EXPECT_EQ(built, 1);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.want);
      EXPECT_EQ(built, 0);
    }
  }
}

}  // namespace
}  // namespace keelson::processors::checks
