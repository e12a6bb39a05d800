/*
 * Replaces the two outer ends of the manager, its consumer and its clock, with ones a test
 * controls. Start, Stop and Cleanup make events with the keys the adapter filters on, and
 * RecordingAdapter turns a start event into a configuration and records the reloads and clean-up
 * questions it gets. ManualTicker lets a test release one pass at a time and learn when it is
 * over. The adapter's state sits behind one mutex, so a test can read it while another thread
 * calls in.
 */
#pragma once

// What the manager's tests share: a consumer that records what it is handed
// and answers clean-up questions as told, a ticker the test drives, events.

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keelson/autodiscover/adapter.h"
#include "keelson/autodiscover/autodiscover.h"
#include "keelson/autodiscover/event.h"
#include "keelson/common/chan/chan.h"

namespace keelson::autodiscover::testing {

using namespace std::chrono_literals;

// The collector's rules: "config" with "meta" merged in, "paths" required.
class RecordingAdapter final : public Adapter {
 public:
  base::Status CheckConfig(const common::Config& cfg) override {
    if (cfg && cfg.HasField("paths")) return {};
    return base::Unexpected(base::Error("can not find `paths` field in config"));
  }
  // Records every question, then gives back the ids that may go, in the order asked. With b
  // released, asking for a, b and c returns only b. A release is not used up by the answer: the id
  // is given back again when asked again.
  std::vector<std::string> CleanupConfig(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    asked_.push_back(ids);
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (release_all_ || released_.contains(id)) out.push_back(id);
    }
    return out;
  }
  // Refuses an event without a usable config first and one without meta second, so an event
  // lacking both gets the text about config.
  base::Result<common::Config> CreateConfig(const common::bus::Event& e) override {
    auto c = e.Map().find("config");
    common::Config cfg = c == e.Map().end() ? common::Config() : ConfigOf(c->second);
    if (!cfg) return base::Unexpected(base::Error("got a wrong value of `config` key in event"));
    auto m = e.Map().find("meta");
    if (m == e.Map().end()) return base::Unexpected(base::Error("failed get meta from event"));
    if (auto st = cfg.Tree()->Merge(base::Value(base::ValueMap{{"meta", m->second}}), LiteralOpts()); !st) {
      return base::Unexpected(st.error());
    }
    return cfg;
  }
  std::vector<std::string> EventFilter() const override { return {"start", "stop", "cleanup"}; }
  base::Status Reload(const ConfigMap& configs) override {
    std::lock_guard lock(mu_);
    ++reloads_;
    // Holds the ids of the latest reload only, while the counter runs on. Both change under one
    // lock, so a waiter woken by the count sees the matching ids.
    last_.clear();
    for (const auto& [id, _] : configs) last_.push_back(id);
    cv_.notify_all();
    return {};
  }

  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    release_all_ = true;
  }
  int Reloads() const {
    std::lock_guard lock(mu_);
    return reloads_;
  }
  std::vector<std::string> Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<std::vector<std::string>> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Waits until n reloads happened; fails the test after 10 s.
  bool WaitReloads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reloads_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int reloads_ = 0;
  std::vector<std::string> last_;
  std::set<std::string> released_;
  bool release_all_ = false;
  std::vector<std::vector<std::string>> asked_;
};

// Ticks when the test sends on ticks; reports on done when the pass of a
// tick is over.
class ManualTicker final : public Ticker {
 public:
  ManualTicker(common::chan::Chan<bool> ticks, common::chan::Chan<bool> done)
      : ticks_(std::move(ticks)), done_(std::move(done)) {}
  // The first call has no finished pass to report and only waits for a tick. A later call means
  // the pass of the previous tick is over, so it sends on done and then waits again. A test that
  // sends a tick and then receives from done thus knows that pass has ended. If the send does not
  // succeed, the call returns false without taking a tick.
  bool Wait(std::stop_token st) override {
    if (ticked_ && done_.Send(true, st) != common::chan::Status::kOk) return false;
    ticked_ = static_cast<bool>(ticks_.Recv(std::move(st)));
    return ticked_;
  }

 private:
  common::chan::Chan<bool> ticks_;
  common::chan::Chan<bool> done_;
  bool ticked_ = false;
};

// Polls cond for up to 10 s.
template <class F>
bool Eventually(F cond) {
  // The condition is tested before the deadline, so it runs at least once, and a true result
  // counts even when it comes late. The steady clock keeps changes of the system time out of the
  // wait.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Has the two keys RecordingAdapter::CreateConfig requires: config, holding the paths, and meta, a
// map with one name. Start events with the same id but other paths or meta yield different
// configurations.
inline common::bus::Event Start(const std::string& id, std::vector<std::string> paths, const std::string& meta = "m") {
  base::ValueList l;
  for (auto& p : paths) l.emplace_back(p);
  auto cfg = LiteralConfig(base::Value(base::ValueMap{{"paths", base::Value(std::move(l))}}));
  EXPECT_TRUE(cfg);
  return common::bus::Event{{"start", base::Value(true)},
                            {"provider", base::Value("scripted")},
                            {"id", base::Value(id)},
                            {"config", ConfigValue(*cfg)},
                            {"meta", base::Value(base::ValueMap{{"name", base::Value(meta)}})}};
}

// Carries no config or meta; the provider and id match those of Start for the same id.
inline common::bus::Event Stop(const std::string& id) {
  return common::bus::Event{
      {"stop", base::Value(true)}, {"provider", base::Value("scripted")}, {"id", base::Value(id)}};
}

// Names no provider; the ids travel as a list under toDelete.
inline common::bus::Event Cleanup(std::vector<std::string> ids) {
  base::ValueList l;
  for (auto& id : ids) l.emplace_back(id);
  return common::bus::Event{{"cleanup", base::Value(true)}, {"toDelete", base::Value(std::move(l))}};
}

// A directory removed with the test.
class TempDir {
 public:
  TempDir() {
    // A mutable string, because mkdtemp replaces the six X characters in place and creates the
    // directory under that name.
    std::string t = (std::filesystem::temp_directory_path() / "skerry-ad-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // Takes the error instead of throwing, as an exception leaving a destructor would end the
    // process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace keelson::autodiscover::testing
