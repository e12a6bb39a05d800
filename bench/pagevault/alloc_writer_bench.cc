// The page allocator's commit steps and the page writer: what a commit
// costs before its pages reach the disk, and how many pages per second the
// writer thread moves into an in-memory target.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "pagevault/alloc.h"
#include "pagevault/writer.h"

namespace {

using namespace pagevault;

constexpr std::size_t kPage = 4096;

// Free lists of n runs; each iteration frees one page, runs fileCommitAlloc
// and fileCommitSerialize as a commit does, and rolls back so the next
// iteration finds the same lists.
void BM_CommitAllocSerialize(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  allocator a;
  a.pageSize = kPage;
  regionList data;
  for (std::size_t i = 0; i < n; ++i) data.Add({100 + 3 * i, static_cast<std::uint32_t>(1 + i % 300)});
  a.data.endMarker = 100 + 3 * n + 10;
  a.meta.endMarker = a.data.endMarker;
  a.data.list.Set(data);
  // A meta area large enough for the list pages of every size here.
  a.meta.list.Set(regionList{{a.data.endMarker, 1024}});
  a.data.endMarker += 1024;
  a.meta.endMarker = a.data.endMarker;
  a.metaTotal = 1024;
  std::uint64_t pages = 0;
  const pageCallback count = [&](PageID, std::span<const std::byte> b) -> base::Status {
    benchmark::DoNotOptimize(b.data());
    ++pages;
    return {};
  };
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    txAllocState st = a.BeginTx(false, 0);
    a.DataAllocator().Free(st, 101);
    allocCommitState cs = a.fileCommitBegin(st);
    if (!a.fileCommitAlloc(cs)) state.SkipWithError("alloc failed");
    if (!a.fileCommitSerialize(cs, count)) state.SkipWithError("serialize failed");
    a.Rollback(st);
  }
  state.counters["list_pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_CommitAllocSerialize)->Arg(10)->Arg(1000)->Arg(100000);

// A target that copies each page into memory, as the page cache would.
class memTarget final : public writable {
 public:
  explicit memTarget(std::size_t pages) : bytes_(pages * kPage) {}
  base::Status Sync(vfs::SyncFlag) override { return {}; }
  base::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override {
    std::memcpy(bytes_.data() + off, buf.data(), buf.size());
    return {buf.size(), std::nullopt};
  }

 private:
  std::vector<std::byte> bytes_;
};

// k page writes and one sync request per transaction, which waits for
// them: pages per second through the writer thread, and heap allocations
// per Schedule ("allocs" per iteration divided by k).
void BM_WriterPages(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  memTarget target(k);
  writer w(target, kPage, SyncMode::SyncData);
  w.Start();
  std::vector<std::byte> page(kPage, std::byte{0x5a});
  std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    txWriteSync rec;
    for (std::size_t i = 0; i < k; ++i) w.Schedule(rec, i, page);
    w.Sync(rec, syncDataOnly);
    if (!rec.Wait()) state.SkipWithError("write failed");
  }
  const std::uint64_t allocs = bench::Allocations() - before;
  w.Stop();
  state.counters["allocs_per_schedule"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * static_cast<std::int64_t>(k));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k * kPage));
}
BENCHMARK(BM_WriterPages)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
