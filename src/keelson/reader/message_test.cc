#include "keelson/reader/message.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace keelson::reader {
namespace {

TEST(Message, IsEmpty) {
  Message m;
  m.content = common::streambuf::View::Copy("x");
  EXPECT_TRUE(m.IsEmpty());  // no bytes behind it
  m = Message{};
  m.bytes = 3;
  EXPECT_TRUE(m.IsEmpty());
  m.fields = std::make_shared<base::ValueMap>();
  EXPECT_TRUE(m.IsEmpty());
  (*m.fields)["a"] = 1;
  EXPECT_FALSE(m.IsEmpty());
}

TEST(Message, FieldsFlagsAndTimeline) {
  Message m;
  m.AddFields(nullptr);
  EXPECT_FALSE(m.fields);
  m.AddFields(std::make_shared<base::ValueMap>());
  ASSERT_TRUE(m.fields);
  EXPECT_TRUE(m.fields->empty());

  Message f;
  ASSERT_TRUE(f.AddFlagsWithKey("log.flags", {}));
  EXPECT_FALSE(f.fields);
  ASSERT_TRUE(f.AddFlagsWithKey("log.flags", {"truncated"}));
  ASSERT_TRUE(f.AddFlagsWithKey("log.flags", {"truncated"}));
  EXPECT_EQ(base::ToText(base::Value(*f.fields)), "map[log:map[flags:[truncated truncated]]]");

  Message bad;
  bad.fields = std::make_shared<base::ValueMap>();
  (*bad.fields)["log"] = "text";
  auto st = bad.AddFlagsWithKey("log.flags", {"truncated"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "expected map but type is string");

  Message t;
  t.AddTimeline("lineReader");
  EXPECT_FALSE(t.meta);
  EnableTimeline() = true;
  t.AddTimeline("lineReader");
  EnableTimeline() = false;
  ASSERT_TRUE(t.meta);
  ASSERT_TRUE((*t.meta)["timeline"].IsMap());
  EXPECT_TRUE((*t.meta)["timeline"].AsMap().at("lineReader").IfTime());
}

}  // namespace
}  // namespace keelson::reader
