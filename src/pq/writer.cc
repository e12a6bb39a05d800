/*
 * Collects events in a linked list of in-memory pages and writes the finished ones to the paged
 * file, moving the queue's tail in the same write transaction. Write appends bytes behind an event
 * header reserved beforehand; Next fills that header in, marks the event's pages dirty and
 * reserves the following header. A flush writes the dirty pages at the front of the list and then
 * releases those no longer needed. The reserved header ties buffer and Writer together: between
 * calls an active writer has one open. Pages come from a pagePool, which has to outlive the
 * buffer.
 */
#include "pq/writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "pagevault/invariant/invariant.h"
#include "pagevault/txerr/txerr.h"

namespace pq {

namespace inv = pagevault::invariant;

// --- page and pool ---

void page::UpdateHeader() {
  // The link to the next page is not written here: doFlush sets it with SetNext once the following
  // page has its ID.
  std::span<std::byte> d = Data();
  storeU64(d, pageField::first, Meta.FirstID);
  storeU64(d, pageField::last, Meta.LastID);
  storeU32(d, pageField::off, Meta.FirstOff);
}

void page::Clear() {
  Next = nullptr;
  Meta = {};
  // The payload keeps the bytes of its last use, so EndOff has to bound whatever is read from a
  // reused page.
  std::memset(data.get(), 0, szEventPageHeader);
}

std::unique_ptr<page> pagePool::NewPage() {
  {
    std::lock_guard g(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<page> p = std::move(idle_.back());
      idle_.pop_back();
      return p;
    }
  }
  auto p = std::make_unique<page>();
  p->data = std::make_unique<std::byte[]>(pageSize_);
  p->size = pageSize_;
  return p;
}

std::unique_ptr<page> pagePool::NewPageWith(PageID id, std::span<const std::byte> contents) {
  std::unique_ptr<page> p = NewPage();
  const std::size_t n = std::min<std::size_t>(contents.size(), p->size);
  std::memcpy(p->data.get(), contents.data(), n);
  // EndOff stays unset, as the page's header does not tell where its events end; Writer::create
  // takes it from the tail position.
  p->Meta = {};
  p->Meta.ID = id;
  if (n >= szEventPageHeader) {
    const eventPage h = eventPage::Load(p->Data());
    p->Meta.FirstID = h.first;
    p->Meta.LastID = h.last;
    p->Meta.FirstOff = h.off;
  }
  return p;
}

void pagePool::Release(std::unique_ptr<page> p) {
  if (!p) return;
  p->Clear();
  std::lock_guard g(mu_);
  // With maxIdle_ pages already waiting, the page is freed instead of kept.
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(p));
}

// --- buffer ---

buffer::buffer(pagePool& pool, std::unique_ptr<page> tailPage, std::uint64_t budgetPages, std::uint32_t pageSize)
    : pool_(pool), pageSize_(pageSize) {
  // Counts payload bytes: 10 pages of 4096 bytes with a 28 byte header give 40680. It is signed
  // because one large event may take the buffer past its budget.
  avail = static_cast<std::int64_t>(budgetPages * (pageSize - szEventPageHeader));
  if (tailPage) {
    head = tail = cur = tailPage.release();
    // What the tail page already holds is charged here, since Reset credits the whole payload up
    // to EndOff when it releases the page.
    avail -= static_cast<std::int64_t>(cur->Meta.EndOff) - szEventPageHeader;
    countPages = 1;
  }
}

buffer::~buffer() {
  for (page* p = head; p != nullptr;) {
    // Release clears Next, so the link is read first.
    page* next = p->Next;
    pool_.Release(std::unique_ptr<page>(p));
    p = next;
  }
}

void buffer::advancePage() {
  page* p = pool_.NewPage().release();
  if (tail == nullptr) {
    head = p;
  } else {
    tail->Next = p;
  }
  tail = cur = p;
  p->Meta.EndOff = szEventPageHeader;
  ++countPages;
}

void buffer::Append(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // Event bytes may cross pages: 5000 bytes appended at offset 32 of a 4096 byte page put 4064
    // there and 936 in the next, whose EndOff becomes 964.
    if (payloadLeft() == 0) advancePage();
    const std::size_t n = std::min<std::size_t>(bytes.size(), payloadLeft());
    std::memcpy(cur->data.get() + cur->Meta.EndOff, bytes.data(), n);
    bytes = bytes.subspan(n);
    avail -= static_cast<std::int64_t>(n);
    cur->Meta.EndOff += static_cast<std::uint32_t>(n);
  }
}

void buffer::ReserveHdr(std::uint32_t n) {
  inv::Checkf(eventHdrPage == nullptr, "can not reserve a new event header if recent event is not finished yet");
  // A header never crosses a page end. At EndOff 4094 of 4096 two bytes are left, so it goes to
  // offset 28 of a new page; at 4092 it still fits, and the event's bytes start in the next page.
  // EndOff of the left page does not move, so skipped bytes are not charged to avail.
  if (payloadLeft() < n) advancePage();
  eventHdrPage = cur;
  eventHdrOffset = cur->Meta.EndOff;
  eventHdrSize = n;
  cur->Meta.EndOff += n;
  avail -= n;
}

void buffer::CommitEvent(std::uint64_t id) {
  inv::Checkf(eventHdrPage != nullptr, "no active event");
  page* hp = eventHdrPage;
  // Offset 0 lies in the page header, so it can stand for a page in which no finished event starts
  // yet.
  if (hp->Meta.FirstOff == 0) {
    hp->Meta.FirstOff = static_cast<std::uint32_t>(eventHdrOffset);
    hp->Meta.FirstID = id;
  }
  hp->Meta.LastID = id;
  // The event may run on over several pages, up to the end of the list.
  for (page* p = hp; p != nullptr; p = p->Next) p->Meta.Dirty = true;
  // A head already flushed and kept has no link yet to the page this event starts in. Marking it
  // dirty gets the link written, and without it Pages would find a clean head and return nothing.
  if (head != nullptr && head->Next == hp) head->Meta.Dirty = true;
  eventHdrPage = nullptr;
  eventHdrOffset = -1;
  eventHdrSize = -1;
}

buffer::pageRange buffer::Pages() const {
  if (head == nullptr || !head->Meta.Dirty) return {};
  page* end = nullptr;
  if (eventHdrPage != nullptr) {
    // A dirty header page also holds finished events and has to be written, even though the open
    // event's first bytes go along. A clean one holds nothing but the open event, so the range
    // stops before it.
    end = eventHdrPage->Meta.Dirty ? eventHdrPage->Next : eventHdrPage;
  } else if (!tail->Meta.Dirty) {
    for (page* p = head; p != nullptr; p = p->Next) {
      if (!p->Meta.Dirty) {
        end = p;
        break;
      }
    }
    inv::Checkf(end != nullptr, "tail if list dirty and not dirty?");
  }
  std::uint64_t count = 0;
  for (page* p = head; p != end; p = p->Next) ++count;
  return {head, end, count};
}

void buffer::Reset(page* last) {
  page* p = head;
  while (p != nullptr) {
    // The last flushed page stays although it is clean: it may take more events, and its link to a
    // later page is still to be written. The page with the open header stays because Next writes
    // the size into it.
    if (p->Next == nullptr || p == eventHdrPage || p->Next->Meta.Dirty || p == last) break;
    page* next = p->Next;
    avail += static_cast<std::int64_t>(p->Meta.EndOff) - szEventPageHeader;
    --countPages;
    pool_.Release(std::unique_ptr<page>(p));
    p = next;
  }
  head = p;
  if (p == nullptr) tail = cur = nullptr;
}

// --- Writer ---

namespace {

base::Result<std::unique_ptr<page>> readPageByID(const access& a, pagePool& pool, PageID id) {
  const char* op = "pq/read-single-page";
  auto tx = a.delegate->BeginRead();
  if (!tx) return base::Unexpected(a.errWrap(op, tx.error()));
  auto pg = tx->GetPage(id);
  if (!pg) return base::Unexpected(Wrap(a.quID, op, id, pg.error(), ErrKind::ReadFail));
  auto bytes = (*pg)->Bytes();
  if (!bytes) return base::Unexpected(Wrap(a.quID, op, id, bytes.error(), ErrKind::ReadFail));
  // The bytes are copied into a pool page, so they stay usable after the read transaction ends.
  return pool.NewPageWith(id, *bytes);
}

bool outOfSpace(const base::Error& e) {
  return pagevault::txerr::FindKind(e, pagevault::ErrKind::OutOfMemory).has_value() ||
         pagevault::txerr::FindKind(e, pagevault::vfs::Kind::ErrNoSpace).has_value();
}

}  // namespace

base::Result<std::shared_ptr<Writer>> Writer::create(const access* a, std::uint64_t hdrOffset, Observer* obs,
                                                     pagePool& pool, std::uint64_t writeBuffer, position tail,
                                                     FlushedFn flushed) {
  const char* op = "pq/create-writer";
  const std::uint32_t ps = a->PageSize();
  // A page has to hold both headers and at least one byte of payload, otherwise Append could not
  // move on.
  if (ps <= szEventPageHeader + szEventHeader) {
    return base::Unexpected(Wrap(a->quID, op, 0, std::nullopt, ErrKind::InvalidPageSize));
  }
  const std::uint64_t budget = std::max<std::uint64_t>(writeBuffer / ps, defaultMinPages);
  if (auto st = a->CheckPosition(op, tail); !st) return base::Unexpected(st.error());
  std::unique_ptr<page> tailPage;
  if (tail.page != 0) {
    auto p = readPageByID(*a, pool, tail.page);
    if (!p) return base::Unexpected(a->errWrap(op, p.error()));
    tailPage = std::move(*p);
    // Appending goes on at the tail, over anything behind it. This has to be set before the buffer
    // is built, which charges it to avail.
    tailPage->Meta.EndOff = tail.off;
  }
  std::shared_ptr<Writer> w(new Writer());
  w->active_ = true;
  w->hdrOffset_ = hdrOffset;
  w->observer_ = obs;
  w->accessor_ = a;
  w->quID_ = a->quID;
  w->flushCB_ = std::move(flushed);
  w->state_.buf = std::make_unique<buffer>(pool, std::move(tailPage), budget, ps);
  w->state_.eventID = tail.id;
  // Write and Next both rely on a header being reserved already.
  w->state_.buf->ReserveHdr(szEventHeader);
  w->markUnflushed();
  return w;
}

base::Result<std::size_t> Writer::Write(std::span<const std::byte> bytes) {
  const char* op = "pq/write";
  if (!active_) return base::Unexpected(Wrap(quID_, op, 0, std::nullopt, ErrKind::WriterClosed));
  // The event header holds 32 bits.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - state_.eventBytes) {
    // With 4294967290 bytes already in the event, 5 more are accepted and 6 are refused.
    return base::Unexpected(Wrap(accessor_->quID, op, 0, std::nullopt, ErrKind::InvalidParam,
                                 base::Sprintf("event of more than %v bytes", std::numeric_limits<std::uint32_t>::max())));
  }
  buffer& b = *state_.buf;
  // The flush frees room taken by finished events, but the open event stays in memory, so an event
  // larger than the budget still grows the buffer. If the flush fails, none of these bytes were
  // added.
  if (static_cast<std::int64_t>(bytes.size()) >= b.avail) {
    if (auto st = flushBuffer(); !st) return base::Unexpected(accessor_->errWrap(op, st.error()));
  }
  b.Append(bytes);
  state_.eventBytes += bytes.size();
  return bytes.size();
}

base::Status Writer::Next() {
  const char* op = "pq/writer-next";
  if (!active_) return base::Unexpected(Wrap(quID_, op, 0, std::nullopt, ErrKind::WriterClosed));
  writeState& s = state_;
  buffer& b = *s.buf;
  // The size is known only now. It has to be stored before CommitEvent, which forgets where the
  // header is.
  storeU32(b.eventHdrPage->Data(), static_cast<std::size_t>(b.eventHdrOffset), static_cast<std::uint32_t>(s.eventBytes));
  b.CommitEvent(s.eventID);
  b.ReserveHdr(szEventHeader);
  s.activeEventBytes += s.eventBytes;
  if (s.activeEventCount == 0) {
    s.minEventSize = s.maxEventSize = s.eventBytes;
  } else {
    s.minEventSize = std::min(s.minEventSize, s.eventBytes);
    s.maxEventSize = std::max(s.maxEventSize, s.eventBytes);
  }
  // Times only serve the observer's report.
  if (observer_ != nullptr) {
    const auto now = std::chrono::system_clock::now();
    if (s.activeEventCount == 0) s.tsOldest = now;
    s.tsNewest = now;
  }
  s.eventBytes = 0;
  ++s.eventID;
  ++s.activeEventCount;
  if (b.avail <= static_cast<std::int64_t>(szEventHeader)) {
    // An error here comes after the event was accepted: it stays buffered for the next flush, and
    // calling Next again would add a further, empty event.
    if (auto st = flushBuffer(); !st) return base::Unexpected(accessor_->errWrap(op, st.error()));
  }
  return {};
}

base::Status Writer::Flush() {
  const char* op = "pq/writer-flush";
  if (!active_) return base::Unexpected(Wrap(quID_, op, 0, std::nullopt, ErrKind::WriterClosed));
  // Bytes of an event not yet ended by Next stay in memory and do not count as flushed.
  if (auto st = flushBuffer(); !st) return base::Unexpected(accessor_->errWrap(op, st.error()));
  return {};
}

base::Status Writer::close() {
  if (!active_) return {};
  auto st = flushBuffer();
  // The writer closes even when the flush failed, and an event not ended by Next is dropped.
  active_ = false;
  // The pages go back to the queue's pool now, flushed or not: the writer
  // may outlive the queue and its pool.
  state_.buf.reset();
  if (!st) return base::Unexpected(accessor_->errWrap("pq/writer-close", st.error()));
  return {};
}

void Writer::markUnflushed() {
  // Runs when no finished event is waiting, so the open header is where the first unflushed event
  // will start. A failed flush leaves the mark in place, and Reset keeps the marked page.
  unflushedPage_ = state_.buf->eventHdrPage;
  unflushedOff_ = static_cast<std::uint32_t>(state_.buf->eventHdrOffset);
}

void Writer::Unflushed(std::vector<std::byte>& scratch,
                       const std::function<void(std::span<const std::byte>)>& fn) const {
  // After close the mark points into a released buffer, so active_ has to be checked before it is
  // used.
  if (!active_ || unflushedPage_ == nullptr) return;
  const std::uint32_t ps = accessor_->PageSize();
  page* p = unflushedPage_;
  std::uint32_t off = unflushedOff_;
  // The layout the buffer made: a header never crosses a page end, an
  // event's bytes go on in the next page after its header.
  for (std::uint64_t i = 0; i < state_.activeEventCount && p != nullptr; ++i) {
    // Mirrors ReserveHdr: a rest too short for a header was skipped.
    if (ps - off < szEventHeader) {
      p = p->Next;
      off = szEventPageHeader;
      if (p == nullptr) return;
    }
    std::uint64_t left = loadU32(p->Data(), off);
    off += szEventHeader;
    scratch.clear();
    while (left > 0) {
      // Mirrors Append: after a header at 4092 of 4096 the event's bytes start at offset 28 of the
      // next page.
      if (off == ps) {
        p = p->Next;
        off = szEventPageHeader;
        if (p == nullptr) return;
      }
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, ps - off));
      const std::byte* at = p->data.get() + off;
      scratch.insert(scratch.end(), at, at + n);
      off += n;
      left -= n;
    }
    // The bytes are overwritten by the next event, so fn has to copy what it wants to keep.
    fn(scratch);
  }
}

void Writer::Discard() {
  active_ = false;
  unflushedPage_ = nullptr;
  // Nothing is flushed: buffered events are lost, while their pages still go back to the pool.
  state_.buf.reset();
}

base::Status Writer::flushBuffer() {
  writeState& s = state_;
  const std::uint64_t count = s.activeEventCount;
  const auto start = std::chrono::steady_clock::now();
  auto r = doFlush();
  if (observer_ != nullptr) {
    FlushStats st;
    st.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    st.Oldest = s.tsOldest;
    st.Newest = s.tsNewest;
    st.Failed = !r.has_value();
    st.OutOfMemory = !r && outOfSpace(r.error());
    if (r) {
      st.Pages = r->pages;
      st.Allocate = r->allocated;
    }
    st.Events = count;
    st.BytesTotal = s.activeEventBytes;
    st.BytesMin = s.minEventSize;
    st.BytesMax = s.maxEventSize;
    observer_->OnQueueFlush(hdrOffset_, st);
  }
  // On failure the counters stay, so the next attempt reports the same events again.
  if (!r) return base::Unexpected(r.error());
  s.totalEventCount += count;
  s.totalAllocPages += r->allocated;
  s.activeEventCount = s.activeEventBytes = s.minEventSize = s.maxEventSize = 0;
  markUnflushed();
  // Also runs with a count of 0 when there was nothing to write.
  if (flushCB_) flushCB_(count);
  return {};
}

base::Result<Writer::flushResult> Writer::doFlush() {
  const access& a = *accessor_;
  buffer& b = *state_.buf;
  auto wrap = [&](base::Error cause) { return base::Unexpected(a.errWrap("", std::move(cause))); };
  const buffer::pageRange range = b.Pages();
  if (range.first == nullptr) return flushResult{};

  page* firstNew = range.first;
  std::uint64_t leading = 0;
  while (firstNew != range.end && firstNew->Assigned()) {
    firstNew = firstNew->Next;
    ++leading;
  }
  // Pages that already have an ID are rewritten in place. A kept tail page followed by two new
  // ones gives count 3, leading 1 and toAlloc 2.
  const std::uint64_t toAlloc = range.count - leading;

  auto tx = a.delegate->BeginWrite();
  if (!tx) return wrap(tx.error());
  auto root = a.LoadRootPage(*tx);
  if (!root) return wrap(root.error());
  auto [rootPage, rec] = *root;

  std::vector<pagevault::Page*> fresh;
  if (toAlloc > 0) {
    auto pages = tx->AllocN(static_cast<std::int64_t>(toAlloc));
    if (!pages) return wrap(pages.error());
    inv::Checkf(pages->size() == toAlloc, "allocation counter mismatch (expected=%v, actual=%v)", toAlloc,
                pages->size());
    fresh = std::move(*pages);
    std::size_t i = 0;
    for (page* p = firstNew; p != range.end; p = p->Next) p->Meta.ID = fresh[i++]->ID();
  }
  auto takeBack = [&] {
    // These pages were never committed to the queue. With their IDs left in place, the next flush
    // would take them for assigned and write to them without allocating.
    for (page* p = firstNew; p != range.end; p = p->Next) p->Meta.ID = 0;
  };

  page* last = nullptr;
  for (page* p = range.first; p != range.end; p = p->Next) {
    // Needs the IDs handed out above. The last page gets no link, as what follows it in memory is
    // not being written.
    if (p->Next != range.end) p->SetNext(p->Next->Meta.ID);
    last = p;
  }
  auto write = [&]() -> base::Status {
    std::size_t i = 0;
    for (page* p = range.first; p != range.end; p = p->Next) {
      p->UpdateHeader();
      pagevault::Page* tp = nullptr;
      if (i >= leading) {
        tp = fresh[i - leading];
      } else {
        auto got = tx->GetPage(p->Meta.ID);
        if (!got) return base::Unexpected(got.error());
        tp = *got;
      }
      ++i;
      if (auto st = tp->SetBytes(p->Data()); !st) return st;
      if (auto st = tp->Flush(); !st) return st;
    }
    const queueRoot r = queueRoot::Load(rec);
    // A root without a head gets the first event of this flush's first page; otherwise the head is
    // left alone.
    if (r.head.offset == 0) {
      a.WritePosition(rec.subspan(rootField::head, 16), range.first->Meta.ID, range.first->Meta.FirstOff,
                      range.first->Meta.FirstID);
    }
    storeU64(rec, rootField::inuse, r.inuse + toAlloc);
    // The tail is where the next event starts. With the open header in the last page it is that
    // header's offset, so the open event's bytes lie behind the tail. Otherwise it is the page's
    // end: with EndOff 4094, a reopened writer finds two bytes left and starts a new page, just as
    // this one did.
    const std::uint32_t tailOff =
        last == b.eventHdrPage ? static_cast<std::uint32_t>(b.eventHdrOffset) : last->Meta.EndOff;
    a.WritePosition(rec.subspan(rootField::tail, 16), last->Meta.ID, tailOff, state_.eventID);
    if (auto st = rootPage->MarkDirty(); !st) return st;
    return tx->Commit();
  };
  if (auto st = write(); !st) {
    takeBack();
    return wrap(st.error());
  }
  // Done after the commit, so a failed flush leaves the pages dirty for the next try, and before
  // Reset, which stops ahead of a dirty page.
  for (page* p = range.first; p != range.end; p = p->Next) p->Meta.Dirty = false;
  b.Reset(last);
  return flushResult{.pages = range.count, .allocated = toAlloc};
}

}  // namespace pq
