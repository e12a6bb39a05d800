// Per-event costs of conditions and processor lists: one condition check of
// each comparing kind, and a list of five processors, each behind a `when`.

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "keelson/common/config.h"
#include "keelson/conditions/conditions.h"
#include "keelson/processors/processors.h"
#include "vine/vine.h"

namespace {

using keelson::common::MapStr;
namespace conditions = keelson::conditions;
namespace processors = keelson::processors;

// Times the check of a single condition and the run of a list of five conditional processors, both
// on one event that is built once and reused. These fields satisfy each condition used in the
// benchmarks, so the figures are those of conditions that hold and of processors that do run. A
// field changed here must keep that so: the condition benchmark reports an error if its condition
// is false, while the list benchmark checks just the number of processors.
MapStr Fields() {
  return MapStr{
      {"message", std::string(180, 'x') + " error while reading"},
      {"log", MapStr{{"level", "info"}, {"offset", std::int64_t{123456789}}}},
      {"http", MapStr{{"response", MapStr{{"status_code", 200}, {"bytes", std::uint64_t{5120}}}}}},
      {"source", MapStr{{"ip", "192.168.17.42"}}},
      {"host", MapStr{{"name", "web-01.example.internal"}}},
  };
}

// Goes from text to a config tree, to the unpacked Config and to the condition, and aborts if one
// of the steps fails, so callers need no check of their own.
conditions::ConditionPtr MustCondition(std::string_view yaml) {
  auto cfg = keelson::common::NewConfigFrom(yaml);
  conditions::Config c;
  if (!cfg || !cfg->Unpack(&c)) std::abort();
  auto cond = conditions::NewCondition(&c);
  if (!cond) std::abort();
  return *cond;
}

void BM_ConditionCheck(benchmark::State& state, const char* yaml) {
  const conditions::ConditionPtr cond = MustCondition(yaml);
  keelson::drift::Event event;
  event.fields = Fields();
  const conditions::EventValues values(event);
  // Checked once ahead of the count, as a false condition could take a shorter path and give a
  // misleading figure.
  if (!cond->Check(values)) state.SkipWithError("condition is false");
  bench::AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(cond->Check(values));
}

BENCHMARK_CAPTURE(BM_ConditionCheck, equals, "{equals: {log.level: info, http.response.status_code: 200}}");
BENCHMARK_CAPTURE(BM_ConditionCheck, contains, "{contains: {message: error}}");
// The status code is 200, so it sits on the inclusive lower bound and below 300.
BENCHMARK_CAPTURE(BM_ConditionCheck, range, "{range: {http.response.status_code.gte: 200, http.response.status_code.lt: 300}}");
// The address lies in a private range and is not loopback, so the match comes from the second
// name.
BENCHMARK_CAPTURE(BM_ConditionCheck, network, "{network: {source.ip: [loopback, private]}}");

// Reads one field in place, so the list's own cost is what is measured.
class Touch final : public processors::Processor {
 public:
  processors::RunResult Run(keelson::drift::Event* e) override {
    benchmark::DoNotOptimize(e->fields.Find("host.name"));
    return processors::RunResult::Ok(e);
  }
  std::string String() const override { return "touch"; }
};

void BM_ProcessorsRun(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static makes the registration happen once per process.
  static const bool registered = [] {
    processors::RegisterPlugin("touch", [](const keelson::common::Config&) -> base::Result<processors::ProcessorPtr> {
      return std::make_shared<Touch>();
    });
    return true;
  }();
  benchmark::DoNotOptimize(registered);
  auto root = keelson::common::NewConfigFrom(std::string_view(R"(
processors:
  - touch: {when: {equals: {log.level: info}}}
  - touch: {when: {contains: {message: error}}}
  - touch: {when: {range: {http.response.status_code.gte: 200}}}
  - touch: {when: {has_fields: [host.name]}}
  - touch: {when: {network: {source.ip: private}}}
)"));
  std::vector<vine::ConfigPtr> sections;
  if (!root || !root->Child("processors", -1)->Unpack(&sections)) std::abort();
  auto list = processors::New(processors::PluginConfig(sections.begin(), sections.end()));
  // The argument given at registration must equal the number of entries in the list above, so
  // adding a processor means changing both.
  if (!list || (*list)->All().size() != static_cast<std::size_t>(state.range(0))) std::abort();
  keelson::drift::Event event;
  event.fields = Fields();
  bench::AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize((*list)->Run(&event));
}

BENCHMARK(BM_ProcessorsRun)->Arg(5);

}  // namespace

BENCHMARK_MAIN();
