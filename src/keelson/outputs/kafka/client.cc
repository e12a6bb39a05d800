/*
 * Publish turns a batch into one asynchronous Kafka message per event, and a poll thread for each
 * producer handle takes the delivery reports that decide the batch. Both sides meet in msgRef:
 * every event owes one dec(), by report, drop or hand-back, and the call that brings the count to
 * zero acknowledges the batch or returns its failed events. Connect builds the producer and its
 * callbacks; Close raises the stop token, purges, waits for the reports and joins the thread. That
 * token is not lowered again, so a closed client hands back whatever is published later.
 */
#include "keelson/outputs/kafka/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "agentkit/monitoring/adapter/adapter.h"
#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/metrics/meter.h"
#include "keelson/outputs/transport/transport.h"
#include "platform/thread.h"

namespace keelson::outputs::kafka {

namespace {

// Made per use (error paths only), so it follows the installed logging.
logp::Logger log() { return logp::NewLogger("kafka"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The broker's host from the library's broker name ("ssl://host:port/id").
std::string brokerHost(std::string_view name) {
  if (auto s = name.find("://"); s != std::string_view::npos) name.remove_prefix(s + 3);
  if (auto s = name.rfind('/'); s != std::string_view::npos) name = name.substr(0, s);
  // An IPv6 literal holds colons of its own, so it is cut at its bracket and not at a colon:
  // "[::1]:9093" gives "::1".
  if (name.starts_with("[")) {
    auto e = name.find(']');
    return std::string(name.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  if (auto c = name.rfind(':'); c != std::string_view::npos) name = name.substr(0, c);
  return std::string(name);
}

constexpr std::chrono::seconds kBreakerPause{10};

}  // namespace

const base::Error& ErrBreakerOpen() {
  static const base::Error e("circuit breaker is open");
  return e;
}

const base::Error& ErrClientClosed() {
  static const base::Error e("kafka client is closed");
  return e;
}

// One producer handle: its thread serving reports, logs and statistics; its
// error line; the partitioners of its topics.
struct client::producer {
  client* owner = nullptr;
  rd_kafka_t* rk = nullptr;
  std::unique_ptr<partitionerSet> parts;
  // Held shared by Publish while it produces, exclusively by the close.
  std::shared_mutex guard;
  std::atomic<bool> closing{false};
  std::mutex errMu;
  std::string errMessage;
  bool breakerOpen = false;  // poll thread only
  std::int64_t lastRx = 0, lastTx = 0;
  // The chain a TLS handshake on this thread has shown so far, by depth.
  std::jthread poll;
};

namespace {
// Each broker connection is served by its own library thread, so handshakes running side by side
// collect their chains apart and need no lock.
thread_local std::vector<std::pair<int, std::string>> tlsChain;
}  // namespace

struct client::callbacks {
  static void delivery(rd_kafka_t* rk, const rd_kafka_message_t* rkm, void*) {
    auto* prod = static_cast<producer*>(rd_kafka_opaque(rk));
    auto* msg = static_cast<message*>(rkm->_private);
    if (!msg) return;
    prod->owner->handleReport(*prod, *msg, report{rkm->err, false});
  }

  // A library line with "error" in it, none about metadata or closing
  // connections, becomes this producer's error line until Publish takes it.
  static void logLine(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
    store(static_cast<producer*>(rd_kafka_opaque(rk)), level, fac, buf);
  }

  static void store(producer* prod, int level, std::string_view fac, std::string_view buf) {
    std::string line = std::string(fac) + ": " + std::string(buf);
    const std::string low = lower(line);
    // A null producer, as libraryLog gives before Connect, still gets its line logged but has
    // nowhere to keep it.
    if (prod != nullptr && low.find("error") != std::string::npos && low.find("metadata") == std::string::npos &&
        low.find("closing connection") == std::string::npos && low.find("closing broker") == std::string::npos) {
      std::lock_guard lock(prod->errMu);
      // The first line wins until Publish takes it, so a burst of follow-up errors does not hide
      // the one that came first.
      if (prod->errMessage.empty()) prod->errMessage = "[kafka] " + low;
    }
    if (level <= 4) {
      logp::L().Warnf("%s", line);
    } else {
      logp::L().Infof("%s", line);
    }
  }

  static int stats(rd_kafka_t* rk, char* json, size_t len, void*) {
    auto* prod = static_cast<producer*>(rd_kafka_opaque(rk));
    auto doc = nlohmann::json::parse(std::string_view(json, len), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return 0;
    const std::int64_t rx = doc.value("rx_bytes", std::int64_t{0});
    const std::int64_t tx = doc.value("tx_bytes", std::int64_t{0});
    auto adapter = agentkit::monitoring::adapter::KafkaMetricsAdapter();
    auto mark = [&](const char* name, std::int64_t delta) {
      if (delta <= 0) return;
      auto m = adapter->GetOrRegister(
          name, std::function<monitoring::metrics::MetricPtr()>(
                    [] { return std::make_shared<monitoring::metrics::StandardMeter>(); }));
      if (auto meter = std::dynamic_pointer_cast<monitoring::metrics::Meter>(m)) meter->Mark(delta);
    };
    // The library reports running totals while a meter wants increments: totals of 1000 and then
    // 1500 mark 500, and an unchanged total marks nothing.
    mark("incoming-byte-rate", rx - prod->lastRx);
    mark("outgoing-byte-rate", tx - prod->lastTx);
    prod->lastRx = rx;
    prod->lastTx = tx;
    return 0;
  }

  // The library only switches keep-alive on; the period is set here.
  static int socket(int domain, int type, int protocol, void* opaque) {
    auto* prod = static_cast<producer*>(opaque);
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -1;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(prod->owner->p_.config.keepAlive).count();
    if (secs > 0) {
      const int on = 1;
      // One value serves as both the idle time and the probe interval. 15 s stays 15, while 40000
      // s becomes 32767, the most Linux accepts here.
      const int period = static_cast<int>(std::clamp<std::int64_t>(secs, 1, 32767));
      (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof(period));
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof(period));
    }
    return fd;
  }

  static std::int32_t partition(const rd_kafka_topic_t* rkt, const void*, size_t, std::int32_t count,
                                void* rktOpaque, void* msgOpaque) {
    auto* set = static_cast<partitionerSet*>(rktOpaque);
    auto* msg = static_cast<message*>(msgOpaque);
    if (set == nullptr || msg == nullptr || count < 1) return 0;
    // The library permits the availability query only inside a partitioner callback, so the lambda
    // must be used during this call and not kept.
    return set->Partition(rd_kafka_topic_name(rkt), *msg, count,
                          [rkt](std::int32_t p) { return rd_kafka_topic_partition_available(rkt, p) == 1; });
  }

  // The mode's checks over the whole chain, once the leaf arrives; the
  // library's own verdict for the upper certificates is not the last word.
  static int verify(rd_kafka_t* rk, const char* brokerName, std::int32_t, int* x509Error, int depth,
                    const char* buf, size_t size, char* errstr, size_t errstrSize, void*) {
    auto* prod = static_cast<producer*>(rd_kafka_opaque(rk));
    // Within one handshake the depths fall towards the leaf, for example 2, 1, 0. A depth that
    // does not fall, such as 2 after an abandoned 2, 1, therefore begins a new chain and the old
    // certificates go.
    if (!tlsChain.empty() && tlsChain.back().first <= depth) tlsChain.clear();
    tlsChain.emplace_back(depth, std::string(buf, size));
    if (depth > 0) {
      *x509Error = 0;
      return 1;
    }
    std::vector<std::string> chain;
    std::sort(tlsChain.begin(), tlsChain.end());
    for (auto& [d, der] : tlsChain) chain.push_back(std::move(der));
    tlsChain.clear();
    auto st = prod->owner->p_.config.tls->VerifyPeer(brokerHost(brokerName), chain);
    if (!st) {
      std::snprintf(errstr, errstrSize, "%s", st.error().Text().c_str());
      return 0;
    }
    *x509Error = 0;
    return 1;
  }
};

// Keeps every failed event but just the first error, which then stands for the whole batch.
std::optional<base::Error> msgRef::failWith(publisher::Event ev, const base::Error& e) {
  std::lock_guard lock(mu);
  failed.push_back(std::move(ev));
  if (!err) err = e;
  return err;
}

std::optional<base::Error> msgRef::fail(message& msg, const report& r) {
  std::optional<base::Error> kept;
  // An injected breaker leaves the real code in place, possibly a success, so r.breaker is tested
  // before the code means anything.
  if (!r.breaker && r.code == RD_KAFKA_RESP_ERR_INVALID_MSG) {
    log().Errorf("Kafka (topic=%v): dropping invalid message", msg.topic);
    observer->Dropped(1);
    dropped.fetch_add(1, std::memory_order_relaxed);
  } else if (!r.breaker &&
             (r.code == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE || r.code == RD_KAFKA_RESP_ERR_INVALID_MSG_SIZE)) {
    log().Errorf("Kafka (topic=%v): dropping too large message of size %v.", msg.topic,
                 (msg.key ? msg.key->size() : 0) + msg.size);
    observer->Dropped(1);
    dropped.fetch_add(1, std::memory_order_relaxed);
  } else {
    // The queued event stays as it is: only the retried copy carries its
    // topic, so that it keeps it. Its metadata is copied before the write.
    publisher::Event retry = *msg.data;
    retry.content.meta_shared = true;
    (void)retry.content.MutableMeta().Put("topic", msg.topic);
    kept = failWith(std::move(retry), r.breaker ? ErrBreakerOpen() : base::Error(rd_kafka_err2str(r.code)));
  }
  // Comes last: after it the batch may be finished, so the event must already be recorded. kept is
  // a copy and survives the batch.
  dec();
  return kept;
}

void msgRef::dec() {
  // Whoever brings the count to 0 sees every failure recorded before.
  if (count.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  // Frees the batch's messages on return, unless Publish still holds them.
  const std::shared_ptr<msgRef> last = std::move(self);
  logp::Debug("kafka", "finished kafka batch");
  const std::int64_t nDropped = dropped.load(std::memory_order_relaxed);
  std::vector<publisher::Event> f;
  std::optional<base::Error> e;
  {
    std::lock_guard lock(mu);
    f = std::move(failed);
    e = err;
  }
  if (!e) {
    batch->ACK();
    if (total - nDropped > 0) observer->Acked(total - nDropped);
    return;
  }
  const auto nFailed = static_cast<std::int64_t>(f.size());
  // Just the failed events go back. Of 5 events with 1 dropped and 2 failed, Failed gets 2 and
  // Acked gets 5 - 2 - 1 = 2.
  batch->RetryEvents(std::move(f));
  observer->Failed(nFailed);
  if (total - nFailed - nDropped > 0) observer->Acked(total - nFailed - nDropped);
  logp::Debug("kafka", "Kafka publish failed with: %+v", *e);
}

client::client(Params p) : p_(std::move(p)) {
  if (!p_.observer) p_.observer = nilObserver();
  p_.index = lower(p_.index);
  for (const auto& h : p_.headers) {
    if (h.Key.empty()) continue;
    recordHeaders_.emplace_back(h.Key, h.Value);
  }
}

client::~client() { (void)Close(); }

std::string client::String() const {
  std::string out = "kafka(";
  for (std::size_t i = 0; i < p_.hosts.size(); ++i) {
    if (i) out += ",";
    out += p_.hosts[i];
  }
  return out + ")";
}

void client::Test(testing::Driver& d) {
  if (p_.config.tls) d.Warn("TLS", "Kafka output doesn't support TLS testing");
  for (const auto& host : p_.hosts) {
    d.Run("Kafka: " + host, [&](testing::Driver& d) {
      auto c = transport::TestNetDialer(&d, p_.config.timeout)->Dial("tcp", host);
      if (!c) {
        d.Fatal("dial up", c.error());
        return;
      }
      (void)(*c)->Close();
    });
  }
}

base::Status client::Connect() {
  std::lock_guard lock(mu_);
  logp::Debug("kafka", "connect: %v", p_.hosts);
  if (producer_) closeProducer(std::move(producer_));
  auto prod = std::make_shared<producer>();
  prod->owner = this;
  prod->parts = std::make_unique<partitionerSet>(p_.config.partition);

  // Works on a copy, because rd_kafka_new takes the configuration over when it succeeds and the
  // original must serve the next Connect. When it fails the copy still belongs to the caller,
  // hence the destroy on the error paths.
  rd_kafka_conf_t* conf = rd_kafka_conf_dup(p_.config.conf.get());
  char errstr[512];
  std::string servers;
  for (std::size_t i = 0; i < p_.hosts.size(); ++i) {
    if (i) servers += ",";
    servers += p_.hosts[i];
  }
  auto failed = [&](std::string text) -> base::Status {
    base::Error e(std::move(text));
    log().Errorf("Kafka connect fails with: %+v", e);
    return base::Unexpected(e);
  };
  if (rd_kafka_conf_set(conf, "bootstrap.servers", servers.c_str(), errstr, sizeof(errstr)) != RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    return failed(errstr);
  }
  rd_kafka_conf_set_opaque(conf, prod.get());
  rd_kafka_conf_set_dr_msg_cb(conf, &callbacks::delivery);
  rd_kafka_conf_set_log_cb(conf, &callbacks::logLine);
  rd_kafka_conf_set_stats_cb(conf, &callbacks::stats);
  if (p_.config.keepAlive.count() > 0) rd_kafka_conf_set_socket_cb(conf, &callbacks::socket);
  if (p_.config.tls && p_.config.tls->Verification != agentkit::transport::tlscommon::VerifyNone) {
    rd_kafka_conf_set_ssl_cert_verify_cb(conf, &callbacks::verify);
  }
  rd_kafka_topic_conf_t* tc = rd_kafka_conf_get_default_topic_conf(conf);
  if (tc == nullptr) {
    tc = rd_kafka_topic_conf_new();
    rd_kafka_conf_set_default_topic_conf(conf, tc);
  }
  rd_kafka_topic_conf_set_partitioner_cb(tc, &callbacks::partition);
  rd_kafka_topic_conf_set_opaque(tc, prod->parts.get());

  prod->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (prod->rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return failed(errstr);
  }
  // Logs go to the main queue, which the poll thread serves.
  rd_kafka_set_log_queue(prod->rk, nullptr);
  // Polling in steps of 50 ms lets the loop notice a stop request soon. The thread uses a bare
  // pointer, as closeProducer joins it before letting the producer go.
  prod->poll = std::jthread([p = prod.get()](std::stop_token st) {
    platform::SetThreadName("kafka-poll");
    while (!st.stop_requested()) rd_kafka_poll(p->rk, 50);
  });
  producer_ = std::move(prod);
  return {};
}

// Called with mu_ held while it waits for reports, so code that runs on the poll thread must not
// take mu_, or neither side would get on.
void client::closeProducer(std::shared_ptr<producer> p) {
  p->closing.store(true, std::memory_order_release);
  // Also frees a Publish blocked on a full queue: the purged messages are reported as failed, room
  // appears, and the loop sees closing. Without it the exclusive lock below could wait a long time
  // while the brokers stay away.
  rd_kafka_purge(p->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  { std::unique_lock g(p->guard); }
  // Nothing produces any more; what the first purge missed goes now.
  rd_kafka_purge(p->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  // The poll thread must still run here, since it serves the purge reports that bring the length
  // to 0 and hand the events back for retry.
  while (rd_kafka_outq_len(p->rk) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  p->poll.request_stop();
  p->poll.join();
  // Reports the poll thread may have left between its last poll and stop.
  rd_kafka_poll(p->rk, 0);
  rd_kafka_destroy(p->rk);
  p->rk = nullptr;
}

void client::libraryLog(int level, std::string_view fac, std::string_view buf) {
  std::shared_ptr<producer> prod;
  {
    std::lock_guard lock(mu_);
    prod = producer_;
  }
  callbacks::store(prod.get(), level, fac, buf);
}

base::Status client::Close() {
  std::lock_guard lock(mu_);
  logp::Debug("kafka", "closed kafka client");
  // Raised before the producer is closed: it ends a breaker pause on the poll thread and a
  // rate-limit pause in Publish, both of which closeProducer would otherwise wait for.
  done_.request_stop();
  if (producer_) closeProducer(std::move(producer_));
  producer_.reset();
  return {};
}

void client::handleReport(producer& prod, message& msg, report r) {
  if (p_.options.onReport) p_.options.onReport(msg, r);
  msgRef* ref = msg.ref;
  if (!r.breaker && r.code == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // Read before dec(), which may free the message along with its batch.
    const auto n = msg.size;
    ref->dec();
    p_.observer->WriteBytes(n);
    return;
  }
  std::string topic;
  if (r.breaker) topic = msg.topic;
  // msg and its batch may be gone from here on.
  const std::optional<base::Error> kept = ref->fail(msg, r);
  if (!r.breaker) return;
  // Breaker errors pause in pairs: the first sets the flag, the second sleeps and clears it, so
  // the third just sets it again. Successful reports in between leave the flag alone.
  if (!prod.breakerOpen) {
    prod.breakerOpen = true;
    return;
  }
  if (kept) log().Errorf("Kafka (topic=%v): %v", topic, *kept);
  // With the poll thread asleep no reports free queue room, so Publish comes to block on a full
  // queue and the input slows down too.
  p_.options.sleep(kBreakerPause, done_.get_token());
  prod.breakerOpen = false;
}

void client::closeRest(msgRef& ref, std::span<publisher::Event> rest) {
  {
    std::lock_guard lock(ref.mu);
    for (const auto& e : rest) ref.failed.push_back(e);
    if (!ref.err) ref.err = ErrClientClosed();
  }
  // The last of these calls may finish the batch; ref is not touched after.
  for (std::size_t i = 0; i < rest.size(); ++i) ref.dec();
}

base::Status client::Publish(publisher::Batch& batch) {
  auto events = batch.Events();
  const auto n = static_cast<std::int32_t>(events.size());
  p_.observer->NewBatch(n);
  if (n == 0) {
    batch.ACK();
    return {};
  }
  auto ref = std::make_shared<msgRef>();
  ref->observer = p_.observer;
  ref->batch = &batch;
  // Sized once for good: the library gets the address of each produced slot, and growing the
  // vector would move them.
  ref->msgs.resize(static_cast<std::size_t>(n));
  // This cycle keeps the state alive after Publish returns; dec() breaks it when the count reaches
  // 0.
  ref->self = ref;
  // The full count is in place before the first message goes out, so early reports cannot finish
  // the batch while later events are still to come.
  ref->count.store(n, std::memory_order_relaxed);
  ref->total = n;

  std::shared_ptr<producer> prod;
  {
    std::lock_guard lock(mu_);
    prod = producer_;
  }
  if (!prod) {
    closeRest(*ref, events);
    return {};
  }
  std::shared_lock guard(prod->guard);
  const auto token = done_.get_token();
  const auto start = p_.options.now();
  double bytes = 0;
  std::vector<rd_kafka_vu_t> vus;
  vus.reserve(8 + recordHeaders_.size());
  for (std::int32_t i = 0; i < n; ++i) {
    // Checked for each event. It also covers a close that ran between copying producer_ and taking
    // the guard: closing is set by then, so the null handle is not used.
    if (token.stop_requested() || prod->closing.load(std::memory_order_acquire)) {
      closeRest(*ref, events.subspan(static_cast<std::size_t>(i)));
      return {};
    }
    message& msg = ref->msgs[static_cast<std::size_t>(i)];
    auto value = getEventMessage(events[static_cast<std::size_t>(i)], msg);
    if (!value) {
      log().Errorf("Dropping event: %+v", value.error());
      ref->dropped.fetch_add(1, std::memory_order_relaxed);
      p_.observer->Dropped(1);
      // This event gets no report, so its share of the count is settled here.
      ref->dec();
      continue;
    }
    // Set after getEventMessage, which resets the whole message.
    msg.ref = ref.get();
    msg.size = value->size();
    const std::size_t size = msg.size;

    vus.clear();
    auto add = [&](rd_kafka_vtype_t t) -> rd_kafka_vu_t& {
      vus.emplace_back();
      vus.back().vtype = t;
      return vus.back();
    };
    add(RD_KAFKA_VTYPE_TOPIC).u.cstr = msg.topic.c_str();
    {
      // Copied by the library (F_COPY) before the next event is encoded.
      auto& v = add(RD_KAFKA_VTYPE_VALUE);
      v.u.mem.ptr = const_cast<char*>(value->data());
      v.u.mem.size = value->size();
    }
    if (msg.key) {
      auto& v = add(RD_KAFKA_VTYPE_KEY);
      v.u.mem.ptr = msg.key->data();
      v.u.mem.size = msg.key->size();
    }
    add(RD_KAFKA_VTYPE_OPAQUE).u.ptr = &msg;
    add(RD_KAFKA_VTYPE_MSGFLAGS).u.i = RD_KAFKA_MSG_F_COPY | RD_KAFKA_MSG_F_BLOCK;
    add(RD_KAFKA_VTYPE_PARTITION).u.i32 = RD_KAFKA_PARTITION_UA;
    if (msg.tsMillis) add(RD_KAFKA_VTYPE_TIMESTAMP).u.i64 = *msg.tsMillis;
    for (const auto& [k, v] : recordHeaders_) {
      auto& h = add(RD_KAFKA_VTYPE_HEADER);
      h.u.header.name = k.c_str();
      h.u.header.val = v.data();
      h.u.header.size = static_cast<ssize_t>(v.size());
    }
    // A message refused here gets no delivery report, so it is failed directly; otherwise the
    // batch would stay open for good.
    if (rd_kafka_error_t* err = rd_kafka_produceva(prod->rk, vus.data(), vus.size())) {
      const rd_kafka_resp_err_t code = rd_kafka_error_code(err);
      rd_kafka_error_destroy(err);
      (void)ref->fail(msg, report{code, false});
    }

    if (p_.rateLimit > 0) {
      // The target counts from the start of the call, so time already spent is credited. At
      // rateLimit 1, 2048 bytes are due 2 s after start; if 0.5 s have passed, the pause is 1.5 s.
      bytes += static_cast<double>(size);
      const auto target =
          start + std::chrono::nanoseconds(static_cast<std::int64_t>(bytes / (p_.rateLimit * 1024.0) * 1e9));
      const auto now = p_.options.now();
      if (now < target) p_.options.sleep(target - now, token);
    }
  }
  std::lock_guard lock(prod->errMu);
  if (!prod->errMessage.empty()) {
    base::Error e(std::move(prod->errMessage));
    prod->errMessage.clear();
    return base::Unexpected(e);
  }
  return {};
}

base::Result<std::string_view> client::getEventMessage(const publisher::Event& event, message& msg) const {
  // Clears what an earlier event left, so a missing key, partition or time stamp does not inherit
  // an old one.
  msg = message{};
  msg.data = &event;
  const drift::Event& ev = event.content;
  if (!ev.meta.IsNull()) {
    if (auto p = ev.meta.Find("partition"); p && *p) {
      // Values carry no width: a signed integer within 32 bits counts.
      if (const auto* i = (*p)->IfInt(); i && *i >= INT32_MIN && *i <= INT32_MAX) {
        msg.partition = static_cast<std::int32_t>(*i);
      }
    }
    if (auto t = ev.meta.Find("topic"); t && *t) {
      if (auto s = (*t)->IfString()) msg.topic = *s;
    }
  }
  // A topic in the metadata comes first; msgRef::fail writes it there, so a retried event skips
  // the selector and keeps its topic.
  if (msg.topic.empty()) {
    auto topic = p_.topic.Select(ev);
    if (!topic) return base::Unexpected(base::Error(base::Sprintf("setting kafka topic failed with %v", topic.error())));
    if (topic->empty()) return base::Unexpected(base::Error("no topic could be selected"));
    msg.topic = std::move(*topic);
  }
  std::string_view value;
  const common::MapStr& fields = ev.fields;
  const base::Value* raw = nullptr;
  // Raw mode needs "@raw" as the single field; an event with "@raw" and "k" goes through the codec
  // instead.
  if (fields.Size() == 1) {
    if (auto it = fields.Map().find(std::string_view("@raw")); it != fields.Map().end()) raw = &it->second;
  }
  if (raw != nullptr) {
    auto s = raw->IfString();
    if (s == nullptr) {
      log().Errorf("Get wrong event: %+v", fields);
      return base::Unexpected(base::Error("can not found raw log"));
    }
    value = *s;
  } else {
    auto enc = p_.codec->Encode(p_.index, ev);
    if (!enc) {
      logp::Debug("kafka", "Failed event: %v", fields);
      return base::Unexpected(enc.error());
    }
    value = *enc;
  }
  // Message time stamps exist since Kafka 0.10 and count milliseconds: 1'700'000'000'123'000'000
  // ns becomes 1'700'000'000'123.
  if (p_.config.version.IsAtLeast(common::kafka::V0_10_0_0)) {
    msg.tsMillis = ev.timestamp.unix_nanos / 1'000'000;
  }
  if (p_.key && p_.key->IsCompiled()) {
    // A format that fails, say on a missing field, leaves the message without a key and does not
    // drop it.
    if (auto k = p_.key->RunBytes(ev)) msg.key = std::move(*k);
  }
  // These settings override the formatted key. An empty address still gives a key, of length 0,
  // and not an absent one.
  if (p_.messageKey == "ip") {
    msg.key = p_.ip;
  } else if (p_.messageKey == "hostname") {
    msg.key = p_.hostname;
  }
  return value;
}

}  // namespace keelson::outputs::kafka
