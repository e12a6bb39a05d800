#pragma once

// What network servers of the inputs share: the interface of a running
// server, the frame callback and what it learns about each frame.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/monitoring/registry.h"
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

// One frame and what its server knows of it.
struct Frame {
  std::string_view data;
  const NetworkMetadata* metadata = nullptr;
  // Its event's estimate, as the server reserved it in the input's budget
  // (Budget::Estimate), for the input to charge; 0 without a budget.
  std::int64_t bytes = 0;
};

// Called with the frames at hand, in order: those found in one read of a
// connection, or one batch of datagrams; at most kMaxFramesPerCall at once.
// A burst handed over whole can be published under one lock. Frames and
// their metadata are valid only during the call.
using NetworkFunc = std::function<void(std::span<const Frame> frames)>;
inline constexpr std::size_t kMaxFramesPerCall = 512;

// A callback that takes the frames one by one.
inline NetworkFunc EachFrame(std::function<void(std::string_view data, const NetworkMetadata& metadata)> fn) {
  return [fn = std::move(fn)](std::span<const Frame> frames) {
    for (const Frame& f : frames) fn(f.data, *f.metadata);
  };
}

class Network {
 public:
  virtual ~Network() = default;
  virtual base::Status Start() = 0;
  // Stops accepting and reading and joins every thread the server started.
  virtual void Stop() = 0;
  // Adds what the server counts about its peers to reg, for its owner to
  // publish; reg is the owner's to remove.
  virtual void AddMetrics(keelson::monitoring::Registry& reg) const { (void)reg; }
};

}  // namespace marram::inputsource
