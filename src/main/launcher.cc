#include "main/launcher.h"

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
#include "platform/service/service.h"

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

// The launcher's plain logger: each line goes to standard error and then
// to the launcher log, until the agent's logging silences it.
class LauncherLog {
 public:
  void Open(int fd) { fd_ = fd; }

  void Print(const std::string& msg) {
    if (keelson::logp::StdLogDiscarded()) return;
    std::string line = Prefix() + msg;
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      if (line.empty() || line.back() != '\n') line += '\n';
    }
    std::lock_guard lock(mu_);
    (void)!::write(2, line.data(), line.size());
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
  }

  [[noreturn]] void Fatal(const std::string& msg) {
    Print(msg);
    std::_Exit(1);
  }

 private:
  static std::string Prefix() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
  }

  std::mutex mu_;
  int fd_ = -1;
};

LauncherLog& Log() {
  static auto* l = new LauncherLog();
  return *l;
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The install directory: SKERRY_INSTALL_DIR, else the executable's
// directory. Returns the opened launcher log.
void OpenLauncherLog(const std::string& exe) {
  std::string dir;
  if (const char* env = std::getenv("SKERRY_INSTALL_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    dir = std::filesystem::path(exe).parent_path().string();
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) Log().Fatal(base::Sprintf("mkdir %s: %s", dir, ec.message()));
  const std::string path = (std::filesystem::path(dir) / "install.log").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) Log().Fatal(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  Log().Open(fd);
}

struct LauncherFlags {
  std::shared_ptr<const bool> install, uninstall, start, stop, restart, status;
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

int RunServiceFlags(const LauncherFlags& f) {
  auto manager =
      platform::service::NewServiceManager({"Skerry", "Tavrin Skerry Service", "Skerry service is a light log collector."});
  if (!manager) Log().Fatal(base::Sprintf("new service err: %s\r\n", manager.error()));
  auto& m = **manager;
  if (*f.status) {
    auto s = m.Query();
    if (!s) Log().Fatal(base::Sprintf("show service status err: %s\r\n", s.error()));
    const char* text = *s == platform::service::Status::kRunning   ? "Running"
                       : *s == platform::service::Status::kStopped ? "Stopped"
                                                                    : "Unknown";
    Log().Print(base::Sprintf("Skerry service %s\r\n", text));
    return 0;
  }
  struct Op {
    const bool* set;
    const char* name;
    base::Status (platform::service::ServiceManager::*fn)();
  };
  const Op ops[] = {
      {f.install.get(), "install", &platform::service::ServiceManager::Install},
      {f.uninstall.get(), "uninstall", &platform::service::ServiceManager::Uninstall},
      {f.start.get(), "start", &platform::service::ServiceManager::Start},
      {f.stop.get(), "stop", &platform::service::ServiceManager::Stop},
      {f.restart.get(), "restart", &platform::service::ServiceManager::Restart},
  };
  for (const Op& op : ops) {
    if (!*op.set) continue;
    if (auto st = (m.*op.fn)(); !st) Log().Fatal(base::Sprintf("%s service err: %s\r\n", op.name, st.error()));
    Log().Print(base::Sprintf("Skerry service %s success", op.name));
    return 0;
  }
  return -1;
}

}  // namespace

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

  if (const int code = RunServiceFlags(flags); code >= 0) return code;

  if (*interactive) return tree.root->Execute(args);

  // Under a service manager the command tree runs on a start thread of its
  // own; the stop request arrives as a signal.
  int code = 0;
  std::thread start([&] { code = tree.root->Execute(args); });
  Log().Print("skerry is started!");
  start.join();
  return code;
}

}  // namespace main_entry
