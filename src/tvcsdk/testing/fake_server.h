#pragma once

// Test fixtures of the cloud client and of the outputs built on it: an
// in-process HTTP(S) server with scripted replies that records every request
// as it arrived, and an independent checker of v1 signatures written in
// Python (/usr/bin/python3 with hmac and hashlib).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tls/tls.h"

namespace httplib {
class Server;
}

namespace tvcsdk::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Received {
  std::string method;
  std::string path;   // as sent, percent-encoding kept
  std::string query;  // the raw query text
  HeaderLines headers;  // names as sent
  std::string body;
  int connection = 0;  // 1 for the first connection the server accepted, 2 for the next, ...
  // Set when the server checks signatures: empty when the checker accepted
  // the request, else its reason.
  std::optional<std::string> signature_error;

  // The first value, the name matched without regard to case.
  std::string Header(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderLines headers;
  std::chrono::milliseconds delay{0};  // before answering
  bool drop = false;                   // close the connection without an answer
  // Send this many body bytes, then hold the rest back for stall.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  // The body one byte at a time, this far apart.
  std::optional<std::chrono::milliseconds> trickle;
  // Announce the whole body, send this many bytes of it, close.
  std::optional<std::size_t> cut_after;

  static Reply Status(int status, std::string body = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  Reply& Type(std::string t) {
    content_type = std::move(t);
    return *this;
  }
  Reply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& Delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& Drop() {
    drop = true;
    return *this;
  }
  Reply& Stall(std::size_t after, std::chrono::milliseconds d) {
    stall_after = after;
    stall = d;
    return *this;
  }
  Reply& Trickle(std::chrono::milliseconds every) {
    trickle = every;
    return *this;
  }
  Reply& Cut(std::size_t after) {
    cut_after = after;
    return *this;
  }
};

// The v1 checker process, started once and fed one request per line.
class SignatureChecker {
 public:
  SignatureChecker();
  ~SignatureChecker();
  SignatureChecker(const SignatureChecker&) = delete;
  SignatureChecker& operator=(const SignatureChecker&) = delete;

  // Empty when the signature holds for one of secrets (access key to secret
  // key) at now (seconds; 0: the checker's clock), else the reason.
  std::string Check(const Received& r, const std::map<std::string, std::string>& secrets, std::int64_t now = 0);

 private:
  std::mutex mu_;
  int to_ = -1;
  int from_ = -1;
  int pid_ = -1;
  std::string pending_;
};

class FakeServer {
 public:
  enum class Scheme { kHTTPS, kHTTP };
  using Handler = std::function<Reply(const Received&)>;

  // Listens on 127.0.0.1 at a free port; HTTPS with the certificate of the
  // test CA (CAPool()), made at test time.
  explicit FakeServer(Scheme scheme = Scheme::kHTTPS);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:P" and "https://127.0.0.1:P".
  std::string Host() const;
  std::string Endpoint() const;

  // The test CA, which issued the server's certificate (DNS localhost, IP
  // 127.0.0.1 and ::1), as a pool and as a PEM file.
  static std::shared_ptr<platform::tls::CertPool> CAPool();
  static std::string CAFile();

  // Replies given one per request in this order; once they are used up,
  // the default reply (200 with an empty body unless set).
  void Script(std::vector<Reply> replies);
  void SetDefault(Reply reply);
  // Answers every request itself (queue and default unused).
  void SetHandler(Handler handler);
  // Checks the v1 signature of every request against these key pairs and
  // notes the result in the record.
  void CheckSignatures(std::map<std::string, std::string> secrets);

  std::vector<Received> Requests() const;
  // false: requests are answered but not kept (benchmarks).
  void RecordRequests(bool on);
  std::size_t Connections() const;
  void Clear();

 private:
  void Serve(const void* req, void* res);
  Reply Next(const Received& r);
  void Hold(std::chrono::milliseconds d);
  void Drop(const void* req);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::deque<Reply> script_;
  Reply default_;
  Handler handler_;
  std::vector<Received> requests_;
  bool record_ = true;
  std::map<int, int> connections_;  // client port -> connection ordinal
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<SignatureChecker> checker_;
};

// `tinyproxy` on a free loopback port until destroyed, allowing CONNECT to
// any port, with its log in a file.
class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace tvcsdk::testing
