/*
 * Serves the agent's monitoring data over HTTP from a single thread. Start reads the settings and
 * creates a Server, whose thread enters Run, binds the socket and drives a libmicrohttpd daemon
 * from its own poll loop. The daemon has no thread of its own, so its callbacks run inside that
 * loop and share the client table without a lock. Other threads reach the server in two ways:
 * through Ready, under its mutex, and through the eventfd that Stop writes to end the loop. Each
 * connection has a deadline for its next request, which the loop enforces.
 */
#include "keelson/api/api.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <microhttpd.h>

#include "base/format.h"
#include "keelson/common/mapstr.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/monitoring/snapshot.h"
#include "keelson/prom/client.h"
#include "keelson/prom/metrics.h"
#include "keelson/reader/logline.h"
#include "platform/thread.h"

namespace keelson::api {
namespace {

constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kNotFound = "404 page not found";

// Judges the text alone and looks up no names, so a host name other than "localhost" counts as not
// loopback, and so does an empty host, which binds all addresses. Brackets are taken off first:
// "[::1]" is tested as "::1".
bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Response NamespaceJSON(std::string_view name, bool pretty) {
  auto reg = monitoring::GetNamespace(name).GetRegistry();
  auto snap = monitoring::CollectStructSnapshot(reg.get(), monitoring::Mode::Full, false);
  // Without a snapshot the answer is an empty map, still with status 200.
  const common::MapStr m(snap ? std::move(*snap) : base::ValueMap{});
  return Response{200, std::string(kJSON), pretty ? m.StringToPrint() : m.String()};
}

}  // namespace

// Paths are matched exactly, so "/stats/" is not found. The pretty flag changes only the four JSON
// answers.
Response Handle(std::string_view path, bool pretty) {
  if (path == "/") return NamespaceJSON("info", pretty);
  if (path == "/state") return NamespaceJSON("state", pretty);
  if (path == "/stats") return NamespaceJSON("stats", pretty);
  if (path == "/dataset") return NamespaceJSON("dataset", pretty);
  if (path == "/metrics") {
    return Response{200, std::string(prom::kTextContentType), prom::DefaultText() + ProcessMetricsText()};
  }
  return Response{404, "text/plain; charset=utf-8", std::string(kNotFound)};
}

// The outcome of the listen attempt, written once by the serving thread. done is separate from
// listening so that a waiter can tell a failed attempt from one still under way; port stays 0
// unless listening succeeded.
struct Server::Ready {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  bool listening = false;
  int port = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// The time a client has for each request, from its connection or the end of
// its last answer to the end of the request's headers.
constexpr auto kRequestTime = std::chrono::seconds(5);
// Connections served at once; one more closes the client longest without a
// whole request. A few more are allowed for the moment that takes.
constexpr std::size_t kMaxClients = 64;
// Comes to 80. A client that was cut still counts until the daemon has closed it, and the 16 extra
// places cover that gap.
constexpr unsigned kHardLimit = kMaxClients + 16;
// A connection idle for this long (between requests, or stalled while its
// answer is written) is closed.
constexpr unsigned kIdleSeconds = 5;
// The memory of a connection: its request headers and the answer's buffer.
constexpr std::size_t kConnectionMemory = 32 * 1024;

}  // namespace

struct Server::Impl {
  struct Client {
    // Borrowed from the daemon, which closes it; the code here only shuts it down.
    int fd = -1;
    std::string peer;
    // While a request is awaited; cleared once it has arrived.
    std::optional<Clock::time_point> deadline;
    // Set once the socket is shut down. The entry stays in the table until the daemon reports the
    // close, and the flag prevents a second shutdown and warning.
    bool cut = false;
  };

  logp::Logger log = logp::NewLogger("api");
  reader::LogThrottle cut_log{{}, std::chrono::minutes(1)};
  // Only the serving thread touches these.
  std::map<MHD_Connection*, Client> clients;
  int wake = -1;

  // An eventfd keeps its count until it is read, and the loop never reads it. A Stop that comes
  // before the first poll is therefore not lost.
  Impl() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  void Cut(Client& c, std::string_view why) {
    if (c.cut) return;
    c.cut = true;
    // The daemon sees the end of the stream and closes the connection.
    ::shutdown(c.fd, SHUT_RDWR);
    // The throttle decides only about the warning; the connection is cut either way.
    if (auto suffix = cut_log.Admit()) log.Warnf("Closed the connection from %s: %s%s", c.peer, why, *suffix);
  }

  // Cuts the clients whose request is late; the time until the next one is.
  std::optional<Clock::duration> CutLate() {
    const auto now = Clock::now();
    std::optional<Clock::duration> next;
    for (auto& [conn, c] : clients) {
      // A client being answered has no deadline, and one already cut needs no further wake-up.
      // With deadlines 2 s and 3 s away the result is 2 s; with none left it is empty.
      if (!c.deadline || c.cut) continue;
      if (*c.deadline <= now) {
        Cut(c, base::Sprintf("no whole request within %v", std::chrono::nanoseconds(kRequestTime)));
      } else if (!next || *c.deadline - now < *next) {
        next = *c.deadline - now;
      }
    }
    return next;
  }

  static void OnConnection(void* cls, MHD_Connection* conn, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      // The entry has to go now, since the daemon may later use the same address for a new
      // connection.
      self->clients.erase(conn);
      return;
    }
    Client c;
    if (const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) c.fd = info->connect_fd;
    if (const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      c.peer = PeerText(info->client_addr);
    }
    c.deadline = Clock::now() + kRequestTime;
    // The newcomer is not in the table yet, so it cannot be picked itself. With 64 entries, the
    // 65th connection cuts the one with the earliest deadline; all get the same 5 seconds, so that
    // one has waited longest. If all 64 are being answered, none is cut and the newcomer is still
    // taken, up to the hard limit.
    if (self->clients.size() >= kMaxClients) {
      Client* stalest = nullptr;
      for (auto& [other, o] : self->clients) {
        if (o.cut || !o.deadline) continue;
        if (stalest == nullptr || *o.deadline < *stalest->deadline) stalest = &o;
      }
      if (stalest != nullptr) {
        self->Cut(*stalest, base::Sprintf("%d connections are open and it had not sent a whole request", kMaxClients));
      }
    }
    self->clients[conn] = std::move(c);
  }

  static void OnCompleted(void* cls, MHD_Connection* conn, void**, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    // The next request on the connection has the same time.
    if (auto it = self->clients.find(conn); it != self->clients.end()) it->second.deadline = Clock::now() + kRequestTime;
  }

  // Called once the request's headers are in, which is why the deadline ends here. The answer is
  // queued on this first call, without waiting for a body.
  static MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                              const char*, std::size_t*, void**) {
    auto* self = static_cast<Impl*>(cls);
    if (auto it = self->clients.find(conn); it != self->clients.end()) it->second.deadline.reset();
    bool pretty = false;
    MHD_get_connection_values(
        conn, MHD_GET_ARGUMENT_KIND,
        [](void* found, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
          // Only the presence of the key counts, so "?pretty=false" is indented as well.
          if (std::string_view(key) == "pretty") *static_cast<bool*>(found) = true;
          return MHD_YES;
        },
        &pretty);
    // Only reads are served; anything else finds nothing, as before.
    const std::string_view m(method);
    // HEAD is answered like GET; libmicrohttpd leaves out the body when sending.
    const Response r = m == "GET" || m == "HEAD" ? Handle(url, pretty)
                                                 : Response{404, "text/plain; charset=utf-8", std::string(kNotFound)};
    // The body is copied because r is destroyed on return, before the daemon has sent it.
    MHD_Response* res =
        MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (res == nullptr) return MHD_NO;
    MHD_add_response_header(res, "Content-Type", r.content_type.c_str());
    const MHD_Result queued = MHD_queue_response(conn, static_cast<unsigned>(r.status), res);
    // Drops only this function's reference; the queued response keeps its own until it is sent.
    MHD_destroy_response(res);
    return queued;
  }

  static std::string PeerText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      return base::Sprintf("%s:%d", host, ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      // The brackets keep the port apart from the colons of the address, as in "[::1]:9000".
      return base::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
    }
    return "<unknown>";
  }
};

namespace {

// A listening socket on host:port; the error names the address as a failed
// listen does.
base::Result<int> ListenOn(const std::string& host, std::int64_t port, const std::string& addr) {
  auto fail = [&](int err) {
    return base::Unexpected(base::Error(base::Sprintf("listen tcp %s: bind: %s", addr, ::strerror(err))));
  };
  // The port is a 64-bit setting, so it is checked here: 70000 is reported as an invalid argument
  // before any look-up.
  if (port < 0 || port > 65535) return fail(EINVAL);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard addresses; with a host it has no effect.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Unexpected(base::Error(base::Sprintf("listen tcp %s: %s", addr, ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  int err = EADDRNOTAVAIL;
  // Addresses are tried in the resolver's order and the first that binds and listens wins. If none
  // does, the error of the last one is reported.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) return fd;
    // Saved before close, which may overwrite errno.
    err = errno;
    ::close(fd);
  }
  return fail(err);
}

// Asks the kernel for the bound port, which differs from the setting when that is 0.
int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

// The thread starts in the body, after impl_ and ready_ exist, because Run uses both at once. It
// holds this, so the Server must stay at its address. The constructor does not wait for the
// socket; WaitListening does.
Server::Server(Config cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>()), ready_(std::make_unique<Ready>()) {
  thread_ = std::thread([this] {
    platform::SetThreadName("stats-http");
    Run();
  });
}

Server::~Server() { Stop(); }

// Returns after Run has ended. Once joined, the thread is no longer joinable, so a second call, or
// the destructor after an explicit Stop, does nothing. It must not be called from the serving
// thread, which would join itself.
void Server::Stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  thread_.join();
}

// Gives 0 until listening has succeeded, so call WaitListening first.
int Server::Port() const {
  std::lock_guard lock(ready_->mu);
  return ready_->port;
}

bool Server::WaitListening() const {
  std::unique_lock lock(ready_->mu);
  ready_->cv.wait(lock, [&] { return ready_->done; });
  return ready_->listening;
}

void Server::Run() {
  const logp::Logger& log = impl_->log;
  const std::string addr = base::Sprintf("%s:%d", cfg_.Host, cfg_.Port);
  log.Infof("Metrics endpoint listening on: %s", addr);
  MHD_Daemon* daemon = nullptr;
  std::string reason;
  auto fd = ListenOn(cfg_.Host, cfg_.Port, addr);
  if (!fd) {
    reason = fd.error().Text();
  } else {
    // The daemon closes the socket when it stops.
    daemon = MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, &Impl::OnRequest, impl_.get(),
                              MHD_OPTION_LISTEN_SOCKET, *fd, MHD_OPTION_CONNECTION_LIMIT, kHardLimit,
                              MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                              kConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, impl_.get(),
                              MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, impl_.get(), MHD_OPTION_END);
    // The daemon takes over the socket only if it started; otherwise it is closed here.
    if (daemon == nullptr) {
      ::close(*fd);
      reason = base::Sprintf("listen tcp %s: the HTTP server did not start", addr);
    }
  }
  {
    // Published on failure as well, since WaitListening would otherwise block forever, and before
    // the loop, which runs until Stop.
    std::lock_guard lock(ready_->mu);
    ready_->done = true;
    ready_->listening = daemon != nullptr;
    ready_->port = daemon != nullptr ? PortOf(*fd) : 0;
  }
  ready_->cv.notify_all();
  if (daemon != nullptr) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const int epoll_fd = info != nullptr ? info->epoll_fd : -1;
    for (;;) {
      // Late clients are cut before the wait is worked out, so the next deadline counts only
      // clients still waiting. The wait is the shorter of that and the daemon's own timeout: 2.3 s
      // against 5 s gives 2300 ms.
      auto next = impl_->CutLate();
      MHD_UNSIGNED_LONG_LONG mhd_ms = 0;
      if (MHD_get_timeout(daemon, &mhd_ms) == MHD_YES) {
        const auto mhd = std::chrono::milliseconds(mhd_ms);
        if (!next || mhd < *next) next = mhd;
      }
      int wait_ms = -1;
      if (next) {
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and spin until
        // the deadline. The cap keeps the value within an int.
        wait_ms = static_cast<int>(
            std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*next).count(), 60'000));
      }
      pollfd fds[2] = {{impl_->wake, POLLIN, 0}, {epoll_fd, POLLIN, 0}};
      // After an interrupted poll revents is still 0, so the loop just goes round again.
      if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      // Runs after a timeout too, so that the daemon can close its idle connections.
      MHD_run(daemon);
    }
    // Closes the listening socket and the open connections, with the callbacks still running on
    // this thread while impl_ exists.
    MHD_stop_daemon(daemon);
    reason = "http: Server closed";
  }
  // Reached on both paths; a failure to listen is reported here and in WaitListening, not to the
  // caller of Start.
  log.Infof("finished starting stats endpoint: %v", reason);
}

std::unique_ptr<Server> Start(const common::Config& section) {
  Config cfg;
  if (section) (void)section.Unpack(&cfg);
  const logp::Logger log = logp::NewLogger("api");
  log.Infof("Starting stats endpoint");
  // Only a warning: the server starts on that host all the same.
  if (!IsLoopback(cfg.Host)) {
    log.Warnf("The stats endpoint listens on %s, which is not a loopback address: anyone who can reach it can read "
              "the agent's metrics and state.",
              cfg.Host);
  }
  return std::make_unique<Server>(std::move(cfg));
}

}  // namespace keelson::api
