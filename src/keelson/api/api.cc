#include "keelson/api/api.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

#include <httplib.h>

#include "base/format.h"
#include "keelson/common/mapstr.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/monitoring/snapshot.h"
#include "keelson/prom/client.h"
#include "keelson/prom/metrics.h"
#include "platform/thread.h"

namespace keelson::api {
namespace {

constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kNotFound = "404 page not found";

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
  const common::MapStr m(snap ? std::move(*snap) : base::ValueMap{});
  return Response{200, std::string(kJSON), pretty ? m.StringToPrint() : m.String()};
}

}  // namespace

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

struct Server::Ready {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  bool listening = false;
  int port = 0;
};

Server::Server(Config cfg) : cfg_(std::move(cfg)), svr_(std::make_unique<httplib::Server>()), ready_(std::make_unique<Ready>()) {
  auto serve = [](const httplib::Request& req, httplib::Response& res) {
    Response r = Handle(req.path, req.has_param("pretty"));
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  };
  // Every path goes through Handle, so "/" matches only itself and unknown
  // paths get the plain 404 text.
  svr_->Get(".*", serve);
  svr_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(std::string(kNotFound), "text/plain; charset=utf-8");
  });
  thread_ = std::thread([this] {
    platform::SetThreadName("stats-http");
    Run();
  });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!thread_.joinable()) return;
  {
    // Binding may still be under way; stop only once it is decided.
    std::unique_lock lock(ready_->mu);
    ready_->cv.wait(lock, [&] { return ready_->done; });
    // A stop before the accept loop runs would be lost.
    while (ready_->listening && !svr_->is_running()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
  }
  svr_->stop();
  thread_.join();
}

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
  const logp::Logger log = logp::NewLogger("api");
  const std::string addr = base::Sprintf("%s:%d", cfg_.Host, cfg_.Port);
  log.Infof("Metrics endpoint listening on: %s", addr);
  errno = 0;
  int port = 0;
  bool bound = false;
  if (cfg_.Port == 0) {
    port = svr_->bind_to_any_port(cfg_.Host);
    bound = port > 0;
  } else {
    bound = svr_->bind_to_port(cfg_.Host, static_cast<int>(cfg_.Port));
    port = static_cast<int>(cfg_.Port);
  }
  const int err = errno;
  {
    std::lock_guard lock(ready_->mu);
    ready_->done = true;
    ready_->listening = bound;
    ready_->port = bound ? port : 0;
  }
  ready_->cv.notify_all();
  std::string reason;
  if (!bound) {
    reason = base::Sprintf("listen tcp %s: bind: %s", addr, err != 0 ? ::strerror(err) : "cannot listen on the address");
  } else {
    svr_->listen_after_bind();
    reason = "http: Server closed";
  }
  log.Infof("finished starting stats endpoint: %v", reason);
}

std::unique_ptr<Server> Start(const common::Config& section) {
  Config cfg;
  if (section) (void)section.Unpack(&cfg);
  const logp::Logger log = logp::NewLogger("api");
  log.Infof("Starting stats endpoint");
  if (!IsLoopback(cfg.Host)) {
    log.Warnf("The stats endpoint listens on %s, which is not a loopback address: anyone who can reach it can read "
              "the agent's metrics and state.",
              cfg.Host);
  }
  return std::make_unique<Server>(std::move(cfg));
}

}  // namespace keelson::api
