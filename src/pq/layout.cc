/*
 * Turns the bytes of the root record and of event-page headers into structs, and maps positions
 * between file offsets and (page, offset) pairs. NewStandaloneDelegate finds or creates the root
 * page; makeAccess then asks the delegate where that root lies and builds the accessor. ReadRoot
 * opens a transaction of its own, while RootHdr and LoadRootPage work inside the caller's.
 * ParsePosition and WritePosition mirror each other through one convention: the end of a page is
 * stored as the offset of its start.
 */
#include "pq/layout.h"

#include <algorithm>

#include "base/format.h"
#include "pagevault/invariant/invariant.h"

namespace pq {

eventPage eventPage::Load(std::span<const std::byte> page) {
  return {.next = loadU64(page, pageField::next),
          .first = loadU64(page, pageField::first),
          .last = loadU64(page, pageField::last),
          .off = loadU32(page, pageField::off)};
}

// rec must hold at least SzRoot bytes, since the field views are cut out unchecked; the access
// methods test the page's size first. The version is not judged here but in Queue::New.
queueRoot queueRoot::Load(std::span<const std::byte> rec) {
  queueRoot r;
  r.version = loadU32(rec, rootField::version);
  r.head = {loadU64(rec, rootField::head), loadU64(rec, rootField::head + 8)};
  r.tail = {loadU64(rec, rootField::tail), loadU64(rec, rootField::tail + 8)};
  r.read = {loadU64(rec, rootField::read), loadU64(rec, rootField::read + 8)};
  r.inuse = loadU64(rec, rootField::inuse);
  return r;
}

namespace {

class standaloneDelegate final : public Delegate {
 public:
  standaloneDelegate(pagevault::File& f, PageID root) : file_(f), root_(root) {}

  // Differs from BeginWrite in EnableOverflowArea alone.
  base::Result<pagevault::Tx> BeginCleanup() override {
    return file_.BeginWith({.Readonly = false, .EnableOverflowArea = true, .MetaAreaGrowPercentage = 0, .WALLimit = 3});
  }
  base::Result<pagevault::Tx> BeginRead() override { return file_.BeginReadonly(); }
  base::Result<pagevault::Tx> BeginWrite() override {
    return file_.BeginWith({.Readonly = false, .EnableOverflowArea = false, .MetaAreaGrowPercentage = 0, .WALLimit = 3});
  }
  // Page 7 at offset 28 with 4096-byte pages gives 7 * 4096 + 28 = 28700. The page end itself is
  // out of range here, so WritePosition passes 0 for it.
  std::uint64_t Offset(PageID page, std::uint32_t off) const override {
    const std::uint32_t ps = file_.PageSize();
    pagevault::invariant::Checkf(off < ps, "offset not within page boundary");
    return page * ps + off;
  }
  std::uint32_t PageSize() const override { return file_.PageSize(); }
  std::pair<PageID, std::uint32_t> Root() const override { return {root_, 0}; }
  bool OwnsFile() const override { return true; }
  // The plain division: 28672 splits into page 7, offset 0. Reading that 0 as the page end is left
  // to ParsePosition.
  std::pair<PageID, std::uint32_t> SplitOffset(std::uint64_t o) const override {
    const std::uint32_t ps = file_.PageSize();
    return {o / ps, static_cast<std::uint32_t>(o % ps)};
  }

 private:
  pagevault::File& file_;
  PageID root_;
};

base::Result<PageID> initQueueRoot(pagevault::Tx& tx) {
  auto p = tx.Alloc();
  if (!p) return base::Unexpected(p.error());
  // Zeroed bytes are a valid empty queue: an offset of 0 means unset for head, tail and read, and
  // no page is in use. The version is the one field that needs a value.
  std::array<std::byte, SzRoot> rec{};
  storeU32(rec, rootField::version, queueVersion);
  if (auto st = (*p)->SetBytes(rec); !st) return base::Unexpected(st.error());
  const PageID id = (*p)->ID();
  // Set before the commit, so the new page and the file's link to it become durable in one
  // transaction.
  tx.SetRoot(id);
  if (auto st = tx.Commit(); !st) return base::Unexpected(st.error());
  return id;
}

}  // namespace

base::Result<std::unique_ptr<Delegate>> NewStandaloneDelegate(pagevault::File& file) {
  auto tx = file.Begin();
  if (!tx) return base::Unexpected(tx.error());
  PageID root = tx->Root();
  // With a root already there nothing is committed, so opening an existing queue leaves the file's
  // transaction id as it was.
  if (root == 0) {
    auto id = initQueueRoot(*tx);
    if (!id) return base::Unexpected(id.error());
    root = *id;
  }
  // Reached on both paths: after the commit in initQueueRoot, or with a transaction that changed
  // nothing.
  if (auto st = tx->Close(); !st) return base::Unexpected(st.error());
  return std::unique_ptr<Delegate>(new standaloneDelegate(file, root));
}

// Leaves quID at 0; Queue::New fills it in once it has drawn an id.
std::pair<access, ErrKind> makeAccess(Delegate* d) {
  const auto [page, off] = d->Root();
  if (page == 0) return {access{}, ErrKind::NoQueueRoot};
  access a;
  a.delegate = d;
  a.rootID = page;
  a.rootOff = off;
  return {a, ErrKind::NoError};
}

base::Result<queueRoot> access::ReadRoot() const {
  const char* op = "pq/read-queue-root";
  auto tx = delegate->BeginRead();
  if (!tx) return base::Unexpected(errWrap(op, tx.error()));
  auto page = tx->GetPage(rootID);
  if (!page) return base::Unexpected(errWrapPage(op, rootID, page.error()));
  auto bytes = (*page)->Bytes();
  if (!bytes) return base::Unexpected(errWrapPage(op, rootID, bytes.error()));
  // Two comparisons, because size() - rootOff is unsigned and would wrap to a huge number if the
  // page were shorter than rootOff.
  if (bytes->size() < rootOff || bytes->size() - rootOff < SzRoot) {
    return base::Unexpected(Wrap(quID, op, rootID, std::nullopt, ErrKind::InvalidQueueRoot));
  }
  return queueRoot::Load(bytes->subspan(rootOff, SzRoot));
}

// Returns a view and not a copy, so callers load what they need while tx is open, as
// Queue::Pending does.
base::Result<std::span<const std::byte>> access::RootHdr(pagevault::Tx& tx) const {
  auto fail = [&](std::optional<base::Error> cause) {
    return base::Unexpected(
        Wrap(quID, "pq/read-queue-header", 0, std::move(cause), ErrKind::ReadFail, "Error reading the queue header"));
  };
  auto page = tx.GetPage(rootID);
  if (!page) return fail(page.error());
  auto bytes = (*page)->Bytes();
  if (!bytes) return fail(bytes.error());
  if (bytes->size() < rootOff || bytes->size() - rootOff < SzRoot) return fail(std::nullopt);
  return bytes->subspan(rootOff, SzRoot);
}

// Takes the same steps as RootHdr but through MutableBytes, and hands back the page beside the
// view.
base::Result<std::pair<pagevault::Page*, std::span<std::byte>>> access::LoadRootPage(pagevault::Tx& tx) const {
  auto fail = [&](std::optional<base::Error> cause) {
    return base::Unexpected(
        Wrap(quID, "pq/load-queue-root", 0, std::move(cause), ErrKind::ReadFail, "Error reading the queue header"));
  };
  auto page = tx.GetPage(rootID);
  if (!page) return fail(page.error());
  auto bytes = (*page)->MutableBytes();
  if (!bytes) return fail(bytes.error());
  if (bytes->size() < rootOff || bytes->size() - rootOff < SzRoot) return fail(std::nullopt);
  return std::pair{*page, bytes->subspan(rootOff, SzRoot)};
}

// An unset position keeps its id: {0, 5} becomes page 0 with id 5. A position at the very start of
// a page cannot occur, as the header lies there, which frees that offset to stand for the page
// end.
position access::ParsePosition(const pos& p) const {
  if (p.offset == 0) return {.page = 0, .off = 0, .id = p.id};
  auto [page, off] = delegate->SplitOffset(p.offset);
  if (page != 0 && off == 0) off = delegate->PageSize();
  return {.page = page, .off = off, .id = p.id};
}

void access::WritePosition(std::span<std::byte> target, PageID page, std::uint32_t off, std::uint64_t id) const {
  std::uint64_t offset = 0;
  // Page 0 stores offset 0, yet the id below is written all the same. Offset(page, PageSize())
  // would break the delegate's bounds check, hence the separate case for a full page.
  if (page != 0) offset = off == delegate->PageSize() ? delegate->Offset(page, 0) : delegate->Offset(page, off);
  storeU64(target, 0, offset);
  storeU64(target, 8, id);
}

base::Status access::CheckPosition(const std::string& op, const position& p) const {
  if (p.page == 0) return {};
  // Pages 0 and 1 are the meta pages. The upper bound is inclusive, since a position may sit right
  // behind the last byte: 28 to 4096 pass for 4096-byte pages.
  if (p.page < 2 || p.off < szEventPageHeader || p.off > delegate->PageSize()) {
    return base::Unexpected(Wrap(quID, op, p.page, std::nullopt, ErrKind::ReadFail,
                                 base::Sprintf("queue position at offset %v is not inside the page's data", p.off)));
  }
  return {};
}

}  // namespace pq
