/*
 * Serves a small part of the Docker Engine HTTP API over a Unix socket. One thread accepts
 * connections and starts a worker for each; the worker parses one request after another and either
 * answers from the scripted state or turns the connection into an event stream. mu_ guards that
 * state, and cv_ wakes streams, delayed list answers and WaitStreams. An event goes only to the
 * streams open at that moment, so a test needs WaitStreams before Emit.
 */
#include "keelson/common/docker/testing/fake_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

#include "platform/thread.h"

namespace keelson::common::docker::testing {

namespace {

using Json = nlohmann::json;

// send may take only part of the text, so the loop goes on until nothing remains. MSG_NOSIGNAL
// turns a closed peer into an error return, where a SIGPIPE would by default end the process.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound needs both hex digits inside the text: "%22" at i = 0 with size 3 passes and gives
    // a quote, while a trailing "%2" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// A filter's values in either form: ["a","b"] or {"a":true,"b":true}.
std::vector<std::string> FilterValues(const Json& filters, const char* name) {
  std::vector<std::string> out;
  auto it = filters.find(name);
  if (it == filters.end()) return out;
  if (it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  } else if (it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_boolean() && v.get<bool>()) out.push_back(k);
    }
  }
  return out;
}

std::string Status(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 404: return "404 Not Found";
    default: return std::to_string(status) + " Error";
  }
}

}  // namespace

// One open subscription, shared by its worker and streams_. Once it is listed there, pending and
// ended are touched only under mu_.
struct FakeEngine::Stream {
  std::deque<std::string> pending;
  bool ended = false;
  std::vector<std::string> events;  // the "event" filter; empty: all
};

FakeEngine::FakeEngine(std::filesystem::path socket, std::string api_version)
    : socket_(std::move(socket)), api_version_(std::move(api_version)), ping_version_(api_version_) {
  std::error_code ec;
  // bind fails on a path that exists, so a socket file left by an earlier run has to go first; a
  // missing file does no harm here.
  std::filesystem::remove(socket_, ec);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeEngine::~FakeEngine() {
  {
    // Setting the flag and shutting the connections down under one lock leaves no gap: acceptLoop
    // has either added its connection to conns_ before, or sees stopping_ afterwards and closes
    // it. The shutdown ends workers blocked in recv or send.
    std::lock_guard l(mu_);
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // The acceptor is joined first, since it appends to workers_. mu_ is not held here, as the
  // workers need it to finish.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
}

void FakeEngine::SetPingVersion(std::optional<std::string> v) {
  std::lock_guard l(mu_);
  ping_version_ = std::move(v);
}

void FakeEngine::Put(FakeContainer c) {
  std::lock_guard l(mu_);
  for (auto& x : containers_) {
    if (x.id == c.id) {
      x = std::move(c);
      return;
    }
  }
  containers_.push_back(std::move(c));
}

void FakeEngine::Remove(const std::string& id) {
  std::lock_guard l(mu_);
  std::erase_if(containers_, [&](const FakeContainer& c) { return c.id == id; });
}

void FakeEngine::FailInspect(const std::string& id, int status) {
  std::lock_guard l(mu_);
  if (status == 0) {
    inspect_status_.erase(id);
  } else {
    inspect_status_[id] = status;
  }
}

void FakeEngine::DelayList(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  list_delay_ = d;
}

void FakeEngine::Emit(const std::string& action, const std::string& id, std::int64_t time) {
  Json j = {{"Type", "container"},        {"Action", action}, {"status", action}, {"id", id},
            {"Actor", {{"ID", id}, {"Attributes", Json::object()}}}, {"scope", "local"},
            {"time", time},                {"timeNano", time * 1000000000}};
  const std::string text = j.dump() + "\n";
  {
    std::lock_guard l(mu_);
    for (auto& s : streams_) {
      if (s->events.empty() || std::find(s->events.begin(), s->events.end(), action) != s->events.end()) {
        s->pending.push_back(text);
      }
    }
  }
  cv_.notify_all();
}

void FakeEngine::EndStreams() {
  {
    std::lock_guard l(mu_);
    for (auto& s : streams_) s->ended = true;
  }
  cv_.notify_all();
}

bool FakeEngine::WaitStreams(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // Counts the streams open now, where Subscriptions counts those ever made, so only the latter
  // shows that a client reconnected.
  return cv_.wait_for(l, timeout, [&] { return streams_.size() >= n; });
}

std::size_t FakeEngine::Subscriptions() const {
  std::lock_guard l(mu_);
  return subscriptions_;
}

std::vector<Request> FakeEngine::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void FakeEngine::RecordRequests(bool on) {
  std::lock_guard l(mu_);
  record_ = on;
}

void FakeEngine::acceptLoop() {
  platform::SetThreadName("fake-docker");
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeEngine::serve(int fd) {
  platform::SetThreadName("fake-docker-c");
  std::string buf;
  char chunk[4096];
  for (;;) {
    // buf lives across requests: bytes received past one head are the start of the next. A head
    // ends at the empty line, and no request body is expected.
    auto end = buf.find("\r\n\r\n");
    while (end == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<std::size_t>(n));
      end = buf.find("\r\n\r\n");
    }
    {
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      Request r;
      auto sp1 = head.find(' ');
      // For "GET /_ping HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4 on, "/_ping".
      auto sp2 = head.find(' ', sp1 + 1);
      r.method = head.substr(0, sp1);
      std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      auto q = target.find('?');
      r.path = target.substr(0, q);
      if (q != std::string::npos) {
        std::string_view query(target);
        query.remove_prefix(q + 1);
        while (!query.empty()) {
          auto amp = query.find('&');
          auto part = query.substr(0, amp);
          auto eq = part.find('=');
          r.params[Decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1));
          if (amp == std::string_view::npos) break;
          query.remove_prefix(amp + 1);
        }
      }
      {
        std::lock_guard l(mu_);
        if (record_) requests_.push_back(r);
      }
      if (r.path.find("/events") != std::string::npos && r.path.starts_with("/v")) {
        stream(fd, r);
        goto done;
      }
      int status = 200;
      std::string extra;
      std::string body = answer(r, status, extra);
      // extra holds whole header lines with their line ends. Content-Length tells the client where
      // the body stops, so the connection can stay open for the next request.
      std::string out = "HTTP/1.1 " + Status(status) + "\r\nContent-Type: application/json\r\nServer: Docker/24.0.0\r\n" +
                        extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!WriteAll(fd, out)) goto done;
    }
  }
done:
  {
    std::lock_guard l(mu_);
    // The descriptor leaves conns_ before it is closed; otherwise the destructor could shut down
    // an unrelated descriptor that was given the same number.
    std::erase(conns_, fd);
  }
  ::close(fd);
}

std::string FakeEngine::answer(const Request& r, int& status, std::string& extra) {
  std::unique_lock l(mu_);
  if (r.path == "/_ping") {
    if (ping_version_) extra = "Api-Version: " + *ping_version_ + "\r\n";
    return "OK";
  }
  if (r.path == "/version" || r.path.ends_with("/version")) {
    return Json{{"ApiVersion", api_version_}, {"MinAPIVersion", "1.12"}, {"Version", "24.0.0"}, {"Os", "linux"},
                {"Arch", "amd64"}}
        .dump();
  }
  if (!r.path.starts_with("/v")) {
    status = 404;
    return R"({"message":"page not found"})";
  }
  std::string_view rest(r.path);
  // Drops the version: "/v1.41/containers/json" has its second slash at 6, which leaves
  // "/containers/json".
  rest.remove_prefix(rest.find('/', 1));
  if (rest == "/containers/json") {
    auto delay = list_delay_;
    if (delay.count() > 0) {
      // The wait releases mu_, so other requests and Put go on meanwhile, and the answer shows the
      // table as it is after the delay.
      cv_.wait_for(l, delay, [&] { return stopping_; });
    }
    Json filters = Json::object();
    if (auto f = r.params.find("filters"); f != r.params.end()) {
      try {
        filters = Json::parse(f->second);
      } catch (const Json::exception&) {
        status = 400;
        return R"({"message":"invalid filter"})";
      }
    }
    const bool all = r.params.count("all") && r.params.at("all") != "0" && r.params.at("all") != "false";
    const auto labels = FilterValues(filters, "label");
    const auto ids = FilterValues(filters, "id");
    Json out = Json::array();
    for (const auto& c : containers_) {
      if (!all && !c.running) continue;
      bool ok = true;
      for (const auto& lf : labels) {
        // "app=web" needs that exact value, while "app" alone needs only the label to exist. Every
        // label filter must hold, but one matching id is enough.
        auto eq = lf.find('=');
        auto it = c.labels.find(lf.substr(0, eq));
        if (it == c.labels.end() || (eq != std::string::npos && it->second != lf.substr(eq + 1))) ok = false;
      }
      if (!ids.empty() && std::none_of(ids.begin(), ids.end(), [&](const std::string& id) {
            return !id.empty() && c.id.starts_with(id);
          })) {
        ok = false;
      }
      if (!ok) continue;
      Json mounts = Json::array();
      for (const auto& m : c.mounts) {
        mounts.push_back({{"Type", m.Type}, {"Name", m.Name}, {"Source", m.Source}, {"Destination", m.Destination},
                          {"Driver", m.Driver}, {"Mode", m.Mode}, {"RW", m.RW}, {"Propagation", m.Propagation}});
      }
      out.push_back({{"Id", c.id}, {"Names", c.names}, {"Image", c.image}, {"ImageID", "sha256:0"},
                     {"Command", "sh"}, {"Created", 1700000000}, {"Labels", c.labels},
                     {"State", c.running ? "running" : "exited"}, {"Status", "Up"}, {"Mounts", mounts}});
    }
    return out.dump();
  }
  if (rest.starts_with("/containers/") && rest.ends_with("/json")) {
    // 12 is the length of "/containers/" and 5 that of "/json": "/containers/abc/json" has 20
    // characters, so 3 remain, "abc".
    std::string id(rest.substr(12, rest.size() - 12 - 5));
    // Looked up by the id as written in the request and ahead of the table, so a failure can be
    // scripted even for a container that does not exist.
    if (auto s = inspect_status_.find(id); s != inspect_status_.end()) {
      status = s->second;
      return Json{{"message", "scripted failure for " + id}}.dump();
    }
    for (const auto& c : containers_) {
      if (c.id == id || (id.size() >= 12 && c.id.starts_with(id))) {
        Json j = {{"Id", c.id},
                  {"Name", c.names.empty() ? "" : c.names.front()},
                  {"LogPath", c.log_path},
                  {"State", {{"Running", c.running}}},
                  {"Config", {{"Env", c.env}, {"Labels", c.labels}, {"Image", c.image}}}};
        if (!c.merged_dir.empty()) {
          j["GraphDriver"] = {{"Name", "overlay2"}, {"Data", {{"MergedDir", c.merged_dir}}}};
        } else {
          j["GraphDriver"] = {{"Name", "vfs"}, {"Data", nullptr}};
        }
        return j.dump();
      }
    }
    status = 404;
    return Json{{"message", "No such container: " + id}}.dump();
  }
  status = 404;
  return R"({"message":"page not found"})";
}

bool FakeEngine::stream(int fd, const Request& r) {
  auto s = std::make_shared<Stream>();
  if (auto f = r.params.find("filters"); f != r.params.end()) {
    try {
      s->events = FilterValues(Json::parse(f->second), "event");
    } catch (const Json::exception&) {
    }
  }
  if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) {
    return false;
  }
  {
    std::lock_guard l(mu_);
    // From here on the stream gets each matching Emit. The "since" parameter is not read, so
    // earlier events are not replayed.
    streams_.push_back(s);
    ++subscriptions_;
  }
  cv_.notify_all();
  bool ok = true;
  std::unique_lock l(mu_);
  for (;;) {
    // The 20 ms limit serves the poll below: nothing signals cv_ when a client leaves.
    cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return stopping_ || s->ended || !s->pending.empty(); });
    // Ending comes before sending, so events still pending at that moment are dropped.
    if (stopping_ || s->ended) break;
    std::deque<std::string> out;
    // Taking the events out under the lock and sending them without it keeps a slow client from
    // holding up Emit and the other connections.
    out.swap(s->pending);
    l.unlock();
    for (const auto& e : out) {
      char size[32];
      // A chunk is its size in hex, the data and a line end; 26 bytes are announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", e.size());
      if (!WriteAll(fd, std::string(size) + e + "\r\n")) ok = false;
    }
    // A client that went away shows as readable end of stream.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ok = false;
    l.lock();
    if (!ok) break;
  }
  std::erase(streams_, s);
  // The empty chunk marks a regular end of the body. It is sent after EndStreams, not when the
  // client has gone or the engine is stopping.
  if (ok && !stopping_) {
    l.unlock();
    WriteAll(fd, "0\r\n\r\n");
    l.lock();
  }
  return ok;
}

}  // namespace keelson::common::docker::testing
