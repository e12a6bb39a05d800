#pragma once

// A small client of the Kubernetes API over libcurl: REST settings from a
// kubeconfig file (current context; files or the inline "*-data" forms) or
// from the pod's service account, the pod reads the agent needs, and the
// line-delimited watch stream. TLS is verified in full against the
// configured authority (the system roots when none is given); only a
// kubeconfig's insecure-skip-tls-verify turns it off, with a warning. A
// bearer token is sent only over TLS.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::tls::curltls {
class ContextFunction;
}

namespace keelson::common::kubernetes {

inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

struct RestConfig {
  std::string host;  // "https://h:p"
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  std::string token;
  bool insecure = false;  // insecure-skip-tls-verify
  double qps = 100;
  int burst = 100;
};

// KUBECONFIG when a file exists there, else empty (in-cluster settings).
std::string GetKubeConfigEnvironmentVariable();

// The settings of path, or with an empty path those of the service account
// below sa_dir (token and ca.crt) and KUBERNETES_SERVICE_HOST/_PORT.
base::Result<RestConfig> BuildConfigFromFlags(const std::string& path,
                                              std::string_view sa_dir = kServiceAccountDir);

// The namespace file of the service account, trimmed.
base::Result<std::string> InClusterNamespace(std::string_view sa_dir = kServiceAccountDir);

struct EnvVar {
  std::string Name;
  std::string Value;
  bool operator==(const EnvVar&) const = default;
};

struct PodContainer {
  std::string Name;
  std::vector<EnvVar> Env;
};

// The facts of a pod the agent reads.
struct Pod {
  std::string Name;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  std::map<std::string, std::string> Labels;
  std::string NodeName;
  std::vector<PodContainer> Containers;

  std::string String() const;
};

// A pod from its JSON object; fails on what is not one.
base::Result<Pod> ParsePod(std::string_view json);

struct PodList {
  std::string ResourceVersion;
  std::vector<Pod> Items;
};

struct WatchEvent {
  std::string Type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  std::optional<Pod> Object;
  int Code = 0;  // of an ERROR event (410: the version is gone)
};

// An API answer with a status other than 2xx; Code() reads it back.
struct StatusDetail {
  long code = 0;
};
long StatusCode(const base::Error& err);

class Client {
 public:
  // Fails when the settings cannot be used (a bad host, TLS material that
  // does not load).
  static base::Result<std::shared_ptr<Client>> New(const RestConfig& cfg);

  base::Result<Pod> GetPod(std::string_view ns, std::string_view name, std::stop_token stop = {});
  base::Result<PodList> ListPods(std::string_view field_selector, std::stop_token stop = {});
  // Watches pods from resource_version and calls on_event for each event
  // until the stream ends, on_event returns false, timeout passes or stop
  // rises. A normal end is success.
  base::Status WatchPods(std::string_view field_selector, std::string_view resource_version,
                         std::chrono::seconds timeout, const std::function<bool(WatchEvent)>& on_event,
                         std::stop_token stop = {});

  const RestConfig& Config() const { return cfg_; }

  struct Impl;

 private:
  explicit Client(RestConfig cfg) : cfg_(std::move(cfg)), tokens_(cfg_.burst) {}
  base::Result<std::string> get(const std::string& path, std::chrono::milliseconds timeout, std::stop_token stop);
  // Takes one request's token of the qps/burst bucket, waiting for it;
  // false when stop rose first.
  bool takeToken(const std::stop_token& stop);

  RestConfig cfg_;
  std::mutex bucket_mu_;
  double tokens_;  // below zero: taken ahead by callers still waiting
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  std::shared_ptr<const platform::tls::curltls::ContextFunction> tls_;
  std::string socket_;  // unused: TCP only
};

}  // namespace keelson::common::kubernetes
