/*
 * Turns periodic container listings into OnAdd and OnDelete events for one handler. Start runs the
 * first SyncOnce on the caller's thread and then launches a thread that repeats it each
 * FetchPeriod until Stop. A pass lists containers, drops those that fail the conditions, enriches
 * the rest with pod data and runtime status, and compares them with resource_ids_, the table of
 * what has been reported. That table carries no lock of its own, since the first pass ends before
 * the thread begins.
 */
#include "keelson/common/cri/watcher.h"

#include <xxhash.h>

#include <condition_variable>
#include <cstdlib>

#include "base/format.h"
#include "platform/thread.h"

namespace keelson::common::cri {

namespace {

constexpr const char* kPodName = "io.kubernetes.pod.name";
constexpr const char* kPodNamespace = "io.kubernetes.pod.namespace";
constexpr const char* kContainerName = "io.kubernetes.container.name";
constexpr const char* kPodUID = "io.kubernetes.pod.uid";

std::uint64_t H(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }

// Adding the pair hashes makes the result independent of iteration order, while hashing key and
// value together keeps {a:1, b:2} apart from {a:2, b:1}. An empty map gives 0.
std::uint64_t HashMap(const std::map<std::string, std::string>& m) {
  std::uint64_t sum = 0;
  for (const auto& [k, v] : m) {
    const std::uint64_t pair[2] = {H(k), H(v)};
    sum += XXH3_64bits(pair, sizeof pair);
  }
  return sum;
}

std::map<std::string, std::string> ToMap(const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

}  // namespace

std::string Resource::String() const {
  // A missing environment prints as "<nil>", which keeps it distinct from one that was read and is
  // empty.
  std::string env = "<nil>";
  if (EnvMap) {
    // Values stay out of log lines: they may hold secrets.
    std::map<std::string, std::string> masked;
    for (const auto& [k, v] : *EnvMap) masked.emplace(k, "xxxxx");
    env = base::Sprintf("%v", masked);
  }
  return base::Sprintf(
      "{ID:%s Image:%s ContainerName:%s PodID:%s PodName:%s Namespace:%s Labels:%v EnvMap:%s Mounts:%v LogPath:%s}", ID,
      Image, ContainerName, PodID, PodName, Namespace, Labels, env, Mounts, LogPath);
}

std::uint64_t HashResource(const Resource& r) {
  // Hashing the fields separately keeps their boundaries: "ab","c" and "a","bc" give different
  // parts. The + 1 separates an empty environment (1) from an absent one (0).
  const std::uint64_t parts[] = {
      H(r.ID),       H(r.Image),         H(r.ContainerName), H(r.PodID),   H(r.PodName), H(r.Namespace),
      HashMap(r.Labels), r.EnvMap ? HashMap(*r.EnvMap) + 1 : 0, HashMap(r.Mounts), H(r.LogPath),
  };
  return XXH3_64bits(parts, sizeof parts);
}

base::Result<base::Value> ValueMap::GetValue(std::string_view key) const {
  auto it = m_.find(std::string(key));
  // An absent key is an error rather than an empty value, so a condition can tell the two apart.
  if (it == m_.end()) return base::Unexpected(base::Error("not exist"));
  return base::Value(it->second);
}

Watcher::Watcher(WatchOptions opts, std::shared_ptr<Client> client, std::shared_ptr<PodInformer> informer, Clock now)
    : opts_(std::move(opts)),
      client_(std::move(client)),
      informer_(std::move(informer)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      logger_(logp::NewLogger("cri.watcher")) {}

Watcher::~Watcher() { Stop(); }

// Replaces any earlier handler without locking, so set it before Start, whose first pass already
// delivers events.
void Watcher::AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) { handler_ = std::move(handler); }

base::Status Watcher::Start() {
  // A failed first pass stops the watcher for good: the client is closed and a later Start cannot
  // launch the thread.
  if (auto st = SyncOnce(); !st) {
    Stop();
    return st;
  }
  std::lock_guard l(life_);
  // Stop may have run during the first pass; checking under life_ prevents a thread from starting
  // after it.
  if (stopped_) return base::Unexpected(base::Error("the watcher is stopped"));
  thread_ = std::thread([this, token = stop_.get_token()] {
    platform::SetThreadName("cri-watch");
    watch(token);
  });
  return {};
}

void Watcher::Stop() {
  std::lock_guard l(life_);
  // The stop request comes before the join because it wakes the wait in watch and is also passed
  // to the client calls. A handler must not call Stop from the watch thread, which would then join
  // itself. The client is closed after the join, when no pass can be using it, and just once.
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (!stopped_ && client_) client_->Close();
  stopped_ = true;
}

void Watcher::watch(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + opts_.FetchPeriod;
  for (;;) {
    {
      std::unique_lock l(m);
      // Nothing notifies cv and the predicate stays false, so the wait ends at the next tick or on
      // a stop request.
      cv.wait_until(l, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    next += opts_.FetchPeriod;
    const auto now = std::chrono::steady_clock::now();
    // With a 10 s period, a pass running from 10 s to 35 s is followed by another at once, and the
    // tick after that moves from 30 s to 45 s.
    if (next < now) next = now + opts_.FetchPeriod;  // a slow pass skips ticks
    if (auto st = SyncOnce(); !st) logger_.Errorf("cri client sync once err: %v", st.error());
  }
}

base::Status Watcher::SyncOnce() {
  // Keys not seen in this pass are the ones to delete; marking them costs
  // no copy of the key table.
  const std::uint64_t pass = ++pass_;
  std::map<std::uint64_t, std::pair<Resource, std::string>> to_add;

  const auto stop = stop_.get_token();
  // One deadline covers the listing and the status calls of the whole pass; it is not renewed per
  // container.
  const auto deadline = std::chrono::system_clock::now() + opts_.SyncTimeout;
  auto listed = client_->ListContainers(pb::ListContainersRequest(), deadline, stop);
  // Returning before the deletion loop matters: a failed listing leaves the known resources in
  // place instead of reporting them all as deleted.
  if (!listed) return base::Unexpected(base::Error("list containers err", listed.error()));

  const auto now = now_();
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t grace_ns = std::chrono::nanoseconds(kNotRunningGrace).count();
  for (const auto& c : listed->containers()) {
    const bool running = c.state() == pb::CONTAINER_RUNNING;
    // Skipped before being marked as seen, so a known container that stopped and was created
    // longer ago than the grace period is deleted at the end of this pass, unless another one with
    // the same key is seen.
    if (!running && now_ns - c.created_at() > grace_ns) continue;
    const auto& labels = c.labels();
    // Static because label returns a reference, which must stay valid after the lambda returns.
    static const std::string kNone;
    auto label = [&](const char* k) -> const std::string& {
      auto it = labels.find(k);
      return it == labels.end() ? kNone : it->second;
    };
    const std::string& uid = label(kPodUID);
    const std::string& cname = label(kContainerName);
    // Containers outside pods have no identity labels: their runtime id keeps
    // them apart.
    if (uid.empty() || cname.empty()) {
      key_ = c.id();
    } else {
      // Uid "u1" and container "app" give "u1_app", a key that stays the same when the container
      // restarts under a new runtime id.
      key_.assign(uid).append("_").append(cname);
    }
    const std::string& key = key_;
    if (auto known = resource_ids_.find(key); known != resource_ids_.end()) {
      // Marked before the checks below, so a restarted container whose status call fails is not
      // deleted; its old runtime_id stays and the next pass tries again.
      known->second.seen = pass;
      // An exited instance never replaces the known one, and an unchanged id needs no new lookup,
      // so the conditions are not evaluated again for it.
      if (!running || known->second.runtime_id == c.id()) {
        logger_.Debugf("existed resource ID: %s", key);
        continue;
      }
      // Restarted within its pod: a new log file to follow.
    }
    auto rt_labels = ToMap(labels);
    const bool label_ok = !opts_.LabelCondition || opts_.LabelCondition->Check(ValueMap(rt_labels));
    logger_.Debugf("the container %+v, label condition is %t", c.id(), label_ok);
    if (!label_ok) continue;

    std::optional<PodMetadata> meta;
    if (auto n = label(kPodName), ns = label(kPodNamespace); !n.empty() && !ns.empty() && !cname.empty()) {
      meta = PodMetadata{n, ns, cname};
    }
    const base::Error no_meta("not found metadata for this container");
    std::optional<std::map<std::string, std::string>> env;
    if (opts_.EnvCondition) {
      // An environment condition cannot be judged without the pod's identity, so the container is
      // passed over and, not being recorded, is tried again next pass.
      if (!meta) {
        logger_.Errorf("failed to get pod meta data from status, %v", no_meta);
        continue;
      }
      auto vars = informer_->GetContainerEnvs(*meta);
      if (!vars) {
        logger_.Errorf("failed to get env from pod informer, %v", vars.error());
        continue;
      }
      std::map<std::string, std::string> m;
      std::vector<std::string> names;
      for (const auto& v : *vars) {
        m[v.Name] = v.Value;
        names.push_back(v.Name + "=xxxxx");
      }
      const bool env_ok = opts_.EnvCondition->Check(ValueMap(m));
      logger_.Debugf("the container env %+v, env condition is %t", names, env_ok);
      if (!env_ok) continue;
      env = std::move(m);
    }
    base::Result<std::map<std::string, std::string>> pod_labels =
        meta ? informer_->GetPodLabels(*meta) : base::Result<std::map<std::string, std::string>>(base::Unexpected(no_meta));
    // Unlike a failed environment lookup, this one does not drop the container; it goes on with
    // its runtime labels alone.
    if (!pod_labels) {
      logger_.Errorf("failed to get pod label from pod informer, %v", pod_labels.error());
    } else if (!pod_labels->empty()) {
      // Pod labels win over runtime labels of the same name.
      for (const auto& [k, v] : *pod_labels) rt_labels[k] = v;
      const bool pod_ok = !opts_.PodLabelCondition || opts_.PodLabelCondition->Check(ValueMap(*pod_labels));
      logger_.Infof("the pod label %+v, the pod label condition is %t", *pod_labels, pod_ok);
      if (!pod_ok) continue;
    }

    logger_.Debugf("Inspect container %s", c.id());
    pb::ContainerStatusRequest req;
    req.set_container_id(c.id());
    req.set_verbose(false);
    auto status = client_->ContainerStatus(req, deadline, stop);
    if (!status) {
      logger_.Errorf("cri client get container status for ID: %v, err: %v", c.id(), status.error());
      continue;
    }
    // The guard avoids building the debug string when it would not be logged.
    if (logger_.IsDebug()) logger_.Debugf("get container Status: %+v", status->ShortDebugString());
    std::map<std::string, std::string> mounts;
    for (const auto& m : status->status().mounts()) mounts[m.container_path()] = m.host_path();

    std::string ns = label(kPodNamespace);
    // Prefix "p" turns "default" into "p_default" in the resource alone; the informer lookups
    // above used the plain namespace.
    if (const char* prefix = std::getenv("KRO_LOGSTREAM_PREFIX"); prefix && *prefix) {
      ns = base::Sprintf("%s_%s", prefix, ns);
    }
    // These four already have fields of their own in Resource, so they are removed after the
    // merge.
    for (const char* k : {kPodName, kPodNamespace, kContainerName, kPodUID}) rt_labels.erase(k);
    Resource r{key, c.image().image(), cname, uid, label(kPodName), ns, std::move(rt_labels), std::move(env),
               std::move(mounts), status->status().log_path()};
    const auto h = HashResource(r);
    to_add.insert_or_assign(h, std::make_pair(std::move(r), c.id()));
  }

  // Deletions are reported before additions. OnDelete gets a reference to the table's key, so the
  // entry is erased after the call.
  for (auto it = resource_ids_.begin(); it != resource_ids_.end();) {
    if (it->second.seen == pass) {
      ++it;
      continue;
    }
    if (handler_) handler_->OnDelete(it->first);
    it = resource_ids_.erase(it);
  }
  // Additions arrive in hash order, not listing order. For a restart this is a second OnAdd with
  // the same ID and no OnDelete before it; the table entry then takes the new runtime id.
  for (const auto& [h, rec] : to_add) {
    if (handler_) handler_->OnAdd(rec.first);
    resource_ids_[rec.first.ID] = Known{h, rec.second, pass};
  }
  return {};
}

base::Result<std::shared_ptr<Watcher>> NewWatcher(WatchOptions opts, const WatcherConnection& conn) {
  auto client = NewCRIClient(conn.runtime);
  if (!client) return base::Unexpected(client.error());
  auto pods = conn.pods;
  auto informer = NewPodInformer(pods);
  if (!informer) {
    (*client)->Close();
    return base::Unexpected(informer.error());
  }
  return std::make_shared<Watcher>(std::move(opts), std::move(*client), std::move(*informer));
}

}  // namespace keelson::common::cri
