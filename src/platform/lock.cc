/*
 * Takes, reports and drops a directory lock. The flock decides who holds it; the PID in the file
 * is only there for the message, which LockDir gets from LockHolder when the lock is refused. The
 * file itself is left in place on release.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/syserror.h"

namespace platform {

DirLock::~DirLock() {
  // The PID goes first, so a reader never takes ours for a live holder.
  if (::ftruncate(fd_, 0) != 0) {
    // Closing releases the lock all the same.
  }
  ::close(fd_);
}

pid_t LockHolder(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if a FIFO stands at the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  char buf[32] = {};
  const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be one positive number: "123\n" gives 123, while "12ab" and "-5" give 0.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

base::Result<std::unique_ptr<DirLock>> LockDir(const std::string& dir, const std::string& name) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  // Opened without O_TRUNC, because at this point the file may still hold another process's PID.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FileMode(0640));
  if (fd < 0) {
    const int err = errno;
    return base::Unexpected(base::Sprintf("could not open the lock file %s: %s", path, ErrnoText(err)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return base::Unexpected(base::Sprintf("could not lock %s: %s", path, ErrnoText(err)));
    }
    // May be 0 even though the lock is held: the holder locks first and writes its PID after.
    const pid_t holder = LockHolder(path);
    if (holder > 0) {
      return base::Unexpected(base::Sprintf(
          "data path %s is in use by another process (pid %d, lock file %s)", dir, holder, path));
    }
    return base::Unexpected(base::Sprintf("data path %s is in use by another process (lock file %s)", dir, path));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a shorter PID would leave old digits behind: "99\n" over "12345\n" would
  // read "99\n45\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return base::Unexpected(base::Sprintf("could not write the lock file %s: %s", path, ErrnoText(err)));
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<DirLock>(new DirLock(path, fd));
}

}  // namespace platform
