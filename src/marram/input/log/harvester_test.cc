/*
 * Runs harvesters over small temporary files and checks the events handed to an outlet, the states
 * published beside them and the offsets left in the state table. A Fixture ties these together:
 * Make builds the harvester, Setup opens its file, Start runs it on a thread, and Join must come
 * before the result is read. A harvester that keeps waiting at the end of its file needs Stop
 * first; one with an ending condition of its own is just joined. As it works on another thread,
 * tests poll with WaitFor.
 */
#include "marram/input/log/harvester.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/common/file/handle.h"
#include "keelson/logp/capture.h"

namespace marram::input::log {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using keelson::common::MapStr;

// Owns a fresh directory and deletes it with all its content at the end of the scope. Declare it
// before the Fixture, so that the harvester is destroyed before its files are.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/harvester_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Both modes keep the inode of a file that already exists, so a harvester that has it open sees
  // the new bytes.
  std::string Write(const std::string& name, const std::string& content, bool append = false) const {
    const auto p = (path / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned.
    std::ofstream(p, append ? std::ios::app : std::ios::trunc) << content;
    return p;
  }
};

// Collects what the harvester sends. The harvester's thread adds items while the test's thread
// reads them, hence the mutex and the copy that Items returns. After Close, OnEvent answers false
// and keeps nothing.
class FakeOutlet final : public channel::Outleter {
 public:
  base::Status Close() override {
    std::lock_guard lock(mu_);
    // closed_ guards the channel too: a second Close leaves it alone.
    if (!closed_) done_.Close();
    closed_ = true;
    return {};
  }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(util::Data data) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(data));
    return true;
  }
  std::vector<util::Data> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<util::Data> items_;
  keelson::common::chan::Chan<bool> done_{0};
};

// Polls pred up to 5000 times with a pause of 1 ms, so it gives up after some five seconds. The
// result has to be asserted: false means that the condition did not come true in time.
template <class F>
bool WaitFor(F pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The default back-off is cut to 1 to 2 ms, so that a harvester waiting at the end of a file
// notices new data, a truncation or a rename within a few milliseconds.
config FastConfig() {
  config c = defaultConfig();
  c.LogSettings.Backoff = 1ms;
  c.LogSettings.MaxBackoff = 2ms;
  return c;
}

// The state takes its identity from the file as it is at this call. A test that renames, replaces
// or removes the file must therefore make the state first.
file::State StateOf(const std::string& path) {
  file::FileInfo info{path, {}};
  EXPECT_EQ(::stat(path.c_str(), &info.stat), 0);
  return file::NewState(info, path, "log");
}

std::string Raw(const util::Data& d) {
  auto v = d.Event.fields.GetValue("@raw");
  return v ? std::string(v->AsString()) : "<none>";
}

// The input's outlet as a stopping harvester sees it; with block, a send
// waits for room until it is cancelled.
class StopOutlet final : public channel::Outleter {
 public:
  explicit StopOutlet(bool block = false) : block_(block) {}
  base::Status Close() override { return {}; }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  // An empty token can never request a stop. With block_ set this call would not return, so a
  // blocking outlet is meant for callers of OnEventOrCancel.
  bool OnEvent(util::Data data) override { return OnEventOrCancel(std::move(data), {}); }
  bool OnEventOrCancel(util::Data data, std::stop_token cancel) override {
    std::unique_lock lock(mu_);
    if (block_) {
      std::condition_variable_any cv;
      // The predicate is constantly false, so a stop request through cancel is the one thing that
      // ends the wait. The mutex is released meanwhile, which lets Items and Cancelled be called,
      // and is held again when cancelled_ is set.
      cv.wait(lock, cancel, [] { return false; });
      cancelled_ = true;
      return false;
    }
    items_.push_back(std::move(data));
    return true;
  }
  std::vector<util::Data> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  const bool block_;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<util::Data> items_;
  keelson::common::chan::Chan<bool> done_{0};
};

// A harvester over one file with a fake outlet and the input's table.
struct Fixture {
  file::States states;
  std::shared_ptr<FakeOutlet> outlet = std::make_shared<FakeOutlet>();
  // Filled on the harvester's thread under mu. Take mu to read it while the harvester may be
  // running; before Start and after Join it can be read directly.
  std::vector<util::Data> published;
  // The state publisher refuses, as it does once the task stops.
  std::atomic<bool> refuse_states = false;
  std::mutex mu;
  std::shared_ptr<Harvester> h;
  std::jthread runner;
  base::Status result;

  // Does not open the file, which is left to Setup. Errors found while building, such as an
  // unknown encoding, are returned here. The callbacks keep a pointer to this Fixture, so it must
  // not move or go away while the harvester is in use.
  base::Status Make(const config& cfg, file::State state) {
    auto made = NewHarvester(
        "t1", cfg, std::move(state), &states,
        [this](util::Data d) {
          if (refuse_states) return false;
          std::lock_guard lock(mu);
          published.push_back(std::move(d));
          return true;
        },
        [this] { return outlet; });
    if (!made) return base::Unexpected(made.error());
    h = *made;
    return {};
  }
  // The runner's thread writes result when Run returns, so it has no meaning before Join.
  void Start() {
    runner = std::jthread([this] { result = h->Run(); });
  }
  void Join() {
    if (runner.joinable()) runner.join();
  }
  // Expects a single state in the table. With none it records a failure and returns an empty
  // state, so the caller's checks still run without reading past the end.
  file::State Stored() {
    auto all = states.GetStates();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? file::State{} : all.front();
  }
};

TEST(HarvesterTest, EmitsLinesHoldsAnUnterminatedOneAndUpdatesTheState) {
  TempDir t;
  // The lines end at bytes 2, 5 and 6: "a" with its terminator, "b" with a two-byte one, and a
  // blank line. The last byte is an unterminated "c".
  const auto path = t.Write("a.log", "a\nb\r\n\nc");
  Fixture f;
  ASSERT_TRUE(f.Make(FastConfig(), StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  // Before the run, the state goes through the state publisher and not through the outlet: it has
  // no event, offset 0 and is not finished.
  f.h->SendStateUpdate();
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_FALSE(f.published[0].HasEvent());
  EXPECT_EQ(f.published[0].State().Offset, 0);
  EXPECT_FALSE(f.published[0].State().Finished);

  f.Start();
  // The third item belongs to the blank line. It yields no event, yet its state moves the offset
  // from 5 to 6.
  ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 3; }));
  std::this_thread::sleep_for(20ms);  // several back-off rounds at the end
  auto items = f.outlet->Items();
  // Still three items after the pause: "c" is held back because its terminator has not been
  // written, and the stored offset stays at 6 so that it would be read again after a restart.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Raw(items[0]), "a");
  EXPECT_EQ(Raw(items[1]), "b");
  EXPECT_FALSE(items[2].HasEvent());
  EXPECT_EQ(items[0].State().Offset, 2);
  EXPECT_EQ(items[1].State().Offset, 5);
  EXPECT_EQ(items[2].State().Offset, 6);
  EXPECT_EQ(f.Stored().Offset, 6);
  // A plain line: only "@raw", and only meta_tags with the path.
  EXPECT_EQ(items[0].Event.fields.Size(), 1u);
  EXPECT_EQ(items[0].Event.meta.String(), MapStr({{"meta_tags", MapStr({{"file_path", path}}).AsValue()}}).String());

  // The terminator completes "c": the seventh and eighth byte now form a line, and the offset
  // becomes 8.
  t.Write("a.log", "\n", true);
  ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 4; }));
  EXPECT_EQ(Raw(f.outlet->Items()[3]), "c");
  f.h->Stop();
  {
    // Stop returns after the clean-up: the finished state is out already.
    std::lock_guard lock(f.mu);
    ASSERT_EQ(f.published.size(), 2u);
    EXPECT_TRUE(f.published.back().State().Finished);
    EXPECT_EQ(f.published.back().State().Offset, 8);
  }
  f.Join();
  EXPECT_TRUE(f.result);
  EXPECT_TRUE(f.Stored().Finished);
}

TEST(HarvesterTest, TruncationEndsWithAFinishedStateAtZero) {
  TempDir t;
  const auto path = t.Write("a.log", "one\ntwo\n");
  Fixture f;
  ASSERT_TRUE(f.Make(FastConfig(), StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  keelson::logp::Capture logs;
  const auto truncated = metrics().filesTruncated->Get();
  f.Start();
  // Both lines must have been read before the file is cut. The harvester is then at offset 8 of a
  // file of size 0, which is how it can tell a truncation.
  ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 2; }));
  std::filesystem::resize_file(path, 0);
  // No Stop is needed, since the truncation ends the run by itself.
  f.Join();
  EXPECT_THAT(logs.Messages(), Contains("File was truncated. Begin reading file from offset 0: " + path));
  EXPECT_EQ(metrics().filesTruncated->Get(), truncated + 1);
  EXPECT_TRUE(f.Stored().Finished);
  EXPECT_EQ(f.Stored().Offset, 0);
}

TEST(HarvesterTest, RenamedFileIsReadOnUnlessCloseRenamed) {
  for (const bool closeRenamed : {false, true}) {
    TempDir t;
    const auto path = t.Write("a.log", "one\n");
    Fixture f;
    config cfg = FastConfig();
    cfg.LogSettings.CloseRenamed = closeRenamed;
    ASSERT_TRUE(f.Make(cfg, StateOf(path)));
    ASSERT_TRUE(f.h->Setup());
    keelson::logp::Capture logs;
    f.Start();
    ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 1; }));
    // A rename keeps the inode, so the open handle still reads the same file under its new name.
    // With close_renamed unset the line appended below therefore arrives; with it set the
    // harvester ends by itself.
    std::filesystem::rename(path, path + ".1");
    if (closeRenamed) {
      f.Join();
      EXPECT_THAT(logs.Messages(), Contains("File was renamed: " + path + ". Closing because close_renamed is enabled."));
    } else {
      t.Write("a.log.1", "two\n", true);
      ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 2; }));
      EXPECT_EQ(Raw(f.outlet->Items()[1]), "two");
      f.h->Stop();
      f.Join();
    }
    EXPECT_TRUE(f.Stored().Finished);
  }
}

TEST(HarvesterTest, CloseTimeoutEndsTheHarvester) {
  TempDir t;
  const auto path = t.Write("a.log", "one\n");
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.CloseTimeout = 30ms;
  ASSERT_TRUE(f.Make(cfg, StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  keelson::logp::Capture logs;
  f.Start();
  // Nothing stops this harvester from outside: Join returns because the 30 ms have run out. Its
  // line was read before that, so the offset is 4.
  f.Join();
  EXPECT_THAT(logs.Messages(), Contains("Closing harvester because close_timeout was reached: " + path));
  EXPECT_THAT(logs.Messages(), Contains("Reader was closed: " + path + ". Closing."));
  EXPECT_EQ(f.Stored().Offset, 4);
}

TEST(HarvesterTest, StoppedBeforeRunClosesItsFileAndFinishesItsState) {
  TempDir t;
  const auto path = t.Write("a.log", "one\n");
  Fixture f;
  ASSERT_TRUE(f.Make(FastConfig(), StateOf(path)));
  const auto open = metrics().harvesterOpenFiles->Get();
  ASSERT_TRUE(f.h->Setup());
  EXPECT_EQ(metrics().harvesterOpenFiles->Get(), open + 1);
  // Stop does the clean-up that Run would have done: the open-file count drops back and the state
  // in the table is finished, but nothing is published. A later Run returns success without
  // counting a start or reading a line. The input relies on this when a harvester cannot be
  // started after its set-up.
  f.h->Stop();
  EXPECT_EQ(metrics().harvesterOpenFiles->Get(), open);
  EXPECT_TRUE(f.Stored().Finished);
  EXPECT_TRUE(f.published.empty());
  const auto started = metrics().harvesterStarted->Get();
  EXPECT_TRUE(f.h->Run());
  EXPECT_EQ(metrics().harvesterStarted->Get(), started);
  EXPECT_TRUE(f.outlet->Items().empty());
}

TEST(HarvesterTest, SetupErrors) {
  TempDir t;
  const auto a = t.Write("a.log", "x\n");
  const auto b = t.Write("b.log", "y\n");
  std::filesystem::create_directory(t.path / "dir");
  const std::string dir = (t.path / "dir").string();
  struct stat dirStat {};
  ASSERT_EQ(::stat(dir.c_str(), &dirStat), 0);

  Fixture wrongFile;
  // The state has the identity of b.log but the path of a.log, as if the file had been replaced
  // between scan and set-up.
  file::State s = StateOf(b);
  s.Source = a;
  ASSERT_TRUE(wrongFile.Make(FastConfig(), s));
  EXPECT_EQ(wrongFile.h->Setup().error().Text(),
            "Harvester setup failed. Unexpected file opening error: file info is not identical with opened file. "
            "Aborting harvesting and retrying file later again");

  Fixture notRegular;
  ASSERT_TRUE(notRegular.Make(FastConfig(), StateOf(dir)));
  EXPECT_EQ(notRegular.h->Setup().error().Text(),
            "Harvester setup failed. Unexpected file opening error: Tried to open non regular file: \"d" +
                FileModeString(dirStat.st_mode).substr(1) + "\" " + dir);

  Fixture missing;
  ASSERT_TRUE(missing.Make(FastConfig(), StateOf(a)));
  // The state was made while the file existed, so it is the open in Setup that fails.
  std::filesystem::remove(a);
  EXPECT_THAT(missing.h->Setup().error().Text(),
              HasSubstr("Harvester setup failed. Unexpected file opening error: Failed opening " + a));

  Fixture badType;
  config cfg = FastConfig();
  cfg.Forwarder.Type = "udp";
  ASSERT_TRUE(badType.Make(cfg, StateOf(b)));
  EXPECT_THAT(badType.h->Setup().error().Text(), HasSubstr("Invalid harvester type: "));

  Fixture badEncoding;
  cfg = FastConfig();
  cfg.Encoding = "no-such";
  EXPECT_EQ(badEncoding.Make(cfg, StateOf(b)).error().Text(), "unknown encoding('no-such')");

  // A failed chain closes the file again.
  Fixture badChain;
  cfg = FastConfig();
  // An empty buffer makes the line reader fail after the file has been opened. The open-file count
  // must then be back at its earlier value, or failed set-ups would leak descriptors.
  cfg.BufferSize = 0;
  const auto open = metrics().harvesterOpenFiles->Get();
  ASSERT_TRUE(badChain.Make(cfg, StateOf(b)));
  EXPECT_THAT(badChain.h->Setup().error().Text(),
              HasSubstr("Harvester setup failed. Unexpected encoding line reader error: "));
  EXPECT_EQ(metrics().harvesterOpenFiles->Get(), open);
}

TEST(HarvesterTest, FilteredAndUnevaluableLinesAdvanceTheOffset) {
  TempDir t;
  // The first line passes "$code > 5", the second is filtered out, and the third has no code
  // field, so the filter cannot be evaluated on it.
  const std::string content = R"({"level":"E","code":7})" "\n" R"({"level":"I","code":1})" "\n" R"({"level":"x"})" "\n";
  const auto path = t.Write("a.log", content);
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.CloseEOF = true;
  keelson::reader::readjson::Config json;
  json.ParseType = "json";
  ASSERT_TRUE(json.Validate());
  cfg.JSON = json;
  cfg.Filter = keelson::reader::filter::Config{"$code > 5"};
  ASSERT_TRUE(f.Make(cfg, StateOf(path)));
  std::vector<std::string> errs;
  f.h->SetCallbackErr([&](const std::string& e) { errs.push_back(e); });
  ASSERT_TRUE(f.h->Setup());
  f.Start();
  f.Join();
  EXPECT_TRUE(f.result);
  const auto items = f.outlet->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Event.fields.GetValue("level")->AsString(), "E");
  // One event comes out, yet the offset covers all three lines. Otherwise dropped lines would be
  // read again after a restart.
  EXPECT_EQ(f.Stored().Offset, static_cast<std::int64_t>(content.size()));
  // The callback is called for the line that cannot be evaluated, not for the one that is merely
  // filtered, and its text holds the path.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], HasSubstr(path));
}

// Keeps the JSON lines whose level is "E". Together with Lines, a string such as "Eff" describes a
// file with one kept and two skipped lines.
config FilteringConfig() {
  config cfg = FastConfig();
  keelson::reader::readjson::Config json;
  json.ParseType = "json";
  EXPECT_TRUE(json.Validate());
  cfg.JSON = json;
  cfg.Filter = keelson::reader::filter::Config{R"($level = "E")"};
  return cfg;
}

// Makes one line of 14 bytes for each character, so offsets are multiples of 14: "Efff" gives 56
// bytes.
std::string Lines(std::string_view levels) {
  std::string out;
  for (char c : levels) out += std::string(R"({"level":")") + c + "\"}\n";
  return out;
}

std::vector<std::int64_t> StateOnlyOffsets(const std::vector<util::Data>& items) {
  std::vector<std::int64_t> out;
  for (const auto& d : items) {
    if (!d.HasEvent()) out.push_back(d.GetState().Offset);
  }
  return out;
}

// The counter is looked up by name and may be absent, which counts as 0. It adds up over the
// process, so callers compare differences.
std::int64_t FilteredLines() {
  auto v = std::dynamic_pointer_cast<keelson::monitoring::Int>(
      keelson::monitoring::Default().Get("skerry.harvester.filtered_lines"));
  return v ? v->Get() : 0;
}

// Skipped lines reach the outlet as one state-only update per run: the next
// event covers the run before it, the end of the data the run before it.
TEST(HarvesterTest, SkippedLinesGoOutOnceARunAtTheEndOfTheData) {
  TempDir t;
  std::string content = Lines("EfffEffff");
  const auto path = t.Write("a.log", content);
  Fixture f;
  ASSERT_TRUE(f.Make(FilteringConfig(), StateOf(path)));
  auto stop_outlet = std::make_shared<StopOutlet>();
  f.h->SetStopOutlet(stop_outlet);
  ASSERT_TRUE(f.h->Setup());
  f.Start();
  const auto size = static_cast<std::int64_t>(content.size());
  // Nine lines give three items: two events and one state-only update at 126, the file's size. The
  // first run of "f" has no update of its own, because the second event's offset already lies past
  // it.
  ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 3; }));
  EXPECT_EQ(StateOnlyOffsets(f.outlet->Items()), std::vector<std::int64_t>{size});
  EXPECT_EQ(f.Stored().Offset, size);

  content += Lines("ff");
  // Two more skipped lines grow the file to 154 bytes and cause exactly one more update.
  t.Write("a.log", Lines("ff"), true);
  const auto grown = static_cast<std::int64_t>(content.size());
  ASSERT_TRUE(WaitFor([&] { return f.outlet->Items().size() == 4; }));
  EXPECT_EQ(StateOnlyOffsets(f.outlet->Items()), (std::vector<std::int64_t>{size, grown}));

  f.h->Stop();
  f.Join();
  EXPECT_EQ(f.outlet->Items().size(), 4u);
  // The state publisher accepted the final state, so the stop outlet was not needed.
  EXPECT_TRUE(stop_outlet->Items().empty());
  ASSERT_FALSE(f.published.empty());
  EXPECT_TRUE(f.published.back().GetState().Finished);
  EXPECT_EQ(f.published.back().GetState().Offset, grown);
}

// A chain with a timeout stage reads on a thread of its own, so a run of
// skipped lines waits for the next event or the stop. Stopped, the last
// state goes through the state publisher, or when that is closed through
// the stop outlet, which may hold it only a moment.
TEST(HarvesterTest, AStoppedHarvesterSendsTheOffsetPastSkippedLines) {
  enum class Route { kPublisher, kStopOutlet, kFullQueue };
  for (Route route : {Route::kPublisher, Route::kStopOutlet, Route::kFullQueue}) {
    SCOPED_TRACE(static_cast<int>(route));
    TempDir t;
    const std::string content = Lines("Efff");
    const auto path = t.Write("a.log", content);
    Fixture f;
    config cfg = FilteringConfig();
    // A pattern together with a timeout puts a timeout stage into the chain, which is the case
    // this test is about.
    ASSERT_TRUE(cfg.Multiline.Pattern.Unpack("^\\s"));
    cfg.Multiline.Negate = false;
    cfg.Multiline.Timeout = 10ms;
    ASSERT_TRUE(f.Make(cfg, StateOf(path)));
    auto stop_outlet = std::make_shared<StopOutlet>(route == Route::kFullQueue);
    f.h->SetStopOutlet(stop_outlet);
    ASSERT_TRUE(f.h->Setup());
    const auto filtered = FilteredLines();
    f.Start();
    // The count rises by three once the skipped lines have been read. Stopping earlier could leave
    // the offset short of the file's end.
    ASSERT_TRUE(WaitFor([&] { return FilteredLines() == filtered + 3; }));
    EXPECT_TRUE(StateOnlyOffsets(f.outlet->Items()).empty());

    // Refusing has to begin before Stop, as the last state is sent during the stop.
    f.refuse_states = route != Route::kPublisher;
    const auto stopping = std::chrono::steady_clock::now();
    f.h->Stop();
    f.Join();
    // On the kFullQueue route the stop outlet blocks until it is cancelled. The bound shows that
    // the harvester gives up on it and does not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
    const auto size = static_cast<std::int64_t>(content.size());
    EXPECT_EQ(f.Stored().Offset, size);
    switch (route) {
      case Route::kPublisher:
        ASSERT_FALSE(f.published.empty());
        EXPECT_EQ(f.published.back().GetState().Offset, size);
        EXPECT_TRUE(stop_outlet->Items().empty());
        break;
      case Route::kStopOutlet:
        EXPECT_EQ(StateOnlyOffsets(stop_outlet->Items()), std::vector<std::int64_t>{size});
        break;
      case Route::kFullQueue:
        EXPECT_TRUE(stop_outlet->Cancelled());
        break;
    }
  }
}

TEST(HarvesterTest, LineSelectionAndContainerMeta) {
  struct Case {
    std::string outType;
    bool podName;
  };
  for (const Case& c : {Case{"", false}, Case{"KAFKA", true}}) {
    TempDir t;
    // The lines end at bytes 7, 17 and 23. The first is included and kept, the second is included
    // but then excluded, and the third is not included; the last two leave state-only items.
    const auto path = t.Write("a.log", "keep 1\nkeep drop\nother\n");
    Fixture f;
    config cfg = FastConfig();
    cfg.LogSettings.CloseEOF = true;
    cfg.LogSettings.OutType = c.outType;
    cfg.IncludeLines.resize(1);
    ASSERT_TRUE(cfg.IncludeLines[0].Unpack("^keep"));
    cfg.ExcludeLines.resize(1);
    ASSERT_TRUE(cfg.ExcludeLines[0].Unpack("drop"));
    cfg.MetaContainer = std::vector<std::string>{"pod_name", "custom_key"};
    ASSERT_TRUE(f.Make(cfg, StateOf(path)));
    f.h->SetMeta(MapStr{{"pod_name", "p1"}, {"container_name", "c1"}, {"env", "prod"}});
    ASSERT_TRUE(f.h->Setup());
    f.Start();
    f.Join();
    const auto items = f.outlet->Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(Raw(items[0]), "keep 1");
    EXPECT_FALSE(items[1].HasEvent());
    EXPECT_FALSE(items[2].HasEvent());
    EXPECT_EQ(items[2].State().Offset, 23);
    auto tags = *items[0].Event.meta.GetValue("meta_tags");
    // The listed container keys appear with the "KAFKA" output type alone, and custom_key is empty
    // because the metadata lacks it. In both cases container_name, which is not listed, is left
    // out, while env is passed on.
    MapStr want{{"file_path", path}, {"env", "prod"}};
    if (c.podName) {
      want.Map().insert_or_assign("pod_name", base::Value("p1"));
      want.Map().insert_or_assign("custom_key", base::Value(""));
    }
    EXPECT_EQ(MapStr(tags.MapHandle()).String(), want.String()) << c.outType;
  }
}

TEST(HarvesterTest, ObjectStorageEventsCarryAHandleAndARange) {
  TempDir t;
  const std::string head(100, 'x');
  const auto path = t.Write("app-2024-03-05.log", head + "a\nb\nc");
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.OutType = "KIV";
  cfg.LineTerminator.value = keelson::reader::readfile::LineTerminator::LineFeed;
  cfg.DateFormatRegex = R"(\d{4}-\d{2}-\d{2})";
  cfg.DateFormat = "yyyy-MM-dd";
  file::State s = StateOf(path);
  // Reading starts after the 100 filler bytes. The event describes the range from 100 with length
  // 4, "a\nb\n"; the unterminated "c" stays out, so the state ends at 104.
  s.Offset = 100;
  ASSERT_TRUE(f.Make(cfg, s));
  ASSERT_TRUE(f.h->Setup());
  f.Start();
  f.Join();
  const auto items = f.outlet->Items();
  ASSERT_EQ(items.size(), 1u);
  const auto& ev = items[0].Event;
  EXPECT_EQ(ev.meta.GetValue("offset")->AsInt(), 100);
  EXPECT_EQ(ev.meta.GetValue("length")->AsInt(), 4);
  EXPECT_EQ(ev.meta.GetValue("path")->AsString(), path);
  EXPECT_EQ(ev.fields.GetValue("out_type")->AsString(), "KIV");
  // The timestamp is midnight UTC of the date in the file name, 2024-03-05, and not the time of
  // reading.
  EXPECT_EQ(ev.timestamp.unix_nanos, 1709596800LL * 1000000000LL);
  const auto* handle = keelson::common::file::AsFileHandle(*ev.meta.GetValue("file"));
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->IsOpen());
  // The event carries an open handle, and whoever receives it has to close it.
  handle->Close();
  EXPECT_EQ(items[0].State().Offset, 104);
  EXPECT_EQ(f.Stored().Offset, 104);
  EXPECT_TRUE(f.Stored().Finished);
}

TEST(HarvesterTest, ObjectStorageFallsBackToItsOwnHandleForAReplacedFile) {
  TempDir t;
  const auto path = t.Write("a.log", "a\n");
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.OutType = "KIV";
  ASSERT_TRUE(f.Make(cfg, StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  // Setup has already opened the first file, so the path now leads to a different inode than the
  // harvester's handle.
  std::filesystem::rename(path, path + ".1");
  t.Write("a.log", "other\n");
  keelson::logp::Capture logs;
  f.Start();
  f.Join();
  const auto items = f.outlet->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].State().SourceUsed);
  const auto* handle = keelson::common::file::AsFileHandle(*items[0].Event.meta.GetValue("file"));
  ASSERT_NE(handle, nullptr);
  char buf[8] = {};
  // Reading two bytes, "a\n", shows that the event's handle belongs to the renamed file and not to
  // the new one at the path.
  ASSERT_EQ(::pread(handle->Fd(), buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "a\n");
  handle->Close();
  EXPECT_THAT(logs.Messages(), Contains("get file handle failed, the file has been rotated, " + path));
  EXPECT_THAT(logs.Messages(), Contains("File was renamed or removed " + path + ". Closing "));
}

}  // namespace
}  // namespace marram::input::log

namespace marram::input::log {
namespace {

// Container lines are unwrapped before multiline joins them, so records hold
// the logged text and every byte of the file is accounted for.
TEST(HarvesterChainTest, ContainerLinesJoinedByMultiline) {
  TempDir t;
  const std::string content =
      R"({"log":"first\n","stream":"stdout","time":"2024-01-01T00:00:00Z"})" "\n"
      R"({"log":"  cont\n","stream":"stdout","time":"2024-01-01T00:00:01Z"})" "\n"
      R"({"log":"second\n","stream":"stdout","time":"2024-01-01T00:00:02Z"})" "\n"
      R"({"log":"third\n","stream":"stdout","time":"2024-01-01T00:00:03Z"})" "\n";
  const auto path = t.Write("c.log", content);
  Fixture f;
  config cfg = FastConfig();
  cfg.LogSettings.CloseEOF = true;
  cfg.DockerJSON = DockerJSONConfig{};
  // Lines that begin with white space are appended to the line before them, so "  cont" joins
  // "first". The pattern could not match the raw lines, which begin with a brace.
  ASSERT_TRUE(cfg.Multiline.Pattern.Unpack("^\\s"));
  cfg.Multiline.Negate = false;
  cfg.Multiline.Timeout = Duration{0};
  ASSERT_TRUE(f.Make(cfg, StateOf(path)));
  ASSERT_TRUE(f.h->Setup());
  f.Start();
  f.Join();
  std::vector<std::string> raws;
  for (const auto& d : f.outlet->Items()) {
    if (d.HasEvent()) raws.push_back(Raw(d));
  }
  EXPECT_THAT(raws, ::testing::ElementsAre("first\n  cont", "second", "third"));
  EXPECT_EQ(f.Stored().Offset, static_cast<std::int64_t>(content.size()));
}

// Standard input has no state: nothing reaches the table or the state outlet.
TEST(HarvesterChainTest, StdinKeepsNoState) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  // The pipe takes the place of descriptor 0, and saved keeps the real one for restoring it below.
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  // Eight bytes fit into the pipe's buffer, so the write does not wait for a reader. Closing the
  // write end afterwards gives the harvester an end of file.
  ASSERT_EQ(::write(fds[1], "in1\nin2\n", 8), 8);
  ::close(fds[1]);

  Fixture f;
  config cfg = FastConfig();
  cfg.Forwarder.Type = "stdin";
  ASSERT_TRUE(f.Make(cfg, file::State{}));
  // The result is asserted after standard input has been restored. An assertion here would return
  // and leave the pipe in place for later tests.
  auto setup = f.h->Setup();
  f.h->SendStateUpdate();
  if (setup) {
    f.Start();
    f.Join();
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(setup) << setup.error().Text();
  const auto items = f.outlet->Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Raw(items[1]), "in2");
  EXPECT_FALSE(items[1].HasState());
  EXPECT_TRUE(f.published.empty());
  EXPECT_EQ(f.states.Count(), 0);
}

}  // namespace
}  // namespace marram::input::log
