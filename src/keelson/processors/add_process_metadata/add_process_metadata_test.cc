/*
 * Tests the processor and its cache, first with a fake provider and then on a real child process.
 * The fake puts its read count into the name it returns, so an expected "worker3" shows both the
 * content and that it came from the third read. The fixture gives each processor a fresh cache
 * over the shared fake, while the cache tests drive ProcessCache directly with a movable clock or
 * from several threads. The Linux test goes through New, and thus the process-wide cache and the
 * host library.
 */
#include "keelson/processors/add_process_metadata/add_process_metadata.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hostprobe/providers/linux/linux.h"

// POSIX leaves it to the program to declare this variable; posix_spawn needs it to pass on the
// environment.
extern char** environ;

namespace keelson::processors::add_process_metadata {
namespace {

using namespace std::chrono_literals;

// A provider that knows a few PIDs and counts its reads.
class FakeProvider final : public MetadataProvider {
 public:
  base::Result<std::shared_ptr<const ProcessMetadata>> GetProcessMetadata(std::int64_t pid) const override {
    // Counted before the PID check, so failed lookups count as reads too.
    ++reads;
    if (pid != 42 && pid != 1) return base::Unexpected(base::Error("no such process"));
    auto md = std::make_shared<ProcessMetadata>();
    md->name = pid == 42 ? "worker" + std::to_string(reads.load()) : "init";
    md->args = {"worker", "-v"};
    md->title = "worker -v";
    md->exe = "/usr/bin/worker";
    md->pid = pid;
    md->ppid = 1;
    // Comes after the assignments, as fields is built from the members as they stand at this
    // point.
    md->MakeFields();
    return md;
  }
  // Mutable because the lookup is const, and atomic because the concurrency test shares the fake
  // among threads.
  mutable std::atomic<int> reads{0};
};

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeProvider> fake = std::make_shared<FakeProvider>();
  base::Result<ProcessorPtr> make(const std::string& yaml) {
    return NewWithProvider(*common::NewConfigFrom(yaml), std::make_shared<ProcessCache>(fake, 30s));
  }
};

using AddProcessMetadata = Fixture;

TEST_F(AddProcessMetadata, Settings) {
  auto p = make("match_pids: [process.pid]");
  ASSERT_TRUE(p);
  // Without include_fields the whole process group is mapped, and env is absent because
  // restricted_fields is false.
  EXPECT_EQ((*p)->String(),
            "add_process_metadata=[match_pids=[process.pid], mappings={\"process.args\":\"process.args\","
            "\"process.executable\":\"process.executable\",\"process.name\":\"process.name\",\"process.pid\":"
            "\"process.pid\",\"process.ppid\":\"process.ppid\",\"process.start_time\":\"process.start_time\","
            "\"process.title\":\"process.title\"}, ignore_missing=true, overwrite_fields=false, "
            "restricted_fields=false]");
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"target: x", "fail to unpack the add_process_metadata configuration: missing required field accessing "
                    "'match_pids'"},
      {"{match_pids: [a], include_fields: [process, process.pid]}",
       "error unpacking add_process_metadata.target_fields: 'process' field cannot be used in conjunction with "
       "other fields"},
      {"{match_pids: [a], include_fields: [process.env]}",
       "error unpacking add_process_metadata.target_fields: field 'process.env' not found"},
      {"{match_pids: [a], include_fields: [process.name, process.name]}",
       "error unpacking add_process_metadata.target_fields: field 'process.name' repeated"},
      {"{match_pids: [a], include_fields: [process.nope]}",
       "error unpacking add_process_metadata.target_fields: field 'process.nope' not found"},
  };
  for (const Case& c : cases) {
    auto bad = make(c.yaml);
    ASSERT_FALSE(bad) << c.yaml;
    EXPECT_EQ(bad.error().Text(), c.want);
  }
}

TEST_F(AddProcessMetadata, Runs) {
  // In the float case, 42.0 prints as 42 but is still refused, because only strings and integers
  // are accepted as IDs. The fake sets no environment, so the restricted case expects an empty env
  // map.
  struct Case {
    std::string name, yaml;
    common::MapStr in;
    std::string want_fields, want_error;
  } cases[] = {
      {"parent when only ppid is there", "match_pids: [process.pid, process.ppid]\ninclude_fields: [process.name]",
       {{"process", common::MapStr{{"ppid", 42}}}}, R"({"process":{"name":"worker1","ppid":42}})", ""},
      {"text pid", "{match_pids: [pid], include_fields: [process.name, process.pid]}", {{"pid", "42"}},
       R"({"pid":"42","process":{"name":"worker1","pid":42}})", ""},
      {"bad text", "{match_pids: [pid]}", {{"pid", "1234x"}}, R"({"pid":"1234x"})",
       "error applying add_process_metadata processor: cannot convert string field 'pid' to an integer: "
       "\"1234x\" is not a valid integer: invalid syntax"},
      {"float", "{match_pids: [pid]}", {{"pid", 42.0}}, R"({"pid":42})",
       "error applying add_process_metadata processor: cannot parse field 'pid' (not an integer or string)"},
      {"existing target", "{match_pids: [pid]}", {{"pid", 42}, {"process", common::MapStr{{"name", "mine"}}}},
       R"({"pid":42,"process":{"name":"mine"}})",
       "error applying add_process_metadata processor: target field 'process.name' already exists and "
       "overwrite_keys is false"},
      {"overwrite", "{match_pids: [pid], overwrite_keys: true, include_fields: [process.name]}",
       {{"pid", 42}, {"process", common::MapStr{{"name", "mine"}}}}, R"({"pid":42,"process":{"name":"worker1"}})",
       ""},
      {"target prefix", "{match_pids: [pid], target: src, include_fields: [process.executable]}", {{"pid", 42}},
       R"({"pid":42,"src":{"process":{"executable":"/usr/bin/worker"}}})", ""},
      {"restricted env", "{match_pids: [pid], restricted_fields: true, include_fields: [process.env]}",
       {{"pid", 42}}, R"({"pid":42,"process":{"env":{}}})", ""},
      {"no process", "{match_pids: [pid]}", {{"pid", 7}}, R"({"pid":7})", "process not found"},
      {"missing, ignored", "{match_pids: [pid]}", {{"x", 1}}, R"({"x":1})", ""},
      {"missing, not ignored", "{match_pids: [pid], ignore_missing: false}", {{"x", 1}}, R"({"x":1})",
       "none of the fields in match_pids found in the event"},
  };
  for (const Case& c : cases) {
    // Each case builds its own cache, so with the counter back at 0 the first lookup of PID 42 is
    // always named worker1.
    fake->reads = 0;
    auto p = make(c.yaml);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    drift::Event e;
    e.fields = c.in.Clone();
    auto r = (*p)->Run(&e);
    EXPECT_EQ(r.event, &e) << c.name;
    // Checked in the error cases as well: when process.name already exists, the event must come
    // back without any other process field left in it.
    EXPECT_EQ(e.fields.String(), c.want_fields) << c.name;
    EXPECT_EQ(r.error ? r.error->Text() : "", c.want_error) << c.name;
  }
}

TEST_F(AddProcessMetadata, AllDefaultFieldsAndOwnCopies) {
  auto p = make("match_pids: [pid]");
  ASSERT_TRUE(p);
  drift::Event e;
  e.fields = common::MapStr{{"pid", 42}};
  ASSERT_FALSE((*p)->Run(&e).error);
  // The fake leaves start_time at its default, which prints as the epoch.
  EXPECT_EQ(e.fields.String(),
            R"({"pid":42,"process":{"args":["worker","-v"],"executable":"/usr/bin/worker","name":"worker1",)"
            R"("pid":42,"ppid":1,"start_time":"1970-01-01T00:00:00.000Z","title":"worker -v"}})");
  // Tries to alter the shared record through the event, first by appending to the list itself and
  // then by replacing values under process.
  e.fields.GetValue("process.args")->AsList().push_back(base::Value("changed"));
  // Writes through the event into the maps it got land in its own copies.
  ASSERT_TRUE(e.PutValue("process.name", base::Value("changed")));
  ASSERT_TRUE(e.PutValue("process.args", base::Value::List({"x"})));
  drift::Event next;
  next.fields = common::MapStr{{"pid", 42}};
  (*p)->Run(&next);
  // The second event is served from the cache. A leaked write would show as a changed list or
  // name, and a second read as worker2.
  EXPECT_EQ(next.fields.GetValue("process.args")->AsList().size(), 2u) << "the cached record stays as read";
  EXPECT_EQ(next.fields.GetValue("process.name")->AsString(), "worker1") << "the cached record stays as read";
  EXPECT_EQ(e.fields.GetValue("process.name")->AsString(), "changed");
}

// A clock the test moves.
struct FakeClock {
  // The cache keeps the clock as a function of its own, so the time sits behind a shared_ptr:
  // Advance on this object then also moves the time the cache sees.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  Clock Fn() const {
    return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void Advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

// Traces one cache through time. PID 42 is read first and PID 7, which fails, second; both entries
// are valid for 30 s.
TEST(ProcessCache, ThirtySecondsFailuresIncludedAndSwept) {
  auto fake = std::make_shared<FakeProvider>();
  FakeClock clock;
  ProcessCache cache(fake, 30s, clock.Fn());
  EXPECT_EQ((*cache.GetProcessMetadata(42))->name, "worker1");
  EXPECT_FALSE(cache.GetProcessMetadata(7));
  clock.Advance(29s);
  EXPECT_EQ((*cache.GetProcessMetadata(42))->name, "worker1") << "hits do not extend an entry";
  EXPECT_FALSE(cache.GetProcessMetadata(7));
  EXPECT_EQ(fake->reads.load(), 2) << "failures are cached too";
  clock.Advance(1s);
  // Exactly 30 s after the first read the entry no longer counts as valid. The failure for PID 7
  // was read number 2, so this one is number 3. Refreshing 42 is not a new entry, which leaves the
  // sweep counter at 2.
  EXPECT_EQ((*cache.GetProcessMetadata(42))->name, "worker3");

  // 1,000 new entries sweep the expired ones.
  clock.Advance(31s);
  // Adds 997 PIDs, 1000 to 1996, all failures and all stored. With 7 and 42 that makes 999 new
  // entries, one short of a sweep, so the two expired ones are still counted.
  for (int pid = 1000; pid < 1997; ++pid) (void)cache.GetProcessMetadata(pid);
  EXPECT_EQ(cache.Size(), 999u);
  (void)cache.GetProcessMetadata(1997);
  // PID 1997 makes 1,000 entries, and removing the two expired ones leaves 998.
  EXPECT_EQ(cache.Size(), 998u) << "the thousandth new entry sweeps out 7 and 42, which had expired";
}

TEST(ProcessCache, OneReadPerPIDUnderConcurrency) {
  auto fake = std::make_shared<FakeProvider>();
  auto cache = std::make_shared<ProcessCache>(fake, 30s);
  auto p = NewWithProvider(*common::NewConfigFrom("match_pids: [pid]"), cache);
  ASSERT_TRUE(p);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // Eight threads make 2,400 runs over two PIDs. Threads that miss together wait for the exclusive
  // lock and then find the stored entry, so the provider is read once for each PID, provided the
  // loops finish within the 30 s expiration.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        drift::Event e;
        e.fields = common::MapStr{{"pid", i % 2 ? 42 : 1}};
        if ((*p)->Run(&e).error) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(fake->reads.load(), 2);
}

TEST(AddProcessMetadataLinux, ChildProcess) {
  // New reaches the host library through the process-wide cache, which uses the default registry,
  // so the Linux providers must be in it first.
  hostprobe::providers::linux::Register();
  pid_t child = 0;
  // Writable arrays, because argv takes char pointers and string literals are const.
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // The child has run exec once /proc shows the new arguments: the name
  // changes earlier in exec than the argument pages.
  const std::string want_cmdline("sleep\0" "30\0", 9);
  // Waits up to 400 times 5 ms, about 2 s, and goes on regardless. The expected text has an
  // explicit length of 9 because it contains NUL bytes, and its literal is split so that the NUL
  // and the 3 are not read together as an octal escape.
  for (int i = 0; i < 400; ++i) {
    std::ifstream f("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (got == want_cmdline) break;
    std::this_thread::sleep_for(5ms);
  }
  // overwrite_keys is needed because the event already holds process.pid, which is also one of the
  // default destinations.
  auto p = New(*common::NewConfigFrom("match_pids: [process.pid]\noverwrite_keys: true"));
  ASSERT_TRUE(p);
  drift::Event e;
  e.fields = common::MapStr{{"process", common::MapStr{{"pid", static_cast<std::int64_t>(child)}}}};
  auto r = (*p)->Run(&e);
  char exe[4096] = {};
  // Must be read while the child lives. readlink adds no terminator, so the zeroed buffer keeps
  // its last byte free for one.
  const bool linked = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe - 1) > 0;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The assertions wait until the child is killed and reaped, as a failed ASSERT returns at once
  // and would leave it running.
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(e.fields.GetValue("process.name")->AsString(), "sleep");
  EXPECT_EQ(*e.fields.GetValue("process.args"), base::Value::List({"sleep", "30"}));
  EXPECT_EQ(e.fields.GetValue("process.title")->AsString(), "sleep 30");
  ASSERT_TRUE(linked);
  // Compared with the link target rather than /bin/sleep, which may itself be a symbolic link.
  EXPECT_EQ(e.fields.GetValue("process.executable")->AsString(), exe);
  EXPECT_EQ(*e.fields.GetValue("process.ppid")->IfInt(), ::getpid());
  const base::Value start_value = *e.fields.GetValue("process.start_time");
  const std::optional<base::Timestamp> start = start_value.IfTime();
  ASSERT_TRUE(start.has_value());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The start time is only bounded, to between 60 s ago and 1 s ahead, since its exact value
  // cannot be known here.
  EXPECT_LT(std::chrono::nanoseconds(start->unix_nanos), now + 1s);
  EXPECT_GT(std::chrono::nanoseconds(start->unix_nanos), now - 60s);
}

}  // namespace
}  // namespace keelson::processors::add_process_metadata
