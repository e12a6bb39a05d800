/*
 * Gives tests their local peers: an HTTP or HTTPS server on the loopback address that plays
 * prepared replies, a Python child that checks signatures, and a tinyproxy child. Each request is
 * copied into a Received, checked if secrets were set, recorded, and then answered by the handler,
 * the script or the default reply, which may be delayed, dropped, trickled, cut or stalled. One
 * mutex guards the server's shared state and is released while the checker, a handler or a content
 * provider does its work. On shutdown the stopping flag is raised first, so replies that are being
 * held end early.
 */
#include "tvcsdk/testing/fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>

#include "platform/net/net.h"
#include "platform/thread.h"
#include "platform/tls/testing.h"

namespace tvcsdk::testing {

namespace {

bool Fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// What httplib adds to the received headers itself.
bool Synthetic(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  // Other socket kinds give -1, which never equals the port of a running server.
  return -1;
}

// The descriptors of the connections accepted on local_port (from
// remote_port only, unless it is -1): the plain server does not hand them
// to handlers.
std::vector<int> FindConnections(int local_port, int remote_port) {
  std::vector<int> found;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // Fails for the listening socket, which has no peer, so accepted connections remain. A client
    // in the same process has the server's port as its peer port, not its local one, and is not
    // matched.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (PortOf(local) == local_port && (remote_port == -1 || PortOf(peer) == remote_port)) found.push_back(fd);
  }
  ::closedir(d);
  return found;
}

bool WriteAll(int fd, std::string_view s) {
  // A write may take part of the data; the rest goes out in the next round.
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fixtures fail loudly: a test cannot go on without its peer.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fixture: %s\n", what);
  std::abort();
}

}  // namespace

// Gives the first match. A missing header and an empty one both come back as an empty string;
// HeaderCount tells them apart.
std::string Received::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (Fold(n, name)) return v;
  }
  return {};
}

std::size_t Received::HeaderCount(std::string_view name) const {
  std::size_t c = 0;
  for (const auto& h : headers) c += Fold(h.first, name) ? 1 : 0;
  return c;
}

SignatureChecker::SignatureChecker() {
  int in[2], out[2];
  // With close-on-exec the child keeps just the two copies dup2 makes, which lose the flag.
  // Otherwise it would hold the write end of its own input and never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Fatal("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execl("/usr/bin/python3", "python3", TVCSDK_V1CHECK_PY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

SignatureChecker::~SignatureChecker() {
  ::close(to_);
  ::close(from_);
  // Comes after the pipes are closed, since a child reading its input sees the end only then; it
  // also keeps the child from staying a zombie.
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

// Sends one line of JSON and reads one line back. An empty result means the signature was
// accepted; anything else is the reason, or a text starting with "checker:" when the exchange
// itself failed.
std::string SignatureChecker::Check(const Received& r, const std::map<std::string, std::string>& secrets,
                                    std::int64_t now) {
  nlohmann::json headers = nlohmann::json::array();
  // An array of pairs keeps the order and the repeated names, which a JSON object would lose.
  for (const auto& [n, v] : r.headers) headers.push_back({n, v});
  const nlohmann::json req = {{"method", r.method}, {"path", r.path},       {"query", r.query},
                              {"headers", headers},  {"secrets", secrets}, {"now", now}};
  // Held across the question and its answer, because requests are served on many threads and an
  // answer carries nothing that says whose it is.
  std::lock_guard lock(mu_);
  // The replace handler stands in for bytes that are not UTF-8, on which dump would otherwise
  // throw. Newlines inside strings are escaped, so the one added here ends the message.
  if (!WriteAll(to_, req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
    return "checker: cannot write to the checker";
  }
  for (;;) {
    // A read may bring half a line or more than one, so bytes past the newline stay in pending_
    // for the next call.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      const std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // Parsing without exceptions: bad input gives a discarded value, tested on the next line.
      const auto answer = nlohmann::json::parse(line, nullptr, false);
      if (answer.is_discarded()) return "checker: unreadable answer " + line;
      if (answer.value("ok", false)) return {};
      return answer.value("reason", std::string("checker: no reason"));
    }
    char buf[4096];
    const ssize_t n = ::read(from_, buf, sizeof(buf));
    if (n <= 0) return "checker: the checker ended";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::shared_ptr<platform::tls::CertPool> FakeServer::CAPool() {
  // A static local is built once even when several threads ask first, so all callers share one
  // pool.
  static const std::shared_ptr<platform::tls::CertPool> pool = [] {
    auto p = std::make_shared<platform::tls::CertPool>();
    std::ifstream in(CAFile());
    std::stringstream ss;
    ss << in.rdbuf();
    for (const auto& c : platform::tls::ParseCertificatesPEM(ss.str())) p->Add(c);
    return p;
  }();
  return pool;
}

std::string FakeServer::CAFile() { return (platform::tls::testing::MakeCerts() / "ca.pem").string(); }

FakeServer::FakeServer(Scheme scheme) : scheme_(scheme) {
  // A dropped connection must not end the test when the server writes to it.
  ::signal(SIGPIPE, SIG_IGN);
  if (scheme == Scheme::kHTTPS) {
    const auto dir = platform::tls::testing::MakeCerts();
    const std::string chain = (dir / "chain.pem").string(), key = (dir / "leaf.key").string();
    // Returning false leaves the server invalid, which the is_valid test below turns into an
    // abort.
    server_ = std::make_unique<httplib::SSLServer>([chain, key](SSL_CTX& ctx) {
      return SSL_CTX_use_certificate_chain_file(&ctx, chain.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
    });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) Fatal("fake server: invalid TLS setup");
  // A connection occupies a thread while it is open, and held replies occupy theirs for longer, so
  // the pool is large. httplib takes ownership of the pointer.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_tcp_nodelay(true);  // answers go out in several writes
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(2);
  server_->set_read_timeout(30);
  server_->set_write_timeout(30);
  const auto h = [this](const httplib::Request& req, httplib::Response& res) { Serve(&req, &res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Patch(".*", h);
  server_->Delete(".*", h);
  server_->Options(".*", h);
  // Binding happens before the thread starts, so the port is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) Fatal("fake server: cannot bind");
  thread_ = std::thread([this] {
    platform::SetThreadName("tvcsdk-fake");
    server_->listen_after_bind();
  });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a Hold that has just tested the flag cannot miss the notification.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  // Connections the clients keep open would hold the server's threads for
  // its keep-alive time.
  for (const int fd : FindConnections(port_, -1)) ::shutdown(fd, SHUT_RDWR);
  // Can return only once the listener was stopped and the open connections were shut down, hence
  // the order above.
  thread_.join();
}

std::string FakeServer::Host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeServer::Endpoint() const {
  return std::string(scheme_ == Scheme::kHTTPS ? "https://" : "http://") + Host();
}

void FakeServer::Script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  // Replaces whatever was left of an earlier script.
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void FakeServer::SetDefault(Reply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

void FakeServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  // A handler takes precedence over the script and the default; an empty one brings them back.
  handler_ = std::move(handler);
}

void FakeServer::CheckSignatures(std::map<std::string, std::string> secrets) {
  std::lock_guard lock(mu_);
  secrets_ = std::move(secrets);
  // The child is started once and kept; later calls change the secrets alone. Serve can therefore
  // use its pointer after releasing the lock.
  if (!checker_) checker_ = std::make_unique<SignatureChecker>();
}

void FakeServer::RecordRequests(bool on) {
  std::lock_guard lock(mu_);
  record_ = on;
}

std::vector<Received> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeServer::Connections() const {
  std::lock_guard lock(mu_);
  // Counts the distinct client ports seen since the start; Clear does not reset it.
  return connections_.size();
}

void FakeServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
  script_.clear();
}

Reply FakeServer::Next(const Received& r) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (!handler_) {
      if (script_.empty()) return default_;
      Reply next = std::move(script_.front());
      script_.pop_front();
      return next;
    }
    // Copied so that it runs without the lock and may itself call methods that take it, such as
    // Script.
    handler = handler_;
  }
  return handler(r);
}

void FakeServer::Hold(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Waits out the delay unless the server is stopping, so a long stall does not hold up the
  // destructor.
  stopping_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeServer::Drop(const void* request) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  // A TLS request carries its connection, which leads to the descriptor. A plain one has to be
  // found by its pair of ports.
  if (req.ssl) {
    ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
    return;
  }
  for (const int fd : FindConnections(port_, req.remote_port)) ::shutdown(fd, SHUT_RDWR);
}

void FakeServer::Serve(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  Received r;
  r.method = req.method;
  // Split from the raw target, so the escapes stay as sent: "/b/o?x=1" gives "/b/o" and "x=1".
  // Without a question mark the whole target is the path.
  const auto q = req.target.find('?');
  r.path = req.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  for (const auto& [n, v] : req.headers) {
    if (!Synthetic(n)) r.headers.emplace_back(n, v);
  }
  r.body = req.body;
  std::map<std::string, std::string> secrets;
  SignatureChecker* checker = nullptr;
  {
    std::lock_guard lock(mu_);
    // The first request from a port gets the next number, counted from 1; later ones from that
    // port find the entry and keep it.
    auto [it, fresh] = connections_.try_emplace(req.remote_port, static_cast<int>(connections_.size()) + 1);
    r.connection = it->second;
    secrets = secrets_;
    checker = checker_.get();
  }
  if (checker) r.signature_error = checker->Check(r, secrets);
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is chosen, so a client that has its answer finds the request in
    // Requests().
    if (record_) requests_.push_back(r);
  }

  // The reply goes out as scripted: httplib would cut a body to the
  // request's Range by itself.
  const_cast<httplib::Request&>(req).ranges.clear();
  Reply reply = Next(r);
  if (reply.delay.count() > 0) Hold(reply.delay);
  if (reply.drop) {
    Drop(request);
    // The socket is already shut down, so this status does not reach the client.
    res.status = 500;
    return;
  }
  res.status = reply.status;
  for (const auto& [n, v] : reply.headers) res.set_header(n, v);
  // The special bodies exclude one another: trickle is tried first, then cut_after, then
  // stall_after.
  if (reply.trickle) {
    res.set_content_provider(
        reply.body.size(), reply.content_type.c_str(),
        [this, body = reply.body, every = *reply.trickle](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // One wait before each byte, so a body of 5 bytes at 100 ms takes about half a second.
          Hold(every);
          {
            std::lock_guard lock(mu_);
            if (stopping_) return false;
          }
          return sink.write(body.data() + offset, 1);
        });
    return;
  }
  if (reply.cut_after) {
    res.set_content_provider(
        reply.body.size(), reply.content_type.c_str(),
        [body = reply.body, n = std::min(*reply.cut_after, reply.body.size())](std::size_t offset, std::size_t,
                                                                                 httplib::DataSink& sink) {
          // The full length was announced, so ending after n bytes leaves the client with a body
          // that is too short.
          if (offset == 0 && n > 0) sink.write(body.data(), n);
          return false;
        });
    return;
  }
  if (!reply.stall_after) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  const std::size_t first = std::min(*reply.stall_after, reply.body.size());
  res.set_content_provider(
      reply.body.size(), reply.content_type.c_str(),
      [this, body = reply.body, first, stall = reply.stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The first call writes the whole body, with the stall between its two pieces, so a call
        // at a later offset has nothing to send.
        if (offset != 0) return false;
        sink.write(body.data(), first);
        Hold(stall);
        {
          std::lock_guard lock(mu_);
          if (stopping_) return false;
        }
        sink.write(body.data() + first, body.size() - first);
        return true;
      });
}

Tinyproxy::Tinyproxy() {
  // The process id and this counter together give each proxy its own directory.
  static int serial = 0;
  dir_ = (std::filesystem::temp_directory_path() /
          ("skerry_tinyproxy_" + std::to_string(::getpid()) + "_" + std::to_string(++serial)))
             .string();
  std::filesystem::create_directories(dir_);
  port_ = platform::tls::testing::FreePort();
  // No ConnectPort line: CONNECT goes to any port, the fakes' among them.
  std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << dir_
                                          << "/tinyproxy.log\"\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n"
                                             "DisableViaHeader Yes\n";
  // Built before the fork, because the child must not allocate memory.
  const std::string conf = dir_ + "/tinyproxy.conf";
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls in the child of a many-threaded process.
    ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 500 tries 10 ms apart, so about 5 seconds when connections are refused at once.
  for (int i = 0; i < 500; ++i) {
    if (platform::net::DialSocket("tcp", "127.0.0.1:" + std::to_string(port_), std::chrono::seconds(1))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Fatal("tinyproxy did not start");
}

Tinyproxy::~Tinyproxy() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Reads the file afresh on each call; a log that does not exist yet gives an empty string.
std::string Tinyproxy::Log() const {
  std::ifstream in(dir_ + "/tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tvcsdk::testing
