#pragma once

// The client side of the lumberjack protocol, version 2, over a connection
// its owner has opened: a window of events goes out as one burst of frames
// ("2W" count, then "2J" data frames or one "2C" zlib stream holding them)
// and the server acknowledges with "2A" frames carrying how many of the
// window's events it has taken.
//
// Client writes windows and reads ACKs; SyncClient waits for the ACKs of
// each window; AsyncClient writes on and hands each window's ACKs to a
// callback run by its own thread ("lumberjack-ack").

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/publisher/event.h"
#include "platform/net/net.h"

namespace windlass::client::v2 {

using Event = keelson::publisher::Event;
using ConnPtr = platform::net::ConnPtr;

inline constexpr std::string_view codeWindowSize = "2W";
inline constexpr std::string_view codeCompressed = "2C";
inline constexpr std::string_view codeJSONDataFrame = "2J";
inline constexpr std::string_view empty4{"\0\0\0\0", 4};

// "lumberjack protocol error": the server answered with another frame than
// an ACK.
const base::Error& ErrProtocolError();

// The bytes of one event; they may live in the encoder's own buffer until
// its next call, since they are copied at once.
using jsonEncoder = std::function<base::Result<std::string_view>(const Event& event)>;

struct options {
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  jsonEncoder encoder;
  int compressLvl = 0;
};

using Option = std::function<base::Status(options&)>;
Option JSONEncoder(jsonEncoder f);
// "timeouts must not be negative" for d below 0.
Option Timeout(std::chrono::nanoseconds d);
// "compression level must be within 0 and 9" outside 0..9.
Option CompressionLevel(int l);

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> NewWithConn(ConnPtr conn, std::span<const Option> opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes one window under one write deadline; nothing is written when an
  // event cannot be encoded. An empty list writes nothing.
  base::Status Send(std::span<const Event> events);
  // One ACK frame, under a fresh read deadline.
  base::Result<std::uint32_t> ReceiveACK();
  // Reads ACKs until one reaches count: (count, none) when it is count,
  // (count, "invalid sequence number received ...") when it is beyond.
  std::pair<std::uint32_t, std::optional<base::Error>> AwaitACK(std::uint32_t count);
  base::Status Close();

  const ConnPtr& conn() const { return conn_; }

 private:
  Client(ConnPtr conn, options opts) : conn_(std::move(conn)), opts_(std::move(opts)) {}
  base::Status serialize(std::string& out, std::span<const Event> events);
  base::Status compress(std::string_view plain);

  ConnPtr conn_;
  options opts_;
  std::string wb_;       // the window as written
  std::string scratch_;  // the data frames before compression
  z_stream zs_{};
  bool zsOpen_ = false;
};

class SyncClient {
 public:
  static base::Result<std::unique_ptr<SyncClient>> NewSyncClientWithConn(ConnPtr conn,
                                                                         std::span<const Option> opts = {});
  // The acknowledged count; (0, error) when the window could not be written.
  std::pair<std::uint32_t, std::optional<base::Error>> Send(std::span<const Event> events);
  base::Status Close() { return cl_->Close(); }

 private:
  explicit SyncClient(std::unique_ptr<Client> cl) : cl_(std::move(cl)) {}
  std::unique_ptr<Client> cl_;
};

// seq: how many of the window's events were acknowledged; err: the failure.
using AsyncSendCallback = std::function<void(std::uint32_t seq, const std::optional<base::Error>& err)>;

struct ackMessage {
  AsyncSendCallback cb;
  std::uint32_t seq = 0;
  std::optional<base::Error> err;
};

class AsyncClient {
 public:
  // Its queue holds inflight windows (0: each hand-over waits for the ACK
  // thread).
  static base::Result<std::unique_ptr<AsyncClient>> NewAsyncClientWithConn(ConnPtr conn, std::size_t inflight,
                                                                           std::span<const Option> opts = {});
  // Joins the ACK thread without closing the connection.
  ~AsyncClient();

  // Writes the window and queues its callback; a window that could not be
  // written gets (0, error) through the queue too. After Close or Release,
  // fails with "client is not connected" and calls cb with that at once.
  base::Status Send(AsyncSendCallback cb, std::span<const Event> events);
  // Closes the connection, which ends a read of the ACK thread; then closes
  // the queue and joins the thread. Every callback has run when it returns.
  base::Status Close();
  // Closes the queue and joins the thread, leaving the connection open, for
  // an instance whose connection another one goes on using.
  void Release();

 private:
  AsyncClient(std::unique_ptr<Client> cl, std::size_t inflight);
  void ackLoop();
  void stopQueue();

  std::unique_ptr<Client> cl_;
  keelson::common::chan::Chan<ackMessage> ch_;
  // Serialises Send with closing the queue: a Send waiting to queue its
  // window is freed by the ACK thread's drain before the queue closes.
  std::mutex mu_;
  bool closed_ = false;
  std::once_flag joined_;
  std::thread ack_;
};

inline base::Result<std::unique_ptr<Client>> NewWithConn(ConnPtr conn, std::span<const Option> opts = {}) {
  return Client::NewWithConn(std::move(conn), opts);
}
inline base::Result<std::unique_ptr<SyncClient>> NewSyncClientWithConn(ConnPtr conn,
                                                                       std::span<const Option> opts = {}) {
  return SyncClient::NewSyncClientWithConn(std::move(conn), opts);
}
inline base::Result<std::unique_ptr<AsyncClient>> NewAsyncClientWithConn(ConnPtr conn, std::size_t inflight,
                                                                         std::span<const Option> opts = {}) {
  return AsyncClient::NewAsyncClientWithConn(std::move(conn), inflight, opts);
}

}  // namespace windlass::client::v2
