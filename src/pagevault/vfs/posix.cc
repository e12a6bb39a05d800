/*
 * Implements File on a POSIX descriptor. System calls go through a Syscalls object, which a caller
 * of Open or SyncDir can replace, and failures come back as errors built by wrapErr or lockError.
 * Open creates the PosixFile, which owns the data descriptor and, while locked, the descriptor of
 * a side file named after it with ".lock" added. Most calls run inside retry, which absorbs
 * interruptions and short spells of EAGAIN. The lock has its own mutex and descriptor, so it is
 * released by Unlock or the destructor, not by Close.
 */
#include "pagevault/vfs/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/syserror.h"

namespace pagevault::vfs {

using namespace std::chrono_literals;

int Syscalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int Syscalls::Close(int fd) { return ::close(fd); }
ssize_t Syscalls::Pread(int fd, void* buf, std::size_t n, off_t off) { return ::pread(fd, buf, n, off); }
ssize_t Syscalls::Pwrite(int fd, const void* buf, std::size_t n, off_t off) {
  return ::pwrite(fd, buf, n, off);
}
int Syscalls::Fsync(int fd) { return ::fsync(fd); }
int Syscalls::Fdatasync(int fd) { return ::fdatasync(fd); }
int Syscalls::Ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
// Unlike its neighbours, posix_fallocate returns the error number itself and does not report
// through errno.
int Syscalls::Fallocate(int fd, off_t off, off_t len) { return ::posix_fallocate(fd, off, len); }
int Syscalls::Flock(int fd, int op) { return ::flock(fd, op); }
int Syscalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
// The mapping is shared and read-only: it shows what is written to the file, and a store through
// it faults.
void* Syscalls::Mmap(std::size_t len, int fd) { return ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0); }
int Syscalls::Munmap(void* addr, std::size_t len) { return ::munmap(addr, len); }
void Syscalls::Sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

// One instance for the whole process, created on first use. Files keep a reference to their
// Syscalls, so an object passed to Open must outlive the file.
Syscalls& RealSyscalls() {
  static Syscalls real;
  return real;
}

namespace {

base::Error sysErr(std::string_view call, int code) { return platform::SysError(call, "", code); }

// Calls fn (a system call returning -1 and errno on failure) again on EINTR
// at once, and on EAGAIN after a pause, within kAgainBudget.
template <class F>
auto retry(Syscalls& sys, F fn) {
  std::chrono::nanoseconds slept{0};
  std::chrono::nanoseconds pause = 1ms;
  for (;;) {
    auto r = fn();
    if (r >= 0) return r;
    // Read right after the call, because Sleep or any later call may overwrite errno.
    const int code = errno;
    // An interrupted call is repeated without a pause and does not count against the budget.
    if (code == EINTR) continue;
    if (code == EAGAIN && slept < kAgainBudget) {
      // Pauses run 1, 2, 4 ms and so on up to 64, then stay at 100 ms. The last one is cut to what
      // is left, so the pauses asked for never add up to more than kAgainBudget.
      const auto d = std::min(pause, std::chrono::nanoseconds(kAgainBudget) - slept);
      sys.Sleep(d);
      slept += d;
      pause = std::min<std::chrono::nanoseconds>(pause * 2, 100ms);
      errno = code;
      continue;
    }
    // Callers build their error from errno after retry returns, so it must hold the code of the
    // last attempt.
    errno = code;
    return r;
  }
}

class PosixFile final : public File {
 public:
  PosixFile(Syscalls& sys, int fd, std::string name) : sys_(sys), fd_(fd), name_(std::move(name)) {}

  // Closing fd_ also drops the flock taken on the data file, so only the side file is unlocked by
  // hand.
  ~PosixFile() override {
    std::lock_guard lock(lockMu_);
    if (lockFd_ >= 0) {
      retry(sys_, [&] { return sys_.Flock(lockFd_, LOCK_UN); });
      sys_.Close(lockFd_);
    }
    if (fd_ >= 0) sys_.Close(fd_);
  }

  base::Status Close() override {
    if (fd_ < 0) return base::Unexpected(wrapErr("file/close", name_, sysErr("close", EBADF)));
    const int fd = fd_;
    // Cleared before the call, so neither a second Close nor the destructor closes the same number
    // again.
    fd_ = -1;
    // The descriptor is gone after close(2) whatever it reports; retrying
    // could close a number another thread has just been given.
    if (sys_.Close(fd) != 0) return base::Unexpected(wrapErr("file/close", name_, sysErr("close", errno)));
    return {};
  }

  // The lock is exclusive whatever the caller asks for. It is taken on the side file first and on
  // the data file second, and lockFd_ is set only once both are held, so lockFd_ >= 0 means the
  // whole lock is owned.
  base::Status Lock(bool /*exclusive*/, bool blocking) override {
    std::lock_guard lock(lockMu_);
    if (lockFd_ >= 0) return lockError("file/lock", base::Error("file is already locked"));
    const std::string side = name_ + ".lock";
    const int fd = retry(sys_, [&] { return sys_.Open(side.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
    if (fd < 0) return lockError("file/lock", platform::SysError("open", side, errno));
    const int op = LOCK_EX | (blocking ? 0 : LOCK_NB);
    // EWOULDBLOCK is EAGAIN, which retry would wait on: only EINTR here.
    int r;
    do {
      r = sys_.Flock(fd, op);
    } while (r != 0 && errno == EINTR);
    // The data file is locked as well: a side file removed by hand would
    // otherwise let a second opener in.
    if (r == 0) {
      do {
        r = sys_.Flock(fd_, op);
      } while (r != 0 && errno == EINTR);
      if (r != 0) {
        // Unlocking the side file may overwrite errno, and the code is still needed below to tell
        // a busy lock from a real failure.
        const int code = errno;
        sys_.Flock(fd, LOCK_UN);
        errno = code;
      }
    }
    if (r != 0) {
      const int code = errno;
      sys_.Close(fd);
      if (code == EWOULDBLOCK) {
        return lockError("file/lock", base::Error("file can not be locked right now"));
      }
      return lockError("file/lock", sysErr("flock", code));
    }
    lockFd_ = fd;
    return {};
  }

  base::Status Unlock() override {
    std::lock_guard lock(lockMu_);
    if (lockFd_ < 0) return lockError("file/unlock", base::Error("file is not locked"));
    int r;
    do {
      r = sys_.Flock(lockFd_, LOCK_UN);
    } while (r != 0 && errno == EINTR);
    // On failure lockFd_ is kept, so the file still counts as locked and Unlock can be called
    // again.
    if (r != 0) return lockError("file/unlock", sysErr("flock", errno));
    // Closing the data file has released its lock already.
    if (fd_ >= 0) sys_.Flock(fd_, LOCK_UN);
    sys_.Close(lockFd_);
    lockFd_ = -1;
    return {};
  }

  base::Result<std::span<const std::byte>> MMap(std::size_t size) override {
    // A map of length 0 is refused by the system; one past the end would
    // fault on access instead of failing here.
    auto sz = Size();
    // Passed on as it is, since Size has already wrapped it with its own operation and the path.
    if (!sz) return base::Unexpected(sz.error());
    // A file of 4096 bytes can be mapped with a size of 1 to 4096; 0 and 4097 give EINVAL without
    // reaching mmap.
    if (size == 0 || size > static_cast<std::uint64_t>(*sz)) {
      return base::Unexpected(wrapErr("file/mmap", name_, sysErr("mmap", EINVAL)));
    }
    void* p = sys_.Mmap(size, fd_);
    if (p == MAP_FAILED) return base::Unexpected(wrapErr("file/mmap", name_, sysErr("mmap", errno)));
    return std::span<const std::byte>(static_cast<const std::byte*>(p), size);
  }

  base::Status MUnmap(std::span<const std::byte> mapped) override {
    // munmap refuses a length of 0, so an empty span is accepted here as nothing to do.
    if (mapped.empty()) return {};
    if (sys_.Munmap(const_cast<std::byte*>(mapped.data()), mapped.size()) != 0) {
      return base::Unexpected(wrapErr("file/munmap", name_, sysErr("munmap", errno)));
    }
    return {};
  }

  const std::string& Name() const override { return name_; }

  // pread may return less than asked, so the loop goes on until the buffer is full or the file
  // ends. If 1000 bytes remain and 4096 are wanted, the first call gives 1000, the next 0, and the
  // result is 1000 with EOF. An empty buffer makes no system call and succeeds.
  base::IoResult ReadAt(std::span<std::byte> buf, std::int64_t off) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t r = retry(sys_, [&] {
        return sys_.Pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off) + done);
      });
      if (r < 0) return {done, wrapErr("file/read", name_, sysErr("pread", errno))};
      if (r == 0) return {done, base::ErrEOF()};
      done += static_cast<std::size_t>(r);
    }
    return {done, std::nullopt};
  }

  base::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t r = retry(sys_, [&] {
        return sys_.Pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off) + done);
      });
      // done tells the caller how many bytes were written before the failure; those bytes are not
      // undone.
      if (r < 0) return {done, wrapErr("file/write", name_, sysErr("pwrite", errno))};
      // No progress and no error: give up rather than spin.
      if (r == 0) {
        return {done, wrapErr("file/write", name_,
                              base::Error("pwrite wrote no bytes", sysErr("", EIO)))};
      }
      done += static_cast<std::size_t>(r);
    }
    return {done, std::nullopt};
  }

  base::Result<std::int64_t> Size() override {
    struct stat st {};
    if (sys_.Fstat(fd_, &st) != 0) return base::Unexpected(wrapErr("file/stat", name_, sysErr("fstat", errno)));
    return static_cast<std::int64_t>(st.st_size);
  }

  base::Status Sync(SyncFlag flag) override {
    // fdatasync may skip metadata that is not needed to read the data back, such as the
    // modification time; fsync writes that too.
    const int r = retry(sys_, [&] { return flag == SyncFlag::SyncDataOnly ? sys_.Fdatasync(fd_) : sys_.Fsync(fd_); });
    if (r != 0) {
      return base::Unexpected(
          wrapErr("file/sync", name_, sysErr(flag == SyncFlag::SyncDataOnly ? "fdatasync" : "fsync", errno)));
    }
    return {};
  }

  base::Status Truncate(std::int64_t size) override {
    if (retry(sys_, [&] { return sys_.Ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
      return base::Unexpected(wrapErr("file/truncate", name_, sysErr("ftruncate", errno)));
    }
    return {};
  }

  // Reserves the range from 0 to size, which extends a shorter file and leaves a longer one at its
  // length.
  base::Status Allocate(std::int64_t size) override {
    if (size <= 0) return {};
    int code;
    // Does not use retry, which takes any result of 0 or more as success and would hide the
    // positive error numbers returned here.
    do {
      code = sys_.Fallocate(fd_, 0, static_cast<off_t>(size));
    } while (code == EINTR);
    if (code != 0) return base::Unexpected(wrapErr("file/allocate", name_, sysErr("posix_fallocate", code)));
    return {};
  }

 private:
  // Sets the kind directly rather than deriving it from errno, so that even a side file that
  // cannot be opened for lack of permission is reported as ErrLockFailed.
  base::Status lockError(const char* op, base::Error err) const {
    return base::Unexpected(
        MakeError({.op = op, .kind = Kind::ErrLockFailed, .path = name_, .err = std::move(err)}));
  }

  Syscalls& sys_;
  int fd_;
  const std::string name_;
  std::mutex lockMu_;  // guards lockFd_
  int lockFd_ = -1;
};

}  // namespace

base::Result<std::unique_ptr<File>> Open(const std::string& path, mode_t mode, Syscalls* sys) {
  Syscalls& s = sys ? *sys : RealSyscalls();
  if (mode == 0) mode = 0600;
  // Keeps only the permission bits and removes write access for group and others: 0666 becomes
  // 0644. A mode of 0 has become 0600 before this.
  mode = (mode & 0777) & ~mode_t{0022};
  const int fd = retry(s, [&] { return s.Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode); });
  if (fd < 0) return base::Unexpected(wrapErr("file/open", path, sysErr("", errno)));
  return std::unique_ptr<File>(std::make_unique<PosixFile>(s, fd, path));
}

// Syncs the directory that holds path, which is what makes a newly created or renamed entry in it
// survive a crash; syncing the file alone does not guarantee that.
base::Status SyncDir(const std::string& path, Syscalls* sys) {
  Syscalls& s = sys ? *sys : RealSyscalls();
  const auto slash = path.rfind('/');
  // "a/b/db" gives "a/b", "/db" gives "/", and a bare "db" gives the current directory.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = retry(s, [&] { return s.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return base::Unexpected(wrapErr("file/sync-dir", dir, sysErr("open", errno)));
  const int r = retry(s, [&] { return s.Fsync(fd); });
  // Saved before Close, which may change errno. It is used only when r reports a failure.
  const int code = errno;
  s.Close(fd);
  if (r != 0) return base::Unexpected(wrapErr("file/sync-dir", dir, sysErr("fsync", code)));
  return {};
}

}  // namespace pagevault::vfs
