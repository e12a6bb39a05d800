/*
 * Builds and runs the manager of one task's input configurations. Events from the bus go to a
 * worker thread, which alone changes the configuration set once it runs; after a change it hands
 * the whole set to the adapter and then stores it. A stop event only marks an id. The clean-up
 * thread periodically asks the adapter which marked ids may go and publishes the answer as another
 * event, so removal happens on the worker too. The two threads share the locked set of marks.
 * Start may run only on a built manager, and Stop joins both threads.
 */
#include "keelson/autodiscover/autodiscover.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>

#include "base/format.h"
#include "keelson/autodiscover/event.h"
#include "keelson/common/taskid.h"
#include "keelson/logp/task.h"
#include "keelson/paths/paths.h"
#include "platform/thread.h"

namespace keelson::autodiscover {
namespace {

// Held as a plain count so that it can be atomic: 30 s is stored as 30000000000. The default
// ticker factory reads it when the clean-up thread makes its ticker.
std::atomic<std::int64_t> default_period_ns{std::chrono::nanoseconds(kCleanupPeriod).count()};

// Keeps an absolute deadline instead of sleeping one period per call, so the time a pass takes
// does not shift the following ticks.
class ClockTicker final : public Ticker {
 public:
  explicit ClockTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(std::stop_token st) override {
    std::unique_lock lock(mu_);
    // The predicate is constantly false, so the wait ends only at the deadline or on a stop
    // request, and a spurious wake-up goes back to waiting. A deadline already past returns at
    // once.
    if (!cv_.wait_until(lock, st, next_, [] { return false; }) && st.stop_requested()) return false;
    next_ += period_;
    // Ticks missed while a pass ran are dropped, not made up in a burst.
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s period and a tick due at 30 s, a pass that ends at 95 s finds next_ overdue:
    // that Wait returns at once, 60 s is already past, and the next tick is set to 125 s.
    if (next_ <= now) next_ = now + period_;
    return !st.stop_requested();
  }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// The configurations as the log lines show them, secrets masked.
std::string ConfigsText(const ConfigMap& configs) {
  base::ValueMap m;
  for (const auto& [id, c] : configs) {
    // A null configuration shows as an empty value and one that cannot be read as a marker, so one
    // bad entry does not cost the whole log line.
    auto v = c ? c.Tree()->Reify(common::ConfigOpts()) : base::Result<base::Value>(base::Value());
    m.emplace(id, v ? std::move(*v) : base::Value("<config error>"));
  }
  base::Value v(std::move(m));
  common::MaskSecrets(v);
  return base::Sprintf("%v", v);
}

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) { return std::make_unique<ClockTicker>(period); }

void SetDefaultCleanupPeriod(std::chrono::nanoseconds period) { default_period_ns.store(period.count()); }

bool SwitchOn(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  // Checked first because the loop below reads exactly four characters; "true " with its trailing
  // blank has five and is refused here.
  if (v.size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

std::string CheckpointPath(const std::string& task_id) {
  // The id is placed in the path as it is; NewAutodiscover runs CheckTaskID before it calls this.
  return paths::Resolve("data", "registry") + "/" + task_id + "/container_cp";
}

// ---- the marked ids ----

void Autodiscover::MarkSet::Add(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}
void Autodiscover::MarkSet::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}
bool Autodiscover::MarkSet::Take(const std::string& id) {
  std::lock_guard lock(mu_);
  return ids_.erase(id) > 0;
}
// Returns a sorted copy, so the clean-up thread can query the adapter at length without holding
// the lock against the worker.
std::vector<std::string> Autodiscover::MarkSet::List() const {
  std::lock_guard lock(mu_);
  return {ids_.begin(), ids_.end()};
}

// ---- construction ----

base::Result<std::unique_ptr<Autodiscover>> NewAutodiscover(const std::string& task_id,
                                                            std::shared_ptr<Adapter> adapter,
                                                            const common::Config& cfg,
                                                            std::function<void(const std::string&)> error_callback,
                                                            Options opts) {
  // A missing adapter is a caller's mistake and throws; bad settings are expected input and come
  // back as an error.
  if (!adapter) throw base::ProgrammingError("autodiscover manager without an adapter");
  std::unique_ptr<Autodiscover> a(new Autodiscover());
  a->taskID_ = task_id;
  a->adapter_ = std::move(adapter);
  a->bus_ = common::bus::New(task_id);
  a->logger_ = logp::NewLogger("autodiscover").With(std::string(logp::kTaskIDField), task_id);

  Config settings;
  // A null section leaves the defaults: no providers, and the checkpoint off unless the
  // environment turns it on.
  if (cfg) {
    if (auto st = cfg.Unpack(&settings); !st) return base::Unexpected(st.error());
  }
  for (const vine::ConfigPtr& section : settings.Providers) {
    // Providers get the bus now but are started only in Start, after the manager has subscribed.
    // The first section that fails gives up the whole manager.
    auto p = GlobalRegistry().BuildProvider(a->bus_, common::Config(section));
    if (!p) return base::Unexpected(base::Error("error in autodiscover provider settings", p.error()));
    a->logger_.Debugf("Configured autodiscover provider: %s", (*p)->String());
    a->providers_.push_back(std::move(*p));
  }

  const bool cp_env = SwitchOn(std::getenv("KRO_CONTAINER_CP_ENABLED"));
  const bool pv_env = SwitchOn(std::getenv("KRO_PV_GC_ENABLED"));

  // Either source is enough: the environment can switch the checkpoint on but cannot switch off
  // what the settings enable.
  a->checkpoint_on_ = settings.ContainerCPEnabled || cp_env;
  if (a->checkpoint_on_) {
    std::string path = opts.checkpoint_path;
    if (path.empty()) {
      // The id becomes a directory name.
      if (auto st = common::CheckTaskID(task_id); !st) return base::Unexpected(st.error());
      path = CheckpointPath(task_id);
    }
    a->checkpoint_ = NewFileCheckpoint(path);
    auto [loaded, err] = a->checkpoint_->Load();
    // A failed load is logged and does not stop construction; the next store writes the set anew.
    if (err) a->logger_.Errorf("config checkpoint load err: %s", *err);
    a->configs_ = std::move(loaded);
    if (a->logger_.IsDebug()) a->logger_.Debugf("load checkpoint config: %+v", ConfigsText(a->configs_));
    // Every loaded id starts out marked, since only marked ids can be removed and its stop event
    // may never come. A start event for the id takes the mark off again.
    for (const auto& [id, _] : a->configs_) a->toDelete_.Add(id);
  } else {
    a->checkpoint_ = NewNoCheckpoint();
  }
  a->pv_ = (settings.PVManager.GCEnabled || pv_env) ? NewVolumeCleaner(settings.PVManager, a->logger_)
                                                    : NewNoVolumeCleaner();
  a->cbErr_ = std::move(error_callback);
  a->ticker_ = opts.ticker ? std::move(opts.ticker) : [] {
    return NewTicker(std::chrono::nanoseconds(default_period_ns.load()));
  };
  return a;
}

base::Status CheckSettings(const common::Config& cfg) {
  Config settings;
  if (cfg) {
    if (auto st = cfg.Unpack(&settings); !st) return base::Unexpected(st.error());
  }
  for (const vine::ConfigPtr& section : settings.Providers) {
    if (auto st = GlobalRegistry().CheckProvider(common::Config(section)); !st) {
      return base::Unexpected(base::Error("error in autodiscover provider settings", st.error()));
    }
  }
  return {};
}

Autodiscover::~Autodiscover() {
  if (started_ && !stopped_) Stop();
}

// ---- running ----

void Autodiscover::Start() {
  logger_.Infof("Starting autodiscover manager");
  // Logged before the worker exists, because from then on configs_ belongs to that thread.
  logger_.Infof("confs : %v", ConfigsText(configs_));
  // Subscribing comes before the providers start, so their first events find a listener.
  listener_ = bus_->Subscribe(adapter_->EventFilter());
  started_ = true;
  worker_ = std::jthread([this] { worker(); });
  cleanup_ = std::jthread([this](std::stop_token st) { cleanupLoop(std::move(st)); });
  for (const auto& p : providers_) p->Start();
}

void Autodiscover::Stop() {
  // Makes a second call harmless, and a call before Start as well, when listener_ is still null.
  if (!started_ || stopped_) return;
  stopped_ = true;
  // Requested before the worker is joined, so the clean-up thread leaves its wait and a pass that
  // has not reached its publish drops it.
  cleanup_.request_stop();
  // The worker ends after the events already queued; a clean-up pass
  // waiting to publish is let go.
  listener_->Stop();
  if (worker_.joinable()) worker_.join();
  if (cleanup_.joinable()) cleanup_.join();
  for (const auto& p : providers_) p->Stop();
  logger_.Infof("Stopped autodiscover manager");
}

// Applies events one at a time in queue order, which is why configs_ needs no lock. The first
// Reload passes on the checkpoint's configurations before any event is read, even if there are
// none.
void Autodiscover::worker() {
  platform::SetThreadName("ad-worker");
  (void)adapter_->Reload(configs_);
  auto events = listener_->Events();
  while (auto e = events.Recv()) {
    if (e->IsNull()) continue;
    if (logger_.IsDebug()) logger_.Debugf("receive event %v", EventText(*e));
    const auto& m = e->Map();
    bool changed = false;
    if (m.contains("start")) changed = handleStart(*e);
    // Leaves changed alone: a stop only marks the id, and the configuration stays in the set.
    if (m.contains("stop")) handleStop(*e);
    // A start and a clean-up in one event: either may have changed the set.
    if (m.contains("cleanup")) changed = handleCleanup(*e) || changed;
    if (!changed) continue;
    (void)adapter_->Reload(configs_);
    // The store follows the reload. If it fails, the set in memory stays as it is and the next
    // change writes it whole again.
    if (auto st = checkpoint_->Store(configs_); !st) logger_.Errorf("config checkpoint store err: %s", st.error());
  }
}

bool Autodiscover::handleStart(const common::bus::Event& e) {
  if (logger_.IsDebug()) logger_.Debugf("Got a start event: %v", EventText(e));
  const std::string id = ConfigID(e);
  if (id.empty()) {
    // Admit yields a suffix when the line may be logged and nothing when it is to be dropped; the
    // event is refused either way.
    if (auto suffix = event_log_.Admit()) {
      logger_.Errorf("Event didn't provide instance id: %+v, ignoring it%s", EventText(e), *suffix);
    }
    return false;
  }
  // Before the configuration is made: a start cancels a pending deletion
  // even when its configuration is then refused.
  toDelete_.Remove(id);
  auto cfg = adapter_->CreateConfig(e);
  if (!cfg) {
    if (auto suffix = event_log_.Admit()) {
      logger_.Errorf("Could not generate config from event %v: %v%s", EventText(e), cfg.error(), *suffix);
    }
    return false;
  }
  // A refusal here leaves an earlier configuration of the same id in place, now unmarked.
  if (auto st = adapter_->CheckConfig(*cfg); !st) {
    const base::Error err(
        base::Sprintf("Auto discover config check failed for config %v, won't start runner", cfg->VerboseString()),
        st.error());
    if (auto suffix = event_log_.Admit()) logger_.Errorf("%s%s", err.Text(), *suffix);
    return false;
  }
  auto it = configs_.find(id);
  // A repeated start with the same configuration costs no reload and no write; a different one
  // replaces the old under the same id.
  if (it != configs_.end() && DeepEqual(it->second, *cfg)) {
    logger_.Infof("eventID: %s, config: %#v, there is no change", id, cfg->VerboseString());
    return false;
  }
  configs_.insert_or_assign(id, std::move(*cfg));
  return true;
}

void Autodiscover::handleStop(const common::bus::Event& e) {
  if (logger_.IsDebug()) logger_.Debugf("Got a stop event: %+v", EventText(e));
  const std::string id = ConfigID(e);
  if (id.empty()) {
    if (auto suffix = event_log_.Admit()) {
      logger_.Errorf("Event didn't provide instance id: %+v, ignoring it%s", EventText(e), *suffix);
    }
    return;
  }
  // An id without a configuration is not marked, so the clean-up pass has nothing to ask about it.
  if (!configs_.contains(id)) return;
  logger_.Debugf("Stopping configs %s", id);
  toDelete_.Add(id);
}

bool Autodiscover::handleCleanup(const common::bus::Event& e) {
  if (logger_.IsDebug()) logger_.Debugf("Got a cleanup event: %v", EventText(e));
  const auto& m = e.Map();
  auto it = m.find("toDelete");
  if (it == m.end() || !it->second.IsList()) return false;
  // The list is read in full before any mark is taken, so one entry that is not a string refuses
  // the event with nothing half removed.
  std::vector<std::string> ids;
  for (const auto& v : it->second.AsList()) {
    if (!v.IsString()) return false;
    ids.emplace_back(v.AsString());
  }
  bool changed = false;
  std::vector<common::Config> removed;
  for (const std::string& id : ids) {
    // One step that also says whether the id was still marked: one a start
    // event unmarked since the pass asked keeps its configuration.
    if (!toDelete_.Take(id)) continue;
    auto c = configs_.find(id);
    if (c == configs_.end()) continue;
    removed.push_back(std::move(c->second));
    configs_.erase(c);
    changed = true;
  }
  // Runs after the erasing, so configs_ holds just the survivors to compare with the removed ones.
  pv_->GC(removed, configs_);
  return changed;
}

// Never touches configs_: it reads the marks, asks the adapter and leaves the removal to the
// worker through the bus.
void Autodiscover::cleanupLoop(std::stop_token st) {
  platform::SetThreadName("ad-cleanup");
  auto ticker = ticker_();
  while (ticker->Wait(st)) {
    const std::vector<std::string> ids = toDelete_.List();
    logger_.Debugf("to check config: %v", ids);
    if (ids.empty()) continue;
    // Ids the adapter does not return keep their marks and are asked about again at the next tick.
    const std::vector<std::string> release = adapter_->CleanupConfig(ids);
    logger_.Debugf("to delete config: %v", release);
    // On a stop request the event is not published; the marks remain, as only the worker takes
    // them.
    if (release.empty() || st.stop_requested()) continue;
    base::ValueList list;
    list.reserve(release.size());
    for (const auto& id : release) list.emplace_back(id);
    bus_->Publish(common::bus::Event{{"cleanup", base::Value(true)}, {"toDelete", base::Value(std::move(list))}});
  }
}

}  // namespace keelson::autodiscover
