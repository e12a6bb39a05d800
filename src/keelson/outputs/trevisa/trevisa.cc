/*
 * Publishes event batches to the configured hosts through lj protocol clients. A registered
 * factory reads the settings and builds one backoff-wrapped client per host, either synchronous or
 * pipelined. Both kinds keep one transport connection for life, hand it to the protocol client
 * through an adapter, and expect Connect before Publish. With slow start on, a batch is cut into
 * windows whose size grows on success and halves on failure. The synchronous client settles the
 * batch inside Publish, while the pipelined one returns once its windows are handed over and
 * leaves the outcome to a reference-counted record shared by the callbacks.
 */
#include "keelson/outputs/trevisa/trevisa.h"

#include <algorithm>

#include "keelson/logp/logp.h"
#include "keelson/outputs/clients.h"
#include "keelson/outputs/codec/json/json.h"

namespace keelson::outputs::trevisa {

namespace {

constexpr std::string_view kSelector = "trevisa";

// Adapts the shared transport client to the Conn interface by plain forwarding. Ownership is
// shared, so dropping a protocol client does not destroy the transport, which can be wrapped again
// on the next connect.
class transportConn final : public platform::net::Conn {
 public:
  explicit transportConn(std::shared_ptr<transport::Client> c) : c_(std::move(c)) {}
  base::IoResult Read(std::span<char> block) override { return c_->Read(block); }
  base::IoResult Write(std::string_view bytes) override { return c_->Write(bytes); }
  base::Status Close() override { return c_->Close(); }
  std::optional<platform::net::Addr> LocalAddr() const override { return c_->LocalAddr(); }
  std::optional<platform::net::Addr> RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetDeadline(platform::net::Time t) override { return c_->SetDeadline(t); }
  base::Status SetReadDeadline(platform::net::Time t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(platform::net::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<transport::Client> c_;
};

std::vector<lj::Option> protocolOptions(const Config& cfg, lj::jsonEncoder enc) {
  return {lj::JSONEncoder(std::move(enc)), lj::Timeout(cfg.Timeout), lj::CompressionLevel(cfg.CompressionLevel)};
}

// One batch published by the pipelined client: each of its windows holds
// a reference, and so does Publish while it writes them; the last one to
// go finishes the batch.
class msgRef : public std::enable_shared_from_this<msgRef> {
 public:
  // The count starts at 1 for Publish itself, so early callbacks cannot finish the batch while
  // windows are still being written.
  msgRef(publisher::Batch& batch, std::shared_ptr<Observer> observer, std::shared_ptr<window> win)
      : batch_(&batch),
        slice_(batch.Events()),
        batchSize_(static_cast<int>(slice_.size())),
        observer_(std::move(observer)),
        win_(std::move(win)) {}

  void ref() { count_.fetch_add(1, std::memory_order_relaxed); }
  lj::AsyncSendCallback callback() {
    // The callback owns a share of the record, which keeps it alive after Publish has returned.
    // This needs the object to be held by a shared_ptr already, hence make_shared in Publish.
    return [self = shared_from_this()](std::uint32_t n, const std::optional<base::Error>& err) {
      if (err) {
        self->fail(n, *err);
      } else {
        self->done(n);
      }
    };
  }
  void done(std::uint32_t n) {
    observer_->Acked(n);
    drop(n);
    // Growth is judged by the size of the whole batch, not by the window just acknowledged or by
    // what is left.
    if (win_) win_->tryGrowWindow(batchSize_);
    dec();
  }
  void fail(std::uint32_t n, const base::Error& err) {
    // The first error is kept for the log line; later ones still shrink the window. The n events
    // acknowledged before the failure count as delivered and are trimmed like in done.
    if (!err_) err_ = err;
    drop(n);
    if (win_) win_->shrinkWindow();
    observer_->Acked(n);
    dec();
  }
  void dec() {
    // fetch_sub returns the old value, so 1 marks the last holder. The acquire-release order lets
    // that holder see what the others wrote to slice_ and err_.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const auto left = static_cast<std::int64_t>(slice_.size());
    if (left > 0) observer_->Failed(left);
    if (err_) {
      // Only the untrimmed tail goes back. With 25 events, a window of 10 acknowledged and the
      // next failing after 3, the last 12 are retried.
      batch_->RetryEvents(std::vector<publisher::Event>(slice_.begin(), slice_.end()));
      logp::L().Errorf("Failed to publish events caused by: %v", *err_);
    } else {
      batch_->ACK();
    }
  }

 private:
  // Trims from the front, which relies on windows being answered in the order they were sent. The
  // clamp matters because subspan past the end is undefined.
  void drop(std::uint32_t n) { slice_ = slice_.subspan(std::min<std::size_t>(n, slice_.size())); }

  std::atomic<std::uint32_t> count_{1};
  // Not owned: the batch, and the events slice_ views, must outlive the last dec.
  publisher::Batch* batch_;
  std::span<publisher::Event> slice_;
  int batchSize_;
  std::optional<base::Error> err_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<window> win_;
};

// Any failure, even for the last host, abandons the whole group, and the clients built so far are
// released with the vector.
base::Result<Group> makeTrevisaGroup(const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                     const common::Config& section) {
  auto cfg = readConfig(section, info);
  if (!cfg) return base::Unexpected(cfg.error());
  auto hosts = ReadHostList(section);
  if (!hosts) return base::Unexpected(hosts.error());
  // A null pointer stands for an absent TLS section.
  auto tls = common::transport::tlscommon::LoadTLSConfig(cfg->TLS ? &*cfg->TLS : nullptr);
  if (!tls) return base::Unexpected(tls.error());
  transport::Config tcfg;
  tcfg.Timeout = cfg->Timeout;
  if (!cfg->Proxy.URL.empty()) tcfg.Proxy = cfg->Proxy;
  tcfg.TLS = *tls;
  tcfg.Stats = observer;
  std::vector<std::shared_ptr<NetworkClient>> clients;
  for (const auto& host : *hosts) {
    auto conn = transport::NewClient(tcfg, "tcp", host, defaultPort);
    if (!conn) return base::Unexpected(conn.error());
    std::shared_ptr<transport::Client> shared(std::move(*conn));
    std::shared_ptr<NetworkClient> client;
    // Zero or a negative value selects the synchronous client, so asyncClient is built here with
    // Pipelining of at least 1.
    if (cfg->Pipelining <= 0) {
      auto c = syncClient::New(shared, observer, *cfg, info);
      if (!c) return base::Unexpected(c.error());
      client = std::move(*c);
    } else {
      auto c = asyncClient::New(shared, observer, *cfg, info);
      if (!c) return base::Unexpected(c.error());
      client = std::move(*c);
    }
    clients.push_back(WithBackoff(std::move(client), cfg->Backoff.Init, cfg->Backoff.Max));
  }
  return SuccessNet(cfg->LoadBalance, cfg->BulkMaxSize, cfg->MaxRetries, std::move(clients));
}

// The comma expression runs the registration during static initialisation and yields true whatever
// the call returns.
const bool kRegistered = (RegisterType("trevisa", makeTrevisa), true);

}  // namespace

bool Registered() { return kRegistered && codec::json::Registered(); }

base::Result<Group> makeTrevisa(const std::shared_ptr<IndexManager>&, const drift::Info& info,
                                const std::shared_ptr<Observer>& observer, const common::Config& section,
                                const std::string&) {
  // Substitutes a no-op observer for null, since the observer is also handed to the transport as
  // its Stats.
  return makeTrevisaGroup(info, observer ? observer : nilObserver(), section);
}

base::Result<Config> readConfig(const common::Config& section, const drift::Info& info) {
  Config cfg = defaultConfig();
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  // Runs after Unpack so that an index set in the section wins over the prefix.
  if (cfg.Index.empty()) cfg.Index = info.index_prefix;
  return cfg;
}

void window::init(int start, int ceiling) {
  windowSize_.store(start, std::memory_order_release);
  maxOkWindowSize_ = 0;
  maxWindowSize_ = ceiling;
}

// Grows by half, but only when the batch could fill the current window. From 10 with a batch of
// 100 and a high ceiling, the size goes to 15, then 23; with a batch of 12 it would stop at 12.
void window::tryGrowWindow(int batchSize) {
  const int w = get();
  if (batchSize < w) return;
  const int grown = static_cast<int>((3 * static_cast<std::int64_t>(w) + 1) / 2);  // ceil(1.5 w)
  int next = w;
  if (maxOkWindowSize_ < w) {
    maxOkWindowSize_ = w;
    next = std::min({grown, batchSize, maxWindowSize_});
  } else if (maxOkWindowSize_ > w) {
    // Below the best size that has worked, growth is capped at that size. After 15 succeeded and
    // 23 was halved to 11, the next step is min(17, 15) = 15. When the two are equal the window
    // stays put.
    next = std::min(grown, maxOkWindowSize_);
  }
  windowSize_.store(next, std::memory_order_release);
}

void window::shrinkWindow() {
  // Halves with integer division, 23 to 11, and never goes below minWindowSize.
  windowSize_.store(std::max(get() / 2, minWindowSize), std::memory_order_release);
}

lj::jsonEncoder makeTrevisaEventEncoder(const drift::Info& info, bool escapeHTML, std::string index) {
  codec::json::Config jc;
  jc.Pretty = false;
  jc.EscapeHTML = escapeHTML;
  // Held by shared_ptr so the returned function can be copied; all copies use this one encoder.
  std::shared_ptr<codec::json::Encoder> enc = codec::json::New(info.version, jc);
  return [enc, index = std::move(index)](const publisher::Event& e) -> base::Result<std::string_view> {
    auto bytes = enc->Encode(index, e.content);
    if (!bytes) {
      logp::Debug(kSelector, "Failed to encode event: %v", e.content.fields);
      return base::Unexpected(bytes.error());
    }
    return *bytes;
  };
}

platform::net::ConnPtr connOf(std::shared_ptr<transport::Client> c) {
  return std::make_shared<transportConn>(std::move(c));
}

// The synchronous client.

base::Result<std::shared_ptr<syncClient>> syncClient::New(std::shared_ptr<transport::Client> conn,
                                                          std::shared_ptr<Observer> observer, const Config& cfg,
                                                          const drift::Info& info, Clock clock) {
  std::shared_ptr<syncClient> c(new syncClient());
  c->conn_ = std::move(conn);
  c->observer_ = observer ? std::move(observer) : nilObserver();
  c->ttl_ = cfg.TTL;
  // A caller may inject its own clock for the TTL; the default is monotonic, so wall clock changes
  // do not affect expiry.
  c->clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  if (cfg.SlowStart) {
    c->win_.emplace();
    c->win_->init(defaultStartMaxWindowSize, cfg.BulkMaxSize);
  }
  auto opts = protocolOptions(cfg, makeTrevisaEventEncoder(info, cfg.EscapeHTML, cfg.Index));
  // Built once and kept: Connect reopens the transport underneath it, so client_ is not replaced.
  auto cl = lj::NewSyncClientWithConn(connOf(c->conn_), opts);
  if (!cl) return base::Unexpected(cl.error());
  c->client_ = std::move(*cl);
  return c;
}

base::Status syncClient::Connect() {
  logp::Debug(kSelector, "connect");
  auto st = conn_->Connect();
  // The period starts again only after a successful connect, and the clock is not read when no TTL
  // is set.
  if (st && ttl_ > std::chrono::nanoseconds::zero()) periodStart_ = clock_();
  return st;
}

base::Status syncClient::Close() {
  logp::Debug(kSelector, "close connection");
  return conn_->Close();
}

// A periodic timer restarted by Connect: at most one passed period counts.
bool syncClient::ttlPassed() {
  if (ttl_ <= std::chrono::nanoseconds::zero()) return false;
  // Reaching the TTL exactly already counts as passed.
  return clock_() - periodStart_ >= ttl_;
}

base::Status syncClient::Publish(publisher::Batch& batch) {
  std::span<publisher::Event> events = batch.Events();
  observer_->NewBatch(static_cast<std::int64_t>(events.size()));
  if (events.empty()) {
    batch.ACK();
    return {};
  }
  while (!events.empty()) {
    // Checked between windows, so a connection is not replaced while a Send is in progress.
    if (ttlPassed()) {
      // A failed close is logged and the reconnect goes ahead anyway.
      if (auto st = conn_->Close(); !st) {
        logp::L().Errorf("error closing connection to trevisa host %s: %s, reconnecting...", conn_->Host(),
                         st.error());
      }
      if (auto st = Connect(); !st) {
        batch.Retry();
        return st;
      }
      // The size learned on the old connection is dropped along with it.
      if (win_) win_->reset();
    }
    const std::size_t remaining = events.size();
    std::size_t take = remaining;
    if (win_) {
      take = std::min<std::size_t>(static_cast<std::size_t>(win_->get()), remaining);
      logp::Debug(kSelector, "Try to publish %v events to trevisa host %s with window size %v", remaining,
                  conn_->Host(), win_->get());
    }
    auto [n, err] = client_->Send(events.first(take));
    // Passes the events remaining before this send. With a window of 10, 100 remaining allows
    // growth, while a final 4 leaves the size alone.
    if (!err && win_) win_->tryGrowWindow(static_cast<int>(remaining));
    logp::Debug(kSelector, "%v events out of %v events sent to trevisa host %s. Continue sending", n, remaining,
                conn_->Host());
    observer_->Acked(n);
    // Advances by the acknowledged count, not by take, so a partly acknowledged window resumes at
    // its first unacknowledged event.
    events = events.subspan(std::min<std::size_t>(n, events.size()));
    if (err) {
      // If 4 of 100 events were acknowledged before the error, the other 96 are handed back and
      // counted as failed.
      batch.RetryEvents(std::vector<publisher::Event>(events.begin(), events.end()));
      if (win_) win_->shrinkWindow();
      (void)conn_->Close();
      logp::L().Errorf("Failed to publish events caused by: %v", *err);
      observer_->Failed(static_cast<std::int64_t>(events.size()));
      return base::Unexpected(*err);
    }
  }
  batch.ACK();
  return {};
}

// The pipelined client.

clientFactory makeClientFactory(std::size_t queueSize, std::chrono::nanoseconds timeout, lj::jsonEncoder encoder,
                                int compressionLevel) {
  // Captures by value because the factory is stored and called again on each Connect, long after
  // its arguments are gone.
  return [=](platform::net::ConnPtr conn) {
    const lj::Option opts[] = {lj::JSONEncoder(encoder), lj::Timeout(timeout), lj::CompressionLevel(compressionLevel)};
    return lj::NewAsyncClientWithConn(std::move(conn), queueSize, opts);
  };
}

base::Result<std::shared_ptr<asyncClient>> asyncClient::New(std::shared_ptr<transport::Client> conn,
                                                            std::shared_ptr<Observer> observer, const Config& cfg,
                                                            const drift::Info& info) {
  std::shared_ptr<asyncClient> c(new asyncClient());
  c->conn_ = std::move(conn);
  c->observer_ = observer ? std::move(observer) : nilObserver();
  if (cfg.TTL > std::chrono::nanoseconds::zero()) {
    logp::L().Warnf("The async Trevisa client does not support the \"ttl\" option");
  }
  if (cfg.SlowStart) {
    c->win_ = std::make_shared<window>();
    c->win_->init(defaultStartMaxWindowSize, cfg.BulkMaxSize);
  }
  // The queue size is one less than Pipelining, so 1 gives a queue of 0. The value must be
  // positive, as a negative result would wrap in the cast.
  c->connect_ = makeClientFactory(static_cast<std::size_t>(cfg.Pipelining - 1), cfg.Timeout,
                                  makeTrevisaEventEncoder(info, cfg.EscapeHTML, cfg.Index), cfg.CompressionLevel);
  // Built once over the unconnected transport to check the options; it is
  // released, never closed, when Connect replaces it.
  auto first = c->connect_(connOf(c->conn_));
  if (!first) return base::Unexpected(first.error());
  c->client_ = std::move(*first);
  return c;
}

asyncClient::~asyncClient() {
  std::shared_ptr<lj::AsyncClient> cl;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but released after it, so mu_ is not held during the call.
    cl = std::move(client_);
  }
  if (cl) cl->Release();
}

// Returns an owning copy, so Publish can go on using its client even if Close or Connect takes
// client_ away meanwhile.
std::shared_ptr<lj::AsyncClient> asyncClient::current() {
  std::lock_guard lock(mu_);
  return client_;
}

base::Status asyncClient::Connect() {
  logp::Debug(kSelector, "connect");
  std::shared_ptr<lj::AsyncClient> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(client_);
  }
  // Its connection is the one being replaced: nothing of it is closed here.
  if (old) old->Release();
  // On failure client_ stays null, and Publish then reports not connected until a later Connect
  // succeeds.
  if (auto st = conn_->Connect(); !st) return st;
  auto cl = connect_(connOf(conn_));
  if (!cl) return base::Unexpected(cl.error());
  std::lock_guard lock(mu_);
  client_ = std::move(*cl);
  return {};
}

base::Status asyncClient::Close() {
  logp::Debug(kSelector, "close connection");
  std::shared_ptr<lj::AsyncClient> cl;
  {
    std::lock_guard lock(mu_);
    cl = std::move(client_);
  }
  if (cl) return cl->Close();
  // Reached when no protocol client is held, as after a failed Connect or an earlier Close; the
  // transport is then closed directly.
  return conn_->Close();
}

base::Status asyncClient::Publish(publisher::Batch& batch) {
  std::span<publisher::Event> events = batch.Events();
  observer_->NewBatch(static_cast<std::int64_t>(events.size()));
  if (events.empty()) {
    batch.ACK();
    return {};
  }
  auto client = current();
  auto ref = std::make_shared<msgRef>(batch, observer_, win_);
  if (!client) {
    // Closed underneath the worker: the batch goes back whole.
    ref->fail(0, transport::ErrNotConnected());
    return base::Unexpected(transport::ErrNotConnected());
  }
  while (!events.empty()) {
    const std::size_t remaining = events.size();
    std::size_t take = remaining;
    if (win_) {
      take = std::min<std::size_t>(static_cast<std::size_t>(win_->get()), remaining);
      logp::Debug(kSelector, "Try to publish %v events to trevisa host %s with window size %v", remaining,
                  conn_->Host(), take);
    }
    // Taken before Send because the callback may run before Send returns.
    ref->ref();
    auto st = client->Send(ref->callback(), events.first(take));
    logp::Debug(kSelector, "%v events out of %v events sent to trevisa host %s. Continue sending", take, remaining,
                conn_->Host());
    // Moves on by the number handed over; acknowledgements arrive later through the callback.
    events = events.subspan(take);
    if (!st) {
      {
        std::lock_guard lock(mu_);
        // Clears the member only if it is still the client that failed, since a concurrent Connect
        // may have installed a new one.
        if (client_ == client) client_.reset();
      }
      (void)client->Close();
      ref->dec();
      return st;
    }
  }
  // Gives up Publish's own reference. If all callbacks have already run, the batch is finished
  // right here; otherwise the last callback does it, so an OK status does not mean delivered.
  ref->dec();
  return {};
}

}  // namespace keelson::outputs::trevisa
