#include "platform/fileid.h"

#include <errno.h>
#include <unistd.h>

#include "platform/syserror.h"

namespace platform {

FileIdentity IdentityOf(const struct stat& st) {
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  return FileIdentity{ino >> 32, ino & 0xffffffffu, static_cast<std::uint64_t>(st.st_dev)};
}

FileIdentity IdentityOfPath(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return IdentityOf(st);
}

FileIdentity IdentityOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return IdentityOf(st);
}

bool IsRemovedFd(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  return st.st_nlink == 0;
}

base::Status RedirectStandardError(int fd) {
  if (::dup2(fd, STDERR_FILENO) < 0) return base::Unexpected(SysError("dup2", "", errno));
  return {};
}

}  // namespace platform
