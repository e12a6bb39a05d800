/*
 * Keeps a table of containers in step with a Docker daemon and announces changes on a bus. Start
 * lists the running containers once, then runs three threads: one publishes the listed ones, one
 * follows the event stream, one removes dead containers. A start or update event leads to a fresh
 * listing and inspection of that container. A die event publishes "stop" but leaves the record in
 * the table until a cool-down has passed, when "delete" is published. mu_ guards the table and the
 * death marks.
 */
#include "keelson/common/docker/watcher.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/logp/logp.h"
#include "platform/thread.h"
#include "platform/tls/curltls/curltls.h"

namespace keelson::common::docker {

namespace {

using SysClock = std::chrono::system_clock;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

class watcher final : public Watcher, public std::enable_shared_from_this<watcher> {
 public:
  watcher(std::shared_ptr<Client> client, std::chrono::milliseconds cleanup_timeout, bool short_id,
          std::vector<std::string> label_filter, conditions::ConditionPtr label_condition,
          conditions::ConditionPtr env_condition, WatcherOptions opts)
      : client_(std::move(client)),
        cleanup_timeout_(cleanup_timeout),
        bus_(bus::New("docker")),
        short_id_(short_id),
        label_filter_(std::move(label_filter)),
        label_condition_(std::move(label_condition)),
        env_condition_(std::move(env_condition)),
        log_(logp::NewLogger("watcher.docker")),
        opts_(std::move(opts)) {
    if (!opts_.now) opts_.now = [] { return SysClock::now(); };
  }

  // The threads hold a bare this, so they must be joined before any member goes.
  ~watcher() override { Stop(); }

  ContainerPtr Container(std::string_view id) override {
    ContainerPtr c;
    bool dead = false;
    {
      std::shared_lock r(mu_);
      auto it = containers_.find(id);
      if (it == containers_.end()) return nullptr;
      c = it->second;
      dead = deleted_.find(std::string_view(c->ID)) != deleted_.end();
    }
    // Reading a dead container renews its mark, so a record still in use outlives the cool-down. A
    // shared lock cannot be upgraded, so it is released and mu_ taken again exclusively; the mark
    // is looked up anew because a start event or the cleanup may have removed it in between.
    if (dead) {
      const auto now = opts_.now();
      std::unique_lock w(mu_);
      if (auto d = deleted_.find(std::string_view(c->ID)); d != deleted_.end()) d->second = now;
    }
    return c;
  }

  std::map<std::string, ContainerPtr> Containers() override {
    std::map<std::string, ContainerPtr> out;
    std::shared_lock r(mu_);
    for (const auto& [k, v] : containers_) {
      // The short key is an alias of the same record and would list it twice. A container whose
      // own ID has that length is kept, as its key equals its ID.
      if (short_id_ && k.size() == kShortIDLen && k != v->ID) continue;
      out.emplace(k, v);
    }
    return out;
  }

  std::shared_ptr<bus::Listener> ListenStart() override { return bus_->Subscribe({"start"}); }
  std::shared_ptr<bus::Listener> ListenStop() override { return bus_->Subscribe({"stop"}); }

  base::Status Start() override {
    std::lock_guard life(life_);
    if (started_) return base::Unexpected(base::Error("docker watcher already started"));
    log_.Debug("Start docker containers scanner");
    // Taken before the listing, so that the event stream also covers what happens while the
    // listing runs.
    last_valid_timestamp_ = SysClock::to_time_t(opts_.now());

    ListOptions opts;
    if (!label_filter_.empty()) opts.filters["label"] = label_filter_;
    auto listed = listContainers(opts);
    // On failure started_ is still false and no thread runs, so Start can be called again.
    if (!listed) return base::Unexpected(listed.error());
    log_.Debugf("init list containers: %+v", *listed);
    {
      std::unique_lock w(mu_);
      for (const auto& c : *listed) store(c->ID, c);
    }
    started_ = true;
    const auto token = stop_.get_token();
    publisher_ = std::thread([this, token, list = std::move(*listed)] {
      platform::SetThreadName("docker-publish");
      for (const auto& c : list) {
        if (token.stop_requested()) return;
        publish("start", c);
      }
    });
    watch_ = std::thread([this] {
      platform::SetThreadName("docker-watch");
      watch();
    });
    cleanup_ = std::thread([this] {
      platform::SetThreadName("docker-cleanup");
      cleanupWorker();
    });
    return {};
  }

  // May be called more than once, as a joined thread is no longer joinable. It must not run on one
  // of the three threads, which would then join itself. The stop source is never reset and
  // started_ stays true, so a watcher that ran and was stopped cannot be started again.
  void Stop() override {
    std::lock_guard life(life_);
    stop_.request_stop();
    {
      std::lock_guard l(sleep_mu_);
    }
    sleep_cv_.notify_all();
    for (auto* t : {&publisher_, &watch_, &cleanup_}) {
      if (t->joinable()) t->join();
    }
  }

 private:
  // Waits d or until Stop; true when stopped.
  bool sleepFor(std::chrono::milliseconds d) {
    auto token = stop_.get_token();
    std::unique_lock l(sleep_mu_);
    sleep_cv_.wait_for(l, token, d, [] { return false; });
    return token.stop_requested();
  }

  // The caller holds mu_ exclusively, or no other thread may use the table yet. Both keys share
  // one record; an id no longer than kShortIDLen gets no second key.
  void store(const std::string& id, const ContainerPtr& c) {
    containers_[id] = c;
    if (short_id_ && id.size() > kShortIDLen) containers_[id.substr(0, kShortIDLen)] = c;
  }

  // The kind is itself a key of the event, set to true; ListenStart and ListenStop subscribe to
  // those keys. Callers do not hold mu_ here, so a listener may call Container without a deadlock.
  void publish(const char* kind, const ContainerPtr& c) {
    bus::Event e;
    (void)e.Put(kind, true);
    (void)e.Put("container", base::Value(std::static_pointer_cast<const base::Object>(std::make_shared<ContainerObject>(c))));
    bus_->Publish(std::move(e));
  }

  // Gives the listed containers that pass both conditions, each completed by its inspection. One
  // failed inspection fails the whole call, except for a container that is gone, which is left
  // out.
  base::Result<std::vector<ContainerPtr>> listContainers(const ListOptions& opts) {
    const auto token = stop_.get_token();
    log_.Debug("list containers");
    auto listed = client_->ContainerList(opts, kDockerRequestTimeout, token);
    log_.Debugf("list containers %+v", listed ? listed->size() : 0);
    if (!listed) return base::Unexpected(listed.error());
    std::vector<ContainerPtr> out;
    for (auto& c : *listed) {
      // The labels come with the listing, so this check goes first and spares a rejected container
      // the inspection; the environment is known only after it.
      const bool label_ok = !label_condition_ || label_condition_->Check(Fields(c.Labels));
      log_.Debugf("the container %+v label condition is %t", c.ID, label_ok);
      if (!label_ok) continue;
      log_.Debugf("Inspect container %s", c.ID);
      auto info = client_->ContainerInspect(c.ID, kDockerRequestTimeout, token);
      if (!info) {
        log_.Warnf("unable to inspect container %s due to error %v", c.ID, info.error());
        // Gone between the listing and the inspection: nothing to watch.
        if (IsNotFound(info.error())) continue;
        return base::Unexpected(info.error());
      }
      std::map<std::string, std::string> env;
      for (const auto& kv : info->Env) {
        // Cut at the first "=": "A=b=c" gives A the value "b=c". A name set twice keeps its last
        // value.
        auto eq = kv.find('=');
        if (eq == std::string::npos) {
          env[kv] = "";
        } else {
          env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
      }
      const bool env_ok = !env_condition_ || env_condition_->Check(Fields(env));
      log_.Debugf("the container inspect %+v env condition is %t", c.ID, env_ok);
      if (!env_ok) continue;
      auto rec = std::make_shared<docker::Container>();
      // c and info are moved from here on, so the checks and log lines that read them must stay
      // above.
      rec->ID = std::move(c.ID);
      if (!c.Names.empty()) {
        std::string_view n = c.Names.front();
        if (n.starts_with('/')) n.remove_prefix(1);
        rec->Name = std::string(n);
      }
      rec->Image = std::move(c.Image);
      rec->Labels = std::move(c.Labels);
      rec->Mounts = std::move(c.Mounts);
      rec->LogPath = std::move(info->LogPath);
      rec->MergedDir = std::move(info->MergedDir);
      out.push_back(std::move(rec));
    }
    return out;
  }

  void watch() {
    const auto token = stop_.get_token();
    Filters filters{{"type", {"container"}}, {"event", {"start", "update", "die"}}};
    if (!label_filter_.empty()) filters["label"] = label_filter_;
    for (;;) {
      // A new subscription resumes at the time of the last event that carried one, or of Start
      // when there was none, which covers the gap since the previous stream ended.
      const std::string since = std::to_string(last_valid_timestamp_);
      log_.Debugf("Fetching events since %s", since);
      auto stream = client_->Events(since, filters, kDockerWatchRequestTimeout, token);
      last_watch_received_ = opts_.now();
      if (!stream) {
        log_.Errorf("Error watching for docker events: %v", stream.error());
      } else {
        for (;;) {
          auto next = (*stream)->Next(opts_.pity_interval);
          // Checked before the result, since a raised token can also end Next with none or an
          // error, which would then be handled as a failure of the stream.
          if (token.stop_requested()) {
            log_.Debug("Watcher stopped");
            return;
          }
          if (!next) {
            log_.Errorf("Error watching for docker events: %v", next.error());
            break;
          }
          if (!*next) {
            // Silence counts from the subscription or the last event, whichever is later. It is
            // looked at only when Next comes back with no message, so the restart can be about one
            // pity_interval late.
            if (opts_.now() - last_watch_received_ > kDockerEventsWatchPityTimerTimeout) {
              log_.Infof("No events received withing %s, restarting watch call",
                         std::chrono::duration_cast<std::chrono::nanoseconds>(kDockerEventsWatchPityTimerTimeout));
              break;
            }
            continue;
          }
          handle(**next);
        }
      }
      // Destroys the old stream, so its subscription ends before the pause and before the next one
      // opens.
      stream = base::Unexpected(base::Error("closed"));
      if (sleepFor(opts_.resubscribe_delay)) {
        log_.Debug("Watcher stopped");
        return;
      }
    }
  }

  void handle(const EventMessage& ev) {
    log_.Debugf("Got a new docker event: %v", ev);
    // A message without a time leaves the resume point alone; a 0 there would ask the daemon for
    // old events again.
    if (ev.Time > 0) last_valid_timestamp_ = ev.Time;
    last_watch_received_ = opts_.now();
    if (ev.Action == "start" || ev.Action == "update") {
      ListOptions opts;
      opts.filters["id"] = {ev.ActorID};
      auto listed = listContainers(opts);
      if (!listed) {
        log_.Errorf("failed getting container info : %v", listed.error());
        return;
      }
      // None come back when a condition rejects the container or when it has already stopped, as
      // the listing covers running ones only.
      if (listed->size() != 1) {
        log_.Debug("container has been filter");
        return;
      }
      const auto& c = listed->front();
      log_.Debugf("Got a new docker container: %v", c);
      {
        std::unique_lock w(mu_);
        store(ev.ActorID, c);
        // A container that runs again must lose its mark, or the cleanup would later remove it.
        if (auto d = deleted_.find(std::string_view(ev.ActorID)); d != deleted_.end()) deleted_.erase(d);
      }
      publish("start", c);
    } else if (ev.Action == "die") {
      // The record stays in the table, so it can still be looked up after the container's death.
      // An unknown id gets a mark all the same, which the cleanup drops without publishing
      // "delete".
      auto c = Container(ev.ActorID);
      log_.Debugf("Got a delete docker container: %v", c);
      if (c) publish("stop", c);
      const auto now = opts_.now();
      std::unique_lock w(mu_);
      deleted_[ev.ActorID] = now;
    }
  }

  void cleanupWorker() {
    const auto period = opts_.cleanup_period.value_or(cleanup_timeout_);
    for (;;) {
      if (sleepFor(period)) return;
      // With a period equal to cleanup_timeout_, a record goes roughly one to two timeouts after
      // its mark. For 60 s and a mark at 10, the round at 60 has cutoff 0 and keeps it, and the
      // round at 120 has cutoff 60 and removes it.
      const auto cutoff = opts_.now() - cleanup_timeout_;
      std::vector<std::string> gone;
      {
        std::shared_lock r(mu_);
        for (const auto& [id, t] : deleted_) {
          if (t < cutoff) {
            log_.Debugf("Removing container %s after cool down timeout", id);
            gone.push_back(id);
          }
        }
      }
      // "delete" is published while the record is still in the table, and without mu_ held,
      // because Container takes mu_ itself.
      for (const auto& id : gone) {
        if (auto c = Container(id)) publish("delete", c);
      }
      std::unique_lock w(mu_);
      for (const auto& id : gone) {
        deleted_.erase(id);
        containers_.erase(id);
        if (short_id_ && id.size() > kShortIDLen) containers_.erase(id.substr(0, kShortIDLen));
      }
    }
  }

  std::shared_ptr<Client> client_;
  std::chrono::milliseconds cleanup_timeout_;
  std::shared_ptr<bus::Bus> bus_;
  bool short_id_;
  std::vector<std::string> label_filter_;
  conditions::ConditionPtr label_condition_;
  conditions::ConditionPtr env_condition_;
  logp::Logger log_;
  WatcherOptions opts_;

  std::shared_mutex mu_;  // containers_ and deleted_
  TextMap<ContainerPtr> containers_;
  TextMap<SysClock::time_point> deleted_;

  // Used by the event loop alone once it runs.
  std::int64_t last_valid_timestamp_ = 0;
  SysClock::time_point last_watch_received_;

  std::mutex life_;
  bool started_ = false;
  std::stop_source stop_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  std::thread publisher_, watch_, cleanup_;
};

}  // namespace

std::string Container::String() const {
  return base::Sprintf("{ID:%s Name:%s Image:%s Labels:%v Mounts:%v LogPath:%s MergedDir:%s}", ID, Name, Image, Labels,
                       Mounts, LogPath, MergedDir);
}

ContainerPtr ContainerOf(const base::Value& v) {
  // dynamic_cast of a null pointer gives null, so a missing object and an object of another type
  // both end in nullptr.
  if (const auto* o = dynamic_cast<const ContainerObject*>(v.IfObject())) return o->Get();
  return nullptr;
}

base::Result<base::Value> Fields::GetValue(std::string_view key) const {
  auto it = m_.find(std::string(key));
  if (it == m_.end()) return base::Unexpected(base::Error("not exist"));
  return base::Value(it->second);
}

base::Result<std::shared_ptr<Watcher>> NewWatcher(std::string_view host, const TLSConfig* tls,
                                                  std::chrono::milliseconds cleanup_timeout, bool short_id,
                                                  std::vector<std::string> label_filter,
                                                  conditions::ConditionPtr label_condition,
                                                  conditions::ConditionPtr /*pod_label_condition*/,
                                                  conditions::ConditionPtr env_condition) {
  HTTPClient http;
  const bool with_tls = tls && (!tls->CA.empty() || !tls->Certificate.empty() || !tls->Key.empty());
  if (with_tls) {
    transport::tlscommon::Config cfg;
    if (!tls->CA.empty()) cfg.CAs.push_back(tls->CA);
    cfg.Certificate.Certificate = tls->Certificate;
    cfg.Certificate.Key = tls->Key;
    if (auto st = cfg.Validate(); !st) return base::Unexpected(st.error());
    auto loaded = transport::tlscommon::LoadTLSConfig(&cfg);
    if (!loaded) return base::Unexpected(loaded.error());
    // The daemon's name for the host-name check: the host part of a TCP address.
    std::string_view name = host;
    for (std::string_view p : {"tcp://", "https://", "http://"}) {
      if (name.starts_with(p)) name.remove_prefix(p.size());
    }
    if (auto slash = name.find('/'); slash != std::string_view::npos) name = name.substr(0, slash);
    // Brackets are tried first, as an IPv6 address has colons of its own: "[a::b]:1" gives "a::b",
    // while "h:1" gives "h".
    if (name.starts_with('[')) {
      name = name.substr(1, name.find(']') == std::string_view::npos ? name.size() - 1 : name.find(']') - 1);
    } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
      name = name.substr(0, colon);
    }
    http.tls = std::make_shared<platform::tls::curltls::ContextFunction>((*loaded)->ClientContext(name), *loaded);
  }
  auto client = NewClient(host, with_tls ? &http : nullptr, {});
  if (!client) return base::Unexpected(client.error());
  return NewWatcherWithClient(std::move(*client), cleanup_timeout, short_id, std::move(label_filter),
                              std::move(label_condition), std::move(env_condition));
}

base::Result<std::shared_ptr<Watcher>> NewWatcherWithClient(std::shared_ptr<Client> client,
                                                            std::chrono::milliseconds cleanup_timeout,
                                                            bool short_id, std::vector<std::string> label_filter,
                                                            conditions::ConditionPtr label_condition,
                                                            conditions::ConditionPtr env_condition,
                                                            WatcherOptions opts) {
  // Refused here because Start and the event loop use the client unchecked. No thread runs until
  // Start is called.
  if (!client) return base::Unexpected(base::Error("no docker client given"));
  return std::shared_ptr<Watcher>(std::make_shared<watcher>(std::move(client), cleanup_timeout, short_id,
                                                            std::move(label_filter), std::move(label_condition),
                                                            std::move(env_condition), std::move(opts)));
}

}  // namespace keelson::common::docker
