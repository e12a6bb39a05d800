#include "marram/inputsource/tcp/tcp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <utility>

#include "base/format.h"
#include "keelson/monitoring/vars.h"
#include "platform/heap.h"
#include "platform/mapbuf.h"
#include "platform/thread.h"
#include "platform/tls/tls.h"

namespace marram::inputsource::tcp {

namespace tlscommon = keelson::common::transport::tlscommon;
namespace net = platform::net;

namespace {

// The read size, and the frame buffer each connection keeps of its own.
constexpr std::size_t kReadBuffer = 4096;
// The first buffer a frame gets once it needs more than kReadBuffer bytes;
// then it doubles. A buffer of this size is kept while frames keep coming,
// a larger one only while its frame is pending.
constexpr std::size_t kFirstGrowth = 32 * 1024;
// A grow that the budget cannot give in full takes what is left, when that
// is at least this much.
constexpr std::int64_t kLeastGrowth = 16 * 1024;
// A connection whose reads fill its buffer reads this much at a time while
// they keep filling it: fewer reads and longer runs of frames per call. The
// server keeps kBusyBuffers of these for all its connections, made at first
// use and reused (so that no connection's thread caches one); without a free
// one a connection keeps reading into its own bytes.
constexpr std::size_t kBusyRead = 64 * 1024;

class LineSplit final : public SplitFunc {
 public:
  std::optional<Token> Split(std::string_view data, bool at_eof, std::size_t& searched) const override {
    const auto nl = data.find('\n', std::min(searched, data.size()));
    if (nl != std::string_view::npos) {
      std::size_t len = nl;
      if (len > 0 && data[len - 1] == '\r') --len;
      return Token{nl + 1, len};
    }
    searched = data.size();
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
  std::optional<Token> Split(std::string_view data, bool at_eof, std::size_t& searched) const override {
    const auto at = data.find(delimiter_, std::min(searched, data.size()));
    if (at != std::string_view::npos) return Token{at + delimiter_.size(), at};
    // A delimiter may have begun in the last bytes searched.
    const std::size_t keep = delimiter_.size() - 1;
    searched = data.size() > keep ? data.size() - keep : 0;
    if (at_eof && !data.empty()) return Token{data.size(), data.size()};
    return std::nullopt;
  }

 private:
  std::string delimiter_;
};

std::int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// What a connection is doing, as the choice of one to close sees it.
// Reading: waiting on its sender (or about to). Waiting: on the pipeline,
// for the unacked budget or in the frame callback; its sender is held up by
// the server, not idle. Evicted: closed to make room for another.
constexpr int kReading = 0;
constexpr int kWaiting = 1;
constexpr int kEvicted = 2;

inputsource::TLSMetadata TLSMetadataOf(const platform::tls::ConnectionState& st) {
  inputsource::TLSMetadata md;
  md.TLSVersion = tlscommon::TLSVersion{st.version}.String();
  md.CipherSuite = tlscommon::CipherSuite{st.cipher_suite}.String();
  md.ServerName = st.server_name;
  for (const auto& cert : st.peer_certificates) md.PeerCertificates.push_back(platform::tls::PublicKeyInfoDER(cert.get()));
  return md;
}

}  // namespace

const base::Error& ErrTooLong() {
  static const base::Error e("bufio.Scanner: token too long");
  return e;
}

const base::Error& ErrPendingBudget() {
  static const base::Error e("frames pending on all connections reached max_pending_size");
  return e;
}

base::Status Config::Validate() const {
  if (Host.empty()) return base::Unexpected(base::Error("need to specify the host using the `host:port` syntax"));
  if (MaxMessageSize.value <= 0) {
    return base::Unexpected(base::Sprintf("max_message_size must be above zero, got %d", MaxMessageSize.value));
  }
  if (MaxPendingSize && MaxPendingSize->value < MaxMessageSize.value) {
    return base::Unexpected(base::Sprintf("max_pending_size (%d bytes) must be at least max_message_size (%d bytes)",
                                          MaxPendingSize->value, MaxMessageSize.value));
  }
  if (MaxUnackedSize && MaxUnackedSize->value <= 0) {
    return base::Unexpected(
        base::Sprintf("max_unacked_size must be above zero when given, got %d", MaxUnackedSize->value));
  }
  return {};
}

std::int64_t Config::PendingBudget() const {
  if (MaxPendingSize) return MaxPendingSize->value;
  return std::max(kDefaultMaxPendingSize, MaxMessageSize.value);
}

std::int64_t Config::UnackedBudget() const {
  return MaxUnackedSize ? MaxUnackedSize->value : kDefaultMaxUnackedSize;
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
  std::string peer;
  std::thread thread;
  // When the connection was made, last completed a frame or last ended a
  // wait on the pipeline (steady clock): how long its sender has kept it idle.
  std::atomic<std::int64_t> progress{NowTicks()};
  // kReading, kWaiting or kEvicted: only a reading connection is closed to
  // make room for another, and it changes state by exchange, so that it is
  // never closed as it starts to wait.
  std::atomic<int> state{kReading};
  // The frame buffer until a frame needs more.
  std::array<char, kReadBuffer> own;
};

struct Server::Counters {
  std::shared_ptr<keelson::monitoring::Uint> too_large = std::make_shared<keelson::monitoring::Uint>();
  std::shared_ptr<keelson::monitoring::Uint> budget_spent = std::make_shared<keelson::monitoring::Uint>();
  std::shared_ptr<keelson::monitoring::Uint> evicted = std::make_shared<keelson::monitoring::Uint>();
  std::shared_ptr<keelson::monitoring::Uint> refused = std::make_shared<keelson::monitoring::Uint>();
  std::shared_ptr<keelson::monitoring::Int> pending = std::make_shared<keelson::monitoring::Int>();
};

base::Result<std::unique_ptr<Server>> Server::New(const Config& config, SplitFuncPtr split, NetworkFunc callback,
                                                  std::int64_t builtin_cap, BudgetPtr budget) {
  if (!split) return base::Unexpected(base::Error("SplitFunc can't be empty"));
  std::shared_ptr<const tlscommon::TLSConfig> tls;
  if (config.TLS && tlscommon::IsEnabled(&*config.TLS)) {
    auto loaded = tlscommon::LoadTLSServerConfig(&*config.TLS);
    if (!loaded) return base::Unexpected(loaded.error());
    tls = *loaded;
  }
  return std::unique_ptr<Server>(
      new Server(config, std::move(split), std::move(callback), std::move(tls), std::max<std::int64_t>(1, builtin_cap),
                 std::move(budget)));
}

Server::Server(Config config, SplitFuncPtr split, NetworkFunc callback, std::shared_ptr<const tlscommon::TLSConfig> tls,
               std::int64_t builtin_cap, BudgetPtr budget)
    : config_(std::move(config)),
      split_(std::move(split)),
      callback_(std::move(callback)),
      tls_(std::move(tls)),
      max_connections_(config_.MaxConnections > 0 ? config_.MaxConnections : builtin_cap),
      evict_at_cap_(config_.MaxConnections <= 0),
      budget_(config_.PendingBudget()),
      budget_left_(budget_),
      counters_(std::make_unique<Counters>()),
      unacked_(std::move(budget)),
      log_(keelson::logp::NewLogger("tcp").With("address", config_.Host)),
      too_large_log_({}, std::chrono::minutes(1)),
      budget_log_({}, std::chrono::minutes(1)),
      evict_log_({}, std::chrono::minutes(1), 1),
      refuse_log_({}, std::chrono::minutes(1), 1) {
  if (unacked_) unacked_->SetLimit(config_.UnackedBudget());
}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  std::lock_guard run(run_mu_);
  if (accept_.joinable()) return base::Unexpected(base::Error("tcp server already started"));
  done_.store(false);
  stop_ = std::stop_source();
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

std::size_t Server::WaitingClients() const {
  std::shared_lock lock(clients_mu_);
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& kv) { return kv.second->state.load() == kWaiting; }));
}

std::int64_t Server::PendingBytes() const { return budget_ - budget_left_.load(std::memory_order_relaxed); }

std::int64_t Server::BusyBytes() const {
  std::lock_guard lock(busy_mu_);
  return static_cast<std::int64_t>(std::popcount(busy_used_) * kBusyRead);
}

int Server::TakeBusy() {
  std::lock_guard lock(busy_mu_);
  for (std::size_t i = 0; i < kBusyBuffers; ++i) {
    if ((busy_used_ & (1u << i)) != 0) continue;
    if (!busy_bufs_[i]) busy_bufs_[i] = std::make_unique_for_overwrite<char[]>(kBusyRead);
    busy_used_ |= 1u << i;
    return static_cast<int>(i);
  }
  return -1;
}

void Server::GiveBusy(int i) {
  std::lock_guard lock(busy_mu_);
  busy_used_ &= ~(1u << static_cast<unsigned>(i));
}

void Server::AddMetrics(keelson::monitoring::Registry& reg) const {
  reg.Add("frames_too_large", counters_->too_large, keelson::monitoring::Mode::Full);
  reg.Add("pending_budget_spent", counters_->budget_spent, keelson::monitoring::Mode::Full);
  reg.Add("connections_evicted", counters_->evicted, keelson::monitoring::Mode::Full);
  reg.Add("connections_refused", counters_->refused, keelson::monitoring::Mode::Full);
  reg.Add("pending_bytes", counters_->pending, keelson::monitoring::Mode::Full);
  if (unacked_) unacked_->AddMetrics(reg);
}

std::int64_t Server::TakeBudget(std::int64_t want, std::int64_t least) {
  const auto page = static_cast<std::int64_t>(platform::MappedBuffer::RoundUp(1));
  std::int64_t left = budget_left_.load(std::memory_order_relaxed);
  std::int64_t take = 0;
  do {
    take = std::min(want, left) / page * page;
    if (take < least || take <= 0) return 0;
  } while (!budget_left_.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
  counters_->pending->Add(take);
  return take;
}

void Server::GiveBudget(std::int64_t n) {
  if (n == 0) return;
  budget_left_.fetch_add(n, std::memory_order_relaxed);
  counters_->pending->Sub(n);
}

bool Server::AcquireSlot() {
  std::unique_lock lock(slots_mu_);
  slots_cv_.wait(lock, [this] { return done_.load() || open_ < max_connections_; });
  if (done_.load()) return false;
  ++open_;
  return true;
}

Server::Admission Server::MakeRoom(const Client& fresh) {
  std::unique_lock lock(slots_mu_);
  if (open_ >= max_connections_ && !done_.load()) {
    std::shared_ptr<Client> victim;
    // A connection already closed, or one whose thread has ended, gives its
    // slot back soon.
    bool freeing = false;
    {
      std::shared_lock clients(clients_mu_);
      freeing = static_cast<std::int64_t>(clients_.size()) < open_;
      for (;;) {
        victim.reset();
        for (const auto& [p, c] : clients_) {
          const int state = c->state.load();
          if (state == kEvicted) freeing = true;
          if (state != kReading) continue;
          if (!victim || c->progress.load() < victim->progress.load()) victim = c;
        }
        if (!victim) break;
        int reading = kReading;
        if (victim->state.compare_exchange_strong(reading, kEvicted)) break;
        // It began to wait meanwhile: choose again.
      }
    }
    if (victim) {
      (void)victim->conn->Close();
      counters_->evicted->Inc();
      if (auto suffix = evict_log_.Admit()) {
        const auto idle = std::chrono::steady_clock::duration(NowTicks() - victim->progress.load());
        log_.Warnf("Reached %d open connections: closed the connection from %s, which had waited %v on its sender "
                   "without a complete frame, to admit a new one%s",
                   max_connections_, victim->peer,
                   std::chrono::duration_cast<std::chrono::milliseconds>(idle), *suffix);
      }
    } else if (!freeing) {
      // Every connection waits for the pipeline, its sender held up by the
      // server: none is closed for a new one.
      counters_->refused->Inc();
      if (auto suffix = refuse_log_.Admit()) {
        log_.Warnf("Reached %d open connections, each waiting for the pipeline to take its frames: refused the "
                   "connection from %s%s",
                   max_connections_, fresh.peer, *suffix);
      }
      return Admission::kRefused;
    }
  }
  slots_cv_.wait(lock, [this] { return done_.load() || open_ < max_connections_; });
  if (done_.load()) return Admission::kStopping;
  ++open_;
  return Admission::kAdmitted;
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
    // A configured cap holds further clients in the system's queue; the
    // built-in one admits them at the cost of the stalest connection.
    if (!evict_at_cap_ && !AcquireSlot()) return;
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
      if (!evict_at_cap_) ReleaseSlot();
      if (done_.load()) return;
      // Out of descriptors and the like: do not spin.
      std::unique_lock lock(slots_mu_);
      slots_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_.load(); });
      continue;
    }
    c->metadata.RemoteAddr = c->conn->RemoteAddr();
    c->peer = c->metadata.RemoteAddr ? c->metadata.RemoteAddr->String() : std::string("<unknown>");
    if (evict_at_cap_) {
      const Admission a = MakeRoom(*c);
      if (a != Admission::kAdmitted) {
        (void)c->conn->Close();
        if (a == Admission::kStopping) return;
        continue;
      }
    }
    if (done_.load()) {
      (void)c->conn->Close();
      ReleaseSlot();
      return;
    }
    c->log = log_.With("remote_address", c->metadata.RemoteAddr ? c->peer : std::string());
    c->progress.store(NowTicks());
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
  bool last = false;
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
    last = clients_.empty();
  }
  ReleaseSlot();
  // What the connections' threads took stays with the allocator after they
  // end (hundreds of KiB each under a flood); the last one to go gives it
  // back to the system.
  if (last) GiveBackFreeMemory();
}

void Server::GiveBackFreeMemory() {
  const std::int64_t now = NowTicks();
  std::int64_t before = released_at_.load(std::memory_order_relaxed);
  const std::int64_t second = std::chrono::steady_clock::duration(std::chrono::seconds(1)).count();
  if (now - before >= second && released_at_.compare_exchange_strong(before, now)) platform::ReleaseFreeMemory();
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

  const std::stop_token stop = stop_.get_token();
  const std::size_t max = static_cast<std::size_t>(config_.MaxMessageSize.value);
  const std::size_t own_cap = std::min(kReadBuffer, max);
  const std::size_t busy_cap = std::min(kBusyRead, max);
  // The frame buffer is the connection's own until a frame needs more; then
  // a mapping whose pages are taken from the budget and given back, to the
  // budget and to the system, once what is pending fits the own bytes again.
  platform::MappedBuffer grown;
  struct Charge {
    Server& server;
    std::int64_t bytes = 0;
    ~Charge() { server.GiveBudget(bytes); }
  } charge{*this};
  struct BusyHold {
    Server& server;
    int index = -1;
    ~BusyHold() {
      if (index >= 0) server.GiveBusy(index);
    }
  } busy_hold{*this};
  char* buf = c.own.data();
  std::size_t cap = own_cap;
  std::size_t start = 0;
  std::size_t end = 0;
  // Bytes after start that hold no end of a frame.
  std::size_t searched = 0;
  // The last read filled the room it was given: more is likely waiting.
  bool busy = false;
  // The frame pending got its turn at the budget's room: it is read on to
  // its end.
  bool turn = false;

  auto to_own = [&] {
    std::memmove(c.own.data(), buf + start, end - start);
    end -= start;
    start = 0;
    buf = c.own.data();
    cap = own_cap;
  };
  auto drop_busy = [&] {
    if (busy_hold.index < 0) return;
    GiveBusy(std::exchange(busy_hold.index, -1));
  };
  auto shrink = [&] {
    if (end - start > own_cap) return;
    if (busy_hold.index >= 0) {
      if (busy) return;
      to_own();
      drop_busy();
      return;
    }
    if (grown.data() == nullptr) return;
    if (end > start && grown.size() <= kFirstGrowth) return;
    to_own();
    grown.Release();
    GiveBudget(std::exchange(charge.bytes, 0));
  };
  // A busy connection on its own bytes moves to the larger read buffer when
  // the budget for those has room.
  auto widen = [&] {
    if (!busy || buf != c.own.data() || busy_cap <= own_cap) return;
    const int i = TakeBusy();
    if (i < 0) return;
    busy_hold.index = i;
    char* to = busy_bufs_[static_cast<std::size_t>(i)].get();
    std::memcpy(to, buf + start, end - start);
    end -= start;
    start = 0;
    buf = to;
    cap = busy_cap;
  };
  // Room for the frame that fills the buffer from its start.
  auto grow = [&]() -> base::Status {
    if (cap >= max) {
      counters_->too_large->Inc();
      if (auto suffix = too_large_log_.Admit()) {
        log_.Warnf("Closed the connection from %s: a frame is longer than max_message_size (%d bytes)%s", c.peer,
                   max, *suffix);
      }
      return fail(ErrTooLong());
    }
    const std::size_t want = platform::MappedBuffer::RoundUp(
        std::min(grown.data() == nullptr ? std::max(kFirstGrowth, cap * 2) : cap * 2, max));
    const auto more = static_cast<std::int64_t>(want - grown.size());
    const std::int64_t got = TakeBudget(more, std::min(more, kLeastGrowth));
    if (got == 0) {
      counters_->budget_spent->Inc();
      if (auto suffix = budget_log_.Admit()) {
        log_.Warnf("Closed the connection from %s: frames pending on all connections reached max_pending_size (%d "
                   "bytes)%s",
                   c.peer, budget_, *suffix);
      }
      return fail(ErrPendingBudget());
    }
    const bool was_own = grown.data() == nullptr;
    if (auto st = grown.Resize(grown.size() + static_cast<std::size_t>(got)); !st) {
      GiveBudget(got);
      return fail(st.error());
    }
    charge.bytes += got;
    if (was_own) {
      std::memcpy(grown.data(), buf, end);
      drop_busy();
    }
    buf = grown.data();
    cap = std::min(grown.size(), max);
    return {};
  };

  // Before a wait for the unacked budget: the frame read so far moves to a
  // mapping of its own size, so the pages that earlier frames filled go back
  // to the system (and to the pending budget) while the connection waits.
  auto compact = [&] {
    if (grown.data() == nullptr || buf != grown.data()) return;
    const std::size_t n = end - start;
    if (n <= own_cap) {
      to_own();
      grown.Release();
      GiveBudget(std::exchange(charge.bytes, 0));
      return;
    }
    platform::MappedBuffer fresh;
    if (platform::MappedBuffer::RoundUp(n) >= grown.size() || !fresh.Resize(n)) return;
    std::memcpy(fresh.data(), buf + start, n);
    const auto kept = static_cast<std::int64_t>(fresh.size());
    GiveBudget(charge.bytes - kept);
    charge.bytes = kept;
    grown = std::move(fresh);
    buf = grown.data();
    start = 0;
    end = n;
    cap = std::min(grown.size(), max);
  };

  // The connection waits for the pipeline from here until done(): the
  // server holds its sender up, so it is not one to close for a new peer.
  // False when it has been closed for one already.
  auto waiting = [&] {
    int reading = kReading;
    return c.state.compare_exchange_strong(reading, kWaiting);
  };
  auto done = [&] {
    c.progress.store(NowTicks(), std::memory_order_relaxed);
    int was = kWaiting;
    c.state.compare_exchange_strong(was, kReading);
  };
  struct Reservation {
    Budget* budget = nullptr;
    std::int64_t bytes = 0;
    ~Reservation() {
      if (budget != nullptr) budget->Unreserve(bytes);
    }
  };

  // Views of buf: valid until the next read moves or grows it.
  std::vector<Frame> frames;
  // Every complete frame in the buffer, a bounded batch per call; false
  // once stopping.
  auto deliver = [&](bool at_eof) {
    for (;;) {
      frames.clear();
      std::size_t pos = start;
      std::int64_t bytes = 0;
      while ((pos < end || at_eof) && frames.size() < kMaxFramesPerCall) {
        auto tok = split_->Split(std::string_view(buf + pos, end - pos), at_eof, searched);
        if (!tok) break;
        Frame& f = frames.emplace_back(Frame{std::string_view(buf + pos, tok->length), &c.metadata});
        if (unacked_) {
          f.bytes = unacked_->Estimate(f.data);
          bytes += f.bytes;
        }
        pos += tok->advance;
        searched = 0;
        if (at_eof && pos >= end) break;
      }
      if (frames.empty()) return true;
      start = pos;
      turn = false;
      // Frames read are handed over even by a connection closed meanwhile
      // to make room; without the reservation's wait, which would hold up
      // the new peer's admission.
      const bool evicted = !waiting();
      {
        Reservation r;
        if (unacked_ && !evicted) {
          // Reserved before the events are built: however many connections
          // found room at once, what is held passes the limit by one burst.
          if (!unacked_->TryReserve(bytes)) {
            // What parsing the last frames took and freed is not kept while
            // the connection waits.
            GiveBackFreeMemory();
            if (!unacked_->Reserve(bytes, stop)) return false;
          }
          r.budget = unacked_.get();
          r.bytes = bytes;
        }
        callback_(frames);
      }
      done();
      if (frames.size() < kMaxFramesPerCall) return true;
    }
  };

  for (;;) {
    if (!deliver(false)) return {};
    if (start == end) {
      start = end = searched = 0;
    }
    shrink();
    widen();
    if (end == cap) {
      if (start > 0) {
        std::memmove(buf, buf + start, end - start);
        end -= start;
        start = 0;
      } else if (auto st = grow(); !st) {
        return st;
      }
    }
    // Events not yet acknowledged hold too much and the sender is in the
    // middle of a frame: it waits, and a stop ends the wait. With nothing
    // pending the connection reads on, waiting on its sender as an idle
    // one does, and its frames wait for their reservation instead. Once
    // its turn came the frame is read to its end: one larger than the
    // limit would otherwise wait for nothing held at every read.
    if (unacked_ && end > start && !turn && !unacked_->Room(static_cast<std::int64_t>(end - start))) {
      // Closed for a new peer: only a partial frame is pending here.
      if (!waiting()) return {};
      // What parsing the last frames took and freed is not kept either.
      compact();
      GiveBackFreeMemory();
      const bool room = unacked_->WaitRoom(static_cast<std::int64_t>(end - start), stop);
      done();
      if (!room) return {};
      turn = true;
    }
    (void)c.conn->SetDeadline(Clock::now() + timeout);
    const std::size_t room = cap - end;
    auto r = c.conn->Read(std::span<char>(buf + end, room));
    end += r.n;
    // A read that leaves the connection's own bytes unfilled means the
    // peer has gone quiet for now.
    if (r.n == room) {
      busy = true;
    } else if (r.n < own_cap) {
      busy = false;
    }
    if (r.err) {
      if (r.err->Is(base::ErrEOF())) {
        (void)deliver(true);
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
  stop_.request_stop();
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
