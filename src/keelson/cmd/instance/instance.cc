#include "keelson/cmd/instance/instance.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "keelson/asset/asset.h"
#include "keelson/cfgfile/cfgfile.h"
#include "keelson/cmd/instance/factories.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/common/procs.h"
#include "keelson/common/util.h"
#include "keelson/drift/event.h"
#include "keelson/logp/configure/configure.h"
#include "keelson/logp/logp.h"
#include "keelson/management/agent_info.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "keelson/seccomp/seccomp.h"
#include "keelson/service/service.h"
#include "keelson/version/version.h"

namespace keelson::cmd::instance {

namespace {

std::vector<std::string>& Argv() {
  static auto* argv = new std::vector<std::string>{"skerry"};
  return *argv;
}

KeystoreFactory& KeystoreFactoryRef() {
  static auto* f = new KeystoreFactory([](const common::Config&, const std::string&) {
    return base::Result<std::shared_ptr<Keystore>>(std::shared_ptr<Keystore>());
  });
  return *f;
}

// The ephemeral ID is made once per process.
const common::UUID& EphemeralID() {
  static const common::UUID id = [] {
    auto u = common::UUID::NewV4();
    if (!u) {
      logp::Err("Error while generating ephemeral ID for Drift");
      return common::UUID{};
    }
    return *u;
  }();
  return id;
}

// A text variable of r, made on first use so that start-up may run more
// than once in a process (tests).
void SetString(monitoring::Registry* r, std::string_view name, const std::string& value) {
  auto v = std::dynamic_pointer_cast<monitoring::String>(r->Get(name));
  if (!v) v = monitoring::NewString(r, name);
  v->Set(value);
}

void SetBool(monitoring::Registry* r, std::string_view name, bool value) {
  auto v = std::dynamic_pointer_cast<monitoring::Bool>(r->Get(name));
  if (!v) v = monitoring::NewBool(r, name);
  v->Set(value);
}

base::Result<common::Config> Section(const common::Config& cfg, std::string_view name) {
  auto has = cfg.Has(name, -1);
  if (!has) return base::Unexpected(has.error());
  if (!*has) return common::Config();
  return cfg.Child(name, -1);
}

base::Status UnpackDriftConfig(const common::Config& cfg, DriftConfig& out) {
  if (auto has = cfg.Has("name", -1); has && *has) {
    auto v = cfg.String("name", -1);
    if (!v) return base::Unexpected(v.error());
    out.name = *v;
  }
  if (auto has = cfg.Has("max_procs", -1); has && *has) {
    auto v = cfg.Int("max_procs", -1);
    if (!v) return base::Unexpected(v.error());
    out.max_procs = *v;
  }
  struct Named {
    std::string_view key;
    common::Config* to;
  };
  for (const Named& n : {Named{"seccomp", &out.seccomp}, Named{"http", &out.http}, Named{"logging", &out.logging},
                         Named{"logging.metrics", &out.logging_metrics}, Named{"keystore", &out.keystore},
                         Named{"qsuite.monitoring", &out.qsuite_monitoring}, Named{"monitoring", &out.monitoring},
                         Named{"management", &out.management}}) {
    auto s = Section(cfg, n.key);
    if (!s) return base::Unexpected(s.error());
    *n.to = *s;
  }
  auto p = Section(cfg, "path");
  if (!p) return base::Unexpected(p.error());
  if (*p) {
    if (auto st = p->Unpack(&out.path); !st) return st;
  }
  return {};
}

struct Hooks {
  std::mutex mu;
  std::vector<std::pair<LaunchStep, LaunchHook>> list;
};

Hooks& LaunchHooks() {
  static auto* h = new Hooks();
  return *h;
}

struct StopHooks {
  std::mutex mu;
  std::vector<std::function<void()>> list;
};

StopHooks& StopHookList() {
  static auto* h = new StopHooks();
  return *h;
}

void RunStopHooks() {
  StopHooks& h = StopHookList();
  std::lock_guard lock(h.mu);
  for (const auto& hook : h.list) hook();
}

// Outputs that keep one descriptor per queued event need more than the
// usual soft limit; the hard limit is what the process may take.
void RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logp::Warn("open files limit stays at %d: %s", static_cast<std::uint64_t>(before), std::strerror(errno));
    return;
  }
  logp::Info("open files limit raised from %d to %d", static_cast<std::uint64_t>(before),
             static_cast<std::uint64_t>(lim.rlim_cur));
}


}  // namespace

void RegisterLaunchHook(LaunchStep step, LaunchHook hook) {
  Hooks& h = LaunchHooks();
  std::lock_guard lock(h.mu);
  h.list.emplace_back(step, std::move(hook));
}

void RegisterStopHook(std::function<void()> hook) {
  StopHooks& h = StopHookList();
  std::lock_guard lock(h.mu);
  h.list.push_back(std::move(hook));
}

void SetKeystoreFactory(KeystoreFactory f) { KeystoreFactoryRef() = std::move(f); }

void SetCommandLine(std::vector<std::string> argv) {
  if (argv.empty()) argv.emplace_back("skerry");
  Argv() = std::move(argv);
}
const std::vector<std::string>& CommandLine() { return Argv(); }

management::SystemType SystemTypeFromTag(const char* tag) {
  if (tag != nullptr) {
    std::string t(tag);
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t == "daemonset") return management::SystemType::SystemDaemonSet;
    if (t == "sidecar") return management::SystemType::SystemSidecar;
  }
  return management::SystemType::SystemLinux;
}

base::Result<std::unique_ptr<Drift>> NewDrift(const std::string& name, const std::string& index_prefix,
                                              const std::string& version, const std::string& fields_application) {
  auto d = std::make_unique<Drift>();
  drift::Info& info = d->info;
  info.drift = name;
  info.index_prefix = index_prefix.empty() ? name : index_prefix;
  info.version = version.empty() ? version::GetVersion() : version;
  info.name = name;
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) {
    return base::Unexpected(base::Sprintf("gethostname: %s", std::strerror(errno)));
  }
  info.hostname = host;
  if (const char* custom = std::getenv("KRO_CUSTOM_HOSTNAME"); custom != nullptr && *custom != '\0') {
    info.hostname = custom;
  }
  info.ip = InternalIP();
  auto id = common::UUID::NewV4();
  if (!id) return base::Unexpected(id.error());
  info.id = id->String();
  info.ephemeral_id = EphemeralID();
  info.system = SystemTypeFromTag(std::getenv("KRO_CONTAINER_TAG"));
  d->config.max_procs = kDefaultMaxProcs;
  // The field definitions of the application, for the index template.
  info.fields_application = fields_application;
  auto fields = asset::GetFields(info.FieldsApplication());
  if (!fields) return base::Unexpected(fields.error());
  d->fields = std::move(*fields);
  return d;
}

base::Result<std::unique_ptr<Drift>> NewInitializedDrift(const Settings& settings) {
  auto d = NewDrift(settings.name, settings.index_prefix, settings.version, settings.fields_application);
  if (!d) return d;
  if (auto st = (*d)->InitWithSettings(settings); !st) return base::Unexpected(st.error());
  return d;
}

base::Status Drift::InitWithSettings(const Settings& settings) {
  // The launcher and the command tree have read the command line into the
  // process-wide flags already; the configuration loader's own handling
  // follows.
  if (auto st = cfgfile::HandleFlags(CommandLine().front()); !st) return st;
  return Configure(settings);
}

base::Status Drift::Configure(const Settings& settings) {
  auto cfg = cfgfile::Load("", settings.config_overrides);
  if (!cfg) return base::Unexpected(base::Sprintf("error loading config file: %v", cfg.error()));

  paths::Path partial;
  if (auto p = Section(*cfg, "path"); !p) {
    return base::Unexpected(base::Sprintf("error extracting default paths: %+v", p.error()));
  } else if (*p) {
    if (auto st = p->Unpack(&partial); !st) {
      return base::Unexpected(base::Sprintf("error extracting default paths: %+v", st.error()));
    }
  }
  if (auto st = paths::InitPaths(partial); !st) {
    return base::Unexpected(base::Sprintf("error setting default paths: %+v", st.error()));
  }
  // Two agents on one data directory would ship the same lines and race on
  // its registries; the lock comes before anything there is read.
  if (lock_data_ && !data_lock_) {
    auto lock = platform::LockDir(paths::Paths.Data, info.drift + ".lock");
    if (!lock) return base::Unexpected(lock.error());
    data_lock_ = std::move(*lock);
  }

  auto ks_section = Section(*cfg, "keystore");
  if (!ks_section) return base::Unexpected(base::Sprintf("could not initialize the keystore: %v", ks_section.error()));
  auto ks = KeystoreFactoryRef()(*ks_section, paths::Resolve("data", info.drift + ".keystore"));
  if (!ks) return base::Unexpected(base::Sprintf("could not initialize the keystore: %v", ks.error()));

  if (settings.disable_config_resolver) common::OverwriteConfigOpts({vine::PathSep(".")});

  keystore = *ks;
  raw_config = *cfg;
  drift_config = *cfg;

  if (auto st = UnpackDriftConfig(*cfg, config); !st) {
    return base::Unexpected(base::Sprintf("error unpacking config data: %v", st.error()));
  }
  if (!config.name.empty()) info.name = config.name;

  if (auto st = logp::configure::Logging(info, config.logging); !st) {
    return base::Unexpected(base::Sprintf("error initializing logging: %v", st.error()));
  }
  cfgfile::LogLoaded(*cfg);
  RaiseOpenFilesLimit();
  {
    // Relative paths are taken from the working directory, which the
    // launcher set to the executable's: say where things really are.
    paths::Path shown = paths::Paths;
    for (std::string* d : {&shown.Home, &shown.Config, &shown.Data, &shown.Logs}) {
      std::error_code ec;
      if (auto abs = std::filesystem::absolute(*d, ec); !ec) *d = abs.lexically_normal().string();
    }
    logp::Info("%s", shown.String());
  }

  if (auto st = LoadMeta(paths::Resolve("data", "meta.json")); !st) return st;

  const management::AgentInfo agent{info.id, info.hostname, info.ip, info.version, info.system};
  auto manager = management::Factory()(config.management, agent);
  if (!manager) return base::Unexpected(manager.error());
  config_manager = *manager;
  if (auto st = config_manager->CheckRawConfig(*cfg); !st) return st;

  // The size of the agent's worker pools; the process is not pinned.
  common::SetMaxProcs(config.max_procs > 0x10000 ? 0x10000 : static_cast<int>(config.max_procs));

  if (settings.index_management) {
    auto s = settings.index_management(info, *cfg);
    if (!s) return base::Unexpected(s.error());
    idx_supporter = *s;
  } else {
    idx_supporter = nullptr;
  }

  const ProcessingFactory& make_processing =
      settings.processing ? settings.processing : publisher::processing::MakeDefaultSupport(true);
  auto p = make_processing(info, logp::NewLogger("processors"), *cfg);
  if (!p) return base::Unexpected(p.error());
  processing = *p;
  return {};
}

base::Result<std::shared_ptr<drift::Drifter>> Drift::CreateDrifter(const drift::Creator& creator) {
  LogSystemInfo();
  logp::Info("Setup Drift: %s; Version: %s", info.drift, info.version);
  monitoring::Default().GetOrNewRegistry("keelson");
  auto state = monitoring::GetNamespace("state").GetRegistry();
  SetBool(state->GetOrNewRegistry("management").get(), "enabled", config_manager && config_manager->Enabled());
  if (auto st = SetupTasks(info, config.management, idx_supporter, processing); !st) return base::Unexpected(st.error());
  return creator(*this);
}

base::Status Drift::Launch(const Settings& settings, const drift::Creator& creator) {
  struct OnExit {
    const Drift* d;
    ~OnExit() {
      logp::Info("%s stopped.", d->info.drift);
      (void)logp::Sync();
    }
  } on_exit{this};

  // Clean-ups of the components started below, run last started first
  // before the stop line.
  struct Cleanups {
    std::vector<std::function<void()>> fns;
    ~Cleanups() {
      for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
    }
  } cleanups;
  auto start = [&](LaunchStep step, const std::shared_ptr<drift::Drifter>& drifter) -> base::Status {
    std::vector<LaunchHook> hooks;
    {
      Hooks& h = LaunchHooks();
      std::lock_guard lock(h.mu);
      for (const auto& [s, hook] : h.list) {
        if (s == step) hooks.push_back(hook);
      }
    }
    for (const LaunchHook& hook : hooks) {
      auto cleanup = hook(*this, drifter);
      if (!cleanup) return base::Unexpected(cleanup.error());
      if (*cleanup) cleanups.fns.push_back(std::move(*cleanup));
    }
    return {};
  };

  lock_data_ = true;
  if (auto st = InitWithSettings(settings); !st) return st;

  SetString(monitoring::GetNamespace("info").GetRegistry().get(), "uuid", info.id);
  SetString(monitoring::GetNamespace("state").GetRegistry()->GetOrNewRegistry("service").get(), "id", info.id);

  if (auto st = start(LaunchStep::kProfiling, nullptr); !st) return st;

  if (auto st = seccomp::LoadFilter(config.seccomp); !st) return st;

  auto drifter = CreateDrifter(creator);
  if (!drifter) return base::Unexpected(drifter.error());

  if (auto st = start(LaunchStep::kMetricsReporter, *drifter); !st) return st;
  logp::Info("%s start running.", info.drift);
  if (auto st = start(LaunchStep::kStatsEndpoint, *drifter); !st) return st;
  if (auto st = start(LaunchStep::kSidecarWatcher, *drifter); !st) return st;

  auto stop_paths = service::HandleSignals(
      [d = *drifter] {
        RunStopHooks();
        d->Stop();
      },
      CommandLine().front());
  auto st = (*drifter)->Run(*this);
  stop_paths.reset();
  return st;
}

base::Status Drift::TestConfig(const Settings& settings, const drift::Creator& creator) {
  auto run = [&]() -> base::Status {
    if (auto st = InitWithSettings(settings); !st) return st;
    in_test_cmd = true;
    auto d = CreateDrifter(creator);
    if (!d) return base::Unexpected(d.error());
    std::fputs("Config OK\n", stdout);
    std::fflush(stdout);
    return base::Unexpected(drift::GracefulExit());
  };
  return HandleError(run());
}

base::Status Drift::Setup(const drift::Creator& creator, const SetupSettings&, const Settings& settings) {
  auto run = [&]() -> base::Status {
    if (auto st = InitWithSettings(settings); !st) return st;
    in_setup_cmd = true;
    auto d = CreateDrifter(creator);
    if (!d) return base::Unexpected(d.error());
    return {};
  };
  return HandleError(run());
}

base::Status HandleError(base::Status st) {
  if (st || st.error().Is(drift::GracefulExit())) return {};
  logp::Critical("Exiting: %v", st.error());
  std::fputs(base::Sprintf("Exiting: %v\n", st.error()).c_str(), stderr);
  std::fflush(stderr);
  return st;
}

base::Status Run(const drift::Creator& creator, const Settings& settings) {
  try {
    auto d = NewDrift(settings.name, settings.index_prefix, settings.version, settings.fields_application);
    if (!d) return HandleError(base::Unexpected(d.error()));
    const drift::Info& info = (*d)->info;

    auto info_reg = monitoring::GetNamespace("info").GetRegistry();
    SetString(info_reg.get(), "version", info.version);
    SetString(info_reg.get(), "drift", info.drift);
    SetString(info_reg.get(), "name", info.name);
    SetString(info_reg.get(), "hostname", info.hostname);
    auto state = monitoring::GetNamespace("state").GetRegistry();
    auto service_reg = state->GetOrNewRegistry("service");
    SetString(service_reg.get(), "version", info.version);
    SetString(service_reg.get(), "name", info.drift);
    SetString(state->GetOrNewRegistry("drift").get(), "name", info.name);
    if (!state->Get("host") && GetHostProbe().report_info) {
      monitoring::NewFunc(state.get(), "host", GetHostProbe().report_info, {monitoring::Report});
    }

    return HandleError((*d)->Launch(settings, creator));
  } catch (const std::exception& e) {
    logp::NewLogger(settings.name).Fatalw("Failed due to panic.", "panic", std::string(e.what()),
                                          logp::Stack("stack"));
  }
  return {};
}

}  // namespace keelson::cmd::instance
