// The persistent queue's hot paths: writing events (one copy into page
// buffers in disk layout), flushing a batch as one transaction, and reading
// a batch back and acknowledging it in one clean-up transaction. On disk
// (PAGEVAULT_BENCH_DIR, an ext4 image in scripts/bench-pq) flushes and
// clean-ups are bound by their two fdatasyncs each; in memory the rates
// show what the queue costs the processor.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "pagevault/file.h"
#include "pagevault/vfs/memfile.h"
#include "pq/queue.h"

namespace {

// The three run functions here time one path each on a bench fixture that stacks a page file, a
// delegate, a queue and a writer, either on disk or in memory. open builds the stack from the
// bottom up, and the destructor takes it down from the top. Work that only keeps the queue at a
// workable size, such as acknowledging or refilling, runs between PauseTiming and ResumeTiming and
// is left out of the sync and allocation counts too. Page totals arrive separately, through an
// observer that the queue calls on flush and ACK.
constexpr std::uint32_t kPage = 4096;
constexpr std::size_t kEventSize = 200;

std::string benchDir() {
  const char* d = ::getenv("PAGEVAULT_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

// Sums the pages reported by flushes and by ACKs over the queue's whole life, set-up and paused
// work included, since nothing resets the totals.
class pageCounter final : public pq::Observer {
 public:
  void OnQueueACK(std::uint64_t, const pq::ACKStats& s) override { freed += s.Pages; }
  void OnQueueFlush(std::uint64_t, const pq::FlushStats& s) override { pages += s.Pages; }
  void OnQueueInit(std::uint64_t, std::uint32_t, std::uint64_t) override {}
  void OnQueueRead(std::uint64_t, const pq::ReadStats&) override {}
  std::uint64_t pages = 0;
  std::uint64_t freed = 0;
};

// Inside this namespace the name hides the global namespace bench, which is why the allocation
// counter is written ::bench::Allocations below.
struct bench {
  std::string path;
  std::unique_ptr<pagevault::File> file;
  std::unique_ptr<pq::Delegate> delegate;
  std::unique_ptr<pq::Queue> queue;
  std::shared_ptr<pq::Writer> writer;
  // The queue holds a pointer to this member. It would be destroyed first, being declared last, so
  // the destructor body resets the queue before any member goes.
  pageCounter pages;

  // Stops at the first step that fails and leaves the later pointers null; the destructor copes
  // with such a half-built fixture.
  bool open(bool disk) {
    pagevault::Options opts{.PageSize = kPage};
    // A placeholder error, replaced in both branches below.
    base::Result<std::unique_ptr<pagevault::File>> f = base::Unexpected(base::Error("unset"));
    if (disk) {
      path = benchDir() + "/pq-bench.dat";
      // A file left by an interrupted run would bring its old events into the counts.
      std::filesystem::remove(path);
      f = pagevault::Open(path, 0600, opts);
    } else {
      f = pagevault::OpenFile(std::make_unique<pagevault::vfs::MemFile>("bench.dat", 256 << 20), opts);
    }
    if (!f) return false;
    file = std::move(*f);
    auto d = pq::NewStandaloneDelegate(*file);
    if (!d) return false;
    delegate = std::move(*d);
    auto q = pq::Queue::New(delegate.get(), {.WriteBuffer = 1 << 20, .Observer = &pages});
    if (!q) return false;
    queue = std::move(*q);
    auto w = queue->Writer();
    if (!w) return false;
    writer = *w;
    return true;
  }
  // The order matters: the queue was given raw pointers to the delegate and the observer, and the
  // delegate was made from the file, so each user goes before what it uses. The path stays empty
  // for the memory case, where there is nothing to remove.
  ~bench() {
    writer.reset();
    if (queue) (void)queue->Close();
    queue.reset();
    delegate.reset();
    if (file) (void)file->Close();
    if (!path.empty()) {
      std::filesystem::remove(path);
      std::filesystem::remove(path + ".lock");
    }
  }
  bool write(std::int64_t n, const std::vector<std::byte>& ev) {
    for (std::int64_t i = 0; i < n; ++i) {
      if (!writer->Write(ev) || !writer->Next()) return false;
    }
    return true;
  }
  // An empty queue counts as success without calling ACK; an error from Pending gives false.
  bool ackAll() {
    auto n = queue->Pending();
    return n && (*n == 0 || queue->ACK(static_cast<std::uint64_t>(*n)));
  }
};

// A batch of n events of 200 bytes and its flush per iteration.
void runFlush(benchmark::State& state, bool disk) {
  bench b;
  if (!b.open(disk)) {
    state.SkipWithError("open failed");
    return;
  }
  const std::int64_t n = state.range(0);
  const std::vector<std::byte> ev(kEventSize, std::byte{'x'});
  // Both baselines are taken after open, so the cost of creating the file and queue is not charged
  // to the flushes.
  const pagevault::writerStats before = b.file->WriterStats();
  std::uint64_t syncsPaused = 0;
  const std::uint64_t allocs0 = ::bench::Allocations();
  std::uint64_t allocsPaused = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    // Even the largest batch, 1024 events or 204800 bytes of payload, stays under the 1 MiB
    // WriteBuffer, so the explicit Flush is what ends a batch.
    if (!b.write(n, ev) || !b.writer->Flush()) state.SkipWithError("flush failed");
    // Keep the file small: acknowledged pages come back, outside the timing.
    if (++i % 256 == 0) {
      // With n = 1024, 256 rounds leave 262144 events, 50 MiB of payload, to acknowledge here. The
      // syncs and allocations of this step are summed so that they can be subtracted after the
      // loop.
      state.PauseTiming();
      const std::uint64_t s0 = b.file->WriterStats().syncs;
      const std::uint64_t a0 = ::bench::Allocations();
      if (!b.ackAll()) state.SkipWithError("ack failed");
      syncsPaused += b.file->WriterStats().syncs - s0;
      allocsPaused += ::bench::Allocations() - a0;
      state.ResumeTiming();
    }
  }
  const double flushes = static_cast<double>(state.iterations());
  const double events = flushes * static_cast<double>(n);
  const pagevault::writerStats after = b.file->WriterStats();
  state.counters["flushes/s"] = benchmark::Counter(flushes, benchmark::Counter::kIsRate);
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(b.pages.pages), benchmark::Counter::kIsRate);
  state.counters["syncs/flush"] = static_cast<double>(after.syncs - before.syncs - syncsPaused) / flushes;
  state.counters["allocs/event"] =
      static_cast<double>(::bench::Allocations() - allocs0 - allocsPaused) / events;
  state.counters["allocs/flush"] =
      static_cast<double>(::bench::Allocations() - allocs0 - allocsPaused) / flushes;
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * static_cast<std::int64_t>(kEventSize));
}

// Writing alone: one Write and Next per event, flushed by the 1 MiB budget.
void runWrite(benchmark::State& state, bool disk) {
  bench b;
  if (!b.open(disk)) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<std::byte> ev(kEventSize, std::byte{'x'});
  std::uint64_t allocs = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = ::bench::Allocations();
    if (!b.writer->Write(ev) || !b.writer->Next()) state.SkipWithError("write failed");
    allocs += ::bench::Allocations() - a0;
    // 65536 events carry 12.5 MiB of payload. The Flush comes first so that events still in the
    // write buffer are acknowledged as well.
    if (++i % 65536 == 0) {
      state.PauseTiming();
      if (!b.writer->Flush() || !b.ackAll()) state.SkipWithError("ack failed");
      state.ResumeTiming();
    }
  }
  // Allocations of the budget flushes are included; those of the paused
  // clean-ups are not.
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kEventSize));
}

// A batch of n events read back and acknowledged per iteration; the writer
// refills outside the timing.
void runReadACK(benchmark::State& state, bool disk) {
  bench b;
  if (!b.open(disk)) {
    state.SkipWithError("open failed");
    return;
  }
  const std::int64_t n = state.range(0);
  const std::vector<std::byte> ev(kEventSize, std::byte{'x'});
  std::vector<std::byte> in(kEventSize);
  // For n = 64 the floor applies: 16384 events last 256 rounds. For n = 1024 the fill is 65536
  // events, or 64 rounds. Refills therefore stay rare.
  const std::int64_t fill = std::max<std::int64_t>(n * 64, 16384);
  if (!b.write(fill, ev) || !b.writer->Flush()) {
    state.SkipWithError("fill failed");
    return;
  }
  auto r = b.queue->Reader();
  // Events flushed but not yet read and acknowledged; it must stay at least n when a round starts,
  // or Next would run out of events.
  std::int64_t left = fill;
  std::uint64_t syncs = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    if (left < n) {
      state.PauseTiming();
      if (!b.write(fill - left, ev) || !b.writer->Flush()) state.SkipWithError("refill failed");
      left = fill;
      state.ResumeTiming();
    }
    // Sampled after the refill, so its syncs and allocations stay out of the totals.
    const std::uint64_t s0 = b.file->WriterStats().syncs;
    const std::uint64_t a0 = ::bench::Allocations();
    if (!r->Begin()) state.SkipWithError("begin failed");
    for (std::int64_t i = 0; i < n; ++i) {
      auto sz = r->Next();
      // Three cases fail here: an error from Next, no further event, and a read that is not
      // exactly 200 bytes.
      if (!sz || !sz->has_value() || r->Read(in).n != kEventSize) state.SkipWithError("read failed");
    }
    r->Done();
    if (!b.queue->ACK(static_cast<std::uint64_t>(n))) state.SkipWithError("ack failed");
    allocs += ::bench::Allocations() - a0;
    syncs += b.file->WriterStats().syncs - s0;
    left -= n;
  }
  const double acks = static_cast<double>(state.iterations());
  state.counters["acks/s"] = benchmark::Counter(acks, benchmark::Counter::kIsRate);
  state.counters["syncs/ack"] = static_cast<double>(syncs) / acks;
  state.counters["pages freed/s"] = benchmark::Counter(static_cast<double>(b.pages.freed), benchmark::Counter::kIsRate);
  state.counters["allocs/event"] = static_cast<double>(allocs) / (acks * static_cast<double>(n));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PqFlushDisk(benchmark::State& s) { runFlush(s, true); }
void BM_PqFlushMemory(benchmark::State& s) { runFlush(s, false); }
void BM_PqWriteMemory(benchmark::State& s) { runWrite(s, false); }
void BM_PqReadACKDisk(benchmark::State& s) { runReadACK(s, true); }
void BM_PqReadACKMemory(benchmark::State& s) { runReadACK(s, false); }

// Real time makes the rates count the waits for the disk, which use almost no processor time.
BENCHMARK(BM_PqFlushDisk)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PqFlushMemory)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();
// Takes no Arg because runWrite never reads state.range; one iteration is one event.
BENCHMARK(BM_PqWriteMemory)->UseRealTime();
BENCHMARK(BM_PqReadACKDisk)->Arg(64)->Arg(1024)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PqReadACKMemory)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
