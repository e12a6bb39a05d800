/*
 * Polls the slow log of each configured Redis host and forwards its entries as events. Input::Run
 * starts a Harvester per host, which dials through Conn, fetches the log, converts entries with
 * EntryEvent and hands them over as one batch. A host's HostMark is kept by the Input between
 * polls: it carries the last id and a lock against overlapping polls. Stop can come from another
 * thread, so the harvester's mutex guards its done flag and connection pointer, and a blocked read
 * is ended by shutting down the socket.
 */
#include "marram/input/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/timefmt.h"
#include "platform/net/net.h"

namespace marram::input::redis {

namespace {

// Connect and reply deadline when idle_timeout is 0, so that a host that
// never answers cannot hold a harvester (and the input's stop) for ever.
constexpr auto kDefaultTimeout = std::chrono::seconds(10);

// Frees a reply with all its nested elements, so pointers taken from the tree are valid only as
// long as the owning ReplyPtr.
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// The microseconds field has to stay below one million, so 1.5 seconds is split into {1, 500000}.
// Fractions of a microsecond are cut off.
timeval ToTimeval(std::chrono::nanoseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::string ContextError(redisContext* c, std::string_view fallback) {
  // hiredis keeps the last failure in the context; the fallback serves when there is none or its
  // text is empty.
  if (c && c->err != 0 && c->errstr[0] != '\0') return c->errstr;
  return std::string(fallback);
}

// The command, run with its words as separate arguments.
base::Result<ReplyPtr> Command(redisContext* c, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  // Both lists describe the strings in words without copying them. Passing the lengths lets a
  // word, such as a password, contain spaces or zero bytes without being split or cut.
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  // A null reply means that the exchange itself failed, with the reason in the context. An error
  // sent by the server arrives as an ordinary reply and is turned into an error further down.
  if (r == nullptr) return base::Unexpected(base::Error(ContextError(c, "connection lost")));
  ReplyPtr reply(r);
  if (reply->type == REDIS_REPLY_ERROR) return base::Unexpected(base::Error(std::string(reply->str, reply->len)));
  return reply;
}

// A missing element and one of another type give the same empty result, so callers choose their
// own default.
std::optional<std::int64_t> Integer(const redisReply* r) {
  if (r && r->type == REDIS_REPLY_INTEGER) return static_cast<std::int64_t>(r->integer);
  return std::nullopt;
}

}  // namespace

// The words SET, k, v give the message "SET k v", while the separate fields come from the entry.
// The args field is left out when the command has no more than a name and a key.
keelson::drift::Event EntryEvent(const log& entry, const std::vector<std::string>& words) {
  std::string message;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) message += ' ';
    message += words[i];
  }
  base::ValueMap slowlog;
  slowlog.emplace("id", base::Value(entry.id));
  slowlog.emplace("cmd", base::Value(entry.cmd));
  slowlog.emplace("key", base::Value(entry.key));
  slowlog.emplace("duration", base::Value(base::ValueMap{{"us", base::Value(entry.duration)}}));
  if (!entry.args.empty()) {
    base::ValueList args;
    for (const auto& a : entry.args) args.emplace_back(a);
    slowlog.emplace("args", base::Value(std::move(args)));
  }
  keelson::drift::Event e;
  // The slow log gives whole seconds, which are scaled to nanoseconds here; event.created below
  // holds the time of the conversion instead.
  e.timestamp = base::Timestamp{entry.timestamp * 1'000'000'000, 0};
  e.fields = keelson::common::MapStr{
      {"message", base::Value(std::move(message))},
      {"redis", base::Value(base::ValueMap{{"slowlog", base::Value(std::move(slowlog))}})},
      {"event", base::Value(base::ValueMap{{"created", base::Value(base::NowUTC())}})},
  };
  return e;
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& network, const std::string& host,
                                               const std::string& password, std::chrono::nanoseconds timeout) {
  // A zero or negative timeout is replaced, so connecting and waiting for a reply are both
  // bounded.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  const timeval tv = ToTimeval(timeout);
  redisContext* c = nullptr;
  if (network == "unix") {
    c = redisConnectUnixWithTimeout(host.c_str(), tv);
  } else if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    auto hp = platform::net::SplitHostPort(host);
    if (!hp) return base::Unexpected(base::Error(base::Sprintf("dial %s %s", network, host), hp.error()));
    int port = 0;
    for (char ch : hp->second) {
      // The range test before each further digit keeps the number from overflowing on long input.
      // For 99999 the loop runs to its end, and the test after it refuses the value.
      if (ch < '0' || ch > '9' || port > 65535) return base::Unexpected(base::Sprintf("dial %s %s: invalid port", network, host));
      port = port * 10 + (ch - '0');
    }
    if (hp->second.empty() || port > 65535) return base::Unexpected(base::Sprintf("dial %s %s: invalid port", network, host));
    c = redisConnectWithTimeout(hp->first.c_str(), port, tv);
  } else {
    return base::Unexpected(base::Sprintf("dial %s %s: unknown network %s", network, host, network));
  }
  if (c == nullptr) return base::Unexpected(base::Sprintf("dial %s %s: out of memory", network, host));
  // The connection owns the context from here on, so each later error return frees it as well.
  std::unique_ptr<Conn> conn(new Conn(c));
  if (c->err != 0) return base::Unexpected(base::Sprintf("dial %s %s: %s", network, host, ContextError(c, "failed")));
  // The timeout given at connecting covers only that step; this one sets the limit for the reads
  // and writes that follow.
  redisSetTimeout(c, tv);
  if (!password.empty()) {
    // Authentication comes before the connection is handed out, so the caller's first command
    // already runs with it.
    auto r = Command(c, {"AUTH", password});
    if (!r) return base::Unexpected(r.error());
  }
  return conn;
}

Conn::~Conn() { redisFree(ctx_); }

void Conn::Interrupt() {
  std::lock_guard lock(mu_);
  // Repeated calls do nothing after the first.
  if (interrupted_) return;
  interrupted_ = true;
  // The descriptor stays open until redisFree; only the reads end.
  if (ctx_ && ctx_->fd >= 0) ::shutdown(ctx_->fd, SHUT_RDWR);
}

base::Result<std::shared_ptr<Harvester>> Harvester::NewHarvester(const config& cfg, std::string host,
                                                                 harvester::Forwarder forwarder,
                                                                 std::shared_ptr<HostMark> mark) {
  auto id = keelson::common::UUID::NewV4();
  if (!id) return base::Unexpected(id.error());
  std::shared_ptr<Harvester> h(new Harvester());
  h->id_ = *id;
  h->cfg_ = cfg;
  h->host_ = std::move(host);
  h->forwarder_ = std::move(forwarder);
  h->mark_ = std::move(mark);
  return h;
}

void Harvester::Stop() {
  std::lock_guard lock(mu_);
  // The flag covers the time in which no connection is registered: Run checks it before dialling
  // and again before it stores the pointer.
  done_ = true;
  if (conn_) conn_->Interrupt();
}

base::Status Harvester::Run() {
  // A poll of this host still running: this one has nothing to add.
  std::unique_lock running(mark_->running, std::try_to_lock);
  // An overlapping poll is not an error, so it returns success. The lock is held until Run
  // returns, which also covers a host listed twice.
  if (!running.owns_lock()) return {};
  {
    std::lock_guard lock(mu_);
    if (done_) return {};
  }
  auto conn = Conn::Dial(cfg_.Network, host_, cfg_.Password, cfg_.IdleTimeout);
  if (!conn) return base::Unexpected(base::Error(base::Sprintf("error receiving slowlog data: %s", conn.error())));
  {
    std::lock_guard lock(mu_);
    // Stop may have come during the dial, when there was no connection to interrupt. Checking the
    // flag and storing the pointer under one lock leaves no gap between the two.
    if (done_) return {};
    conn_ = conn->get();
  }
  // Declared after conn and so destroyed before it: the pointer is cleared under the lock before
  // the connection is freed, and Stop cannot interrupt one that is gone.
  struct Detach {
    Harvester* h;
    ~Detach() {
      std::lock_guard lock(h->mu_);
      h->conn_ = nullptr;
    }
  } detach{this};

  // The whole slow log; nothing is reset, so entries this poll does not
  // publish stay for the next.
  auto reply = Command((*conn)->Context(), {"SLOWLOG", "GET", "-1"});
  if (!reply) return base::Unexpected(base::Error(base::Sprintf("error receiving slowlog data: %s", reply.error())));
  if ((*reply)->type != REDIS_REPLY_ARRAY) {
    return base::Unexpected(base::Error("error receiving slowlog data: reply is not an array"));
  }
  const redisReply* r = reply->get();

  // Entries up to this id were published by an earlier poll.
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  {
    std::lock_guard lock(mark_->mu);
    if (mark_->last) last = *mark_->last;
  }
  // A log whose newest entry is older than the kept one was reset or the
  // server restarted: everything in it is new.
  bool any = false;
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();
  // This first pass only looks for the highest id, because the lower bound must be settled before
  // an entry is compared with it.
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    if (e && e->type == REDIS_REPLY_ARRAY && e->elements > 0) {
      if (auto id = Integer(e->element[0])) {
        any = true;
        highest = std::max(highest, *id);
      }
    }
  }
  if (any && highest < last) last = std::numeric_limits<std::int64_t>::min();

  // The poll's new entries go to the forwarder in one hand-over.
  std::vector<util::Data> batch;
  // Runs parallel to batch: ids[i] belongs to batch[i], so the count returned by SendAll can be
  // applied to both.
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < r->elements; ++i) {
    {
      std::lock_guard lock(mu_);
      // Leaves the loop but not the method, so the entries converted up to now are still handed
      // over.
      if (done_) break;
    }
    const redisReply* e = r->element[i];
    // The four needed elements are id, time, duration and the command's words. Further ones, which
    // newer servers add, are ignored, and a malformed entry does not hold up the rest.
    if (!e || e->type != REDIS_REPLY_ARRAY || e->elements < 4) {
      keelson::logp::NewLogger("redis").Errorf("Error loading slowlog values: %s",
                                               "entry is not an array of at least 4 elements");
      continue;
    }
    log entry;
    entry.id = Integer(e->element[0]).value_or(0);
    // With 41 as the bound, the ids 43 and 42 pass and 41 is skipped.
    if (entry.id <= last) continue;
    entry.timestamp = Integer(e->element[1]).value_or(0);
    entry.duration = Integer(e->element[2]).value_or(0);
    std::vector<std::string> words;
    if (const redisReply* a = e->element[3]; a && a->type == REDIS_REPLY_ARRAY) {
      for (std::size_t k = 0; k < a->elements; ++k) {
        const redisReply* w = a->element[k];
        if (w && (w->type == REDIS_REPLY_STRING || w->type == REDIS_REPLY_STATUS)) words.emplace_back(w->str, w->len);
      }
    }
    // SET k v EX 10 gives the command SET, the key k and the arguments v, EX and 10. PING alone
    // leaves key and arguments empty.
    if (!words.empty()) entry.cmd = words[0];
    if (words.size() > 1) entry.key = words[1];
    if (words.size() > 2) entry.args.assign(words.begin() + 2, words.end());
    batch.emplace_back().Event = EntryEvent(entry, words);
    ids.push_back(entry.id);
  }
  const std::size_t taken = batch.empty() ? 0 : forwarder_.SendAll(batch);
  // The kept id moves only over what was handed on.
  if (taken > 0) {
    const std::int64_t published = *std::max_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(taken));
    std::lock_guard lock(mark_->mu);
    mark_->last = std::max(mark_->last.value_or(published), published);
  }
  return {};
}

base::Result<std::unique_ptr<input::Input>> Input::NewInput(const keelson::common::Config& cfg,
                                                            channel::Connector connector, const Context& ctx) {
  std::unique_ptr<Input> in(new Input());
  // Settings are unpacked first, so an invalid configuration fails before an outlet is opened.
  if (auto st = cfg.Unpack(&in->config_); !st) return base::Unexpected(st.error());
  auto outlet = connector(cfg, ctx.DynamicFields, {});
  if (!outlet) return base::Unexpected(outlet.error());
  in->outlet_ = *outlet;
  return std::unique_ptr<input::Input>(std::move(in));
}

Input::~Input() { Stop(); }

void Input::Run() {
  auto log = keelson::logp::NewLogger("redis");
  // Hosts only: the password never reaches a log line.
  log.Debugf("Run redis input with hosts: %+v", config_.Hosts);
  if (config_.Hosts.empty()) {
    log.Errorf("No redis hosts configured");
    return;
  }
  harvester::Forwarder forwarder{outlet_};
  for (const auto& host : config_.Hosts) {
    std::shared_ptr<HostMark> mark;
    {
      std::lock_guard lock(mu_);
      // Looking up a new host inserts an empty pointer, filled on the next line. Later runs find
      // the same mark, which is how a poll learns what an earlier one published.
      auto& m = marks_[host];
      if (!m) m = std::make_shared<HostMark>();
      mark = m;
    }
    auto h = Harvester::NewHarvester(config_, host, forwarder, std::move(mark));
    // A failure for one host is logged and the loop goes on, so the other hosts are still polled.
    if (!h) {
      log.Errorf("Failed to create harvester: %v", h.error());
      continue;
    }
    if (auto st = registry_->Start(*h); !st) log.Errorf("Harvester start failed: %s", st.error());
  }
}

void Input::Stop() {
  // Runs once although the destructor calls Stop again; a second caller arriving meanwhile waits
  // for the first to finish.
  std::call_once(stop_, [this] {
    // The harvesters are stopped before the outlet they forward to is closed.
    registry_->Stop();
    // The outlet is empty when NewInput failed before it was set, as the destructor then comes
    // through here too.
    if (outlet_) (void)outlet_->Close();
  });
}

base::Status RegisterInput() { return input::Register("redis", &Input::NewInput); }

}  // namespace marram::input::redis
