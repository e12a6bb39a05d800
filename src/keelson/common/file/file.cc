/*
 * Wraps POSIX descriptors in an owning File, reads small files under a size limit and swaps a file
 * for a prepared replacement. Every open path hands its descriptor to a File before checking it,
 * so early returns close it. ReadRegularFile chains OpenRegularFile and ReadAtMost, passing on
 * their errors and the "no such file" case. SafeFileRotate works on raw descriptors, and the order
 * of its sync, link, rename and directory sync is what keeps path present throughout.
 */
#include "keelson/common/file/file.h"
#include "keelson/common/file/rotator.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/format.h"
#include "platform/fileid.h"
#include "platform/syserror.h"

namespace keelson::common::file {

// Asked for every file at every scan: no format string parsed at run time.
std::string StateOS::String() const { return fmt::format("{}-{}-{}", IdxHi, IdxLo, Vol); }

namespace {

// Both lookups below end here, so an identity from a stat result and one from a path fill the same
// three fields.
StateOS FromIdentity(const platform::FileIdentity& id) { return StateOS{id.idx_hi, id.idx_lo, id.vol}; }

// The errno value goes in twice: as text in the message and as a typed detail that code can
// inspect without parsing the text.
base::Error OpenError(std::string_view format, const std::string& path, int code) {
  return base::Error(base::Sprintf(format, path, platform::ErrnoText(code))).WithDetail(platform::Errno{code});
}

// A bare name has an empty parent, which open() would refuse, so it becomes the current directory:
// "a.json" gives ".", "/var/a.json" gives "/var".
std::string DirOf(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Copies src to dst (created exclusively) where hard links are refused.
void CopyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  ::fstat(in, &st);
  // O_EXCL makes this fail if dst still exists, so a leftover copy is never overwritten. The mask
  // drops write permission for group and others: a source of mode 0664 asks for 0644, before the
  // umask.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         st.st_mode & 0755);
  if (out >= 0) {
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while (ok && (n = ::read(in, buf, sizeof buf)) > 0) {
      // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the next call
      // starts at offset 40000 with 25536 left.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        off += w;
      }
    }
    ::close(out);
    // After a failed write the truncated copy is removed rather than left looking like the
    // previous content.
    if (!ok) ::unlink(dst.c_str());
  }
  ::close(in);
}

}  // namespace

StateOS GetOSState(const struct stat& info) { return FromIdentity(platform::IdentityOf(info)); }

StateOS GetOSStateOfPath(const std::string& path) {
  return FromIdentity(platform::IdentityOfPath(path.c_str()));
}

// The source is set to -1 so that its destructor doesn't close the descriptor now owned here.
File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::size_t> File::Read(std::span<char> buf) {
  // A signal arriving before any data is no error, so the read is tried again.
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Unexpected(platform::SysError("read", name_, errno));
  }
}

base::Result<struct stat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Unexpected(platform::SysError("stat", name_, errno));
  return st;
}

base::Status File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so that even when it fails neither the destructor nor a second Close
  // touches a number the process may have reused.
  fd_ = -1;
  if (::close(fd) != 0) return base::Unexpected(platform::SysError("close", name_, errno));
  return {};
}

base::Result<File> ReadOpen(const std::string& path) {
  if (path.empty()) return base::Unexpected(OpenError("File '%s' not found. Error: %v", path, ENOENT));
  // c_str() would end at the embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return base::Unexpected(OpenError("Error creating file '%s': %v", path, EINVAL));
  }
  // Without blocking: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(OpenError("Error creating file '%s': %v", path, errno));
  File f(fd, path);
  auto st = f.Stat();
  if (!st) return base::Unexpected(st.error());
  // A regular file reads as it always would; anything else stays
  // non-blocking for the caller to refuse.
  if (S_ISREG(st->st_mode)) {
    // Clears this one flag and keeps the other status flags as they were.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return base::Unexpected(platform::SysError("fcntl", path, errno));
    }
  }
  return f;
}

bool IsRemoved(const File& f) { return platform::IsRemovedFd(f.Fd()); }

base::Status RedirectStandardError(const File& to_file) { return platform::RedirectStandardError(to_file.Fd()); }

base::Result<std::optional<File>> OpenRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Absence is a normal result here, an empty optional; other open failures are errors.
    if (errno == ENOENT) return std::nullopt;
    return base::Unexpected(platform::SysError("open", path, errno));
  }
  File f(fd, path);
  auto st = f.Stat();
  if (!st) return base::Unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return base::Unexpected(base::Sprintf("%s is a directory", path));
  if (!S_ISREG(st->st_mode)) return base::Unexpected(base::Sprintf("%s is not a regular file", path));
  return std::optional<File>(std::move(f));
}

base::Result<std::string> ReadAtMost(File& f, std::size_t max) {
  const auto too_large = [&] { return base::Unexpected(base::Sprintf("%s is larger than %d bytes", f.Name(), max)); };
  auto st = f.Stat();
  if (!st) return base::Unexpected(st.error());
  // Checked before reserve, so the size of an oversized file never drives the allocation.
  if (static_cast<std::uint64_t>(st->st_size) > max) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st->st_size));
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) return out;
    // The file may grow while it is read.
    if (out.size() + *n > max) return too_large();
    out.append(buf, *n);
  }
}

base::Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t max) {
  auto f = OpenRegularFile(path);
  if (!f) return base::Unexpected(f.error());
  // The outer result holds the error, the inner optional the missing file; hence the double
  // dereference below.
  if (!*f) return std::nullopt;
  auto text = ReadAtMost(**f, max);
  if (!text) return base::Unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

base::Status SafeFileRotate(const std::string& path, const std::string& tempfile, KeepOld keep_old,
                            Logger* log) {
  // The new content must be on disk before it takes the name.
  const int fd = ::open(tempfile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(platform::SysError("open", tempfile, errno));
  const int rc = ::fsync(fd);
  // Saved at once, as the close that follows may overwrite errno.
  const int sync_err = errno;
  ::close(fd);
  if (rc != 0) return base::Unexpected(platform::SysError("fsync", tempfile, sync_err));

  const auto warn = [&](std::string_view what, const std::string& file, int err) {
    // ENOENT means there was nothing to keep or remove, as on a first rotation.
    if (log == nullptr || err == ENOENT) return;
    log->Warnw(what, {{"file", file}, {"error", platform::ErrnoText(err)}});
  };
  const std::string old = path + ".old";
  if (keep_old == KeepOld::kYes) {
    // Failures here only cost the previous copy; path itself stays in place.
    if (::unlink(old.c_str()) != 0) warn("Failed to remove the previous copy of a replaced file", old, errno);
    if (::link(path.c_str(), old.c_str()) != 0) {
      const int err = errno;
      // These codes say that a hard link can't be made here, so the content is copied instead;
      // other failures are only logged.
      if (err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP) {
        CopyFile(path, old);
      } else {
        warn("Failed to keep a copy of a replaced file", old, err);
      }
    }
  }

  // The rename replaces path in one step: a reader opening it gets either the old content or the
  // new.
  if (::rename(tempfile.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return base::Unexpected(platform::SysError("rename " + tempfile, path, err));
  }
  // Removed only once the new content is in place, so a failed rename leaves the earlier copy
  // alone.
  if (keep_old == KeepOld::kNo && ::unlink(old.c_str()) != 0) {
    warn("Failed to remove the previous copy of a replaced file", old, errno);
  }

  // The rename is an entry in the directory, which needs its own sync to survive a crash. An error
  // from here on is returned although path already names the new content.
  const std::string dir = DirOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Unexpected(platform::SysError("open", dir, errno));
  const int dir_rc = ::fsync(dfd);
  const int dir_err = errno;
  ::close(dfd);
  if (dir_rc != 0) return base::Unexpected(platform::SysError("fsync", dir, dir_err));
  return {};
}

}  // namespace keelson::common::file
