/*
 * Turns a Config into the process-wide logging state. Configure has MakeOutput pick one output and
 * join it with an encoder in a core, adds the selector filter at debug level, and then stores a
 * complete State in one step. A failure while the output is built returns before the stored state
 * is touched, so the logging that was active goes on. Options can replace the clocks, the standard
 * error sink and the event log socket.
 */
#include <cctype>
#include <filesystem>

#include "base/timefmt.h"
#include "keelson/common/file/rotator.h"
#include "keelson/logp/logp.h"
#include "keelson/logp/state.h"
#include "keelson/paths/paths.h"
#include "platform/eventlog.h"

namespace keelson::logp {

Config DefaultConfig() { return Config{}; }

namespace {

constexpr std::uint32_t kEventLogSupports = 7;  // error, warning, information

base::Result<std::shared_ptr<Core>> MakeFileOutput(const Config& cfg, std::shared_ptr<const Encoder> enc,
                                                   const Options& opts) {
  // Both operands are strings inside cfg, so the reference stays valid as long as cfg does. With
  // the name "skerry", Path "sub" gives sub/skerry and an empty Path just skerry, which Resolve
  // then places under the logs directory.
  const std::string& name = cfg.Files.Name.empty() ? cfg.Drift : cfg.Files.Name;
  const std::string joined =
      cfg.Files.Path.empty() ? name : (std::filesystem::path(cfg.Files.Path) / name).string();
  const std::string filename = paths::Resolve("logs", joined);
  std::vector<common::file::RotatorOption> ropts = {
      common::file::MaxSizeBytes(cfg.Files.MaxSize),     common::file::MaxBackups(cfg.Files.MaxBackups),
      common::file::Permissions(cfg.Files.Permissions),  common::file::Interval(cfg.Files.Interval),
      common::file::RotateOnStartup(cfg.Files.RotateOnStartup), common::file::RedirectStderr(cfg.Files.RedirectStderr),
  };
  if (opts.rotator_clock) ropts.push_back(common::file::WithClock(opts.rotator_clock));
  auto rotator = common::file::NewFileRotator(filename, ropts);
  if (!rotator) return base::Unexpected(base::Error("failed to create file rotator", rotator.error()));

  // Adapts a rotator to the Sink interface and owns it; the count that a successful Write returns
  // is dropped.
  class RotatorSink final : public Sink {
   public:
    explicit RotatorSink(std::unique_ptr<common::file::Rotator> r) : r_(std::move(r)) {}
    base::Status Write(std::string_view line) override {
      auto n = r_->Write(line);
      if (!n) return base::Unexpected(n.error());
      return {};
    }
    base::Status Sync() override { return r_->Sync(); }

   private:
    std::unique_ptr<common::file::Rotator> r_;
  };
  return NewIOCore(std::move(enc), std::make_shared<RotatorSink>(std::move(*rotator)), cfg.Level.ToCore());
}

// "my-agent_x" becomes "My-Agent_x": a letter after a non-word character is raised and the others
// are lowered. Underscores and bytes from 0x80 up count as word characters, so a UTF-8 sequence
// inside a word does not start a new one. The cast to unsigned char is needed because the ctype
// functions are undefined for negative values other than EOF.
std::string TitleCase(std::string_view s) {
  std::string out;
  bool start = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool word = std::isalnum(c) || c == '_' || c >= 0x80;
    out += static_cast<char>(start && word ? std::toupper(std::tolower(c)) : std::tolower(c));
    start = !word;
  }
  return out;
}

base::Result<std::shared_ptr<Core>> MakeEventLogOutput(const Config& cfg, std::shared_ptr<const Encoder> enc,
                                                       const Options& opts) {
  if (cfg.Drift.empty()) return base::Unexpected("appName cannot be empty");
  const std::string source = TitleCase(cfg.Drift);
  // A source that is already registered is no error, but that case is known only by its text, so a
  // change of wording there would make Configure fail on it.
  if (auto st = platform::RegisterEventSource(source, kEventLogSupports);
      !st && st.error().Text().find("registry key already exists") == std::string::npos) {
    return base::Unexpected(base::Error("failed to setup eventlog", st.error()));
  }
  auto log = platform::OpenEventLog(source, opts.event_log_socket);
  if (!log) return base::Unexpected(base::Error("failed to open eventlog", log.error()));
  return NewEventLogCore(std::move(enc), std::shared_ptr<platform::EventLog>(std::move(*log)), cfg.Level.ToCore());
}

base::Result<std::shared_ptr<Core>> MakeOutput(const Config& cfg, const Options& opts) {
  auto enc = NewEncoder(EncoderOptions{.json = cfg.JSON, .with_time = !cfg.ToSyslog});
  // The first output whose setting is on; files otherwise, whatever to_files says.
  if (cfg.ToStderr) {
    return NewIOCore(std::move(enc), opts.stderr_sink ? opts.stderr_sink : StderrSink(), cfg.Level.ToCore());
  }
  if (cfg.ToSyslog) return base::Unexpected("syslog is not supported on this OS");
  if (cfg.ToEventLog) return MakeEventLogOutput(cfg, std::move(enc), opts);
  return MakeFileOutput(cfg, std::move(enc), opts);
}

// Inner blanks stay: " a b " gives "a b".
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

base::Status Configure(const Config& cfg, const Options& opts) {
  auto out = MakeOutput(cfg, opts);
  if (!out) return base::Unexpected(base::Error("failed to build log output", out.error()));

  auto st = std::make_unique<detail::State>();
  std::shared_ptr<Core> core = std::move(*out);
  bool discard_stdlog = false;
  if (cfg.Level == DebugLevel && !cfg.Selectors.empty()) {
    for (const auto& s : cfg.Selectors) st->selectors.insert(Trim(s));
    // Standard log output is dropped unless one selector is exactly "stdlog".
    discard_stdlog = !st->selectors.contains("stdlog");
    core = NewSelectiveCore(std::move(core), st->selectors);
  }
  st->root = std::move(core);
  st->clock = opts.clock ? opts.clock : Clock([] { return base::NowLocal(); });
  st->error_sink = opts.stderr_sink ? opts.stderr_sink : StderrSink();
  st->debug_enabled = st->root->Enabled(CoreLevel::kDebug);
  st->add_caller = cfg.addCaller;
  st->development = cfg.development;
  detail::SetStdLogDiscard(discard_stdlog);
  // Stored last, once the fields are set, since other code can see the state from here on.
  detail::State::Store(std::move(st));
  return {};
}

}  // namespace keelson::logp
