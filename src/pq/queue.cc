/*
 * Ties the queue's parts to one root record. Queue::New checks the root and sets up the accessor;
 * the writer, the reader and the acknowledger are then created on first use, sharing that
 * accessor, and kept until Close. Close ends them in turn and forgets them, so a later call builds
 * new ones from what the file holds.
 */
#include "pq/queue.h"

#include <atomic>

#include "base/format.h"

namespace pq {

namespace {

// Shared by all queues of the process. The first queue gets 1, which leaves 0 to mean no queue in
// error contexts.
std::atomic<queueID> lastQueueID{0};

base::Error newErr(std::optional<base::Error> cause, ErrKind kind, std::string msg) {
  ErrorInfo info{.op = "pq/new", .kind = kind, .cause = std::move(cause), .msg = std::move(msg)};
  return MakeError(std::move(info));
}

}  // namespace

// The result of the last flush is dropped here; a caller who needs it calls Close first.
Queue::~Queue() { (void)Close(); }

base::Result<std::unique_ptr<Queue>> Queue::New(Delegate* d, Settings settings) {
  if (d == nullptr) return base::Unexpected(newErr(std::nullopt, ErrKind::InvalidParam, "delegate must not be nil"));
  auto [acc, kind] = makeAccess(d);
  if (kind != ErrKind::NoError) return base::Unexpected(newErr(std::nullopt, kind, ""));
  std::unique_ptr<Queue> q(new Queue());
  q->accessor_ = acc;
  q->pool_ = std::make_unique<pagePool>(d->PageSize());
  q->settings_ = std::move(settings);
  q->id_ = lastQueueID.fetch_add(1, std::memory_order_relaxed) + 1;
  // Set before the root is read, so that an error from ReadRoot already names this queue.
  q->accessor_.quID = q->id_;
  auto root = q->accessor_.ReadRoot();
  if (!root) return base::Unexpected(newErr(root.error(), ErrKind::InitFailed, "failed to read queue header"));
  if (root->version != queueVersion) {
    base::Error why = MakeError(
        {.kind = ErrKind::InitFailed,
         .msg = base::Sprintf("queue version %v in the root record on page %v, not %v: the root is damaged",
                              root->version, q->accessor_.rootID, queueVersion),
         .damage = true});
    // The damage flag and the details sit in the cause; the outer error carries just the kind.
    return base::Unexpected(newErr(why, ErrKind::InitFailed, ""));
  }
  q->version_ = root->version;
  q->hdrOffset_ = q->accessor_.RootFileOffset();
  if (Observer* o = q->settings_.Observer) {
    auto n = q->Active();
    // A failed count is reported as 0 and does not stop the queue from opening.
    o->OnQueueInit(q->hdrOffset_, q->version_, n ? *n : 0);
  }
  return q;
}

base::Result<std::shared_ptr<Writer>> Queue::Writer() {
  if (writer_) return writer_;
  const char* op = "pq/get-writer";
  auto root = accessor_.ReadRoot();
  if (!root) return base::Unexpected(accessor_.errWrap(op, root.error()));
  const position tail = accessor_.ParsePosition(root->tail);
  auto w = pq::Writer::create(&accessor_, hdrOffset_, settings_.Observer, *pool_, settings_.WriteBuffer, tail,
                              settings_.Flushed);
  // writer_ stays empty on failure, so the next call tries again.
  if (!w) return base::Unexpected(accessor_.errWrap(op, w.error()));
  writer_ = std::move(*w);
  return writer_;
}

// Touches no file, hence no Result: reading starts with the reader's Begin.
std::shared_ptr<Reader> Queue::Reader() {
  if (reader_) return reader_;
  std::shared_ptr<pq::Reader> r(new pq::Reader());
  r->active_ = true;
  r->accessor_ = &accessor_;
  r->quID_ = id_;
  r->observer_ = settings_.Observer;
  r->hdrOff_ = hdrOffset_;
  r->state_.cursor.pageSize = accessor_.PageSize();
  reader_ = std::move(r);
  return reader_;
}

acker& Queue::ack() {
  if (!acker_) acker_ = std::make_unique<acker>(&accessor_, hdrOffset_, settings_.Observer, settings_.ACKed);
  return *acker_;
}

base::Status Queue::ACK(std::uint64_t n) { return ack().handle(n); }
base::Status Queue::ACKSkip(std::uint64_t n, const position& to) { return ack().skip(n, to); }

base::Result<std::uint64_t> Queue::Active() { return ack().Active(); }

base::Result<std::int64_t> Queue::Pending() {
  auto tx = accessor_.delegate->BeginRead();
  if (!tx) return base::Unexpected(tx.error());
  auto rec = accessor_.RootHdr(*tx);
  if (!rec) return base::Unexpected(rec.error());
  const queueRoot r = queueRoot::Load(*rec);
  // Until something is acknowledged the read position is unset and counting starts at head. With
  // tail id 11 and read id 9 the result is 2; the unsigned subtraction stays right when ids wrap.
  return static_cast<std::int64_t>(r.tail.id - (r.read.offset != 0 ? r.read.id : r.head.id));
}

base::Status Queue::Close() {
  if (reader_) {
    reader_->Done();
    // A caller may still hold the reader; the flag makes its next Begin fail with ReaderClosed.
    reader_->active_ = false;
    reader_.reset();
  }
  if (acker_) {
    acker_->close();
    acker_.reset();
  }
  base::Status st;
  if (writer_) {
    // Runs while pool_ is alive, as the writer borrows its pages. The writer is forgotten even if
    // this fails, so a second Close succeeds without another flush.
    st = writer_->close();
    writer_.reset();
  }
  return st;
}

}  // namespace pq
