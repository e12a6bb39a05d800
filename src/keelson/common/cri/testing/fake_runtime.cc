/*
 * Serves scripted container listings and statuses from an in-process gRPC server on a Unix socket.
 * Tests change the script through FakeRuntime's methods while gRPC threads read it in Service, so
 * both sides take the mutex held in Service. Changes are seen by the next call that gets the lock,
 * and the call counters let a test check how often it was asked. The server is up when the
 * constructor returns and is drained before the destructor ends.
 */
#include "keelson/common/cri/testing/fake_runtime.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "keelson/common/cri/api/api.grpc.pb.h"

namespace keelson::common::cri::testing {

std::map<std::string, std::string> PodLabels(const std::string& uid, const std::string& container,
                                             const std::string& pod, const std::string& ns) {
  // These are the label keys the watcher reads to tell which pod and container an entry belongs
  // to.
  return {{"io.kubernetes.pod.uid", uid},
          {"io.kubernetes.container.name", container},
          {"io.kubernetes.pod.name", pod},
          {"io.kubernetes.pod.namespace", ns}};
}

// Holds the script as well as the handlers; the handlers and FakeRuntime's methods take mu before
// touching the fields.
class FakeRuntime::Service final : public pb::RuntimeService::Service {
 public:
  grpc::Status ListContainers(grpc::ServerContext* ctx, const pb::ListContainersRequest*,
                              pb::ListContainersResponse* resp) override {
    std::unique_lock l(mu);
    // Counted before the delay and the scripted failure, so a test can see that a listing has
    // arrived while it is still being held.
    ++list_calls;
    if (delay.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + delay;
      // Waiting on cv releases mu, so the script can still be changed during a delay. Client
      // cancellation does not signal cv, hence the 10 ms polling; stopping ends the delay early so
      // that shutdown need not sit it out.
      while (!ctx->IsCancelled() && !stopping && std::chrono::steady_clock::now() < until) {
        cv.wait_for(l, std::chrono::milliseconds(10));
      }
    }
    // Checked after the delay, so a delayed listing can also fail, and a code set during the wait
    // takes effect.
    if (list_code != 0) return grpc::Status(static_cast<grpc::StatusCode>(list_code), "scripted listing failure");
    for (const auto& c : containers) {
      auto* out = resp->add_containers();
      out->set_id(c.id);
      // Sandbox and image reference are derived from the id: "c1" gives "sandbox-c1" and
      // "sha256:c1".
      out->set_pod_sandbox_id("sandbox-" + c.id);
      out->mutable_metadata()->set_name(c.labels.count("io.kubernetes.container.name")
                                            ? c.labels.at("io.kubernetes.container.name")
                                            : c.id);
      out->mutable_image()->set_image(c.image);
      out->set_image_ref("sha256:" + c.id);
      out->set_state(c.state);
      out->set_created_at(c.created_at);
      for (const auto& [k, v] : c.labels) (*out->mutable_labels())[k] = v;
    }
    return grpc::Status::OK;
  }

  grpc::Status ContainerStatus(grpc::ServerContext*, const pb::ContainerStatusRequest* req,
                               pb::ContainerStatusResponse* resp) override {
    std::lock_guard l(mu);
    ++status_calls;
    // A scripted failure is looked up before the container, so it also applies to an id that was
    // never put.
    if (auto f = status_code.find(req->container_id()); f != status_code.end()) {
      return grpc::Status(static_cast<grpc::StatusCode>(f->second), "scripted status failure");
    }
    for (const auto& c : containers) {
      if (c.id != req->container_id()) continue;
      auto* st = resp->mutable_status();
      st->set_id(c.id);
      st->set_state(c.state);
      st->set_created_at(c.created_at);
      st->mutable_image()->set_image(c.image);
      for (const auto& [cp, hp] : c.mounts) {
        auto* m = st->add_mounts();
        m->set_container_path(cp);
        m->set_host_path(hp);
      }
      st->set_log_path(c.log_path);
      for (const auto& [k, v] : c.labels) (*st->mutable_labels())[k] = v;
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "container \"" + req->container_id() + "\" not found");
  }

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<FakeContainer> containers;
  int list_code = 0;
  std::map<std::string, int> status_code;
  std::chrono::milliseconds delay{0};
  int list_calls = 0;
  int status_calls = 0;
};

FakeRuntime::FakeRuntime(std::string socket) : socket_(std::move(socket)), service_(std::make_unique<Service>()) {
  // Errors from preparing the path are ignored here; if the server then cannot start,
  // BuildAndStart returns null and the process aborts.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(socket_).parent_path(), ec);
  std::filesystem::remove(socket_, ec);
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
  // The builder does not take ownership, so service_ has to outlive server_. Declaring it first in
  // the class ensures that, as members are destroyed in reverse order.
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
  if (!server_) std::abort();
}

FakeRuntime::~FakeRuntime() {
  {
    // Set under mu so that a delayed listing cannot miss the change between testing stopping and
    // going to sleep.
    std::lock_guard l(service_->mu);
    service_->stopping = true;
  }
  service_->cv.notify_all();
  // Calls still running after one second are cancelled; Wait then returns once the handlers are
  // done with service_.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
}

void FakeRuntime::Put(FakeContainer c) {
  std::lock_guard l(service_->mu);
  // A known id is replaced in place, keeping its position in the listing. Putting "c1" again with
  // another state therefore models a state change, not a second container.
  for (auto& x : service_->containers) {
    if (x.id == c.id) {
      x = std::move(c);
      return;
    }
  }
  service_->containers.push_back(std::move(c));
}

void FakeRuntime::Remove(const std::string& id) {
  std::lock_guard l(service_->mu);
  std::erase_if(service_->containers, [&](const FakeContainer& c) { return c.id == id; });
}

void FakeRuntime::Clear() {
  std::lock_guard l(service_->mu);
  service_->containers.clear();
}

void FakeRuntime::FailList(int code) {
  std::lock_guard l(service_->mu);
  service_->list_code = code;
}

void FakeRuntime::FailStatus(const std::string& id, int code) {
  std::lock_guard l(service_->mu);
  // Zero must erase the entry: ContainerStatus tests for presence, so a stored 0 would return OK
  // with an empty response.
  if (code == 0) {
    service_->status_code.erase(id);
  } else {
    service_->status_code[id] = code;
  }
}

void FakeRuntime::DelayList(std::chrono::milliseconds d) {
  std::lock_guard l(service_->mu);
  // A listing already waiting keeps the end time it computed; the new delay applies to later ones.
  service_->delay = d;
}

int FakeRuntime::ListCalls() const {
  std::lock_guard l(service_->mu);
  return service_->list_calls;
}

int FakeRuntime::StatusCalls() const {
  std::lock_guard l(service_->mu);
  return service_->status_calls;
}

}  // namespace keelson::common::cri::testing
