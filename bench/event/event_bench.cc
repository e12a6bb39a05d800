// A syslog event's whole life: the RFC 3164 frame parsed, its event built,
// the processing chain of a task (normalisation and a shared add_fields, as
// the agent builds it), the JSON codec, and the event freed. On one thread,
// and as the agent runs it: built on the input's thread and handed over in
// batches to the output's thread, which encodes and frees. Reported: events
// per second, CPU ns per event on each side and allocations per event (both
// threads).

#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/arena.h"
#include "keelson/common/cfgtype/timezone.h"
#include "keelson/common/config.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/publisher/event.h"
#include "keelson/publisher/processing/processing.h"
#include "marram/input/syslog/event.h"
#include "marram/input/syslog/parser.h"
#include "support/alloc_counter.h"

namespace {

namespace syslog = marram::input::syslog;
using namespace keelson;

const std::string kFrame =
    "<34>Oct 11 22:14:15 web01 sshd[4123]: Accepted publickey for alice from 192.0.2.10 port 52814 ssh2";

std::int64_t ThreadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The agent's chain for a syslog task with one shared add_fields.
processors::ProcessorPtr Chain() {
  processors::actions::Register();
  auto root = common::NewConfigWithYAML("processors:\n  - add_fields: {target: '', fields: {input: {type: syslog}}}\n",
                                        "bench");
  if (!root) std::abort();
  auto support = publisher::processing::MakeDefaultSupport(true)(drift::Info{}, logp::Logger(), *root);
  if (!support) std::abort();
  factory::ProcessingConfig cfg;
  cfg.Meta = common::MapStr();
  cfg.Fields = common::MapStr();
  auto chain = (*support)->Create(cfg, false);
  if (!chain) std::abort();
  return *chain;
}

struct Producer {
  const logp::Logger log = logp::NewLogger("syslog");
  const common::cfgtype::ZonePtr zone = common::cfgtype::LocalZone();
  const processors::ProcessorPtr chain = Chain();
  marram::inputsource::NetworkMetadata md;
  Producer() { md.RemoteAddr = platform::net::Addr{"tcp", "192.0.2.10:52814"}; }

  // As the syslog input's thread does: the burst's events come from its
  // value arena.
  bool Make(publisher::Event& out) {
    base::ArenaScope arena;
    syslog::event ev = syslog::newEvent();
    syslog::ParserRFC3164(kFrame, ev);
    if (!ev.IsValid()) return false;
    out.content = syslog::createEvent(std::move(ev), md, *zone, log);
    auto r = chain->Run(&out.content);
    return r.event != nullptr;
  }
};

void BM_SyslogEvent_OneThread(benchmark::State& state) {
  Producer p;
  auto codec = outputs::codec::json::New("8.0.0", outputs::codec::json::defaultConfig());
  std::size_t bytes = 0;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      publisher::Event e;
      if (!p.Make(e)) state.SkipWithError("event dropped");
      auto text = codec->Encode("", e.content);
      if (!text) state.SkipWithError(text.error().Text().c_str());
      bytes = text->size();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// Batches go to the consumer through a small queue, as the pipeline hands
// batches to an output worker.
class Handover {
 public:
  void Put(std::vector<publisher::Event> b) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return q_.size() < 4; });
    q_.push_back(std::move(b));
    ready_.notify_one();
  }
  bool Take(std::vector<publisher::Event>& b) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    b = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<publisher::Event>> q_;
  bool closed_ = false;
};

void BM_SyslogEvent_TwoThreads(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  Producer p;
  Handover h;
  std::int64_t consumerCPU = 0;
  std::size_t consumed = 0;
  std::jthread consumer([&] {
    auto codec = outputs::codec::json::New("8.0.0", outputs::codec::json::defaultConfig());
    const std::int64_t start = ThreadCPUNanos();
    std::vector<publisher::Event> b;
    while (h.Take(b)) {
      for (auto& e : b) {
        auto text = codec->Encode("", e.content);
        benchmark::DoNotOptimize(text);
      }
      consumed += b.size();
      b.clear();  // the batch's events are freed here, on the output's side
    }
    consumerCPU = ThreadCPUNanos() - start;
  });
  const std::uint64_t allocsBefore = bench::Allocations();
  const std::int64_t producerStart = ThreadCPUNanos();
  std::int64_t produced = 0;
  while (state.KeepRunningBatch(static_cast<benchmark::IterationCount>(batch))) {
    std::vector<publisher::Event> b(batch);
    for (auto& e : b) {
      if (!p.Make(e)) state.SkipWithError("event dropped");
    }
    h.Put(std::move(b));
    produced += static_cast<std::int64_t>(batch);
  }
  const std::int64_t producerCPU = ThreadCPUNanos() - producerStart;
  h.Close();
  consumer.join();
  const double n = static_cast<double>(produced);
  state.SetItemsProcessed(produced);
  state.counters["allocs"] = static_cast<double>(bench::Allocations() - allocsBefore) / n;
  state.counters["producer_ns"] = static_cast<double>(producerCPU) / n;
  state.counters["consumer_ns"] = static_cast<double>(consumerCPU) / n;
  state.counters["cpu_ns"] = static_cast<double>(producerCPU + consumerCPU) / n;
  if (consumed != static_cast<std::size_t>(produced)) state.SkipWithError("events lost");
}

}  // namespace

BENCHMARK(BM_SyslogEvent_OneThread);
BENCHMARK(BM_SyslogEvent_TwoThreads)->ArgName("batch")->Arg(256)->Arg(2048)->UseRealTime();
BENCHMARK_MAIN();
