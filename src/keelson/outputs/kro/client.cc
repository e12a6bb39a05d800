/*
 * Turns batches of events into log record requests, sends them and settles the batch. Both publish
 * paths build requests with builder_, pass them to deliver, which collects counts, errors and
 * events to retry in a batchState, and end in finishBatch, which retries or acknowledges, reports
 * to the observer and paces the output. Credentials are set at construction and replaced by
 * Connect and, if enabled, by a polling thread. The stop source done_ ties it together: Close
 * raises it to end polling, waits and requests.
 */
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/timefmt.h"
#include "keelson/common/timeline.h"
#include "keelson/outputs/kro/kro.h"
#include "keelson/prom/metrics.h"
#include "platform/thread.h"
#include "tvcsdk/auth/auth.h"
#include "tvcsdk/tvc/body.h"

namespace keelson::outputs::kro {

namespace {

constexpr std::string_view kSelector = "kro";

// The construction rule: no credentials when both keys are empty, session
// credentials with a token, long-term ones without.
base::Result<std::shared_ptr<const tvcsdk::auth::TvcCredentials>> CredentialsOf(
    const outil::SessionCredentials& c) {
  // A success holding a null pointer, not an error. With just one of the keys empty the
  // constructor below still runs, and its error is passed on.
  if (c.AccessKey.empty() && c.SecretAccessKey.empty()) return nullptr;
  auto made = c.SessionToken.empty()
                  ? tvcsdk::auth::NewTvcCredentials(c.AccessKey, c.SecretAccessKey)
                  : tvcsdk::auth::NewSessionTvcCredentials(c.AccessKey, c.SecretAccessKey, c.SessionToken);
  if (!made) return base::Unexpected(made.error());
  return std::make_shared<const tvcsdk::auth::TvcCredentials>(std::move(*made));
}

}  // namespace

base::Result<std::shared_ptr<client>> client::NewKroClient(bool pollCredentials, ClientSettings settings) {
  std::shared_ptr<client> c(new client());
  c->s_ = std::move(settings);
  // A reference into the client's own settings, so the defaults filled in here stay with it. Later
  // code calls these hooks, the observer and the offset handler without checking for null.
  Options& o = c->s_.opts;
  if (!o.sleeper) o.sleeper = common::backoff::SleepFor;
  if (!o.sdkSleeper) o.sdkSleeper = common::backoff::SleepFor;
  if (!o.steadyNow) o.steadyNow = [] { return std::chrono::steady_clock::now(); };
  if (!o.now) o.now = [] { return base::NowUTC(); };
  if (!o.tokens) o.tokens = outil::GetSessionTokenSource();
  if (!c->s_.observer) c->s_.observer = nilObserver();
  if (!c->s_.offsets) c->s_.offsets = std::make_shared<emptyOffsetHandler>();
  c->log_ = logp::NewLogger("KRO_Client_" + c->s_.taskID);

  const Config& cfg = c->s_.cfg;
  buildSettings b;
  b.logStream = c->s_.logStream;
  b.presetType = cfg.PresetType;
  b.hostname = c->s_.info.hostname;
  b.system = c->s_.info.system;
  // The builder gets what is left of the request limit after the empty request body and a margin
  // for tags are taken off.
  b.budget = cfg.MaxRequestBytes - static_cast<std::int64_t>(reqBodyEmptySize()) - kTagsMargin;
  b.maxRecordBytes = cfg.MaxRecordBytes;
  b.keepOversizeLog = cfg.KeepOversizeLog;
  c->builder_ = std::make_unique<requestBuilder>(std::move(b));

  outil::SessionCredentials creds;
  if (auto t = o.tokens->Get(c->s_.taskID); t) {
    creds = std::move(*t);
  } else {
    // A failed lookup does not fail construction: creds stays empty, CredentialsOf yields null,
    // and keys can still arrive through Connect or the poller.
    c->log_.Errorf("failed to get session token for kro output %s", t.error().Text());
  }
  auto made = CredentialsOf(creds);
  if (!made) return base::Unexpected(made.error());

  tvcsdk::tvc::TvcClientConfiguration tc;
  tc.Endpoint = c->s_.endpoint;
  tc.Region = "bj";
  tc.UserAgent = "skerry";
  tc.Credentials.Store(std::move(*made));
  tc.SignOption = tvcsdk::auth::DefaultSignOptions();
  tc.Retry = o.retry ? o.retry : tvcsdk::tvc::DefaultRetryPolicy();
  tc.ConnectionTimeoutInMillis = tvcsdk::tvc::kDefaultConnectionTimeoutInMillis;
  tc.Sleeper = o.sdkSleeper;
  c->tvc_ = tvcsdk::tvc::NewTvcClient(std::move(tc), std::make_shared<tvcsdk::auth::TvcV1Signer>());

  if (pollCredentials) {
    // The thread captures a raw pointer because a shared one would keep the client alive for as
    // long as it polls. This holds only because Close, which the destructor also calls, joins the
    // thread before the members go away.
    c->poller_ = std::jthread([raw = c.get(), st = c->done_.get_token()](std::stop_token) {
      platform::SetThreadName("kro-cred");
      raw->pollingUpdateCredential(st);
    });
  }
  return c;
}

client::~client() { (void)Close(); }

std::string client::String() const {
  return "kro://" + s_.endpoint + "/" + s_.cfg.LogStore + "/" + s_.logStream;
}

// Without a value the current credentials stay in place. Otherwise a new immutable object is built
// first and then stored, so a construction error leaves the old one in use.
base::Status client::updateTvcClientCred(const std::optional<outil::SessionCredentials>& token) {
  if (!token) return {};
  auto made = tvcsdk::auth::NewSessionTvcCredentials(token->AccessKey, token->SecretAccessKey, token->SessionToken);
  if (!made) return base::Unexpected(made.error());
  tvc_->GetTvcClientConfig().Credentials.Store(std::make_shared<const tvcsdk::auth::TvcCredentials>(std::move(*made)));
  return {};
}

// A failed token lookup is logged and still reported as success, so the client keeps its present
// credentials. Only keys that were found but cannot be turned into credentials make this fail.
base::Status client::Connect() {
  auto t = s_.opts.tokens->Get(s_.taskID);
  if (!t) {
    log_.Errorf("failed to get session token for kro output %s", t.error().Text());
    return {};
  }
  // A file without keys is the state of a task that has none yet: the
  // client goes on as it is rather than failing every reconnect.
  if (t->AccessKey.empty() && t->SecretAccessKey.empty()) return {};
  return updateTvcClientCred(std::move(*t));
}

base::Status client::Close() {
  // Runs once, though both callers and the destructor get here. The stop must be raised before the
  // join, since the poller leaves its loop only on that token; the observer is cleaned up last.
  std::call_once(closeOnce_, [&] {
    done_.request_stop();
    if (poller_.joinable()) poller_.join();
    s_.observer->Cleanup();
  });
  return {};
}

void client::pollingUpdateCredential(std::stop_token st) {
  while (!st.stop_requested()) {
    logp::Debug(kSelector, "polling Update Credential");
    auto answer = s_.opts.tokens->Request(s_.taskID, st);
    // Checked before the answer is looked at, so a request ended by the stop is neither logged as
    // an error nor applied.
    if (st.stop_requested()) return;
    if (!answer) {
      log_.Errorf("Update TvcCredentials err %s", answer.error().Text());
    } else if (auto up = updateTvcClientCred(*answer); !up) {
      log_.Errorf("Update TvcCredentials err %s", up.error().Text());
    }
    if (!common::backoff::SleepFor(s_.opts.pollInterval, st)) return;
  }
}

base::Status client::sendRequest(const bulkLogRecordsReq& r) {
  // Mock mode reports success without sending, so deliver goes on to flush offsets and count the
  // records as acknowledged.
  if (s_.cfg.MockRequest) {
    if (s_.cfg.MockRequestTakenMills > 0) {
      (void)s_.opts.sleeper(std::chrono::milliseconds(s_.cfg.MockRequestTakenMills), done_.get_token());
    }
    return {};
  }
  tvcsdk::tvc::TvcRequest req;
  req.SetMethod("POST");
  req.SetUri("/v1/logstore/" + s_.cfg.LogStore + "/logrecord");
  if (!s_.cfg.Project.empty()) req.SetParam("project", s_.cfg.Project);
  if (!s_.cfg.AccountID.empty()) req.SetHeader("X-Tvc-Account", s_.cfg.AccountID);
  auto body = tvcsdk::tvc::NewBodyFromBytes(r.Body);
  if (!body) return base::Unexpected(base::Error("Build request body error: " + body.error().Text()));
  req.SetBody(*body);
  // Raising done_ in Close reaches a request in flight through this token.
  req.SetStopToken(done_.get_token());
  tvcsdk::tvc::TvcResponse resp;
  auto st = tvc_->SendRequest(req, resp);
  // The answer's connection goes back to the pool once its body is closed.
  if (auto b = resp.Body()) b->Close();
  return st;
}

// Builds the requests for the whole batch up front, then delivers them in turn. A failed request
// does not stop the later ones; its events are gathered in st for the retry.
base::Status client::Publish(publisher::Batch& batch) {
  if (done_.get_token().stop_requested()) {
    batch.Cancelled();
    return {};
  }
  std::span<publisher::Event> events = batch.Events();
  s_.observer->NewBatch(static_cast<std::int64_t>(events.size()));
  if (events.empty()) {
    log_.Infof("empty batch");
    batch.ACK();
    return {};
  }

  const auto start = s_.opts.steadyNow();
  std::span<bulkLogRecordsReq> reqs = builder_->build(events, *s_.offsets, log_);
  prom::KroRouterRequestBatchGauge().WithLabelValues({s_.taskID}).Set(static_cast<double>(reqs.size()));

  batchState st;
  for (bulkLogRecordsReq& r : reqs) {
    prom::KroRouterRequestBatchSizeGauge().WithLabelValues({s_.taskID}).Set(static_cast<double>(r.Records));
    st.dropped += r.Dropped;
    // Nothing in this request survived building. Its drops are already counted above, so there is
    // nothing to send or retry.
    if (r.Records == 0) {
      logp::Debug(kSelector, "had been dropped: %d events", st.dropped);
      continue;
    }
    deliver(r, events, st, true);
  }
  return finishBatch(batch, st, start);
}

// Differs from Publish in building one request at a time, sending it before the next is built, and
// in leaving out the request gauges and the call duration report.
base::Status client::PublishOld(publisher::Batch& batch) {
  if (done_.get_token().stop_requested()) {
    batch.Cancelled();
    return {};
  }
  std::span<publisher::Event> events = batch.Events();
  s_.observer->NewBatch(static_cast<std::int64_t>(events.size()));
  if (events.empty()) {
    log_.Infof("empty batch");
    batch.ACK();
    return {};
  }

  const auto start = s_.opts.steadyNow();
  batchState st;
  for (std::size_t pos = 0; pos < events.size();) {
    const bulkLogRecordsReq& r = builder_->getLogRecords(events, pos, *s_.offsets, log_);
    // Every run takes at least one event.
    pos = std::max(r.End, pos + 1);
    st.dropped += r.Dropped;
    if (r.Records == 0) {
      logp::Debug(kSelector, "had been dropped: %d events", st.dropped);
      continue;
    }
    deliver(r, events, st, false);
  }
  return finishBatch(batch, st, start);
}

// Sends one request and books its outcome in st. CurEvents holds indexes into events, which links
// the request back to the events it was built from.
void client::deliver(const bulkLogRecordsReq& r, std::span<publisher::Event> events, batchState& st, bool report) {
  for (std::size_t i : r.CurEvents) events[i].content.AddTimeline("beforeSinkLogRecord");

  const auto reqStart = std::chrono::steady_clock::now();
  auto sent = sendRequest(r);
  if (report) {
    prom::ReportExternalAPIDuration(reqStart, s_.taskID, "kro_router", "pushLogRecords",
                                    sent ? std::nullopt : std::optional<base::Error>(sent.error()));
  }
  if (!sent) {
    base::Error err = sent.error();
    log_.Errorf("failed push logRecords to kro server: %v", err);
    if (const auto* se = err.Detail<tvcsdk::tvc::TvcServiceError>()) {
      log_.Errorf("get TvcServiceError: %+v", se->String());
      // From here on the error is just the service's code and message, and the search for the
      // time-related codes below runs on that text.
      err = base::Error("[Code: " + se->Code + "; Message: " + se->Message + "]");
    }
    st.errs = outil::PutErrNX(std::move(st.errs), err);
    const std::string text = err.Text();
    std::vector<publisher::Event> mine;
    mine.reserve(r.CurEvents.size());
    for (std::size_t i : r.CurEvents) mine.push_back(events[i]);
    std::string_view flag;
    if (text.find("TooOldLogRecord") != std::string::npos) {
      flag = "tooOld";
    } else if (text.find("TooNewLogRecord") != std::string::npos) {
      flag = "tooNew";
    }
    // Events rejected for their time are filtered before the retry: if 3 of 10 are removed,
    // dropped grows by 3 and the other 7 go to retry.
    if (!flag.empty()) {
      std::vector<publisher::Event> kept = DropInvalidEvents(mine, flag, s_.opts.now(), log_);
      st.dropped += static_cast<std::int64_t>(mine.size() - kept.size());
      mine = std::move(kept);
    }
    for (auto& e : mine) st.retry.push_back(std::move(e));
    st.failed += static_cast<std::int64_t>(r.Records);
    return;
  }

  logp::Debug(kSelector, "push log records success, logstore: %v, logstream: %v, offset: %d-%d", s_.cfg.LogStore,
              r.LogStream, r.FirstOffset, r.LastOffset);
  // Offsets are flushed only after a successful send. A flush error is returned with the batch's
  // errors, but the events are not retried and still count as acknowledged.
  if (auto fl = s_.offsets->flush(); !fl) st.errs = outil::PutErrNX(std::move(st.errs), fl.error());
  if (common::EnableTimeline()) {
    std::vector<publisher::Event> done;
    done.reserve(r.CurEvents.size());
    for (std::size_t i : r.CurEvents) {
      events[i].content.AddTimeline("afterSinkLogRecord");
      done.push_back(events[i]);
    }
    s_.observer->Timeline(done);
  }
  st.acked += static_cast<std::int64_t>(r.Records);
  st.written += static_cast<std::uint64_t>(r.WriteBytes);
}

base::Status client::finishBatch(publisher::Batch& batch, batchState& st,
                                 std::chrono::steady_clock::time_point start) {
  // The batch is settled exactly one way: with events to retry it gets those alone, otherwise it
  // is acknowledged, even if every event was dropped.
  if (!st.retry.empty()) {
    batch.RetryEvents(std::move(st.retry));
  } else {
    batch.ACK();
  }
  s_.observer->Acked(st.acked);
  s_.observer->Dropped(st.dropped);
  s_.observer->Failed(st.failed);
  s_.observer->WriteBytes(st.written);
  logp::Debug(kSelector, "Acked:%d Dropped:%d Failed:%d", st.acked, st.dropped, st.failed);

  if (s_.cfg.RateLimit > 0 && st.written > 0) {
    // The limit counts units of 1024 bytes per second. With RateLimit 1024 and 2097152 bytes
    // written the batch should take 2 s; if 0.5 s has passed since start, the pause is 1.5 s. A
    // batch that was slower gets no pause.
    const double seconds = static_cast<double>(st.written) / (static_cast<double>(s_.cfg.RateLimit) * 1024.0);
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)) -
                       (s_.opts.steadyNow() - start);
    if (pause > std::chrono::nanoseconds::zero()) {
      log_.Warnf("kro client rate limit");
      (void)s_.opts.sleeper(pause, done_.get_token());
    }
  }
  // An error here does not undo the settling above; it only tells the caller that something in the
  // batch failed.
  if (auto e = st.errs.Err()) return base::Unexpected(*e);
  return {};
}

}  // namespace keelson::outputs::kro
