#include "platform/testdisk/testdisk.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"

extern char** environ;

namespace platform::testdisk {
namespace {

namespace fs = std::filesystem;

std::string Errno(int err) { return std::error_code(err, std::generic_category()).message(); }

// Why the process has no mount namespace of its own; empty when it has.
std::string EnterOwnMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS): " + Errno(errno);
  // Nothing mounted here may reach the namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making / private: " + Errno(errno);
  }
  return {};
}

// Entered while the process has its one thread, before main: every thread
// started later shares the namespace and sees the disks mounted in it.
const std::string kNamespaceError = EnterOwnMountNamespace();

std::string MountNamespace(const std::string& task) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/task/" + task + "/ns/mnt", ec).string();
}

// A thread that predates the namespace (one a static constructor started)
// would not see the mounts.
base::Status EveryThreadShares() {
  const std::string mine = MountNamespace(std::to_string(::gettid()));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    const std::string task = e.path().filename();
    if (const std::string ns = MountNamespace(task); !ns.empty() && ns != mine) {
      return base::Unexpected(base::Sprintf("thread %s is in mount namespace %s, not %s", task, ns, mine));
    }
  }
  return {};
}

// Runs argv[0] (an absolute path) and waits; the error holds what it printed.
base::Status Run(const std::vector<std::string>& args) {
  char out[] = "/tmp/testdisk-XXXXXX";
  const int fd = ::mkstemp(out);
  if (fd < 0) return base::Unexpected("mkstemp: " + Errno(errno));
  ::unlink(out);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, fd, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    ::close(fd);
    return base::Unexpected(base::Sprintf("starting %s: %s", args[0], Errno(err)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) text.append(buf, n);
  ::close(fd);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::Unexpected(base::Sprintf("%s failed (status %d): %s", args[0], status, text));
}

}  // namespace

base::Result<std::unique_ptr<Disk>> Disk::Make(const std::string& parent, long size) {
  if (!kNamespaceError.empty()) return base::Unexpected("no mount namespace of the process's own: " + kNamespaceError);
  if (auto st = EveryThreadShares(); !st) return base::Unexpected(st.error());
  std::string tmpl = parent + "/disk-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Unexpected(base::Sprintf("mkdtemp %s: %s", tmpl, Errno(errno)));
  const std::string image = tmpl + ".img";
  auto made = [&]() -> base::Status {
    const int fd = ::open(image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return base::Unexpected(base::Sprintf("creating %s: %s", image, Errno(errno)));
    const bool sized = ::ftruncate(fd, size) == 0;
    const int err = errno;
    ::close(fd);
    if (!sized) return base::Unexpected(base::Sprintf("sizing %s: %s", image, Errno(err)));
    // 256-byte inodes keep birth times; the journal lets ext4 hand out a
    // freed inode again at once.
    if (auto st = Run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "256", "-m", "0", "-O", "has_journal", image}); !st) {
      return st;
    }
    return Run({"/usr/bin/mount", "-t", "ext4", "-o", "loop", image, tmpl});
  }();
  // The loop device holds the image open; nothing is left behind.
  ::unlink(image.c_str());
  if (!made) {
    ::rmdir(tmpl.c_str());
    return base::Unexpected(made.error());
  }
  return std::unique_ptr<Disk>(new Disk(tmpl));
}

Disk::~Disk() {
  ::umount2(dir_.c_str(), MNT_DETACH);
  ::rmdir(dir_.c_str());
}

}  // namespace platform::testdisk
