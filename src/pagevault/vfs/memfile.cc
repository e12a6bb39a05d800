/*
 * Keeps a file's contents in a vector and answers file calls with the errors a real file would
 * give, built from errno values through wrapErr. Public calls that touch the contents, the lock
 * flag or the sync count hold mu_ while they do. The vector's storage is reserved once and sizes
 * are checked against its capacity, so spans handed out by MMap keep their address while the
 * object lives.
 */
#include "pagevault/vfs/memfile.h"

#include <errno.h>

#include <cstring>

#include "platform/syserror.h"

namespace pagevault::vfs {

MemFile::MemFile(std::string name, std::size_t capacity, std::vector<std::byte> initial)
    : name_(std::move(name)), data_(std::move(initial)) {
  // Initial contents larger than the capacity raise it: 8192 bytes with a capacity of 4096 give
  // room for 8192.
  if (data_.size() > capacity) capacity = data_.size();
  data_.reserve(capacity);
}

// Sets a flag and leaves the contents alone, so Bytes() still answers afterwards. A second call
// fails with EBADF.
base::Status MemFile::Close() {
  std::lock_guard g(mu_);
  if (closed_) return base::Unexpected(wrapErr("file/close", name_, platform::SysError("close", "", EBADF)));
  closed_ = true;
  return {};
}

// Both arguments are ignored: a lock already held is refused at once, even if the caller asked to
// block.
base::Status MemFile::Lock(bool, bool) {
  std::lock_guard g(mu_);
  if (locked_) {
    return base::Unexpected(MakeError(
        {.op = "file/lock", .kind = Kind::ErrLockFailed, .path = name_, .err = base::Error("file is already locked")}));
  }
  locked_ = true;
  return {};
}

base::Status MemFile::Unlock() {
  std::lock_guard g(mu_);
  if (!locked_) {
    return base::Unexpected(MakeError(
        {.op = "file/unlock", .kind = Kind::ErrLockFailed, .path = name_, .err = base::Error("file is not locked")}));
  }
  locked_ = false;
  return {};
}

// The span points into data_ itself, so later writes show through it. MUnmap therefore has nothing
// to release.
base::Result<std::span<const std::byte>> MemFile::MMap(std::size_t size) {
  std::lock_guard g(mu_);
  if (size == 0 || size > data_.size()) {
    return base::Unexpected(wrapErr("file/mmap", name_, platform::SysError("mmap", "", EINVAL)));
  }
  return std::span<const std::byte>(data_.data(), size);
}

base::Status MemFile::MUnmap(std::span<const std::byte>) { return {}; }

base::IoResult MemFile::ReadAt(std::span<std::byte> buf, std::int64_t off) {
  std::lock_guard g(mu_);
  if (off < 0) return {0, wrapErr("file/read", name_, platform::SysError("pread", "", EINVAL))};
  const auto o = static_cast<std::size_t>(off);
  // The offset is compared first because data_.size() - o would wrap around past the end. With 10
  // bytes stored, reading 8 at offset 6 gives 4 bytes and EOF; an empty buffer gives no EOF at any
  // offset that is not negative.
  const std::size_t n = o >= data_.size() ? 0 : std::min(buf.size(), data_.size() - o);
  if (n > 0) std::memcpy(buf.data(), data_.data() + o, n);
  if (n < buf.size()) return {n, base::ErrEOF()};
  return {n, std::nullopt};
}

base::Result<std::int64_t> MemFile::Size() {
  std::lock_guard g(mu_);
  return static_cast<std::int64_t>(data_.size());
}

base::Status MemFile::Sync(SyncFlag) {
  std::lock_guard g(mu_);
  ++syncs_;
  return {};
}

// The caller must hold mu_, which is not recursive, so locking it here again would deadlock. New
// bytes are zero, and shrinking keeps the storage in place.
base::Status MemFile::resize(const char* op, std::int64_t size) {
  if (size < 0) return base::Unexpected(wrapErr(op, name_, platform::SysError("", "", EINVAL)));
  if (static_cast<std::size_t>(size) > data_.capacity()) {
    return base::Unexpected(wrapErr(op, name_, platform::SysError("", "", ENOSPC)));
  }
  data_.resize(static_cast<std::size_t>(size), std::byte{0});
  return {};
}

base::Status MemFile::Truncate(std::int64_t size) {
  std::lock_guard g(mu_);
  return resize("file/truncate", size);
}

base::Status MemFile::Allocate(std::int64_t size) {
  std::lock_guard g(mu_);
  // Allocation only grows the file: asking for 100 bytes when 200 are stored changes nothing.
  if (size <= static_cast<std::int64_t>(data_.size())) return {};
  return resize("file/allocate", size);
}

base::IoResult MemFile::WriteAt(std::span<const std::byte> buf, std::int64_t off) {
  std::lock_guard g(mu_);
  if (off < 0) return {0, wrapErr("file/write", name_, platform::SysError("pwrite", "", EINVAL))};
  const std::size_t end = static_cast<std::size_t>(off) + buf.size();
  if (end > data_.size()) {
    // Checked before any byte is copied, so a write that does not fit leaves the contents as they
    // were.
    if (end > data_.capacity()) return {0, wrapErr("file/write", name_, platform::SysError("pwrite", "", ENOSPC))};
    // A gap before off is filled with zeros: with 10 bytes stored, writing 4 at offset 16 makes
    // the size 20 and zeroes bytes 10 to 15.
    data_.resize(end, std::byte{0});
  }
  if (!buf.empty()) std::memcpy(data_.data() + off, buf.data(), buf.size());
  return {buf.size(), std::nullopt};
}

std::vector<std::byte> MemFile::Bytes() const {
  std::lock_guard g(mu_);
  return data_;
}

int MemFile::Syncs() const {
  std::lock_guard g(mu_);
  return syncs_;
}

}  // namespace pagevault::vfs
