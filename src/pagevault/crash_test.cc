// The paged file across power cuts: a file layer that keeps a durable image
// beside the writes not yet synced "crashes" at a chosen sync, keeping a
// random subset of those writes, each torn at 512-byte sectors. Random
// transactions run until the crash; the reopened file must hold exactly the
// last commit that returned or the one that was being made, page for page.

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "pagevault/file.h"
#include "pagevault/testsupport.h"
#include "pagevault/tx.h"
#include "platform/syserror.h"

namespace pagevault {
namespace {

constexpr std::size_t kSector = 512;

// What survives of the file: shared by every opening of one run.
struct disk {
  std::vector<std::byte> durable;
};

class powerLossFile final : public vfs::File {
 public:
  struct Plan {
    int crashAtSync = -1;  // the sync that crashes (1-based), -1 never
    int failAtSync = -1;   // a sync that fails and loses part of its writes
    bool tearMeta0 = false;  // a meta page write at offset 0 that survives is garbled
  };

  powerLossFile(disk& d, std::size_t capacity, Plan plan, std::uint64_t seed)
      : disk_(d), plan_(plan), rng_(seed), data_(d.durable) {
    data_.reserve(std::max(capacity, data_.size()));
  }

  base::Status Close() override { return {}; }
  base::Status Lock(bool, bool) override { return {}; }
  base::Status Unlock() override { return {}; }
  const std::string& Name() const override { return name_; }

  base::Result<std::span<const std::byte>> MMap(std::size_t size) override {
    std::lock_guard g(mu_);
    if (size == 0 || size > data_.size()) return base::Unexpected(sysErr("file/mmap", EINVAL));
    return std::span<const std::byte>(data_.data(), size);
  }
  base::Status MUnmap(std::span<const std::byte>) override { return {}; }

  base::IoResult ReadAt(std::span<std::byte> buf, std::int64_t off) override {
    std::lock_guard g(mu_);
    const auto o = static_cast<std::size_t>(off);
    const std::size_t n = o >= data_.size() ? 0 : std::min(buf.size(), data_.size() - o);
    if (n > 0) std::memcpy(buf.data(), data_.data() + o, n);
    if (n < buf.size()) return {n, base::ErrEOF()};
    return {n, std::nullopt};
  }
  base::Result<std::int64_t> Size() override {
    std::lock_guard g(mu_);
    return static_cast<std::int64_t>(data_.size());
  }

  base::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override {
    std::lock_guard g(mu_);
    if (crashed_) return {0, sysErr("file/write", EIO)};
    const std::size_t end = static_cast<std::size_t>(off) + buf.size();
    if (end > data_.capacity()) return {0, sysErr("file/write", ENOSPC)};
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + off, buf.data(), buf.size());
    pending_.push_back({off, std::vector<std::byte>(buf.begin(), buf.end())});
    return {buf.size(), std::nullopt};
  }

  // Length changes reach the disk at once; pending writes past a cut go.
  base::Status Truncate(std::int64_t size) override {
    std::lock_guard g(mu_);
    if (crashed_) return base::Unexpected(sysErr("file/truncate", EIO));
    const auto n = static_cast<std::size_t>(size);
    if (n > data_.capacity()) return base::Unexpected(sysErr("file/truncate", ENOSPC));
    data_.resize(n);
    disk_.durable.resize(n);
    for (auto& w : pending_) {
      if (static_cast<std::size_t>(w.off) >= n) {
        w.bytes.clear();
      } else if (w.off + w.bytes.size() > n) {
        w.bytes.resize(n - static_cast<std::size_t>(w.off));
      }
    }
    return {};
  }
  base::Status Allocate(std::int64_t size) override {
    std::lock_guard g(mu_);
    if (static_cast<std::size_t>(size) <= data_.size()) return {};
    if (static_cast<std::size_t>(size) > data_.capacity()) return base::Unexpected(sysErr("file/allocate", ENOSPC));
    data_.resize(static_cast<std::size_t>(size));
    disk_.durable.resize(static_cast<std::size_t>(size));
    return {};
  }

  base::Status Sync(vfs::SyncFlag) override {
    std::lock_guard g(mu_);
    if (crashed_) return base::Unexpected(sysErr("file/sync", EIO));
    ++syncs_;
    if (syncs_ == plan_.crashAtSync) {
      crashed_ = true;
      applySome();
      return base::Unexpected(sysErr("file/sync", EIO));
    }
    if (syncs_ == plan_.failAtSync) {
      // Some writes reached the disk, the others are lost, while the
      // process still sees them.
      applySome();
      return base::Unexpected(sysErr("file/sync", EIO));
    }
    for (const auto& w : pending_) apply(w.off, w.bytes);
    pending_.clear();
    return {};
  }

  bool Crashed() const {
    std::lock_guard g(mu_);
    return crashed_;
  }
  // The disk as a crash now would leave it.
  void CrashNow() {
    std::lock_guard g(mu_);
    if (!crashed_) applySome();
    crashed_ = true;
  }

 private:
  struct write {
    std::int64_t off;
    std::vector<std::byte> bytes;
  };

  static base::Error sysErr(const char* op, int code) {
    return vfs::wrapErr(op, "crash.dat", platform::SysError("", "", code));
  }

  void apply(std::int64_t off, std::span<const std::byte> b) {
    const std::size_t end = static_cast<std::size_t>(off) + b.size();
    if (end > disk_.durable.size()) disk_.durable.resize(end);
    std::memcpy(disk_.durable.data() + off, b.data(), b.size());
  }

  // A random subset of the pending writes, each cut into random sectors.
  void applySome() {
    std::bernoulli_distribution keep(0.5);
    for (const auto& w : pending_) {
      if (w.bytes.empty() || !keep(rng_)) continue;
      if (w.off == 0 && w.bytes.size() == metaPageHeaderSize && plan_.tearMeta0) {
        // A commit's meta page 0 garbled, its page size included. (A new
        // file's first write, garbled, would be damage no one can tell from
        // any other: such a file is refused.)
        std::vector<std::byte> torn = w.bytes;
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, torn.size() - 1)(rng_);
        for (std::size_t i = n; i < torn.size(); ++i) torn[i] = static_cast<std::byte>(rng_());
        apply(0, torn);
        continue;
      }
      for (std::size_t s = 0; s < w.bytes.size(); s += kSector) {
        if (!keep(rng_)) continue;
        const std::size_t n = std::min(kSector, w.bytes.size() - s);
        apply(w.off + static_cast<std::int64_t>(s), std::span(w.bytes).subspan(s, n));
      }
    }
    pending_.clear();
  }

  disk& disk_;
  const Plan plan_;
  std::mt19937_64 rng_;
  mutable std::mutex mu_;
  std::vector<std::byte> data_;
  std::vector<write> pending_;
  int syncs_ = 0;
  bool crashed_ = false;
  const std::string name_ = "crash.dat";
};

// The state the workload keeps in the file: slot -> (page, version), in the
// root page; every slot page is filled from its slot and version.
using model = std::map<std::uint32_t, std::pair<PageID, std::uint64_t>>;
constexpr std::uint64_t kRootMagic = 0x3148534152435650ULL;

std::uint64_t word(std::uint32_t slot, std::uint64_t version, std::size_t i) {
  std::uint64_t x = (std::uint64_t{slot} << 40) ^ (version << 12) ^ i;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

std::vector<std::byte> slotPage(std::size_t ps, std::uint32_t slot, std::uint64_t version) {
  std::vector<std::byte> b(ps);
  for (std::size_t i = 0; i < ps / 8; ++i) U64le::Store(std::span(b).subspan(8 * i, 8), word(slot, version, i));
  return b;
}

std::vector<std::byte> rootPage(std::size_t ps, std::uint64_t commit, const model& m) {
  std::vector<std::byte> b(ps);
  U64le::Store(std::span(b).subspan(0, 8), kRootMagic);
  U64le::Store(std::span(b).subspan(8, 8), commit);
  U32le::Store(std::span(b).subspan(16, 4), static_cast<std::uint32_t>(m.size()));
  std::size_t off = 20;
  for (const auto& [slot, pv] : m) {
    U32le::Store(std::span(b).subspan(off, 4), slot);
    U64le::Store(std::span(b).subspan(off + 4, 8), pv.first);
    U64le::Store(std::span(b).subspan(off + 12, 8), pv.second);
    off += 20;
  }
  return b;
}

struct readBack {
  std::uint64_t commit = 0;
  model m;
};

// The state a file holds; fails the test on any inconsistency.
std::optional<readBack> readState(File& f, std::string& why) {
  auto tx = f.BeginReadonly();
  if (!tx) {
    why = txerr::Report(tx.error(), true);
    return std::nullopt;
  }
  readBack out;
  auto root = tx->RootPage();
  if (!root) {
    why = txerr::Report(root.error(), true);
    return std::nullopt;
  }
  if (*root == nullptr) return out;
  auto b = (*root)->Bytes();
  if (!b) {
    why = txerr::Report(b.error(), true);
    return std::nullopt;
  }
  if (U64le::Load(b->subspan(0, 8)) != kRootMagic) {
    why = "root page damaged";
    return std::nullopt;
  }
  out.commit = U64le::Load(b->subspan(8, 8));
  const std::uint32_t n = U32le::Load(b->subspan(16, 4));
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto e = b->subspan(20 + 20 * i, 20);
    out.m[U32le::Load(e.subspan(0, 4))] = {U64le::Load(e.subspan(4, 8)), U64le::Load(e.subspan(12, 8))};
  }
  for (const auto& [slot, pv] : out.m) {
    auto p = tx->GetPage(pv.first);
    if (!p) {
      why = txerr::Report(p.error(), true);
      return std::nullopt;
    }
    auto c = (*p)->Bytes();
    if (!c) {
      why = txerr::Report(c.error(), true);
      return std::nullopt;
    }
    if (!std::equal(c->begin(), c->end(), slotPage(c->size(), slot, pv.second).begin())) {
      why = "slot " + std::to_string(slot) + " page " + std::to_string(pv.first) + " holds other contents";
      return std::nullopt;
    }
  }
  return out;
}

// Random transactions on f, from state cur. history gets every committed
// state; attempted the state of the commit in progress when it failed.
void workload(File& f, std::mt19937_64& rng, std::uint64_t& commit, model& cur, std::map<std::uint64_t, model>& history,
              std::optional<std::pair<std::uint64_t, model>>& attempted, int count) {
  const std::size_t ps = f.PageSize();
  for (int i = 0; i < count; ++i) {
    const bool small = rng() % 4 == 0;
    auto tx = f.BeginWith({.WALLimit = small ? 3u : 0u});
    if (!tx) return;  // a broken file takes no more writes
    std::deque<std::vector<std::byte>> bufs;
    model next = cur;
    std::uint32_t slotNo = next.empty() ? 0 : next.rbegin()->first + 1;
    bool ok = true;
    const int ops = 1 + static_cast<int>(rng() % 5);
    for (int o = 0; o < ops && ok; ++o) {
      const unsigned what = rng() % 10;
      if (what < 3 || next.empty()) {
        if (next.size() >= 40) continue;
        auto p = tx->Alloc();
        if (!p) {
          ok = false;
          break;
        }
        const std::uint32_t slot = slotNo++;
        next[slot] = {(*p)->ID(), commit + 1};
        ok = bool((*p)->SetBytes(bufs.emplace_back(slotPage(ps, slot, commit + 1))));
      } else if (what < 8) {
        auto it = std::next(next.begin(), static_cast<long>(rng() % next.size()));
        auto p = tx->GetPage(it->second.first);
        if (!p || (*p)->Dirty() || !(*p)->Writable()) continue;
        it->second.second = commit + 1;
        ok = bool((*p)->SetBytes(bufs.emplace_back(slotPage(ps, it->first, commit + 1))));
      } else {
        auto it = std::next(next.begin(), static_cast<long>(rng() % next.size()));
        auto p = tx->GetPage(it->second.first);
        if (!p || (*p)->Dirty()) continue;
        ok = bool((*p)->Free());
        next.erase(it);
      }
    }
    if (!ok || rng() % 10 == 0) {
      (void)tx->Rollback();
      continue;
    }
    // The root moves with every commit, through replacements and back.
    Page* root = nullptr;
    if (tx->Root() >= 2) {
      auto r = tx->RootPage();
      if (r && *r && !(*r)->Dirty()) root = *r;
    }
    if (root == nullptr) {
      auto r = tx->Alloc();
      if (!r) {
        (void)tx->Rollback();
        continue;
      }
      if (tx->Root() >= 2) {
        auto old = tx->RootPage();
        if (old && *old && !(*old)->Dirty()) (void)(*old)->Free();
      }
      root = *r;
      tx->SetRoot(root->ID());
    }
    if (!root->SetBytes(bufs.emplace_back(rootPage(ps, commit + 1, next)))) {
      (void)tx->Rollback();
      continue;
    }
    attempted = std::pair{commit + 1, next};
    if (tx->Commit()) {
      ++commit;
      cur = next;
      history[commit] = cur;
      attempted.reset();
    } else if (f.Broken()) {
      return;
    }
  }
}

TEST(PowerLoss, ReopensToTheLastOrTheCommitInProgress) {
  std::mt19937_64 seeds(20261219);
  int runs = 0, transactions = 0, landedInProgress = 0, tornPage0 = 0, zeroedStart = 0, failedSyncs = 0;
  for (int run = 0; run < 300; ++run) {
    const std::uint64_t seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const std::size_t ps = rng() % 2 ? 1024 : 4096;
    const bool prealloc = rng() % 3 == 0;
    Options opts{.MaxSize = prealloc ? 512 * ps : 0,
                 .PageSize = static_cast<std::uint32_t>(ps),
                 .InitMetaArea = static_cast<std::uint32_t>(rng() % 2 ? 2 : 0),
                 .Prealloc = prealloc};
    const std::size_t capacity = 600 * ps;
    disk d;

    // A first life that starts from nothing and reaches some commits.
    std::uint64_t commit = 0;
    model cur;
    std::map<std::uint64_t, model> history{{0, {}}};
    std::optional<std::pair<std::uint64_t, model>> attempted;
    powerLossFile::Plan plan;
    const int life = 2 + static_cast<int>(rng() % 12);
    plan.crashAtSync = 1 + static_cast<int>(rng() % (2 * life + 1));
    if (rng() % 3 == 0) plan.failAtSync = 1 + static_cast<int>(rng() % (2 * life + 1));
    plan.tearMeta0 = rng() % 4 == 0;
    {
      auto pf = std::make_unique<powerLossFile>(d, capacity, plan, rng());
      powerLossFile* raw = pf.get();
      auto f = OpenFile(std::move(pf), opts);
      // Only the new file's syncs (two with a meta area) can fail the
      // opening; the file layer is gone with it, its disk kept.
      if (f) {
        workload(**f, rng, commit, cur, history, attempted, life);
        transactions += life;
        raw->CrashNow();
        (void)(*f)->Close();
      } else {
        ASSERT_TRUE((plan.crashAtSync >= 1 && plan.crashAtSync <= 2) || (plan.failAtSync >= 1 && plan.failAtSync <= 2)) << txerr::Report(f.error(), true);
      }
    }
    if (plan.failAtSync > 0 && plan.failAtSync < plan.crashAtSync) ++failedSyncs;
    // What the second life starts from: a page 0 that does not validate
    // (torn: page 1 must be found by its own page size), or a zeroed start
    // of a file whose creation did not finish.
    if (d.durable.size() >= metaPageHeaderSize && !metaPage::From(d.durable).Validate()) {
      const bool zero = std::all_of(d.durable.begin(), d.durable.begin() + metaPageHeaderSize,
                                    [](std::byte b) { return b == std::byte{0}; });
      ++(zero ? zeroedStart : tornPage0);
    }

    // The second life must find one of the two states and work on from it.
    powerLossFile::Plan none;
    auto f = OpenFile(std::make_unique<powerLossFile>(d, capacity, none, rng()), opts);
    ASSERT_TRUE(f) << f.error().Message() << " / " << txerr::Report(f.error(), true) << " / plan " << plan.crashAtSync
                   << " " << plan.failAtSync << " " << plan.tearMeta0 << " ps " << ps << " prealloc " << prealloc;
    std::string why;
    auto st = readState(**f, why);
    ASSERT_TRUE(st) << why;
    const bool last = st->commit == commit && st->m == cur;
    const bool inProgress = attempted && st->commit == attempted->first && st->m == attempted->second;
    ASSERT_TRUE(last || inProgress) << "found commit " << st->commit << ", last " << commit;
    if (!last) ++landedInProgress;
    commit = st->commit;
    cur = st->m;
    attempted.reset();
    workload(**f, rng, commit, cur, history, attempted, 8);
    transactions += 8;
    auto again = readState(**f, why);
    ASSERT_TRUE(again) << why;
    EXPECT_EQ(again->commit, commit);
    EXPECT_EQ(again->m, cur);
    ASSERT_TRUE((*f)->Close());
    ++runs;
  }
  RecordProperty("transactions", transactions);
  EXPECT_EQ(runs, 300);
  // The plans reach every kind of end.
  EXPECT_GT(landedInProgress, 0);
  EXPECT_GT(tornPage0, 0);
  EXPECT_GT(zeroedStart, 0);
  EXPECT_GT(failedSyncs, 0);
}


TEST(PowerLoss, AMaxSizeChangeReopensToTheOldOrTheNewSize) {
  std::mt19937_64 seeds(62);
  constexpr std::size_t ps = 1024;
  const std::size_t capacity = 2048 * ps;
  int oldSize = 0, newSize = 0;
  for (int run = 0; run < 120; ++run) {
    const std::uint64_t seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    disk d;
    std::uint64_t commit = 0;
    model cur;
    std::map<std::uint64_t, model> history{{0, {}}};
    std::optional<std::pair<std::uint64_t, model>> attempted;
    const std::uint64_t created = 1024 * ps;
    const Options base{.MaxSize = created, .PageSize = ps, .InitMetaArea = 4};
    {
      auto f = OpenFile(std::make_unique<powerLossFile>(d, capacity, powerLossFile::Plan{}, rng()), base);
      ASSERT_TRUE(f);
      workload(**f, rng, commit, cur, history, attempted, 10);
      ASSERT_FALSE(attempted);
      ASSERT_TRUE((*f)->Close());
    }
    // A shrink (maybe with the release of free pages), a grow or a change
    // to unbounded, cut by a crash at one of its syncs.
    const std::uint64_t sizes[] = {128 * ps, 512 * ps, 1536 * ps, 0};
    const std::uint64_t target = sizes[rng() % 4];
    powerLossFile::Plan plan;
    plan.crashAtSync = 1 + static_cast<int>(rng() % 4);
    {
      auto pf = std::make_unique<powerLossFile>(d, capacity, plan, rng());
      powerLossFile* raw = pf.get();
      auto f = OpenFile(std::move(pf), {.Flags = FlagUpdMaxSize, .MaxSize = target});
      if (f) {
        raw->CrashNow();
        (void)(*f)->Close();
      }
    }
    auto f = OpenFile(std::make_unique<powerLossFile>(d, capacity, powerLossFile::Plan{}, rng()), {});
    ASSERT_TRUE(f) << txerr::Report(f.error(), true);
    const std::uint64_t stored = (*f)->ActiveMeta().maxSize.Get();
    ASSERT_TRUE(stored == created || stored == target) << stored;
    ++(stored == created ? oldSize : newSize);
    std::string why;
    auto st = readState(**f, why);
    ASSERT_TRUE(st) << why;
    EXPECT_EQ(st->commit, commit);
    EXPECT_EQ(st->m, cur);
    // The file works on from there.
    workload(**f, rng, commit, cur, history, attempted, 4);
    auto again = readState(**f, why);
    ASSERT_TRUE(again) << why;
    EXPECT_EQ(again->m, cur);
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_GT(oldSize, 0);
  EXPECT_GT(newSize, 0);
}

}  // namespace
}  // namespace pagevault
