#include "main/launcher.h"
#include "main/launcher_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "keelson/cmd/command.h"
#include "keelson/cmd/instance/instance.h"
#include "keelson/common/flagset/flagset.h"
#include "keelson/drift/drifter.h"
#include "keelson/logp/logp.h"
#include "keelson/paths/paths.h"
#include "marram/cmd/cmd.h"
#include "platform/fs.h"
#include "platform/service/service.h"
#include "platform/thread.h"

namespace main_entry {

namespace {

namespace flagset = keelson::common::flagset;

constexpr const char* kUsage =
    "Usage: skerry [Flags]\n"
    "This is skerry start program. You could use it to install or uninstall windows service,\n"
    "and start or stop the windows service. Besides, you also could\n"
    "use it to execute skerry original commands, such as './skerry version'.\n"
    "Last, if you execute './skerry' in prompt, it will be run as interactive\n"
    "as normal, and you could terminate it by pressing 'Ctrl + C'.\n"
    "Flags Options:\n";

LauncherLog& Log() {
  static auto* l = new LauncherLog();
  return *l;
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

int OpenLogIn(const std::string& dir, std::string& path, std::string& failure) {
  if (auto made = platform::MakeDirs(dir, 0750); !made) {
    failure = made.error().Text();
    return -1;
  }
  path = (std::filesystem::path(dir) / "install.log").string();
  // Never through a link planted in the directory, nor into a FIFO or a
  // device put in the log's place (opened without blocking to find out).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) {
    // ENXIO: a FIFO without a reader.
    failure = errno == ELOOP   ? base::Sprintf("open %s: a symbolic link, not followed", path)
              : errno == ENXIO ? base::Sprintf("open %s: not a regular file", path)
                               : base::Sprintf("open %s: %s", path, std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failure = base::Sprintf("open %s: not a regular file", path);
    ::close(fd);
    return -1;
  }
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

// The install directory: SKERRY_INSTALL_DIR, else the executable's directory
// when the user may write there, else the user's state directory, so that a
// root-owned binary still runs for everyone.
void OpenLauncherLog(const std::string& exe) {
  std::string path, failure;
  if (const char* env = std::getenv("SKERRY_INSTALL_DIR"); env != nullptr && *env != '\0') {
    const int fd = OpenLogIn(env, path, failure);
    if (fd < 0) Log().Fatal(failure);
    Log().Open(fd);
    return;
  }
  const std::string exeDir = std::filesystem::path(exe).parent_path().string();
  if (int fd = OpenLogIn(exeDir, path, failure); fd >= 0) {
    Log().Open(fd);
    return;
  }
  std::string state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    state = std::string(home) + "/.local/state";
  }
  if (state.empty()) Log().Fatal(failure);
  std::string stateFailure;
  const int fd = OpenLogIn(state + "/skerry", path, stateFailure);
  if (fd < 0) Log().Fatal(failure + "; " + stateFailure);
  Log().Open(fd);
}

struct LauncherFlags {
  std::shared_ptr<const bool> install, uninstall, start, stop, restart, status;
  ServiceFlags Values() const { return {*install, *uninstall, *start, *stop, *restart, *status}; }
};

LauncherFlags RegisterLauncherFlags() {
  auto& fs = flagset::CommandLine();
  LauncherFlags f;
  f.install = fs.Bool("service-install", false, "Install service");
  f.uninstall = fs.Bool("service-uninstall", false, "Uninstall service");
  f.start = fs.Bool("service-start", false, "Start service");
  f.stop = fs.Bool("service-stop", false, "Stop service");
  f.restart = fs.Bool("service-restart", false, "Restart service");
  f.status = fs.Bool("service-status", false, "Show service status");
  return f;
}

void PrintDefaults() {
  std::string out;
  flagset::CommandLine().VisitAll([&](const flagset::Flag& f) {
    out += "  -" + f.name;
    if (!f.value->IsBool()) out += " " + f.value->Type();
    out += "\n    \t" + f.usage;
    if (!f.def_value.empty() && !(f.value->IsBool() && f.def_value == "false")) {
      out += f.value->Type() == "string" ? base::Sprintf(" (default %s)", base::Quote(f.def_value))
                                         : base::Sprintf(" (default %s)", f.def_value);
    }
    out += "\n";
  });
  std::fputs(out.c_str(), stderr);
}

bool IsHelp(const std::string& arg) {
  return arg == "-h" || arg == "--h" || arg == "-help" || arg == "--help";
}

// The launcher's parse: flags up to the first argument that is not one.
// -h prints the usage and ends with 0, an undefined flag with 2.
void ParseLauncherFlags(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.size() < 2 || a[0] != '-' || a == "--") break;
    if (IsHelp(a)) {
      std::fputs(kUsage, stderr);
      PrintDefaults();
      std::exit(0);
    }
  }
  // Parse the whole leading run so that values of flags are consumed too.
  auto rest = flagset::CommandLine().Parse(args);
  if (!rest) {
    std::fputs((rest.error().Text() + "\n").c_str(), stderr);
    std::fputs(kUsage, stderr);
    PrintDefaults();
    std::exit(2);
  }
}

}  // namespace

LauncherLog::LauncherLog() {
  sink_ = [this](const std::string& line) {
    (void)!::write(2, line.data(), line.size());
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
  };
  exit_ = [](int code) { std::_Exit(code); };
}

void LauncherLog::Print(const std::string& msg) {
  if (keelson::logp::StdLogDiscarded()) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix + msg;
  if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    if (line.back() != '\n') line += '\n';
  }
  std::lock_guard lock(mu_);
  sink_(line);
}

void LauncherLog::Fatal(const std::string& msg) {
  Print(msg);
  exit_(1);
  std::_Exit(1);
}

int RunServiceFlags(platform::service::ServiceManager& m, const ServiceFlags& f, LauncherLog& log) {
  if (f.status) {
    auto s = m.Query();
    if (!s) log.Fatal(base::Sprintf("show service status err: %s\r\n", s.error()));
    const char* text = *s == platform::service::Status::kRunning   ? "Running"
                       : *s == platform::service::Status::kStopped ? "Stopped"
                                                                    : "Unknown";
    log.Print(base::Sprintf("Skerry service %s\r\n", text));
    return 0;
  }
  struct Op {
    bool set;
    const char* name;
    base::Status (platform::service::ServiceManager::*fn)();
  };
  const Op ops[] = {
      {f.install, "install", &platform::service::ServiceManager::Install},
      {f.uninstall, "uninstall", &platform::service::ServiceManager::Uninstall},
      {f.start, "start", &platform::service::ServiceManager::Start},
      {f.stop, "stop", &platform::service::ServiceManager::Stop},
      {f.restart, "restart", &platform::service::ServiceManager::Restart},
  };
  for (const Op& op : ops) {
    if (!op.set) continue;
    if (auto st = (m.*op.fn)(); !st) log.Fatal(base::Sprintf("%s service err: %s\r\n", op.name, st.error()));
    log.Print(base::Sprintf("Skerry service %s success", op.name));
    return 0;
  }
  return -1;
}

void StopService(LauncherLog& log) {
  auto d = keelson::drift::GetDrifter();
  if (!d) log.Fatal("Error GetDrifter: Error getting drifter. No drifter exist\r\n");
  d->Stop();
  log.Print("skerry has been stopped!");
}

int Main(int argc, char** argv) {
  std::vector<std::string> raw(argv, argv + argc);
  if (raw.empty()) raw.emplace_back("skerry");
  const std::string exe = ExecutablePath();
  // The working directory changes below; the program path stays valid as
  // an absolute one.
  if (!exe.empty()) raw.front() = exe;
  keelson::cmd::instance::SetCommandLine(raw);
  if (!exe.empty()) (void)keelson::paths::SetHomeFromProgram(exe);

  // The command tree registers the agent's flags on the process-wide set;
  // the launcher's own follow.
  auto& tree = marram::cmd::RootCmd();
  const LauncherFlags flags = RegisterLauncherFlags();

  OpenLauncherLog(exe.empty() ? raw.front() : exe);
  Log().Print(base::Sprintf("path: %s\r\n", exe));
  if (exe.empty()) Log().Fatal("cannot determine the executable path");
  if (::chdir(std::filesystem::path(exe).parent_path().c_str()) != 0) {
    Log().Fatal(base::Sprintf("chdir: %s", std::strerror(errno)));
  }
  auto interactive = platform::service::IsAnInteractiveSession();
  if (!interactive) Log().Fatal(interactive.error().Text());

  std::vector<std::string> args = keelson::cmd::RewriteArgs(std::span(raw).subspan(1));
  ParseLauncherFlags(args);

  const ServiceFlags service_flags = flags.Values();
  if (service_flags.install || service_flags.uninstall || service_flags.start || service_flags.stop ||
      service_flags.restart || service_flags.status) {
    auto manager = platform::service::NewServiceManager(
        {"Skerry", "Tavrin Skerry Service", "Skerry service is a light log collector."});
    if (!manager) Log().Fatal(base::Sprintf("new service err: %s\r\n", manager.error()));
    return RunServiceFlags(**manager, service_flags, Log());
  }

  if (*interactive) return tree.root->Execute(args);

  // Under a service manager the command tree runs on a start thread of its
  // own; the stop request arrives as a signal.
  int code = 0;
  std::thread start([&] {
    platform::SetThreadName("agent-run");
    code = tree.root->Execute(args);
  });
  Log().Print("skerry is started!");
  start.join();
  return code;
}

}  // namespace main_entry
