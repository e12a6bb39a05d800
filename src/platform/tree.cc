#include "platform/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

// Empties the directory open as fd (a directory of device dev) and its
// sub-directories, depth first.
base::Status RemoveContents(int fd, dev_t dev, const std::string& where, int depth) {
  if (depth > kMaxRemoveDepth) return base::Unexpected(base::Sprintf("%s: tree nested too deep", where));
  const int dup = ::dup(fd);
  if (dup < 0) return base::Unexpected(SysError("dup", where, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return base::Unexpected(SysError("fdopendir", where, err));
  }
  std::vector<std::string> names;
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
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Unexpected(SysError("lstat", path, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return base::Unexpected(SysError("unlink", path, errno));
      }
      continue;
    }
    if (st.st_dev != dev) return base::Unexpected(base::Sprintf("%s: another file system is mounted there", path));
    Fd sub(::openat(fd, name.c_str(), kDirFlags));
    if (sub.get() < 0) return base::Unexpected(SysError("open", path, errno));
    if (auto s = RemoveContents(sub.get(), dev, path, depth + 1); !s) return s;
    sub.reset();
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
  if (dir.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
    return base::Unexpected(base::Sprintf("%q holds a NUL byte", dir));
  }
  if (dir.empty() || dir.front() != '/' || sp::HasDotDot(dir)) {
    return base::Unexpected(base::Sprintf("%q is not an absolute path without \"..\"", dir));
  }
  const std::string r = sp::Clean(root);
  const std::string d = sp::Clean(dir);
  if (!sp::Within(d, r, false)) {
    return base::Unexpected(base::Sprintf("%s is not strictly below the clean-up root %s", d, r));
  }
  Fd cur(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) {
    if (errno == ENOENT) return {};
    return base::Unexpected(SysError("open", r, errno));
  }
  const std::vector<std::string> elems = Elements(std::string_view(d).substr(r == "/" ? 1 : r.size() + 1));
  std::string at = r;
  Fd parent;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    at += (at == "/" ? "" : "/") + elems[i];
    Fd next(::openat(cur.get(), elems[i].c_str(), kDirFlags));
    if (next.get() < 0) {
      const int err = errno;
      if (err == ENOENT) return {};
      if (err == ELOOP || err == ENOTDIR) {
        return base::Unexpected(base::Sprintf("%s: not a directory or a symbolic link on the way to %s", at, d));
      }
      return base::Unexpected(SysError("open", at, err));
    }
    parent = std::move(cur);
    cur = std::move(next);
  }
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) return base::Unexpected(SysError("stat", d, errno));
  if (auto s = RemoveContents(cur.get(), st.st_dev, d, 0); !s) return s;
  cur.reset();
  if (::unlinkat(parent.get(), elems.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Unexpected(SysError("rmdir", d, errno));
  }
  return {};
}

}  // namespace platform
