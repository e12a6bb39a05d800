#pragma once

// What network servers of the inputs share: the interface of a running
// server, the frame callback and what it learns about each frame.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net/net.h"

namespace marram::inputsource {

// TLS details of a connection, taken once its handshake is done.
struct TLSMetadata {
  std::string TLSVersion;
  std::string CipherSuite;
  std::string ServerName;
  // Each peer certificate's public key, DER SubjectPublicKeyInfo.
  std::vector<std::string> PeerCertificates;
};

struct NetworkMetadata {
  // Absent where the platform gives no peer address.
  std::optional<platform::net::Addr> RemoteAddr;
  // The frame was cut to the server's buffer.
  bool Truncated = false;
  // Absent for connections without TLS.
  std::optional<TLSMetadata> TLS;
};

// Called for every frame; data is valid only during the call.
using NetworkFunc = std::function<void(std::string_view data, const NetworkMetadata& metadata)>;

class Network {
 public:
  virtual ~Network() = default;
  virtual base::Status Start() = 0;
  // Stops accepting and reading and joins every thread the server started.
  virtual void Stop() = 0;
};

}  // namespace marram::inputsource
