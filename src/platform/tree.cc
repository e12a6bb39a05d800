/*
 * Removes a directory tree by walking from root to dir one path element at a time, holding
 * descriptors rather than trusting path strings. RemoveTreeBelow first checks both paths as text,
 * then descends with OpenBelow, takes dir's mount id from StatMount and lets RemoveContents empty
 * dir depth first; last it removes dir by name through its parent's descriptor. Below root, joined
 * paths serve error messages only, so renaming a directory during the walk cannot redirect a
 * removal. The first error stops the work and is returned.
 */
#include "platform/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "base/format.h"
#include "base/slashpath.h"
#include "platform/syserror.h"

namespace platform {
namespace {

namespace sp = base::slashpath;

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing. Declaring the moves also rules out
  // copies, which would close one descriptor twice.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    // 0 is a valid descriptor; only negative values mean that nothing is held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directory name below fd without following a link and without
// entering a mount: a bind mount shares the device number of its source,
// so only the kernel's own mount check tells it apart.
int OpenBelow(int fd, const std::string& name) {
  // Zeroed because openat2 refuses a non-zero mode when no file is created.
  struct open_how how {};
  how.flags = kDirFlags;
  // Crossing a mount fails with EXDEV and a symbolic link with ELOOP; the callers tell the
  // refusals apart by these values.
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  for (;;) {
    const long r = ::syscall(SYS_openat2, fd, name.c_str(), &how, sizeof how);
    if (r >= 0 || errno != EINTR) return static_cast<int>(r);
  }
}

// The mount an entry below fd (or fd itself for an empty name) lies on,
// and whether it is the root of a mount.
struct MountOf {
  std::uint64_t id = 0;
  bool root = false;
  mode_t mode = 0;
};

base::Result<MountOf> StatMount(int fd, const std::string& name, const std::string& where) {
  struct statx sx {};
  // A link is described itself, not its target, so it never counts as a directory. An empty name
  // asks about fd itself.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(fd, name.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0) {
    return base::Unexpected(SysError("statx", where, errno));
  }
  // The kernel sets this bit only when it filled in the id. Without an id there is nothing to
  // compare, so the removal is refused.
  if ((sx.stx_mask & STATX_MNT_ID) == 0) {
    return base::Unexpected(base::Sprintf("%s: the system does not tell which mount it lies on", where));
  }
  // root is true only when the kernel says it supports the attribute; otherwise the comparison of
  // mount ids decides alone.
  return MountOf{.id = sx.stx_mnt_id,
                 .root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0,
                 .mode = sx.stx_mode};
}

base::Error MountedThere(const std::string& path) {
  return base::Error(base::Sprintf("%s: a file system is mounted there; nothing on it is removed", path));
}

// Empty elements are skipped: "a//b" gives "a" and "b", since the second slash is found at i
// itself and end > i fails.
std::vector<std::string> Elements(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rel.size()) {
    const std::size_t end = std::min(rel.find('/', i), rel.size());
    if (end > i) out.emplace_back(rel.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Empties the directory open as fd (on the mount mnt) and its
// sub-directories, depth first.
base::Status RemoveContents(int fd, std::uint64_t mnt, const std::string& where, int depth) {
  // dir itself has depth 0, so depth 256 is still emptied and 257 is refused. Each level keeps a
  // descriptor open, so the limit bounds those as well as the recursion.
  if (depth > kMaxRemoveDepth) return base::Unexpected(base::Sprintf("%s: tree nested too deep", where));
  // closedir closes the descriptor it was given, while fd is still needed below for statx and
  // unlinkat.
  const int dup = ::dup(fd);
  if (dup < 0) return base::Unexpected(SysError("dup", where, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return base::Unexpected(SysError("fdopendir", where, err));
  }
  // All names are read before anything is removed, since removing entries during readdir may
  // change what it returns.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::Unexpected(SysError("readdir", where, read_err));

  for (const std::string& name : names) {
    const std::string path = where + "/" + name;
    auto m = StatMount(fd, name, path);
    if (!m) {
      // An entry that vanished since the listing is what was wanted, so it is no error.
      if (platform::ErrnoOf(m.error()) == ENOENT) continue;
      return base::Unexpected(m.error());
    }
    // A file can be a mount point as well as a directory.
    if (m->id != mnt || m->root) return base::Unexpected(MountedThere(path));
    if (!S_ISDIR(m->mode)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return base::Unexpected(SysError("unlink", path, errno));
      }
      continue;
    }
    // Checks again for links and mounts, in case the entry was replaced after StatMount looked at
    // it.
    Fd sub(OpenBelow(fd, name));
    if (sub.get() < 0) {
      if (errno == EXDEV) return base::Unexpected(MountedThere(path));
      return base::Unexpected(SysError("open", path, errno));
    }
    if (auto s = RemoveContents(sub.get(), mnt, path, depth + 1); !s) return s;
    sub.reset();
    // Removes only an empty directory: a file created in it meanwhile makes this fail instead of
    // being lost.
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::Unexpected(SysError("rmdir", path, errno));
    }
  }
  return {};
}

}  // namespace

base::Status RemoveTreeBelow(const std::string& root, const std::string& dir) {
  if (root.empty() || root.front() != '/' || sp::HasDotDot(root)) {
    return base::Unexpected(base::Sprintf("clean-up root %q is not an absolute path without \"..\"", root));
  }
  // c_str() ends at a NUL for the kernel, which would then act on a shorter path than the one
  // checked.
  if (dir.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
    return base::Unexpected(base::Sprintf("%q holds a NUL byte", dir));
  }
  if (dir.empty() || dir.front() != '/' || sp::HasDotDot(dir)) {
    return base::Unexpected(base::Sprintf("%q is not an absolute path without \"..\"", dir));
  }
  const std::string r = sp::Clean(root);
  const std::string d = sp::Clean(dir);
  // Being strictly below also guarantees at least one element, which elems.back() and parent rely
  // on at the end.
  if (!sp::Within(d, r, false)) {
    return base::Unexpected(base::Sprintf("%s is not strictly below the clean-up root %s", d, r));
  }
  // Opened without O_NOFOLLOW: root itself may be a link or a mount point, unlike what lies below
  // it.
  Fd cur(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) {
    if (errno == ENOENT) return {};
    return base::Unexpected(SysError("open", r, errno));
  }
  // With r "/srv" and d "/srv/a/b" the cut is at 5, giving "a" and "b"; for r "/" it is at 1, as
  // no further slash follows.
  const std::vector<std::string> elems = Elements(std::string_view(d).substr(r == "/" ? 1 : r.size() + 1));
  std::string at = r;
  Fd parent;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    at += (at == "/" ? "" : "/") + elems[i];
    Fd next(OpenBelow(cur.get(), elems[i]));
    if (next.get() < 0) {
      const int err = errno;
      if (err == ENOENT) return {};
      if (err == EXDEV) return base::Unexpected(MountedThere(at));
      if (err == ELOOP || err == ENOTDIR) {
        return base::Unexpected(base::Sprintf("%s: not a directory or a symbolic link on the way to %s", at, d));
      }
      return base::Unexpected(SysError("open", at, err));
    }
    // This order closes the grandparent and keeps two descriptors. After the loop cur is dir and
    // parent the directory holding it.
    parent = std::move(cur);
    cur = std::move(next);
  }
  auto m = StatMount(cur.get(), "", d);
  if (!m) return base::Unexpected(m.error());
  if (auto s = RemoveContents(cur.get(), m->id, d, 0); !s) return s;
  cur.reset();
  if (::unlinkat(parent.get(), elems.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Unexpected(SysError("rmdir", d, errno));
  }
  return {};
}

}  // namespace platform
