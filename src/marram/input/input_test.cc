/*
 * Tests the runner and its factory against registry files in a temporary directory, with a fake
 * pipeline and a test input in place of real ones. The input is registered once per process under
 * "log" and reaches the current test through a global pointer, which the fixture sets before a
 * runner is made and clears afterwards. Events go from the test's list through the input and its
 * outlet to the fake client, which acknowledges them back into the handler that Create installed.
 * The remaining tests cover registration, settings checks, sorting of acknowledgements and event
 * counting on their own.
 */
#include "marram/input/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testpaths.h"
#include "keelson/logp/capture.h"
#include "keelson/plugin/plugin.h"

namespace marram::input {
namespace {

namespace chan = keelson::common::chan;
namespace factory = keelson::factory;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using file::State;

// A pipeline whose clients acknowledge every event at once (or never).
class FakePipeline : public factory::Pipeline {
 public:
  explicit FakePipeline(bool ack) : ack_(ack) {}
  base::Status Close() override { return {}; }
  // With refuse_handler set this fails as a pipeline that already has a handler would, which makes
  // Create undo a registrar it has made but not started.
  base::Status SetACKHandler(factory::PipelineACKHandler h) override {
    if (refuse_handler) return base::Unexpected(std::string("only one callback can be set"));
    handler_ = std::move(h);
    return {};
  }
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig) override {
    return std::make_unique<Client>(this);
  }
  bool refuse_handler = false;

 private:
  class Client : public factory::Client {
   public:
    explicit Client(FakePipeline* p) : p_(p) {}
    base::Status Close() override { return {}; }
    // The acknowledgement runs inside Publish, on the publishing thread, and carries one event. It
    // needs handler_ to be set, which Create does before it makes the input.
    void Publish(keelson::drift::Event e) override {
      if (p_->ack_) p_->handler_.ACKEvents({e.private_data});
    }
    // Goes through Publish, so three events give three separate acknowledgements.
    void PublishAll(std::vector<keelson::drift::Event> events) override {
      for (auto& e : events) Publish(std::move(e));
    }

   private:
    // Not owned: the pipeline has to outlive its clients.
    FakePipeline* p_;
  };
  bool ack_;
  factory::PipelineACKHandler handler_;
};

// What the test input of type "log" does and saw.
struct Control {
  // Guards the fields below, which the scan thread changes while the test polls them.
  std::mutex mu;
  std::vector<util::Data> to_publish;
  std::vector<std::vector<State>> seen_states;
  int runs = 0;
  int Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
};
// The constructor is registered once for the whole process but every test has its own Control, so
// the input finds the current one through this pointer.
Control* control = nullptr;

class TestInput : public Input {
 public:
  TestInput(std::shared_ptr<channel::Outleter> outlet) : outlet_(std::move(outlet)) {}
  void Run() override {
    std::vector<util::Data> items;
    {
      std::lock_guard lock(control->mu);
      ++control->runs;
      // Swapping empties the list, so each event is published by one scan only. Publishing then
      // happens without the lock, and the test can go on polling Runs.
      items.swap(control->to_publish);
    }
    for (auto& d : items) outlet_->OnEvent(std::move(d));
  }
  void Stop() override {}
  // Closes the outlet once scanning is over; the runner calls this on the scan thread after the
  // last Run. Wait returns nothing, so the status of Close is dropped.
  void Wait() override { static_cast<void>(outlet_->Close()); }

 private:
  std::shared_ptr<channel::Outleter> outlet_;
};

void RegisterTestInput() {
  // A second registration of "log" would be refused, so it is done once and its result kept; a
  // failure then shows in every test that calls this.
  static const bool once = [] {
    auto st = Register("log", [](const keelson::common::Config& cfg, channel::Connector connect,
                                 const Context& ctx) -> base::Result<std::unique_ptr<Input>> {
      {
        std::lock_guard lock(control->mu);
        // Notes the states each new input was given: entry 0 belongs to the first input a test
        // makes, entry 1 to the second.
        control->seen_states.push_back(ctx.States);
      }
      auto outlet = connect(cfg, ctx.DynamicFields, {});
      if (!outlet) return base::Unexpected(outlet.error());
      return std::make_unique<TestInput>(*outlet);
    });
    return st.has_value();
  }();
  ASSERT_TRUE(once);
}

util::Data Line(State s) {
  util::Data d;
  d.Event.fields = keelson::common::MapStr{{"message", "a line"}};
  d.SetState(std::move(s));
  return d;
}

// A file that cannot be opened reads as an empty string, so callers must rule that out before they
// compare two files.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own directory, named by process and test, so that registry files are not
// shared between tests or parallel runs.
class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterTestInput();
    control = &control_;
    dir_ = fs::temp_directory_path() / ("runner-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process ID may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Runners are locals of the test bodies, so they are destroyed and their scan threads joined
    // before the pointer is cleared.
    control = nullptr;
    fs::remove_all(dir_);
  }

  RunnerFactory Factory(std::chrono::nanoseconds drain = 10s) {
    registrar::Options opts;
    opts.data_dir = (dir_ / "data").string();
    // A fixed clock keeps times out of the comparison, so the registry file can be matched byte
    // for byte.
    opts.now = [] { return base::Timestamp{1'700'000'000'123'456'700, 0}; };
    return RunnerFactory(registrar::RegistrarFactory(registrar::Config{}, opts), drift_done_, drain);
  }
  // Dereferences the result unchecked, so the text has to be valid YAML.
  static keelson::common::Config Cfg(std::string yaml) { return *keelson::common::NewConfigFrom(yaml); }
  fs::path File(std::string_view task) const { return dir_ / "data" / "registry" / task / "data.json"; }

  Control control_;
  fs::path dir_;
  chan::Chan<bool> drift_done_{0};
};

State Golden1() {
  State s;
  // The angle brackets here and the ampersand in the second state bring the writing of such
  // characters into the golden comparison.
  s.Source = "/var/log/app<1>.log";
  s.Offset = 1234;
  s.Type = "log";
  s.TTL = -1ns;
  s.FileStateOS = {0, 123456, 2049};
  return s;
}

State Golden2() {
  State s;
  s.Source = "/var/log/b&c.log";
  s.Offset = 99;
  s.Type = "log";
  s.TTL = -1ns;
  s.Meta = file::MakeMeta({{"pod", "p"}, {"container", "<x>"}});
  // The first number is the largest unsigned 64-bit value, which a signed 64-bit integer cannot
  // hold, so a conversion on the way to the file would show.
  s.FileStateOS = {18446744073709551615ull, 2, 2049};
  return s;
}

TEST_F(RunnerTest, AcknowledgedStatesReachTheRegistryFileAndComeBackAfterRestart) {
  auto pipeline = std::make_shared<FakePipeline>(true);
  control_.to_publish.push_back(Line(Golden1()));
  control_.to_publish.push_back(Line(Golden2()));
  RunnerFactory f = Factory();
  // An hour between scans leaves just the first scan within the test.
  auto runner = f.Create("task-1", pipeline, Cfg("scan_frequency: 1h\n"), {});
  ASSERT_TRUE(runner) << runner.error().Text();
  EXPECT_EQ((*runner)->String(), "input [type=log, ID=task-1]");
  // Create returns the interface, which has no Events, so the cast goes to the concrete runner.
  auto* events = &static_cast<Runner&>(**runner).Events();
  (*runner)->Start();
  // Polls for at most 5000 steps of at least 1ms, about five seconds, so a hang becomes a failed
  // expectation.
  for (int i = 0; i < 5000 && !(control_.Runs() == 1 && events->Count() == 0); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(events->Count(), 0);
  (*runner)->Stop();

  const std::string golden = Read(base::testpaths::InPackage("testdata/registry_golden.json"));
  // Without this, a missing golden file and a missing registry file would compare equal as empty
  // strings.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(Read(File("task-1")), golden);
  // A second, independent JSON reader has to accept the file and find the offsets in the order
  // they were published.
  const std::string check = "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                            "sys.exit(0 if [s[\"offset\"] for s in d] == [1234, 99] else 1)' " +
                            File("task-1").string();
  EXPECT_EQ(std::system(check.c_str()), 0);

  // Uses the same task ID with a new pipeline, so the states can come only from the file the first
  // runner left.
  auto again = f.Create("task-1", std::make_shared<FakePipeline>(true), Cfg("{}"), {});
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(control_.seen_states.size(), 2u);
  const auto& loaded = control_.seen_states[1];
  ASSERT_EQ(loaded.size(), 2u);
  // Both states were stored unfinished with a TTL of -1ns; loading marks them finished and sets
  // the TTL to -2ns.
  for (const State& s : loaded) {
    EXPECT_TRUE(s.Finished);
    EXPECT_EQ(s.TTL, -2ns);
  }
  EXPECT_EQ(loaded[0].Offset, 1234);
  (*again)->Start();
  (*again)->Stop();
}

TEST_F(RunnerTest, StopWaitsTheDrainTimeForEventsInFlight) {
  keelson::logp::Capture logs;
  // This pipeline never acknowledges, so one event stays in flight and Stop has to use its whole
  // drain time.
  auto pipeline = std::make_shared<FakePipeline>(false);
  control_.to_publish.push_back(Line(Golden1()));
  RunnerFactory f = Factory(30ms);
  auto runner = f.Create("task-2", pipeline, Cfg("{}"), {});
  ASSERT_TRUE(runner) << runner.error().Text();
  (*runner)->Start();
  // The run is counted before its event is published, but Stop joins the scan thread before it
  // counts events, so the event is in flight by then.
  for (int i = 0; i < 5000 && control_.Runs() == 0; ++i) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  (*runner)->Stop();
  // A lower bound alone, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_THAT(logs.Messages(), testing::IsSupersetOf({"Starting input of type: log; ID: task-2 ",
                                                      "Shutdown input timer started. Waiting for max 30ms.",
                                                      "Bad, the input stopped with dirty pipeline.",
                                                      "Continue shutdown: Time out waiting for events being published."}));
  EXPECT_EQ(InputRegistries()->GetRegistry("task-2"), nullptr);
  // The unacknowledged state never reached the registrar, so the file holds an empty list.
  EXPECT_EQ(Read(File("task-2")), "[]\n");
}

TEST_F(RunnerTest, ScansAtOnceAndThenEveryScanFrequency) {
  keelson::logp::Capture logs;
  RunnerFactory f = Factory();
  auto runner = f.Create("task-3", std::make_shared<FakePipeline>(true), Cfg("scan_frequency: 5ms\n"), {});
  ASSERT_TRUE(runner) << runner.error().Text();
  (*runner)->Start();
  for (int i = 0; i < 5000 && control_.Runs() < 3; ++i) std::this_thread::sleep_for(1ms);
  (*runner)->Stop();
  // Three runs are the immediate one and at least two more after the 5ms timer.
  EXPECT_GE(control_.Runs(), 3);
  EXPECT_THAT(logs.Messages(), testing::Contains("Well, the input stopped with empty pipeline."));
}

TEST_F(RunnerTest, CreateFailuresAreReportedAndUndone) {
  RunnerFactory f = Factory();
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The unknown type passes CheckSettings and fails in MakeInput, after the registrar has started,
  // so everything must be undone. The two bad frequencies are refused before anything is made.
  const std::vector<Case> cases = {
      {"type: x\n", "Error creating input. No such input type exist: 'x'"},
      {"scan_frequency: 0\n", "scan_frequency"},
      {"scan_frequency: -1s\n", "scan_frequency"},
  };
  for (const Case& c : cases) {
    // Each case takes the same task ID again, so leftovers of one failure would meet the next.
    auto runner = f.Create("task-4", std::make_shared<FakePipeline>(true), Cfg(c.yaml), {});
    ASSERT_FALSE(runner) << c.yaml;
    EXPECT_THAT(runner.error().Text(), testing::HasSubstr(c.error)) << c.yaml;
    EXPECT_EQ(InputRegistries()->GetRegistry("task-4"), nullptr);
  }

  auto refusing = std::make_shared<FakePipeline>(true);
  refusing->refuse_handler = true;
  auto runner = f.Create("task-4", refusing, Cfg("{}"), {});
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().Text(), "only one callback can be set");

  // A damaged registry file fails the task, not the process.
  fs::create_directories(File("task-5").parent_path());
  // Cut-off JSON: the file is found but cannot be decoded when the registrar starts.
  std::ofstream(File("task-5")) << "[{";
  runner = f.Create("task-5", std::make_shared<FakePipeline>(true), Cfg("{}"), {});
  ASSERT_FALSE(runner);
  EXPECT_THAT(runner.error().Text(),
              testing::StartsWith("Could not start registrar: Error loading state: Error decoding states: " +
                                  File("task-5").string() + ": "));

  // A directory where the file belongs is refused when the registrar is made, hence the error
  // without the prefix that Create puts before start errors.
  fs::create_directories(File("task-6"));
  runner = f.Create("task-6", std::make_shared<FakePipeline>(true), Cfg("{}"), {});
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().Text(), "Registry file path must be a file. " + File("task-6").string() + " is a directory.");
}

TEST(InputRegistry, RefusesBadRegistrations) {
  RegisterTestInput();
  // Comparing this pointer at the end proves that the refused registrations left the first entry
  // in place.
  const Constructor* first = GetFactory("log");
  ASSERT_NE(first, nullptr);
  auto ctor = [](const keelson::common::Config&, channel::Connector, const Context&)
      -> base::Result<std::unique_ptr<Input>> { return base::Unexpected(std::string("no")); };
  EXPECT_EQ(Register("", ctor).error().Text(), "Error registering input: name cannot be empty");
  EXPECT_EQ(Register("x", nullptr).error().Text(), "Error registering input 'x': factory cannot be empty");
  EXPECT_EQ(Register("log", ctor).error().Text(), "Error registering input 'log': already registered");
  EXPECT_EQ(GetFactory("log"), first);
}

// A section is checked by its type, "log" when it names none; types
// without a check pass. The runner's settings and the outlet's are checked
// for every type. What only a build finds (processors, the type's own
// builds) is checked at kBuild alone.
TEST(InputRegistry, SettingsChecksGoByType) {
  // Registered once per process, since repeating the test in the same process would otherwise be
  // refused as a duplicate.
  static const bool registered = [] {
    auto check = [](const keelson::common::Config& cfg, CheckDepth depth) -> base::Status {
      if (cfg.HasField("bad")) return base::Unexpected(std::string("bad setting"));
      if (depth == CheckDepth::kBuild && cfg.HasField("unbuildable")) {
        return base::Unexpected(std::string("cannot build"));
      }
      return {};
    };
    return RegisterSettingsCheck("log", check).has_value() && RegisterSettingsCheck("checked", check).has_value();
  }();
  ASSERT_TRUE(registered);
  EXPECT_FALSE(
      RegisterSettingsCheck("log", [](const keelson::common::Config&, CheckDepth) -> base::Status { return {}; }));
  struct Case {
    const char* yaml;
    const char* error;  // empty: passes
    bool build_only;    // passes at kSettings
  };
  // The type "unchecked" has no check, so its "bad" setting passes, while wrong runner and outlet
  // settings are still refused for it.
  const Case cases[] = {
      {"bad: 1\n", "bad setting", false},
      {"type: checked\nbad: 1\n", "bad setting", false},
      {"type: checked\n", "", false},
      {"type: unchecked\nbad: 1\n", "", false},
      {"type: [1]\n", "can not convert 'object' into 'string' accessing 'type'", false},
      {"type: checked\nunbuildable: 1\n", "cannot build", true},
      // The runner's and the outlet's settings, whatever the type.
      {"type: unchecked\nscan_frequency: fast\n", "invalid duration \"fast\" accessing 'scan_frequency'", false},
      {"type: unchecked\nscan_frequency: 0\n", "scan_frequency", false},
      {"type: unchecked\nprocessors: [{add_tags: {}}]\n",
       "input processors are configured, but no processor support is installed", true},
      {"type: unchecked\nprocessors: 7\n", "processors", false},
      {"type: unchecked\nfields: [1]\n", "fields", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    for (const CheckDepth depth : {CheckDepth::kSettings, CheckDepth::kBuild}) {
      auto st = CheckSettings(*keelson::common::NewConfigFrom(c.yaml), depth);
      // The "unbuildable" case shows both branches: it has to pass at kSettings and fail at
      // kBuild. Cases with an empty error pass at both depths.
      if (*c.error == '\0' || (c.build_only && depth == CheckDepth::kSettings)) {
        EXPECT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.error));
      }
    }
  }
}

// One object takes both roles, so a single list shows the order of calls across the two loggers.
// The argument type picks the overload.
struct RecordingLoggers : StatefulLogger, StatelessLogger {
  std::vector<std::string> calls;
  // "states:<states>/<updates>" and the offsets of the states.
  void Published(registrar::StateUpdates u) override {
    // The number after the slash counts events, the one before it the states left after
    // collapsing: seven events that give five states read "states:5/7".
    std::string call = "states:" + std::to_string(u.states.size()) + "/" + std::to_string(u.updates);
    for (const State& s : u.states) call += " " + std::to_string(s.Offset);
    calls.push_back(call);
  }
  bool Published(int n) override {
    calls.push_back("count:" + std::to_string(n));
    return true;
  }
};

TEST(EventACKer, SplitsStatesFromTheRestAndCollapsesRuns) {
  State plain;
  plain.Offset = 3;
  // a and b hold equal states, so nothing but the identity of the shared object can tell their
  // runs apart.
  auto a = std::make_shared<const State>();
  auto b = std::make_shared<const State>();
  const auto at = [](const std::shared_ptr<const State>& base, std::int64_t offset) {
    return base::InlineAny(file::EventState{base, offset});
  };
  struct Case {
    std::vector<base::InlineAny> data;
    std::vector<std::string> calls;
  };
  // In the fourth case offsets 10, 20 and 30 of a collapse to 30, then b gives 5, a again 40, the
  // whole state 3 and a once more 50. In the last case the event without a state does not break
  // the run, so 10 and 20 still become one entry. States are reported before the count, and equal
  // whole states are not merged.
  const std::vector<Case> cases = {
      {{base::InlineAny(), base::InlineAny(std::string("x"))}, {"count:2"}},
      {{base::InlineAny(plain), base::InlineAny(plain)}, {"states:2/2 3 3"}},
      {{base::InlineAny(), base::InlineAny(plain), base::InlineAny(7)}, {"states:1/1 3", "count:2"}},
      // Consecutive events of one run give the newest state; another run or
      // a whole state in between starts a new entry.
      {{at(a, 10), at(a, 20), at(a, 30), at(b, 5), at(a, 40), base::InlineAny(plain), at(a, 50)},
       {"states:5/7 30 5 40 3 50"}},
      {{at(a, 10), base::InlineAny(), at(a, 20)}, {"states:1/2 20", "count:1"}},
  };
  for (const Case& c : cases) {
    auto loggers = std::make_shared<RecordingLoggers>();
    // The casts choose the role explicitly: the logger for plain counts comes first, the one for
    // states second.
    EventACKer acker(std::static_pointer_cast<StatelessLogger>(loggers),
                     std::static_pointer_cast<StatefulLogger>(loggers));
    acker.ACKEvents(c.data);
    EXPECT_EQ(loggers->calls, c.calls);
  }
}

TEST(RegistrarLogger, DropsListsOnceClosed) {
  // There is room for one list and no reader, so the first Published fills the channel and later
  // ones could not be sent.
  chan::Chan<registrar::StateUpdates> ch(1);
  RegistrarLogger logger(ch);
  logger.Published(registrar::StateList{State{}});
  EXPECT_EQ(ch.Len(), 1u);
  logger.Close();
  logger.Published(registrar::StateList{State{}});  // the channel is full: returns on done
  logger.Published(registrar::StateList{State{}});
  EXPECT_EQ(ch.Len(), 1u);
}

// The first input scans once because its next scan is an hour away, so the second run has to come
// from the input that Reload made.
TEST_F(RunnerTest, ReloadResetsStatesAndMakesTheInputAgain) {
  auto pipeline = std::make_shared<FakePipeline>(true);
  control_.to_publish.push_back(Line(Golden1()));
  RunnerFactory f = Factory();
  auto runner = f.Create("task-7", pipeline, Cfg("scan_frequency: 1h\n"), {});
  ASSERT_TRUE(runner) << runner.error().Text();
  auto* events = &static_cast<Runner&>(**runner).Events();
  (*runner)->Start();
  for (int i = 0; i < 5000 && !(control_.Runs() == 1 && events->Count() == 0); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE((*runner)->Reload(Cfg("{}")));
  for (int i = 0; i < 5000 && control_.Runs() < 2; ++i) std::this_thread::sleep_for(1ms);
  (*runner)->Stop();
  std::lock_guard lock(control_.mu);
  ASSERT_EQ(control_.seen_states.size(), 2u);
  // The new input gets the acknowledged state from the registrar that kept running, marked
  // finished with a TTL of -2ns just as after a restart.
  ASSERT_EQ(control_.seen_states[1].size(), 1u);
  EXPECT_TRUE(control_.seen_states[1][0].Finished);
  EXPECT_EQ(control_.seen_states[1][0].TTL, -2ns);
}

TEST(InputPluginLoader, AcceptsOnlyInputPlugins) {
  RegisterPluginLoader();
  const keelson::plugin::PluginLoader* load = keelson::plugin::Loaders().Loader("marram.input");
  ASSERT_NE(load, nullptr);
  // A value of another type is reported as an error, not thrown.
  EXPECT_EQ((*load)(std::string("other")).error().Text(), "plugin does not match marram input plugin type");
  // A plug-in without a constructor is accepted, but nothing is registered under its name.
  EXPECT_TRUE((*load)(InputPlugin{"unused", nullptr}));
  EXPECT_EQ((*load)(InputPlugin{"log", GetFactory("log") ? *GetFactory("log") : Constructor{}}).error().Text(),
            "Error registering input 'log': already registered");
}

// Writes to the test's list through a pointer it does not own, which the test must set before the
// first call.
struct CountingRecorder : channel::EventCounter {
  std::vector<std::string>* calls;
  void Add(int n) override { calls->push_back("add:" + std::to_string(n)); }
  void Done(int n) override { calls->push_back(n == 1 ? "done" : "done:" + std::to_string(n)); }
};

// Stands for an eventer the caller already had. It records two of its events, enough to show that
// the wrapper still passes them on.
struct NamedEventer : factory::ClientEventer {
  std::vector<std::string>* calls;
  void Closed() override { calls->push_back("existing:closed"); }
  void Closing() override {}
  void DroppedOnPublish(const keelson::drift::Event&) override { calls->push_back("existing:dropped"); }
  void FilteredOut(const keelson::drift::Event&) override {}
  void Published() override {}
};

TEST(WithPipelineEventCounter, CountsPublishedAndRefusedEvents) {
  std::vector<std::string> calls;
  struct Pipeline : factory::Pipeline {
    // Keeps the configuration the wrapper passes down, so the test can raise events on it as a
    // real pipeline would.
    factory::ClientConfig seen;
    base::Status Close() override { return {}; }
    base::Status SetACKHandler(factory::PipelineACKHandler) override { return {}; }
    base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig cfg) override {
      seen = cfg;
      struct Sink : factory::Client {
        base::Status Close() override { return {}; }
        void Publish(keelson::drift::Event) override {}
        void PublishAll(std::vector<keelson::drift::Event>) override {}
      };
      return std::make_unique<Sink>();
    }
  };
  auto inner = std::make_shared<Pipeline>();
  auto counter = std::make_shared<CountingRecorder>();
  counter->calls = &calls;
  auto pipeline = WithPipelineEventCounter(inner, counter);
  auto existing = std::make_shared<NamedEventer>();
  existing->calls = &calls;
  factory::ClientConfig cfg;
  // The wrapper has to put its own eventer around this one, not in its place.
  cfg.Events = existing;
  auto client = pipeline->ConnectWith(cfg);
  ASSERT_TRUE(client);
  (*client)->Publish({});
  (*client)->PublishAll(std::vector<keelson::drift::Event>(3));
  // A dropped event is told to the existing eventer first and then taken off the count. Closing is
  // passed on and leaves the count alone.
  inner->seen.Events->DroppedOnPublish({});
  inner->seen.Events->Closed();
  EXPECT_THAT(calls, testing::ElementsAre("add:1", "add:3", "existing:dropped", "done", "existing:closed"));
}

}  // namespace
}  // namespace marram::input
