#pragma once

// An open operating-system file carried as a value inside an event (under
// "@metadata.file" when an output ships sections of the file itself).

#include <mutex>
#include <optional>
#include <string>

#include "base/value.h"

namespace keelson::common::file {

// Shared by every copy of the event that carries it. Close is idempotent and
// safe from any thread: a second close never reaches a reused descriptor.
class FileHandle final : public base::Object {
 public:
  FileHandle(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FileHandle() override;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  const std::string& Name() const { return name_; }
  // -1 once closed.
  int Fd() const;
  bool IsOpen() const { return Fd() >= 0; }
  // A descriptor of its own for the same open file (close-on-exec), taken
  // under the handle's lock so a concurrent Close cannot hand over a reused
  // number; -1 once closed or when dup fails (errno set).
  int Dup() const;
  // True when this call closed the descriptor.
  bool Close() const;

  std::string TypeName() const override { return "file.FileHandle"; }
  std::optional<std::string> Text() const override { return name_; }

 private:
  mutable std::mutex mu_;
  mutable int fd_;
  const std::string name_;
};

// The handle inside v, or null when v holds anything else.
const FileHandle* AsFileHandle(const base::Value& v);

}  // namespace keelson::common::file
