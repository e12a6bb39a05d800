#pragma once

// The TCP server of the network inputs: listens on one address, with TLS
// when configured, and runs one thread per connection that reads, splits the
// byte stream into frames at a delimiter and calls the frame callback with
// the frames of each read on that thread. There is no hand-over between
// threads: a slow callback holds up its own connection only.
//
// Peers cannot make it hold more than they are allowed: a connection keeps
// 4 KiB of its own, and what frames not yet complete take beyond that comes
// from one budget for the whole server (max_pending_size) and goes back to
// the system when the frame is done. A connection whose reads keep filling
// its buffer reads 64 KiB at a time instead, into one of four such buffers
// the server keeps for all its connections, until a read finds less than
// 4 KiB waiting. A frame over max_message_size, or one
// the budget cannot hold, closes its connection. At the built-in connection
// cap the connection its sender has kept idle longest makes room for a new
// one; a connection waiting for the pipeline is not idle, and when every
// connection waits the new one is refused.
//
// Complete frames become events, which the server's budget of unacknowledged
// bytes bounds (max_unacked_size): a connection reserves a burst's estimate
// (the budget's estimate of each frame, which the input charges as it is)
// before it hands the burst over, and one that finds the budget spent stops
// reading (in the middle of a frame, before its next read; else once its
// next read brought frames) until acknowledgements give room back, or the
// server stops. However many connections wait, what is held passes the
// limit by one burst at most, and they are served in the order they began
// to wait.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/cfgtype/bytesize.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/transport/transport.h"
#include "keelson/reader/logline.h"
#include "marram/inputsource/budget.h"
#include "marram/inputsource/network.h"
#include "platform/net/net.h"

namespace marram::inputsource::tcp {

using keelson::common::cfgtype::ByteSize;

// Open connections when max_connections is 0 or less.
inline constexpr std::int64_t kDefaultMaxConnections = 1024;
// The budget of frames pending on all connections when max_pending_size is
// not given (or max_message_size, when that is larger).
inline constexpr std::int64_t kDefaultMaxPendingSize = 64 * 1024 * 1024;

// The settings of one server.
struct Config {
  std::string Host;
  std::chrono::nanoseconds Timeout = std::chrono::minutes(5);
  ByteSize MaxMessageSize{20 * 1024 * 1024};
  std::int64_t MaxConnections = 0;
  // The most bytes all connections together hold for frames not yet
  // complete, beyond the 4 KiB each keeps of its own.
  std::optional<ByteSize> MaxPendingSize;
  // The most bytes the input's events read and not yet acknowledged hold.
  std::optional<ByteSize> MaxUnackedSize;
  std::optional<keelson::common::transport::tlscommon::ServerConfig> TLS;

  // A host is required; the time-out and the frame size must be above zero;
  // a given max_pending_size must hold at least one frame of
  // max_message_size; a given max_unacked_size must be above zero.
  base::Status Validate() const;
  // max_pending_size, or its default.
  std::int64_t PendingBudget() const;
  // max_unacked_size, or its default.
  std::int64_t UnackedBudget() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Host", &Config::Host).Config("host"),
        base::Field("Timeout", &Config::Timeout).Config("timeout").Validate("nonzero,positive"),
        base::Field("MaxMessageSize", &Config::MaxMessageSize).Config("max_message_size"),
        base::Field("MaxConnections", &Config::MaxConnections).Config("max_connections"),
        base::Field("MaxPendingSize", &Config::MaxPendingSize).Config("max_pending_size"),
        base::Field("MaxUnackedSize", &Config::MaxUnackedSize).Config("max_unacked_size"),
        base::Field("TLS", &Config::TLS).Config("ssl"),
    };
  }
};

// "bufio.Scanner: token too long": a frame does not fit max_message_size.
const base::Error& ErrTooLong();
// "frames pending on all connections reached max_pending_size": the budget
// cannot hold a frame that needs more room.
const base::Error& ErrPendingBudget();

// Finds frames in a stream. Both built-in splitters drop the delimiter; at
// the end of the stream the bytes after the last delimiter form a last
// frame.
class SplitFunc {
 public:
  virtual ~SplitFunc() = default;
  struct Token {
    std::size_t advance = 0;  // bytes consumed: the frame and its delimiter
    std::size_t length = 0;   // bytes of the frame itself
  };
  // The first frame of data, or nothing when data holds no complete frame.
  // searched: how many leading bytes of data are known to end no frame. The
  // caller starts it at 0 for each frame and keeps it while data only grows
  // at its end; when no frame is found it is set past what was searched, so
  // a frame that arrives in many pieces is searched once.
  virtual std::optional<Token> Split(std::string_view data, bool at_eof, std::size_t& searched) const = 0;
};
using SplitFuncPtr = std::shared_ptr<const SplitFunc>;

// Frames end at LF; one CR before it is dropped as well.
SplitFuncPtr ScanLines();
// Frames end at the delimiter bytes (one or more); no CR handling.
SplitFuncPtr FactoryDelimiter(std::string delimiter);

class Server final : public Network {
 public:
  // Loads the TLS settings (absent or disabled "ssl": plain TCP); opens
  // nothing yet. A missing split function fails with "SplitFunc can't be
  // empty". builtin_cap: the connections open at once when max_connections
  // is 0 or less (tests give a small one). budget: what the callback hands
  // to the pipeline, limited here to max_unacked_size; none bounds nothing.
  static base::Result<std::unique_ptr<Server>> New(const Config& config, SplitFuncPtr split, NetworkFunc callback,
                                                   std::int64_t builtin_cap = kDefaultMaxConnections,
                                                   BudgetPtr budget = nullptr);
  ~Server() override;

  // Listens and starts the accept thread; after a failed Start, Start tries
  // again.
  base::Status Start() override;
  // Closes the listener and every connection, and joins every thread the
  // server started. A callback in progress is waited for.
  void Stop() override;

  // Adds under reg: "frames_too_large", "pending_budget_spent" and
  // "connections_evicted" (connections closed for each reason) and
  // "pending_bytes" (what frames not yet complete hold now).
  void AddMetrics(keelson::monitoring::Registry& reg) const override;

  // The listening address ("127.0.0.1:port") while started.
  std::string Address() const;
  // Connections open now.
  std::size_t Clients() const;
  // Connections waiting for the pipeline now: for room in the unacked
  // budget, or in the frame callback.
  std::size_t WaitingClients() const;
  // Bytes taken from the budget now.
  std::int64_t PendingBytes() const;
  // Bytes the larger read buffers of busy connections hold now.
  std::int64_t BusyBytes() const;

 private:
  struct Client;
  struct Counters;

  Server(Config config, SplitFuncPtr split, NetworkFunc callback,
         std::shared_ptr<const keelson::common::transport::tlscommon::TLSConfig> tls, std::int64_t builtin_cap,
         BudgetPtr budget);
  void Run();
  void RunClient(const std::shared_ptr<Client>& c);
  base::Status Handle(Client& c);
  // Waits for a free connection slot; false once stopping.
  bool AcquireSlot();
  enum class Admission { kAdmitted, kRefused, kStopping };
  // At the built-in cap, closes the connection its sender has kept idle
  // longest and waits until it is gone; then takes a slot for fresh. A
  // connection waiting for the pipeline is never closed: when every one is,
  // fresh is refused.
  Admission MakeRoom(const Client& fresh);
  void ReleaseSlot();
  void JoinFinished();
  // Gives the allocator's free memory back to the system, at most once a
  // second for the server.
  void GiveBackFreeMemory();
  // Takes up to want bytes (whole pages) from the budget, at least least;
  // 0 when the budget has less left.
  std::int64_t TakeBudget(std::int64_t want, std::int64_t least);
  void GiveBudget(std::int64_t n);
  // One of the larger read buffers, or -1 when all are in use.
  int TakeBusy();
  void GiveBusy(int i);

  const Config config_;
  const SplitFuncPtr split_;
  const NetworkFunc callback_;
  const std::shared_ptr<const keelson::common::transport::tlscommon::TLSConfig> tls_;
  const std::int64_t max_connections_;
  // Connections at the cap make room for new ones (the built-in cap); a
  // configured max_connections makes new ones wait instead.
  const bool evict_at_cap_;
  const std::int64_t budget_;
  std::atomic<std::int64_t> budget_left_;
  const std::unique_ptr<Counters> counters_;
  const BudgetPtr unacked_;
  keelson::logp::Logger log_;
  keelson::reader::LogThrottle too_large_log_;
  keelson::reader::LogThrottle budget_log_;
  keelson::reader::LogThrottle evict_log_;
  keelson::reader::LogThrottle refuse_log_;

  std::mutex run_mu_;  // Start and Stop
  std::unique_ptr<platform::net::Listener> plain_;
  std::unique_ptr<keelson::outputs::transport::TLSListener> tls_listener_;
  std::thread accept_;
  std::atomic<bool> done_{false};
  // Ends connections' waits for room in unacked_.
  std::stop_source stop_;

  mutable std::shared_mutex clients_mu_;
  std::map<const Client*, std::shared_ptr<Client>> clients_;
  std::vector<std::thread> finished_;

  // The larger read buffers of busy connections: made at first use, kept
  // for the server's life.
  static constexpr std::size_t kBusyBuffers = 4;
  mutable std::mutex busy_mu_;
  std::array<std::unique_ptr<char[]>, kBusyBuffers> busy_bufs_;
  std::uint32_t busy_used_ = 0;

  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  std::int64_t open_ = 0;
  // When the allocator's free memory was last given back (steady ticks).
  std::atomic<std::int64_t> released_at_{0};
};

}  // namespace marram::inputsource::tcp
