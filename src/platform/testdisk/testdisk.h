#pragma once

// A new ext4 filesystem of a test's own, for what only a real disk
// filesystem does: handing a freed inode to the next new file, birth times.
// No other process creates files on it, so what the test sees depends on
// the test alone. It sits on a loop device mounted in a mount namespace the
// process enters before main, so it is gone with the process however the
// test ends. That needs root; without it Make says why, and the caller falls
// back to a shared disk with retries.

#include <memory>
#include <string>

#include "base/error.h"

namespace platform::testdisk {

class Disk {
 public:
  // Makes and mounts a filesystem of size bytes on a new directory under
  // parent (which must exist).
  static base::Result<std::unique_ptr<Disk>> Make(const std::string& parent, long size = 16 << 20);

  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  // Unmounts it (lazily, should a file on it still be open) and removes the
  // directory.
  ~Disk();

  // Where the filesystem is mounted; it holds lost+found only.
  const std::string& Dir() const { return dir_; }

 private:
  explicit Disk(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace platform::testdisk
