#pragma once

// The pod facts of the node's containers: an informer over the pods
// scheduled to this node (spec.nodeName), read from its cache.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/kubernetes/client.h"
#include "keelson/common/kubernetes/informer.h"

namespace keelson::common::cri {

struct PodMetadata {
  std::string Name;
  std::string Namespace;
  std::string Container;

  std::string String() const;
};

using EnvVar = kubernetes::EnvVar;

class PodInformer {
 public:
  virtual ~PodInformer() = default;
  // The environment of the first container named meta.Container in the
  // pod's container list.
  virtual base::Result<std::vector<EnvVar>> GetContainerEnvs(const PodMetadata& meta) = 0;
  // The pod's labels; empty for a pod without labels.
  virtual base::Result<std::map<std::string, std::string>> GetPodLabels(const PodMetadata& meta) = 0;
};

struct PodInformerOptions {
  std::string kubeconfig;  // empty: GetKubeConfigEnvironmentVariable(), then in-cluster
  bool kubeconfig_set = false;
  std::string service_account_dir = std::string(kubernetes::kServiceAccountDir);
  std::string node_name;  // empty: NODE_NAME, then the agent's own pod
  // Bound of the first cache fill; past it: "fail to sync informer cache".
  std::chrono::milliseconds sync_timeout{60000};
  kubernetes::InformerOptions informer;
};

// Runs its informer until destroyed (which joins it).
base::Result<std::shared_ptr<PodInformer>> NewPodInformer(const PodInformerOptions& opts = {});

// The node of the agent's own pod (namespace file, host name, one pod read).
base::Result<std::string> GetNodeName(kubernetes::Client& client, const std::string& sa_dir);

}  // namespace keelson::common::cri
