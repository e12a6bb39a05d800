/*
 * Talks HTTP to a Docker daemon through libcurl, over a Unix socket or TCP. NewClient parses the
 * host, then settles the API version by a ping unless the environment fixes it; that version
 * prefixes the paths of listing, inspection and event requests. Each request runs on a Transfer of
 * its own: listings and inspections go through Get and are decoded from the whole body, while
 * Stream feeds body chunks through SplitObjects and ParseEvent into a queue that Next empties.
 * Missing or mistyped JSON fields are mostly left empty, whereas malformed JSON fails the call.
 */
#include "keelson/common/docker/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "platform/curl/curl.h"
#include "platform/tls/curltls/curltls.h"

namespace keelson::common::docker {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxBody = 64u << 20;       // a listing or an inspection
constexpr std::size_t kMaxEventObject = 1u << 20;  // one event of the stream
constexpr std::chrono::milliseconds kPingTimeout{10000};

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The address parts of a host text.
struct Endpoint {
  std::string base;    // "http://localhost" for a socket, else scheme://host:port
  std::string socket;  // the Unix socket path, or empty
};

base::Result<Endpoint> ParseHost(std::string_view host, bool tls) {
  if (host.empty()) host = kDefaultHost;
  auto cut = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (host.starts_with(prefix)) return host.substr(prefix.size());
    return std::nullopt;
  };
  if (auto p = cut("unix://")) {
    if (p->empty() || p->front() != '/') return base::Unexpected(base::Sprintf("unable to parse docker host `%s`", host));
    // The name only fills the URL and the Host header; the connection goes to the socket path set
    // in Transfer.
    return Endpoint{"http://localhost", std::string(*p)};
  }
  std::string_view rest;
  std::string scheme;
  if (auto p = cut("tcp://")) {
    rest = *p;
    scheme = tls ? "https" : "http";
  } else if (auto p = cut("http://")) {
    rest = *p;
    scheme = tls ? "https" : "http";
  } else if (auto p = cut("https://")) {
    rest = *p;
    scheme = "https";
  } else {
    return base::Unexpected(base::Sprintf("unable to parse docker host `%s`", host));
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Request paths are appended straight to this text, so a path, query, fragment or user part is
  // refused. Trailing slashes were dropped above, as they would double the slash.
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return base::Unexpected(base::Sprintf("unable to parse docker host `%s`", host));
  }
  return Endpoint{scheme + "://" + std::string(rest), ""};
}

std::string Escape(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127. '{' is 0x7B and becomes
  // %7B.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FiltersJSON(const Filters& f) {
  Json j = Json::object();
  for (const auto& [k, vs] : f) j[k] = vs;
  return j.dump();
}

// One request on a handle of its own, which a stop token ends at once.
class Transfer {
 public:
  using Sink = bool (*)(void* self, std::string_view data);  // false: abort

  // All options are set before the handle starts. libcurl keeps the addresses of this object and
  // of errbuf_, so a Transfer must stay where it was built.
  Transfer(const Endpoint& ep, const HTTPClient& http, const std::string& path, std::chrono::milliseconds timeout)
      : easy_(handle_.Easy()) {
    url_ = ep.base + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    if (!ep.socket.empty()) curl_easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, ep.socket.c_str());
    // Keeps libcurl from using signals for timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy overrides the proxy variables of the environment, so requests go straight to
    // the daemon.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Limits the whole transfer, body included, so it also bounds the life of an event stream;
    // libcurl takes 0 as no limit.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Connecting gets at most 10 s: a timeout of 60000 gives 10000, one of 3000 stays 3000.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long>(timeout.count(), 10000)));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (http.tls) {
      // A TLS failure is kept, not reported here: the handle is not started, and Run and done
      // treat the transfer as finished, with setup_ as its failure.
      if (auto st = http.tls->Install(easy_); !st) setup_ = st.error();
    }
    if (!setup_) handle_.Start();
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Streams the body to sink instead of keeping it.
  void Stream(Sink sink, void* self) {
    sink_ = sink;
    sink_self_ = self;
  }

  // Drives the transfer until it ends, ready() holds after a step, the
  // deadline passes or stop rises. True when the transfer ended (done()).
  template <class Ready>
  bool Run(std::stop_token stop, std::chrono::steady_clock::time_point deadline, Ready ready) {
    // A finished transfer is not driven again, so finish runs once. A false return leaves it open
    // for a later call to carry on, which Stream::Next relies on.
    if (setup_ || done_) return true;
    if (handle_.Run(stop, deadline, ready) != platform::curl::Progress::kDone) return false;
    finish(handle_.Result(), handle_.MultiError());
    return true;
  }

  bool done() const { return done_ || setup_.has_value(); }
  // The failure of a finished transfer (transport or set-up), if any.
  std::optional<base::Error> failure() const {
    if (setup_) return setup_;
    return failure_;
  }
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& apiVersion() const { return api_version_; }
  const std::string& url() const { return url_; }

  // The answer of a finished plain request: its body for a 2xx status, else
  // the daemon's error.
  base::Result<std::string> Result() const {
    // Call only once done() holds. A transport failure comes before the status, since the status
    // may be 0 or belong to an answer cut short.
    if (auto f = failure()) return base::Unexpected(*f);
    if (status_ >= 200 && status_ < 300) return body_;
    std::string msg;
    try {
      auto j = Json::parse(body_);
      if (j.is_object()) msg = Str(j, "message");
    } catch (const Json::exception&) {
    }
    // Without a JSON message the body itself is quoted, up to 512 bytes, so a plain-text answer
    // still explains the failure.
    if (msg.empty()) msg = body_.substr(0, 512);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    base::Error e(base::Sprintf("Error response from daemon: %s", msg));
    // Carries ErrNotFound as the reason, which lets IsNotFound tell a missing object from other
    // daemon errors.
    if (status_ == 404) e = base::Error::WithReason(e.Text(), ErrNotFound());
    return base::Unexpected(e);
  }

 private:
  static std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    // The status is needed before the body ends: a 2xx chunk goes to the sink, if there is one,
    // while an error answer is collected in body_ so that Result can read its message.
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &t->status_);
    if (t->sink_ && t->status_ >= 200 && t->status_ < 300) {
      return t->sink_(t->sink_self_, std::string_view(p, len)) ? len : 0;
    }
    // A body of exactly 67108864 bytes still passes. Returning a count other than len makes
    // libcurl abort, and overflow_ tells finish the cause.
    if (t->body_.size() + len > kMaxBody) {
      t->overflow_ = true;
      return 0;
    }
    t->body_.append(p, len);
    return len;
  }

  static std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(p, size * n);
    // Called for each header line. The status line has no colon and is passed over; names are
    // lowered because their case is not fixed, and the value arrives with its CR LF.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "api-version") {
        auto v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        t->api_version_ = std::string(v);
      }
    }
    return size * n;
  }

  void finish(CURLcode code, const char* text) {
    done_ = true;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    if (code == CURLE_OK) return;
    // libcurl would describe both kinds of abort as a mere write error, so the recorded causes
    // come before its own text.
    if (overflow_) {
      failure_ = base::Error(base::Sprintf("response from %s is larger than %d bytes", url_, kMaxBody));
      return;
    }
    if (sink_failure_) {
      failure_ = *sink_failure_;
      return;
    }
    std::string msg = text ? text : (errbuf_[0] ? errbuf_ : curl_easy_strerror(code));
    failure_ = base::Error(base::Sprintf("error during connect: Get \"%s\": %s", url_, msg));
  }

 public:
  std::optional<base::Error> sink_failure_;

 private:
  platform::curl::Handle handle_;
  CURL* easy_;
  std::string url_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool done_ = false;
  bool overflow_ = false;
  std::optional<base::Error> setup_;
  std::optional<base::Error> failure_;
  long status_ = 0;
  std::string body_;
  std::string api_version_;
  Sink sink_ = nullptr;
  void* sink_self_ = nullptr;
};

base::Result<std::string> Get(const Endpoint& ep, const HTTPClient& http, const std::string& path,
                              std::chrono::milliseconds timeout, std::stop_token stop) {
  Transfer t(ep, http, path, timeout);
  // No deadline and no ready condition: the call returns when the transfer ends, its own timeout
  // included, or when stop rises, which leaves done() false.
  t.Run(stop, std::chrono::steady_clock::time_point::max(), [] { return false; });
  if (!t.done()) return base::Unexpected(base::Sprintf("request to %s canceled", t.url()));
  return t.Result();
}

std::optional<EventMessage> ParseEvent(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  EventMessage m;
  m.Type = Str(j, "Type");
  m.Action = Str(j, "Action");
  // The top-level status and id stand in when Action or the actor's ID is missing or empty.
  if (m.Action.empty()) m.Action = Str(j, "status");
  if (auto a = j.find("Actor"); a != j.end() && a->is_object()) m.ActorID = Str(*a, "ID");
  if (m.ActorID.empty()) m.ActorID = Str(j, "id");
  if (auto t = j.find("time"); t != j.end() && t->is_number_integer()) m.Time = t->get<std::int64_t>();
  return m;
}

class Stream final : public EventStream {
 public:
  Stream(const Endpoint& ep, const HTTPClient& http, const std::string& path, std::chrono::milliseconds timeout,
         std::stop_token stop)
      : t_(ep, http, path, timeout), stop_(std::move(stop)) {
    t_.Stream(&Stream::OnData, this);
  }

  // Queued events go out before the stream's state is looked at, so those received before an end
  // or a failure are still delivered. An empty optional means that nothing came within wait or
  // that stop was raised; an error means the stream is over.
  base::Result<std::optional<EventMessage>> Next(std::chrono::milliseconds wait) override {
    if (!queue_.empty()) return pop();
    t_.Run(stop_, std::chrono::steady_clock::now() + wait, [this] { return !queue_.empty(); });
    if (!queue_.empty()) return pop();
    if (!t_.done()) return std::optional<EventMessage>{};
    if (auto r = t_.Result(); !r) return base::Unexpected(r.error());
    // Even a cleanly closed 2xx answer is an error to the caller, who has to open a new stream to
    // go on.
    return base::Unexpected(base::Error("unexpected EOF"));
  }

 private:
  base::Result<std::optional<EventMessage>> pop() {
    auto m = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<EventMessage>(std::move(m));
  }

  static bool OnData(void* self, std::string_view data) {
    auto* s = static_cast<Stream*>(self);
    s->buf_.append(data);
    std::vector<std::string> objs;
    auto st = detail::SplitObjects(s->buf_, kMaxEventObject, objs);
    for (const auto& o : objs) {
      try {
        if (auto m = ParseEvent(Json::parse(o))) s->queue_.push_back(std::move(*m));
      } catch (const Json::exception& e) {
        // Caught here because an exception must not pass through libcurl's C frames. Events
        // decoded earlier stay queued.
        s->t_.sink_failure_ = base::Error(base::Sprintf("unable to decode event: %s", e.what()));
        return false;
      }
    }
    // Checked after the loop, so the objects split off before the faulty text are still queued.
    if (!st) {
      s->t_.sink_failure_ = st.error();
      return false;
    }
    return true;
  }

  Transfer t_;
  std::stop_token stop_;
  std::string buf_;
  std::deque<EventMessage> queue_;
};

// Each call builds its own Transfer, so calls share no request state. ep_ and http_ do not change
// after construction; version_ can, and mu_ guards it.
class EngineClient final : public Client {
 public:
  EngineClient(Endpoint ep, HTTPClient http, std::string version)
      : ep_(std::move(ep)), http_(std::move(http)), version_(std::move(version)) {}

  std::string Version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }
  void SetVersion(std::string v) {
    std::lock_guard lock(mu_);
    version_ = std::move(v);
  }

  base::Result<std::string> Ping(std::chrono::milliseconds timeout, std::stop_token stop) override {
    // Carries no version prefix, so it works before a version is settled.
    Transfer t(ep_, http_, "/_ping", timeout);
    t.Run(stop, std::chrono::steady_clock::time_point::max(), [] { return false; });
    if (!t.done()) return base::Unexpected(base::Error("ping canceled"));
    if (auto f = t.failure()) return base::Unexpected(*f);
    // An error status still tells the version when the header is there.
    if (!t.apiVersion().empty()) return t.apiVersion();
    if (auto r = t.Result(); !r) return base::Unexpected(r.error());
    return std::string();
  }

  base::Result<std::vector<ContainerSummary>> ContainerList(const ListOptions& opts, std::chrono::milliseconds timeout,
                                                             std::stop_token stop) override {
    std::string path = prefix() + "/containers/json";
    std::string q;
    if (opts.All) q += "all=1";
    if (!opts.filters.empty()) {
      if (!q.empty()) q += '&';
      q += "filters=" + Escape(FiltersJSON(opts.filters));
    }
    if (!q.empty()) path += "?" + q;
    auto body = Get(ep_, http_, path, timeout, std::move(stop));
    if (!body) return base::Unexpected(body.error());
    std::vector<ContainerSummary> out;
    try {
      auto j = Json::parse(*body);
      if (!j.is_array()) return base::Unexpected(base::Error("container list is not an array"));
      for (const auto& c : j) {
        if (!c.is_object()) continue;
        ContainerSummary s;
        s.ID = Str(c, "Id");
        if (auto n = c.find("Names"); n != c.end() && n->is_array()) {
          for (const auto& x : *n) {
            if (x.is_string()) s.Names.push_back(x.get<std::string>());
          }
        }
        s.Image = Str(c, "Image");
        if (auto l = c.find("Labels"); l != c.end() && l->is_object()) {
          for (const auto& [k, v] : l->items()) {
            if (v.is_string()) s.Labels[k] = v.get<std::string>();
          }
        }
        if (auto ms = c.find("Mounts"); ms != c.end() && ms->is_array()) {
          for (const auto& m : *ms) {
            if (!m.is_object()) continue;
            // Filled by position, so the order must follow MountPoint's members. The false holds
            // the place of RW, which the next statement sets when the field is a boolean.
            MountPoint p{Str(m, "Type"), Str(m, "Name"),   Str(m, "Source"), Str(m, "Destination"),
                         Str(m, "Driver"), Str(m, "Mode"), false,            Str(m, "Propagation")};
            if (auto rw = m.find("RW"); rw != m.end() && rw->is_boolean()) p.RW = rw->get<bool>();
            s.Mounts.push_back(std::move(p));
          }
        }
        out.push_back(std::move(s));
      }
    } catch (const Json::exception& e) {
      return base::Unexpected(base::Sprintf("unable to decode container list: %s", e.what()));
    }
    return out;
  }

  base::Result<ContainerDetails> ContainerInspect(std::string_view id, std::chrono::milliseconds timeout,
                                                  std::stop_token stop) override {
    // An empty id would ask for /containers//json; it is answered as not found without a request.
    if (id.empty()) return base::Unexpected(base::Error::WithReason("no container id given", ErrNotFound()));
    auto body = Get(ep_, http_, prefix() + "/containers/" + Escape(id) + "/json", timeout, std::move(stop));
    if (!body) return base::Unexpected(body.error());
    ContainerDetails d;
    try {
      auto j = Json::parse(*body);
      if (!j.is_object()) return base::Unexpected(base::Error("container inspection is not an object"));
      d.LogPath = Str(j, "LogPath");
      if (auto g = j.find("GraphDriver"); g != j.end() && g->is_object()) {
        if (auto data = g->find("Data"); data != g->end() && data->is_object()) d.MergedDir = Str(*data, "MergedDir");
      }
      if (auto c = j.find("Config"); c != j.end() && c->is_object()) {
        if (auto env = c->find("Env"); env != c->end() && env->is_array()) {
          for (const auto& e : *env) {
            if (e.is_string()) d.Env.push_back(e.get<std::string>());
          }
        }
      }
    } catch (const Json::exception& e) {
      return base::Unexpected(base::Sprintf("unable to decode container inspection: %s", e.what()));
    }
    return d;
  }

  base::Result<std::unique_ptr<EventStream>> Events(std::string since, const Filters& filters,
                                                    std::chrono::milliseconds timeout, std::stop_token stop) override {
    // Escaping matters for timestamps: ':' becomes %3A and '+' becomes %2B, as a bare '+' may be
    // read as a space.
    std::string path = prefix() + "/events?since=" + Escape(since);
    if (!filters.empty()) path += "&filters=" + Escape(FiltersJSON(filters));
    // Returns without waiting for an answer, so a refused connection or an error status shows up
    // in Next.
    return std::unique_ptr<EventStream>(new Stream(ep_, http_, path, timeout, std::move(stop)));
  }

 private:
  std::string prefix() const { return "/v" + Version(); }

  Endpoint ep_;
  HTTPClient http_;
  mutable std::mutex mu_;
  std::string version_;
};

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error e("not found");
  return e;
}

bool IsNotFound(const base::Error& err) { return err.Is(ErrNotFound()); }

std::string MountPoint::String() const {
  return base::Sprintf("{Type:%s Name:%s Source:%s Destination:%s Driver:%s Mode:%s RW:%t Propagation:%s}", Type, Name,
                       Source, Destination, Driver, Mode, RW, Propagation);
}

std::string EventMessage::String() const {
  return base::Sprintf("{Type:%s Action:%s Actor:{ID:%s} Time:%d}", Type, Action, ActorID, Time);
}

// Compares part by part as numbers, not as text: for 1.9 against 1.10 the first parts are equal,
// then 9 < 10 gives -1. A part missing on one side counts as 0, so 1.4 equals 1.4.0.
int CompareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> long {
    long n = 0;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stops adding digits once n has reached 1000000, so n never exceeds 9999999 and a long run
      // of digits can't overflow.
      if (n < 1000000) n = n * 10 + (s[i] - '0');
      ++i;
    }
    s.remove_prefix(i);
    if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    return n;
  };
  while (!a.empty() || !b.empty()) {
    long x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

base::Result<std::shared_ptr<Client>> NewClient(std::string_view host, const HTTPClient* http,
                                                const std::map<std::string, std::string>& /*headers*/) {
  platform::curl::GlobalInit();
  const char* env = std::getenv("DOCKER_API_VERSION");
  const bool fixed = env && *env;
  HTTPClient h = http ? *http : HTTPClient{};
  auto ep = ParseHost(host, h.tls != nullptr);
  if (!ep) return base::Unexpected(ep.error());
  auto c = std::make_shared<EngineClient>(*ep, h, fixed ? std::string(env) : std::string(kDefaultAPIVersion));
  if (!fixed) {
    logp::Debug("docker", "Negotiating client version");
    std::string daemon;
    // The empty token never rises, so only kPingTimeout bounds this wait. A failed ping is not
    // fatal: the client is still returned, with the lower of the fallback and default versions.
    auto pinged = c->Ping(kPingTimeout, {});
    if (!pinged) {
      logp::Debug("docker", "Failed to perform ping: %s", pinged.error());
    } else {
      daemon = *pinged;
    }
    if (daemon.empty()) daemon = kFallbackAPIVersion;
    // Only lowers the version: a client at 1.10 meeting a daemon at 1.9 goes to 1.9, while a newer
    // daemon changes nothing.
    if (CompareVersions(daemon, c->Version()) < 0) c->SetVersion(daemon);
  }
  logp::Debug("docker", "Client version set to %s", c->Version());
  return std::shared_ptr<Client>(std::move(c));
}

namespace detail {

// Moves the complete objects at the front of buf to out and leaves an unfinished one for the next
// call. From {"a":"}"} {"b it takes the nine bytes {"a":"}"}, since the brace inside the string
// doesn't count, and leaves {"b. On an error buf is emptied, while objects already in out stay.
base::Status SplitObjects(std::string& buf, std::size_t max, std::vector<std::string>& out) {
  std::size_t pos = 0;
  for (;;) {
    while (pos < buf.size() && (buf[pos] == ' ' || buf[pos] == '\n' || buf[pos] == '\r' || buf[pos] == '\t')) ++pos;
    if (pos == buf.size()) {
      buf.clear();
      return {};
    }
    if (buf[pos] != '{') {
      buf.clear();
      return base::Unexpected(base::Error("event stream holds something other than a JSON object"));
    }
    // Braces and brackets share one counter, without a check that they match; the JSON parser does
    // that later.
    int depth = 0;
    bool in_str = false, esc = false;
    std::size_t i = pos;
    bool complete = false;
    for (; i < buf.size(); ++i) {
      char c = buf[i];
      if (in_str) {
        if (esc) {
          esc = false;
        } else if (c == '\\') {
          esc = true;
        } else if (c == '"') {
          in_str = false;
        }
        continue;
      }
      if (c == '"') {
        in_str = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          complete = true;
          break;
        }
      }
    }
    if (!complete) {
      // Consumed text goes first, so that the limit measures only the unfinished object. The next
      // call scans it again from its opening brace, as depth and string state are not kept.
      buf.erase(0, pos);
      if (buf.size() > max) {
        buf.clear();
        return base::Unexpected(base::Sprintf("event larger than %d bytes", max));
      }
      return {};
    }
    // An object completed by the latest chunk never met the check above, so its length is tested
    // here; exactly max bytes still pass.
    if (i + 1 - pos > max) {
      buf.clear();
      return base::Unexpected(base::Sprintf("event larger than %d bytes", max));
    }
    out.emplace_back(buf, pos, i + 1 - pos);
    pos = i + 1;
  }
}

}  // namespace detail

}  // namespace keelson::common::docker
