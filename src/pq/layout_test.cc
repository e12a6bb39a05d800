/*
 * Checks how positions are stored and parsed, how a file gets its root record, and how queue
 * errors are worded and nested. The layout tests run on a queue from MemQueue and compare raw
 * stored bytes with what the accessor and delegate make of them; the error test needs no file.
 */
#include "pq/layout.h"

#include <gtest/gtest.h>

#include "pagevault/txerr/txerr.h"
#include "pq/testsupport.h"

namespace pq {
namespace {

TEST(Layout, PositionsStoreThePageEndAsThePageStart) {
  testing::MemQueue m;
  const access& a = m.Q().Accessor();
  std::array<std::byte, 16> stored{};
  a.WritePosition(stored, 7, 4096, 99);
  // 7 * 4096: the end of page 7 is stored as its start, and parsing below restores 4096.
  EXPECT_EQ(loadU64(stored, 0), 28672u);
  EXPECT_EQ(loadU64(stored, 8), 99u);
  const position end = a.ParsePosition({28672, 99});
  EXPECT_EQ(end.page, 7u);
  EXPECT_EQ(end.off, 4096u);
  EXPECT_EQ(end.id, 99u);
  const position inside = a.ParsePosition({28700, 1});
  EXPECT_EQ(inside.page, 7u);
  EXPECT_EQ(inside.off, 28u);
  // Offset 0 means no position, whatever the id.
  EXPECT_EQ(a.ParsePosition({0, 5}).page, 0u);
  a.WritePosition(stored, 7, 28, 1);
  EXPECT_EQ(loadU64(stored, 0), 28700u);
}

TEST(Layout, AFreshFileGetsARootOnce) {
  testing::MemQueue m;
  const PageID root = m.Deleg().Root().first;
  ASSERT_NE(root, 0u);
  EXPECT_EQ(m.File().ActiveMeta().root.Get(), root);
  {
    auto tx = m.File().BeginReadonly();
    auto b = (*tx->GetPage(root))->Bytes();
    EXPECT_EQ(loadU32(*b, 0), 1u);
    // Bytes 0 to 3 hold the version; the remaining 56 must be zero for an empty queue.
    for (std::size_t i = 4; i < SzRoot; ++i) ASSERT_EQ((*b)[i], std::byte{0}) << i;
  }
  const std::uint64_t txid = m.File().ActiveMeta().txid.Get();
  auto again = NewStandaloneDelegate(m.File());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Root().first, root);
  // An unchanged transaction id shows that the second delegate committed nothing.
  EXPECT_EQ(m.File().ActiveMeta().txid.Get(), txid);
}

TEST(Errors, KindsContextsAndReports) {
  EXPECT_EQ(String(ErrKind::NoError), "no error");
  EXPECT_EQ(String(ErrKind::UnexpectedActiveTx), "unexpected active transaction");
  // A value without a name prints as its number.
  EXPECT_EQ(String(static_cast<ErrKind>(17)), "ErrKind(17)");
  EXPECT_EQ(ErrorText(static_cast<ErrKind>(17)), "ErrKind(17)");

  struct Case {
    queueID id;
    PageID page;
    const char* want;
  };
  for (const Case& c : {Case{0, 5, "page=5"}, Case{12, 5, "queueID=12 page=5"}, Case{0, 0, ""}, Case{3, 0, "queueID=3"}}) {
    errorCtx ctx;
    ctx.id = c.id;
    ctx.page = c.page;
    ctx.isPage = c.page != 0;
    EXPECT_EQ(ctx.String(), c.want);
  }

  // A queue error below names the same queue and page once, at the top;
  // the paged file's kinds stay reachable.
  base::Error file = pagevault::MakeError({.op = "pagevault/tx-alloc-pages", .kind = pagevault::ErrKind::OutOfMemory});
  base::Error inner = Wrap(4, "pq/read-bytes", 9, file, ErrKind::ReadFail);
  // No kind is given here, so KindOf below has to find ReadFail in the cause.
  base::Error outer = Wrap(4, "pq/read-event", 9, inner);
  EXPECT_EQ(outer.Message(), "pq/read-event: queueID=4 page=9");
  const std::string v = pagevault::txerr::Report(outer, true);
  EXPECT_NE(v.find("pq/read-bytes: failed to read page"), std::string::npos) << v;
  // Searches from the inner error onwards, because the outer line does name the queue.
  EXPECT_EQ(v.find("queueID=4", v.find("pq/read-bytes")), std::string::npos) << v;
  EXPECT_TRUE(pagevault::txerr::FindKind(outer, pagevault::ErrKind::OutOfMemory));
  EXPECT_EQ(KindOf(outer), ErrKind::ReadFail);
  EXPECT_TRUE(outer.Is(file));
}

}  // namespace
}  // namespace pq
