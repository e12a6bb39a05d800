// One list of dissect, convert and timestamp shared by eight threads, as the
// global processors are shared by every client.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "keelson/common/config.h"
#include "keelson/common/time.h"
#include "keelson/processors/convert/convert.h"
#include "keelson/processors/dissect/dissect.h"
#include "keelson/processors/timestamp/timestamp.h"
#include "platform/thread.h"
#include "vine/vine.h"

namespace keelson::processors {
namespace {

TEST(SharedList, EightThreads) {
  convert::Register();
  dissect::Register();
  timestamp::Register();
  // The tokenizer splits date from time, and %{+ts} appends the second to the first, so dissect.ts
  // fits the timestamp layout. The status arrives as text and convert makes it a number.
  auto root = common::NewConfigFrom(R"(processors:
  - dissect: {tokenizer: "%{ts} %{+ts} %{method} %{status}"}
  - convert: {fields: [{from: dissect.status, type: long}, {from: dissect.method, to: verb}]}
  - timestamp: {field: dissect.ts, layout: "2006-01-02 15:04:05", timezone: Europe/Berlin}
)");
  ASSERT_TRUE(root) << root.error().Text();
  std::vector<vine::ConfigPtr> sections;
  ASSERT_TRUE(root->Child("processors", -1)->Unpack(&sections));
  auto list = New(PluginConfig(sections.begin(), sections.end()));
  ASSERT_TRUE(list) << list.error().Text();

  // The threads count their mismatches here, and the single check of the count comes after the
  // joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "ts-share-" + std::to_string(t);
      platform::SetThreadName(name.c_str());
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own ten statuses and its own day: thread 3 uses 130 to 139 and
        // 2024-07-04. A value leaking in from another thread's event would therefore show as a
        // mismatch.
        const int status = 100 + t * 10 + i % 10;
        // Every seventh event, starting with the first, cannot be split, so failing and passing
        // runs mix: 29 of the 200 in a thread fail.
        const bool bad = i % 7 == 0;
        drift::Event e;
        e.fields = common::MapStr{
            {"message", base::Value(bad ? std::string("garbage") : "2024-07-0" + std::to_string(1 + t) +
                                                                        " 10:00:00 GET " + std::to_string(status))}};
        RunResult r = (*list)->Run(&e);
        if (bad) {
          if (!r.error || e.fields.String().find("dissect_parsing_error") == std::string::npos) ++wrong;
          continue;
        }
        auto s = e.fields.GetValue("dissect.status");
        // Berlin is two hours ahead of UTC in July, so 10:00 local time is 08:00 in UTC.
        const std::string want = "2024-07-0" + std::to_string(1 + t) + "T08:00:00.000Z";
        if (r.error || !s || *s != base::Value(std::int64_t{status}) || common::Time(e.timestamp).String() != want ||
            !e.fields.GetValue("verb")) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace keelson::processors
