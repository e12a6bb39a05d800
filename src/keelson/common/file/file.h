#pragma once

// File operations the agent shares: file identity, opening a log file for
// reading without hindering its writer, telling whether an open file was
// deleted, and replacing a file atomically.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/record.h"

namespace keelson::common::file {

// Identity of a file on its volume; two identities denote the same file when
// all three numbers are equal.
struct StateOS {
  std::uint64_t IdxHi = 0;
  std::uint64_t IdxLo = 0;
  std::uint64_t Vol = 0;

  bool IsSame(const StateOS& other) const {
    return IdxHi == other.IdxHi && IdxLo == other.IdxLo && Vol == other.Vol;
  }
  // "hi-lo-vol" in decimal.
  std::string String() const;
  friend bool operator==(const StateOS&, const StateOS&) = default;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("IdxHi", &StateOS::IdxHi).Config("idxhi").Wire("idxhi"),
        base::Field("IdxLo", &StateOS::IdxLo).Config("idxlo").Wire("idxlo"),
        base::Field("Vol", &StateOS::Vol).Config("vol").Wire("vol"),
    };
  }
};

StateOS GetOSState(const struct stat& info);
// All zero when the path can't be statted.
StateOS GetOSStateOfPath(const std::string& path);

// An open file descriptor with the name it was opened by; closed on
// destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Bytes read (0 at end of file).
  base::Result<std::size_t> Read(std::span<char> buf);
  base::Result<struct stat> Stat() const;
  base::Status Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens path for reading; the writer may still rename or delete it. Never
// blocks: a FIFO or a device is opened non-blocking, for the caller to
// refuse after a look at File::Stat.
base::Result<File> ReadOpen(const std::string& path);

// True when the open file has been deleted or its state can't be read;
// false for a file that isn't open.
bool IsRemoved(const File& f);

// Makes the open file the process's standard error.
base::Status RedirectStandardError(const File& to_file);

// Opens path for reading when it is a regular file; nullopt when there is no
// such file. Opened without blocking, so that a FIFO or a device put in its
// place is refused rather than left to hold the caller.
base::Result<std::optional<File>> OpenRegularFile(const std::string& path);
// The rest of f, refused when it is longer than max bytes.
base::Result<std::string> ReadAtMost(File& f, std::size_t max);
// Both: the content of a regular file of at most max bytes.
base::Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t max);

// Whether SafeFileRotate keeps the replaced content as path + ".old". Files
// holding secrets pass kNo.
enum class KeepOld { kNo, kYes };

class Logger;

// Replaces path by tempfile (written in the same directory) so that path is
// never missing: the new content is synced, the old one optionally linked to
// ".old", the temporary file renamed over path and the directory synced.
// Failing to sync is the failure of the whole; failing to keep or remove the
// ".old" copy costs only that copy and is a warning to log (when given one),
// unless there was nothing to keep or remove.
base::Status SafeFileRotate(const std::string& path, const std::string& tempfile, KeepOld keep_old,
                            Logger* log = nullptr);

}  // namespace keelson::common::file
