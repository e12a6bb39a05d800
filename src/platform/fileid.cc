/*
 * Turns stat results into identity triples and fills a struct stat from statx so that the birth
 * time comes with it. The path and descriptor lookups both go through IdentityOf, so the same file
 * gives the same triple either way.
 */
#include "platform/fileid.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/syserror.h"

namespace platform {

FileIdentity IdentityOf(const struct stat& st) {
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  // The inode number is split into halves: 0x100000002 becomes idx_hi 1 and idx_lo 2.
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

int StatWithBirth(const char* path, struct stat* st, std::optional<std::int64_t>* birth_nanos, bool follow) {
  return StatWithBirthAt(AT_FDCWD, path, st, birth_nanos, follow);
}

int StatWithBirthAt(int dir_fd, const char* path, struct stat* st, std::optional<std::int64_t>* birth_nanos,
                    bool follow) {
  // Cleared before any call, so a failure or the fallback never leaves the caller's old value
  // behind.
  birth_nanos->reset();
  struct statx sx {};
  const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dir_fd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    // Kernels or filters without statx: the plain call, without a birth time.
    if (errno == ENOSYS || errno == EPERM) return ::fstatat(dir_fd, path, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    return -1;
  }
  *st = {};
  // statx reports device numbers as major and minor parts; makedev joins them so st_dev compares
  // equal to what stat gives.
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = static_cast<ino_t>(sx.stx_ino);
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  // The mask says which fields were really filled; without this bit stx_btime means nothing and
  // the birth time stays absent.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    *birth_nanos = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  }
  return 0;
}

bool IsRemovedFd(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  // An unlinked file lives on while it is open, with a link count of 0.
  return st.st_nlink == 0;
}

base::Status RedirectStandardError(int fd) {
  // dup2 closes the old standard error itself. fd stays open and still belongs to the caller.
  if (::dup2(fd, STDERR_FILENO) < 0) return base::Unexpected(SysError("dup2", "", errno));
  return {};
}

}  // namespace platform
