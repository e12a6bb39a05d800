/*
 * Drives a TaskRunnerList through whole Reload and Stop calls and checks which tasks it built,
 * started, stopped and closed. Fixture gives the list fake pipeline and input factories that write
 * each step to one Journal, so a test reads the order of steps back as plain strings. Pipelines
 * and input runners are also looked up through free functions such as GetPipeline and
 * LenInputRunner, which shows whether the registries agree with the list. Tests usually reload,
 * empty the journal, reload again and compare what the second call did. HashConfig and JoinErrors
 * are tested directly at the end, without a fixture.
 */
#include "keelson/publisher/pipeline/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/logp/capture.h"

namespace keelson::publisher::pipeline {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace reload = common::reload;

common::Config Yaml(const std::string& text) {
  auto c = common::NewConfigFrom(text);
  if (!c) ADD_FAILURE() << c.error().Text();
  return *c;
}

// Records what the list does to pipelines and runners, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Empties the journal as it returns it. A test calls it once after its set-up to discard those
  // events, so that the next call holds only the steps of the Reload or Stop under test.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

class FakePipeline final : public factory::Pipeline {
 public:
  FakePipeline(Journal& j, std::string id, std::string output) : j_(j), id_(std::move(id)), output_(std::move(output)) {}
  base::Status Close() override {
    j_.Add("close pipeline " + id_);
    return {};
  }
  base::Result<std::unique_ptr<factory::Client>> ConnectWith(factory::ClientConfig) override {
    return base::Unexpected("not used");
  }
  base::Status SetACKHandler(factory::PipelineACKHandler) override { return {}; }
  // Not part of factory::Pipeline: tests cast the result of GetPipeline back to this type to learn
  // from which output the registered pipeline was built.
  const std::string& Output() const { return output_; }

 private:
  Journal& j_;
  std::string id_;
  std::string output_;
};

// Reload writes nothing to the journal, so a restart shows up as a stop and a start. A list that
// reloaded the runner in place would fail the tests that expect "stop input" events.
class FakeRunner final : public factory::InputRunner {
 public:
  FakeRunner(Journal& j, std::string id) : j_(j), id_(std::move(id)) {}
  base::Status Reload(const common::Config&) override { return {}; }
  void Start() override { j_.Add("start input " + id_); }
  void Stop() override { j_.Add("stop input " + id_); }
  std::string String() const override { return "fake " + id_; }

 private:
  Journal& j_;
  std::string id_;
};

class FakeInputs final : public factory::InputFactory {
 public:
  explicit FakeInputs(Journal& j) : j_(j) {}
  base::Result<std::unique_ptr<factory::InputRunner>> Create(std::string_view task_id,
                                                            std::shared_ptr<factory::Pipeline> pipeline,
                                                            const common::Config& cfg,
                                                            common::MapStrPointer) override {
    // Makes a list that creates the input before it has a pipeline fail visibly.
    if (!pipeline) return base::Unexpected("no pipeline");
    // Refuses only when the setting can be read and is true. The default input of Task has no
    // "fail" key and gets a runner.
    if (auto fail = cfg.Bool("fail", -1); fail && *fail) return base::Unexpected("input refused");
    return std::make_unique<FakeRunner>(j_, std::string(task_id));
  }

 private:
  Journal& j_;
};

// A list over fakes; stops its tasks at the end so that the process-wide
// registries are empty for the next test.
struct Fixture {
  // Made first: loggers write to the capture that exists when they are made.
  logp::Capture logs;
  // Declared before list, whose pipelines and runners hold references to it, so it is destroyed
  // after list.
  Journal journal;
  // Counts successful builds only: the "broken" output returns before the increment.
  std::atomic<int> pipelines_made{0};
  // The name of the output section picks the behaviour. For task b with "file: {path: /tmp/out}"
  // the name is "file" and the journal gets "new pipeline b file"; "broken" fails first and leaves
  // no event.
  TaskRunnerList list{"centralmgmt", [this](std::string_view id, const common::ConfigNamespace& ns)
                          -> base::Result<std::shared_ptr<factory::Pipeline>> {
                        if (ns.Name() == "broken") return base::Unexpected("output type broken undefined");
                        ++pipelines_made;
                        journal.Add("new pipeline " + std::string(id) + " " + ns.Name());
                        return std::make_shared<FakePipeline>(journal, std::string(id), ns.Name());
                      }};
  std::vector<std::string> released;
  std::mutex released_mu;

  Fixture() {
    list.SetInputFactory(std::shared_ptr<factory::InputFactory>(std::make_shared<FakeInputs>(journal)));
    SetTaskResourceRelease([this](std::string_view id) {
      std::lock_guard lock(released_mu);
      released.emplace_back(id);
    });
  }
  // The members released and released_mu come after list and are destroyed before it, so the list
  // has to stop in this body, while the release callback can still use them. The callback is
  // cleared after that because it captures this fixture and is not owned by it.
  ~Fixture() {
    list.Stop();
    SetTaskResourceRelease({});
  }
};

// Takes the output before the input, the reverse of their order in ConfigWithMeta. Each call
// parses its text anew, so two calls with the same arguments give separate configurations with
// equal settings, which the list must treat as one unchanged task.
reload::ConfigWithMeta Task(std::string id, const std::string& output = "console: {pretty: true}",
                            const std::string& input = "type: log\npaths: [/a, /b]") {
  return reload::ConfigWithMeta{Yaml(input), Yaml(output), std::move(id), {}};
}

TEST(TaskRunnerList, SameListTwiceRestartsNothing) {
  Fixture f;
  auto& logs = f.logs;
  const std::vector<reload::ConfigWithMeta> tasks{Task("a"), Task("b")};
  ASSERT_TRUE(f.list.Reload(tasks));
  EXPECT_THAT(logs.Messages(), Contains("Start list: 2, Reload list: 0, Stop list: 0"));
  EXPECT_EQ(f.list.Running(), 2u);
  EXPECT_EQ(LenInputRunner(), 2u);
  f.journal.Take();

  // Equal settings written in another key order are the same task.
  const std::vector<reload::ConfigWithMeta> again{
      Task("a"), Task("b", "console: {pretty: true}", "paths: [/a, /b]\ntype: log")};
  ASSERT_TRUE(f.list.Reload(again));
  // Messages pile up over the whole test, but the first Reload logged 2 starts, so a line with 0
  // starts can only come from the second.
  EXPECT_THAT(logs.Messages(), Contains("Start list: 0, Reload list: 0, Stop list: 0"));
  EXPECT_TRUE(f.journal.Take().empty());
  EXPECT_EQ(f.pipelines_made, 2);
}

TEST(TaskRunnerList, ChangedOutputRestartsOnlyThatTask) {
  Fixture f;
  ASSERT_TRUE(f.list.Reload({Task("a"), Task("b")}));
  f.journal.Take();

  auto& logs = f.logs;
  ASSERT_TRUE(f.list.Reload({Task("a"), Task("b", "file: {path: /tmp/out}")}));
  // A task whose settings changed counts once as a reload, not as one stop and one start.
  EXPECT_THAT(logs.Messages(), Contains("Start list: 0, Reload list: 1, Stop list: 0"));
  // The order is fixed within one task: the input stops before its pipeline closes, and both are
  // finished before the replacement is built. The new pipeline is registered under the same ID,
  // and an ID that is still taken is refused.
  EXPECT_THAT(f.journal.Take(), ElementsAre("stop input b", "close pipeline b", "new pipeline b file", "start input b"));
  EXPECT_EQ(std::dynamic_pointer_cast<FakePipeline>(GetPipeline("b"))->Output(), "file");
  EXPECT_EQ(f.list.Running(), 2u);
}

TEST(TaskRunnerList, MissingTasksAreStoppedAndLeaveNothingBehind) {
  Fixture f;
  ASSERT_TRUE(f.list.Reload({Task("a"), Task("b")}));
  f.journal.Take();

  ASSERT_TRUE(f.list.Reload({Task("a")}));
  EXPECT_THAT(f.journal.Take(), ElementsAre("stop input b", "close pipeline b"));
  EXPECT_THAT(f.released, ElementsAre("b"));
  EXPECT_THAT(CopyInputRunnerList(), ::testing::SizeIs(1));
  // Looking up an ID that is not registered throws; it does not return null.
  EXPECT_THROW(GetPipeline("b"), base::ProgrammingError);

  // An ID that changes is a new task.
  ASSERT_TRUE(f.list.Reload({Task("c")}));
  // Unordered because the steps belong to two different tasks, and the test does not fix which
  // task comes first.
  EXPECT_THAT(f.journal.Take(), UnorderedElementsAre("stop input a", "close pipeline a", "new pipeline c console",
                                                     "start input c"));

  // An empty list is a valid setting that stops everything.
  ASSERT_TRUE(f.list.Reload({}));
  EXPECT_EQ(f.list.Running(), 0u);
  EXPECT_EQ(LenInputRunner(), 0u);
}

TEST(TaskRunnerList, StartFailuresAreJoinedAndRetried) {
  Fixture f;
  auto& logs = f.logs;
  // The failed task must not count as running or stay registered; otherwise the next Reload with
  // the same settings would see it as unchanged and never retry it.
  auto st = f.list.Reload({Task("a", "broken: {}")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "1 error: Error create pipeline: output type broken undefined");
  EXPECT_THAT(logs.Messages(), Contains("Error creating pipeline from config: output type broken undefined"));
  // The line tells which task failed.
  EXPECT_THAT(logs.Lines(), Contains(AllOf(HasSubstr("Error creating pipeline from config: output type broken undefined"),
                                           HasSubstr("\"task_id\": \"a\""))));
  EXPECT_EQ(f.list.Running(), 0u);
  EXPECT_THROW(GetPipeline("a"), base::ProgrammingError);

  // The input fails: its new pipeline is closed and unregistered.
  st = f.list.Reload({Task("a", "broken: {}"), Task("b", "console: {}", "fail: true")});
  ASSERT_FALSE(st);
  // Task a fails again with the settings that failed before, and b fails for its own reason, so
  // both are reported. The texts are matched separately, which leaves their order open.
  EXPECT_THAT(st.error().Text(), HasSubstr("2 errors: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("Error create pipeline: output type broken undefined"));
  EXPECT_THAT(st.error().Text(), HasSubstr("Error create input: input refused"));
  // There is no "start input b" or "stop input b" because the input never existed. Task a leaves
  // no event, since its output is refused before the journal is written.
  EXPECT_THAT(f.journal.Take(), ElementsAre("new pipeline b console", "close pipeline b"));
  EXPECT_EQ(LenInputRunner(), 0u);

  // Listed again with good settings, it starts.
  ASSERT_TRUE(f.list.Reload({Task("a")}));
  EXPECT_EQ(f.list.Running(), 1u);
}

TEST(TaskRunnerList, RefusesBadAndRepeatedTaskIDs) {
  Fixture f;
  // One refused ID does not hold back the other tasks: the call reports an error, yet ok_1-A runs.
  auto st = f.list.Reload({Task("../x"), Task("ok_1-A")});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("1 error: invalid task ID \"../x\""));
  EXPECT_EQ(f.list.Running(), 1u);

  // Covers the empty ID, a length one above the limit of 128, and the characters space, slash and
  // dot. The check after the loop shows that exactly 128 is still accepted.
  for (const std::string& bad : std::vector<std::string>{"", std::string(129, 'a'), "a b", "a/b", "a.b"}) {
    EXPECT_FALSE(ValidTaskID(bad)) << bad;
  }
  EXPECT_TRUE(ValidTaskID(std::string(128, 'a')));

  // The same ID with equal settings is one task; with other settings the
  // first entry runs and the repeat is refused without building anything.
  f.journal.Take();
  const int before = f.pipelines_made;
  st = f.list.Reload({Task("ok_1-A"), Task("d"), Task("d"), Task("d", "file: {}")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "1 error: task ID \"d\" is listed more than once with different settings");
  // Of the four entries, ok_1-A already runs unchanged, the two equal d entries make one pipeline,
  // and the last d is refused, which gives one new pipeline.
  EXPECT_EQ(f.pipelines_made, before + 1);
  EXPECT_EQ(std::dynamic_pointer_cast<FakePipeline>(GetPipeline("d"))->Output(), "console");
}

TEST(TaskRunnerList, StopStopsEveryTaskAndStaysUsable) {
  Fixture f;
  auto& logs = f.logs;
  const auto before = logs.Messages().size();
  f.list.Stop();
  // Stopping a list without tasks logs nothing at all.
  EXPECT_EQ(logs.Messages().size(), before);
  ASSERT_TRUE(f.list.Reload({Task("a"), Task("b")}));
  f.journal.Take();
  f.list.Stop();
  EXPECT_THAT(logs.Messages(), Contains("Stopping 2 task ..."));
  EXPECT_THAT(logs.Messages(), Contains("Stop tasks finished"));
  EXPECT_THAT(f.journal.Take(), UnorderedElementsAre("stop input a", "close pipeline a", "stop input b",
                                                     "close pipeline b"));
  EXPECT_EQ(LenInputRunner(), 0u);
  // Task a was stopped with equal settings, so it starts again only if Stop also forgot what had
  // been running.
  ASSERT_TRUE(f.list.Reload({Task("a")}));
  EXPECT_EQ(f.list.Running(), 1u);
}

TEST(TaskRunnerList, RegistryFaultInAWorkerIsCaught) {
  Fixture f;
  // A pipeline filed by someone else under the task's ID.
  RegisterPipeline("taken", std::make_shared<FakePipeline>(f.journal, "other", "console"));
  auto& logs = f.logs;
  // Reload succeeds although the task does not run: the registry's exception is caught and logged,
  // so it shows only in the log and in Running.
  ASSERT_TRUE(f.list.Reload({Task("taken")}));
  EXPECT_EQ(f.list.Running(), 0u);
  // The pipeline built for the task is closed, not leaked.
  EXPECT_THAT(f.journal.Take(), ElementsAre("new pipeline taken console", "close pipeline taken"));
  bool caught = false;
  for (const auto& m : logs.Messages()) caught |= m.starts_with("Failed due to panic. Pipeline 'taken' already registered");
  EXPECT_TRUE(caught);
  // The list never took over this entry, so the test removes it itself. The registered pipeline
  // refers to the fixture's journal and must not stay in the registry after the fixture is gone.
  UnregisterPipeline("taken");
}

// Reads the runner registry from a second thread while Reload fills it with 16 tasks. A copy may
// hold any part of the tasks, but never a null runner.
TEST(TaskRunnerList, RegistriesReadWhileTasksStart) {
  Fixture f;
  std::vector<reload::ConfigWithMeta> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(Task("t" + std::to_string(i)));
  std::atomic<bool> done{false};
  std::size_t most = 0;
  std::jthread reader([&] {
    while (!done) {
      const auto copy = CopyInputRunnerList();
      for (const auto& [id, runner] : copy) EXPECT_NE(runner, nullptr) << id;
      most = std::max({most, copy.size(), LenInputRunner()});
    }
  });
  ASSERT_TRUE(f.list.Reload(tasks));
  done = true;
  // The reader writes most without a lock, so the value may be read only after the join.
  reader.join();
  // Only an upper bound holds: the reader may see anything from 0 to 16 runners, depending on when
  // it gets to run.
  EXPECT_LE(most, 16u);
  EXPECT_EQ(LenInputRunner(), 16u);
}

TEST(HashConfig, StructuralProperties) {
  auto h = [](const std::string& yaml, std::string_view id = "") {
    auto r = HashConfig(Yaml(yaml), id);
    EXPECT_TRUE(r);
    return r.value_or(0);
  };
  // The order of keys does not count at either level of nesting, while the order of list items
  // does, as the next check shows.
  EXPECT_EQ(h("a: 1\nb: {c: x, d: [1, 2]}"), h("b: {d: [1, 2], c: x}\na: 1"));
  EXPECT_NE(h("d: [1, 2]"), h("d: [2, 1]"));
  // The type of a value is part of the hash: the number 1 and the string '1' differ.
  EXPECT_NE(h("a: 1"), h("a: '1'"));
  EXPECT_NE(h("a: 1"), h("b: 1"));
  EXPECT_NE(h("a: 1"), h("a: 2"));
  // Entries must not cancel out when two of them hash alike.
  EXPECT_NE(h("a: {k1: 1, k2: 1}"), h("a: {}"));
  EXPECT_NE(h("a: 1", "t1"), h("a: 1", "t2"));
  // The ID argument counts, and a taskId key inside the configuration is ignored.
  EXPECT_EQ(h("a: 1", "t1"), h("a: 1\ntaskId: other", "t1"));
  // An unset configuration hashes like an empty map.
  EXPECT_EQ(HashConfig(common::Config(), "").value(), h("{}"));
}

TEST(JoinErrors, Texts) {
  EXPECT_EQ(JoinErrors({base::Error("A")}).Text(), "1 error: A");
  EXPECT_EQ(JoinErrors({base::Error("A"), base::Error("B")}).Text(), "2 errors: A; B");
}

}  // namespace
}  // namespace keelson::publisher::pipeline
