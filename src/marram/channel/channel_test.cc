#include "marram/channel/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

namespace marram::channel {
namespace {

namespace chan = keelson::common::chan;
namespace factory = keelson::factory;
using keelson::common::MapStr;

// Held by shared_ptr from the test and from each client, because an outlet owns its client
// outright and the test could not reach it afterwards.
struct Recorded {
  std::mutex mu;
  std::vector<keelson::drift::Event> events;
  std::vector<factory::ClientConfig> configs;
  int closes = 0;
};

class FakeClient : public factory::Client {
 public:
  explicit FakeClient(std::shared_ptr<Recorded> rec) : rec_(std::move(rec)) {}
  base::Status Close() override {
    std::lock_guard lock(rec_->mu);
    ++rec_->closes;
    return {};
  }
  void Publish(keelson::drift::Event e) override {
    std::lock_guard lock(rec_->mu);
    rec_->events.push_back(std::move(e));
  }
  // Takes no lock itself: Publish locks for each event, and std::mutex is not recursive, so
  // holding it here would deadlock.
  void PublishAll(std::vector<keelson::drift::Event> events) override {
    for (auto& e : events) Publish(std::move(e));
  }

 private:
  std::shared_ptr<Recorded> rec_;
};

class FakePipeline : public factory::Pipeline {
 public:
  base::Status Close() override { return {}; }
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig cfg) override {
    std::lock_guard lock(rec->mu);
    rec->configs.push_back(std::move(cfg));
    return std::make_unique<FakeClient>(rec);
  }
  base::Status SetACKHandler(factory::PipelineACKHandler) override { return {}; }
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
};

struct Counter : EventCounter {
  std::atomic<int> added{0};
  std::atomic<int> done{0};
  void Add(int n) override { added += n; }
  void Done(int n) override { done += n; }
};

util::Data WithFields(base::InlineAny priv = {}) {
  util::Data d;
  d.Event.fields = MapStr{{"message", "x"}};
  d.Event.private_data = std::move(priv);
  return d;
}

TEST(Outlet, PublishesWithStateCountsAndStopsWhenClosed) {
  auto rec = std::make_shared<Recorded>();
  Counter counter;
  auto outlet = NewOutlet(&counter, std::make_unique<FakeClient>(rec));

  util::Data with_state = WithFields(std::string("own"));
  input::file::State st;
  st.Source = "/a.log";
  st.Offset = 12;
  // The event now has both a private value, "own", and a file state. The state wins: the client
  // sees an EventState with offset 12, while the second event, which has no state, keeps "own".
  with_state.SetState(st);
  EXPECT_TRUE(outlet->OnEvent(with_state));
  EXPECT_TRUE(outlet->OnEvent(WithFields(std::string("own"))));
  ASSERT_EQ(rec->events.size(), 2u);
  const auto& carried = base::AnyCast<input::file::EventState>(rec->events[0].private_data);
  EXPECT_EQ(carried.offset, 12);
  EXPECT_EQ(carried.Get().Source, "/a.log");
  EXPECT_EQ(base::AnyCast<std::string>(rec->events[1].private_data), "own");
  EXPECT_EQ(counter.added, 2);

  EXPECT_FALSE(outlet->Done().IsClosed());
  EXPECT_TRUE(outlet->Close());
  // A second Close succeeds too but does not reach the client again, so closes stays 1.
  EXPECT_TRUE(outlet->Close());
  EXPECT_TRUE(outlet->Done().IsClosed());
  EXPECT_EQ(rec->closes, 1);
  // A refused event is neither published nor left counted as in flight; otherwise the task's count
  // would never drain.
  EXPECT_FALSE(outlet->OnEvent(WithFields()));
  EXPECT_EQ(rec->events.size(), 2u);
  EXPECT_EQ(counter.added, 2);
}

TEST(OutletFactory, ConnectsGuaranteedClientsThatCloseWithTheTask) {
  FakePipeline pipeline;
  Counter counter;
  chan::Chan<bool> out_done(0);
  OutletFactory f(out_done, NewClientEventer(&counter), &counter);
  auto cfg = keelson::common::NewConfigFrom(std::string("fields: {env: prod}\nfields_under_root: true\ntags: [a, b]\n"));
  ASSERT_TRUE(cfg);
  auto outlet = f.Create(pipeline, *cfg, {});
  ASSERT_TRUE(outlet) << outlet.error().Text();
  ASSERT_EQ(pipeline.rec->configs.size(), 1u);
  // This reference points into a vector that the next successful Create may reallocate, so the
  // later check indexes configs afresh.
  const factory::ClientConfig& cc = pipeline.rec->configs[0];
  EXPECT_EQ(cc.PublishMode, factory::PublishMode::GuaranteedSend);
  EXPECT_EQ(cc.Processing.EventMetadata.fields, (MapStr{{"env", "prod"}}));
  EXPECT_TRUE(cc.Processing.EventMetadata.fields_under_root);
  EXPECT_THAT(cc.Processing.EventMetadata.tags, testing::ElementsAre("a", "b"));
  EXPECT_FALSE(cc.ACKCount || cc.ACKEvents || cc.ACKLastEvent);

  // A refused event is no longer in flight.
  cc.Events->DroppedOnPublish(keelson::drift::Event{});
  EXPECT_EQ(counter.done, 1);

  out_done.Close();
  // The outlet may close on another thread after the signal, so this polls with up to 2000 sleeps
  // of 1 ms and then fails instead of hanging.
  for (int i = 0; i < 2000 && !(*outlet)->Done().IsClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE((*outlet)->Done().IsClosed());
  EXPECT_EQ(pipeline.rec->closes, 1);

  auto processors = keelson::common::NewConfigFrom(std::string("processors: [{drop_event: {}}]\n"));
  ASSERT_TRUE(processors);
  // No test here installs a processors builder, and Create refuses the section. It does so before
  // connecting: the next successful Create brings configs to 2, not 3.
  EXPECT_FALSE(f.Create(pipeline, *processors, {}));

  // An input's acknowledgement count becomes its client's.
  int acked = 0;
  ASSERT_TRUE(f.Create(pipeline, *cfg, {}, [&](int n) { acked += n; }));
  ASSERT_EQ(pipeline.rec->configs.size(), 2u);
  ASSERT_TRUE(pipeline.rec->configs[1].ACKCount);
  pipeline.rec->configs[1].ACKCount(3);
  EXPECT_EQ(acked, 3);
}

// An input's fields that no output could encode are refused with the
// settings, naming the setting, as add_fields refuses them.
TEST(OutletSettings, RefuseFieldsNoOutputEncodes) {
  // The error gives the dotted path, with list items counted from 0: in b: [1, -.inf] the bad
  // value is fields.a.b.1. Setting fields_under_root does not change that path.
  const std::pair<const char*, const char*> cases[] = {
      {"fields: {x: .inf}\n", "fields.x: +Inf is not a finite number"},
      {"fields: {a: {b: [1, -.inf]}}\nfields_under_root: true\n", "fields.a.b.1: -Inf is not a finite number"},
      {"fields: {x: .nan}\n", "fields.x: NaN is not a finite number"},
      {"fields: [1]\n", "fields: expected map but type is []interface {}"},
  };
  for (const auto& [yaml, error] : cases) {
    SCOPED_TRACE(yaml);
    auto cfg = keelson::common::NewConfigWithYAML(yaml, "test");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto st = CheckOutletSettings(*cfg, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), error);
  }
  // Quoted, '.inf' is a string and not a number, so it is accepted.
  auto fine = keelson::common::NewConfigWithYAML("fields: {x: 1.5, s: '.inf'}\n", "test");
  ASSERT_TRUE(fine) << fine.error().Text();
  auto fine_st = CheckOutletSettings(*fine, false);
  EXPECT_TRUE(fine_st) << fine_st.error().Text();
}

// A parent outlet whose hand-over waits until released or cancelled, as a
// client does on a full queue.
class GatedOutlet : public Outleter {
 public:
  base::Status Close() override {
    done_.Close();
    return {};
  }
  chan::Chan<bool> Done() const override { return done_; }
  // An empty stop token can never be cancelled, so this form ends only through release.
  bool OnEvent(util::Data data) override { return OnEventOrCancel(std::move(data), {}); }
  bool OnEventOrCancel(util::Data, std::stop_token cancel) override {
    // A promise can be set only once, so each GatedOutlet can take a single hand-over; a second
    // one would throw.
    entered.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The wait returns the predicate's value: a stop request wakes it while release is still
    // false, so the item counts as not taken.
    const bool released = cv.wait(lock, cancel, [&] { return release.load(); });
    if (released) taken.fetch_add(1);
    return released;
  }
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<int> taken{0};

 private:
  chan::Chan<bool> done_{0};
};

TEST(SubOutlet, ForwardsAndClosesAlone) {
  auto rec = std::make_shared<Recorded>();
  auto parent = NewOutlet(nullptr, std::make_unique<FakeClient>(rec));
  auto sub = SubOutlet(parent);
  EXPECT_TRUE(sub->OnEvent(WithFields()));
  EXPECT_EQ(rec->events.size(), 1u);
  EXPECT_TRUE(sub->Close());
  EXPECT_TRUE(sub->Done().IsClosed());
  EXPECT_FALSE(sub->OnEvent(WithFields()));
  EXPECT_FALSE(parent->Done().IsClosed());
  EXPECT_TRUE(parent->OnEvent(WithFields()));

  // The parent reports closed: so does the sub-outlet's OnEvent.
  auto sub2 = SubOutlet(parent);
  // sub2 itself stays open here; its false comes from the parent's refusal.
  ASSERT_TRUE(parent->Close());
  EXPECT_FALSE(sub2->OnEvent(WithFields()));
}

TEST(SubOutlet, CloseEndsAHandOverWaitingOnAStalledPipeline) {
  auto parent = std::make_shared<GatedOutlet>();
  auto sub = SubOutlet(parent);
  auto entered = parent->entered.get_future();
  auto result = std::async(std::launch::async, [&] { return sub->OnEvent(WithFields()); });
  // Close must come while the hand-over is already inside the parent. Without this wait it could
  // come first, and OnEvent would return false without any cancelling being tested.
  entered.wait();
  ASSERT_TRUE(sub->Close());
  EXPECT_FALSE(result.get());
  EXPECT_EQ(parent->taken.load(), 0);
  // The closed sub-outlet must refuse this without calling the parent, whose promise is already
  // used up.
  EXPECT_FALSE(sub->OnEvent(WithFields()));
  EXPECT_FALSE(parent->Done().IsClosed());
}

TEST(SubOutlet, CallsTheParentOnTheCallersThread) {
  // Overrides only OnEvent; the base class's OnEventOrCancel leads there too, so either route
  // records the thread.
  struct ThreadOutlet : Outleter {
    base::Status Close() override { return {}; }
    chan::Chan<bool> Done() const override { return done; }
    bool OnEvent(util::Data) override {
      seen = std::this_thread::get_id();
      return true;
    }
    chan::Chan<bool> done{0};
    std::thread::id seen;
  };
  auto parent = std::make_shared<ThreadOutlet>();
  auto sub = SubOutlet(parent);
  EXPECT_TRUE(sub->OnEvent(WithFields()));
  EXPECT_EQ(parent->seen, std::this_thread::get_id());
}

}  // namespace
}  // namespace marram::channel
