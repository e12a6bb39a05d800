// Damaged queue files: cut short, bytes flipped, page links that loop. Each
// ends in an error of the paged file or of the queue, or in a working
// queue; never in a crash or a hang (ASan and UBSan watch the reads).

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pagevault/txerr/txerr.h"
#include "pq/fuzz/queuepass.h"
#include "pq/testsupport.h"

namespace pq {
namespace {

using testing::Event;
using testing::MemQueue;
using testing::WriteEvent;

constexpr std::uint32_t kPS = 1024;

// A queue over many small pages, partly acknowledged, with free pages.
std::vector<std::byte> sampleQueue() {
  MemQueue m({.PageSize = kPS}, {}, 8 << 20);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300; ++i) {
    WriteEvent(m.W(), Event(i, rng() % 2500));
    if (i % 40 == 39) {
      EXPECT_TRUE(m.W().Flush());
    }
  }
  EXPECT_TRUE(m.W().Flush());
  EXPECT_TRUE(m.Q().ACK(70));
  return m.Bytes();
}

std::optional<base::Error> exercise(std::vector<std::byte> bytes) {
  return fuzz::QueuePass(std::move(bytes), kPS);
}

// Every error is one of the paged file's or the queue's records.
void expectStructured(const std::optional<base::Error>& e) {
  if (!e) return;
  EXPECT_TRUE(InfoOf(*e) != nullptr || pagevault::InfoOf(*e) != nullptr) << e->Message();
}

TEST(Damage, UndamagedSampleWorks) { EXPECT_FALSE(exercise(sampleQueue())); }

TEST(Damage, CutShort) {
  const std::vector<std::byte> good = sampleQueue();
  std::mt19937_64 rng(11);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < good.size(); at += kPS) cuts.push_back(at);
  for (int i = 0; i < 100; ++i) cuts.push_back(rng() % good.size());
  for (std::size_t at : cuts) {
    SCOPED_TRACE(at);
    expectStructured(exercise(std::vector(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at))));
  }
}

TEST(Damage, FlippedBytes) {
  const std::vector<std::byte> good = sampleQueue();
  std::mt19937_64 rng(12);
  for (int i = 0; i < 400; ++i) {
    std::vector<std::byte> bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Past the meta pages mostly: those only ever fail the open.
    for (int j = 0; j < flips; ++j) {
      const std::size_t at = i % 8 == 0 ? rng() % (2 * kPS) : 2 * kPS + rng() % (bad.size() - 2 * kPS);
      bad[at] ^= static_cast<std::byte>(1 + rng() % 255);
    }
    SCOPED_TRACE(i);
    expectStructured(exercise(std::move(bad)));
  }
}

// The damage is made through a commit, so the paged file itself stays
// sound and only the queue's own links are wrong.
TEST(Damage, LoopingPageLinksFailConsistencyChecks) {
  const std::vector<std::byte> good = sampleQueue();
  struct Case {
    std::size_t from, to;
    bool self;
  };
  const std::vector<std::string> texts = {"page list linkage broken", "page start event id mismatch",
                                          "last event ID", "page event offset missing",
                                          "bytes the queue holds"};
  for (const Case& c : {Case{3, 3, true}, Case{5, 0, false}, Case{10, 2, false}, Case{0, 0, true}}) {
    SCOPED_TRACE(c.from);
    auto mem = std::make_unique<pagevault::vfs::MemFile>("q.dat", 8 << 20, good);
    pagevault::vfs::MemFile* raw = mem.get();
    auto f = pagevault::OpenFile(std::move(mem), {.PageSize = kPS});
    ASSERT_TRUE(f);
    std::vector<PageID> ids;
    {
      auto d = NewStandaloneDelegate(**f);
      auto q = Queue::New(d->get(), {});
      auto root = (*q)->ReadRoot();
      auto tx = (*f)->BeginReadonly();
      for (PageID id = (*q)->Accessor().ParsePosition(root->head).page; id != 0 && ids.size() < 10000;) {
        ids.push_back(id);
        id = loadU64(*(*tx->GetPage(id))->Bytes(), pageField::next);
      }
    }
    ASSERT_LT(std::max(c.from, c.to), ids.size());
    {
      auto tx = (*f)->Begin();
      auto p = tx->GetPage(ids[c.from]);
      auto b = (*p)->MutableBytes();
      storeU64(*b, pageField::next, c.self ? ids[c.from] : ids[c.to]);
      ASSERT_TRUE((*p)->MarkDirty());
      ASSERT_TRUE(tx->Commit());
    }
    std::vector<std::byte> bad = raw->Bytes();
    ASSERT_TRUE((*f)->Close());
    std::optional<base::Error> e = exercise(std::move(bad));
    ASSERT_TRUE(e) << "a loop went unnoticed";
    EXPECT_EQ(KindOf(*e), ErrKind::ReadFail) << pagevault::txerr::Report(*e, true);
    const std::string report = pagevault::txerr::Report(*e, true);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return report.find(t) != std::string::npos; }))
        << report;
  }
}

}  // namespace
}  // namespace pq
