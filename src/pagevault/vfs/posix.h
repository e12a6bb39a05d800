#pragma once

// The file layer on a POSIX system: the data file opened O_CLOEXEC, the side
// lock "<path>.lock" (0600) and then the data file itself taken with
// flock(2), a MAP_SHARED read-only map,
// pread/pwrite, fdatasync/fsync and posix_fallocate.
//
// flock, not fcntl locks: an fcntl lock belongs to the process, so a second
// opener in the same process would not wait, and closing any descriptor of
// the file would drop it. The side file is never unlinked, or a waiting
// opener and a new one could lock two different inodes.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "pagevault/vfs/vfs.h"

namespace pagevault::vfs {

// The system calls the POSIX file makes, as a seam: tests override single
// calls to inject failures. Each returns as the system call does (-1 and
// errno; Fallocate the error number).
class Syscalls {
 public:
  virtual ~Syscalls() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual ssize_t Pread(int fd, void* buf, std::size_t n, off_t off);
  virtual ssize_t Pwrite(int fd, const void* buf, std::size_t n, off_t off);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  virtual int Ftruncate(int fd, off_t size);
  virtual int Fallocate(int fd, off_t off, off_t len);
  virtual int Flock(int fd, int op);
  virtual int Fstat(int fd, struct stat* st);
  virtual void* Mmap(std::size_t len, int fd);
  virtual int Munmap(void* addr, std::size_t len);
  // The pause before an EAGAIN is retried.
  virtual void Sleep(std::chrono::nanoseconds d);
};

Syscalls& RealSyscalls();

// How long EAGAIN is retried, in all, before it is returned; the pause
// starts at 1 ms and doubles up to 100 ms.
inline constexpr std::chrono::milliseconds kAgainBudget{1000};

// Opens path for reading and writing, creating it when missing with mode
// (0 = 0600), never group- or world-writable. sys (not owned) must outlive
// the file; null means the real calls.
base::Result<std::unique_ptr<File>> Open(const std::string& path, mode_t mode, Syscalls* sys = nullptr);

// fsyncs the directory that holds path, so that a new directory entry
// survives a power cut.
base::Status SyncDir(const std::string& path, Syscalls* sys = nullptr);

}  // namespace pagevault::vfs
