#pragma once

// The TCP server of the network inputs: listens on one address, with TLS
// when configured, and runs one thread per connection that reads, splits the
// byte stream into frames at a delimiter and calls the frame callback with
// the frames of each read on that thread. There is no hand-over between
// threads: a slow callback holds up its own connection only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
#include "marram/inputsource/network.h"
#include "platform/net/net.h"

namespace marram::inputsource::tcp {

using keelson::common::cfgtype::ByteSize;

// Open connections when max_connections is 0 or less.
inline constexpr std::int64_t kDefaultMaxConnections = 1024;

// The settings of one server.
struct Config {
  std::string Host;
  std::chrono::nanoseconds Timeout = std::chrono::minutes(5);
  ByteSize MaxMessageSize{20 * 1024 * 1024};
  std::int64_t MaxConnections = 0;
  std::optional<keelson::common::transport::tlscommon::ServerConfig> TLS;

  // A host is required; the time-out and the frame size must be above zero.
  base::Status Validate() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Host", &Config::Host).Config("host"),
        base::Field("Timeout", &Config::Timeout).Config("timeout").Validate("nonzero,positive"),
        base::Field("MaxMessageSize", &Config::MaxMessageSize).Config("max_message_size"),
        base::Field("MaxConnections", &Config::MaxConnections).Config("max_connections"),
        base::Field("TLS", &Config::TLS).Config("ssl"),
    };
  }
};

// "max read buffer reached": more than max_message_size bytes were read
// since the last frame.
const base::Error& ErrMaxReadBuffer();
// "bufio.Scanner: token too long": a frame does not fit max_message_size.
const base::Error& ErrTooLong();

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
  virtual std::optional<Token> Split(std::string_view data, bool at_eof) const = 0;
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
  // empty".
  static base::Result<std::unique_ptr<Server>> New(const Config& config, SplitFuncPtr split, NetworkFunc callback);
  ~Server() override;

  // Listens and starts the accept thread; after a failed Start, Start tries
  // again.
  base::Status Start() override;
  // Closes the listener and every connection, and joins every thread the
  // server started. A callback in progress is waited for.
  void Stop() override;

  // The listening address ("127.0.0.1:port") while started.
  std::string Address() const;
  // Connections open now.
  std::size_t Clients() const;

 private:
  struct Client;

  Server(Config config, SplitFuncPtr split, NetworkFunc callback,
         std::shared_ptr<const keelson::common::transport::tlscommon::TLSConfig> tls);
  void Run();
  void RunClient(const std::shared_ptr<Client>& c);
  base::Status Handle(Client& c);
  // Waits for a free connection slot; false once stopping.
  bool AcquireSlot();
  void ReleaseSlot();
  void JoinFinished();

  const Config config_;
  const SplitFuncPtr split_;
  const NetworkFunc callback_;
  const std::shared_ptr<const keelson::common::transport::tlscommon::TLSConfig> tls_;
  const std::int64_t max_connections_;
  keelson::logp::Logger log_;

  std::mutex run_mu_;  // Start and Stop
  std::unique_ptr<platform::net::Listener> plain_;
  std::unique_ptr<keelson::outputs::transport::TLSListener> tls_listener_;
  std::thread accept_;
  std::atomic<bool> done_{false};

  mutable std::shared_mutex clients_mu_;
  std::map<const Client*, std::shared_ptr<Client>> clients_;
  std::vector<std::thread> finished_;

  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  std::int64_t open_ = 0;
  bool warned_cap_ = false;
};

}  // namespace marram::inputsource::tcp
