#pragma once

// Rotator: a writer that appends to one file and rotates it by size and,
// when configured, by calendar period or fixed interval, keeping a bounded
// number of backups. It carries the agent's own log files, unbuffered so
// that a line is in the file when Write returns, and the file output,
// buffered so that a batch of events is one write(2).

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/value.h"

namespace keelson::common::file {

inline constexpr std::uint64_t MaxBackupsLimit = 1024;

// Receives the rotator's debug lines and the warnings of SafeFileRotate;
// the framework's logger adapts to it.
class Logger {
 public:
  using KeyValues = std::vector<std::pair<std::string, base::Value>>;
  virtual ~Logger() = default;
  virtual void Debugw(std::string_view msg, const KeyValues& kv) = 0;
  virtual void Warnw(std::string_view msg, const KeyValues& kv) {
    (void)msg;
    (void)kv;
  }
};

// Source of the current time; the interval logic takes every time from it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Timestamp Now() const = 0;
};
// The system's local time.
std::shared_ptr<Clock> RealClock();

enum RotateReason : std::uint32_t {
  rotateReasonInitializing = 1,
  rotateReasonFileSize = 2,
  rotateReasonManualTrigger = 3,
  rotateReasonTimeInterval = 4,
};
std::string_view RotateReasonName(std::uint32_t reason);

// Decides when a period ends and how interval backups are named.
class IntervalRotator {
 public:
  enum class Period { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kYear, kArbitrary };

  // interval must be at least one second; it is cut to whole seconds.
  IntervalRotator(std::chrono::nanoseconds interval, std::shared_ptr<Clock> clock);

  // Is the clock's current time in another period than the last rotation?
  // True until the first rotation.
  bool NewInterval() const;
  // Records the clock's current time as the last rotation.
  void Rotate();
  // "<filename>-<period>-": the period of the last rotation or, before the
  // first one, of mod_time.
  std::string LogPrefix(std::string_view filename, const base::Timestamp& mod_time) const;
  // Whether name (without directory) is one this rotator gives backups of
  // base_name: "<base>-<period of this interval's shape>-<digits>".
  bool IsIntervalBackup(std::string_view base_name, std::string_view name) const;

  std::chrono::seconds interval() const { return interval_; }
  Period period() const { return period_; }
  const std::optional<base::Timestamp>& last_rotate() const { return last_rotate_; }

 private:
  std::string FormatPeriod(const base::Timestamp& t) const;

  std::chrono::seconds interval_;
  Period period_;
  std::optional<base::Timestamp> last_rotate_;
  std::shared_ptr<Clock> clock_;
};

// Sort key of a backup name: the text before its trailing digits, then the
// number as 20 digits; "" for names without a number or one beyond 64 bits.
std::string OrderIntervalLogs(std::string_view filename);
void SortIntervalLogs(std::vector<std::string>& names);

struct IntervalLogIndexResult {
  std::uint64_t index;
  std::size_t position;  // where the digits begin
};
base::Result<IntervalLogIndexResult> IntervalLogIndex(std::string_view filename);

// Settings of a rotator; options change them before they are validated.
struct RotatorSettings {
  std::uint64_t max_size_bytes = 10 * 1024 * 1024;
  std::uint64_t max_backups = 7;
  std::uint32_t permissions = 0600;
  std::shared_ptr<Logger> log;
  std::chrono::nanoseconds interval{0};
  bool rotate_on_startup = true;
  bool redirect_stderr = false;
  std::shared_ptr<Clock> clock;
  std::size_t buffer_limit = 0;  // 0: unbuffered
};
using RotatorOption = std::function<void(RotatorSettings&)>;

// The mode a rotator gives the files it creates: the permissions within
// 0640, whatever the umask; directories it makes get at most 0750.
std::uint32_t CreatedFileMode(std::uint32_t permissions);

RotatorOption WithLogger(std::shared_ptr<Logger> l);
RotatorOption MaxSizeBytes(std::uint64_t n);
RotatorOption MaxBackups(std::uint64_t n);
RotatorOption Permissions(std::uint32_t mode);
RotatorOption Interval(std::chrono::nanoseconds d);
RotatorOption RotateOnStartup(bool b);
RotatorOption RedirectStderr(bool redirect);
// The interval logic's time source (the system's local time by default).
RotatorOption WithClock(std::shared_ptr<Clock> clock);
// Gathers writes in a buffer of up to limit bytes that Flush writes out;
// see Rotator.
RotatorOption BufferWrites(std::size_t limit = base::kWriteBufferLimit);

// With BufferWrites, Write appends to the buffer and the file sees the
// buffered bytes at Flush, Sync, Rotate and Close, before a rotation (so
// every byte lands in the file it would have landed in unbuffered), and when
// the buffer would pass its limit. Sizes that decide rotation count the
// buffered bytes. A failed write of buffered bytes loses them and sticks:
// every later Write fails with it until Flush, Sync, Rotate or Close reports
// it, so the bytes lost are the last ones Write took.
class Rotator {
 public:
  ~Rotator();
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;

  // Writes data whole into the active file (or the buffer), rotating first
  // when needed.
  base::Result<std::size_t> Write(std::string_view data);
  // Opens the active file now, as the first Write would; nothing when one
  // is open.
  base::Status Open();
  // Writes data, which may be larger than the maximum size, into a file of
  // its own: what is buffered is written out, a non-empty active file is
  // rotated away before data and the file that holds data after it. For
  // writers whose records may pass the maximum size (the file output); the
  // agent's own logs never use it.
  base::Result<std::size_t> WriteAlone(std::string_view data);
  // Writes and WriteAlones of a run of records (a batch's) under one lock;
  // every other call waits until the run ends.
  class Run {
   public:
    base::Result<std::size_t> Write(std::string_view data) { return r_->writeLocked(data); }
    base::Result<std::size_t> WriteAlone(std::string_view data) { return r_->writeAloneLocked(data); }

   private:
    friend class Rotator;
    explicit Run(Rotator& r) : r_(&r), lock_(r.mu_) {}
    Rotator* r_;
    std::unique_lock<std::mutex> lock_;
  };
  Run Begin() { return Run(*this); }
  // Writes the buffer out.
  base::Status Flush();
  // Flushes, then the active file to disk.
  base::Status Sync();
  // Flushes and rotates now ("manual trigger"); leaves no file open.
  base::Status Rotate();
  // Flushes and closes the active file.
  base::Status Close();
  // Whether the active file has lost its last name (it or its directory
  // was removed): what was written to it since is gone with it. False when
  // no file is open.
  base::Result<bool> ActiveRemoved() const;
  // Closes the active file (what is buffered goes to it first) and opens
  // the file again as a first write would, making its directories.
  base::Status Reopen();

  const std::string& filename() const { return filename_; }
  // Mode of the directories it creates.
  mode_t DirMode() const;
  // Bytes that reached files since the rotator was made.
  std::uint64_t Written() const;

 private:
  friend base::Result<std::unique_ptr<Rotator>> NewFileRotator(std::string, const std::vector<RotatorOption>&);
  Rotator(std::string filename, RotatorSettings s);

  class FileSink;
  base::Result<std::size_t> writeLocked(std::string_view data);
  base::Result<std::size_t> writeAloneLocked(std::string_view data);
  base::IoResult WriteFile(std::string_view data);
  std::uint64_t Size() const;
  base::Status ReportFlush();
  std::string BackupName(std::uint64_t n) const;
  base::Status MakeDir() const;
  base::Status OpenNew();
  base::Status OpenFile();
  base::Status AppendToFile();
  base::Status UseFile(int fd);
  base::Status CloseFile();
  base::Status RotateLocked(std::uint32_t reason);
  base::Status RotateBySize(std::uint32_t reason);
  base::Status RotateByInterval(std::uint32_t reason);
  base::Status PurgeOldSizedBackups();
  base::Status PurgeOldIntervalBackups();
  void LogRotating(std::uint32_t reason);

  std::string filename_;
  RotatorSettings s_;
  std::unique_ptr<IntervalRotator> interval_rotator_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes written to the active file
  std::uint64_t written_ = 0;
  timespec last_taken_{};  // when Write last took bytes for the active file, while that names a backup
  std::unique_ptr<FileSink> sink_;
  std::optional<base::BufferedSink> buf_;
  mutable std::mutex mu_;
};

// Makes a rotator; no file is opened yet.
base::Result<std::unique_ptr<Rotator>> NewFileRotator(std::string filename,
                                                      const std::vector<RotatorOption>& options = {});

}  // namespace keelson::common::file
