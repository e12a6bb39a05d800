/*
 * Answers container environment and pod label lookups from a cache of one node's pods.
 * NewPodInformer builds the client, settles the node name, then starts the cache and waits for its
 * first fill before handing it to podInformer, which owns it and stops it on destruction. Both
 * queries go through lookup, so a pod absent from the cache is an error for either of them.
 */
#include "keelson/common/cri/pod_informer.h"

#include <unistd.h>

#include <cstdlib>

#include "base/format.h"
#include "keelson/logp/logp.h"

namespace keelson::common::cri {

namespace {

class podInformer final : public PodInformer {
 public:
  podInformer(std::unique_ptr<kubernetes::PodCache> cache)
      : cache_(std::move(cache)), logger_(logp::NewLogger("podInformer")) {}
  ~podInformer() override { cache_->Stop(); }

  base::Result<std::vector<EnvVar>> GetContainerEnvs(const PodMetadata& meta) override {
    auto pod = lookup(meta);
    if (!pod) return base::Unexpected(pod.error());
    for (const auto& c : pod->Containers) {
      if (c.Name == meta.Container) return c.Env;
    }
    return base::Unexpected(
        base::Sprintf("not found container: %v in pod %s/%s", meta.Container, meta.Namespace, meta.Name));
  }

  base::Result<std::map<std::string, std::string>> GetPodLabels(const PodMetadata& meta) override {
    auto pod = lookup(meta);
    if (!pod) return base::Unexpected(pod.error());
    return pod->Labels;
  }

 private:
  base::Result<kubernetes::Pod> lookup(const PodMetadata& meta) {
    // Cache keys have the form namespace/name: Namespace "default" and Name "web-0" look up
    // "default/web-0".
    auto pod = cache_->Get(base::Sprintf("%s/%s", meta.Namespace, meta.Name));
    if (!pod) return base::Unexpected(base::Sprintf("not found %s/%s in pod informer cache", meta.Namespace, meta.Name));
    logger_.Debugf("get pod: %+v, by meta: %+v", *pod, meta);
    return *pod;
  }

  std::unique_ptr<kubernetes::PodCache> cache_;
  logp::Logger logger_;
};

}  // namespace

std::string PodMetadata::String() const {
  return base::Sprintf("{Name:%s Namespace:%s Container:%s}", Name, Namespace, Container);
}

base::Result<std::string> GetNodeName(kubernetes::Client& client, const std::string& sa_dir) {
  auto ns = kubernetes::InClusterNamespace(sa_dir);
  if (!ns) {
    return base::Unexpected(
        base::Error("kubernetes: Couldn't get namespace when drift is in cluster with error", ns.error()));
  }
  // The buffer is zeroed and its last byte held back, so a host name cut at 255 bytes still ends
  // in a null.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    return base::Unexpected(base::Error("kubernetes: Couldn't get hostname as drift pod name in cluster with error",
                                        base::Error(std::strerror(errno))));
  }
  logp::Info("kubernetes: Using pod name %s and namespace %s to discover kubernetes node", host, *ns);
  // This relies on the host name being the pod's own name, which is the Kubernetes default.
  auto pod = client.GetPod(*ns, host);
  if (!pod) return base::Unexpected(base::Error("kubernetes: Querying for pod failed with error", pod.error()));
  return pod->NodeName;
}

base::Result<std::shared_ptr<PodInformer>> NewPodInformer(const PodInformerOptions& opts) {
  auto log = logp::NewLogger("podInformer");
  // The flag decides, not emptiness: with kubeconfig_set true, an empty path is passed on as it is
  // and the environment variable is not consulted.
  const std::string path = opts.kubeconfig_set ? opts.kubeconfig : kubernetes::GetKubeConfigEnvironmentVariable();
  auto cfg = kubernetes::BuildConfigFromFlags(path, opts.service_account_dir);
  if (!cfg) return base::Unexpected(cfg.error());
  cfg->qps = 100;
  cfg->burst = 100;
  auto client = kubernetes::Client::New(*cfg);
  if (!client) {
    log.Errorf("new k8s client err: %v", client.error());
    return base::Unexpected(client.error());
  }
  std::string node = opts.node_name;
  // An empty NODE_NAME counts as unset, so the API read in GetNodeName happens when neither the
  // option nor the variable gives a name.
  if (node.empty()) {
    if (const char* n = std::getenv("NODE_NAME")) node = n;
  }
  if (node.empty()) {
    auto n = GetNodeName(**client, opts.service_account_dir);
    if (!n) return base::Unexpected(n.error());
    node = *n;
  }
  log.Infof("the nodeName is %v", node);
  // For node "n1" the selector is "spec.nodeName=n1", which keeps other nodes' pods out of the
  // cache.
  auto cache = std::make_unique<kubernetes::PodCache>(*client, "spec.nodeName=" + node, opts.informer);
  cache->Start();
  // On a timeout the cache must be stopped here, because the podInformer whose destructor would do
  // it has not been built yet.
  if (!cache->WaitForCacheSync(opts.sync_timeout)) {
    cache->Stop();
    return base::Unexpected(base::Error("fail to sync informer cache"));
  }
  return std::shared_ptr<PodInformer>(std::make_shared<podInformer>(std::move(cache)));
}

}  // namespace keelson::common::cri
