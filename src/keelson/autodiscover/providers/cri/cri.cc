/*
 * Turns container reports from a watcher into start and stop events on the autodiscover bus. An
 * added resource is described as container and meta maps, matched against the templates and
 * published only when a configuration results. A deleted one waits out the cleanup timeout in
 * StopTimers, and its stop event is dropped if the same key is added again meanwhile.
 * AutodiscoverBuilder prepares the settings, makes the watcher and connects both through weak
 * handlers; Start must come after that. The stop events are published from the timer's own thread.
 */
#include "keelson/autodiscover/providers/cri/cri.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "keelson/autodiscover/event.h"
#include "keelson/autodiscover/tmpl/mapper.h"
#include "keelson/logp/logp.h"
#include "platform/thread.h"

namespace keelson::autodiscover::providers::cri {

namespace {

namespace kcri = common::cri;
using Steady = std::chrono::steady_clock;

// Pending stop events, one per key; a key reported again cancels its own.
class StopTimers {
 public:
  explicit StopTimers(std::function<void(const std::string&)> fire) : fire_(std::move(fire)) {}
  ~StopTimers() { Stop(); }

  // Arming a key that is already pending moves its due time. The thread is started with the first
  // key, so a provider that never sees a deletion has none.
  void Arm(const std::string& key, std::chrono::nanoseconds after) {
    {
      std::lock_guard l(mu_);
      // After Stop nothing may start the thread again, since nobody would be left to join it.
      if (stopped_) return;
      pending_[key] = Steady::now() + after;
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token st) {
          platform::SetThreadName("cri-stops");
          run(st);
        });
      }
    }
    cv_.notify_all();
  }

  void Cancel(const std::string& key) {
    std::lock_guard l(mu_);
    pending_.erase(key);
  }

  // Drops the pending keys without firing them and waits for a callback already running. It must
  // not be called from that callback, which would make the thread join itself.
  void Stop() {
    std::jthread t;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      pending_.clear();
      // The thread is moved out and joined after mu_ is released, because run needs mu_ to finish.
      // A later Stop finds nothing to join.
      t = std::move(thread_);
    }
    if (t.joinable()) {
      t.request_stop();
      t.join();
    }
  }

 private:
  // Holds mu_ except while waiting and while calling fire_. Each round looks for the earliest due
  // time again, since the map is ordered by key and may have changed during the wait.
  void run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(l, st, [&] { return !pending_.empty(); });
        continue;
      }
      auto next = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second < next->second) next = it;
      }
      // Copied by value, as Cancel or Arm may change the entry while the wait has mu_ released.
      const auto due = next->second;
      if (Steady::now() < due) {
        // The predicate stays false, so a notification does not shorten the sleep; only the due
        // time or a stop request ends it. That suffices while every Arm uses the same delay,
        // because a key armed later is then never due earlier. A key with a shorter delay would be
        // noticed late.
        cv_.wait_until(l, st, due, [] { return false; });
        continue;
      }
      // Copied before the erase, which destroys the map's own key.
      const std::string key = next->first;
      pending_.erase(next);
      // fire_ runs unlocked, so it may take its time or call Arm and Cancel without a deadlock.
      l.unlock();
      fire_(key);
      l.lock();
    }
  }

  std::function<void(const std::string&)> fire_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Steady::time_point> pending_;
  bool stopped_ = false;
  std::jthread thread_;
};

// The watcher drives onAdd and onDelete, while the timer thread drives cleanResource, so
// publishing can happen on more than one thread.
class Provider final : public autodiscover::Provider {
 public:
  Provider(Config cfg, std::shared_ptr<common::bus::Bus> bus, std::string typ, tmpl::Mapper mapper,
           logp::Logger logger)
      : config_(std::move(cfg)),
        bus_(std::move(bus)),
        typ_(std::move(typ)),
        template_(std::move(mapper)),
        logger_(std::move(logger)),
        timers_([this](const std::string& key) { cleanResource(key); }) {}
  ~Provider() override { Stop(); }

  // Must be called before Start, which uses watcher_ without a null check.
  void SetWatcher(std::shared_ptr<kcri::Watcher> w) { watcher_ = std::move(w); }

  // New settings are accepted but have no effect on a running provider.
  base::Status Reload(const common::Config&) override { return {}; }

  void Start() override {
    // Start returns nothing, so a watcher that fails to start leaves only this log line.
    if (auto st = watcher_->Start(); !st) {
      logger_.Errorf("Error starting kubernetes autodiscover provider: %s", st.error());
    }
  }

  void Stop() override {
    // The watcher goes first, so that it stops reporting before the timers end. After an explicit
    // Stop the destructor runs this again, and the watcher has to accept the second call.
    if (watcher_) watcher_->Stop();
    timers_.Stop();
  }

  std::string String() const override { return "cri"; }

  void onAdd(const kcri::Resource& r) {
    // Comes before the start event: with a cleanup timeout of 60 s, a key deleted at 0 s and added
    // at 20 s gets a new start event and no stop event.
    timers_.Cancel(r.ID);
    logger_.Debugf("Watcher resource add: %+v", r);
    emitResource(r);
  }

  void onDelete(const std::string& key) {
    logger_.Debugf("Watcher resource delete: %s", key);
    // The stop event is delayed, not published here; a zero timeout makes it due at once on the
    // timer thread.
    timers_.Arm(key, config_.CleanupTimeout);
  }

 private:
  void emitResource(const kcri::Resource& r) {
    logger_.Debugf("receive start event %+v", r);
    auto [container, meta] = generateMapStr(r);
    logger_.Debugf("get resource mate: %+v", EventText(meta));
    common::bus::Event event;
    (void)event.Put("provider", base::Value(typ_));
    (void)event.Put("id", base::Value(r.ID));
    (void)event.Put("start", base::Value(true));
    (void)event.Put("container", base::Value(container.Handle()));
    (void)event.Put("meta", base::Value(meta.Handle()));
    auto cfg = template_.GetConfig(event);
    logger_.Debugf("assembled template config: %#v", cfg ? ConfigObject(cfg).Text().value_or("") : "<nil>");
    // Without a matching template no start event goes out. A later deletion still publishes a stop
    // event, so receivers must accept stops for ids they never saw start.
    if (!cfg) return;
    (void)event.Put("config", ConfigValue(cfg));
    bus_->Publish(std::move(event));
  }

  std::pair<common::MapStr, common::MapStr> generateMapStr(const kcri::Resource& r) {
    base::ValueMap mounts;
    for (const auto& [k, v] : r.Mounts) mounts.emplace(k, base::Value(v));
    common::MapStr container;
    (void)container.Put("mounts", base::Value(std::move(mounts)));
    (void)container.Put("logPath", base::Value(r.LogPath));
    common::MapStr meta;
    // Whole keys: these five never split at a ".".
    auto& m = meta.Map();
    m["container_image"] = base::Value(r.Image);
    m["container_name"] = base::Value(r.ContainerName);
    m["pod_uid"] = base::Value(r.PodID);
    m["pod_name"] = base::Value(r.PodName);
    m["pod_namespace"] = base::Value(r.Namespace);
    // Each configured name is copied into meta when the container has a non-empty value for it. A
    // missing and an empty variable are treated alike: the name is left out and an error is
    // logged, but the event still goes out.
    for (const auto& name : config_.MetaEnv) {
      const std::string* v = nullptr;
      // EnvMap can be null, which counts as having none of the names.
      if (r.EnvMap) {
        if (auto it = r.EnvMap->find(name); it != r.EnvMap->end() && !it->second.empty()) v = &it->second;
      }
      if (v) {
        (void)meta.Put(name, base::Value(*v));
      } else {
        logp::L().Errorf("unable to get env %s from container", name);
      }
    }
    // Runs after the environment names and writes to the same map.
    for (const auto& name : config_.MetaLabel) {
      auto it = r.Labels.find(name);
      if (it != r.Labels.end() && !it->second.empty()) {
        (void)meta.Put(name, base::Value(it->second));
      } else {
        logp::L().Errorf("unable to get label %s from container", name);
      }
    }
    return {container, meta};
  }

  // Runs on the timer thread. The event carries just provider, id and the stop mark, enough to
  // form the same config id as the start event.
  void cleanResource(const std::string& key) {
    logger_.Debugf("receive stop event %v", key);
    common::bus::Event event;
    (void)event.Put("provider", base::Value(typ_));
    (void)event.Put("id", base::Value(key));
    (void)event.Put("stop", base::Value(true));
    bus_->Publish(std::move(event));
  }

  Config config_;
  std::shared_ptr<common::bus::Bus> bus_;
  std::string typ_;
  std::shared_ptr<kcri::Watcher> watcher_;
  tmpl::Mapper template_;
  logp::Logger logger_;
  // Declared last and so destroyed first: its callback uses the bus, type and logger above.
  StopTimers timers_;
};

// An unset pointer is passed on as null, which leaves that case to NewCondition.
base::Result<conditions::ConditionPtr> Cond(const std::shared_ptr<conditions::Config>& c) {
  return conditions::NewCondition(c.get());
}

// What a provider's settings make before its watcher, which connects.
struct Prepared {
  Config cfg;
  tmpl::Mapper mapper;
  kcri::WatchOptions wo;
};

// Unpacks first, since the template, timeouts and conditions are all read from p.cfg. It opens no
// connection, which lets CheckSettings use it as well.
base::Result<Prepared> Prepare(const common::Config& section) {
  Prepared p;
  if (auto st = section.Unpack(&p.cfg); !st) return base::Unexpected(st.error());
  auto mapper = tmpl::Mapper::OfProvider(section, p.cfg.Template);
  if (!mapper) return base::Unexpected(mapper.error());
  p.mapper = std::move(*mapper);
  // The cast drops what is below a millisecond: 1.9 ms becomes 1 ms.
  p.wo.SyncTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(p.cfg.SyncTimeout);
  p.wo.FetchPeriod = std::chrono::duration_cast<std::chrono::milliseconds>(p.cfg.FetchPeriod);
  auto lc = Cond(p.cfg.LabelCondition);
  if (!lc) return base::Unexpected(lc.error());
  auto pc = Cond(p.cfg.PodLabelCondition);
  if (!pc) return base::Unexpected(pc.error());
  auto ec = Cond(p.cfg.EnvCondition);
  if (!ec) return base::Unexpected(ec.error());
  p.wo.LabelCondition = *lc;
  p.wo.PodLabelCondition = *pc;
  p.wo.EnvCondition = *ec;
  return p;
}

}  // namespace

// Reports the errors a build would meet in its settings, without making a watcher; the prepared
// parts are thrown away.
base::Status CheckSettings(const common::Config& section) {
  auto p = Prepare(section);
  if (!p) return base::Unexpected(p.error());
  return {};
}

base::Result<std::shared_ptr<autodiscover::Provider>> AutodiscoverBuilder(std::shared_ptr<common::bus::Bus> bus,
                                                                          const std::string& type,
                                                                          const common::Config& section,
                                                                          const BuildOptions& opts) {
  auto logger = logp::NewLogger("cri");
  logger.Info("autodiscover is building");
  // Settings are checked before the watcher is made, so a bad section fails without a connection
  // attempt.
  auto prepared = Prepare(section);
  if (!prepared) return base::Unexpected(prepared.error());
  Config& cfg = prepared->cfg;
  kcri::WatchOptions& wo = prepared->wo;
  // A starting value only; both branches below replace it.
  base::Result<std::shared_ptr<kcri::Watcher>> watcher = base::Unexpected(base::Error("no watcher"));
  if (opts.make_watcher) {
    watcher = opts.make_watcher(wo);
  } else {
    // A copy, because opts is const and the timeout is set on it.
    auto conn = opts.connection;
    // The first fill of the pod cache is bounded by the pass's bound.
    conn.pods.sync_timeout = wo.SyncTimeout;
    watcher = kcri::NewWatcher(wo, conn);
  }
  if (!watcher) return base::Unexpected(watcher.error());
  auto p = std::make_shared<Provider>(std::move(cfg), std::move(bus), type, std::move(prepared->mapper), logger);
  auto handler = std::make_shared<kcri::ResourceEventHandlerFuncs>();
  // The provider owns the watcher, which is given the handler; a strong pointer in the handler
  // would close a cycle and keep the provider alive. With a weak one, reports that arrive once the
  // provider is going away are ignored.
  std::weak_ptr<Provider> weak = p;
  handler->AddFunc = [weak](const kcri::Resource& r) {
    if (auto s = weak.lock()) s->onAdd(r);
  };
  handler->DeleteFunc = [weak](const std::string& key) {
    if (auto s = weak.lock()) s->onDelete(key);
  };
  (*watcher)->AddEventHandler(handler);
  // The handler is attached by now, so no report is missed when Start runs the watcher.
  p->SetWatcher(std::move(*watcher));
  return std::shared_ptr<autodiscover::Provider>(std::move(p));
}

base::Status Register() {
  // The static runs the registration once, and later calls return the same status, a failure
  // included.
  static const base::Status once = [] {
    auto st = GlobalRegistry().AddProvider(
        kType, [](std::shared_ptr<common::bus::Bus> bus, const std::string& type, const common::Config& cfg) {
          return AutodiscoverBuilder(std::move(bus), type, cfg);
        });
    // The settings check is added only if the provider itself was accepted.
    if (!st) return st;
    return GlobalRegistry().AddProviderCheck(kType, &CheckSettings);
  }();
  return once;
}

}  // namespace keelson::autodiscover::providers::cri
