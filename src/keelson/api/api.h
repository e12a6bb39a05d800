#pragma once

// The HTTP stats endpoint: the monitoring namespaces as JSON ("/" info,
// "/state", "/stats", "/dataset") and the Prometheus exposition at
// "/metrics", for local tools.
//
// One thread serves every connection, so a client that is slow to send its
// request holds up no other: each request must arrive within a few seconds,
// and at the connection cap the client longest without a whole request
// makes room for a new one.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "keelson/common/config.h"

namespace keelson::api {

// The `http` section.
struct Config {
  bool Enabled = false;
  std::string Host = "localhost";
  std::int64_t Port = 5066;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Enabled", &Config::Enabled).Config("enabled"),
        base::Field("Host", &Config::Host).Config("host"),
        base::Field("Port", &Config::Port).Config("port"),
    };
  }
};

// The answer of one route, for the server and for tests without a socket.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
};
// path without the query; pretty when the query holds the key "pretty".
Response Handle(std::string_view path, bool pretty);

// The process figures and the scrape count that "/metrics" adds to the
// process registry's exposition.
std::string ProcessMetricsText();

class Server {
 public:
  explicit Server(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends serving, whatever the clients do, and joins the server thread.
  void Stop();
  // The bound port once listening (0 before, or when binding failed).
  int Port() const;
  // Waits until the server listens or has given up; true when it listens.
  bool WaitListening() const;

 private:
  void Run();

  const Config cfg_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  struct Ready;
  std::unique_ptr<Ready> ready_;
  std::thread thread_;
};

// Reads the section over the defaults (a read error is ignored and the
// endpoint starts with what was read), logs "Starting stats endpoint" and
// starts serving on a thread of its own. Listening and serving errors are
// logged; they never stop the agent.
std::unique_ptr<Server> Start(const common::Config& section);

}  // namespace keelson::api
