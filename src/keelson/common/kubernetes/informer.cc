#include "keelson/common/kubernetes/informer.h"

#include "keelson/logp/logp.h"
#include "platform/thread.h"

namespace keelson::common::kubernetes {

namespace {
std::string Key(const Pod& p) { return p.Namespace + "/" + p.Name; }
}  // namespace

PodCache::PodCache(std::shared_ptr<Client> client, std::string field_selector, InformerOptions opts)
    : client_(std::move(client)), selector_(std::move(field_selector)), opts_(opts) {}

PodCache::~PodCache() { Stop(); }

void PodCache::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    platform::SetThreadName("k8s-informer");
    run(st);
  });
}

void PodCache::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool PodCache::WaitForCacheSync(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock l(sync_mu_);
  return sync_cv_.wait_for(l, stop, timeout, [this] { return synced_; });
}

std::optional<Pod> PodCache::Get(std::string_view key) const {
  std::shared_lock l(mu_);
  auto it = pods_.find(key);
  if (it == pods_.end()) return std::nullopt;
  return it->second;
}

std::size_t PodCache::Size() const {
  std::shared_lock l(mu_);
  return pods_.size();
}

bool PodCache::sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, stop, d, [] { return false; });
  return stop.stop_requested();
}

void PodCache::run(std::stop_token stop) {
  auto log = logp::NewLogger("kubernetes");
  while (!stop.stop_requested()) {
    auto list = client_->ListPods(selector_, stop);
    if (!list) {
      if (stop.stop_requested()) return;
      log.Errorf("failed to list pods: %v", list.error());
      if (sleepFor(stop, opts_.retry_delay)) return;
      continue;
    }
    {
      std::map<std::string, Pod, std::less<>> fresh;
      for (auto& p : list->Items) fresh.emplace(Key(p), std::move(p));
      std::unique_lock w(mu_);
      pods_.swap(fresh);
    }
    {
      std::lock_guard l(sync_mu_);
      synced_ = true;
    }
    sync_cv_.notify_all();
    std::string version = list->ResourceVersion;
    // Watch from the listed version until the server says it is gone.
    bool relist = false;
    while (!relist && !stop.stop_requested()) {
      auto st = client_->WatchPods(selector_, version, opts_.watch_timeout, [&](WatchEvent ev) {
        if (ev.Type == "ERROR") {
          if (ev.Code == 410) relist = true;
          return false;
        }
        if (!ev.Object) return true;
        if (!ev.Object->ResourceVersion.empty()) version = ev.Object->ResourceVersion;
        if (ev.Type == "BOOKMARK") return true;
        const std::string key = Key(*ev.Object);
        std::unique_lock w(mu_);
        if (ev.Type == "DELETED") {
          if (auto it = pods_.find(key); it != pods_.end()) pods_.erase(it);
        } else if (ev.Type == "ADDED" || ev.Type == "MODIFIED") {
          pods_[key] = std::move(*ev.Object);
        }
        return true;
      }, stop);
      if (stop.stop_requested()) return;
      if (!st) {
        if (StatusCode(st.error()) == 410) {
          relist = true;
          break;
        }
        log.Errorf("failed to watch pods: %v", st.error());
        if (sleepFor(stop, opts_.retry_delay)) return;
      }
    }
  }
}

}  // namespace keelson::common::kubernetes
