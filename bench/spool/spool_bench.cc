// The spool queue's hot paths: publishing events until they are durable
// (encode, hand-over to the in-broker, one copy into page buffers, a flush
// per flush.events events or per timer), taking durable events out in
// batches and acknowledging them (a read transaction, decoding, the
// clean-up transaction), and decoding one stored record per codec. On disk (SPOOL_BENCH_DIR, an ext4 image in scripts/bench-spool)
// flushes are bound by their two fdatasyncs; without syncs the rates show
// what the spool costs the processor.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "keelson/publisher/queue/spool/record.h"
#include "keelson/publisher/queue/spool/spool.h"

namespace {

using keelson::publisher::Event;
namespace spool = keelson::publisher::queue::spool;

std::string benchDir() {
  const char* d = ::getenv("SPOOL_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

// An event whose record is about size bytes: a log line and its file.
Event sample(std::size_t size) {
  Event e;
  e.content.timestamp = base::Timestamp{1700000000123456789, 0};
  const std::size_t overhead = 150;
  e.content.fields = keelson::common::MapStr{
      {"message", std::string(size > overhead ? size - overhead : 1, 'x')},
      {"log", keelson::common::MapStr{{"offset", std::int64_t{123456}}, {"file.path", "/var/log/app/app.log"}}.AsValue()},
      {"host", "bench-host"}};
  e.flags = keelson::publisher::GuaranteedSend;
  return e;
}

// Args: record size, flush.events, data sync (1) or none (0).
void BM_SpoolPublish(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto flushEvents = static_cast<std::uint64_t>(state.range(1));
  const bool sync = state.range(2) != 0;
  const std::string path = benchDir() + "/spool-bench.dat";
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".lock");
  spool::Settings s;
  s.File.MaxSize = 0;  // unbounded: the run never waits for an output
  s.File.PageSize = 4096;
  s.File.Prealloc = false;
  s.File.Sync = sync ? pagevault::SyncMode::SyncData : pagevault::SyncMode::SyncNone;
  s.WriteFlushEvents = flushEvents;
  s.WriteFlushTimeout = std::chrono::milliseconds(100);
  auto q = spool::NewSpool(keelson::logp::Logger(), path, s);
  if (!q) {
    state.SkipWithError(q.error().Text().c_str());
    return;
  }
  std::atomic<std::int64_t> acked{0};
  keelson::publisher::queue::ProducerConfig cfg;
  cfg.ACK = [&](int n) { acked.fetch_add(n, std::memory_order_relaxed); };
  auto p = (*q)->Producer(cfg);
  const Event ev = sample(size);
  std::int64_t n = 0;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      Event e = ev;
      if (!p->Publish(std::move(e))) {
        state.SkipWithError("publish refused");
        break;
      }
      ++n;
    }
    // Counted once durable.
    while (acked.load(std::memory_order_relaxed) < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(size));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(n * static_cast<std::int64_t>(size)) / 1e6, benchmark::Counter::kIsRate);
  (void)(*q)->Close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".lock");
}

// Enough events for a steady rate, few enough that a run stays well below
// a gigabyte and a synced run below a few seconds.
void publishArgs(benchmark::internal::Benchmark* b) {
  for (int size : {200, 2048, 20480}) {
    for (int flush : {1, 16384}) {
      for (int sync : {1, 0}) b->Args({size, flush, sync});
    }
  }
}
BENCHMARK(BM_SpoolPublish)->Apply(publishArgs)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// Args: record size, batch size. The file is refilled, untimed, whenever
// fewer events than a batch are left; allocations are counted per event
// taken, the refills' left out.
void BM_SpoolConsume(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int batchSize = static_cast<int>(state.range(1));
  const std::string path = benchDir() + "/spool-consume-bench.dat";
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".lock");
  spool::Settings s;
  s.File.MaxSize = 0;
  s.File.PageSize = 4096;
  s.File.Prealloc = false;
  s.File.Sync = pagevault::SyncMode::SyncNone;
  s.WriteFlushEvents = 16384;
  s.WriteFlushTimeout = std::chrono::milliseconds(10);
  auto q = spool::NewSpool(keelson::logp::Logger(), path, s);
  if (!q) {
    state.SkipWithError(q.error().Text().c_str());
    return;
  }
  std::atomic<std::int64_t> acked{0};
  keelson::publisher::queue::ProducerConfig cfg;
  cfg.ACK = [&](int n) { acked.fetch_add(n, std::memory_order_relaxed); };
  auto p = (*q)->Producer(cfg);
  auto c = (*q)->Consumer();
  const Event ev = sample(size);
  constexpr std::int64_t kFill = 50000;
  std::int64_t published = 0, left = 0, taken = 0;
  std::uint64_t fillAllocs = 0;
  const std::uint64_t start = bench::Allocations();
  for (auto _ : state) {
    if (left < batchSize) {
      state.PauseTiming();
      const std::uint64_t before = bench::Allocations();
      for (std::int64_t i = 0; i < kFill; ++i) (void)p->Publish(Event(ev));
      published += kFill;
      while (acked.load(std::memory_order_relaxed) < published) std::this_thread::sleep_for(std::chrono::microseconds(50));
      left += kFill;
      fillAllocs += bench::Allocations() - before;
      state.ResumeTiming();
    }
    auto b = c->Get(batchSize);
    if (!b) {
      state.SkipWithError(b.error().Text().c_str());
      break;
    }
    const auto got = static_cast<std::int64_t>((*b)->Events().size());
    benchmark::DoNotOptimize((*b)->Events().data());
    (*b)->ACK();
    taken += got;
    left -= got;
  }
  state.SetItemsProcessed(taken);
  state.counters["allocs/event"] =
      static_cast<double>(bench::Allocations() - start - fillAllocs) / static_cast<double>(std::max<std::int64_t>(taken, 1));
  (void)c->Close();
  (void)(*q)->Close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".lock");
}
BENCHMARK(BM_SpoolConsume)->Args({200, 64})->Args({200, 2048})->Args({2048, 512})->UseRealTime()->MinTime(1.0);

// Arg: codec id.
void BM_DecodeEntry(benchmark::State& state) {
  const auto codec = static_cast<spool::codecID>(state.range(0));
  auto enc = spool::encoder::New(codec);
  if (!enc) {
    state.SkipWithError(enc.error().Text().c_str());
    return;
  }
  auto rec = (*enc)->encode(sample(200));
  if (!rec) {
    state.SkipWithError(rec.error().Text().c_str());
    return;
  }
  const std::vector<std::byte> bytes(rec->begin(), rec->end());
  spool::decoder dec;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      auto buf = dec.Buffer(bytes.size());
      std::memcpy(buf.data(), bytes.data(), bytes.size());
      auto e = dec.Decode();
      if (!e) {
        state.SkipWithError(e.error().Text().c_str());
        break;
      }
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeEntry)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
