/*
 * Turns the setup.ilm section into a supporter, whose managers check availability and then set up
 * the write alias and the policy through a client handler. DefaultSupport picks the no-op or the
 * standard supporter by mode; StdSupport renders the policy name and loads the body at once, so a
 * bad name or policy file fails there, before a client is involved. A standard manager copies
 * these settings and keeps an availability cache of its own, timed by one process-wide clock
 * behind a mutex. Failures that callers must tell apart are built by MakeError and sorted by
 * ErrReason.
 */
#include "keelson/idxmgmt/ilm/ilm.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "base/format.h"
#include "keelson/common/file/file.h"
#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/reader/readjson/jsonline.h"

namespace keelson::idxmgmt::ilm {

namespace {

// Attached by MakeError and looked up by its type in ErrReason, so the kind survives even when a
// custom message has replaced its text.
struct ErrorInfo {
  base::Error reason;
};

base::Error Kind(const char* text) { return base::Error(text); }

// Guards the clock below; hold it for every read or write of clock(). Both are function-local
// statics, built on first use, so they do not depend on the initialization order of other sources.
std::mutex& clockMu() {
  static std::mutex mu;
  return mu;
}
Clock& clock() {
  static Clock c;
  return c;
}
// The installed clock runs with the mutex held. Since std::mutex is not recursive, that clock must
// not call Now or SetClockForTesting itself. An empty function means the steady clock, which
// wall-clock changes do not move.
std::chrono::steady_clock::time_point Now() {
  std::lock_guard lock(clockMu());
  return clock() ? clock()() : std::chrono::steady_clock::now();
}

constexpr std::chrono::seconds kCacheDuration{300};
// A policy is a small document; anything larger is no policy.
constexpr std::size_t kMaxPolicyFileSize = 1 << 20;

logp::Logger Log(const logp::Logger* log) { return log != nullptr ? log->Named("ilm") : logp::NewLogger("ilm"); }

// The defaults go in first and Unpack writes over them, so a key left out of the section keeps its
// default. An empty section therefore gives mode Disabled.
base::Result<Config> ReadConfig(const drift::Info& info, const common::Config& section) {
  Config cfg = DefaultConfig(info);
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  return cfg;
}

// The event a policy name is rendered on: now, and the agent's identity
// under drift, agent and observer.
base::Result<common::MapStr> ReadJSONObject(const std::string& path) {
  auto text = common::file::ReadRegularFile(path, kMaxPolicyFileSize);
  // The read can succeed and still hold no text; that case becomes an error here so that the next
  // line wraps it like every other read failure.
  if (text && !*text) text = base::Unexpected(base::Sprintf("open %s: no such file or directory", path));
  if (!text) return base::Unexpected(base::Error(base::Sprintf("failed to read policy file '%v'", path), text.error()));
  const auto decodeErr = [&](base::Error cause) {
    return base::Unexpected(base::Error(base::Sprintf("failed to decode policy file '%v'", path), std::move(cause)));
  };
  std::size_t end = 0;
  // Decoding stops after the first value and leaves its end offset in end. The next check allows
  // only whitespace from there on, so "{} " passes and "{} {}" is refused.
  auto v = reader::readjson::DecodeFirst(**text, reader::readjson::kMaxNesting, &end);
  if (!v) return decodeErr(v.error());
  if ((*text)->find_first_not_of(" \t\r\n", end) != std::string::npos) return decodeErr(base::Error("invalid character after top-level value"));
  if (!v->IsMap()) return decodeErr(base::Error(base::Sprintf("json: cannot unmarshal %s into a map", base::KindName(v->kind()))));
  common::MapStr m(v->MapHandle());
  common::jsontransform::TransformNumbers(m);
  return m;
}

// A policy name can refer to the name and version under these three keys, as in %{[agent.name]}. A
// reference to a field not set here makes the rendering in StdSupport fail.
drift::Event StaticEvent(const drift::Info& info) {
  drift::Event e;
  // Wall-clock time, unlike Now(): this stamps an event and is not used to measure the age of the
  // cache.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  e.timestamp = base::Timestamp{std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 0};
  const base::Value id(base::ValueMap{{"name", base::Value(info.drift)}, {"version", base::Value(info.version)}});
  // agent and observer get clones of id, so the three entries do not share one map.
  e.fields = common::MapStr{{"drift", id}, {"agent", id.Clone()}, {"observer", id.Clone()}};
  return e;
}

// Enabled answers a plain false, not an error, so a caller that asks first can stop there; going
// on to either operation gives ErrOpNotAvailable.
class NoopManager final : public Manager {
 public:
  base::Result<bool> Enabled() override { return false; }
  base::Status EnsureAlias() override { return base::Unexpected(MakeError(ErrOpNotAvailable(), std::nullopt, "")); }
  base::Result<bool> EnsurePolicy(bool) override {
    return base::Unexpected(MakeError(ErrOpNotAvailable(), std::nullopt, ""));
  }
};

class NoopSupporter final : public Supporter {
 public:
  Alias GetAlias() const override { return {}; }
  // The handler is dropped unused, so a null one will do here.
  std::unique_ptr<Manager> MakeManager(std::shared_ptr<ClientHandler>) const override {
    return std::make_unique<NoopManager>();
  }
  Mode GetMode() const override { return Mode::Disabled; }
  Policy GetPolicy() const override { return {}; }
};

// Declared early because the two classes need each other: the manager's constructor takes a
// supporter, and the supporter's MakeManager needs the complete manager.
class StdSupporter;

// Copies the supporter's settings and shares ownership of the client, so it can outlive the
// supporter. The cache has no lock: calls to Enabled on one manager must not overlap.
class StdManager final : public Manager {
 public:
  StdManager(const StdSupporter& s, std::shared_ptr<ClientHandler> client);
  base::Result<bool> Enabled() override;
  base::Status EnsureAlias() override;
  base::Result<bool> EnsurePolicy(bool overwrite) override;

 private:
  logp::Logger log_;
  Mode mode_;
  bool overwrite_;
  bool check_exists_;
  Alias alias_;
  Policy policy_;
  std::shared_ptr<ClientHandler> client_;
  // Empty until an answer has been cached; cached_ means nothing before that.
  std::optional<std::chrono::steady_clock::time_point> last_update_;
  bool cached_ = false;
};

// Handed out as a pointer to const, so its settings stay fixed after construction. The fields are
// public for StdManager's constructor to copy.
class StdSupporter final : public Supporter {
 public:
  StdSupporter(logp::Logger log, Mode mode, bool overwrite, bool check_exists, Alias alias, Policy policy)
      : log(std::move(log)), mode(mode), overwrite(overwrite), check_exists(check_exists), alias(std::move(alias)),
        policy(std::move(policy)) {}
  Alias GetAlias() const override { return alias; }
  std::unique_ptr<Manager> MakeManager(std::shared_ptr<ClientHandler> handler) const override {
    return std::make_unique<StdManager>(*this, std::move(handler));
  }
  Mode GetMode() const override { return mode; }
  Policy GetPolicy() const override { return policy; }

  logp::Logger log;
  Mode mode;
  bool overwrite;
  bool check_exists;
  Alias alias;
  Policy policy;
};

StdManager::StdManager(const StdSupporter& s, std::shared_ptr<ClientHandler> client)
    : log_(s.log), mode_(s.mode), overwrite_(s.overwrite), check_exists_(s.check_exists), alias_(s.alias),
      policy_(s.policy), client_(std::move(client)) {}

// Disabled is answered without touching the client. A failed check is passed on and leaves the
// cache as it was, so the next call asks again.
base::Result<bool> StdManager::Enabled() {
  if (mode_ == Mode::Disabled) return false;
  // The comparison is strict: an answer 299 s old is reused, one exactly 300 s old is asked for
  // again.
  if (last_update_ && Now() - *last_update_ < kCacheDuration) return cached_;
  auto enabled = client_->CheckILMEnabled(mode_);
  if (!enabled) return enabled;
  // In Auto mode a "no" is a valid answer and is cached like a "yes". In Enabled mode a "no"
  // contradicts the configuration: it becomes an error and is not cached, so a later call can
  // still succeed.
  if (*enabled || mode_ != Mode::Enabled) {
    last_update_ = Now();
    cached_ = *enabled;
    return *enabled;
  }
  return base::Unexpected(MakeError(ErrSVXILMDisabled(), std::nullopt, ""));
}

// An alias that exists is left alone, and its pattern is not compared. When the lookup fails,
// nothing is created.
base::Status StdManager::EnsureAlias() {
  auto has = client_->HasAlias(alias_.Name);
  if (!has) return base::Unexpected(has.error());
  if (*has) return {};
  return client_->CreateAlias(alias_);
}

// Writes the policy unless it exists or is taken to exist. Missing and checked: written, returns
// true. check_exists off without overwrite: nothing asked or written, returns false. Overwrite:
// written without asking, returns false, because exists keeps its starting value of true.
base::Result<bool> StdManager::EnsurePolicy(bool overwrite) {
  // The argument can only switch overwriting on; false does not cancel a configured overwrite.
  overwrite = overwrite || overwrite_;
  bool exists = true;
  if (check_exists_ && !overwrite) {
    auto has = client_->HasILMPolicy(policy_.Name);
    if (!has) return base::Unexpected(has.error());
    exists = *has;
  }
  if (exists && !overwrite) {
    log_.Infof("do not generate ilm policy: exists=%v, overwrite=%v", exists, overwrite);
    return false;
  }
  if (auto st = client_->CreateILMPolicy(policy_); !st) return base::Unexpected(st.error());
  return !exists;
}

// Stands in for a server when documents go to a FileClient. No state is looked up there, so only
// the client's version decides what is available.
class FileClientHandler final : public ClientHandler {
 public:
  explicit FileClientHandler(std::shared_ptr<FileClient> client) : client_(std::move(client)) {}

  base::Result<bool> CheckILMEnabled(Mode mode) override {
    if (mode == Mode::Disabled) return false;
    const common::Version v = client_->GetVersion();
    if (v.LessThan(ILMMinVersion())) {
      // Too old a version is an error only when ILM was asked for by name: 6.5.0 fails in Enabled
      // mode and gives false in Auto.
      if (mode == Mode::Enabled) {
        return base::Unexpected(
            MakeError(ErrSVXVersionNotSupported(), std::nullopt, base::Sprintf("Sorvex %v does not support ILM", v.String())));
      }
      return false;
    }
    // Between the two versions the mode decides: 6.6.0 gives true in Enabled mode and false in
    // Auto, while 7.0.0 gives true in both.
    return mode == Mode::Enabled || !v.LessThan(ILMDefaultVersion());
  }
  base::Status CreateAlias(const Alias&) override { return {}; }
  base::Status CreateILMPolicy(const Policy& policy) override {
    const std::string body = policy.Body.StringToPrint() + "\n";
    if (auto st = client_->Write("policy", policy.Name, body); !st) {
      return base::Unexpected(base::Error("error printing policy ", st.error()));
    }
    return {};
  }
  // Both lookups answer no, so EnsureAlias goes on to a creation that does nothing, and
  // EnsurePolicy with check_exists on writes the policy and reports it as new.
  base::Result<bool> HasAlias(std::string_view) override { return false; }
  base::Result<bool> HasILMPolicy(std::string_view) override { return false; }

 private:
  std::shared_ptr<FileClient> client_;
};

}  // namespace

// Accepts just the spellings below, so "yes" or "on" is refused. On failure value is left
// unchanged, and the message quotes the lower-cased text.
base::Status ModeSetting::Unpack(const std::string& text) {
  std::string lower = text;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "auto") {
    value = Mode::Auto;
  } else if (lower == "1" || lower == "t" || lower == "true") {
    value = Mode::Enabled;
  } else if (lower == "0" || lower == "f" || lower == "false") {
    value = Mode::Disabled;
  } else {
    return base::Unexpected(base::Sprintf("ilm.enabled` mode '%v' is invalid (try auto, true, false)", lower));
  }
  return {};
}

base::Status Config::Validate() const {
  if (rollover_alias.empty() && mode.value != Mode::Disabled) {
    return base::Unexpected("rollover_alias must be set when ILM is not disabled");
  }
  return {};
}

// Like the kinds below, built on the first call and returned by reference to one static object.
// Its text also serves as the message when MakeError is given none.
const base::Error& ErrSVXVersionNotSupported() {
  static const base::Error e = Kind("ILM is not supported by the Sorvex version in use");
  return e;
}
const base::Error& ErrILMCheckRequestFailed() {
  static const base::Error e = Kind("request checking for ILM availability failed");
  return e;
}
const base::Error& ErrInvalidResponse() {
  static const base::Error e = Kind("invalid response received");
  return e;
}
const base::Error& ErrSVXILMDisabled() {
  static const base::Error e = Kind("ILM is disabled in Sorvex");
  return e;
}
const base::Error& ErrRequestFailed() {
  static const base::Error e = Kind("request failed");
  return e;
}
const base::Error& ErrAliasAlreadyExists() {
  static const base::Error e = Kind("alias already exists");
  return e;
}
const base::Error& ErrAliasCreateFailed() {
  static const base::Error e = Kind("failed to create write alias");
  return e;
}
const base::Error& ErrOpNotAvailable() {
  static const base::Error e = Kind("operation not available");
  return e;
}

// The kind is attached twice: WithReason lets Is match it, and the detail lets ErrReason hand it
// back.
base::Error MakeError(const base::Error& reason, std::optional<base::Error> cause, std::string message) {
  std::string text = message.empty() ? reason.Text() : std::move(message);
  if (cause) text = base::Sprintf("%v: %+v", text, *cause);
  return base::Error::WithReason(std::move(text), reason).WithDetail(ErrorInfo{reason});
}

// Also finds the kind when a MakeError failure has been wrapped in another error. An error that
// carries no such detail gives none.
std::optional<base::Error> ErrReason(const base::Error& err) {
  if (const auto* info = err.Detail<ErrorInfo>()) return info->reason;
  return std::nullopt;
}

// Built once and never deleted, so the reference stays valid even while other statics are being
// destroyed at exit.
const common::MapStr& DefaultPolicy() {
  static const common::MapStr* p = [] {
    // Put creates the nested maps along each dotted key, so both limits end up in the same
    // rollover map.
    auto* m = new common::MapStr();
    (void)m->Put("policy.phases.hot.actions.rollover.max_size", base::Value("50gb"));
    (void)m->Put("policy.phases.hot.actions.rollover.max_age", base::Value("30d"));
    return m;
  }();
  return *p;
}

Config DefaultConfig(const drift::Info& info) {
  Config cfg;
  const std::string name = base::Sprintf("%s-%s", info.drift, info.version);
  cfg.rollover_alias = name;
  // A name with a reference of its own stays literal.
  if (auto f = common::fmtstr::CompileEvent(name); f) cfg.policy_name = std::move(*f);
  return cfg;
}

// Versions are compared with LessThan, so 6.6.0 itself counts as supported.
const common::Version& ILMMinVersion() {
  static const common::Version v = common::MustNewVersion("6.6.0");
  return v;
}
const common::Version& ILMDefaultVersion() {
  static const common::Version v = common::MustNewVersion("7.0.0");
  return v;
}

// Reads the section only to learn the mode; StdSupport reads it again for itself. A section that
// does not unpack fails here, before either supporter is chosen.
base::Result<std::shared_ptr<const Supporter>> DefaultSupport(const logp::Logger* log, const drift::Info& info,
                                                              const common::Config& section) {
  auto cfg = ReadConfig(info, section);
  if (!cfg) return base::Unexpected(cfg.error());
  if (cfg->mode.value == Mode::Disabled) return NoopSupport(log, info, section);
  return StdSupport(log, info, section);
}

base::Result<std::shared_ptr<const Supporter>> StdSupport(const logp::Logger* log, const drift::Info& info,
                                                          const common::Config& section) {
  logp::Logger l = Log(log);
  auto cfg = ReadConfig(info, section);
  if (!cfg) return base::Unexpected(cfg.error());
  std::string name;
  if (cfg->policy_name.IsCompiled()) {
    auto n = cfg->policy_name.Run(StaticEvent(info));
    if (!n) return base::Unexpected(base::Error("failed to read ilm policy name", n.error()));
    name = std::move(*n);
  }
  Policy policy{std::move(name), DefaultPolicy()};
  if (!cfg->policy_file.empty()) {
    auto body = ReadJSONObject(cfg->policy_file);
    if (!body) return base::Unexpected(body.error());
    // The file replaces the default body whole; nothing is merged, so a file without a hot phase
    // leaves no rollover.
    policy.Body = std::move(*body);
  }
  return std::shared_ptr<const Supporter>(std::make_shared<StdSupporter>(
      std::move(l), cfg->mode.value, cfg->overwrite, cfg->check_exists, Alias{cfg->rollover_alias, cfg->pattern},
      std::move(policy)));
}

base::Result<std::shared_ptr<const Supporter>> NoopSupport(const logp::Logger*, const drift::Info&,
                                                           const common::Config&) {
  // One stateless instance serves every caller.
  static const std::shared_ptr<const Supporter> s = std::make_shared<NoopSupporter>();
  return s;
}

std::shared_ptr<ClientHandler> NewFileClientHandler(std::shared_ptr<FileClient> client) {
  return std::make_shared<FileClientHandler>(std::move(client));
}

// Affects every manager in the process, including those already made. An empty function brings the
// steady clock back.
void SetClockForTesting(Clock c) {
  std::lock_guard lock(clockMu());
  clock() = std::move(c);
}

}  // namespace keelson::idxmgmt::ilm
