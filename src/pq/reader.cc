/*
 * Reads events from a queue of linked pages inside transactions, frees pages once their events are
 * acknowledged, and finds a way past damaged ones. A reader's place (page, offset, event id, bytes
 * left of the event at hand) lives in state_ and outlasts a transaction: Begin, then Next and Read
 * in turn, then Done. Next, Read and the acknowledging code wrap a plain cursor in a short-lived
 * txCursor, which moves it in place along the page links. Acknowledging moves the head and read
 * positions stored in the root record; SkipDamage moves just the reader, and acker::skip stores
 * such a jump in the file.
 */
#include "pq/reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/format.h"

namespace pq {

// --- txCursor ---

base::Result<std::span<const std::byte>> txCursor::bytes(const char* op) {
  // The page is fetched on first use and kept until AdvancePage drops it. Setting the cursor's
  // page directly while a txCursor is using it would leave this pointing at the old page.
  if (page_ == nullptr) {
    auto p = tx_.GetPage(c_.page);
    if (!p) return base::Unexpected(wrap("pq/cursor-init", p.error()));
    page_ = *p;
  }
  auto b = page_->Bytes();
  if (!b) {
    return base::Unexpected(wrap(op, Wrap(a_.quID, "", c_.page, b.error(), ErrKind::ReadFail)));
  }
  return *b;
}

base::Result<eventPage> txCursor::PageHeader() {
  auto b = bytes("pq/cursor-read-event-page-header");
  if (!b) return base::Unexpected(b.error());
  return eventPage::Load(*b);
}

base::Result<bool> txCursor::AdvancePage() {
  auto b = bytes("pq/cursor-next-page");
  if (!b) return base::Unexpected(b.error());
  // The link must be taken from the current page before the cursor moves. Zero ends the chain, and
  // then the cursor stays where it was, so callers can still name the page in an error.
  const PageID next = loadU64(*b, pageField::next);
  if (next == 0) return false;
  c_.page = next;
  // This is the first payload byte, which may belong to an event begun on an earlier page. A
  // caller looking for an event start has to take the offset from the page header instead.
  c_.off = szEventPageHeader;
  page_ = nullptr;
  return true;
}

base::Result<std::uint32_t> txCursor::ReadEventHeader() {
  auto b = bytes("pq/cursor-read-event-header");
  if (!b) return base::Unexpected(b.error());
  // The first test keeps the unsigned subtraction in the second from wrapping when the offset lies
  // past the page.
  if (c_.off > b->size() || b->size() - c_.off < szEventHeader) {
    return base::Unexpected(Wrap(a_.quID, "pq/cursor-read-event-header", c_.page, std::nullopt, ErrKind::ReadFail,
                                 "event header crosses the page end"));
  }
  const std::uint32_t sz = loadU32(*b, c_.off);
  c_.off += szEventHeader;
  return sz;
}

// Moves n bytes on, crossing pages as needed. With 40 bytes left in the page and n = 100, it takes
// 40, follows the link, and ends 60 bytes into the next page's payload. A page is left only while
// bytes remain to be skipped, so an event that ends exactly at the page end leaves the cursor
// there and needs no next page.
base::Status txCursor::Skip(std::uint64_t n) {
  while (n > 0) {
    if (c_.PageBytes() == 0) {
      auto moved = AdvancePage();
      if (!moved) return base::Unexpected(Wrap(a_.quID, "pq/skip", c_.page, moved.error(), ErrKind::SeekFail));
      if (!*moved) return base::Unexpected(WrapDamage(a_.quID, "pq/skip", c_.page, std::nullopt, "No page to seek to"));
    }
    const std::uint64_t step = std::min<std::uint64_t>(n, c_.PageBytes());
    c_.off += static_cast<std::uint32_t>(step);
    n -= step;
  }
  return {};
}

// Copies across page borders until buf is full. A nil cursor or the end of the chain gives a short
// count without an error, so callers must look at r.n as well as r.err.
base::IoResult txCursor::Read(std::span<std::byte> buf) {
  base::IoResult r;
  if (c_.Nil()) return r;
  while (r.n < buf.size()) {
    if (c_.PageBytes() == 0) {
      auto moved = AdvancePage();
      if (!moved) {
        r.err = wrap("pq/read-bytes", moved.error());
        return r;
      }
      if (!*moved) return r;
    }
    auto b = bytes("pq/cursor-access-page");
    if (!b) {
      r.err = wrap("pq/read-bytes", b.error());
      return r;
    }
    const std::size_t n = std::min<std::size_t>(buf.size() - r.n, c_.PageBytes());
    std::memcpy(buf.data() + r.n, b->data() + c_.off, n);
    c_.off += static_cast<std::uint32_t>(n);
    r.n += n;
  }
  return r;
}

// Upper bound for a plausible event size: the payload of all pages in use. The stored page count
// is itself capped by the end of the file's data, so a damaged count can't raise the bound beyond
// what the file could hold. With 3 pages in use and 100 payload bytes each, the bound is 300.
std::uint64_t maxEventBytes(const access& a, const queueRoot& r, pagevault::Tx& tx) {
  return std::min<std::uint64_t>(r.inuse, tx.DataEnd()) * (a.PageSize() - szEventPageHeader);
}

// --- Reader ---

base::Status Reader::check(const char* op) const {
  // The closed case is tested first and reports the reader's own quID_, without going through
  // accessor_.
  if (!active_) return base::Unexpected(Wrap(quID_, op, 0, std::nullopt, ErrKind::ReaderClosed));
  if (!tx_) return base::Unexpected(Wrap(accessor_->quID, op, 0, std::nullopt, ErrKind::InactiveTx));
  return {};
}

base::Status Reader::Begin() {
  const char* op = "pq/reader-begin";
  if (!active_) return base::Unexpected(Wrap(quID_, op, 0, std::nullopt, ErrKind::ReaderClosed));
  if (tx_) return base::Unexpected(Wrap(accessor_->quID, op, 0, std::nullopt, ErrKind::UnexpectedActiveTx));
  auto tx = accessor_->delegate->BeginRead();
  if (!tx) {
    return base::Unexpected(accessor_->errWrap(
        op, Wrap(accessor_->quID, "", 0, tx.error(), std::nullopt, "failed to start read transaction")));
  }
  tx_.emplace(std::move(*tx));
  // Just the clock and the statistics start afresh. Cursor, event id and bytes left carry over, so
  // an event half read in one transaction goes on in the next.
  state_.txStart = std::chrono::steady_clock::now();
  state_.stats = {};
  return {};
}

// Refreshes what the root record says about the queue's end. The reader's own place is taken from
// the root just once, while the cursor is still nil; after that, only the end and the limits move.
// Needs an open transaction.
base::Status Reader::updateQueueState() {
  const char* op = "pq/reader-update-queue-state";
  const access& a = *accessor_;
  auto rec = a.RootHdr(*tx_);
  if (!rec) return base::Unexpected(a.errWrap(op, rec.error()));
  const queueRoot r = queueRoot::Load(*rec);
  state_.maxEvent = maxEventBytes(a, r, *tx_);
  const position tailAt = a.ParsePosition(r.tail);
  state_.tailPage = tailAt.page;
  state_.tailOff = tailAt.off;
  if (!state_.cursor.Nil()) {
    state_.endID = r.tail.id;
    return {};
  }
  // A zero offset in the read position means none has been stored yet, so reading starts at the
  // head.
  const position start = a.ParsePosition(r.read.offset != 0 ? r.read : r.head);
  // With no start page the queue holds nothing yet. The cursor stays nil, and a later call tries
  // again.
  if (start.page == 0) return {};
  if (auto st = a.CheckPosition(op, start); !st) return st;
  state_.id = start.id;
  state_.cursor = {.page = start.page, .off = start.off, .pageSize = a.PageSize()};
  state_.endID = r.tail.id;
  return {};
}

// Books the event at hand as read or skipped. If 30 of 100 bytes were read, eventBytes is 70: one
// event skipped, 70 bytes skipped, 30 added to the total. An event of size zero counts as read.
// Must run before eventBytes is reset, since the split is derived from it.
void Reader::adoptEventStats() {
  readState& s = state_;
  if (s.totEventBytes < 0) return;
  ReadStats& st = s.stats;
  if (s.eventBytes > 0) {
    ++st.Skipped;
    st.BytesSkipped += static_cast<std::uint64_t>(s.eventBytes);
    st.BytesTotal += static_cast<std::uint64_t>(s.totEventBytes - s.eventBytes);
  } else {
    const auto n = static_cast<std::uint64_t>(s.totEventBytes);
    st.BytesTotal += n;
    // The first event read sets both bounds; taking the minimum against the initial zero would pin
    // BytesMin at 0.
    if (st.Read == 0) {
      st.BytesMin = st.BytesMax = n;
    } else {
      st.BytesMin = std::min(st.BytesMin, n);
      st.BytesMax = std::max(st.BytesMax, n);
    }
    ++st.Read;
  }
  // Counted once: the next header read sets it again.
  s.totEventBytes = -1;
}

base::Result<std::uint64_t> Reader::Available() {
  const char* op = "pq/reader-available";
  if (auto st = check(op); !st) return base::Unexpected(st.error());
  if (auto st = updateQueueState(); !st) return base::Unexpected(accessor_->errWrap(op, st.error()));
  if (state_.cursor.Nil()) return std::uint64_t{0};
  // The id moves on when an event is finished or skipped, so one that is still partly unread is
  // included in this count.
  return state_.endID - state_.id;
}

// Moves to the next event and returns its size, or an empty optional when the reader has caught up
// with the queue. Whatever is left of the current event is skipped first. On success the cursor
// stands on the first byte after the event header, ready for Read.
base::Result<std::optional<std::uint32_t>> Reader::Next() {
  const char* op = "op/reader-next";
  if (auto st = check(op); !st) return base::Unexpected(st.error());
  readState& s = state_;
  txCursor c(s.cursor, *accessor_, *tx_);
  adoptEventStats();
  // A value of -1 means no event is open. Zero means an empty event that is still open: Read
  // returns at once for it, so its id is stepped over here.
  if (s.eventBytes >= 0) {
    if (auto st = c.Skip(static_cast<std::uint64_t>(s.eventBytes)); !st) {
      return base::Unexpected(accessor_->errWrap(op, st.error()));
    }
    s.eventBytes = -1;
    ++s.id;
  }
  // The signed difference keeps the comparison right when ids wrap around. The root is read again
  // only after the known end is reached, so most calls get by without it.
  auto caughtUp = [&] { return s.cursor.Nil() || static_cast<std::int64_t>(s.id - s.endID) >= 0; };
  if (caughtUp()) {
    if (auto st = updateQueueState(); !st) return base::Unexpected(accessor_->errWrap(op, st.error()));
    if (caughtUp()) return std::optional<std::uint32_t>{};
  }
  // An event header is not split over two pages. With too few bytes left for one, the next event
  // must start in the following page, whose header has to name exactly the id expected here.
  if (s.cursor.PageBytes() < szEventHeader) {
    auto moved = c.AdvancePage();
    if (!moved) return base::Unexpected(moved.error());
    if (!*moved) return base::Unexpected(consistency(op, "page list linkage broken"));
    auto hdr = c.PageHeader();
    if (!hdr) return base::Unexpected(hdr.error());
    if (hdr->first != s.id) return base::Unexpected(consistency(op, "page start event id mismatch"));
    if (hdr->off == 0) return base::Unexpected(consistency(op, "page event offset missing"));
    // The upper limit leaves room for a whole event header after the offset.
    if (hdr->off < szEventPageHeader || hdr->off > s.cursor.pageSize - szEventHeader) {
      return base::Unexpected(consistency(op, base::Sprintf("page event offset %v out of bounds", hdr->off)));
    }
    // The txCursor c works on this same cursor, so the check and the header read below start from
    // the new offset.
    s.cursor.off = hdr->off;
  }
  if (auto st = checkEventStart(op, c); !st) return base::Unexpected(st.error());
  auto sz = c.ReadEventHeader();
  if (!sz) return base::Unexpected(sz.error());
  // Stops a damaged size before it reaches the caller, who may well allocate a buffer from it.
  if (*sz > s.maxEvent) {
    return base::Unexpected(
        consistency(op, base::Sprintf("event size %v exceeds the %v bytes the queue holds", *sz, s.maxEvent)));
  }
  s.eventBytes = s.totEventBytes = *sz;
  return std::optional<std::uint32_t>{*sz};
}

// Fills buf from the current event and stops at the event's end. Zero bytes without an error means
// that no event is open, that the open one is empty, or that buf is. Large events can be read in
// several calls.
base::IoResult Reader::Read(std::span<std::byte> buf) {
  const char* op = "pq/read-event";
  base::IoResult r;
  if (auto st = check(op); !st) {
    r.err = st.error();
    return r;
  }
  readState& s = state_;
  if (s.eventBytes <= 0) return r;
  const std::size_t n = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(s.eventBytes));
  txCursor c(s.cursor, *accessor_, *tx_);
  while (r.n < n) {
    if (s.cursor.PageBytes() == 0) {
      // An event that goes on in the next page: that page must say so.
      auto moved = c.AdvancePage();
      if (!moved) {
        r.err = accessor_->errWrap(op, moved.error());
        return r;
      }
      if (!*moved) {
        r.err = consistency(op, base::Sprintf("page list linkage broken: event %v goes on past its page", s.id));
        return r;
      }
      if (auto st = checkContinuation(op, c, static_cast<std::uint64_t>(s.eventBytes)); !st) {
        r.err = st.error();
        return r;
      }
    }
    // Limiting each step to the current page keeps txCursor::Read from following a link by itself,
    // so each page crossing goes through the continuation check above.
    const std::size_t want = std::min<std::size_t>(n - r.n, s.cursor.PageBytes());
    base::IoResult step = c.Read(buf.subspan(r.n, want));
    r.n += step.n;
    s.eventBytes -= static_cast<std::int64_t>(step.n);
    if (step.err) {
      r.err = accessor_->errWrap(op, *step.err);
      return r;
    }
    // A step that brings nothing would otherwise repeat forever.
    if (step.n == 0) break;
  }
  // The event is complete: with eventBytes at -1, Next has nothing to skip and does not step the
  // id a second time. totEventBytes stays set so that the event still gets counted.
  if (s.eventBytes == 0) {
    s.eventBytes = -1;
    ++s.id;
  }
  return r;
}

// Confirms that the cursor's page can hold an event start at this place: the id lies between the
// header's first and last, and the offset is not before the first event's. A page without any
// event start has offset 0 and fails the lower bound.
base::Status Reader::checkEventStart(const char* op, txCursor& c) {
  auto hdr = c.PageHeader();
  if (!hdr) return base::Unexpected(hdr.error());
  const readState& s = state_;
  if (hdr->off < szEventPageHeader || hdr->off > s.cursor.off || idAfter(hdr->first, s.id) ||
      idAfter(s.id, hdr->last)) {
    return base::Unexpected(consistency(
        op, base::Sprintf("page header (first event %v at offset %v, last %v) does not hold event %v at offset %v",
                          hdr->first, hdr->off, hdr->last, s.id, s.cursor.off)));
  }
  return {};
}

// Checks a page just entered in the middle of an event, with rest bytes of it still to come.
// Suppose a payload of 100 and an event header of 4. With rest = 60 the header must put the next
// event, id + 1, right behind those 60 bytes. With rest = 97 only 3 bytes remain, so the header
// must name no event start. With rest = 96 a header just fits, so that page is not taken as
// filled.
base::Status Reader::checkContinuation(const char* op, txCursor& c, std::uint64_t rest) {
  auto hdr = c.PageHeader();
  if (!hdr) return base::Unexpected(hdr.error());
  const readState& s = state_;
  const std::uint64_t payload = s.cursor.pageSize - szEventPageHeader;
  // After the event ends the next one starts right there, unless fewer
  // bytes than an event header are left, or it is the last event and ends
  // where the tail is.
  const bool fills = rest + szEventHeader > payload;
  bool ok;
  if (hdr->off == 0) {
    ok = fills || (s.cursor.page == s.tailPage && s.id + 1 == s.endID && s.tailOff == szEventPageHeader + rest);
  } else {
    ok = !fills && hdr->off == szEventPageHeader + rest && hdr->first == s.id + 1 && !idAfter(hdr->first, hdr->last);
  }
  if (!ok) {
    return base::Unexpected(consistency(
        op, base::Sprintf("page header (first event %v at offset %v, last %v) does not fit event %v, which ends %v "
                          "bytes into the page",
                          hdr->first, hdr->off, hdr->last, s.id, rest)));
  }
  return {};
}

namespace {

// A page header that could start the queue's chain past damage: an event
// starts in it, after from (or at from, when atFrom) and before the tail,
// and its next page lies in the file.
bool resumable(const eventPage& h, std::uint32_t ps, std::uint64_t from, bool atFrom, std::uint64_t endID,
               PageID end) {
  // Zero is accepted as the end of the chain; any other link must be at least 2, the lowest page
  // number considered for queue pages here, and below the data end.
  return h.off >= szEventPageHeader && h.off <= ps - szEventHeader &&
         (idAfter(h.first, from) || (atFrom && h.first == from)) && !idAfter(h.first, h.last) &&
         idAfter(endID, h.last) && (h.next == 0 || (h.next >= 2 && h.next < end));
}

base::Result<eventPage> headerOf(pagevault::Tx& tx, PageID id) {
  auto p = tx.GetPage(id);
  if (!p) return base::Unexpected(p.error());
  auto b = (*p)->Bytes();
  if (!b) return base::Unexpected(b.error());
  return eventPage::Load(*b);
}

// Follows the chain from start: each page's events after the previous
// page's, until the tail's page. The pages walked, or nothing when the
// chain breaks first.
std::optional<std::vector<PageID>> chainToTail(pagevault::Tx& tx, PageID start, PageID tailPage,
                                               std::uint32_t ps, std::uint64_t endID) {
  const PageID end = tx.DataEnd();
  std::vector<PageID> walked;
  std::optional<std::uint64_t> prevLast;
  PageID cur = start;
  // A chain of distinct pages can't be longer than the file, so this limit ends the walk when
  // links form a loop.
  for (std::uint64_t steps = 0; steps < end; ++steps) {
    walked.push_back(cur);
    // The tail's page ends the walk before its header is looked at.
    if (cur == tailPage) return walked;
    auto h = headerOf(tx, cur);
    if (!h) return std::nullopt;
    if (h->off != 0) {
      // Ids have to rise from page to page but need not be adjacent. Events 5 to 7 followed by 9
      // to 10 pass; 5 to 7 followed by 7 to 9 break the chain.
      if (h->off < szEventPageHeader || h->off > ps - szEventHeader || idAfter(h->first, h->last) ||
          !idAfter(endID, h->last) || (prevLast && !idAfter(h->first, *prevLast))) {
        return std::nullopt;
      }
      prevLast = h->last;
    } else if (cur == start) {
      return std::nullopt;
    }
    if (h->next < 2 || h->next >= end) return std::nullopt;
    cur = h->next;
  }
  return std::nullopt;
}

// Candidates tried, nearest first, before the reader gives up and goes on
// at the tail.
constexpr std::size_t kMaxResumeTries = 16;

}  // namespace

// Moves the reader past damage by scanning the file for a page from which the chain still reaches
// the tail, and reports what was lost. Without one it resumes at the tail, giving up everything
// before it. The stored positions are untouched; acker::skip has to record the jump.
base::Result<Skip> Reader::SkipDamage() {
  const char* op = "pq/reader-skip-damage";
  if (auto st = check(op); !st) return base::Unexpected(st.error());
  const access& a = *accessor_;
  readState& s = state_;
  auto rec = a.RootHdr(*tx_);
  if (!rec) return base::Unexpected(a.errWrap(op, rec.error()));
  const queueRoot r = queueRoot::Load(*rec);
  const position tail = a.ParsePosition(r.tail);
  if (auto st = a.CheckPosition(op, tail); !st) return base::Unexpected(st.error());
  const std::uint32_t ps = a.PageSize();
  const PageID end = tx_->DataEnd();
  Skip out{.from = s.id, .dropped = 0, .to = tail, .damaged = s.cursor.page};
  // Between two events, with the next one not begun, the damage may be the
  // link to the page it starts in: that page, found, loses nothing. Once:
  // failing there again, reading must get past it.
  const bool atFrom = s.eventBytes < 0 && s.resumedAt != std::optional<std::uint64_t>(s.id);

  // Every page the file holds, for the earliest one past the damage; a
  // write-ahead copy read by its own id would stand in for the page it
  // copies (the damaged one, maybe).
  struct candidate {
    std::uint64_t distance;
    PageID page;
    eventPage h;
  };
  std::vector<candidate> found;
  for (PageID id = 2; id < end; ++id) {
    // Neither the root nor the page the reader failed on can be a place to resume.
    if (id == a.rootID || id == out.damaged || tx_->WALPage(id)) continue;
    auto h = headerOf(*tx_, id);
    // Unreadable pages are simply no candidates; an error here must not end the search.
    if (!h || !resumable(*h, ps, out.from, atFrom, tail.id, end)) continue;
    // Unsigned subtraction gives the distance from the failed event even when ids wrap, so sorting
    // by it puts the smallest loss first.
    found.push_back({h->first - out.from, id, *h});
  }
  std::sort(found.begin(), found.end(), [](const candidate& x, const candidate& y) {
    return x.distance != y.distance ? x.distance < y.distance : x.page < y.page;
  });
  for (std::size_t i = 0; i < found.size() && i < kMaxResumeTries; ++i) {
    if (chainToTail(*tx_, found[i].page, tail.page, ps, tail.id)) {
      out.to = {.page = found[i].page, .off = found[i].h.off, .id = found[i].h.first};
      break;
    }
  }
  // Say reading fails before event 7 begins. A page that starts with 7 gives dropped = 0, and 7 is
  // remembered in resumedAt. If reading fails at 7 again, that page no longer qualifies, and one
  // starting with 9 gives dropped = 2.
  out.dropped = out.to.id - out.from;
  if (out.dropped == 0) s.resumedAt = out.from;
  s.cursor = {.page = out.to.page, .off = out.to.off, .pageSize = ps};
  s.id = out.to.id;
  s.endID = tail.id;
  s.tailPage = tail.page;
  s.tailOff = tail.off;
  // The event that was open is abandoned: no bytes of it are left to skip, and it won't show up in
  // the statistics.
  s.eventBytes = s.totEventBytes = -1;
  return out;
}

// Ends the transaction and reports its statistics; without an open one it does nothing. The
// reader's place is kept for the next Begin.
void Reader::Done() {
  if (!tx_) return;
  (void)tx_->Close();
  tx_.reset();
  // Only a fully read event is booked now. One still open is left for a later Next, which knows
  // how much of it was skipped.
  if (state_.eventBytes < 0 && state_.totEventBytes > 0) adoptEventStats();
  state_.stats.Duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - state_.txStart);
  if (observer_ != nullptr) observer_->OnQueueRead(hdrOff_, state_.stats);
}

// --- acker ---

base::Status acker::handle(std::uint64_t n) {
  if (n == 0) return {};
  if (!active_) return base::Unexpected(Wrap(accessor_->quID, "pq/ack", 0, std::nullopt, ErrKind::QueueClosed));
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t freed = 0;
  base::Status st = cleanup(n, &freed);
  if (observer_ != nullptr) {
    observer_->OnQueueACK(
        hdrOffset_, ACKStats{.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start),
                             .Failed = !st.has_value(),
                             .Events = n,
                             .Pages = freed});
  }
  return st;
}

// Works out, in a read transaction of its own, which pages an acknowledgement of n events frees
// and where head and read then stand. Nothing is written here; cleanup applies the result.
base::Result<acker::ackState> acker::initACK(std::uint64_t n) {
  const char* op = "pq/ack-precompute";
  const access& a = *accessor_;
  auto tx = a.delegate->BeginRead();
  if (!tx) return base::Unexpected(a.errWrap(op, tx.error()));
  auto rec = a.RootHdr(*tx);
  if (!rec) return base::Unexpected(a.errWrap(op, rec.error()));
  const queueRoot r = queueRoot::Load(*rec);
  const position head = a.ParsePosition(r.head);
  const position start = a.ParsePosition(r.read.offset != 0 ? r.read : r.head);
  const position tail = a.ParsePosition(r.tail);
  for (const position& p : {head, start, tail}) {
    if (auto st = a.CheckPosition(op, p); !st) return base::Unexpected(st.error());
  }
  if (start.page == 0 || head.page == 0) {
    return base::Unexpected(Wrap(a.quID, op, 0, std::nullopt, ErrKind::ACKEmptyQueue));
  }
  // This is the first id that stays unacknowledged. It may equal the tail's id, which means every
  // event is acknowledged; beyond that there are too many.
  const std::uint64_t endID = start.id + n;
  if (idAfter(endID, tail.id)) return base::Unexpected(Wrap(a.quID, op, 0, std::nullopt, ErrKind::ACKTooMany));

  const std::uint32_t ps = a.PageSize();
  const std::uint64_t limit = tx->DataEnd();
  const std::uint64_t maxEvent = maxEventBytes(a, r, *tx);
  ackState out;
  cursor cur{.page = head.page, .off = head.off, .pageSize = ps};
  txCursor c(cur, a, *tx);
  auto check = [&](const char* at, std::string text) {
    return base::Unexpected(Wrap(a.quID, at, cur.page, std::nullopt, ErrKind::ReadFail, std::move(text)));
  };

  // Walk the chain from head: every page whose events are all acknowledged
  // is freed, and the page where the last acknowledged event starts stays.
  const char* collect = "pq/collect-acked-pages";
  std::uint64_t lastID = 0;
  for (std::uint64_t steps = 0;; ++steps) {
    if (steps >= limit) return check(collect, "page list linkage broken");
    auto hdr = c.PageHeader();
    if (!hdr) return base::Unexpected(a.errWrap(collect, hdr.error()));
    if (hdr->off != 0) {
      if (hdr->next == 0) break;
      lastID = hdr->last + 1;
      // For a page with events 5 to 7, lastID is 8. Acknowledging through 7 gives endID 8 and the
      // page stays; acknowledging through 8 gives endID 9 and it is freed.
      if (!idAfter(endID, lastID)) break;
    } else if (hdr->next == 0) {
      if (endID != lastID) {
        return check(collect, base::Sprintf("last event ID (%v) and ack event id (%v) missmatch", lastID, endID));
      }
      out.head = out.read = tail;
      return out;
    }
    // The page is recorded before AdvancePage changes cur.
    out.free.push_back(cur.page);
    auto moved = c.AdvancePage();
    if (!moved) return base::Unexpected(a.errWrap(collect, moved.error()));
    if (!*moved) return check(collect, "page list linkage broken");
  }

  const char* compute = "pq/ack-compute-new-start";
  auto hdr = c.PageHeader();
  if (!hdr) return base::Unexpected(a.errWrap(compute, hdr.error()));
  if (hdr->off < szEventPageHeader || hdr->off > ps - szEventHeader) {
    return check(compute, "page event offset missing");
  }
  // Taken before the walk below moves cur: if the last acknowledged event runs into later pages,
  // read ends up there while head stays on this page.
  out.head = {.page = cur.page, .off = hdr->off, .id = hdr->first};
  if (endID == hdr->first) {
    out.read = out.head;
    return out;
  }
  // Every acknowledged event left starts in this page, at most one per
  // event header that fits.
  if (!idAfter(endID, hdr->first) || endID - hdr->first > (ps - szEventPageHeader) / szEventHeader) {
    return check(compute, "page start event id mismatch");
  }
  cur.off = hdr->off;
  // Sizes are stored just in the event headers, so finding the new read offset means hopping from
  // one to the next. With first = 5 and endID = 8, events 5, 6 and 7 are hopped over and read gets
  // id 8. It may lie at the very end of a page, which Next handles by moving on.
  for (std::uint64_t id = hdr->first; id != endID; ++id) {
    if (cur.PageBytes() < szEventHeader) return check(compute, "page start event id mismatch");
    auto sz = c.ReadEventHeader();
    if (!sz) return base::Unexpected(a.errWrap(compute, sz.error()));
    if (*sz > maxEvent) {
      return check(compute, base::Sprintf("event size %v exceeds the %v bytes the queue holds", *sz, maxEvent));
    }
    if (auto st = c.Skip(*sz); !st) return base::Unexpected(a.errWrap(compute, st.error()));
  }
  out.read = {.page = cur.page, .off = cur.off, .id = endID};
  return out;
}

// Applies the plan from initACK in a second transaction. The positions written come from the
// earlier one, so no other acknowledgement may commit in between.
base::Status acker::cleanup(std::uint64_t n, std::uint64_t* freed) {
  const char* op = "pq/ack-cleanup";
  const access& a = *accessor_;
  auto state = initACK(n);
  if (!state) return base::Unexpected(state.error());
  *freed = state->free.size();

  auto tx = a.delegate->BeginCleanup();
  if (!tx) return base::Unexpected(Wrap(a.quID, op, 0, tx.error(), std::nullopt, "failed to init cleanup tx"));
  for (PageID id : state->free) {
    auto p = tx->GetPage(id);
    if (!p) return base::Unexpected(Wrap(a.quID, op, id, p.error(), std::nullopt, "can not access page to be freed"));
    // The chain named it: one it cannot free (free already, the meta
    // area's) is the chain's damage.
    if (auto st = (*p)->Free(); !st) {
      return base::Unexpected(WrapDamage(a.quID, op, id, st.error(), "releasing page failed"));
    }
  }
  auto root = a.LoadRootPage(*tx);
  if (!root) return base::Unexpected(a.errWrap(op, root.error()));
  auto [rootPage, rec] = *root;
  // The count is read anew in this transaction, so pages added since the plan was made are kept in
  // it.
  const std::uint64_t inuse = loadU64(rec, rootField::inuse);
  // Guards the unsigned subtraction below, which would wrap to a huge count.
  if (inuse < *freed) {
    return base::Unexpected(Wrap(a.quID, op, 0, std::nullopt, ErrKind::ReadFail,
                                 base::Sprintf("%v pages in use but %v to free", inuse, *freed)));
  }
  a.WritePosition(rec.subspan(rootField::head, 16), state->head.page, state->head.off, state->head.id);
  a.WritePosition(rec.subspan(rootField::read, 16), state->read.page, state->read.off, state->read.id);
  storeU64(rec, rootField::inuse, inuse - *freed);
  if (auto st = rootPage->MarkDirty(); !st) return base::Unexpected(a.errWrap(op, st.error()));
  if (auto st = tx->Commit(); !st) {
    return base::Unexpected(Wrap(a.quID, op, 0, st.error(), std::nullopt, "failed to commit changes"));
  }
  // Totals and callback come after the commit, so a failed acknowledgement leaves them untouched.
  totalEventCount_ += n;
  totalFreedPages_ += *freed;
  if (ackCB_) ackCB_(n, *freed);
  return {};
}

// Stores a jump over n events to the given position. Unlike handle, it lets n = 0 through:
// resuming at the same event on another page loses nothing, yet the stored positions must still
// change.
base::Status acker::skip(std::uint64_t n, const position& to) {
  if (!active_) return base::Unexpected(Wrap(accessor_->quID, "pq/ack-skip", 0, std::nullopt, ErrKind::QueueClosed));
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t freed = 0;
  base::Status st = skipCleanup(n, to, &freed);
  if (observer_ != nullptr) {
    observer_->OnQueueACK(
        hdrOffset_, ACKStats{.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start),
                             .Failed = !st.has_value(),
                             .Events = n,
                             .Pages = freed});
  }
  return st;
}

base::Status acker::skipCleanup(std::uint64_t n, const position& to, std::uint64_t* freed) {
  const char* op = "pq/ack-skip";
  const access& a = *accessor_;
  auto tx = a.delegate->BeginCleanup();
  if (!tx) return base::Unexpected(Wrap(a.quID, op, 0, tx.error(), std::nullopt, "failed to init cleanup tx"));
  // Asked before any page is touched.
  std::optional<std::vector<PageID>> used;
  // Every used page outside the live queue is freed below, which is acceptable only if no one else
  // keeps pages in this file. If the list can't be had, the skip goes on without freeing.
  if (a.delegate->OwnsFile()) {
    if (auto u = tx->UsedDataPages(); u) used = std::move(*u);
  }
  auto root = a.LoadRootPage(*tx);
  if (!root) return base::Unexpected(a.errWrap(op, root.error()));
  auto [rootPage, rec] = *root;
  const queueRoot r = queueRoot::Load(rec);
  const position start = a.ParsePosition(r.read.offset != 0 ? r.read : r.head);
  const position tail = a.ParsePosition(r.tail);
  // n counts from the stored read position, not from the reader's. With that at event 10 and n =
  // 4, the target must be event 14, and it may not lie beyond the tail.
  if (start.id + n != to.id || idAfter(to.id, tail.id)) {
    return base::Unexpected(Wrap(a.quID, op, 0, std::nullopt, ErrKind::ReadFail,
                                 base::Sprintf("skipping %v events from event %v does not end at event %v of %v",
                                               n, start.id, to.id, tail.id)));
  }
  if (auto st = a.CheckPosition(op, to); !st) return st;
  // The queue from here on; every other page of the file's data area but
  // the root was cut off by the damage or is done with.
  std::optional<std::vector<PageID>> live;
  if (to.page == tail.page) {
    live = std::vector<PageID>{tail.page};
  } else {
    live = chainToTail(*tx, to.page, tail.page, a.PageSize(), tail.id);
  }
  std::uint64_t inuse = r.inuse;
  // Both lists are needed to tell dead pages from live ones. If either is missing, nothing is
  // freed and the stored page count stays as it was.
  if (used && live) {
    const std::unordered_set<PageID> keep(live->begin(), live->end());
    for (PageID id : *used) {
      if (id == a.rootID || keep.contains(id)) continue;
      auto p = tx->GetPage(id);
      if (!p) return base::Unexpected(Wrap(a.quID, op, id, p.error(), std::nullopt, "can not access page to be freed"));
      if (auto st = (*p)->Free(); !st) {
        return base::Unexpected(WrapDamage(a.quID, op, id, st.error(), "releasing page failed"));
      }
      ++*freed;
    }
    // The chain was cut, so the old count can't be trusted for a subtraction; the pages still
    // linked are counted instead.
    inuse = live->size();
  }
  // Head and read both go to the target, as nothing before it can be reached through the chain any
  // more.
  a.WritePosition(rec.subspan(rootField::head, 16), to.page, to.off, to.id);
  a.WritePosition(rec.subspan(rootField::read, 16), to.page, to.off, to.id);
  storeU64(rec, rootField::inuse, inuse);
  if (auto st = rootPage->MarkDirty(); !st) return base::Unexpected(a.errWrap(op, st.error()));
  if (auto st = tx->Commit(); !st) {
    return base::Unexpected(Wrap(a.quID, op, 0, st.error(), std::nullopt, "failed to commit changes"));
  }
  totalEventCount_ += n;
  totalFreedPages_ += *freed;
  if (ackCB_) ackCB_(n, *freed);
  return {};
}

// Counts the events not yet acknowledged, from the stored positions and not from any reader's
// place. With the tail at id 50 and read at 42 the result is 8; until a read position is stored,
// the head's id stands in for it.
base::Result<std::uint64_t> acker::Active() {
  const char* op = "pq/count-active-events";
  const access& a = *accessor_;
  auto tx = a.delegate->BeginRead();
  if (!tx) return base::Unexpected(a.errWrap(op, tx.error()));
  auto rec = a.RootHdr(*tx);
  if (!rec) return base::Unexpected(a.errWrap(op, rec.error()));
  const queueRoot r = queueRoot::Load(*rec);
  if (r.tail.offset == 0) return std::uint64_t{0};
  return r.tail.id - (r.read.offset != 0 ? r.read.id : r.head.id);
}

}  // namespace pq
