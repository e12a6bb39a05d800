/*
 * Checks the pipeline's batches, retryer, semaphore, output workers, queue consumer and metrics
 * observer. Fakes stand at both ends, queue batches or a queue wrapper on one side and output
 * clients on the other, while an observer counts the calls between them. Much of the work runs on
 * other threads, so the tests poll with Eventually before they compare results. Tests that publish
 * through a real queue cancel the producer, close the controller and then close the queue, in that
 * order.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "keelson/common/file/handle.h"
#include "keelson/monitoring/snapshot.h"
#include "keelson/publisher/pipeline/controller.h"
#include "keelson/publisher/queue/memqueue/broker.h"

namespace keelson::publisher::pipeline {
namespace {

using namespace std::chrono_literals;

// Polls every millisecond for up to 20 seconds. The ASSERT leaves only this helper, not the
// calling test, which then runs on to its next check.
template <class F>
void Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never held";
    std::this_thread::sleep_for(1ms);
  }
}

// The counters are atomic because workers and the retryer report from their own threads while the
// test reads.
struct CountingObserver final : OutputObserver {
  std::atomic<int> dropped{0}, failed{0}, retried{0}, acked{0}, sent{0};
  void eventsDropped(int n) override { dropped += n; }
  void eventsFailed(int n) override { failed += n; }
  void eventsRetry(int n) override { retried += n; }
  void outBatchACKed(int n) override { acked += n; }
  void outBatchSend(int n) override { sent += n; }
  void updateOutputGroup() override {}
};

// A queue batch over owned events.
struct FakeQueueBatch final : queue::Batch {
  std::vector<Event> events;
  // A count rather than a flag, so that a batch acknowledged twice shows up.
  std::atomic<int> acks{0};
  void ACK() override { ++acks; }
  std::span<Event> Events() override { return events; }
};

Event Ev(bool guaranteed) {
  Event e;
  e.flags = guaranteed ? GuaranteedSend : 0;
  return e;
}

// Each case starts with seven events, the first few guaranteed. With a budget of 4, three retries
// keep all seven; the fourth leaves the 2 guaranteed ones, so the calls return 5 removed in sum. A
// budget of 0 sets no limit: fifty retries remove nothing.
TEST(Batch, RetryBudget) {
  struct Case {
    int ttl;
    int retries;
    int guaranteed;
    int left;
  } cases[] = {
      {4, 3, 2, 7}, {4, 4, 2, 2}, {4, 4, 0, 0}, {0, 50, 0, 7},
  };
  batchContext ctx;
  for (const auto& c : cases) {
    FakeQueueBatch q;
    for (int i = 0; i < 7; ++i) q.events.push_back(Ev(i < c.guaranteed));
    Batch* b = newBatch(&ctx, &q, c.ttl);
    int removed = 0;
    for (int i = 0; i < c.retries; ++i) removed += b->reduceTTL();
    EXPECT_EQ(static_cast<int>(b->Events().size()), c.left) << c.ttl << "/" << c.retries;
    EXPECT_EQ(removed, 7 - c.left);
    b->Drop();
    EXPECT_EQ(q.acks.load(), 1);
  }
}

TEST(Batch, AckDropAndRetryEventsCountAndFreeFDClosesEveryFile) {
  CountingObserver obs;
  batchContext ctx;
  ctx.observer = &obs;
  FakeQueueBatch q;
  q.events.resize(10);
  Batch* b = newBatch(&ctx, &q, 0);
  b->Drop();
  EXPECT_EQ(q.acks.load(), 1);
  EXPECT_EQ(obs.acked, 0);  // not delivered by the output

  // A retryer whose work queue hands the batch back.
  workQueue work(0);
  // No consumer is given, so the held batches must stay below the count at which the retryer makes
  // one wait; for two outputs the next test puts that at six.
  retryer r(logp::Logger(), &obs, work, nullptr);
  r.sigOutputAdded();
  r.sigOutputAdded();  // no wait signal needed for one held batch
  b = newBatch(&ctx, &q, 0);
  ctx.retryer = &r;
  std::vector<Event> two(2);
  b->RetryEvents(std::move(two));
  // Ten events less the two handed back count as acknowledged; the two return in the same batch
  // object.
  EXPECT_EQ(obs.acked, 8);
  Batch* back = *work.Recv();
  EXPECT_EQ(back, b);
  EXPECT_EQ(back->Events().size(), 2u);
  EXPECT_EQ(obs.failed, 2);
  // Reported from the retryer's thread, possibly after the receive has returned, hence the poll.
  Eventually([&] { return obs.retried == 2; });

  // The first event has no file; the handles after it are closed all the same.
  int p1[2], p2[2];
  ASSERT_EQ(::pipe(p1), 0);
  ASSERT_EQ(::pipe(p2), 0);
  auto h1 = std::make_shared<common::file::FileHandle>(p1[0], "one");
  auto h2 = std::make_shared<common::file::FileHandle>(p2[0], "two");
  std::vector<Event> files(3);
  files[1].content.meta = common::MapStr{{"file", base::Value(std::shared_ptr<const base::Object>(h1))}};
  files[2].content.meta = common::MapStr{{"file", base::Value(std::shared_ptr<const base::Object>(h2))}};
  q.events = std::move(files);
  b = newBatch(&ctx, &q, 0);
  b->FreeFD();
  EXPECT_FALSE(h1->IsOpen());
  EXPECT_FALSE(h2->IsOpen());
  b->ACK();
  ::close(p1[1]);
  ::close(p2[1]);

  // After close, a retry closes the files and goes no further.
  r.close();
  back->Retry();
}

// Batches are handed back one at a time, and the consumer must begin to wait at exactly the given
// count. With one output it still reads with two batches held and waits at three; taking one off
// lets it go on. With no outputs that last step is not checked.
TEST(Retryer, WaitThresholdsAndBudgetDrop) {
  struct Case {
    int outputs;
    int waitAt;  // held batches that make the consumer wait
  } cases[] = {{0, 1}, {1, 3}, {2, 6}};
  for (const auto& c : cases) {
    auto q = queue::memqueue::NewBroker(nullptr, {});
    CountingObserver obs;
    batchContext ctx;
    ctx.observer = &obs;
    eventConsumer consumer(logp::Logger(), q.get(), &ctx);
    workQueue work(0);
    retryer r(logp::Logger(), &obs, work, &consumer);
    ctx.retryer = &r;
    for (int i = 0; i < c.outputs; ++i) r.sigOutputAdded();
    Eventually([&] { return r.outputs() == c.outputs; });
    // Sized once and never grown: each batch keeps the address of its element, and the atomic
    // inside makes elements impossible to move.
    std::vector<FakeQueueBatch> qs(static_cast<std::size_t>(c.waitAt));
    for (int i = 0; i < c.waitAt; ++i) {
      qs[static_cast<std::size_t>(i)].events.resize(1);
      EXPECT_FALSE(consumer.waiting()) << c.outputs << " at " << i;
      // Cancelled batches keep their budget, however often they return.
      newBatch(&ctx, &qs[static_cast<std::size_t>(i)], 1)->Cancelled();
      // Gives the retryer time to count the batch, so that a wait begun too early is seen by the
      // check in the next round.
      if (i + 1 < c.waitAt) std::this_thread::sleep_for(2ms);
    }
    Eventually([&] { return consumer.waiting(); });
    Batch* taken = *work.Recv();
    if (c.outputs > 0) Eventually([&] { return !consumer.waiting(); });
    EXPECT_EQ(taken->ttl(), 1);
    // Budget 1: the first retry leaves only guaranteed events; none here.
    taken->Retry();
    // The first batch handed back is the first received, so the drop shows in qs[0].
    Eventually([&] { return qs[0].acks.load() == 1; });
    EXPECT_EQ(obs.failed, 1);
    EXPECT_EQ(obs.dropped, 1);
    r.close();
    consumer.close();
    (void)q->Close();
  }
}

// The wait is weighed again when the count of outputs changes: a batch that
// came back before its output was counted no longer holds the consumer once
// the output is.
TEST(Retryer, AnOutputCountedLateEndsTheWait) {
  auto q = queue::memqueue::NewBroker(nullptr, {});
  CountingObserver obs;
  batchContext ctx;
  ctx.observer = &obs;
  eventConsumer consumer(logp::Logger(), q.get(), &ctx);
  workQueue work(0);
  retryer r(logp::Logger(), &obs, work, &consumer);
  ctx.retryer = &r;
  FakeQueueBatch qb;
  qb.events.resize(1);
  newBatch(&ctx, &qb, 1)->Cancelled();
  Eventually([&] { return consumer.waiting(); });
  Batch* taken = *work.Recv();
  // With no output counted, a single held batch is enough to make the consumer wait. No further
  // batch moves after this line, so the new count alone has to end the wait.
  r.sigOutputAdded();
  Eventually([&] { return r.outputs() == 1; });
  Eventually([&] { return !consumer.waiting(); });
  EXPECT_FALSE(consumer.waiting());
  taken->ACK();
  Eventually([&] { return qb.acks.load() == 1; });
  r.close();
  consumer.close();
  (void)q->Close();
}

TEST(Sema, ReleaseWakesOneOrAll) {
  sema s(2);
  // The count starts at the limit, so all three inc calls block. The single release of 5 has to
  // let every one through; if it woke only one waiter, the joins would hang.
  s.setCount(2);
  std::atomic<int> through{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    s.inc();
    ++through;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(through, 0);
  s.release(5);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(through, 3);
}

// Keeps the last string and passes over other kinds of values, which is enough for the one entry
// that ReadErrors visits.
struct ErrorsVisitor final : monitoring::Visitor {
  std::string last;
  void OnBool(bool) override {}
  void OnFloat(double) override {}
  void OnInt(std::int64_t) override {}
  void OnUint(std::uint64_t) override {}
  void OnKey(std::string_view) override {}
  void OnRegistryFinished() override {}
  void OnRegistryStart() override {}
  void OnString(std::string_view s) override { last = std::string(s); }
  void OnStringSlice(std::span<const std::string>) override {}
};

// Gives a marker text when the task has no registry. A read in Reported mode also empties the
// entry, so a Full read of the same errors has to come first.
std::string ReadErrors(const std::string& task, monitoring::Mode mode) {
  auto reg = outputErrsRegistry().GetRegistry(task);
  if (!reg) return "<none>";
  ErrorsVisitor v;
  reg->Get("errors")->Visit(mode, v);
  return v.last;
}

// A network output: fails Connect a few times, then acknowledges batches
// (some out of order, some retried).
class TestNetClient final : public outputs::NetworkClient {
 public:
  // The first failConnects calls of Connect fail. A positive retryEvery hands back every such
  // publish without an error; 0 turns that off.
  explicit TestNetClient(int failConnects, int retryEvery = 0) : failConnects_(failConnects), retryEvery_(retryEvery) {}
  ~TestNetClient() override { flush(); }

  base::Status Close() override {
    flush();
    return {};
  }
  base::Status Connect() override {
    ++connects;
    // The decrement comes after the comparison: starting from 2, the first two calls fail and the
    // third succeeds.
    if (failConnects_-- > 0) return base::Unexpected("connection refused");
    return {};
  }
  base::Status Publish(publisher::Batch& b) override {
    const int n = ++publishes;
    // The batch goes back before the error is reported, so its events can be published again after
    // the worker has reconnected.
    if (failPublishAt == n) {
      b.Retry();
      return base::Unexpected("broken pipe");
    }
    if (retryEvery_ > 0 && n % retryEvery_ == 0) {
      b.Retry();
      return {};
    }
    // Hold every other batch and acknowledge it after the next one.
    if (held_) {
      // Batch 2 is acknowledged first and the held batch 1 after it, so the queue gets its
      // acknowledgements out of order.
      auto* prev = held_;
      held_ = nullptr;
      b.ACK();
      prev->ACK();
    } else {
      held_ = &b;
    }
    return {};
  }
  std::string String() const override { return "test"; }

  // A batch still held at the end has to be acknowledged here, or its events would stay open in a
  // queue that waits on close.
  void flush() {
    if (held_) held_->ACK();
    held_ = nullptr;
  }

  std::atomic<int> connects{0}, publishes{0};
  int failPublishAt = -1;

 private:
  int failConnects_;
  int retryEvery_;
  publisher::Batch* held_ = nullptr;
};

class FailingPlainClient final : public outputs::Client {
 public:
  base::Status Close() override { return {}; }
  base::Status Publish(publisher::Batch& b) override {
    const int n = ++publishes;
    // Acknowledged before the error is returned, so the event is already settled and nothing has
    // to be sent again.
    b.ACK();
    if (n == 1) return base::Unexpected("disk full");
    return {};
  }
  std::string String() const override { return "plain"; }
  std::atomic<int> publishes{0};
};

// The 1ms flush time-out sends off a batch that does not reach min, so a test does not stall on a
// few events.
std::shared_ptr<queue::memqueue::Broker> Queue(int min) {
  queue::memqueue::Settings s;
  s.Events = 256;
  s.FlushMinEvents = min;
  s.FlushTimeout = 1ms;
  s.WaitOnClose = true;
  return queue::memqueue::NewBroker(nullptr, s);
}

class CaptureSink final : public logp::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  base::Status Sync() override { return {}; }
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Counts lines, not occurrences: a text found twice in one line adds one.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Info lines of the loggers made while it lives go to a capture.
struct CapturedLog {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  CapturedLog() {
    logp::Config cfg;
    cfg.ToStderr = true;
    cfg.ToFiles = false;
    logp::Options o;
    o.stderr_sink = sink;
    EXPECT_TRUE(logp::Configure(cfg, o));
  }
  ~CapturedLog() {
    // The former configuration does not come back; loggers made later write to a new sink at
    // critical level.
    logp::Config quiet;
    quiet.ToStderr = true;
    quiet.ToFiles = false;
    quiet.Level = logp::CriticalLevel;
    logp::Options o;
    o.stderr_sink = std::make_shared<CaptureSink>();
    EXPECT_TRUE(logp::Configure(quiet, o));
  }
};

TEST(OutputWorkers, NetworkWorkerCancelsWhileConnectingAndRecordsErrors) {
  CapturedLog log;
  auto q = Queue(1);
  CountingObserver obs;
  auto client = std::make_shared<TestNetClient>(2);
  // Six one-event batches and the repeat of the failed second publish make seven publishes. The
  // six accepted ones pair up in the client, so none stays held and acked reaches 6.
  client->failPublishAt = 2;
  std::atomic<int> acked{0};
  {
    outputController ctrl(logp::Logger(), &obs, q.get());
    ctrl.Set(outputs::Group{{client}, 1, 3}, "net-task");
    auto p = q->Producer({[&](int n) { acked += n; }, nullptr, false});
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(p->Publish(Event{}));
    Eventually([&] { return acked == 6; });
    // Two failed connects, one that holds, and one more after the failed
    // publish sent the worker back to connecting.
    EXPECT_EQ(client->connects, 4);
    EXPECT_EQ(obs.failed, 1);  // only the retried batch; cancelled ones keep their budget
    // The refusals came first and twice, yet the text lists them once and second: a repeated error
    // is not listed again. The first Reported read empties the text for the next one.
    EXPECT_EQ(ReadErrors("net-task", monitoring::Mode::Full), "broken pipe;connection refused;");
    EXPECT_EQ(ReadErrors("net-task", monitoring::Mode::Reported), "broken pipe;connection refused;");
    EXPECT_EQ(ReadErrors("net-task", monitoring::Mode::Reported), "");
    // The first attempt of each connect phase, and the counted retries.
    EXPECT_EQ(log.sink->Count("Connecting to test, taskID: net-task"), 2);
    EXPECT_EQ(log.sink->Count("Attempting to reconnect to test with 1 reconnect attempt(s), taskID: net-task"), 1);
    EXPECT_EQ(log.sink->Count("Attempting to reconnect to test with 2 reconnect attempt(s), taskID: net-task"), 1);
    EXPECT_EQ(log.sink->Count("Failed to publish events: broken pipe, taskID: net-task"), 1);
    p->Cancel();
    ctrl.Close();
  }
  // Once the controller is closed the task's entry is gone altogether, not just empty.
  EXPECT_EQ(ReadErrors("net-task", monitoring::Mode::Reported), "<none>");
  EXPECT_TRUE(q->Close());
}

TEST(OutputWorkers, PlainWorkerGoesOnAfterAPublishError) {
  auto q = Queue(1);
  CountingObserver obs;
  auto client = std::make_shared<FailingPlainClient>();
  std::atomic<int> acked{0};
  outputController ctrl(logp::Logger(), &obs, q.get());
  ctrl.Set(outputs::Group{{client}, 1, 0}, "plain-task");
  auto p = q->Producer({[&](int n) { acked += n; }, nullptr, false});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->Publish(Event{}));
  Eventually([&] { return acked == 3; });
  // Three publishes for three events show that the worker went on after the error and did not send
  // the first batch again.
  EXPECT_EQ(client->publishes, 3);
  EXPECT_EQ(ReadErrors("plain-task", monitoring::Mode::Reported), "disk full;");
  p->Cancel();
  ctrl.Close();
  EXPECT_TRUE(q->Close());
}

TEST(OutputWorkers, APipelineOfNoTaskHasNoErrorsEntry) {
  auto q = Queue(1);
  CountingObserver obs;
  auto client = std::make_shared<FailingPlainClient>();
  std::atomic<int> acked{0};
  outputController ctrl(logp::Logger(), &obs, q.get());
  ctrl.Set(outputs::Group{{client}, 1, 0}, "");
  auto p = q->Producer({[&](int n) { acked += n; }, nullptr, false});
  // This one publish returns an error, so there is something to record; the lookup must still find
  // no entry.
  ASSERT_TRUE(p->Publish(Event{}));
  Eventually([&] { return acked == 1; });
  EXPECT_EQ(ReadErrors("", monitoring::Mode::Full), "<none>");
  p->Cancel();
  ctrl.Close();
  EXPECT_TRUE(q->Close());
}

// A queue whose consumers fail their first Get with an error that is not
// the queue's end, as a damaged spool's may.
class FlakyGetQueue final : public queue::Queue {
 public:
  explicit FlakyGetQueue(std::shared_ptr<queue::Queue> inner) : inner_(std::move(inner)) {}
  queue::BufferConfig BufferConfig() const override { return inner_->BufferConfig(); }
  base::Status Close() override { return inner_->Close(); }
  std::unique_ptr<queue::Consumer> Consumer() override {
    class flaky final : public queue::Consumer {
     public:
      flaky(std::unique_ptr<queue::Consumer> c, std::atomic<int>& gets) : c_(std::move(c)), gets_(gets) {}
      base::Result<queue::Batch*> Get(int n) override {
        // The count belongs to the queue and not to the consumer, so one Get fails in all, however
        // many consumers are made. Consumers hold a reference to it, so the queue has to outlive
        // them.
        if (++gets_ == 1) return base::Unexpected("reading the queue failed");
        return c_->Get(n);
      }
      base::Status Close() override { return c_->Close(); }

     private:
      std::unique_ptr<queue::Consumer> c_;
      std::atomic<int>& gets_;
    };
    return std::make_unique<flaky>(inner_->Consumer(), gets);
  }
  std::unique_ptr<queue::Producer> Producer(queue::ProducerConfig cfg) override {
    return inner_->Producer(std::move(cfg));
  }
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<queue::Queue> inner_;
};

// A failed Get other than the end of the queue is tried again after a
// pause; the consumer keeps its queue, so the events still go out.
TEST(Consumer, AFailedGetIsTriedAgain) {
  CapturedLog log;
  FlakyGetQueue q(Queue(1));
  CountingObserver obs;
  auto client = std::make_shared<FailingPlainClient>();
  std::atomic<int> acked{0};
  outputController ctrl(logp::NewLogger("publisher"), &obs, &q);
  ctrl.Set(outputs::Group{{client}, 1, 0}, "flaky-task");
  auto p = q.Producer({[&](int n) { acked += n; }, nullptr, false});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->Publish(Event{}));
  // The second Get follows a pause of one second, well inside the 20 seconds that Eventually
  // allows.
  Eventually([&] { return acked == 3; });
  EXPECT_GE(q.gets.load(), 2);
  EXPECT_EQ(log.sink->Count("Reading from the queue failed: reading the queue failed; trying again in 1s"), 1);
  p->Cancel();
  ctrl.Close();
  EXPECT_TRUE(q.Close());
}

class HangingClose final : public outputs::Client {
 public:
  base::Status Close() override {
    std::unique_lock lock(mu);
    // The predicate also covers a release that comes before the wait begins.
    cv.wait(lock, [&] { return released; });
    return {};
  }
  base::Status Publish(publisher::Batch& b) override {
    b.ACK();
    return {};
  }
  std::string String() const override { return "hang"; }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

TEST(OutputController, CloseGoesOnWhenAClientCloseHangs) {
  auto q = Queue(1);
  CountingObserver obs;
  auto client = std::make_shared<HangingClose>();
  {
    outputController ctrl(logp::Logger(), &obs, q.get(), 20ms);
    ctrl.Set(outputs::Group{{client}, 0, 0}, "hang-task");
    ctrl.Close();  // returns after the time-out
    {
      // The stuck Close call is let go before the controller is destroyed. The flag changes under
      // the mutex, so the wake-up cannot slip in between the check and the wait.
      std::lock_guard lock(client->mu);
      client->released = true;
    }
    client->cv.notify_all();
  }
  EXPECT_TRUE(q->Close());
}

TEST(MetricsObserver, CountersAndCleanup) {
  auto root = monitoring::NewRegistry();
  {
    metricsObserver o("t1", root);
    o.clientConnected();
    for (int i = 0; i < 10; ++i) o.newEvent();
    o.filteredEvent();
    o.filteredEvent();
    for (int i = 0; i < 8; ++i) o.publishedEvent();
    o.queueACKed(8);
    o.eventsDropped(5);
    o.eventsFailed(7);
    auto snap = monitoring::CollectFlatSnapshot(root.get(), monitoring::Mode::Full, false);
    // Active is 10 new less 2 filtered less 8 acknowledged by the queue, so 0; publishing and
    // dropping do not change it. Failed stays 0 after eventsFailed(7), since only
    // failedPublishEvent raises it.
    const std::map<std::string, std::int64_t> want = {
        {"pipeline.t1.clients", 1},        {"pipeline.t1.events.total", 10}, {"pipeline.t1.events.filtered", 2},
        {"pipeline.t1.events.published", 8}, {"pipeline.t1.queue.acked", 8},  {"pipeline.t1.events.active", 0},
        {"pipeline.t1.events.dropped", 5},  {"pipeline.t1.events.failed", 0}, {"pipeline.t1.events.retry", 0},
    };
    for (const auto& [k, v] : want) EXPECT_EQ(snap.Ints[k], v) << k;
    o.cleanup();
    EXPECT_EQ(root->GetRegistry("pipeline.t1"), nullptr);
  }
  metricsObserver again("t1", root);
  // One event is counted first, so the 0 read at the end shows that the registry was cleared and
  // not merely new.
  again.newEvent();
  metricsObserver restarted("t1", root);  // clears the registry of the same task
  auto snap = monitoring::CollectFlatSnapshot(root.get(), monitoring::Mode::Full, false);
  EXPECT_EQ(snap.Ints["pipeline.t1.events.total"], 0);
}

}  // namespace
}  // namespace keelson::publisher::pipeline
