// One list of these processors shared by eight threads, as the global
// processors are shared by every client of every task. Run under
// ThreadSanitizer with the label "concurrency".

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "keelson/processors/actions/testutil_test.h"
#include "keelson/processors/add_locale/add_locale.h"
#include "keelson/processors/decode_csv_fields/decode_csv_fields.h"
#include "keelson/processors/extract_array/extract_array.h"

namespace keelson::processors::actions {
namespace {

TEST(SharedList, EightThreadsRunOneListClean) {
  extract_array::Register();
  decode_csv_fields::Register();
  add_locale::Register();
  auto list = testing::MustBuild(R"(processors:
  - decode_json_fields: {fields: [raw], target: ""}
  - rename: {fields: [{from: a, to: b}]}
  - copy_fields: {fields: [{from: b, to: c}]}
  - truncate_fields: {fields: [s], max_characters: 3, fail_on_error: true}
  - decode_base64_field: {field: {from: enc, to: dec}}
  - decode_csv_fields: {fields: {csv: parts}}
  - extract_array: {field: parts, mappings: {first: 0, second: 1}}
  - add_locale: {}
  - drop_fields: {fields: [raw, enc, csv]}
  - copy_fields: {fields: [{from: b, to: c}]}
)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        drift::Event e;
        e.fields = common::MapStr{};
        const std::string n = std::to_string(t * 1000 + i);
        e.fields.Map().emplace("raw", base::Value(R"({"a":)" + n + R"(,"s":"héllo","enc":"aGk=","csv":")" + n + ",x\"}"));
        RunResult r = list->Run(&e);
        // The last copy fails (c exists), which ends the list: the event as
        // it was before that copy, with error.message.
        const bool ok = r.error && e.fields.GetValue("b") && base::ToText(*e.fields.GetValue("b")) == n &&
                        base::ToText(*e.fields.GetValue("c")) == n && *e.fields.GetValue("s") == base::Value("hél") &&
                        *e.fields.GetValue("dec") == base::Value("hi") && *e.fields.GetValue("first") == base::Value(n) &&
                        *e.fields.GetValue("event.timezone") == base::Value("+00:00") &&
                        e.fields.GetValue("error.message") && !e.fields.GetValue("raw");
        if (!ok) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace keelson::processors::actions
