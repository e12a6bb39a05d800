#include "marram/inputsource/tcp/tcp.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/format.h"
#include "platform/thread.h"
#include "platform/tls/tls.h"

namespace marram::inputsource::tcp {

namespace tlscommon = keelson::common::transport::tlscommon;
namespace net = platform::net;

namespace {

// The read size, and the frame buffer of a connection before a frame needs
// more.
constexpr std::size_t kReadBuffer = 4096;
// A grown frame buffer that held nothing afterwards shrinks back once it
// is at least this large.
constexpr std::size_t kShrinkFrom = 64 * 1024;

class LineSplit final : public SplitFunc {
 public:
  std::optional<Token> Split(std::string_view data, bool at_eof) const override {
    const auto nl = data.find('\n');
    if (nl != std::string_view::npos) {
      std::size_t len = nl;
      if (len > 0 && data[len - 1] == '\r') --len;
      return Token{nl + 1, len};
    }
    if (at_eof && !data.empty()) {
      std::size_t len = data.size();
      if (data[len - 1] == '\r') --len;
      return Token{data.size(), len};
    }
    return std::nullopt;
  }
};

class DelimiterSplit final : public SplitFunc {
 public:
  explicit DelimiterSplit(std::string delimiter) : delimiter_(std::move(delimiter)) {}
  std::optional<Token> Split(std::string_view data, bool at_eof) const override {
    const auto at = data.find(delimiter_);
    if (at != std::string_view::npos) return Token{at + delimiter_.size(), at};
    if (at_eof && !data.empty()) return Token{data.size(), data.size()};
    return std::nullopt;
  }

 private:
  std::string delimiter_;
};

inputsource::TLSMetadata TLSMetadataOf(const platform::tls::ConnectionState& st) {
  inputsource::TLSMetadata md;
  md.TLSVersion = tlscommon::TLSVersion{st.version}.String();
  md.CipherSuite = tlscommon::CipherSuite{st.cipher_suite}.String();
  md.ServerName = st.server_name;
  for (const auto& cert : st.peer_certificates) md.PeerCertificates.push_back(platform::tls::PublicKeyInfoDER(cert.get()));
  return md;
}

}  // namespace

const base::Error& ErrMaxReadBuffer() {
  static const base::Error e("max read buffer reached");
  return e;
}

const base::Error& ErrTooLong() {
  static const base::Error e("bufio.Scanner: token too long");
  return e;
}

base::Status Config::Validate() const {
  if (Host.empty()) return base::Unexpected(base::Error("need to specify the host using the `host:port` syntax"));
  if (MaxMessageSize.value <= 0) {
    return base::Unexpected(base::Sprintf("max_message_size must be above zero, got %d", MaxMessageSize.value));
  }
  return {};
}

SplitFuncPtr ScanLines() {
  static const auto s = std::make_shared<const LineSplit>();
  return s;
}

SplitFuncPtr FactoryDelimiter(std::string delimiter) { return std::make_shared<const DelimiterSplit>(std::move(delimiter)); }

struct Server::Client {
  net::ConnPtr conn;
  std::shared_ptr<platform::tls::TLSConn> tls;
  keelson::logp::Logger log;
  NetworkMetadata metadata;
  std::thread thread;
};

base::Result<std::unique_ptr<Server>> Server::New(const Config& config, SplitFuncPtr split, NetworkFunc callback) {
  if (!split) return base::Unexpected(base::Error("SplitFunc can't be empty"));
  std::shared_ptr<const tlscommon::TLSConfig> tls;
  if (config.TLS && tlscommon::IsEnabled(&*config.TLS)) {
    auto loaded = tlscommon::LoadTLSServerConfig(&*config.TLS);
    if (!loaded) return base::Unexpected(loaded.error());
    tls = *loaded;
  }
  return std::unique_ptr<Server>(new Server(config, std::move(split), std::move(callback), std::move(tls)));
}

Server::Server(Config config, SplitFuncPtr split, NetworkFunc callback, std::shared_ptr<const tlscommon::TLSConfig> tls)
    : config_(std::move(config)),
      split_(std::move(split)),
      callback_(std::move(callback)),
      tls_(std::move(tls)),
      max_connections_(config_.MaxConnections > 0 ? config_.MaxConnections : kDefaultMaxConnections),
      log_(keelson::logp::NewLogger("tcp").With("address", config_.Host)) {}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  std::lock_guard run(run_mu_);
  if (accept_.joinable()) return base::Unexpected(base::Error("tcp server already started"));
  done_.store(false);
  if (tls_) {
    log_.Infof("Listening over TLS");
    auto l = keelson::outputs::transport::TLSListener::Listen(config_.Host, tls_);
    if (!l) return base::Unexpected(l.error());
    tls_listener_ = std::move(*l);
  } else {
    auto l = net::Listener::Listen(config_.Host);
    if (!l) return base::Unexpected(l.error());
    plain_ = std::move(*l);
  }
  log_.Infof("Started listening for TCP connection");
  accept_ = std::thread([this] {
    platform::SetThreadName("tcp-accept");
    Run();
  });
  return {};
}

std::string Server::Address() const {
  if (tls_listener_) return tls_listener_->Address();
  if (plain_) return plain_->Address();
  return "";
}

std::size_t Server::Clients() const {
  std::shared_lock lock(clients_mu_);
  return clients_.size();
}

bool Server::AcquireSlot() {
  std::unique_lock lock(slots_mu_);
  if (open_ >= max_connections_ && config_.MaxConnections <= 0 && !warned_cap_) {
    warned_cap_ = true;
    log_.Warnf("Reached %d open connections; further clients wait until one closes", max_connections_);
  }
  slots_cv_.wait(lock, [this] { return done_.load() || open_ < max_connections_; });
  if (done_.load()) return false;
  ++open_;
  return true;
}

void Server::ReleaseSlot() {
  {
    std::lock_guard lock(slots_mu_);
    --open_;
  }
  slots_cv_.notify_all();
}

void Server::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(clients_mu_);
    done.swap(finished_);
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void Server::Run() {
  while (!done_.load()) {
    JoinFinished();
    if (!AcquireSlot()) return;
    auto c = std::make_shared<Client>();
    if (tls_listener_) {
      auto conn = tls_listener_->Accept();
      if (conn) {
        c->tls = *conn;
        c->conn = *conn;
      } else if (!done_.load()) {
        log_.Debugw("Can not accept the connection", "error", conn.error());
      }
    } else {
      auto conn = plain_->Accept();
      if (conn) {
        c->conn = std::move(*conn);
      } else if (!done_.load()) {
        log_.Debugw("Can not accept the connection", "error", conn.error());
      }
    }
    if (!c->conn) {
      ReleaseSlot();
      if (done_.load()) return;
      // Out of descriptors and the like: do not spin.
      std::unique_lock lock(slots_mu_);
      slots_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_.load(); });
      continue;
    }
    if (done_.load()) {
      (void)c->conn->Close();
      ReleaseSlot();
      return;
    }
    c->metadata.RemoteAddr = c->conn->RemoteAddr();
    c->log = log_.With("remote_address", c->metadata.RemoteAddr ? c->metadata.RemoteAddr->String() : std::string());
    // The thread adds itself to the set under the same lock, so its handle
    // is stored before it can finish.
    std::unique_lock lock(clients_mu_);
    c->thread = std::thread([this, c] {
      platform::SetThreadName("tcp-conn");
      RunClient(c);
    });
    clients_.emplace(c.get(), c);
  }
}

void Server::RunClient(const std::shared_ptr<Client>& c) {
  {
    std::shared_lock lock(clients_mu_);
    c->log.Debugw("New client", "remote_address",
                  c->metadata.RemoteAddr ? c->metadata.RemoteAddr->String() : std::string(), "total", clients_.size());
  }
  bool crashed = false;
  try {
    auto st = Handle(*c);
    if (!st) c->log.Debugw("Client error", "error", st.error());
  } catch (const std::exception& e) {
    crashed = true;
    c->log.Errorw("recovering from a tcp client crash", "error", std::string(e.what()), "stack",
                  keelson::logp::StackTrace());
  } catch (...) {
    crashed = true;
    c->log.Errorw("recovering from a tcp client crash", "error", std::string("unknown fault"), "stack",
                  keelson::logp::StackTrace());
  }
  {
    std::unique_lock lock(clients_mu_);
    if (!crashed) {
      c->log.Debugw("Client disconnected", "remote_address",
                    c->metadata.RemoteAddr ? c->metadata.RemoteAddr->String() : std::string(), "total",
                    clients_.size());
    }
    (void)c->conn->Close();
    finished_.push_back(std::move(c->thread));
    clients_.erase(c.get());
  }
  ReleaseSlot();
}

base::Status Server::Handle(Client& c) {
  using Clock = net::Clock;
  const auto timeout = config_.Timeout;
  auto fail = [](const base::Error& e) { return base::Unexpected(base::Error("tcp client error", e)); };

  if (c.tls) {
    // The handshake runs here, bounded by the read deadline, so that a
    // silent client holds up no other; its details go with every frame.
    (void)c.conn->SetDeadline(Clock::now() + timeout);
    if (auto st = c.tls->Handshake(); !st) return fail(st.error());
    c.metadata.TLS = TLSMetadataOf(c.tls->State());
  }

  const std::size_t max = static_cast<std::size_t>(config_.MaxMessageSize.value);
  const std::size_t initial = std::min(kReadBuffer, max);
  std::size_t cap = initial;
  std::unique_ptr<char[]> buf(new char[cap]);
  std::size_t start = 0;
  std::size_t end = 0;
  // Bytes read since the last frame was delivered.
  std::uint64_t read_count = 0;

  // Views of buf: valid until the next read moves or grows it.
  std::vector<Frame> frames;
  // Every complete frame in the buffer, a bounded batch per call.
  auto deliver = [&](bool at_eof) {
    for (;;) {
      frames.clear();
      std::size_t pos = start;
      while ((pos < end || at_eof) && frames.size() < kMaxFramesPerCall) {
        auto tok = split_->Split(std::string_view(buf.get() + pos, end - pos), at_eof);
        if (!tok) break;
        frames.push_back(Frame{std::string_view(buf.get() + pos, tok->length), &c.metadata});
        pos += tok->advance;
        if (at_eof && pos >= end) break;
      }
      if (frames.empty()) return;
      read_count = 0;
      start = pos;
      callback_(frames);
      if (frames.size() < kMaxFramesPerCall) return;
    }
  };

  for (;;) {
    deliver(false);
    if (start == end) {
      start = end = 0;
      if (cap >= kShrinkFrom) {
        cap = initial;
        buf.reset(new char[cap]);
      }
    }
    if (end == cap) {
      if (start > 0) {
        std::memmove(buf.get(), buf.get() + start, end - start);
        end -= start;
        start = 0;
      } else {
        if (cap >= max) return fail(ErrTooLong());
        const std::size_t grown = std::min(cap * 2, max);
        std::unique_ptr<char[]> next(new char[grown]);
        std::memcpy(next.get(), buf.get(), end);
        buf = std::move(next);
        cap = grown;
      }
    }
    if (read_count >= max) {
      c.log.Errorw("client error", "error", ErrMaxReadBuffer());
      return fail(ErrMaxReadBuffer());
    }
    (void)c.conn->SetDeadline(Clock::now() + timeout);
    auto r = c.conn->Read(std::span<char>(buf.get() + end, cap - end));
    end += r.n;
    read_count += r.n;
    if (r.err) {
      if (r.err->Is(base::ErrEOF())) {
        deliver(true);
        return {};
      }
      // What is pending is lost with the connection.
      return fail(*r.err);
    }
  }
}

void Server::Stop() {
  std::lock_guard run(run_mu_);
  if (!accept_.joinable()) return;
  log_.Infof("Stopping TCP server");
  {
    std::lock_guard lock(slots_mu_);
    done_.store(true);
  }
  slots_cv_.notify_all();
  if (tls_listener_) tls_listener_->Close();
  if (plain_) plain_->Close();
  {
    std::shared_lock lock(clients_mu_);
    for (const auto& [p, c] : clients_) (void)c->conn->Close();
  }
  accept_.join();
  // The accept thread has ended, so the set only shrinks now.
  for (;;) {
    std::vector<std::thread> running;
    {
      std::unique_lock lock(clients_mu_);
      for (auto& [p, c] : clients_) {
        if (c->thread.joinable()) running.push_back(std::move(c->thread));
      }
      for (auto& t : finished_) {
        if (t.joinable()) running.push_back(std::move(t));
      }
      finished_.clear();
    }
    if (running.empty()) break;
    for (auto& t : running) t.join();
  }
  tls_listener_.reset();
  plain_.reset();
  log_.Infof("TCP server stopped");
}

}  // namespace marram::inputsource::tcp
