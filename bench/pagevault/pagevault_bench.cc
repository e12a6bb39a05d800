// The paged file's hot paths below the transactions: taking and returning
// free pages, writing and reading the stored free lists at commit and open,
// the meta page checksum, the transaction lock record and page writes
// through the file layer.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "pagevault/freelist.h"
#include "pagevault/layout.h"
#include "pagevault/lock.h"
#include "pagevault/vfs/posix.h"

namespace {

using namespace pagevault;

// A free list of n runs of 4 pages with gaps of 1 between them.
freelist fragmented(std::size_t n) {
  freelist f;
  for (std::size_t i = 0; i < n; ++i) f.AddRegion(2 + 5 * i, 4);
  return f;
}

// One allocation of 8 pages from the lowest runs and their return, as a
// transaction takes data pages and a commit frees them.
void BM_FreelistAllocFree(benchmark::State& state) {
  freelist f = fragmented(static_cast<std::size_t>(state.range(0)));
  std::vector<region> taken;
  taken.reserve(16);
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    taken.clear();
    f.AllocRegionsWith(allocFromBeginning, 8, [&](PageID id, std::uint32_t c) { taken.push_back({id, c}); });
    for (const region& r : taken) f.AddRegion(r.id, r.count);
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_FreelistAllocFree)->Arg(16)->Arg(1000)->Arg(100000);

// The stored free list of n regions written into list pages and read back.
void BM_FreeListsWriteRead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPage = 4096;
  regionList data;
  for (std::size_t i = 0; i < n; ++i) data.Add({100 + 3 * i, static_cast<std::uint32_t>(1 + i % 300)});
  const std::size_t pages = n / ((kPage - 12) / 12) + 2;
  const regionList listPages{{50, static_cast<std::uint32_t>(pages)}};
  std::vector<std::byte> file((50 + pages) * kPage);
  const pageCallback store = [&](PageID id, std::span<const std::byte> b) -> base::Status {
    std::copy(b.begin(), b.end(), file.begin() + static_cast<std::ptrdiff_t>(id * kPage));
    return {};
  };
  const pageAccess access = [&](PageID id) -> std::span<const std::byte> {
    if ((id + 1) * kPage > file.size()) return {};
    return std::span(file).subspan(id * kPage, kPage);
  };
  std::uint64_t seen = 0;
  const storedRegionCallback count = [&](bool, PageID, std::uint32_t) { ++seen; };
  bench::AllocScope allocs(state);
  for (auto _ : state) {
    if (!writeFreeLists(listPages, kPage, {}, store, data)) state.SkipWithError("write failed");
    if (!readFreeList(access, 50, 1 << 30, count)) state.SkipWithError("read failed");
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_FreeListsWriteRead)->Arg(10)->Arg(1000)->Arg(100000);

void BM_MetaPageFinalizeValidate(benchmark::State& state) {
  metaPage m;
  m.Init(0, 4096, 0);
  std::uint64_t txid = 0;
  for (auto _ : state) {
    m.txid.Set(++txid);
    m.Finalize();
    benchmark::DoNotOptimize(m.Validate().has_value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetaPageFinalizeValidate);

// Begin and end of a read-only transaction's lock, alone and with readers
// on other threads.
void BM_SharedLockUnlock(benchmark::State& state) {
  static lock* l = nullptr;
  if (state.thread_index() == 0) l = new lock;
  for (auto _ : state) {
    l->Shared().Lock();
    l->Shared().Unlock();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete l;
    l = nullptr;
  }
}
BENCHMARK(BM_SharedLockUnlock)->Threads(1)->Threads(4);

// One page written through the file layer, as the writer thread does per
// page; the file is rewritten in place, so the page cache absorbs it.
void BM_PosixWriteAtPage(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "pagevault-bench-XXXXXX";
  std::string tmpl = dir;
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = tmpl + "/bench.dat";
  {
    auto f = vfs::Open(path, 0600);
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      return;
    }
    std::vector<std::byte> page(4096, std::byte{0x42});
    std::int64_t off = 0;
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      base::IoResult r = (*f)->WriteAt(page, off);
      if (r.err) state.SkipWithError("write failed");
      off = (off + 4096) % (256 * 4096);
    }
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_PosixWriteAtPage);

}  // namespace
BENCHMARK_MAIN();
