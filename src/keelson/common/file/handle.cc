/*
 * Guards one descriptor with a mutex, so that reading, duplicating and closing it cannot overlap,
 * and marks it closed with -1.
 */
#include "keelson/common/file/handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace keelson::common::file {

FileHandle::~FileHandle() { Close(); }

int FileHandle::Fd() const {
  std::lock_guard lock(mu_);
  return fd_;
}

int FileHandle::Dup() const {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

bool FileHandle::Close() const {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  ::close(fd_);
  // Set under the same lock as the close, so a later Close or Dup stops at its check.
  fd_ = -1;
  return true;
}

const FileHandle* AsFileHandle(const base::Value& v) { return dynamic_cast<const FileHandle*>(v.IfObject()); }

}  // namespace keelson::common::file
