/*
 * Exercises the memory-log backend against real files, from plain writes to a writer killed in
 * mid-run. The tests share a pattern: write through a Store, close it, inspect or damage its
 * files, then open the same name again and compare the rebuilt table with the expected one. Update
 * numbers link the steps, because a log record and a checkpoint each take the next number, so file
 * names and record ids can be worked out by counting operations. When a test edits files by hand,
 * it first closes the store that owns them.
 */
#include "keelson/statestore/backend/memlog/memlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/record.h"
#include "keelson/logp/capture.h"
#include "keelson/statestore/statestore.h"

namespace keelson::statestore::backend::memlog {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The value most tests store. The field names reach the files in lower case, so Counter{1, "a<b"}
// is written as {"n":1,"tag":"a<b"}.
struct Counter {
  std::int64_t n = 0;
  std::string tag;
  static constexpr auto Fields() { return std::tuple{base::Field("N", &Counter::n), base::Field("Tag", &Counter::tag)}; }
};

// One unsigned and one signed 64-bit field, to carry numbers that a double can't hold exactly.
struct Big {
  std::uint64_t u = 0;
  std::int64_t i = 0;
  static constexpr auto Fields() { return std::tuple{base::Field("U", &Big::u), base::Field("I", &Big::i)}; }
};

// Returns the bytes unchanged, newlines included, so layouts can be compared exactly. A file that
// can't be opened gives an empty string, just as an empty file does; where existence matters, the
// tests ask fs::exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The stream closes on return, so a store opened next reads the new
// bytes.
void Spit(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Gives each test its own root directory, under which a store named "st" lives in root_/st.
// Registries and stores are locals of the test body and so are destroyed before TearDown removes
// the tree.
class MemlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/memlog-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<Registry> NewRegistry(Settings s = {}) {
    s.Root = root_.string();
    auto r = Registry::New(keelson::logp::Logger(), std::move(s));
    EXPECT_TRUE(r);
    return *r;
  }
  // Returns null after a recorded failure, since ASSERT macros can't be used in a function that
  // returns a value.
  std::shared_ptr<Store> Open(Registry& reg, std::string_view name = "st") {
    auto s = reg.AccessStore(name);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? *s : nullptr;
  }
  // Reduces a store to key and n, which makes whole-table comparisons short; tag is not compared.
  // Inside the fixture this name hides the Table type of the namespace.
  static std::map<std::string, std::int64_t> Table(Store& s) {
    std::map<std::string, std::int64_t> out;
    EXPECT_TRUE(s.Each([&](const std::string& k, const ValueDecoder& d) -> base::Result<bool> {
      // Declared per entry, so a field absent from one record can't keep the value of the entry
      // before it.
      Counter c;
      if (auto st = d.DecodeInto(&c); !st) return base::Unexpected(st.error());
      out[k] = c.n;
      return true;
    }));
    return out;
  }

  fs::path root_;
};

TEST_F(MemlogTest, LayoutOfFilesAndCheckpoint) {
  auto reg = NewRegistry();
  auto s = Open(*reg);
  const fs::path home = root_ / "st";
  EXPECT_EQ(Slurp(home / "meta.json"), R"({"version":"1"})");
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(s->Set("k" + std::to_string(i), FromValue(Counter{i, "a<b"})));
  // The first record takes 55 bytes: 20 for its header line and 35 for its body, newlines counted.
  // The remaining 6 show that the second record follows directly. The "<" must appear as it is,
  // without a JSON escape.
  EXPECT_EQ(Slurp(home / "log.json").substr(0, 61),
            "{\"op\":\"set\",\"id\":1}\n{\"k\":\"k1\",\"v\":{\"n\":1,\"tag\":\"a<b\"}}\n{\"op\":");
  EXPECT_EQ((fs::status(home / "log.json").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(s->Remove("k5"));
  ASSERT_TRUE(s->Close());

  s = Open(*reg);
  EXPECT_EQ(Table(*s), (std::map<std::string, std::int64_t>{{"k1", 1}, {"k2", 2}, {"k3", 3}, {"k4", 4}}));
  ASSERT_TRUE(s->Checkpoint());  // after records 1-6
  EXPECT_EQ(Slurp(home / "log.json"), "");
  EXPECT_EQ(Slurp(home / "active.dat"), (home / "7.json").string());
  // Entries come in key order because the table is a std::map, so the text is predictable whatever
  // the order of the writes.
  EXPECT_EQ(Slurp(home / "7.json"),
            "[\n{\"_key\":\"k1\",\"n\":1,\"tag\":\"a<b\"},\n{\"_key\":\"k2\",\"n\":2,\"tag\":\"a<b\"},\n"
            "{\"_key\":\"k3\",\"n\":3,\"tag\":\"a<b\"},\n{\"_key\":\"k4\",\"n\":4,\"tag\":\"a<b\"}\n]");
  EXPECT_EQ(s->DiskForTesting().NextTxID(), 8u);
  ASSERT_TRUE(s->Set("k9", FromValue(Counter{9, ""})));
  EXPECT_EQ(Slurp(home / "log.json").substr(0, 20), "{\"op\":\"set\",\"id\":8}\n");
  // The set of k9 used number 8, so this checkpoint becomes 9.json.
  ASSERT_TRUE(s->Checkpoint());
  EXPECT_FALSE(fs::exists(home / "7.json"));  // older data files are gone
  EXPECT_TRUE(fs::exists(home / "9.json"));
  // Leaves one record in the log after the checkpoint, so that the reader below has log lines to
  // parse as well as a data file.
  ASSERT_TRUE(s->Remove("k1"));
  ASSERT_TRUE(s->Close());

  // An independent reader takes every file.
  const std::string script =
      "import json,sys,glob,os\n"
      "h=sys.argv[1]\n"
      "assert json.load(open(h+'/meta.json'))=={'version':'1'}\n"
      "for f in glob.glob(h+'/*.json'):\n"
      "  if os.path.basename(f) not in ('meta.json','log.json'): json.load(open(f))\n"
      "for l in open(h+'/log.json'):\n"
      "  json.loads(l)\n";
  Spit(root_ / "check.py", script);
  // The script ends with a nonzero status when an assertion or a parse fails. Data files are
  // parsed whole, the log line by line, since each log line is a JSON document of its own.
  EXPECT_EQ(std::system(("/usr/bin/python3 " + (root_ / "check.py").string() + " " + home.string()).c_str()), 0);
}

TEST_F(MemlogTest, FirstCheckpointIsSix) {
  auto reg = NewRegistry();
  auto s = Open(*reg);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(s->Set("k" + std::to_string(i), FromValue(Counter{i, ""})));
  ASSERT_TRUE(s->Checkpoint());
  const fs::path home = root_ / "st";
  EXPECT_TRUE(fs::exists(home / "6.json"));
  EXPECT_EQ(Slurp(home / "log.json"), "");
  EXPECT_EQ(Slurp(home / "active.dat"), (home / "6.json").string());
  EXPECT_EQ(s->DiskForTesting().NextTxID(), 7u);
  ASSERT_TRUE(s->Close());
  s = Open(*reg);
  EXPECT_EQ(Table(*s).size(), 5u);
  ASSERT_TRUE(s->Close());

  // An empty table.
  auto e = Open(*reg, "empty");
  // With no record written, the checkpoint itself takes number 1.
  ASSERT_TRUE(e->Checkpoint());
  EXPECT_EQ(Slurp(root_ / "empty" / "1.json"), "[\n]");
  ASSERT_TRUE(e->Close());
}

TEST_F(MemlogTest, FullRangeIntegersSurviveReopen) {
  auto reg = NewRegistry();
  auto s = Open(*reg);
  // 2^63 + 5 is too large for a signed 64-bit integer, and a double would round it to 2^63;
  // likewise -(2^62) - 1 would become -(2^62). Reading either value through a double would
  // therefore show up as a difference.
  const Big big{(std::uint64_t{1} << 63) + 5, -(std::int64_t{1} << 62) - 1};
  ASSERT_TRUE(s->Set("log", FromValue(big)));
  ASSERT_TRUE(s->Close());
  // This reopening reads the value back from the log; the one after the checkpoint reads it from
  // the data file, so both formats are covered.
  s = Open(*reg);
  Big back;
  ASSERT_TRUE(s->Get("log", ToTarget(&back)));
  EXPECT_EQ(back.u, big.u);
  EXPECT_EQ(back.i, big.i);
  ASSERT_TRUE(s->Checkpoint());
  ASSERT_TRUE(s->Close());
  s = Open(*reg);
  // Cleared so that the values of the first read can't satisfy the second comparison.
  back = {};
  ASSERT_TRUE(s->Get("log", ToTarget(&back)));
  EXPECT_EQ(back.u, big.u);
  EXPECT_EQ(back.i, big.i);
  ASSERT_TRUE(s->Close());
}

TEST_F(MemlogTest, CheckpointThreshold) {
  auto reg = NewRegistry();
  auto s = Open(*reg);
  DiskStore& d = s->DiskForTesting();
  // The predicate judges the size before the new record is added. At 10485759 the set is still
  // appended as record 1, although the log then passes the limit; at 10485760 the next set becomes
  // checkpoint 2 and leaves the log size at 0.
  d.SetLogFileSizeForTesting(kCheckpointLogSize - 1);
  ASSERT_TRUE(s->Set("a", FromValue(Counter{})));
  EXPECT_TRUE(d.ActiveDataFile().path.empty());
  EXPECT_EQ(d.NextTxID(), 2u);
  d.SetLogFileSizeForTesting(kCheckpointLogSize);
  ASSERT_TRUE(s->Set("b", FromValue(Counter{})));
  EXPECT_EQ(d.ActiveDataFile().txid, 2u);
  EXPECT_EQ(d.LogFileSize(), 0u);
  ASSERT_TRUE(s->Close());
}

TEST_F(MemlogTest, CutLogRecordThenCheckpoint) {
  auto reg = NewRegistry();
  auto s = Open(*reg);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s->Set("k" + std::to_string(i), FromValue(Counter{i, ""})));
  ASSERT_TRUE(s->Close());
  const fs::path log = root_ / "st" / "log.json";
  std::string text = Slurp(log);
  // Six bytes reach back past the newline, the closing braces and the empty tag, so the body of
  // record 3 no longer parses while records 1 and 2 stay whole.
  Spit(log, text.substr(0, text.size() - 6));

  // Set up before the reopening, whose warning it has to collect.
  keelson::logp::Capture logs;
  s = Open(*reg);
  EXPECT_THAT(logs.Messages(), testing::Contains(HasSubstr("Incomplete or corrupted log file in")));
  EXPECT_EQ(Table(*s), (std::map<std::string, std::int64_t>{{"k1", 1}, {"k2", 2}}));
  EXPECT_TRUE(s->DiskForTesting().LogInvalid());

  // While the log is invalid it takes no record.
  base::ValueMap v;
  // Goes to the disk store directly, because Store::Set would answer an invalid log with a
  // checkpoint instead of this error. Op keeps just a pointer to the value, so v must outlive the
  // call.
  auto direct = s->DiskForTesting().LogOperation(Op{Op::Kind::kSet, "x", &v});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "can not add operation to log file, a checkpoint is required");

  // Number 3 is free again because the cut record was dropped, hence 3.json. The new value reaches
  // the disk inside that file, and the emptied log then accepts record 4.
  ASSERT_TRUE(s->Set("k4", FromValue(Counter{4, ""})));  // a checkpoint
  EXPECT_TRUE(fs::exists(root_ / "st" / "3.json"));
  EXPECT_EQ(Slurp(log), "");
  ASSERT_TRUE(s->Set("k5", FromValue(Counter{5, ""})));  // appended again
  EXPECT_EQ(Slurp(log).substr(0, 20), "{\"op\":\"set\",\"id\":4}\n");
  ASSERT_TRUE(s->Close());
  s = Open(*reg);
  EXPECT_EQ(Table(*s), (std::map<std::string, std::int64_t>{{"k1", 1}, {"k2", 2}, {"k4", 4}, {"k5", 5}}));
  ASSERT_TRUE(s->Close());
}

// Replay stops at the first record that doesn't fit and keeps what came before it. After id 1 the
// next must be 2, so a record with id 3 is left out even though its JSON is sound.
TEST_F(MemlogTest, DamagedLogs) {
  struct Case {
    const char* name;
    std::string log;
    std::map<std::string, std::int64_t> want;
  } cases[] = {
      {"skipped id",
       "{\"op\":\"set\",\"id\":1}\n{\"k\":\"a\",\"v\":{\"n\":1}}\n{\"op\":\"set\",\"id\":3}\n{\"k\":\"b\",\"v\":{\"n\":3}}\n",
       {{"a", 1}}},
      {"unknown op",
       "{\"op\":\"set\",\"id\":1}\n{\"k\":\"a\",\"v\":{\"n\":1}}\n{\"op\":\"put\",\"id\":2}\n{\"k\":\"b\"}\n",
       {{"a", 1}}},
      {"remove of an absent key takes a number",
       "{\"op\":\"remove\",\"id\":1}\n{\"k\":\"z\"}\n{\"op\":\"set\",\"id\":2}\n{\"k\":\"b\",\"v\":{\"n\":2}}\n",
       {{"b", 2}}},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("s") + std::to_string(&c - cases);
    {
      // Opening once creates the directory with its meta.json, without which a directory holding a
      // log would be refused. Closing comes before the log is replaced.
      auto reg = NewRegistry();
      auto s = Open(*reg, name);
      ASSERT_TRUE(s->Close());
    }
    Spit(root_ / name / "log.json", c.log);
    auto reg = NewRegistry();
    auto s = Open(*reg, name);
    EXPECT_EQ(Table(*s), c.want) << c.name;
    ASSERT_TRUE(s->Close());
  }
}

TEST_F(MemlogTest, LogRecordsInsideTheDataFileAreSkipped) {
  auto reg = NewRegistry();
  auto s = Open(*reg);
  ASSERT_TRUE(s->Set("a", FromValue(Counter{1, ""})));
  ASSERT_TRUE(s->Set("b", FromValue(Counter{2, ""})));
  const std::string old_log = Slurp(root_ / "st" / "log.json");
  ASSERT_TRUE(s->Checkpoint());  // 3.json
  ASSERT_TRUE(s->Set("c", FromValue(Counter{4, ""})));
  ASSERT_TRUE(s->Close());
  // As if emptying the log had failed: the old records come first.
  Spit(root_ / "st" / "log.json", old_log + Slurp(root_ / "st" / "log.json"));
  s = Open(*reg);
  EXPECT_EQ(Table(*s), (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}, {"c", 4}}));
  EXPECT_FALSE(s->DiskForTesting().LogInvalid());
  ASSERT_TRUE(s->Close());
}

TEST_F(MemlogTest, CorruptDataFileIsSetAside) {
  auto reg = NewRegistry();
  auto s = Open(*reg);
  ASSERT_TRUE(s->Set("a", FromValue(Counter{1, ""})));
  ASSERT_TRUE(s->Checkpoint());  // 2.json
  ASSERT_TRUE(s->Set("b", FromValue(Counter{3, ""})));
  ASSERT_TRUE(s->Close());
  Spit(root_ / "st" / "2.json", "[\n{\"_key\":");
  keelson::logp::Capture logs;
  s = Open(*reg);
  EXPECT_TRUE(fs::exists(root_ / "st" / "2.json.corrupted"));
  EXPECT_THAT(logs.Messages(), testing::Contains(HasSubstr("Data file is corrupt. It has been renamed to")));
  // The value of "a" existed just in the damaged data file and is lost, while record 3 is still
  // replayed from the log. Opening succeeds with what remains.
  EXPECT_EQ(Table(*s), (std::map<std::string, std::int64_t>{{"b", 3}}));
  ASSERT_TRUE(s->Close());
}

TEST_F(MemlogTest, DirectoriesAndMeta) {
  auto reg = NewRegistry();
  // A directory left without entries is set up afresh.
  fs::create_directory(root_ / "empty");
  auto e = Open(*reg, "empty");
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->Close());

  Spit(root_ / "file", "x");
  auto f = reg->Access("file");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "'" + (root_ / "file").string() + "' is not a directory");

  fs::create_directory(root_ / "v2");
  Spit(root_ / "v2" / "meta.json", R"({"version":"2"})");
  auto v2 = reg->Access("v2");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Text(), "store version 2 not supported");

  fs::create_directory(root_ / "nometa");
  // One entry is enough to make the directory count as an existing store, which then needs its
  // meta.json. IgnoreVersionCheck lifts that demand below.
  Spit(root_ / "nometa" / "log.json", "");
  EXPECT_FALSE(reg->Access("nometa"));
  {
    Settings lax_settings;
    lax_settings.IgnoreVersionCheck = true;
    auto lax = NewRegistry(lax_settings);
    auto s = lax->Access("nometa");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Close());
  }

  // Names that are not data files.
  fs::create_directory(root_ / "odd");
  Spit(root_ / "odd" / "meta.json", R"({"version":"1"})");
  Spit(root_ / "odd" / "x1.json", "garbage");
  // The name has the right form, but a directory is not a regular file and must be left out of the
  // list.
  fs::create_directory(root_ / "odd" / "5.json");
  auto files = ListDataFiles((root_ / "odd").string());
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());

  auto s = Open(*reg);
  Counter c;
  auto miss = s->Get("none", ToTarget(&c));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "key unknown");
  // The star unwraps the Result, so this checks the answer and not whether the call succeeded.
  EXPECT_FALSE(*s->Has("none"));
  ASSERT_TRUE(s->Close());

  ASSERT_TRUE(reg->Close());
  auto closed = reg->Access("st");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "registry has been closed");
}

// Sixteen threads make 40 rounds each of get, set and close on one store name, 640 in total. A
// handle closed by one thread must not make another thread's set fail.
TEST_F(MemlogTest, FrontEndOverMemlog) {
  auto reg = NewRegistry();
  statestore::Registry front(reg);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which holds because the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto h = front.Get("shared");
        if (!h) {
          failures++;
          continue;
        }
        if (!(*h)->Set("t" + std::to_string(t), Counter{i, ""})) failures++;
        if (!(*h)->Close()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(front.Close());
  auto after = front.Get("shared");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "failed to open store 'shared': registry has been closed");
}

// The state after the first k operations of the child's sequence.
std::map<std::string, std::int64_t> Expected(std::int64_t k) {
  std::map<std::string, std::int64_t> m;
  // Has to mirror the child's loop in the next test exactly. For k = 10, operation 4 removes the
  // absent k4, 7 and 8 overwrite k0 and k1, and 9 removes k2, leaving k0=7, k1=8, k3=3, k5=5 and
  // k6=6.
  for (std::int64_t i = 0; i < k; ++i) {
    const std::string key = "k" + std::to_string(i % 7);
    if (i % 5 == 4) {
      m.erase(key);
    } else {
      m[key] = i;
    }
  }
  return m;
}

// Kills a writing process at varying moments and requires the reopened table to equal the state
// after some whole number of operations. Data handed to the system outlives the process, so this
// covers the death of a process, not a loss of power.
TEST_F(MemlogTest, KilledWriterLeavesAPrefix) {
  std::mt19937 rng(42);
  for (int run = 0; run < 200; ++run) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string name = "run" + std::to_string(run);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit or the kill, so it never returns into the test framework,
    // whose TearDown would delete the shared directory.
    if (pid == 0) {
      close(fds[0]);
      Settings settings;
      settings.Root = root_.string();
      // A limit of 2048 bytes brings on frequent checkpoints, so kills can also land while a data
      // file is being written or the log emptied.
      settings.Checkpoint = [](std::uint64_t n) { return n >= 2048; };
      auto reg = Registry::New(keelson::logp::Logger(), settings);
      if (!reg) _exit(2);
      auto s = (*reg)->AccessStore(name);
      if (!s) _exit(3);
      for (std::int64_t i = 0;; ++i) {
        const std::string key = "k" + std::to_string(i % 7);
        const bool ok = i % 5 == 4 ? bool((*s)->Remove(key)) : bool((*s)->Set(key, FromValue(Counter{i, ""})));
        if (!ok) _exit(4);
        const std::int64_t done = i + 1;
        // Reported after the operation has returned, so the store is at most one operation ahead
        // of the pipe. Blocking on a full pipe keeps that bound.
        if (write(fds[1], &done, sizeof done) != sizeof done) _exit(5);
      }
    }
    // Without closing the parent's copy of the write end, the read loop below would wait forever
    // instead of meeting end of file.
    close(fds[1]);
    // The fixed seed repeats the series of delays, though the point reached by the child still
    // depends on scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 8000)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit of the child's own accord means a failure: 2 for the registry, 3 for opening the
    // store, 4 for an operation, 5 for the pipe.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    std::int64_t reported = 0, v = 0;
    while (read(fds[0], &v, sizeof v) == sizeof v) reported = v;
    close(fds[0]);

    auto reg = NewRegistry();
    auto s = Open(*reg, name);
    ASSERT_NE(s, nullptr);
    const auto got = Table(*s);
    // With 12 reported, operation 13 may or may not have reached the disk, so both states are
    // right. A kill before the first report gives 0, which an empty table matches.
    ASSERT_TRUE(got == Expected(reported) || got == Expected(reported + 1))
        << "run " << run << " after " << reported << " operations";
    ASSERT_TRUE(s->Close());
  }
}

}  // namespace
}  // namespace keelson::statestore::backend::memlog
