// The per-event paths of autodiscover's Jolokia side: one discovery reply
// of a known agent handled (decoded, mapped by the reply schema, the
// agent's table entry refreshed); one start event turned into an input
// configuration by the hints builder; one event's configuration edited by
// the config appender. Reported: items per second and allocations per item.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "keelson/autodiscover/appenders/config/config.h"
#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/providers/jolokia/jolokia.h"
#include "marram/autodiscover/builder/hints/hints.h"

namespace {

namespace ad = keelson::autodiscover;
namespace jk = keelson::autodiscover::providers::jolokia;
namespace hints = marram::autodiscover::builder::hints;

// Set-up is done once per run, after which each iteration times a single call of the discovery,
// the hints builder or the appender. The Jolokia case replaces the network and the clock and
// empties the event channel on a side thread, which leaves HandleReply as the work measured. The
// other two cases share ContainerEvent, whose hints feed the builder and whose provider meets the
// appender's condition. The appender changes its event and so needs a new one each time, while the
// other cases reuse their input. Text that does not parse ends the program in a panic.
keelson::common::Config Yaml(const std::string& text) {
  auto c = keelson::common::NewConfigFrom(text);
  if (!c) base::Panic(c.error().Text());
  return *c;
}

// No interfaces and a clock whose waits last until stop: the probe threads
// stay idle while the benchmark hands replies in.
class NoNetwork final : public jk::Network {
 public:
  base::Result<std::vector<std::string>> Interfaces() override { return std::vector<std::string>{}; }
  base::Result<std::vector<std::string>> Addresses(const std::string&) override { return std::vector<std::string>{}; }
};

class IdleClock final : public jk::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  // The duration is ignored. As the predicate is false whatever happens, a spurious wake-up goes
  // back to waiting, and just a stop request on the token ends the wait. The mutex and the
  // condition variable can be local because nobody notifies them.
  bool Wait(std::chrono::nanoseconds, std::stop_token st) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, st, [] { return false; });
    return false;
  }
};

void BM_JolokiaReply(benchmark::State& state) {
  jk::Discovery d("jolokia", {jk::InterfaceConfig{.Name = "eth0"}},
                  jk::Platform{.network = std::make_shared<NoNetwork>(),
                               .sockets = {},
                               .clock = std::make_shared<IdleClock>()});
  d.Start();
  // Takes off whatever the discovery sends, so that no send has to wait for a reader.
  std::jthread drain([ch = d.Events()]() mutable {
    while (ch.Recv()) {
    }
  });
  const std::string reply =
      R"({"agent_id":"3f2a9c1e-host-7","agent_version":"1.7.1","secured":false,"server_product":"servlet-box",)"
      R"("server_vendor":"Example","server_version":"9.0.1","url":"http://10.0.0.7:8778/agent"})";
  const jk::InterfaceConfig entry{.Name = "eth0"};
  d.HandleReply(reply, entry, {});  // the agent is known from here on
  {
    // The block closes the allocation scope before Stop, so the shutdown is not counted.
    bench::AllocScope allocs(state);
    for (auto _ : state) d.HandleReply(reply, entry, {});
  }
  state.SetItemsProcessed(state.iterations());
  // Must come before the return: drain is destroyed ahead of d, and its destructor joins a loop
  // that ends only when Recv yields nothing.
  d.Stop();
}
BENCHMARK(BM_JolokiaReply);

// The hints are already nested and their leaves are strings: negate is the text "true", not a
// boolean, and include_lines holds two patterns in one string.
keelson::common::bus::Event ContainerEvent() {
  return keelson::common::bus::Event{
      {"start", true},
      {"provider", "docker"},
      {"id", "c1"},
      {"host", "10.0.0.5"},
      {"container", base::Value(base::ValueMap{{"id", "4b1f0c2d9e"}, {"name", "web"}})},
      {"hints", base::Value(base::ValueMap{
                    {"logs", base::Value(base::ValueMap{
                                 {"include_lines", "^ERR, ^WARN"},
                                 {"multiline", base::Value(base::ValueMap{{"pattern", "^\\["}, {"negate", "true"}})},
                                 {"processors", base::Value(base::ValueMap{
                                                    {"1", base::Value(base::ValueMap{{"add_tags", base::Value(base::ValueMap{{"tags", "web"}})}})},
                                                })},
                             })},
                })}};
}

void BM_HintsCreateConfig(benchmark::State& state) {
  auto b = hints::NewLogHints(Yaml("type: hints\n"), nullptr);
  if (!b) base::Panic(b.error().Text());
  const auto event = ContainerEvent();
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) benchmark::DoNotOptimize((*b)->CreateConfig(event));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HintsCreateConfig);

void BM_ConfigAppender(benchmark::State& state) {
  // The condition asks for provider docker, which ContainerEvent sets, so the runs measure the
  // edit and not a skipped event.
  auto a = ad::appenders::config::NewConfigAppender(
      Yaml("type: config\ncondition:\n  equals:\n    provider: docker\nconfig:\n  fields:\n    host: '${data.host}'\n"
           "  close_eof: true\n"));
  if (!a) base::Panic(a.error().Text());
  std::size_t n = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    // A fresh event per run, made outside the measured part.
    state.PauseTiming();
    auto event = ContainerEvent();
    auto cfg = ad::LiteralConfig(base::Value(base::ValueMap{
        {"paths", base::Value(base::ValueList{base::Value("/var/log/a.log")})}, {"type", "container"}}));
    event.Map().emplace("config", ad::ConfigValue(*cfg));
    // Taken after the event is built. A pause stops the clock but not the allocation count, so a
    // scope around the whole loop would include the building of the events.
    const std::uint64_t before = bench::Allocations();
    state.ResumeTiming();
    (*a)->Append(event);
    allocs += bench::Allocations() - before;
    n += ad::ConfigOf(event.Map().at("config")) ? 1 : 0;
  }
  // n grows by one for each event that still has a configuration after Append, so a single loss
  // makes the two numbers differ and fails the run.
  if (n != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an event lost its configuration");
  // The total is divided by the iterations: 3,000 allocations in 1,000 iterations are shown as 3.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigAppender);

}  // namespace

BENCHMARK_MAIN();
