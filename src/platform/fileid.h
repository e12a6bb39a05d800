#pragma once

// File identity and open-file state. The identity triple keeps the shape of
// a by-handle file index (two 32-bit halves and a volume number); here it
// comes from stat().

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace platform {

struct FileIdentity {
  std::uint64_t idx_hi = 0;
  std::uint64_t idx_lo = 0;
  std::uint64_t vol = 0;
};

FileIdentity IdentityOf(const struct stat& st);
// All zero when the path cannot be statted.
FileIdentity IdentityOfPath(const char* path);
// All zero when the descriptor cannot be statted.
FileIdentity IdentityOfFd(int fd);

// stat() of path, following links, and the file's birth time in nanoseconds
// since the epoch where the filesystem records one (absent otherwise).
// Returns 0, or -1 with errno set as stat() does.
// With follow false, a symbolic link is described itself (as lstat does).
int StatWithBirth(const char* path, struct stat* st, std::optional<std::int64_t>* birth_nanos, bool follow = true);
// The same for path relative to the directory open as dir_fd (AT_FDCWD for
// the working directory): a scan of one directory walks its path once.
int StatWithBirthAt(int dir_fd, const char* path, struct stat* st, std::optional<std::int64_t>* birth_nanos,
                    bool follow = true);

// True when the open file's last name is gone (or its state can't be read);
// false for fd < 0.
bool IsRemovedFd(int fd);

// Makes fd the process's standard error.
base::Status RedirectStandardError(int fd);

}  // namespace platform
