#pragma once

// An exclusive lock on a directory for the life of the process: a lock file
// in it, locked with flock(2) and holding the holder's PID, so that a second
// process on the same directory learns who has it.

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

class DirLock {
 public:
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<DirLock>> LockDir(const std::string& dir, const std::string& name);
  DirLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

// Takes the lock file name in dir (made 0640 when missing; a link in its
// place is not followed) without waiting. When another process holds it the
// error names the directory and, when the file tells it, the holder's PID.
// The lock goes with the DirLock, and with the process.
base::Result<std::unique_ptr<DirLock>> LockDir(const std::string& dir, const std::string& name);

// The PID a lock file records; 0 when it records none.
pid_t LockHolder(const std::string& path);

}  // namespace platform
