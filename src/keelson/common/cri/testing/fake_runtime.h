#pragma once

// Tests and benchmarks only: a container runtime stand-in serving the
// runtime service (ListContainers, ContainerStatus) over gRPC on a Unix
// socket, with scripted containers, failures and delays; it counts calls.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/common/cri/client.h"

namespace grpc {
class Server;
}

namespace keelson::common::cri::testing {

struct FakeContainer {
  std::string id;
  std::string image = "busybox:1";
  pb::ContainerState state = pb::CONTAINER_RUNNING;
  std::int64_t created_at = 0;  // ns since the epoch
  std::map<std::string, std::string> labels;
  std::vector<std::pair<std::string, std::string>> mounts;  // container path, host path
  std::string log_path;
};

// Runtime labels of a pod's container.
std::map<std::string, std::string> PodLabels(const std::string& uid, const std::string& container,
                                             const std::string& pod = "pod", const std::string& ns = "default");

class FakeRuntime {
 public:
  explicit FakeRuntime(std::string socket);
  ~FakeRuntime();
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  const std::string& Socket() const { return socket_; }
  void Put(FakeContainer c);
  void Remove(const std::string& id);
  void Clear();
  // grpc status code of every listing (0: answer normally).
  void FailList(int code);
  // grpc status code of the status call for id (0: answer normally).
  void FailStatus(const std::string& id, int code);
  void DelayList(std::chrono::milliseconds d);
  int ListCalls() const;
  int StatusCalls() const;

  class Service;

 private:
  std::string socket_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace keelson::common::cri::testing
