#pragma once

// An in-memory File for tests and fuzzing: its bytes live in one buffer of a
// fixed capacity, so a map of them never moves; growing past the capacity
// fails with ENOSPC, like a full disk.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pagevault/vfs/vfs.h"

namespace pagevault::vfs {

class MemFile final : public File {
 public:
  MemFile(std::string name, std::size_t capacity, std::vector<std::byte> initial = {});

  base::Status Close() override;
  base::Status Lock(bool exclusive, bool blocking) override;
  base::Result<std::span<const std::byte>> MMap(std::size_t size) override;
  base::Status MUnmap(std::span<const std::byte> mapped) override;
  const std::string& Name() const override { return name_; }
  base::IoResult ReadAt(std::span<std::byte> buf, std::int64_t off) override;
  base::Result<std::int64_t> Size() override;
  base::Status Sync(SyncFlag flag) override;
  base::Status Truncate(std::int64_t size) override;
  base::Status Unlock() override;
  base::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override;
  base::Status Allocate(std::int64_t size) override;

  // A copy of the contents.
  std::vector<std::byte> Bytes() const;
  int Syncs() const;

 private:
  base::Status resize(const char* op, std::int64_t size);

  const std::string name_;
  mutable std::mutex mu_;
  std::vector<std::byte> data_;
  bool locked_ = false;
  bool closed_ = false;
  int syncs_ = 0;
};

}  // namespace pagevault::vfs
