#pragma once

// The spool's brokers: contexts, the flush timer, the in-broker with its
// producers, the out-broker with its consumers and batches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/logp/logp.h"
#include "keelson/publisher/queue/queue.h"
#include "keelson/publisher/queue/spool/record.h"
#include "keelson/publisher/queue/spool/spool.h"
#include "pq/queue.h"

namespace keelson::publisher::queue::spool {

namespace chan = common::chan;

inline constexpr std::size_t kInEventChannelSize = 20;
inline constexpr std::size_t kInSigChannelSize = 3;
inline constexpr std::size_t kOutSigChannelSize = 3;
inline constexpr int kMaxEvents = 2048;
inline constexpr auto kMaxRetryDelay = std::chrono::seconds(30);
inline constexpr auto kACKRetryDelay = std::chrono::seconds(1);

// "retry": a request found nothing to hand out.
const base::Error& errRetry();

// err with every cause, on one line: the reason below a queue's or a paged
// file's error (a damaged page, a held lock) shows wherever it is logged.
std::string ErrorChain(const base::Error& err);

// The queue both brokers work on. When damage leaves it unreachable (its
// root, or every page), the in-broker moves the file aside and makes a new
// one, holding mu exclusively while it swaps them; the out-broker holds mu
// shared while it reads or acknowledges one batch. gen counts the files
// made at run time: what was read from an older one is never acknowledged
// in the new one.
struct fileSwap {
  std::shared_mutex mu;
  std::uint64_t gen = 0;
  pq::Queue* queue = nullptr;  // null while no new file could be made
};

// The out-broker's request for a new file: the queue of file gen is
// damaged past reading (why).
struct renewRequest {
  std::uint64_t gen = 0;
  std::string why;
};

// One side's threads and its done signal.
struct spoolCtx {
  explicit spoolCtx(logp::Logger l) : logger(std::move(l)) {}
  ~spoolCtx() { Close(); }

  void Go(const char* name, std::function<void()> fn);
  // Once: closes done and joins the side's threads.
  void Close();
  bool Open() const { return active.load(std::memory_order_acquire); }

  logp::Logger logger;
  chan::Chan<int> done{0};
  std::atomic<bool> active{true};
  std::mutex mu;
  std::vector<std::thread> threads;
};

class timer {
 public:
  timer(Clock& clock, std::chrono::nanoseconds d) : clock_(clock), duration_(d) {}
  void Start() {
    if (!deadline_) deadline_ = clock_.Now() + duration_;
  }
  void Stop() { deadline_.reset(); }
  void Restart() {
    Stop();
    Start();
  }
  bool Zero() const { return duration_.count() == 0; }
  bool Armed() const { return deadline_.has_value(); }
  bool Due() const { return deadline_ && clock_.Now() >= *deadline_; }
  chan::Deadline Wait() const { return deadline_ ? clock_.WaitUntil(*deadline_) : std::nullopt; }

 private:
  Clock& clock_;
  std::chrono::nanoseconds duration_;
  std::optional<Clock::time_point> deadline_;
};

// ---- producer side ----

struct produceState {
  std::function<void(int)> ackCB;
  std::function<void(const drift::Event&)> dropCB;
  std::atomic<bool> cancelled{false};
  // The ACK loop's alone.
  std::uint32_t lastACK = 0;
  // Sequence numbers of events that were dropped instead of stored, in
  // order; under the client-state lock.
  std::deque<std::uint32_t> dropped;
};

struct pushRequest {
  Event event;
  std::uint32_t seq = 0;
  std::shared_ptr<produceState> state;
};

struct cancelRequest {
  std::shared_ptr<produceState> state;
  chan::Chan<int> resp;
};

struct clientState {
  std::uint32_t seq = 0;
  std::shared_ptr<produceState> state;
};

class inBroker {
 public:
  // Makes the new file after damage (why): the writer of its queue.
  using RenewFn = std::function<base::Result<std::shared_ptr<pq::Writer>>(const std::string& why)>;

  inBroker(spoolCtx& ctx, Eventer* eventer, std::shared_ptr<pq::Writer> writer, std::unique_ptr<encoder> enc,
           Clock& clock, std::chrono::nanoseconds flushTimeout, std::uint64_t flushEvents, std::uint64_t maxRecord,
           fileSwap& files, RenewFn renew);
  void start();

  // The in-broker's part of a flush report: n events are durable.
  void flushed(std::uint64_t n);

  chan::Chan<pushRequest> events{kInEventChannelSize};
  chan::Chan<cancelRequest> pubCancel{0};
  chan::Chan<int> sigACK{kInSigChannelSize};
  chan::Chan<std::uint64_t> sigFlush{kInSigChannelSize};
  chan::Chan<renewRequest> sigRenew{1};
  // A producer that publishes no more until it is acknowledged asks for the
  // buffer to be written now instead of at the flush timer.
  chan::Chan<int> sigFlushNow{1};
  chan::Chan<int> ackDone{0};
  spoolCtx& ctx;

 private:
  enum class state { empty, withTimer, blocked };

  void eventLoop();
  bool stepOpen();
  bool stepBlocked();
  void onEvent(pushRequest& req);
  void drop(pushRequest& req);
  base::Status addEvent(std::span<const std::byte> bytes, std::uint32_t seq, std::shared_ptr<produceState> st);
  base::Status writeEvent(std::span<const std::byte> bytes);
  base::Status flushBuffer();
  void block(const base::Error& why);
  void onTimer();
  void onFlushNow();
  void tryUnblock();
  void handleCancel(cancelRequest& req);
  void shutdown();
  // Gives up the damaged file for a new one; the events not durable yet
  // go to the new file.
  void renew(const std::string& why);
  void onRenewRequest(const renewRequest& req);
  base::Status writeCarried();

  void ackLoop();
  void takeFlushed(std::uint64_t n);
  void sendACKs(std::vector<clientState>& states);

  Eventer* eventer_;
  std::shared_ptr<pq::Writer> writer_;
  std::unique_ptr<encoder> enc_;
  Clock& clock_;
  timer timer_;
  std::uint64_t flushEvents_;
  std::uint64_t maxRecord_;
  state state_ = state::empty;
  std::vector<std::byte> pending_;
  std::uint64_t buffered_ = 0;
  fileSwap& files_;
  RenewFn renew_;
  // Events taken from a given-up file's writer, oldest first, for the new
  // one; why it was given up, while no new file could be made.
  std::deque<std::vector<std::byte>> carried_;
  std::string renewWhy_;
  bool renewing_ = false;
  // Flushes that did not fail for want of space are tried again by time.
  std::chrono::nanoseconds minRetry_;
  std::chrono::nanoseconds retryDelay_;
  std::optional<Clock::time_point> retryAt_;

  std::mutex clientsMu_;
  std::deque<clientState> clients_;
  std::vector<clientState> acked_;  // the ACK loop's scratch
  std::atomic<bool> ackLoopEnded_{false};

  // The event loop's waits, built once.
  chan::Chan<int> wake_;
  std::optional<pushRequest> evSlot_;
  std::optional<cancelRequest> cancelSlot_;
  std::optional<renewRequest> renewSlot_;
  std::optional<int> sigSlot_, doneSlot_, wakeSlot_, flushNowSlot_;
  chan::Select openSel_, blockedSel_;
  int openACK_ = 0, openCancel_ = 0, openEvent_ = 0, openDone_ = 0, openWake_ = 0, openRenew_ = 0, openFlushNow_ = 0;
  int blkACK_ = 0, blkCancel_ = 0, blkDone_ = 0, blkWake_ = 0, blkRenew_ = 0;
};

// ---- consumer side ----

class outBroker;

class batch final : public queue::Batch {
 public:
  void ACK() override;
  std::span<Event> Events() override;
  std::size_t events_size() const { return events_.size(); }

 private:
  friend class outBroker;
  friend class consumer;
  std::vector<Event> events_;
  std::atomic<int> state_{0};  // 0 active, 1 acknowledged
  chan::Chan<int> ack_;
};

// The acknowledgement entry of one handed-out batch (or of entries that
// could not be decoded), in hand-out order.
struct ackChan {
  ackChan* next = nullptr;
  chan::Chan<int> ch{1};
  std::uint64_t total = 0;
  std::unique_ptr<batch> b;
  // Where reading stood after the entry's events; for entries of events
  // lost to damage (skip), where it went on.
  std::optional<pq::position> to;
  bool skip = false;
  // The file the events were read from.
  std::uint64_t gen = 0;
};

struct chanList {
  ackChan* head = nullptr;
  ackChan* tail = nullptr;
  bool empty() const { return head == nullptr; }
  void append(ackChan* c) {
    c->next = nullptr;
    if (tail) {
      tail->next = c;
    } else {
      head = c;
    }
    tail = c;
  }
  void concat(chanList& o) {
    if (o.empty()) return;
    if (tail) {
      tail->next = o.head;
    } else {
      head = o.head;
    }
    tail = o.tail;
    o.head = o.tail = nullptr;
  }
  ackChan* pop() {
    ackChan* c = head;
    if (!c) return nullptr;
    head = c->next;
    if (!head) tail = nullptr;
    c->next = nullptr;
    return c;
  }
};

struct getResponse {
  batch* b = nullptr;
  std::optional<base::Error> err;
};

struct getRequest {
  int sz = 0;
  chan::Chan<getResponse> resp;
};

class outBroker {
 public:
  static base::Result<std::unique_ptr<outBroker>> New(spoolCtx& ctx, fileSwap& files, inBroker& in, Clock& clock,
                                                      std::chrono::nanoseconds flushTimeout,
                                                      std::function<void(std::uint64_t)> acked,
                                                      std::string path = {});
  ~outBroker();
  void start();
  std::unique_ptr<queue::Consumer> Consumer(std::shared_ptr<const void> keep);

  chan::Chan<std::uint64_t> sigFlushed{kOutSigChannelSize};
  chan::Chan<getRequest> get{0};
  spoolCtx& ctx;

 private:
  enum class state { waitEvents, active, withTimer };
  outBroker(spoolCtx& ctx, fileSwap& files, inBroker& in, Clock& clock, std::chrono::nanoseconds flushTimeout);

  void eventLoop();
  bool stepWait();
  bool stepActive();
  bool stepTimer();
  void nextByCount();
  void handleGet(getRequest& req);
  struct collected {
    std::uint64_t read = 0;
    std::uint64_t undecodable = 0;
    std::optional<base::Error> err;
    // Damage met after events were taken: its entry follows theirs.
    std::optional<pq::Skip> skip;
    // The reader came to the end of the queue.
    bool atEnd = false;
    // Held events came from a file since given up: they go out alone.
    bool renewed = false;
  };
  // Up to n events into events. Damage met before anything was taken is
  // skipped on the spot (unless held is set: events of the request are
  // held already), else collecting ends there with the skip.
  collected collectEvents(std::vector<Event>& events, int n, bool held = false);
  collected collectFrom(std::vector<Event>& events, int n, bool held);
  // Reports the damage err and moves the reader past it; false when err is
  // no damage or the reader cannot get past it.
  std::optional<pq::Skip> skipDamage(const base::Error& err);
  // The entry of a skip, acknowledged in its turn.
  void appendSkip(const pq::Skip& sk);
  // to: where reading stood after the entry's events, when it is known.
  ackChan* newACKChan(std::uint64_t total, std::optional<pq::position> to = std::nullopt);
  // Acknowledges entry c in the file.
  base::Status ackEntry(const ackChan& c);
  void answer(const chan::Chan<getResponse>& resp, std::vector<Event> events, std::uint64_t read,
              std::optional<pq::position> to);
  void returnError(const chan::Chan<getResponse>& resp, std::uint64_t read, base::Error err);
  bool send(const chan::Chan<getResponse>& resp, getResponse r);

  void logFailedRead(const base::Error& err, std::size_t events);

  void ackLoop();
  ackChan* takeEntry();
  void putEntry(ackChan* c);

  // What reading, decoding and acknowledging of one batch under the file
  // lock do.
  collected collectLocked(std::vector<Event>& events, int n, bool held);
  void requestRenewal(std::uint64_t gen, const base::Error& err);

  fileSwap& files_;
  inBroker& in_;
  std::string path_;
  std::shared_ptr<pq::Reader> reader_;
  // The file reader_ reads, and the one the last collection read from.
  std::uint64_t readerGen_ = 0;
  std::uint64_t readGen_ = 0;
  Clock& clock_;
  timer timer_;
  decoder dec_;
  state state_ = state::waitEvents;
  std::uint64_t available_ = 0;
  chanList pending_;
  chan::Chan<chanList> scheduledACKs_{0};
  chan::Chan<int> wake_;
  chan::Chan<int> ackWake_;

  // The request held while the timer runs.
  std::vector<Event> heldEvents_;
  int required_ = 0;
  std::uint64_t total_ = 0;
  chan::Chan<getResponse> heldResp_;

  std::function<void(std::uint64_t)> acked_;
  std::mutex poolMu_;
  std::vector<ackChan*> pool_;
  chanList ackList_;  // the ACK loop's own
};

}  // namespace keelson::publisher::queue::spool
