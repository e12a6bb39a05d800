/*
 * Checks staleness in two ways: on AliveTracker alone with both clocks faked, where the exact tick
 * can be asserted, and on a running Watcher with short periods and real files. The threaded tests
 * follow progress through captured log messages and wait for conditions with WaitFor. Each test
 * gets its own temporary directory, which is removed afterwards.
 */
#include "keelson/sidecar/sidecar.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelson/logp/capture.h"

namespace keelson::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, as mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/sidecar_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on file when
    // Write returns.
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Drives the tracker through ticks 10 s apart on a fake agent clock.
class TrackerRun {
 public:
  explicit TrackerRun(std::int64_t unix_start) : unix_(unix_start) {
    Options o;
    // The callback holds this, so a TrackerRun must stay where it was built.
    o.unix_now = [this] { return unix_; };
    tracker_ = std::make_unique<AliveTracker>(o, logp::NewLogger("test"));
  }
  // Moves the monotonic and the Unix clock together by the default poll period, so each call makes
  // one check of each followed file due.
  std::vector<std::string> Tick() {
    now_ += 10s;
    unix_ += 10;
    return tracker_->Check(now_);
  }
  AliveTracker& T() { return *tracker_; }
  std::int64_t Unix() const { return unix_; }
  std::chrono::steady_clock::time_point Now() const { return now_; }

 private:
  std::int64_t unix_;
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<AliveTracker> tracker_;
};

TEST_F(SidecarTest, StalenessOverTime) {
  TrackerRun run(1'000'000);
  const std::string fresh = P("fresh"), stopped = P("stopped"), ahead = P("ahead"), gone = P("gone"), junk = P("junk");
  Write("fresh", std::to_string(run.Unix()));
  Write("stopped", " " + std::to_string(run.Unix()) + "\n");
  Write("ahead", std::to_string(run.Unix() + 1000));
  Write("gone", std::to_string(run.Unix()));
  Write("junk", "soon");
  for (const auto& p : {fresh, stopped, ahead, gone, junk}) ASSERT_TRUE(run.T().Follow(p, run.Now()));
  EXPECT_FALSE(run.T().Follow(fresh, run.Now())) << "one monitor per name";

  EXPECT_THAT(run.Tick(), IsEmpty());  // 10 s: baselines taken
  fs::remove(gone);
  std::map<std::string, int> stale_at;
  for (int tick = 2; tick <= 12; ++tick) {
    // Written before the tick moves the clock by 10 s, so the check sees a lag of 5 s, below the
    // baseline of 10 s from tick 1.
    Write("fresh", std::to_string(run.Unix() + 10 - 5));  // refreshed every 5 s
    // The lag was -990 at tick 1 and is -1000 from then on, so it does not grow.
    Write("ahead", std::to_string(run.Unix() + 1010));    // its clock runs 1000 s ahead
    for (const auto& p : run.Tick()) stale_at[p] = tick;
  }
  // Lag grows 10 s a tick past the baseline: 40 > 30 at the fifth tick.
  EXPECT_EQ(stale_at[stopped], 5);
  // Unreadable since the last good read at tick 1 (or the start for junk):
  // more than 30 s at tick 5.
  EXPECT_EQ(stale_at[gone], 5);
  // Without a good read, junk counts from the start: 30 s at tick 3 is not past the limit, 40 s at
  // tick 4 is.
  EXPECT_EQ(stale_at[junk], 4);
  EXPECT_FALSE(stale_at.contains(fresh));
  EXPECT_FALSE(stale_at.contains(ahead));
  EXPECT_EQ(run.T().Followed(), 2u);
  EXPECT_TRUE(run.T().Follow(stopped, run.Now())) << "a stale name may be followed anew";
}

TEST_F(SidecarTest, ReadTimestampBounds) {
  Write("ok", "\t-42 \n");
  Write("long", std::string(65, '1'));
  // Twenty digits, more than a signed 64-bit number can hold.
  Write("overflow", "99999999999999999999");
  EXPECT_EQ(ReadTimestamp(P("ok")).value(), -42);
  EXPECT_THAT(ReadTimestamp(P("long")).error().Text(), HasSubstr("at most 64 bytes"));
  EXPECT_THAT(ReadTimestamp(P("overflow")).error().Text(), HasSubstr("value out of range"));
  EXPECT_THAT(ReadTimestamp(P("missing")).error().Text(), HasSubstr("No such file or directory"));
}

// Polls for about 5 s, 500 rounds of 10 ms, and tests the condition one last time after that.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST_F(SidecarTest, StopsOnceEveryFileIsStale) {
  logp::Capture logs;
  std::atomic<int> stops{0};
  // This clock stands still, so a file's lag changes just when the test writes another number into
  // it.
  std::atomic<std::int64_t> unix_now{5000};
  Write("a", "5000");
  Options o;
  o.poll_period = 10ms;
  o.limit = 200ms;
  o.unix_now = [&] { return unix_now.load(); };
  auto w = ContainerAliveWatch(dir_, [&] { ++stops; }, o);
  ASSERT_TRUE(w && *w);
  const auto count = [&](const std::string& text) {
    const auto m = logs.Messages();
    return std::count(m.begin(), m.end(), text);
  };
  // The message is logged once the inotify watch is in place, so the renames below are sure to
  // raise events.
  ASSERT_TRUE(WaitFor([&] { return count("start watching " + dir_) == 1; }));

  // b is written by rename, as many writers do; each refresh announces it.
  for (int i = 0; i < 3; ++i) {
    Write("b.tmp", "5000");
    fs::rename(P("b.tmp"), P("b"));
  }
  ASSERT_TRUE(WaitFor([&] { return count("start watching file: " + P("b")) >= 1; }));
  std::this_thread::sleep_for(100ms);  // several ticks: baselines taken
  // Three renames announced b three times, yet it has a single monitor.
  EXPECT_EQ(count("start watching file: " + P("b")), 1);
  EXPECT_EQ(count("start watching file: " + P("b.tmp")), 1);

  // From a baseline of 0 the lag goes to 5000 - 4990 = 10 s, far past the 200 ms limit.
  Write("a", "4990");  // the lag grows by 10 s
  // The message gives the limit in whole seconds, so 200 ms reads as 0s.
  ASSERT_TRUE(WaitFor([&] { return count("file " + P("a") + " 0s unmodified, stop monitor") == 1; }));
  // b.tmp is gone after each rename: unreadable, so stale as well.
  EXPECT_EQ(stops.load(), 0) << "b still lives";

  fs::remove(P("b"));  // b vanishes: stale once unreadable past the limit
  ASSERT_TRUE(WaitFor([&] { return stops.load() == 1; }));
  // Joins the threads, so the count checked next can't change any more.
  w->get()->Stop();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_THAT(logs.Messages(), Contains("watch waiting..."));
  EXPECT_THAT(logs.Messages(), Contains("watch over, process exit!"));
  EXPECT_THAT(logs.Messages(), Contains(dir_ + " is exist, try to start container alive watching"));
}

TEST_F(SidecarTest, MissingOrEmptyDirectory) {
  logp::Capture logs;
  auto none = ContainerAliveWatch(dir_ + "/nope", [] {});
  ASSERT_TRUE(none);
  // A missing directory is a success that carries a null watcher.
  EXPECT_EQ(*none, nullptr);
  EXPECT_THAT(logs.Messages(), Contains(dir_ + "/nope not exist, container alive watcher exit"));

  std::atomic<int> stops{0};
  Options o;
  o.poll_period = 10ms;
  o.limit = 20ms;
  auto w = ContainerAliveWatch(dir_, [&] { ++stops; }, o);
  ASSERT_TRUE(w && *w);
  ASSERT_TRUE(WaitFor([&] {
    const auto m = logs.Messages();
    return std::find(m.begin(), m.end(), "start watching " + dir_) != m.end();
  }));
  // Longer than the 20 ms limit: without a followed file, the passing of time must not run the
  // stop function.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*w)->Fired());
  EXPECT_THAT(logs.Messages(), Not(Contains("watch waiting...")));
  (*w)->Stop();
}

}  // namespace
}  // namespace keelson::sidecar
