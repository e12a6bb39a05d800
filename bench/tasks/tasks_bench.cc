// The cost of deciding a reload: hashing the input and output sections of
// every task in a list of 1000 typical tasks, as Reload does on each call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "keelson/common/config.h"
#include "keelson/publisher/pipeline/tasks.h"

namespace {

using keelson::common::Config;

// One task's id with its two parsed sections; the id is passed to HashConfig along with each of
// them.
struct TaskSections {
  std::string id;
  Config input;
  Config output;
};

std::vector<TaskSections> MakeTasks(int n) {
  std::vector<TaskSections> tasks;
  tasks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string id = "task-" + std::to_string(i);
    auto in = keelson::common::NewConfigFrom(
        "type: log\npaths: [/var/log/app" + std::to_string(i) +
        "/*.log, /var/log/other/*.log]\nscan_frequency: 10s\nmultiline: {pattern: '^\\d', negate: true, match: after}\n"
        "fields: {service: app, team: core}\nprocessors: [{add_tags: {tags: [a, b]}}]\n");
    auto out = keelson::common::NewConfigFrom(
        "kro:\n  endpoint: https://logs.example\n  project: p" + std::to_string(i) +
        "\n  queue: {mem: {events: 4096, flush: {min_events: 2048, timeout: 1s}}}\n");
    tasks.push_back({id, *in, *out});
  }
  return tasks;
}

void BM_HashConfig(benchmark::State& state) {
  const auto tasks = MakeTasks(static_cast<int>(state.range(0)));
  // Opened after MakeTasks, so parsing the YAML and filling the list fall outside the scope.
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    for (const TaskSections& t : tasks) {
      // The hash is not used otherwise; DoNotOptimize keeps the compiler from dropping the call.
      benchmark::DoNotOptimize(keelson::publisher::pipeline::HashConfig(t.input, t.id));
      benchmark::DoNotOptimize(keelson::publisher::pipeline::HashConfig(t.output, t.id));
    }
  }
  // An item is a task, not a hash: 10 iterations over 1000 tasks count as 10,000 items but 20,000
  // HashConfig calls.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashConfig)->ArgName("tasks")->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
