#pragma once

// The container runtime client: the runtime service of the container
// runtime interface (v1alpha2) over gRPC on one of the node's Unix sockets
// below the host root, and the process-wide kind of the runtime it reached.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/cri/api/api.pb.h"

namespace keelson::common::cri {

namespace pb = ::runtime::v1alpha2;

inline constexpr std::string_view kHostRoot = "/skerry_host";
// The dial time-out of one socket.
inline constexpr std::chrono::seconds kTimeout{10};

// The kind of the runtime last connected to ("docker", "containerd",
// "crio"); empty until a connection succeeded.
std::string CriKind();
void SetCriKind(std::string kind);
// Called with every kind SetCriKind stores (the log input keeps its own
// copy); empty removes it.
void OnCriKind(std::function<void(const std::string&)> hook);

struct SocketEntry {
  std::string path;
  std::string kind;
};
// The six sockets below root, in the order they are tried: dockershim,
// containerd, crio, each under /var/run before /run.
std::vector<SocketEntry> DefaultUnixAddrs(std::string_view root = kHostRoot);

using Deadline = std::chrono::system_clock::time_point;

class Client {
 public:
  virtual ~Client() = default;
  // Both calls end at the deadline or when stop rises.
  virtual base::Result<pb::ContainerStatusResponse> ContainerStatus(const pb::ContainerStatusRequest& req,
                                                                    Deadline deadline, std::stop_token stop) = 0;
  virtual base::Result<pb::ListContainersResponse> ListContainers(const pb::ListContainersRequest& req,
                                                                  Deadline deadline, std::stop_token stop) = 0;
  // Closes the connection; later calls fail.
  virtual void Close() = 0;
};

struct ConnectOptions {
  std::string root = std::string(kHostRoot);
  std::chrono::milliseconds timeout = kTimeout;
  std::vector<SocketEntry> sockets;  // empty: DefaultUnixAddrs(root)
};

// The client over the first socket that connects; a missing socket file
// fails at once. Logs "connected to %v" and sets the kind.
base::Result<std::shared_ptr<Client>> NewCRIClient(const ConnectOptions& opts = {});

}  // namespace keelson::common::cri
