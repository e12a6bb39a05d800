// Commits of the paged file: each changes n pages of a file whose pages all
// exist, so every commit moves pages into write-ahead replacements or back
// home and writes the meta page. On disk (PAGEVAULT_BENCH_DIR, an ext4 image
// in scripts/bench-pagevault) the rate is bound by its two fdatasyncs; in
// memory it shows what a commit costs the processor.

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/alloc_counter.h"
#include "pagevault/file.h"
#include "pagevault/tx.h"
#include "pagevault/vfs/memfile.h"

namespace {

using namespace pagevault;

constexpr std::uint32_t kPage = 4096;

std::string benchDir() {
  const char* d = ::getenv("PAGEVAULT_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

std::vector<PageID> makePages(File& f, std::size_t n, std::vector<std::vector<std::byte>>& bufs) {
  std::vector<PageID> ids;
  auto tx = f.Begin();
  auto pages = tx->AllocN(static_cast<std::int64_t>(n));
  for (Page* p : *pages) {
    (void)p->SetBytes(bufs[0]);
    ids.push_back(p->ID());
  }
  (void)tx->Commit();
  return ids;
}

void runCommits(benchmark::State& state, File& f) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::byte>> bufs(2, std::vector<std::byte>(kPage, std::byte{7}));
  const std::vector<PageID> ids = makePages(f, n, bufs);
  const writerStats before = f.WriterStats();
  std::uint64_t i = 0;
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      auto tx = f.BeginWith({.WALLimit = 3});
      for (PageID id : ids) {
        auto p = tx->GetPage(id);
        if (!p || !(*p)->SetBytes(bufs[i & 1])) state.SkipWithError("page");
      }
      if (!tx->Commit()) state.SkipWithError("commit failed");
      ++i;
    }
  }
  const writerStats after = f.WriterStats();
  const double commits = static_cast<double>(state.iterations());
  state.counters["commits/s"] = benchmark::Counter(commits, benchmark::Counter::kIsRate);
  state.counters["syncs/commit"] = static_cast<double>(after.syncs - before.syncs) / commits;
  state.counters["writes/commit"] = static_cast<double>(after.writes - before.writes) / commits;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_CommitDisk(benchmark::State& state) {
  const std::string path = benchDir() + "/commit-bench.dat";
  std::filesystem::remove(path);
  {
    auto f = Open(path, 0600, {.PageSize = kPage});
    if (!f) {
      state.SkipWithError("open failed");
      return;
    }
    runCommits(state, **f);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".lock");
}
BENCHMARK(BM_CommitDisk)->Arg(1)->Arg(4)->Arg(64)->UseRealTime()->MinTime(2);

void BM_CommitMemory(benchmark::State& state) {
  auto f = OpenFile(std::make_unique<vfs::MemFile>("bench.dat", 64 << 20), {.PageSize = kPage});
  if (!f) {
    state.SkipWithError("open failed");
    return;
  }
  runCommits(state, **f);
}
BENCHMARK(BM_CommitMemory)->Arg(1)->Arg(4)->Arg(64)->UseRealTime();

}  // namespace
