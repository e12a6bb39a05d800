#pragma once

// A pod informer of our own: lists the pods of one field selector with
// their resource version, then watches from it, applying ADDED, MODIFIED
// and DELETED to a cache keyed "namespace/name"; a version the server no
// longer has (410, as a status or an ERROR event) makes it list again.
// It runs on one thread ("k8s-informer") from Start to Stop, which joins it.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "keelson/common/kubernetes/client.h"

namespace keelson::common::kubernetes {

struct InformerOptions {
  std::chrono::milliseconds retry_delay{1000};  // after a failed list or watch
  std::chrono::seconds watch_timeout{300};      // one watch request
};

class PodCache {
 public:
  PodCache(std::shared_ptr<Client> client, std::string field_selector, InformerOptions opts = {});
  ~PodCache();
  PodCache(const PodCache&) = delete;
  PodCache& operator=(const PodCache&) = delete;

  void Start();
  // True once the first list is in the cache; false when timeout passed or
  // stop rose first.
  bool WaitForCacheSync(std::chrono::milliseconds timeout, std::stop_token stop = {});
  std::optional<Pod> Get(std::string_view key) const;
  std::size_t Size() const;
  void Stop();

 private:
  void run(std::stop_token stop);
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d);

  std::shared_ptr<Client> client_;
  std::string selector_;
  InformerOptions opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Pod, std::less<>> pods_;
  std::mutex sync_mu_;
  std::condition_variable_any sync_cv_;
  bool synced_ = false;
  std::jthread thread_;
};

}  // namespace keelson::common::kubernetes
