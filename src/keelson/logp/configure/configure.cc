/*
 * Registers the logging flags at program start and layers the logging settings: defaults, then the
 * agent's name, then the section or the container defaults, then the flags, so a flag wins over
 * the section. Logging reads the flags when called, so it has to run after the command line is
 * parsed.
 */
#include "keelson/logp/configure/configure.h"

#include <memory>

#include "keelson/common/flags.h"
#include "keelson/common/flagset/flagset.h"

namespace keelson::logp::configure {

namespace {

// The -d flag is given the address of selectors, so a Registered must stay where it was built;
// Flagged keeps it on the heap and never frees it.
struct Registered {
  std::shared_ptr<const bool> to_stderr;
  std::shared_ptr<const bool> verbose;
  std::vector<std::string> selectors;
  std::shared_ptr<common::StringsFlag> selectors_flag;

  Registered() {
    auto& fs = common::flagset::CommandLine();
    verbose = fs.Bool("v", false, "Log at INFO level");
    to_stderr = fs.Bool("e", false, "Log to stderr and disable syslog/file output");
    selectors_flag = common::StringArrVarFlag(&fs, &selectors, "d", "Enable certain debug selectors");
  }
};

Registered& Flagged() {
  static Registered* r = new Registered();  // flags are read until exit
  return *r;
}

// Registered while the program starts, before the command line is read.
[[maybe_unused]] const Registered& kRegistered = Flagged();

}  // namespace

Flags CommandLineFlags() {
  const Registered& r = Flagged();
  return Flags{*r.to_stderr, *r.verbose, r.selectors};
}

void ApplyFlags(logp::Config& cfg, const Flags& flags) {
  if (flags.to_stderr) cfg.ToStderr = true;
  // A higher value is more severe, so -v lowers the threshold to info and leaves debug alone.
  if (flags.verbose && cfg.Level.value() > InfoLevel.value()) {
    cfg.Level = InfoLevel;
  }
  for (const std::string& value : flags.selectors) {
    // "input,publish" adds input and publish; "a," adds a and an empty selector.
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      cfg.Selectors.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Comes after -v, so the level ends at debug even when both flags are given.
  if (!flags.selectors.empty()) cfg.Level = DebugLevel;
}

base::Result<logp::Config> BuildConfig(const drift::Info& info, const common::Config& section, const Flags& flags) {
  logp::Config cfg = DefaultConfig();
  cfg.Drift = info.drift;
  if (!section.IsNone()) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  } else if (info.system == management::SystemType::SystemDaemonSet ||
             info.system == management::SystemType::SystemSidecar) {
    cfg.ToFiles = false;
    cfg.ToStderr = true;
  }
  ApplyFlags(cfg, flags);
  return cfg;
}

base::Status Logging(const drift::Info& info, const common::Config& section, const logp::Options& opts) {
  auto cfg = BuildConfig(info, section, CommandLineFlags());
  if (!cfg) return base::Unexpected(cfg.error());
  return Configure(*cfg, opts);
}

}  // namespace keelson::logp::configure
