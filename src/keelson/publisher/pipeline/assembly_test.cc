// Loading a task's pipeline, connecting clients and the pipeline-wide
// acknowledgement handler, end to end through the "mem" queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "keelson/common/config.h"
#include "keelson/common/timeline.h"
#include "keelson/monitoring/snapshot.h"
#include "keelson/publisher/pipeline/pipeline.h"
#include "keelson/publisher/pipeline/testsupport_test.h"
#include "keelson/publisher/queue/registry.h"

namespace keelson::publisher::pipeline {
namespace {

using namespace testing;

// Splits a YAML map with one key into name and settings: "console: {queue: ...}" gives a namespace
// whose Name() is "console" and whose Config() holds what stands beneath it.
common::ConfigNamespace OutputSection(std::string_view yaml) {
  auto cfg = common::NewConfigWithYAML(yaml, "test");
  EXPECT_TRUE(cfg) << cfg.error().Text();
  common::ConfigNamespace ns;
  auto st = ns.Unpack(*cfg);
  EXPECT_TRUE(st) << st.error().Text();
  return ns;
}

struct Loaded {
  std::shared_ptr<Pipeline> pipeline;
  std::shared_ptr<HandOutput> out;
  int factoryCalls = 0;
};

// Loads like the instance: the pipeline settings are those under the output
// type's name.
base::Result<std::shared_ptr<Pipeline>> LoadSection(const common::ConfigNamespace& output,
                                                    std::shared_ptr<processing::Supporter> processors,
                                                    factory::OutputFactory makeOutput, Monitors monitors = {}) {
  // The pipeline settings are read from the section beneath the type's name, so "queue" must be
  // nested there. The whole namespace still goes to Load, which passes it on to the output
  // factory.
  Config cfg;
  if (auto st = cfg.Unpack(output.Config()); !st) return base::Unexpected(st.error());
  return Load("task-1", drift::Info{}, std::move(monitors), cfg, std::move(processors), makeOutput, output);
}

// Every call adds the same out to its group, so a test can drive the output it handed in. The
// function keeps calls and seenType as plain pointers; both must live as long as it can be called.
factory::OutputFactory FactoryOf(std::shared_ptr<HandOutput> out, int* calls, std::string* seenType = nullptr) {
  return [out, calls, seenType](std::shared_ptr<outputs::Observer> obs, const common::ConfigNamespace& ns,
                                std::string_view taskID) -> base::Result<outputs::Group> {
    ++*calls;
    EXPECT_NE(obs, nullptr);
    EXPECT_EQ(taskID, "task-1");
    if (seenType) *seenType = ns.Name();
    outputs::Group g;
    g.Clients.push_back(out);
    return g;
  };
}

// DropMarked filters F1 and F2, which are handed over while P1 is still unacknowledged. They
// therefore wait behind it, and the ACK of P1 alone reports P1, F1, F2 in one call.
TEST(PipelineLoad, ReportsFilteredEventsInPlaceAndOneCallPerRelease) {
  auto out = std::make_shared<HandOutput>();
  int calls = 0;
  std::string type;
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 64}}}"), std::make_shared<DropMarked>(),
                       FactoryOf(out, &calls, &type));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(type, "console");

  Calls handler;
  factory::PipelineACKHandler h;
  h.ACKEvents = [&](const std::vector<base::InlineAny>& d) { handler.AddList(d); };
  // The handler has to be set before the first Connect; a pipeline with clients refuses it.
  ASSERT_TRUE((*p)->SetACKHandler(h));

  auto a = (*p)->Connect();
  auto b = (*p)->Connect();
  ASSERT_TRUE(a && b);

  (*a)->Publish(Ev("P1"));
  (*a)->PublishAll({Ev("F1", true), Ev("F2", true)});
  publisher::Batch* batch = out->Next();
  ASSERT_NE(batch, nullptr);
  // Only P1 reaches the output. The filtered events show up again in the handler's list, not in a
  // batch.
  ASSERT_EQ(batch->Events().size(), 1u);
  batch->ACK();
  // Waiting for the call before publishing P2 keeps the two releases apart; otherwise P2 could be
  // reported together with the first three.
  ASSERT_TRUE(handler.Wait());

  (*a)->Publish(Ev("P2"));
  batch = out->Next();
  ASSERT_NE(batch, nullptr);
  batch->ACK();
  ASSERT_TRUE(handler.Wait());

  // One release holding events of both clients.
  (*a)->Publish(Ev("P3"));
  (*b)->Publish(Ev("Q1"));
  batch = out->Next();
  ASSERT_NE(batch, nullptr);
  // Both events must lie in this one batch, since a single ACK is meant to release the shares of
  // two clients together.
  ASSERT_EQ(batch->Events().size(), 2u);
  batch->ACK();
  ASSERT_TRUE(handler.Wait());

  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*b)->Close());
  EXPECT_TRUE((*p)->Close());
  std::lock_guard lock(handler.mu);
  ASSERT_EQ(handler.lists.size(), 3u);
  // Within one release the clients' shares come in the order their
  // trackers report.
  std::sort(handler.lists[2].begin(), handler.lists[2].end());
  EXPECT_EQ(handler.lists, (std::vector<std::vector<std::string>>{{"P1", "F1", "F2"}, {"P2"}, {"P3", "Q1"}}));
}

TEST(PipelineLoad, CountHandlerSeesOneCallForAReleaseOfClientsWithoutChains) {
  // Without chains the trackers report on the queue's own thread; the
  // shares of both clients must still reach one handler call.
  auto out = std::make_shared<HandOutput>();
  int calls = 0;
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 64, flush.min_events: 0}}}"), nullptr,
                       FactoryOf(out, &calls));
  ASSERT_TRUE(p) << p.error().Text();
  Calls handler;
  factory::PipelineACKHandler h;
  h.ACKCount = [&](int n) { handler.AddCount(n); };
  ASSERT_TRUE((*p)->SetACKHandler(h));
  // Counts the events of client a alone, next to the pipeline's handler, which counts those of
  // both clients.
  Calls own;
  factory::ClientConfig withCount;
  withCount.ACKCount = [&](int n) { own.AddCount(n); };
  auto a = (*p)->ConnectWith(withCount);
  auto b = (*p)->Connect();
  ASSERT_TRUE(a && b);

  // The output holds the first batch until both clients have queued.
  (*a)->PublishAll({Ev("a1"), Ev("a2"), Ev("a3")});
  (*b)->PublishAll({Ev("b1"), Ev("b2")});
  int got = 0;
  std::vector<publisher::Batch*> held;
  // How the five events are split into batches is left open, so batches are collected until their
  // sizes add up to 3 + 2.
  while (got < 5) {
    publisher::Batch* batch = out->Next();
    ASSERT_NE(batch, nullptr);
    got += static_cast<int>(batch->Events().size());
    held.push_back(batch);
  }
  // Acknowledging the later batches first releases everything at once.
  for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->ACK();
  ASSERT_TRUE(handler.Wait());
  ASSERT_TRUE(own.Wait());
  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*b)->Close());
  EXPECT_TRUE((*p)->Close());
  // One entry of 5 shows that the shares 3 and 2 were added up for a single call; two calls would
  // give two entries.
  EXPECT_EQ(handler.counts, std::vector<int>{5});
  EXPECT_EQ(own.counts, std::vector<int>{3});
}

TEST(PipelineLoad, QueueSettingsAndErrors) {
  RegisterQueueTypes();
  // Without a queue section: "mem" with its defaults.
  int calls = 0;
  auto out = std::make_shared<HandOutput>(true);
  auto p = LoadSection(OutputSection("console: {}"), nullptr, FactoryOf(out, &calls));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE((*p)->Close());

  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"console: {queue: {disk: {}}}", "'disk' is no valid queue type"},
      {"console: {queue: {mem: {events: 10}}}", "requires value >= 32"},
  };
  for (const Case& c : cases) {
    calls = 0;
    auto bad = LoadSection(OutputSection(c.yaml), nullptr, FactoryOf(out, &calls));
    ASSERT_FALSE(bad) << c.yaml;
    // The expected text needs only to occur somewhere in the message, so the loader may wrap the
    // cause in more context.
    EXPECT_NE(bad.error().Text().find(c.error), std::string::npos) << bad.error().Text();
  }

  // An output factory error is returned, after the statistics were
  // released.
  auto metrics = monitoring::NewRegistry();
  Monitors m;
  m.Metrics = metrics;
  auto failed = LoadSection(
      OutputSection("console: {}"), nullptr,
      [](std::shared_ptr<outputs::Observer>, const common::ConfigNamespace&,
         std::string_view) -> base::Result<outputs::Group> { return base::Unexpected("no such host"); },
      m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no such host");
  auto outputReg = metrics->GetRegistry("output");
  // The "output" registry itself may stay behind or be missing. What must be gone is the entry of
  // this task beneath it.
  EXPECT_TRUE(outputReg == nullptr || outputReg->GetRegistry("task-1") == nullptr);
}

TEST(PipelineLoad, QueueTelemetryAndTaskID) {
  // The queue gets the task ID among its settings.
  static std::string seenTaskID;
  // The unary plus turns the lambda into a plain function pointer, which rules out captures. That
  // is why seenTaskID is static: the lambda can reach it without capturing it.
  queue::RegisterType("recording", +[](queue::Eventer*, const logp::Logger*,
                                       const common::Config& settings) -> base::Result<std::shared_ptr<queue::Queue>> {
    auto id = settings.String("task_id", -1);
    seenTaskID = id ? *id : "";
    // Failing here ends the load once the settings are recorded, so no working queue is needed. It
    // also drives the path that has to close outputs already loaded.
    return base::Unexpected("recorded");
  });
  Monitors m;
  m.Telemetry = monitoring::NewRegistry();
  int calls = 0;
  auto out = std::make_shared<HandOutput>(true);
  auto p = LoadSection(OutputSection("console: {queue: {recording: {}}}"), nullptr, FactoryOf(out, &calls), m);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "recorded");
  EXPECT_EQ(seenTaskID, "task-1");
  EXPECT_EQ(out->closes.load(), 1);  // the loaded outputs are closed again
  auto q = m.Telemetry->GetRegistry("queue");
  ASSERT_NE(q, nullptr);
  auto snap = monitoring::CollectFlatSnapshot(m.Telemetry.get(), monitoring::Mode::Full, false);
  // The queue's name is in the telemetry although creating the queue failed.
  EXPECT_EQ(snap.Strings["queue.name"], "recording");
}

TEST(PipelineConnect, RefusesBadConfigurationsAndLateHandlers) {
  int calls = 0;
  auto out = std::make_shared<HandOutput>(true);
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 64}}}"), nullptr, FactoryOf(out, &calls));
  ASSERT_TRUE(p);

  factory::PipelineACKHandler two;
  // The callbacks here do nothing, because the checks look only at which ones are set.
  two.ACKCount = [](int) {};
  two.ACKLastEvents = [](const std::vector<base::InlineAny>&) {};
  auto st = (*p)->SetACKHandler(two);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "only one callback can be set");
  EXPECT_TRUE((*p)->SetACKHandler({}));  // no callback: no worker

  struct Case {
    factory::ClientConfig cfg;
    const char* error;
  };
  std::vector<Case> cases(3);
  // A value that is no named mode has to be refused with its number in the message, not treated
  // like one of the known modes.
  cases[0].cfg.PublishMode = static_cast<factory::PublishMode>(3);
  cases[0].error = "unknown publish mode 3";
  cases[1].cfg.ACKCount = [](int) {};
  cases[1].cfg.ACKEvents = [](const std::vector<base::InlineAny>&) {};
  cases[1].error = "At most one of ACKCount, ACKEvents, ACKLastEvent can be configured";
  // Neither setting is wrong by itself: a client may have an ACKCount, and the DropIfFull test
  // below connects without one. Only the pair is refused.
  cases[2].cfg.PublishMode = factory::PublishMode::DropIfFull;
  cases[2].cfg.ACKCount = [](int) {};
  cases[2].error = "ACK handlers with DropIfFull mode not supported";
  for (Case& c : cases) {
    auto client = (*p)->ConnectWith(c.cfg);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.error);
  }

  // This first successful Connect makes the pipeline active. From here on even a handler with a
  // single callback, valid a moment ago, is turned down.
  auto c = (*p)->Connect();
  ASSERT_TRUE(c);
  factory::PipelineACKHandler late;
  late.ACKCount = [](int) {};
  st = (*p)->SetACKHandler(late);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can not set ack handler on already active pipeline");
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*p)->Close());
}

TEST(PipelineLoad, DryRunLoadsNoOutputAndDropsEveryEvent) {
  // The switch holds for the whole process, so it is taken back at the end of the test; otherwise
  // pipelines loaded by later tests would get no outputs.
  SetDryRun(true);
  int calls = 0;
  auto out = std::make_shared<HandOutput>(true);
  auto metrics = monitoring::NewRegistry();
  Monitors m;
  m.Metrics = metrics;
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 64}}}"), std::make_shared<DropMarked>(),
                       FactoryOf(out, &calls), m);
  ASSERT_TRUE(p);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(metrics->GetRegistry("output"), nullptr);

  Calls own;
  factory::ClientConfig cfg;
  cfg.ACKCount = [&](int n) { own.AddCount(n); };
  auto c = (*p)->ConnectWith(cfg);
  ASSERT_TRUE(c);
  (*c)->PublishAll({Ev("x"), Ev("y")});
  // One wait for each expected call: x and y are acknowledged separately, so the handler runs
  // twice with a count of 1.
  ASSERT_TRUE(own.Wait());
  ASSERT_TRUE(own.Wait());
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*p)->Close());
  // An empty value hands the decision back to the command-line flag, while false would go on
  // overriding it.
  SetDryRun(std::nullopt);
  EXPECT_EQ(own.counts, (std::vector<int>{1, 1}));  // each passed over on its own
  EXPECT_EQ(out->batches.Len(), 0u);
}

// A client eventer that records what happened.
struct RecordingEventer final : factory::ClientEventer {
  // These are atomic because Close reports without taking the client's lock, and a closed client
  // reports the drops of a whole run without it too. Reports can therefore arrive from several
  // threads at once.
  std::atomic<int> closed{0}, closing{0}, dropped{0}, filtered{0}, published{0};
  void Closed() override { ++closed; }
  void Closing() override { ++closing; }
  void DroppedOnPublish(const drift::Event& e) override {
    ++dropped;
    std::lock_guard lock(mu);
    // An event without a string "message" is counted in dropped but leaves no entry here, so the
    // list can be shorter than the count.
    if (auto m = e.fields.GetValue("message"); m && m->IsString()) droppedMessages.emplace_back(m->AsString());
  }
  void FilteredOut(const drift::Event&) override { ++filtered; }
  void Published() override { ++published; }
  std::mutex mu;
  std::vector<std::string> droppedMessages;
};

// The empty run reports nothing. Of the rest, "a" is published, "b" filtered and "late" dropped
// because the client is closed. The second Close finds the open flag already cleared and returns
// before it reports anything, so closing and closed stay at 1.
TEST(PipelineClient, ReportsEveryEventOnceAndCloseOnce) {
  auto metrics = monitoring::NewRegistry();
  Monitors m;
  m.Metrics = metrics;
  int calls = 0;
  auto out = std::make_shared<HandOutput>(true);
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 64, flush.min_events: 0}}}"),
                       std::make_shared<DropMarked>(), FactoryOf(out, &calls), m);
  ASSERT_TRUE(p);
  auto ev = std::make_shared<RecordingEventer>();
  factory::ClientConfig cfg;
  cfg.Events = ev;
  auto c = (*p)->ConnectWith(cfg);
  ASSERT_TRUE(c);
  (*c)->PublishAll({});
  (*c)->PublishAll({Ev("a"), Ev("b", true)});
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());
  (*c)->Publish(Ev("late"));
  EXPECT_EQ(ev->published.load(), 1);
  EXPECT_EQ(ev->filtered.load(), 1);
  EXPECT_EQ(ev->dropped.load(), 1);
  EXPECT_EQ(ev->closing.load(), 1);
  EXPECT_EQ(ev->closed.load(), 1);
  auto snap = monitoring::CollectFlatSnapshot(metrics.get(), monitoring::Mode::Full, false);
  // The total includes "late", since an event is counted as new before the client checks whether
  // it is still open: 1 published + 1 filtered + 1 failed = 3.
  EXPECT_EQ(snap.Ints["pipeline.task-1.events.total"], 3);
  EXPECT_EQ(snap.Ints["pipeline.task-1.events.filtered"], 1);
  EXPECT_EQ(snap.Ints["pipeline.task-1.events.failed"], 1);
  EXPECT_TRUE((*p)->Close());
}

TEST(PipelineClient, DropIfFullDropsAtOnce) {
  int calls = 0;
  auto out = std::make_shared<HandOutput>();  // holds every batch
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 32, flush.min_events: 0}}}"), nullptr,
                       FactoryOf(out, &calls));
  ASSERT_TRUE(p);
  auto ev = std::make_shared<RecordingEventer>();
  factory::ClientConfig cfg;
  cfg.PublishMode = factory::PublishMode::DropIfFull;
  cfg.Events = ev;
  auto c = (*p)->ConnectWith(cfg);
  ASSERT_TRUE(c);
  // Nothing is acknowledged during the loop, so the 32 places are never freed and later events are
  // refused. The exact number of drops is left open, but each of the 200 events must be reported
  // either as published or as dropped.
  for (int i = 0; i < 200; ++i) (*c)->Publish(Ev("e"));
  EXPECT_GT(ev->dropped.load(), 0);
  EXPECT_EQ(ev->dropped.load() + ev->published.load(), 200);
  EXPECT_TRUE((*c)->Close());
  while (publisher::Batch* b = out->batches.TryRecv().value.value_or(nullptr)) b->ACK();
  EXPECT_TRUE((*p)->Close());
}

// Publishers of one client on several threads, in runs: each run's chain
// runs outside the client's lock, yet every event, filtered or published,
// comes back once and in its publisher's order.
TEST(PipelineClient, RunsFromManyThreadsComeBackOnceInOrder) {
  int calls = 0;
  // Made with true, the output acknowledges by itself, as nothing in this test takes batches from
  // it.
  auto out = std::make_shared<HandOutput>(true);
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 256, flush.min_events: 16, flush.timeout: 1ms}}}"),
                       std::make_shared<DropMarked>(), FactoryOf(out, &calls));
  ASSERT_TRUE(p);
  std::mutex mu;
  std::vector<std::string> acked;
  auto ev = std::make_shared<RecordingEventer>();
  factory::ClientConfig cfg;
  cfg.Events = ev;
  // Filtered events come back through this callback as well, so acked has to grow to all 8000 IDs,
  // not just to the number published.
  cfg.ACKEvents = [&](const std::vector<base::InlineAny>& data) {
    std::lock_guard lock(mu);
    for (const auto& id : Ids(data)) acked.push_back(id);
  };
  auto c = (*p)->ConnectWith(cfg);
  ASSERT_TRUE(c);
  constexpr int kThreads = 4, kRuns = 40, kRun = 50;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        std::vector<drift::Event> run;
        for (int i = 0; i < kRun; ++i) {
          // Numbers a thread's events without gaps across its runs, from 0 to 1999. In thread 2,
          // run 1 with i = 9 gives "2:59", and 59 % 7 is 3, so that event is filtered.
          const int n = r * kRun + i;
          run.push_back(Ev(std::to_string(t) + ":" + std::to_string(n), n % 7 == 3));
        }
        // The empty stop token can never ask for a stop, so a full queue is waited out. The result
        // counts filtered events too and must equal the whole run.
        EXPECT_EQ((*c)->PublishAllOrCancel(run, {}), run.size());
      }
    });
  }
  for (auto& t : publishers) t.join();
  // 4 threads with 40 runs of 50 events make 8000, far more than the queue's 256 places, which
  // must be freed and reused over and over.
  const int total = kThreads * kRuns * kRun;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock is taken anew for each look, so that the acknowledgement callback can append in
      // between. If the deadline passes, the size check after the loop fails instead of the test
      // hanging.
      std::lock_guard lock(mu);
      if (acked.size() >= static_cast<std::size_t>(total)) break;
    }
    std::this_thread::yield();
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(acked.size(), static_cast<std::size_t>(total));
  std::vector<int> next(kThreads, 0);
  // Threads may interleave freely, but each one's numbers must rise by one: "0:0", "2:0", "0:1"
  // passes. With the total already checked, a lost, repeated or swapped event shows up as the
  // first n that differs from next[t].
  for (const std::string& id : acked) {
    const int t = std::stoi(id.substr(0, id.find(':')));
    const int n = std::stoi(id.substr(id.find(':') + 1));
    ASSERT_EQ(n, next[t]) << id;
    ++next[t];
  }
  int filtered = 0;
  // From 0 to 1999 there are 286 numbers with n % 7 == 3, so four threads filter 1144 events and
  // publish the other 6856.
  for (int n = 0; n < kRuns * kRun; ++n) filtered += n % 7 == 3 ? kThreads : 0;
  EXPECT_EQ(ev->filtered.load(), filtered);
  EXPECT_EQ(ev->published.load(), total - filtered);
  EXPECT_EQ(ev->dropped.load(), 0);
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*p)->Close());
}

// A run waiting for room in a full queue gives up when cancelled: what the
// queue took is published and acknowledged, the rest (filtered ones among
// them) reported dropped, each as the event it was.
TEST(PipelineClient, ACancelledRunReportsTheRestDropped) {
  struct Case {
    const char* name;
    int filterEvery;  // every n-th event is filtered out; 0: none
  };
  for (const Case& tc : {Case{"all published", 0}, Case{"filtered among them", 3}}) {
    SCOPED_TRACE(tc.name);
    int calls = 0;
    auto out = std::make_shared<HandOutput>();  // holds every batch
    auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 32, flush.min_events: 0}}}"),
                         std::make_shared<DropMarked>(), FactoryOf(out, &calls));
    ASSERT_TRUE(p);
    auto ev = std::make_shared<RecordingEventer>();
    // A sum over all calls, since the releases may be reported in one call or in several.
    std::atomic<int> acked{0};
    factory::ClientConfig cfg;
    cfg.Events = ev;
    cfg.ACKCount = [&](int n) { acked += n; };
    auto c = (*p)->ConnectWith(cfg);
    ASSERT_TRUE(c);
    std::vector<drift::Event> run;
    // With filterEvery at 3 the events 1, 4, 7 and so on are filtered; the test for zero comes
    // first and keeps the modulo from dividing by it.
    auto filtered = [&](int i) { return tc.filterEvery > 0 && i % tc.filterEvery == 1; };
    for (int i = 0; i < 100; ++i) run.push_back(Ev("e" + std::to_string(i), filtered(i)));
    // The 32 events the queue holds are the first 32 kept; the run ends in
    // the part those close.
    int kept = 0, partEnd = 0, filteredBefore = 0;
    // With every third event filtered, the 32nd kept event is e47, with 16 filtered before it, so
    // partEnd is 48. With none filtered it is e31 and partEnd is 32.
    for (int i = 0; i < 100 && kept < 32; ++i) {
      if (filtered(i)) {
        ++filteredBefore;
      } else {
        ++kept;
      }
      partEnd = i + 1;
    }
    while (partEnd < 100 && !filtered(partEnd)) ++partEnd;
    std::stop_source cancel;
    std::size_t returned = 0;
    // The publisher needs its own thread because it blocks inside the call once the queue is full,
    // until the stop is requested below.
    std::thread publisher([&] { returned = (*c)->PublishAllOrCancel(run, cancel.get_token()); });
    std::vector<publisher::Batch*> held;
    std::size_t received = 0;
    // Only when all 32 events have come out is it certain that the queue took its fill. An earlier
    // cancel could find fewer taken, and as no batch is acknowledged yet, no place is freed for a
    // 33rd.
    while (received < 32) {
      publisher::Batch* b = out->Next();
      ASSERT_NE(b, nullptr);
      held.push_back(b);
      received += b->Events().size();
    }
    cancel.request_stop();
    // The join comes before the checks because returned is a plain variable written by that
    // thread.
    publisher.join();
    // The result is the index of the first event left behind: 32 + 16 = 48 in the filtered case,
    // 32 in the other.
    EXPECT_EQ(returned, static_cast<std::size_t>(32 + filteredBefore));
    EXPECT_EQ(ev->published.load(), 32);
    EXPECT_EQ(ev->filtered.load(), filteredBefore);
    // Refused in the part that waited, then every event after it.
    std::vector<std::string> want;
    // The two loops meet at partEnd, so the wanted list runs in order from e48, or e32, to e99.
    // Filtered events past that point, such as e49, count as dropped because the tracker never got
    // them.
    for (int i = 32 + filteredBefore; i < partEnd; ++i) want.push_back("e" + std::to_string(i));
    for (int i = partEnd; i < 100; ++i) want.push_back("e" + std::to_string(i));
    {
      std::lock_guard lock(ev->mu);
      EXPECT_EQ(ev->droppedMessages, want);
    }
    for (publisher::Batch* b : held) b->ACK();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The filtered events passed before the stop are acknowledged too, which makes 48 in the
    // filtered case. Refused events were taken back from the tracker and must not be counted.
    while (acked.load() < 32 + filteredBefore && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(acked.load(), 32 + filteredBefore);
    EXPECT_TRUE((*c)->Close());
    EXPECT_TRUE((*p)->Close());
  }
}

TEST(PipelineClient, CloseRacingFilteredPublishReturns) {
  // Every event is filtered, so each publish with nothing outstanding hands
  // a signal to the tracker's thread, which ends when the client closes.
  int calls = 0;
  auto out = std::make_shared<HandOutput>(true);
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 64, flush.min_events: 0}}}"),
                       std::make_shared<DropMarked>(), FactoryOf(out, &calls));
  ASSERT_TRUE(p);
  // Each round uses a new client on the same pipeline, giving Close many chances to meet a publish
  // at a different point.
  for (int round = 0; round < 50; ++round) {
    factory::ClientConfig cfg;
    cfg.ACKCount = [](int) {};
    auto c = (*p)->ConnectWith(cfg);
    ASSERT_TRUE(c);
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
      while (!stop.load()) (*c)->Publish(Ev("f", true));
    });
    std::this_thread::yield();
    EXPECT_TRUE((*c)->Close());
    // The flag is set only after Close has returned, so the publisher keeps calling during the
    // close and on the closed client. A publish stuck on the tracker would show as a join that
    // never returns.
    stop.store(true);
    publisher.join();
  }
  EXPECT_TRUE((*p)->Close());
}

TEST(PipelineClient, TimelineStampsGoIntoTheEventsOwnMetadata) {
  int calls = 0;
  auto out = std::make_shared<HandOutput>();
  auto support = processing::MakeDefaultSupport(true)(drift::Info{}, logp::Logger(),
                                                      *common::NewConfigWithYAML("{}", "test"));
  ASSERT_TRUE(support);
  auto p = LoadSection(OutputSection("console: {queue: {mem: {events: 64, flush.min_events: 0}}}"), *support,
                       FactoryOf(out, &calls));
  ASSERT_TRUE(p);
  // Switched on after loading, so that the output statistics write no
  // timeline file.
  common::SetEnableTimeline(true);
  factory::ClientConfig cfg;
  // Without processors the chain hands this map itself to the events.
  cfg.Processing.Meta = common::MapStr{{"pipeline", base::Value("x")}};
  auto c = (*p)->ConnectWith(cfg);
  ASSERT_TRUE(c);
  (*c)->Publish(Ev("a"));
  publisher::Batch* b = out->Next();
  // Switched off as soon as the batch is here, ahead of the assertions on it, since a failing one
  // leaves the test and the switch is process-wide.
  common::SetEnableTimeline(false);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Events().size(), 1u);
  // A reference into the batch: ACK empties the events, so everything read through e has to come
  // before it.
  const drift::Event& e = b->Events()[0].content;
  auto tl = e.meta.Find("timeline");
  ASSERT_TRUE(tl);
  const auto* timeline = dynamic_cast<const common::Timeline*>((*tl)->IfObject());
  ASSERT_NE(timeline, nullptr);
  // The stamps appear in the order of the client's steps: before the chain, after it, and when the
  // event is wrapped for the queue.
  EXPECT_EQ(timeline->Keys(), "pipelineClientBeforeProcessor,pipelineClientAfterProcessor,pipelineClientPublished\n");
  // The configured map must not have gained a "timeline" key; the client stamps a copy when the
  // chain hands it a shared map.
  EXPECT_EQ(cfg.Processing.Meta.String(), R"({"pipeline":"x"})");
  b->ACK();
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*p)->Close());
}

TEST(PipelineNew, WaitOnPipelineCloseWaitsAtMostTheTimeout) {
  RegisterQueueTypes();
  auto out = std::make_shared<HandOutput>();  // never acknowledges
  Settings s;
  s.taskID = "task-1";
  s.WaitClose = 20ms;
  s.WaitCloseMode = WaitCloseMode::WaitOnPipelineClose;
  auto settings = common::MustNewConfigFrom(std::string("{events: 64, flush.min_events: 0}"));
  auto p = New(
      drift::Info{}, {},
      [&](queue::Eventer* e) { return queue::FindFactory("mem")(e, nullptr, settings); },
      outputs::Group{{out}, 0, 0}, s);
  ASSERT_TRUE(p) << p.error().Text();
  auto c = (*p)->Connect();
  ASSERT_TRUE(c);
  (*c)->Publish(Ev("held"));
  // Taking the batch shows that the event has left the queue for the output, where it stays
  // unacknowledged while client and pipeline close.
  ASSERT_NE(out->Next(), nullptr);
  EXPECT_TRUE((*c)->Close());
  const auto start = chan::Clock::now();
  EXPECT_TRUE((*p)->Close());
  // Checks the lower bound only: with the event still held, Close has to sit out the full 20 ms
  // before it gives up.
  EXPECT_GE(chan::Clock::now() - start, 20ms);
}

TEST(DryRun, FollowsTheFlag) {
  // The switch follows the first flag set it was registered with.
  static common::flagset::FlagSet fs;
  RegisterFlags(fs);
  EXPECT_FALSE(DryRun());
  ASSERT_TRUE(fs.Set("N", "true"));
  EXPECT_TRUE(DryRun());
  // An explicit value wins over the flag, which is still true; clearing it below brings the flag's
  // value back.
  SetDryRun(false);
  EXPECT_FALSE(DryRun());
  SetDryRun(std::nullopt);
  EXPECT_TRUE(DryRun());
  // Leaves the flag at false, so that tests running later load their outputs as usual.
  ASSERT_TRUE(fs.Set("N", "false"));
  EXPECT_FALSE(DryRun());
}

}  // namespace
}  // namespace keelson::publisher::pipeline
