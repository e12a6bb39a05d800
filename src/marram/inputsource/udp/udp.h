#pragma once

// The UDP server of the network inputs: one bound socket read by one
// thread. Datagrams are received a batch at a time into buffers reused from
// read to read, and each batch goes to the frame callback in one call (a
// datagram is a frame); a datagram larger than max_message_size is
// delivered cut, marked truncated. While the events read and not yet
// acknowledged hold max_unacked_size, datagrams are dropped and counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/cfgtype/bytesize.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/logline.h"
#include "marram/inputsource/budget.h"
#include "marram/inputsource/network.h"
#include "platform/net/net.h"

namespace marram::inputsource::udp {

using keelson::common::cfgtype::ByteSize;

// The socket's receive buffer when read_buffer is not given, or as much of
// it as the system allows: room for bursts of about a tenth of a second at
// a few hundred thousand datagrams a second while the reading thread waits
// for the pipeline.
inline constexpr std::int64_t kDefaultReadBuffer = 32 * 1024 * 1024;

struct Config {
  std::string Host;
  ByteSize MaxMessageSize{10240};
  std::chrono::nanoseconds Timeout = std::chrono::minutes(5);
  // Absent: kDefaultReadBuffer, as far as the system allows.
  std::optional<ByteSize> ReadBuffer;
  // The most bytes the input's events read and not yet acknowledged hold.
  std::optional<ByteSize> MaxUnackedSize;

  // A host is required; the frame size and a given read_buffer and
  // max_unacked_size must be above zero; so must the time-out, which only
  // paces the reading thread's wake-ups.
  base::Status Validate() const;
  // max_unacked_size, or its default.
  std::int64_t UnackedBudget() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Host", &Config::Host).Config("host"),
        base::Field("MaxMessageSize", &Config::MaxMessageSize).Config("max_message_size"),
        base::Field("Timeout", &Config::Timeout).Config("timeout").Validate("nonzero,positive"),
        base::Field("ReadBuffer", &Config::ReadBuffer).Config("read_buffer"),
        base::Field("MaxUnackedSize", &Config::MaxUnackedSize).Config("max_unacked_size"),
    };
  }
};

class Server final : public Network {
 public:
  // Opens nothing yet. budget: what the callback hands to the pipeline,
  // limited here to max_unacked_size; none bounds nothing.
  Server(Config config, NetworkFunc callback, BudgetPtr budget = nullptr);
  ~Server() override;

  // Binds the socket, sets its receive buffer and starts the reading
  // thread; a socket whose receive buffer cannot be set is closed again.
  base::Status Start() override;
  // Signals the reading thread, joins it, then closes the socket.
  void Stop() override;

  // Adds the budget's counts under reg.
  void AddMetrics(keelson::monitoring::Registry& reg) const override;

  // The bound address while started.
  std::string Address() const;

 private:
  void Run();

  const Config config_;
  const NetworkFunc callback_;
  const BudgetPtr unacked_;
  keelson::logp::Logger log_;
  keelson::reader::LogThrottle cut_throttle_;
  keelson::reader::LogThrottle drop_throttle_;
  std::mutex run_mu_;
  std::unique_ptr<platform::net::PacketConn> conn_;
  std::thread reader_;
  std::atomic<bool> done_{false};
};

}  // namespace marram::inputsource::udp
