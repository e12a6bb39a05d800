#pragma once

// The bottom of a harvester's reader chain: the sources a harvester opens
// (a log file or standard input) and the byte readers over them. Log reads
// forward, waits with a growing back-off at the end of the data and decides
// when the file is to be given up; ReverseReader serves the line-position
// reader of the object-storage mode, which scans the unread part backwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "keelson/common/backoff/backoff.h"
#include "keelson/common/file/file.h"
#include "keelson/reader/readfile/line_position_reader.h"
#include "marram/harvester/harvester.h"
#include "marram/input/log/config.h"

namespace marram::input::log {

// A source over an open descriptor, which the readers may seek.
class FileSource : public harvester::Source {
 public:
  explicit FileSource(keelson::common::file::File f) : file_(std::move(f)) {}
  FileSource(FileSource&&) = delete;
  base::Status Close() override { return file_.Close(); }
  std::string Name() const override { return file_.Name(); }
  base::Result<std::size_t> Read(std::span<char> buf) override { return file_.Read(buf); }
  base::Result<struct stat> Stat() const override { return file_.Stat(); }
  // Removed, told from a fresh Stat of the source where that can tell it.
  virtual bool RemovedGiven(const struct stat& st) const {
    static_cast<void>(st);
    return Removed();
  }
  int Fd() const { return file_.Fd(); }
  // Only for descriptors that can seek.
  base::Result<std::int64_t> Seek(std::int64_t offset, base::Whence whence);
  bool CanSeek() const;
  // The source as the encodings and line readers see it.
  base::SeekableByteSource& Bytes() { return bytes_; }

 protected:
  const keelson::common::file::File& file() const { return file_; }

 private:
  class ByteView final : public base::SeekableByteSource {
   public:
    explicit ByteView(FileSource& s) : s_(s) {}
    base::IoResult Read(std::span<char> block) override;
    bool Seekable() const override { return s_.CanSeek(); }
    base::Result<std::int64_t> Seek(std::int64_t offset, base::Whence whence) override {
      return s_.Seek(offset, whence);
    }

   private:
    FileSource& s_;
  };
  keelson::common::file::File file_;
  ByteView bytes_{*this};
};

class File final : public FileSource {
 public:
  using FileSource::FileSource;
  bool Continuable() const override { return true; }
  bool HasState() const override { return true; }
  bool Removed() const override;
  bool RemovedGiven(const struct stat& st) const override { return st.st_nlink == 0; }
};

// Standard input, or any pipe.
class Pipe final : public FileSource {
 public:
  using FileSource::FileSource;
  base::Status Close() override;
  bool Continuable() const override { return false; }
  bool HasState() const override { return false; }
  bool Removed() const override { return false; }
};

using Sleeper = keelson::common::backoff::Sleeper;

class Log final : public base::ByteSource {
 public:
  // Fills block; at the end of the data it waits (back-off) unless a close
  // condition gives an error. ErrClosed once Close was called.
  base::IoResult Read(std::span<char> block) override;
  // Ends a wait in progress; thread-safe.
  void Close() { done_.request_stop(); }
  std::int64_t Offset() const { return offset_; }
  // Called on the reading thread whenever the data has run out and the
  // reader is about to wait for more. Set before the first Read.
  void SetIdle(std::function<void()> f) { idle_ = std::move(f); }

 private:
  friend base::Result<std::unique_ptr<Log>> NewLog(FileSource& fs, const LogConfig& config, Sleeper sleeper);
  Log(FileSource& fs, const LogConfig& config, Sleeper sleeper)
      : fs_(fs), config_(config), backoff_(config.Backoff), sleeper_(std::move(sleeper)) {}
  // known: the source's stat, taken just now.
  std::optional<base::Error> errorChecks(const base::Error& err, const struct stat* known = nullptr);
  void wait();

  FileSource& fs_;
  std::int64_t offset_ = 0;
  LogConfig config_;
  std::chrono::steady_clock::time_point lastTimeRead_ = std::chrono::steady_clock::now();
  Duration backoff_;
  std::stop_source done_;
  Sleeper sleeper_;
  std::function<void()> idle_;
  // A wait has passed since the last read.
  bool waited_ = false;
};

// sleeper stands in for the waits in tests.
base::Result<std::unique_ptr<Log>> NewLog(FileSource& fs, const LogConfig& config,
                                          Sleeper sleeper = keelson::common::backoff::SleepFor);

class ReverseReader final : public keelson::reader::readfile::OffsetReader {
 public:
  keelson::reader::readfile::OffsetRead Read(std::span<char> block, std::int64_t distance) override;
  void UpdateOffset(std::int64_t position) override { offset_ = position; }
  void Close() { done_.request_stop(); }
  std::int64_t Offset() const { return offset_; }

 private:
  friend base::Result<std::unique_ptr<ReverseReader>> NewReverseReader(FileSource& fs, const LogConfig& config,
                                                                       Sleeper sleeper);
  ReverseReader(FileSource& fs, const LogConfig& config, Sleeper sleeper)
      : fs_(fs), config_(config), sleeper_(std::move(sleeper)) {}
  keelson::reader::readfile::OffsetRead check(std::int64_t position, std::size_t filled,
                                              const std::optional<base::Error>& err);
  void wait();

  FileSource& fs_;
  std::int64_t offset_ = 0;
  std::int64_t availSize_ = 0;
  LogConfig config_;
  std::chrono::steady_clock::time_point lastReadTime_ = std::chrono::steady_clock::now();
  std::stop_source done_;
  Sleeper sleeper_;
};

// "can not seek for: %+v" for a source that cannot seek.
base::Result<std::unique_ptr<ReverseReader>> NewReverseReader(
    FileSource& fs, const LogConfig& config, Sleeper sleeper = keelson::common::backoff::SleepFor);

// Whether the source was modified within realTimeModDuration.
bool judgeIsRealTimeFile(const FileSource& fs);

}  // namespace marram::input::log
