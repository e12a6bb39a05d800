/*
 * Uploads sections of open log files to object storage, one object per event, and settles each
 * batch afterwards. The factory unpacks and checks the settings, builds an encoder and an SDK
 * client with whatever credentials are stored, and starts a thread that replaces those credentials
 * while uploads run. Publishing takes the events in order: metadata becomes a message with an
 * object key, the raw length picks single PUT or multipart, and the event ends as sent, retried or
 * dropped. One stop source links all of this: closing raises it, and a batch it cuts short is
 * neither acknowledged nor retried.
 */
#include "keelson/outputs/kiv/kiv.h"

#include <ctime>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/management/system_type.h"
#include "platform/net/net.h"
#include "platform/thread.h"
#include "tvcsdk/auth/auth.h"
#include "tvcsdk/tvc/errors.h"

namespace keelson::outputs::kiv {

namespace {

constexpr std::string_view kSelector = "kiv";

// The comma expression registers the factory while this file's statics are initialised and then
// yields true. Until that has run, Registered() reads a zeroed object and returns false.
const bool kRegistered = (RegisterType("kiv", makeKiv), true);

// "[Code: X; Message: Y]" for a service error (its request id dropped), the
// error itself otherwise.
base::Error Recorded(const base::Error& err) {
  if (const auto* se = err.Detail<tvcsdk::tvc::TvcServiceError>()) {
    return base::Error("[Code: " + se->Code + "; Message: " + se->Message + "]");
  }
  return err;
}

// Decides the fate of a failed upload in Publish: true puts the event on the retry list and leaves
// its file open for the next attempt, false drops it and closes the file.
bool IsTvcError(const base::Error& err) {
  return err.Detail<tvcsdk::tvc::TvcServiceError>() != nullptr || err.Detail<tvcsdk::tvc::TvcClientError>() != nullptr;
}

std::string TwoDigits(int v) { return base::Sprintf("%02d", v); }

// The time placeholder's text for the civil time tm.
std::string TimeText(char c, const std::tm& tm) {
  switch (c) {
    case 'Y':
      return base::Sprintf("%04d", tm.tm_year + 1900);
    case 'y':
      return TwoDigits((tm.tm_year + 1900) % 100);
    case 'm':
      return TwoDigits(tm.tm_mon + 1);
    case 'd':
      return TwoDigits(tm.tm_mday);
    case 'H':
      return TwoDigits(tm.tm_hour);
    case 'h': {
      // Hours 0 and 12 both leave 0 and must show as 12: hour 0 gives "12AM", 12 gives "12PM" and
      // 15 gives "03PM".
      const int h = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
      return TwoDigits(h) + (tm.tm_hour < 12 ? "AM" : "PM");
    }
    case 'M':
      return TwoDigits(tm.tm_min);
    case 's':
      return TwoDigits(tm.tm_sec);
    default:
      return "";
  }
}

bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty needle would be found at the same position again and again, and the loop below would
  // not end.
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// Every "%x" (x a word character), left to right without overlap.
std::vector<std::string> TimeMatches(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // "%{" is no match because a brace is no word character; field placeholders therefore survive
    // the time pass. In "%%Y" the first percent is skipped and "%Y" matches.
    if (text[i] == '%' && IsWord(text[i + 1])) {
      out.emplace_back(text.substr(i, 2));
      ++i;
    }
  }
  return out;
}

// Every "%{name}" with the name, left to right.
std::vector<std::pair<std::string, std::string>> FieldMatches(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%' || text[i + 1] != '{') continue;
    std::size_t j = i + 2;
    while (j < text.size() && IsWord(text[j])) ++j;
    // An empty name, a foreign character or a missing brace leaves the text literal, as in "%{}"
    // or "%{a-b}". For "%{ip}" j stops at 4, giving a five-byte placeholder and the name "ip".
    if (j == i + 2 || j >= text.size() || text[j] != '}') continue;
    out.emplace_back(std::string(text.substr(i, j + 1 - i)), std::string(text.substr(i + 2, j - i - 2)));
    i = j;
  }
  return out;
}

std::tm CivilTime(const base::Timestamp& ts) {
  std::int64_t secs = ts.unix_nanos / 1000000000;
  // Division truncates toward zero, so an instant before 1970 with a fraction must go one second
  // lower: -1 ns divides to 0 but lies in second -1.
  if (ts.unix_nanos % 1000000000 < 0) --secs;
  // Adding the offset first and then reading the sum as UTC gives the local time of the
  // timestamp's own zone, whatever zone the process runs in.
  const std::time_t local = static_cast<std::time_t>(secs + ts.offset_seconds);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  return tm;
}

std::string BaseName(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // A volume name ("C:") ahead of a bare name.
  if (base.size() >= 2 && base[1] == ':' && ((base[0] | 0x20) >= 'a' && (base[0] | 0x20) <= 'z')) base.remove_prefix(2);
  return std::string(base);
}

}  // namespace

bool Registered() { return kRegistered; }

const base::Error& ErrClientClosed() {
  static const auto* e = new base::Error("kiv client is closed");
  return *e;
}

config defaultConfig() { return config{}; }

base::Status config::Validate() const {
  if (static_cast<std::uint64_t>(RateLimit) > static_cast<std::uint64_t>(kMaxRateLimit)) {
    return base::Unexpected(base::Sprintf("The rateLimit to keep should be between 0 and %v", kMaxRateLimit));
  }
  if (MaxParallel < 1) return base::Unexpected(base::Error("max_parallel must be at least 1"));
  return {};
}

base::Result<std::string> EndpointWithScheme(std::string_view endpoint) {
  if (endpoint.empty()) return std::string(kDefaultEndpoint);
  const auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) return "https://" + std::string(endpoint);
  const std::string_view scheme = endpoint.substr(0, sep);
  if (scheme == "https") return std::string(endpoint);
  if (scheme != "http") {
    return base::Unexpected(base::Error(base::Sprintf("kiv output: endpoint %q: the scheme must be https", endpoint)));
  }
  // The session token and the sections would travel in clear.
  std::string_view host = endpoint.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  host = host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
  if (!platform::net::IsLoopbackHost(host)) {
    return base::Unexpected(base::Error(
        base::Sprintf("kiv output: endpoint %q: plain http is allowed only for a loopback host", endpoint)));
  }
  return std::string(endpoint);
}

base::Result<tvcsdk::kiv::Client> NewClient(std::string endpoint, std::string accessKey, std::string secretKey,
                                            std::string sessionToken) {
  namespace tvc = tvcsdk::tvc;
  auto withScheme = EndpointWithScheme(endpoint);
  if (!withScheme) return base::Unexpected(withScheme.error());
  tvc::TvcClientConfiguration conf;
  // One key without the other still goes to the SDK, and a refusal there is returned instead of
  // quietly building an unsigned client.
  if (!accessKey.empty() || !secretKey.empty()) {
    auto creds = sessionToken.empty() ? tvcsdk::auth::NewTvcCredentials(std::move(accessKey), std::move(secretKey))
                                      : tvcsdk::auth::NewSessionTvcCredentials(
                                            std::move(accessKey), std::move(secretKey), std::move(sessionToken));
    if (!creds) return base::Unexpected(creds.error());
    conf.Credentials.Store(std::make_shared<const tvcsdk::auth::TvcCredentials>(std::move(*creds)));
  }
  conf.Endpoint = std::move(*withScheme);
  if (conf.Endpoint.starts_with("http://")) {
    logp::Warn("the object storage %s is reached over plain http", conf.Endpoint);
  }
  conf.Region = "bj";
  conf.UserAgent = tvc::DefaultUserAgent();
  conf.SignOption = tvcsdk::auth::DefaultSignOptions();
  conf.Retry = tvc::DefaultRetryPolicy();
  conf.ConnectionTimeoutInMillis.Store(kConnectionTimeoutInMillis);
  auto c = tvcsdk::kiv::NewClient(std::move(conf), std::make_shared<const tvcsdk::auth::TvcV1Signer>());
  c.MaxParallel = tvcsdk::kiv::DEFAULT_MAX_PARALLEL;
  c.MultipartSize = tvcsdk::kiv::DEFAULT_MULTIPART_SIZE;
  return c;
}

// Members are initialised in the order of their declaration in the class: done_ and hooks_ must
// stay ahead of bc_, which is built from both. No thread starts here; newKivClient starts the
// poller once the object is complete.
client::client(ClientSettings s, std::unique_ptr<bodyEncoder> encoder, tvcsdk::kiv::Client kivClient)
    : observer_(s.observer ? std::move(s.observer) : nilObserver()),
      info_(std::move(s.info)),
      taskID_(std::move(s.taskID)),
      hosts_(std::move(s.hosts)),
      bucket_(std::move(s.bucket)),
      object_(std::move(s.object)),
      needNotify_(s.needNotify),
      rateLimit_(s.rateLimit),
      maxParallel_(s.maxParallel),
      hooks_(std::move(s.hooks)),
      bc_(done_.get_token(), kBackoffInit, kBackoffMax, hooks_.sleeper),
      encoder_(std::move(encoder)),
      kivClient_(std::move(kivClient)) {
  if (!hooks_.tokens) hooks_.tokens = outil::GetSessionTokenSource();
}

// Destroying a std::thread that is still joinable terminates the process, so a client that nobody
// closed has to be closed here.
client::~client() { (void)Close(); }

base::Result<std::shared_ptr<client>> newKivClient(ClientSettings s) {
  auto encoder = NewBodyEncoder(s.compression);
  auto tokens = s.hooks.tokens ? s.hooks.tokens : outil::GetSessionTokenSource();
  std::optional<outil::SessionCredentials> token;
  // Missing credentials do not prevent the client: it starts unsigned, and Connect or the poller
  // can supply them later.
  if (auto t = tokens->Get(s.taskID)) {
    token = std::move(*t);
  } else {
    logp::L().Errorf("failed to get session token %s", t.error());
  }
  auto kc = token ? NewClient(s.hosts, token->AccessKey, token->SecretAccessKey, token->SessionToken)
                  : NewClient(s.hosts, "", "", "");
  if (!kc) return base::Unexpected(kc.error());
  // The setting has to be read before s is moved into the client two lines below.
  kc->MaxParallel = s.maxParallel;
  kc->MultipartSize = kMultipartSize;
  auto c = std::make_shared<client>(std::move(s), std::move(encoder), std::move(*kc));
  c->startPoller();
  return c;
}

void client::startPoller() {
  // The thread holds a bare this and no share in ownership; a shared pointer here would keep the
  // client alive, and its destructor, which ends the thread, would not run.
  poller_ = std::thread([this, done = done_.get_token()] {
    platform::SetThreadName("kiv-cred");
    pollingUpdateCredential(done);
  });
}

void client::pollingUpdateCredential(std::stop_token done) {
  while (!done.stop_requested()) {
    logp::Debug(kSelector, "polling Update Credential");
    auto answer = hooks_.tokens->Request(taskID_, done);
    if (!answer) return;  // only done ends a request
    if (auto st = updateTvcClientCred(*answer); !st) logp::L().Errorf("Update TvcCredentials err %s", st.error());
    if (!hooks_.sleeper(hooks_.credentialPeriod, done)) return;
  }
}

base::Status client::updateTvcClientCred(const std::optional<outil::SessionCredentials>& token) {
  if (!token) return {};
  auto creds = tvcsdk::auth::NewSessionTvcCredentials(token->AccessKey, token->SecretAccessKey, token->SessionToken);
  if (!creds) return base::Unexpected(creds.error());
  kivClient_.GetTvcClientConfig().Credentials.Store(
      std::make_shared<const tvcsdk::auth::TvcCredentials>(std::move(*creds)));
  return {};
}

// Opens no connection itself: it rereads the stored credentials and reports success even when that
// fails, so a bad endpoint or key shows up at the first upload.
base::Status client::Connect() {
  auto t = hooks_.tokens->Get(taskID_);
  if (!t) {
    logp::L().Errorf("failed to get session token %s", t.error());
  } else if (auto st = updateTvcClientCred(*t); !st) {
    logp::L().Errorf("Update TvcCredentials err %s", st.error());
  }
  return {};
}

base::Status client::Close() {
  // One caller gets through, so an explicit Close followed by the destructor does not join twice
  // or clean up the observer twice.
  if (closedOnce_.exchange(true)) return {};
  done_.request_stop();
  if (poller_.joinable()) poller_.join();
  joinEncoder();
  observer_->Cleanup();
  return {};
}

std::string client::String() const { return "kiv://" + hosts_ + "/" + bucket_; }

// Fills the key prefix in two passes, time placeholders first and fields second. The timestamp is
// looked up only when a time placeholder is present, so a template without one also works for
// events without a time.
base::Result<std::string> client::parseObject(const drift::Event& event) const {
  if (object_.empty()) return std::string();
  std::string text = object_;
  const auto times = TimeMatches(text);
  if (!times.empty()) {
    logp::Debug(kSelector, "object group: %v", times);
    auto ts = event.GetValue("@timestamp");
    if (!ts) return base::Unexpected(ts.error());
    const std::optional<base::Timestamp> t = ts->IfTime();
    if (!t) return base::Unexpected(drift::ErrValueNotTimestamp());
    const std::tm tm = CivilTime(*t);
    for (const auto& m : times) {
      ReplaceAll(text, m, TimeText(m[1], tm));
      logp::Debug(kSelector, "object: %v", text);
    }
  }
  const auto fields = FieldMatches(text);
  if (!fields.empty()) {
    std::vector<std::string> group;
    for (const auto& f : fields) group.push_back(f.first);
    logp::Debug(kSelector, "object group: %v", group);
    for (const auto& [placeholder, name] : fields) {
      std::string value;
      // Any name but "ip" and "hostname" keeps the empty value, which removes its placeholder.
      if (name == "ip") {
        value = info_.ip;
      } else if (name == "hostname") {
        value = info_.hostname;
        if (info_.system == management::SystemType::SystemDaemonSet && !event.meta.IsNull()) {
          if (auto stream = outil::GetLogStreamInDaemonSet(event.meta); !stream.empty()) value = std::move(stream);
        }
      }
      ReplaceAll(text, placeholder, value);
      logp::Debug(kSelector, "object: %v", text);
    }
  }
  return text;
}

// Checks all metadata before anything is sent; an error here makes Publish drop the event. Offset
// 1000 and length 500 of "svc.log" under "logs/20240305" give the key
// "logs/20240305/svc.log.1000_1500" plus the codec's suffix.
base::Result<message> client::getMessage(const drift::Event& event) const {
  auto fileV = event.GetValue("@metadata.file");
  auto pathV = event.GetValue("@metadata.path");
  auto offsetV = event.GetValue("@metadata.offset");
  auto lengthV = event.GetValue("@metadata.length");
  if (!lengthV) {
    logp::L().Errorf("Error get meta info from event %v", lengthV.error());
    return base::Unexpected(lengthV.error());
  }
  message m;
  m.file = fileV ? common::file::AsFileHandle(*fileV) : nullptr;
  // The pipeline may have closed the handle already, and its descriptor number may since belong to
  // another file.
  if (m.file == nullptr || !m.file->IsOpen()) {
    const std::string shown = fileV ? base::Sprintf("%v", *fileV) : std::string("<nil>");
    logp::L().Errorf("Error convert file %v", shown);
    return base::Unexpected(base::Sprintf("error convert file %v", shown));
  }
  m.fileOwner = fileV->AsObject();
  const std::int64_t* offset = offsetV ? offsetV->IfInt() : nullptr;
  const std::int64_t* length = lengthV->IfInt();
  if (offset == nullptr || length == nullptr || *offset < 0 || *length < 0) {
    const std::string shown = base::Sprintf("offset %v, length %v", offsetV ? *offsetV : base::Value(), *lengthV);
    logp::L().Errorf("Error get meta info from event %v", shown);
    return base::Unexpected(base::Sprintf("error section of event: %v", shown));
  }
  m.offset = *offset;
  m.length = *length;
  const base::TextRef path = pathV ? pathV->IfString() : nullptr;
  if (path == nullptr || path->empty()) {
    const std::string shown = pathV ? base::Sprintf("%v", *pathV) : std::string("<nil>");
    logp::L().Errorf("Error convert filename or it is null %v", shown);
    return base::Unexpected(base::Sprintf("error convert filename or it is null %v", shown));
  }
  m.path = *path;
  auto prefix = parseObject(event);
  if (!prefix) {
    logp::L().Errorf("Error parse object: %v", prefix.error());
    return base::Unexpected(prefix.error());
  }
  const std::string base = BaseName(m.path);
  m.object = appendObjectCodec(encoder_.get(),
                               base::Sprintf("%s/%s.%d_%d", *prefix, base, m.offset, m.offset + m.length));
  // Carries no offsets, so sections of one file under the same prefix share a marker.
  if (needNotify_) m.done = *prefix + "/_" + base + ".done";
  return m;
}

// Works through the events one at a time on the calling thread. A returned error does not mean a
// retry: events that were dropped add to the error while the batch can still be acknowledged.
base::Status client::Publish(publisher::Batch& batch) {
  const auto start = std::chrono::steady_clock::now();
  auto events = batch.Events();
  const auto n = static_cast<std::int64_t>(events.size());
  observer_->NewBatch(n);
  if (n == 0) return {};

  std::int64_t successes = 0;
  std::vector<publisher::Event> retry;
  outil::ErrorList errs;
  // Reports from the destructor, so every return path below is covered. It refers to successes and
  // retry and must be declared after them, as locals die in reverse order. Dropped is the
  // remainder: 4 events with 2 sent and 1 to retry give 1.
  struct Report {
    Observer& o;
    std::int64_t n;
    const std::int64_t& ok;
    const std::vector<publisher::Event>& retry;
    ~Report() {
      const auto r = static_cast<std::int64_t>(retry.size());
      o.Dropped(n - ok - r);
      o.Acked(ok);
      o.Failed(r);
    }
  } report{*observer_, n, successes, retry};

  const auto freeAll = [&] {
    logp::L().Warnf("batch fd close in kiv client");
    batch.FreeFD();
  };
  for (auto& ev : events) {
    if (closed()) {
      freeAll();
      return {};
    }
    auto msg = getMessage(ev.content);
    if (!msg) {
      logp::L().Errorf("get message error: %s", msg.error());
      errs = outil::PutErrNX(std::move(errs), base::Error("get message error", msg.error()));
      // getMessage may have failed on another field, so the handle is looked up again; the event
      // is not retried, so its file is closed here.
      if (auto f = ev.content.GetValue("@metadata.file")) {
        if (const auto* h = common::file::AsFileHandle(*f)) h->Close();
      }
      continue;
    }
    std::optional<base::Error> failed;
    if (msg->length > 0) {
      if (msg->length > kivClient_.MultipartSize) {
        if (auto st = UploadSuperFile(*msg); !st) failed = st.error();
      } else if (auto etag = PutObjectFromFile(*msg); !etag) {
        failed = etag.error();
      }
    }
    // Tested before the retry rule, so that an upload ended by Close neither joins the retry list
    // nor starts a wait.
    if (failed && failed->Is(ErrClientClosed())) {
      freeAll();
      return {};
    }
    if (failed) {
      if (IsTvcError(*failed)) {
        logp::L().Errorf("send msg tvc server|client error: %s", *failed);
        retry.push_back(ev);
        failed = Recorded(*failed);
      } else {
        logp::L().Errorf("send msg error: %s", *failed);
        msg->file->Close();
      }
      errs = outil::PutErrNX(std::move(errs), base::Error("kiv send msg error", *failed));
      // Dropped events wait too. Successive failures wait 1 s, then 2 s, up to 60 s; Close cuts
      // the wait short.
      bc_.Wait();
      continue;
    }
    msg->file->Close();
    // An empty section has nothing to upload and no object to announce.
    if (needNotify_ && msg->length > 0) {
      // The object is stored and its file closed by now, so a failed marker adds an error but does
      // not take back the success.
      if (auto st = sendDone(*msg); !st) {
        logp::L().Errorf("send done error: %s", st.error());
        errs = outil::PutErrNX(std::move(errs), base::Error("kiv send done error", Recorded(st.error())));
      }
    }
    observer_->WriteBytes(static_cast<std::uint64_t>(msg->length));
    ++successes;
    logp::Debug(kSelector, "success send %+v.", ev.content.fields);
  }
  // Only the failed events go back, and the back-off keeps its step for the next batch. A batch
  // whose events were all sent or dropped is acknowledged and resets it.
  if (!retry.empty()) {
    batch.RetryEvents(retry);
  } else {
    batch.ACK();
    bc_.Reset();
  }
  logp::Debug(kSelector, "PublishEvents: %d events have been published to kiv in %v.", successes,
              std::chrono::steady_clock::now() - start);
  if (auto e = errs.Err()) return base::Unexpected(*e);
  return {};
}

base::Result<Group> makeKivWith(const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                const common::Config& section, const std::string& taskID, Hooks hooks) {
  logp::Debug(kSelector, "initialize kiv output");
  config cfg = defaultConfig();
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  if (auto st = cfg.Validate(); !st) return base::Unexpected(st.error());
  ClientSettings s;
  s.observer = observer;
  s.info = info;
  s.taskID = taskID;
  s.hosts = cfg.Host;
  s.bucket = cfg.Bucket;
  s.object = cfg.Object;
  s.needNotify = cfg.NeedNotify;
  s.compression = cfg.Compress;
  s.rateLimit = cfg.RateLimit;
  s.maxParallel = cfg.MaxParallel;
  s.hooks = std::move(hooks);
  auto c = newKivClient(std::move(s));
  if (!c) return base::Unexpected(c.error());
  Group g;
  g.Clients.push_back(std::move(*c));
  g.BatchSize = cfg.MaxBatchSize;
  g.Retry = -1;
  return g;
}

base::Result<Group> makeKiv(const std::shared_ptr<IndexManager>&, const drift::Info& info,
                            const std::shared_ptr<Observer>& observer, const common::Config& section,
                            const std::string& taskID) {
  return makeKivWith(info, observer, section, taskID, Hooks{});
}

}  // namespace keelson::outputs::kiv
