/*
 * Tests the manager through its bus, with an adapter that records what it is handed and a ticker
 * run by hand. Since the worker runs on its own thread, the tests synchronise by counting reloads:
 * the first is the hand-over at start, and each accepted change adds one. Events that cause no
 * reload are followed by a sentinel start whose reload shows they were handled. The last tests
 * build managers without starting them, to check switches and refused settings.
 */
#include "keelson/autodiscover/autodiscover.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/autodiscover/testing_test.h"
#include "keelson/logp/capture.h"
#include "vine/yaml/yaml.h"

namespace keelson::autodiscover {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, which lets StoredIds poll before the
// first store.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool AnyContains(const std::vector<std::string>& lines, std::string_view what) {
  for (const auto& l : lines) {
    if (l.find(what) != std::string::npos) return true;
  }
  return false;
}

// The temporary directory belongs to the fixture and not to the manager, so a test can call Make
// twice and have the second manager load what the first one stored.
class ManagerTest : public ::testing::Test {
 protected:
  void Make(bool checkpoint, const std::string& section = "") {
    // A fresh adapter per call, so its reload count begins at zero for each manager.
    adapter_ = std::make_shared<RecordingAdapter>();
    auto cfg = common::NewConfigFrom(section.empty() ? std::string("{}") : section);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    if (checkpoint) {
      ASSERT_TRUE(cfg->SetBool("container_cp_enabled", -1, true));
    }
    Options opts;
    // Given in both cases, but used only when the checkpoint is on.
    opts.checkpoint_path = cp();
    // The factory runs later, on the clean-up thread, so it holds its own channel handles instead
    // of the fixture; they refer to the channels Pass uses.
    common::chan::Chan<bool> ticks = ticks_;
    common::chan::Chan<bool> done = done_;
    opts.ticker = [ticks, done] { return std::make_unique<ManualTicker>(ticks, done); };
    auto a = NewAutodiscover("task-1", adapter_, *cfg, [](const std::string&) {}, std::move(opts));
    ASSERT_TRUE(a) << a.error().Text();
    mgr_ = std::move(*a);
    mgr_->Start();
    // The worker's first hand-over: the checkpoint's configurations.
    ASSERT_TRUE(adapter_->WaitReloads(1));
  }
  void TearDown() override {
    // Tests that have already stopped the manager may still end here, as a second Stop returns at
    // once.
    if (mgr_) mgr_->Stop();
  }

  void Publish(common::bus::Event e) { mgr_->Bus()->Publish(std::move(e)); }
  // Publishes e and then a start of a new id, and waits for the reload that
  // start causes: everything e did is done then.
  void PublishAndSettle(common::bus::Event e) {
    Publish(std::move(e));
    // The events passed in cause no reload of their own, so the next one counted is the
    // sentinel's. Sentinels are numbered because a repeated id with an equal configuration would
    // give no reload, and the wait would fail.
    const int before = adapter_->Reloads();
    Publish(Start("sentinel-" + std::to_string(++sentinels_), {"/s/x.log"}));
    ASSERT_TRUE(adapter_->WaitReloads(before + 1));
  }
  // Runs one clean-up pass to its end.
  void Pass() {
    // Sends one tick and then waits for the ticker's answer, so a test can look at what the
    // adapter was asked without sleeping.
    ASSERT_EQ(ticks_.Send(true), common::chan::Status::kOk);
    ASSERT_TRUE(done_.Recv().has_value());
  }
  // The checkpoint's ids once it holds want (the store follows the reload).
  bool StoredIds(std::set<std::string> want) {
    return Eventually([&] {
      // A file that is missing or does not parse to a map counts as not stored yet and is read
      // again. The ids must match exactly, so a leftover one fails as well.
      auto doc = vine::yaml::Parse(ReadFile(cp()));
      if (!doc || !doc->IsMap()) return false;
      std::set<std::string> ids;
      for (const auto& [k, _] : doc->AsMap()) ids.insert(k);
      return ids == want;
    });
  }
  std::string cp() const { return dir_.path() + "/registry/task-1/container_cp"; }

  TempDir dir_;
  common::chan::Chan<bool> ticks_{0};
  common::chan::Chan<bool> done_{0};
  std::shared_ptr<RecordingAdapter> adapter_;
  std::unique_ptr<Autodiscover> mgr_;
  int sentinels_ = 0;
};

// The start of b doubles as the marker that the second start of a was handled: reload 1 is the
// hand-over, 2 is a, and 3 must be b.
TEST_F(ManagerTest, EqualConfigurationGivesNoReloadAndNoWrite) {
  logp::Capture cap;
  Make(true);
  Publish(Start("a", {"/h/a/*.log"}));
  ASSERT_TRUE(adapter_->WaitReloads(2));
  // The store comes after the reload that was just awaited, so without this wait the count taken
  // next could still be zero.
  ASSERT_TRUE(Eventually([&] { return mgr_->CheckpointBytes() > 0; }));
  const std::uint64_t first = mgr_->CheckpointBytes();
  Publish(Start("a", {"/h/a/*.log"}));
  Publish(Start("b", {"/h/b/*.log"}));
  ASSERT_TRUE(adapter_->WaitReloads(3));
  // Joins the worker, so the store of b is finished before the bytes are compared. A store writes
  // the whole set, hence the total grows by exactly the size of the file now on disk.
  mgr_->Stop();
  EXPECT_EQ(adapter_->Reloads(), 3);
  EXPECT_THAT(adapter_->Last(), ElementsAre("scripted:a", "scripted:b"));
  // One more store only: the one of b.
  EXPECT_EQ(mgr_->CheckpointBytes(), first + ReadFile(cp()).size());
  EXPECT_TRUE(AnyContains(cap.Messages(), "eventID: scripted:a, config: "));
  EXPECT_TRUE(AnyContains(cap.Messages(), "there is no change"));
}

// The second start equals the first and causes no reload, yet it must still take the mark off.
TEST_F(ManagerTest, StopThenStartCancelsTheDeletion) {
  Make(false);
  // The adapter would let any id go, so if a survives it is because nothing was marked, not
  // because the adapter held it back.
  adapter_->ReleaseAll();
  Publish(Start("a", {"/h/a/*.log"}));
  ASSERT_TRUE(adapter_->WaitReloads(2));
  PublishAndSettle(Stop("a"));
  PublishAndSettle(Start("a", {"/h/a/*.log"}));
  Pass();
  // With no marked ids the pass ends before it reaches the adapter.
  EXPECT_TRUE(adapter_->Asked().empty());
  EXPECT_THAT(adapter_->Last(), ElementsAre("scripted:a", "scripted:sentinel-1", "scripted:sentinel-2"));
}

// The start is refused after its id has been unmarked, so the refusal must not bring the deletion
// back.
TEST_F(ManagerTest, StartWithoutPathsUnmarksAndKeepsTheOldConfiguration) {
  logp::Capture cap;
  Make(false);
  adapter_->ReleaseAll();
  Publish(Start("a", {"/h/a/*.log"}));
  ASSERT_TRUE(adapter_->WaitReloads(2));
  PublishAndSettle(Stop("a"));
  auto bad = Start("a", {});
  // A configuration that can be made but has no paths, so the event passes CreateConfig and fails
  // in CheckConfig.
  bad.Map()["config"] = ConfigValue(*LiteralConfig(base::Value(base::ValueMap{{"encoding", base::Value("utf-8")}})));
  PublishAndSettle(bad);
  EXPECT_TRUE(AnyContains(cap.Messages(), "Auto discover config check failed for config "));
  EXPECT_TRUE(AnyContains(cap.Messages(), ", won't start runner: can not find `paths` field in config"));
  Pass();
  EXPECT_TRUE(adapter_->Asked().empty());
  // The old configuration of a is still handed over, although the newer start was refused.
  EXPECT_THAT(adapter_->Last(), ::testing::Contains("scripted:a"));
}

// Goes through both conditions for removal, the adapter's release and the mark, by withholding
// first one and then the other.
TEST_F(ManagerTest, CleanupPassRemovesOnlyReleasedIdsStillMarked) {
  Make(true);
  Publish(Start("a", {"/h/a/*.log"}));
  Publish(Start("b", {"/h/b/*.log"}));
  ASSERT_TRUE(adapter_->WaitReloads(3));
  PublishAndSettle(Stop("a"));
  PublishAndSettle(Stop("b"));
  // Nothing released: the pass asks and publishes nothing.
  Pass();
  ASSERT_EQ(adapter_->Asked().size(), 1u);
  // Both ids come in one question, in the sorted order of the mark set.
  EXPECT_THAT(adapter_->Asked()[0], ElementsAre("scripted:a", "scripted:b"));
  const int before = adapter_->Reloads();
  // Only b is released, so a stays configured and marked, and the next pass would ask about it
  // again.
  adapter_->Release("scripted:b");
  Pass();
  ASSERT_TRUE(adapter_->WaitReloads(before + 1));
  EXPECT_THAT(adapter_->Last(), ElementsAre("scripted:a", "scripted:sentinel-1", "scripted:sentinel-2"));
  EXPECT_TRUE(StoredIds({"scripted:a", "scripted:sentinel-1", "scripted:sentinel-2"}));

  // A clean-up that lists an id a start unmarked in the meantime leaves it.
  PublishAndSettle(Start("a", {"/h/a/*.log"}));
  // Taken after the sentinel's reload has been counted, so the difference below covers the
  // clean-up event and its own sentinel alone.
  const int now = adapter_->Reloads();
  PublishAndSettle(Cleanup({"scripted:a"}));
  EXPECT_EQ(adapter_->Reloads(), now + 1);  // the sentinel's only
  EXPECT_THAT(adapter_->Last(), ::testing::Contains("scripted:a"));
}

// The worker must run both handlers and combine their results: neither may overwrite the other's
// change, nor may an accepted start keep the clean-up from running.
TEST_F(ManagerTest, StartAndCleanupInOneEventBothCount) {
  Make(true);
  Publish(Start("a", {"/h/a/*.log"}));
  ASSERT_TRUE(adapter_->WaitReloads(2));
  // The start is accepted, the clean-up removes nothing: still a change.
  auto both = Start("b", {"/h/b/*.log"});
  both.Map()["cleanup"] = base::Value(true);
  // This id was never marked, so handleCleanup reports no change and only the start of b counts.
  both.Map()["toDelete"] = base::Value(base::ValueList{base::Value("scripted:zzz")});
  Publish(both);
  ASSERT_TRUE(adapter_->WaitReloads(3));
  EXPECT_THAT(adapter_->Last(), ElementsAre("scripted:a", "scripted:b"));
  EXPECT_TRUE(StoredIds({"scripted:a", "scripted:b"}));

  // An equal start with a clean-up that removes a marked id: a change too.
  PublishAndSettle(Stop("a"));
  auto again = Start("b", {"/h/b/*.log"});
  again.Map()["cleanup"] = base::Value(true);
  again.Map()["toDelete"] = base::Value(base::ValueList{base::Value("scripted:a")});
  // The start of b reports no change this time and the removal of a does, so exactly one more
  // reload is due.
  const int before = adapter_->Reloads();
  Publish(again);
  ASSERT_TRUE(adapter_->WaitReloads(before + 1));
  EXPECT_THAT(adapter_->Last(), ElementsAre("scripted:b", "scripted:sentinel-1"));
}

// An id needs both parts: the first event lacks the provider and the second the id. The third has
// both and fails for want of a configuration.
TEST_F(ManagerTest, EventsWithoutIdOrConfigAreRefused) {
  logp::Capture cap;
  Make(false);
  PublishAndSettle(common::bus::Event{{"start", base::Value(true)}, {"id", base::Value("x")}});
  PublishAndSettle(common::bus::Event{{"stop", base::Value(true)}, {"provider", base::Value("p")}});
  auto no_config = Start("c", {"/x"});
  no_config.Map().erase("config");
  PublishAndSettle(no_config);
  const auto msgs = cap.Messages();
  int no_id = 0;
  // Each match adds one, as the condition converts to 0 or 1.
  for (const auto& m : msgs) no_id += m.find("Event didn't provide instance id: ") != std::string::npos &&
                                      m.find(", ignoring it") != std::string::npos;
  EXPECT_EQ(no_id, 2);
  EXPECT_TRUE(AnyContains(msgs, "Could not generate config from event "));
  // All three sentinels were accepted, so the worker went on after each refusal, and nothing of
  // the refused events entered the set.
  EXPECT_THAT(adapter_->Last(), ElementsAre("scripted:sentinel-1", "scripted:sentinel-2", "scripted:sentinel-3"));
}

// Both kinds of refusal draw on one throttle: 30 events without a configuration and one without a
// provider make 31 refusals but only 10 lines.
TEST_F(ManagerTest, LinesAboutRefusedEventsAreBounded) {
  logp::Capture cap;
  Make(false);
  for (int i = 0; i < 30; ++i) {
    auto no_config = Start("c" + std::to_string(i), {"/x"});
    no_config.Map().erase("config");
    Publish(no_config);
  }
  // Refused for another reason than the 30 before it, and settled, so all of them have been
  // handled when the lines are counted.
  PublishAndSettle(common::bus::Event{{"start", base::Value(true)}, {"id", base::Value("x")}});
  const auto msgs = cap.Messages();
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& m) {
                            return m.starts_with("Could not generate config from event ") ||
                                   m.starts_with("Event didn't provide instance id: ");
                          }),
            10);
}

// The second manager reads the file the first one left. Both loaded ids are marked; b is announced
// again and stays, while jolokia is not and goes at the first pass.
TEST_F(ManagerTest, RestartResumesFromTheCheckpointWithTheIdsMarked) {
  Make(true);
  Publish(Start("jolokia", {"/h/j/*.log"}));
  Publish(Start("b", {"/h/b/*.log"}));
  ASSERT_TRUE(adapter_->WaitReloads(3));
  // Waits for the worker, so the file holds both ids before the next manager loads it.
  mgr_->Stop();
  mgr_.reset();

  Make(true);
  EXPECT_THAT(adapter_->Last(), ElementsAre("scripted:b", "scripted:jolokia"));
  // A loaded id is never equal to one made from an event.
  Publish(Start("b", {"/h/b/*.log"}));
  // Reload 1 was the hand-over of the loaded set. The start of b gives the second, which also
  // shows that b has been unmarked before the pass runs.
  ASSERT_TRUE(adapter_->WaitReloads(2));
  adapter_->ReleaseAll();
  const int before = adapter_->Reloads();
  Pass();
  // Only the id nobody re-announced was still marked.
  ASSERT_EQ(adapter_->Asked().size(), 1u);
  EXPECT_THAT(adapter_->Asked()[0], ElementsAre("scripted:jolokia"));
  ASSERT_TRUE(adapter_->WaitReloads(before + 1));
  EXPECT_THAT(adapter_->Last(), ElementsAre("scripted:b"));
}

// A damaged checkpoint must cost only the saved state: the manager starts, logs the error and
// hands over an empty set.
TEST_F(ManagerTest, UnreadableCheckpointStartsEmpty) {
  // No manager has run yet, so the test makes the directory itself.
  std::filesystem::create_directories(std::filesystem::path(cp()).parent_path());
  std::ofstream(cp()) << "a: [unclosed\n";
  // In place before Make, because the checkpoint is loaded during construction.
  logp::Capture cap;
  Make(true);
  EXPECT_TRUE(adapter_->Last().empty());
  EXPECT_TRUE(AnyContains(cap.Messages(), "config checkpoint load err: "));
  // The next store replaces the file.
  Publish(Start("a", {"/h/a/*.log"}));
  ASSERT_TRUE(adapter_->WaitReloads(2));
  EXPECT_TRUE(StoredIds({"scripted:a"}));
}

// The managers here are never started: the variables are read during construction, so each value
// needs a new manager and must be set before it is built.
TEST(Switches, OnlyTrueInAnyCaseSwitchesOn) {
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"TRUE", true}, {"tRuE", true}, {"yes", false},
                                                {"1", false},   {"", false},    {"true ", false}};
  for (const auto& [v, on] : cases) EXPECT_EQ(SwitchOn(v), on) << v;
  EXPECT_FALSE(SwitchOn(nullptr));

  TempDir dir;
  for (const auto& [v, on] : cases) {
    ::setenv("KRO_CONTAINER_CP_ENABLED", v, 1);
    Options opts;
    // A path in the temporary directory keeps the checkpoint away from the default data directory
    // when the switch is on.
    opts.checkpoint_path = dir.path() + "/cp";
    // The settings are empty, so the variable alone decides.
    auto a = NewAutodiscover("t", std::make_shared<RecordingAdapter>(), common::NewConfig(),
                             [](const std::string&) {}, std::move(opts));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->CheckpointOn(), on) << v;
  }
  ::unsetenv("KRO_CONTAINER_CP_ENABLED");

  // The volume clean-up's switch alike; switched on without a root it warns
  // once and removes nothing.
  for (const auto& [v, on] : cases) {
    ::setenv("KRO_PV_GC_ENABLED", v, 1);
    // A new capture for each value, so a warning from an earlier round is not counted again.
    logp::Capture cap;
    auto a = NewAutodiscover("t", std::make_shared<RecordingAdapter>(), common::NewConfig(),
                             [](const std::string&) {});
    ASSERT_TRUE(a);
    int warned = 0;
    for (const auto& m : cap.Messages()) warned += m.find("pv_manager.root is not set") != std::string::npos;
    EXPECT_EQ(warned, on ? 1 : 0) << v;
  }
  ::unsetenv("KRO_PV_GC_ENABLED");
}

// The error carries the fixed prefix followed by the registry's own cause, and no manager is
// returned.
TEST(NewAutodiscover, UnknownProviderFailsTheManager) {
  auto cfg = common::NewConfigFrom(std::string("providers: [{type: nope}]"));
  ASSERT_TRUE(cfg);
  auto a = NewAutodiscover("t", std::make_shared<RecordingAdapter>(), *cfg, [](const std::string&) {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "error in autodiscover provider settings: unknown autodiscover provider nope");
}

// With no checkpoint path given, the id would become part of one: "../x" would lead out of the
// registry directory, so it is refused before any path is made.
TEST(NewAutodiscover, CheckpointRefusesATaskIdThatIsNoName) {
  auto cfg = common::NewConfigFrom(std::string("container_cp_enabled: true"));
  ASSERT_TRUE(cfg);
  auto a = NewAutodiscover("../x", std::make_shared<RecordingAdapter>(), *cfg, [](const std::string&) {});
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Text(), HasSubstr("../x"));
}

}  // namespace
}  // namespace keelson::autodiscover
