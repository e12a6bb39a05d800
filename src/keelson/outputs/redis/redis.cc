/*
 * Builds one network client per host entry from the configuration and moves batches of events
 * through it to the server. Connecting opens the transport, logs in and picks the publish function
 * for the batches that follow, so a client must connect before it can publish. That function
 * encodes a batch into buffers owned by the client, sends the commands and returns what has to be
 * retried, after which the client settles the batch. An outer client wraps this one and turns its
 * failures into waits. Because the buffers are reused, a client handles one batch at a time.
 */
#include "keelson/outputs/redis/redis.h"

#include <hiredis/read.h>
#include <re2/re2.h>

#include <charconv>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/codec/json/json.h"

namespace keelson::outputs::redis {

namespace {

constexpr std::string_view kSelector = "redis";

// The comma expression registers the factory as a side effect of initialising this constant,
// before the program asks for the output by name.
const bool kRegistered = (RegisterType("redis", makeRedis), true);

}  // namespace

// A caller's reference to this function also makes a linker take this object out of a static
// library; otherwise the initialiser above might never run.
bool Registered() { return kRegistered && codec::json::Registered(); }

base::Status redisConfig::Validate() const {
  if (DataType == "" || DataType == "list" || DataType == "channel") return {};
  return base::Unexpected(base::Sprintf("redis data type %v not supported", DataType));
}

client::client(std::shared_ptr<transport::Client> conn, std::shared_ptr<Observer> observer, std::string index,
               redisDataType dataType, int db, outil::Selector key, std::string password,
               std::shared_ptr<codec::Codec> codec, std::chrono::nanoseconds timeout)
    : conn_(std::move(conn)),
      observer_(observer ? std::move(observer) : nilObserver()),
      index_(std::move(index)),
      dataType_(dataType),
      db_(db),
      key_(std::move(key)),
      password_(std::move(password)),
      codec_(std::move(codec)),
      timeout_(timeout) {}

// The order matters: a server with a password refuses other commands until AUTH has succeeded.
// PING then proves that commands are accepted even when no password is set, and SELECT is left out
// for 0 because a new connection starts in that database.
base::Status initRedisConn(Conn& c, const std::string& password, int db) {
  if (!password.empty()) {
    const std::string_view auth[] = {"AUTH", password};
    if (auto r = c.Do(auth); !r) return base::Unexpected(r.error());
  }
  const std::string_view ping[] = {"PING"};
  if (auto r = c.Do(ping); !r) return base::Unexpected(r.error());
  if (db != 0) {
    // The argument list holds views, so the number's text needs a named string that lives until Do
    // returns.
    const std::string n = std::to_string(db);
    const std::string_view sel[] = {"SELECT", n};
    if (auto r = c.Do(sel); !r) return base::Unexpected(r.error());
  }
  return {};
}

// May be called again after a failure: it makes a new Conn over the same transport and picks the
// publish function afresh, since the server may have changed meanwhile. publish_ is assigned last,
// when login and version check have both passed.
base::Status client::Connect() {
  logp::Debug(kSelector, "connect");
  if (auto st = conn_->Connect(); !st) return st;
  rc_ = std::make_unique<Conn>(conn_, timeout_);
  auto fail = [&](base::Error err) -> base::Status {
    (void)rc_->Close();
    return base::Unexpected(std::move(err));
  };
  if (auto st = initRedisConn(*rc_, password_, db_); !st) return fail(st.error());
  auto fn = makePublish(*this);
  if (!fn) return fail(fn.error());
  publish_ = std::move(*fn);
  return {};
}

base::Status client::Close() {
  logp::Debug(kSelector, "close connection");
  return conn_->Close();
}

// PUBLISH carries one message per command, so a channel is always pipelined and the server's
// version is not asked for.
base::Result<publishFn> makePublish(client& c) {
  if (c.dataType_ == redisChannelType) {
    c.mode_ = "pipeline";
    return publishEventsPipeline(c, "PUBLISH");
  }
  return makePublishRPUSH(c);
}

base::Result<publishFn> makePublishRPUSH(client& c) {
  // One RPUSH names a single list, so keys that vary by event need a command each, whatever the
  // version.
  if (!c.key_.IsConst()) {
    c.mode_ = "pipeline";
    return publishEventsPipeline(c, "RPUSH");
  }
  // Runs on a connection that initRedisConn has already logged in, as INFO too is refused before
  // AUTH.
  const std::string_view info[] = {"INFO"};
  auto reply = c.rc_->Do(info);
  if (!reply) return base::Unexpected(reply.error());
  // The dots stand for any character, as they always did.
  static const re2::RE2 kVersion(R"(redis_version:(\d+).(\d+))");
  std::string majorText, minorText;
  if (!re2::RE2::PartialMatch(reply->str, kVersion, &majorText, &minorText)) {
    return base::Unexpected("unable to read redis_version");
  }
  // The pattern lets through digits alone, so what fails here is a number too large for long long.
  auto number = [](std::string_view t) -> base::Result<long long> {
    long long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) {
      return base::Unexpected(base::Sprintf("redis_version number %q out of range", t));
    }
    return v;
  };
  auto major = number(majorText);
  if (!major) return base::Unexpected(major.error());
  auto minor = number(minorText);
  if (!minor) return base::Unexpected(minor.error());
  // Compared as numbers, not as text: 2.3.9 gives 2 and 3 and is pipelined, 2.4.0 is sent in bulk,
  // and 10.0.1 passes on its major number alone.
  if (*major > 2 || (*major == 2 && *minor >= 4)) {
    c.mode_ = "bulk";
    return publishEventsBulk(c, "RPUSH");
  }
  c.mode_ = "pipeline";
  return publishEventsPipeline(c, "RPUSH");
}

// Spans are offsets, not pointers, because arena_ may move as it grows. spans_[j] belongs to
// events[kept_[j]]: if three events encode to 5 bytes, an error and 3 bytes, spans_ is (0,5),
// (5,3) and kept_ is 0, 2. An event that fails to encode is logged and left out, never retried.
void client::serializeEvents(std::span<publisher::Event> events) {
  arena_.clear();
  spans_.clear();
  kept_.clear();
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto bytes = codec_->Encode(index_, events[i].content);
    if (!bytes) {
      logp::L().Errorf("Encoding event failed with error: %v", bytes.error());
      logp::Debug(kSelector, "Failed event: %v", events[i].content.fields);
      continue;
    }
    spans_.emplace_back(arena_.size(), bytes->size());
    // Copied at once, since a codec may return a view of a buffer that its next Encode overwrites.
    arena_.append(*bytes);
    kept_.push_back(i);
  }
}

// The returned function gets the client as an argument instead of capturing it, so publish_ holds
// no reference back to its owner.
publishFn publishEventsBulk(client& c, std::string command) {
  // The key is constant: computed once.
  auto key = c.key_.Select(drift::Event{});
  std::string k = key ? *key : std::string();
  return [command = std::move(command), k = std::move(k)](client& self, const outil::Selector&,
                                                          std::span<publisher::Event> events) -> publishResult {
    self.serializeEvents(events);
    self.observer_->Dropped(static_cast<std::int64_t>(events.size() - self.kept_.size()));
    // With no values left there is no valid RPUSH to send; the empty result lets Publish
    // acknowledge the batch.
    if (self.kept_.empty()) return {};
    self.args_.clear();
    self.args_.push_back(command);
    self.args_.push_back(k);
    // The views are taken only now that arena_ is complete, as a later append could leave them
    // dangling.
    for (auto [at, n] : self.spans_) self.args_.emplace_back(self.arena_.data() + at, n);
    auto reply = self.rc_->Do(self.args_);
    // One command carries the whole batch, so an error hands back each encoded event; those that
    // failed to encode stay dropped.
    if (!reply) {
      logp::L().Errorf("Failed to %v to redis list with: %v", command, reply.error());
      std::vector<publisher::Event> failed;
      failed.reserve(self.kept_.size());
      for (auto i : self.kept_) failed.push_back(events[i]);
      return {std::move(failed), reply.error()};
    }
    self.observer_->Acked(static_cast<std::int64_t>(self.kept_.size()));
    return {};
  };
}

// Sends a command per event, then reads a reply per command. Events without a key are dropped,
// events the server refuses are handed back, and the others count as acknowledged.
publishFn publishEventsPipeline(client&, std::string command) {
  return [command = std::move(command)](client& self, const outil::Selector& key,
                                        std::span<publisher::Event> events) -> publishResult {
    self.serializeEvents(events);
    self.observer_->Dropped(static_cast<std::int64_t>(events.size() - self.kept_.size()));
    if (self.kept_.empty()) return {};
    std::vector<std::size_t> sent;
    sent.reserve(self.kept_.size());
    std::int64_t dropped = 0;
    auto keptEvents = [&] {
      std::vector<publisher::Event> out;
      out.reserve(self.kept_.size());
      for (auto i : self.kept_) out.push_back(events[i]);
      return out;
    };
    for (std::size_t j = 0; j < self.kept_.size(); ++j) {
      const std::size_t i = self.kept_[j];
      auto k = key.Select(events[i].content);
      if (!k) {
        logp::L().Errorf("Failed to set redis key: %v", k.error());
        ++dropped;
        continue;
      }
      const auto [at, n] = self.spans_[j];
      const std::string_view args[] = {command, *k, std::string_view(self.arena_.data() + at, n)};
      if (auto st = self.rc_->Send(args); !st) {
        logp::L().Errorf("Failed to execute %v: %v", command, st.error());
        // No reply has been read yet, so the encoded events go back together, including ones
        // queued earlier in this loop. Key failures are not reported as dropped on this path,
        // since those events are handed back too.
        return {keptEvents(), st.error()};
      }
      // Keeps the position in events, in sending order, which is how the reply loop below matches
      // a reply to its event.
      sent.push_back(i);
    }
    self.observer_->Dropped(dropped);
    auto sentEvents = [&](std::size_t from) {
      std::vector<publisher::Event> out;
      for (std::size_t j = from; j < sent.size(); ++j) out.push_back(events[sent[j]]);
      return out;
    };
    if (auto st = self.rc_->Flush(); !st) return {sentEvents(0), st.error()};
    std::vector<publisher::Event> failed;
    std::optional<base::Error> last;
    for (std::size_t j = 0; j < sent.size(); ++j) {
      auto reply = self.rc_->Receive();
      if (reply) continue;
      last = reply.error();
      // An error reply is still a complete reply, so the stream stays in step and the next one can
      // be read.
      if (reply.error().Is(ErrServerReply())) {
        logp::L().Errorf("Failed to %v event to list with %v", command, reply.error());
        failed.push_back(events[sent[j]]);
        continue;
      }
      logp::L().Errorf("Failed to %v multiple events to list with %v", command, reply.error());
      // After any other error no further reply can be matched, so this event and those behind it
      // go back. With five sent, an error reply at 1 and a broken read at 3, the failed ones are
      // 1, 3 and 4, and two are acknowledged.
      auto rest = sentEvents(j);
      failed.insert(failed.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
      break;
    }
    self.observer_->Acked(static_cast<std::int64_t>(sent.size() - failed.size()));
    return {std::move(failed), last};
  };
}

// Settles the batch exactly once on each path, by Retry, RetryEvents or ACK. An error may be
// returned although part of the batch went through; just the failed events are then handed back.
base::Status client::Publish(publisher::Batch& batch) {
  auto events = batch.Events();
  observer_->NewBatch(static_cast<std::int64_t>(events.size()));
  if (!publish_ || !rc_) {
    batch.Retry();
    return base::Unexpected(transport::ErrNotConnected());
  }
  auto r = publish_(*this, key_, events);
  // Nothing to hand back finishes the batch here rather than through an
  // empty retry, which would cost the pipeline a hand-over per batch.
  if (r.failed && !r.failed->empty()) {
    observer_->Failed(static_cast<std::int64_t>(r.failed->size()));
    batch.RetryEvents(std::move(*r.failed));
    if (r.err) return base::Unexpected(*r.err);
    return {};
  }
  // Reached both when failed is unset, as after a bulk success, and when it holds an empty vector,
  // as after a pipeline without failures.
  batch.ACK();
  if (r.err) return base::Unexpected(*r.err);
  return {};
}

// done_ is declared before backoff_, so the stop source exists when its token is taken.
backoffClient::backoffClient(std::shared_ptr<client> c, std::chrono::nanoseconds init, std::chrono::nanoseconds max,
                             common::backoff::Sleeper sleeper)
    : client_(std::move(c)), backoff_(done_.get_token(), init, max, std::move(sleeper)) {}

// failRedis is sticky: a later network error does not replace it, and only a successful Publish
// clears it.
void backoffClient::updateFailReason(const base::Error& err) {
  if (reason_ == failRedis) return;
  reason_ = err.Is(ErrServerReply()) ? failRedis : failOther;
}

base::Status backoffClient::Connect() {
  auto st = client_->Connect();
  if (!st) {
    updateFailReason(st.error());
    backoff_.Wait();
    return st;
  }
  // After an error reply, only a successful publish resets the back-off:
  // a server that accepts connections but refuses the data keeps waiting
  // longer.
  if (reason_ != failRedis) {
    reason_ = failNone;
    backoff_.Reset();
  }
  return st;
}

// Closes the inner client, not this one: the own Close would request stop on done_, which cannot
// be undone and which the back-off's waits depend on.
base::Status backoffClient::Publish(publisher::Batch& batch) {
  auto st = client_->Publish(batch);
  if (!st) {
    (void)client_->Close();
    updateFailReason(st.error());
    backoff_.Wait();
    return st;
  }
  reason_ = failNone;
  backoff_.Reset();
  return st;
}

base::Status backoffClient::Close() {
  auto st = client_->Close();
  done_.request_stop();
  return st;
}

base::Result<Group> makeRedisWith(const drift::Info& info, const std::shared_ptr<Observer>& observerIn,
                                  const common::Config& sectionIn, common::backoff::Sleeper sleeper) {
  const std::shared_ptr<Observer>& observer = observerIn ? observerIn : nilObserver();
  // A copy, so the task's own section stays as written.
  auto copy = sectionIn ? common::NewConfigFrom(sectionIn) : common::NewConfigFrom(std::string("{}"));
  if (!copy) return base::Unexpected(copy.error());
  common::Config section = *copy;
  // The index is filled in before the key, which falls back to it. With neither set, a list is
  // named after info.drift.
  if (!section.HasField("index")) {
    if (auto st = section.SetString("index", -1, info.drift); !st) return base::Unexpected(st.error());
  }
  if (!section.HasField("key")) {
    auto index = section.String("index", -1);
    if (!index) return base::Unexpected(index.error());
    if (auto st = section.SetString("key", -1, *index); !st) return base::Unexpected(st.error());
  }
  redisConfig cfg = defaultConfig();
  if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  // An empty datatype passes Validate and becomes a list here.
  const redisDataType dataType = cfg.DataType == "channel" ? redisChannelType : redisListType;

  outil::Settings ks;
  ks.Key = "key";
  ks.MultiKey = "keys";
  ks.EnableSingleOnly = true;
  ks.FailEmpty = true;
  auto key = outil::BuildSelectorFromConfig(section, ks);
  if (!key) return base::Unexpected(key.error());

  auto hosts = ReadHostList(section);
  if (!hosts) return base::Unexpected(hosts.error());
  auto tls = common::transport::tlscommon::LoadTLSConfig(cfg.TLS ? &*cfg.TLS : nullptr);
  if (!tls) return base::Unexpected(tls.error());
  transport::Config tcfg;
  tcfg.Timeout = cfg.Timeout;
  if (!cfg.Proxy.URL.empty()) tcfg.Proxy = cfg.Proxy;
  tcfg.TLS = *tls;
  tcfg.Stats = observer;

  std::vector<std::shared_ptr<NetworkClient>> clients;
  for (const auto& host : *hosts) {
    // Each client gets its own encoder, so no two of them share an encoding buffer.
    auto enc = codec::CreateEncoder(cfg.Codec, info);
    if (!enc) return base::Unexpected(enc.error());
    auto conn = transport::NewClient(tcfg, "tcp", host, defaultPort);
    if (!conn) return base::Unexpected(conn.error());
    auto c = std::make_shared<client>(std::shared_ptr<transport::Client>(std::move(*conn)), observer, cfg.Index,
                                      dataType, cfg.Db, *key, cfg.Password, std::move(*enc), cfg.Timeout);
    clients.push_back(std::make_shared<backoffClient>(std::move(c), cfg.Backoff.Init, cfg.Backoff.Max, sleeper));
  }
  return SuccessNet(cfg.LoadBalance, cfg.BulkMaxSize, cfg.MaxRetries, std::move(clients));
}

// The index manager and the task's ID are not used; the default sleeper makes the back-off really
// wait.
base::Result<Group> makeRedis(const std::shared_ptr<IndexManager>&, const drift::Info& info,
                              const std::shared_ptr<Observer>& observer, const common::Config& section,
                              const std::string&) {
  return makeRedisWith(info, observer, section);
}

}  // namespace keelson::outputs::redis
