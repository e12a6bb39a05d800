/*
 * Creates directory chains and narrows the modes of existing directories. MakeDirs returns early
 * when the path is there, else walks it from the top and has MakeOne create each level. A failure
 * midway leaves the levels already made in place.
 */
#include "platform/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/syserror.h"

namespace platform {

namespace {

base::Status MakeOne(const std::string& dir, mode_t mode, bool& made) {
  made = false;
  if (::mkdir(dir.c_str(), mode) == 0) {
    made = true;
    // mkdir took the umask off; the mode is set as asked.
    if (::chmod(dir.c_str(), mode) != 0) return base::Unexpected(SysError("chmod", dir, errno));
    return {};
  }
  const int err = errno;
  struct stat st {};
  // Another process may have made the directory first, and parents usually exist, so EEXIST is
  // success if a directory is there. stat follows links, so a link to a directory counts too.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Unexpected(SysError("mkdir", dir, ENOTDIR));
  }
  return base::Unexpected(SysError("mkdir", dir, err));
}

}  // namespace

base::Result<bool> MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    return base::Unexpected(SysError("mkdir", dir, ENOTDIR));
  }
  const mode_t m = DirMode(mode);
  bool made = false;
  // Every prefix that ends before a separator, then dir itself.
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    // A doubled separator adds no level: "a//b" makes "a", skips the second slash, then makes
    // "a/b".
    if (dir[at - 1] == '/') continue;
    if (auto s = MakeOne(dir.substr(0, at), m, made); !s) return base::Unexpected(s.error());
  }
  // With a trailing separator the loop has already made dir itself, and made holds that answer.
  if (dir.back() == '/') return made;
  if (auto s = MakeOne(dir, m, made); !s) return base::Unexpected(s.error());
  return made;
}

base::Result<bool> RestrictDirMode(const std::string& dir, mode_t mode) {
  // The check and the change go through one descriptor, so both act on the same directory even if
  // the path is renamed meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(SysError("open", dir, errno));
  struct stat st {};
  bool changed = false;
  base::Status s;
  if (::fstat(fd, &st) != 0) {
    s = base::Unexpected(SysError("stat", dir, errno));
  } else if (st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~mode) != 0) {
    // Bits are only taken away: 0500 under a limit of 0700 stays 0500. Setgid and sticky count as
    // well, so 02775 under 0750 becomes 0750.
    if (::fchmod(fd, st.st_mode & 07777 & mode) != 0) {
      s = base::Unexpected(SysError("chmod", dir, errno));
    } else {
      changed = true;
    }
  }
  ::close(fd);
  if (!s) return base::Unexpected(s.error());
  return changed;
}

}  // namespace platform
