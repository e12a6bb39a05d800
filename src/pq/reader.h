#pragma once

// The queue's consumers: the reader walks the durable events from the front
// in read-only transactions and keeps its position in memory; the
// acknowledger counts events off the front, moves the root's head and read
// positions and frees the pages only acknowledged events used, in one
// clean-up transaction.
//
// Pages read from the file may contradict the queue's invariants; such a
// contradiction is an error of kind ReadFail naming the check, and like a
// link to a page the file does not hold it is damage
// (pagevault::txerr::IsDamage). Every walk is bounded by the transaction's
// page count. Every page the reader
// enters has its header checked against the event it is in, so a damaged
// page is an error there rather than events made of its bytes. Past such
// damage the reader can go on (SkipDamage), and the acknowledger drops what
// lay in between (Queue::ACKSkip).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/io.h"
#include "pq/layout.h"

namespace pq {

struct cursor {
  PageID page = 0;  // 0: no position
  std::uint32_t off = 0;
  std::uint32_t pageSize = 0;

  bool Nil() const { return page == 0; }
  std::uint32_t PageBytes() const { return pageSize - off; }
  void Reset() { page = off = pageSize = 0; }
};

// A cursor moving through the pages of one transaction.
class txCursor {
 public:
  txCursor(cursor& c, const access& a, pagevault::Tx& tx) : c_(c), a_(a), tx_(tx) {}

  base::Result<eventPage> PageHeader();
  // Follows next; false when there is none.
  base::Result<bool> AdvancePage();
  // The u32 at the cursor; the caller makes sure 4 bytes are left.
  base::Result<std::uint32_t> ReadEventHeader();
  base::Status Skip(std::uint64_t n);
  // Copies up to buf's size across pages; a missing next page ends the copy.
  base::IoResult Read(std::span<std::byte> buf);

 private:
  base::Result<std::span<const std::byte>> bytes(const char* op);
  base::Error wrap(const char* op, base::Error cause) const { return a_.errWrapPage(op, c_.page, std::move(cause)); }

  cursor& c_;
  const access& a_;
  pagevault::Tx& tx_;
  pagevault::Page* page_ = nullptr;
};

// The bytes an event can have at most in a queue of inuse pages: a stored
// size above it is damage, refused before any buffer is taken for it.
std::uint64_t maxEventBytes(const access& a, const queueRoot& r, pagevault::Tx& tx);

// Where the reader went on past damage.
struct Skip {
  // The first event that was not read, and how many from it on were lost
  // (none when only the link to the page that event starts in was broken).
  std::uint64_t from = 0;
  std::uint64_t dropped = 0;
  // The event reading goes on at: the first event of the earliest intact
  // page after the damage whose chain leads to the tail, else the tail.
  position to;
  // The page the reader was in when it failed.
  PageID damaged = 0;
};

class Reader {
 public:
  // Starts a read transaction; events flushed later show at the next Begin.
  base::Status Begin();
  // Durable events not yet read.
  base::Result<std::uint64_t> Available();
  // The size of the next event, or nothing at the end of the queue (a
  // zero-size event is 0).
  base::Result<std::optional<std::uint32_t>> Next();
  // Copies the current event's unread bytes; on failure n says how many
  // were copied.
  base::IoResult Read(std::span<std::byte> buf);
  // After Next or Read failed with damage (pagevault::txerr::IsDamage) in
  // the current transaction: moves the reader past it. The events in between
  // are lost; acknowledging them is Queue::ACKSkip with the result.
  base::Result<Skip> SkipDamage();
  // Ends the read transaction; nothing without one.
  void Done();
  // The id of the event the last Next found.
  std::uint64_t ID() const { return state_.id; }
  // Where the next event starts, once the last one was read whole.
  position Position() const {
    return {.page = state_.cursor.page, .off = state_.cursor.off, .id = state_.id};
  }
  bool Active() const { return active_; }

 private:
  friend class Queue;
  Reader() = default;

  base::Status check(const char* op) const;
  base::Status updateQueueState();
  // The page the cursor is in must name the event about to be read as one
  // that starts in it, at or after its first event offset.
  base::Status checkEventStart(const char* op, txCursor& c);
  // The cursor entered its page rest bytes before the current event ends.
  base::Status checkContinuation(const char* op, txCursor& c, std::uint64_t rest);
  void adoptEventStats();
  base::Error consistency(const char* op, std::string text) const {
    return Wrap(accessor_->quID, op, state_.cursor.page, std::nullopt, ErrKind::ReadFail, std::move(text));
  }

  struct readState {
    pq::cursor cursor;
    std::uint64_t id = 0;
    std::uint64_t endID = 0;
    PageID tailPage = 0;
    std::uint32_t tailOff = 0;
    std::int64_t eventBytes = -1;
    std::int64_t totEventBytes = -1;
    std::uint64_t maxEvent = 0;
    // Where SkipDamage last went on without losing an event.
    std::optional<std::uint64_t> resumedAt;
    ReadStats stats;
    std::chrono::steady_clock::time_point txStart{};
  };

  const access* accessor_ = nullptr;
  queueID quID_ = 0;  // for the errors of a reader its queue has dropped
  readState state_;
  bool active_ = false;
  std::optional<pagevault::Tx> tx_;
  std::uint64_t hdrOff_ = 0;
  Observer* observer_ = nullptr;
};

class acker {
 public:
  using ACKedFn = std::function<void(std::uint64_t events, std::uint64_t pages)>;

  acker(const access* a, std::uint64_t hdrOffset, Observer* obs, ACKedFn cb)
      : accessor_(a), hdrOffset_(hdrOffset), observer_(obs), ackCB_(std::move(cb)) {}

  base::Status handle(std::uint64_t n);
  base::Result<std::uint64_t> Active();
  void close() { active_ = false; }

 private:
  struct ackState {
    std::vector<PageID> free;
    position head;
    position read;
  };
  base::Result<ackState> initACK(std::uint64_t n);
  base::Status cleanup(std::uint64_t n, std::uint64_t* freed);
  base::Status skipCleanup(std::uint64_t n, const position& to, std::uint64_t* freed);

 public:
  // Acknowledges the n events up to to, where a reader went on past damage
  // (Reader::SkipDamage). With a delegate that owns its file, every data
  // page but the root and the chain from to to the tail is freed, which
  // takes back the pages the damage cut off.
  base::Status skip(std::uint64_t n, const position& to);

 private:

  const access* accessor_;
  bool active_ = true;
  std::uint64_t hdrOffset_;
  Observer* observer_;
  std::uint64_t totalEventCount_ = 0;
  std::uint64_t totalFreedPages_ = 0;
  ACKedFn ackCB_;
};

}  // namespace pq
