#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "marram/management/management.h"

extern char** environ;

namespace marram::management {

namespace {

base::Error SysErr(std::string_view what, int err) { return base::Error(base::Sprintf("%s: %s", what, std::strerror(err))); }

}  // namespace

base::Status RunProcess(const std::vector<std::string>& argv, const std::string& dir,
                        std::chrono::milliseconds limit) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return base::Unexpected(base::Error("a program to run needs an absolute path"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // A group of its own, so the limit ends whatever the script started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ); rc != 0) {
    return base::Unexpected(SysErr("start " + argv[0], rc));
  }

  // Polled with short pauses: no timer thread per run.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool killed = false;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return base::Unexpected(SysErr("wait for " + argv[0], errno));
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 1 : 10));
  }
  if (killed) {
    ::kill(-pid, SIGKILL);  // what the script left behind in its group
    return base::Unexpected(base::Error(base::Sprintf("%s killed after the time limit of %v", argv[0], limit)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Unexpected(base::Error(base::Sprintf("exit status %d", WEXITSTATUS(status))));
  }
  if (WIFSIGNALED(status)) return base::Unexpected(base::Error(base::Sprintf("signal: %s", strsignal(WTERMSIG(status)))));
  return base::Unexpected(base::Error("the program ended in an unknown way"));
}

base::Status RunHomeScript(const std::string& home, const std::string& name, std::chrono::milliseconds limit) {
  const std::string script = home + "/bin/" + name;
  struct stat st {};
  if (::lstat(script.c_str(), &st) != 0) return base::Unexpected(SysErr("script " + script, errno));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(base::Error("script " + script + " is not a regular file"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Unexpected(base::Error("script " + script + " is writable by group or others; refused"));
  }
  return RunProcess({"/bin/sh", script}, home, limit);
}

}  // namespace marram::management
