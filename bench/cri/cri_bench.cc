// One pass of the polling container watcher (SyncOnce) over a node of 500
// containers it knows already: the steady state, one listing and one table
// look-up per container; in process and through the gRPC runtime stand-in.
// The counters give containers per second and allocations per pass.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "keelson/common/cri/testing/fake_runtime.h"
#include "keelson/common/cri/watcher.h"
#include "support/alloc_counter.h"

namespace {

using namespace keelson::common::cri;
// The same loop, Run, is driven through two clients: MemoryClient, which returns prepared
// messages, and a gRPC client that talks to FakeRuntime over a Unix socket. Both serve the
// containers produced by Make, so the two figures differ mainly by the transport. Run makes one
// pass outside the count to fill the watcher's table, and the passes after it find the same
// containers again. NoPods stands in for the pod look-ups in both cases.
constexpr int kContainers = 500;

class NoPods final : public PodInformer {
 public:
  // An empty result is a success, not an error, so a missing pod environment does not count as a
  // failure.
  base::Result<std::vector<EnvVar>> GetContainerEnvs(const PodMetadata&) override { return std::vector<EnvVar>{}; }
  base::Result<std::map<std::string, std::string>> GetPodLabels(const PodMetadata&) override {
    return std::map<std::string, std::string>{};
  }
};

// For i = 7 this gives container-7 with image registry/app:7 in pod-7. The creation time is in
// nanoseconds since the epoch, the unit of the CRI field.
testing::FakeContainer Make(int i) {
  const std::string n = std::to_string(i);
  return {"container-" + n, "registry/app:" + n, pb::CONTAINER_RUNNING,
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
          testing::PodLabels("uid-" + n, "app", "pod-" + n, "ns"), {{"/data", "/srv/" + n}}, "/var/log/pods/" + n + "/0.log"};
}

// The runtime answers from memory.
class MemoryClient final : public Client {
 public:
  MemoryClient() {
    for (int i = 0; i < kContainers; ++i) {
      const auto c = Make(i);
      auto* out = list_.add_containers();
      out->set_id(c.id);
      out->mutable_image()->set_image(c.image);
      out->set_state(c.state);
      out->set_created_at(c.created_at);
      for (const auto& [k, v] : c.labels) (*out->mutable_labels())[k] = v;
      auto& st = status_[c.id];
      st.mutable_status()->set_log_path(c.log_path);
    }
  }
  base::Result<pb::ContainerStatusResponse> ContainerStatus(const pb::ContainerStatusRequest& req, Deadline,
                                                            std::stop_token) override {
    // at() throws for an unknown id; the constructor enters a status for each container it lists.
    return status_.at(req.container_id());
  }
  base::Result<pb::ListContainersResponse> ListContainers(const pb::ListContainersRequest&, Deadline,
                                                          std::stop_token) override {
    // Returns a copy of the whole message, so copying 500 containers is part of each in-process
    // pass.
    return list_;
  }
  void Close() override {}

 private:
  pb::ListContainersResponse list_;
  std::map<std::string, pb::ContainerStatusResponse> status_;
};

void Run(benchmark::State& state, std::shared_ptr<Client> client) {
  Watcher w({}, std::move(client), std::make_shared<NoPods>());
  if (!w.SyncOnce()) state.SkipWithError("first pass failed");
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      if (!w.SyncOnce()) state.SkipWithError("pass failed");
    }
  }
  // A pass counts as 500 items: 100 passes are reported as 50,000 containers.
  state.SetItemsProcessed(state.iterations() * kContainers);
}

void BM_SyncOnceInProcess(benchmark::State& state) { Run(state, std::make_shared<MemoryClient>()); }

void BM_SyncOnceGRPC(benchmark::State& state) {
  // The process id keeps two runs on the same machine apart.
  const auto root = std::filesystem::temp_directory_path() / ("skerry_cri_bench_" + std::to_string(::getpid()));
  testing::FakeRuntime runtime((root / "run/containerd/containerd.sock").string());
  for (int i = 0; i < kContainers; ++i) runtime.Put(Make(i));
  ConnectOptions opts;
  // The client gets the root and not the socket's path, so the path below root must stay one that
  // it looks for.
  opts.root = root.string();
  auto client = NewCRIClient(opts);
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  Run(state, *client);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_SyncOnceInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncOnceGRPC)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
