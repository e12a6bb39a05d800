/*
 * Writes data to one active file and moves that file aside to a backup when a size limit or a new
 * time interval calls for it. Public methods take the mutex and pass on to helpers that expect it
 * held, as locking it twice in one thread would block. A write opens the file when fd_ is -1,
 * rotates first where needed, and then reaches the file directly or through a buffer whose sink
 * leads back to WriteFile. A rotation closes the file, renames it, removes surplus backups and
 * leaves fd_ at -1, so the file must be opened again before the next byte. Buffered bytes are
 * flushed ahead of that, so they land in the file they were counted for.
 */
#include "keelson/common/file/rotator.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "platform/fileid.h"
#include "platform/fs.h"
#include "platform/syserror.h"

namespace keelson::common::file {
namespace {

using platform::SysError;

constexpr std::int64_t kNanos = 1'000'000'000;

base::Error Wrap(std::string context, base::Error cause) { return base::Error(std::move(context), std::move(cause)); }

base::Timestamp LocalTime(const timespec& ts) {
  const time_t secs = ts.tv_sec;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return base::Timestamp{static_cast<std::int64_t>(ts.tv_sec) * kNanos + ts.tv_nsec,
                         static_cast<std::int32_t>(tm.tm_gmtoff)};
}

base::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Unexpected(SysError("open", dir, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Accepts the base name, a dot and at least one digit with nothing after: for "app", "app.3"
// counts, while "app." and "app.3x" do not.
bool IsSizeBackup(std::string_view base_name, std::string_view name) {
  if (!name.starts_with(base_name) || name.size() < base_name.size() + 2 || name[base_name.size()] != '.') {
    return false;
  }
  for (char c : name.substr(base_name.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

RotatorOption WithLogger(std::shared_ptr<Logger> l) {
  return [l = std::move(l)](RotatorSettings& s) { s.log = l; };
}
RotatorOption MaxSizeBytes(std::uint64_t n) {
  return [n](RotatorSettings& s) { s.max_size_bytes = n; };
}
RotatorOption MaxBackups(std::uint64_t n) {
  return [n](RotatorSettings& s) { s.max_backups = n; };
}
RotatorOption Permissions(std::uint32_t mode) {
  return [mode](RotatorSettings& s) { s.permissions = mode; };
}
RotatorOption Interval(std::chrono::nanoseconds d) {
  return [d](RotatorSettings& s) { s.interval = d; };
}
RotatorOption RotateOnStartup(bool b) {
  return [b](RotatorSettings& s) { s.rotate_on_startup = b; };
}
RotatorOption RedirectStderr(bool redirect) {
  return [redirect](RotatorSettings& s) { s.redirect_stderr = redirect; };
}
RotatorOption WithClock(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)](RotatorSettings& s) { s.clock = clock; };
}
RotatorOption BufferWrites(std::size_t limit) {
  return [limit](RotatorSettings& s) { s.buffer_limit = limit; };
}

// Where the buffer goes: the active file.
class Rotator::FileSink final : public base::ByteSink {
 public:
  explicit FileSink(Rotator& r) : r_(r) {}
  // Takes no lock, since the methods that fill or flush the buffer hold the mutex already.
  base::IoResult Write(std::string_view b) override { return r_.WriteFile(b); }

 private:
  Rotator& r_;
};

// Checks the settings and builds the rotator without touching the active file, which is opened by
// the first write or by Open.
base::Result<std::unique_ptr<Rotator>> NewFileRotator(std::string filename,
                                                      const std::vector<RotatorOption>& options) {
  RotatorSettings s;
  // Options are applied in the order given, so a later one overrides an earlier one for the same
  // setting.
  for (const auto& opt : options) opt(s);
  if (s.max_size_bytes == 0) return base::Unexpected("file rotator max file size must be greater than 0");
  if (s.max_backups > MaxBackupsLimit) {
    return base::Unexpected(base::Errorf("file rotator max backups %d is greater than the limit of %v",
                                         s.max_backups, MaxBackupsLimit));
  }
  // Leaves just the read, write and execute bits; the set-id and sticky bits are refused.
  if (s.permissions > 0777) {
    return base::Unexpected(base::Errorf("file rotator permissions mask of %o is invalid", s.permissions));
  }
  // Zero means no rotation by time and is therefore let through.
  if (s.interval != std::chrono::nanoseconds::zero() && s.interval < std::chrono::seconds(1)) {
    return base::Unexpected("the minimum time interval for log rotation is 1 second");
  }
  std::unique_ptr<Rotator> r(new Rotator(std::move(filename), std::move(s)));
  if (r->s_.log) {
    r->s_.log->Debugw("Initialized file rotator",
                      {{"filename", r->filename_},
                       {"max_size_bytes", r->s_.max_size_bytes},
                       {"max_backups", r->s_.max_backups},
                       {"permissions", base::Sprintf("%#o", r->s_.permissions)},
                       {"interval", base::Sprintf("%v", r->s_.interval)}});
  }
  return r;
}

Rotator::Rotator(std::string filename, RotatorSettings s) : filename_(std::move(filename)), s_(std::move(s)) {
  if (s_.interval != std::chrono::nanoseconds::zero()) {
    interval_rotator_ = std::make_unique<IntervalRotator>(s_.interval, s_.clock);
  }
  // The buffer keeps working through the sink, so the sink is made first. With a limit of 0 there
  // is no buffer and writes go straight to the file.
  if (s_.buffer_limit > 0) {
    sink_ = std::make_unique<FileSink>(*this);
    buf_.emplace(*sink_, s_.buffer_limit);
  }
}

// Takes no lock, so no other thread may still be using the rotator. A failed flush goes unreported
// here; a caller that wants to know calls Close first.
Rotator::~Rotator() {
  if (fd_ < 0) return;
  if (buf_) (void)buf_->Flush();
  ::close(fd_);
}

std::uint64_t Rotator::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

// Counts buffered bytes as if they were written, so that the size limit holds for what the file
// will contain after a flush. Call it with the mutex held.
std::uint64_t Rotator::Size() const { return size_ + (buf_ ? buf_->Buffered() : 0); }

// Anyone with some access to the file gets read and search access to its directory, but no write
// access: 0600 gives 0700, 0640 gives 0750 and 0644 gives 0755, before the platform's own
// adjustment.
mode_t Rotator::DirMode() const {
  mode_t mode = 0700;
  if (s_.permissions & 0070) mode |= 0050;
  if (s_.permissions & 0007) mode |= 0005;
  return platform::DirMode(mode);
}

std::uint32_t CreatedFileMode(std::uint32_t permissions) {
  return static_cast<std::uint32_t>(platform::FileMode(static_cast<mode_t>(permissions)));
}

// Number 0 is the active file itself, which lets RotateBySize treat it as the first link of the
// chain.
std::string Rotator::BackupName(std::uint64_t n) const {
  if (n == 0) return filename_;
  return filename_ + "." + std::to_string(n);
}

base::Result<std::size_t> Rotator::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return writeLocked(data);
}

base::Result<std::size_t> Rotator::writeLocked(std::string_view data) {
  // Refused before anything is opened or rotated, because no rotation could make room for it. Data
  // of exactly the maximum size is accepted.
  if (data.size() > s_.max_size_bytes) {
    return base::Unexpected(base::Errorf("data size (%d bytes) is greater than the max file size (%d bytes)",
                                         data.size(), s_.max_size_bytes));
  }
  std::uint32_t reason = 0;
  if (fd_ < 0) {
    if (auto st = OpenNew(); !st) return base::Unexpected(st.error());
  } else if (interval_rotator_ && interval_rotator_->NewInterval()) {
    reason = rotateReasonTimeInterval;
  } else if (Size() + data.size() > s_.max_size_bytes) {
    // With a maximum of 10 and 6 bytes held, 4 more still fit, since 10 is not above 10, while 5
    // more rotate first. An empty file is not rotated for its size, because data has passed the
    // check above.
    reason = rotateReasonFileSize;
  }
  if (reason != 0) {
    // What is buffered belongs to the file being rotated away.
    if (buf_) {
      if (auto st = buf_->Flush(); !st) return base::Unexpected(Wrap("failed to write to file", st.error()));
    }
    // RotateLocked leaves the file closed even when it fails. The data is then not written, and
    // the next write starts from OpenNew.
    if (auto st = RotateLocked(reason); !st) return base::Unexpected(st.error());
    if (auto st = OpenFile(); !st) return base::Unexpected(st.error());
  }

  if (buf_) {
    if (auto st = buf_->Write(data); !st) return base::Unexpected(Wrap("failed to write to file", st.error()));
    // The first interval backup is named after the file's last write, which
    // the buffer delays; file times come from the coarse clock.
    if (interval_rotator_ && !interval_rotator_->last_rotate()) ::clock_gettime(CLOCK_REALTIME_COARSE, &last_taken_);
    // The bytes are accepted but may still be in memory; a failure to write them can surface in a
    // later write, flush, sync or close.
    return data.size();
  }
  const base::IoResult r = WriteFile(data);
  if (r.err) return base::Unexpected(Wrap("failed to write to file", *r.err));
  return r.n;
}

base::Status Rotator::Open() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return {};
  return OpenNew();
}

base::Result<std::size_t> Rotator::WriteAlone(std::string_view data) {
  std::lock_guard lock(mu_);
  return writeAloneLocked(data);
}

// Gives data a file apart from other writes: what is buffered goes to the old file, a file that
// has taken bytes is rotated away, and after the write the file is rotated again. The maximum size
// is not checked here, so data may exceed it.
base::Result<std::size_t> Rotator::writeAloneLocked(std::string_view data) {
  if (auto st = ReportFlush(); !st) return base::Unexpected(st.error());
  if (fd_ < 0) {
    if (auto st = OpenNew(); !st) return base::Unexpected(st.error());
  } else if (Size() > 0) {
    if (auto st = RotateLocked(rotateReasonFileSize); !st) return base::Unexpected(st.error());
    if (auto st = OpenFile(); !st) return base::Unexpected(st.error());
  }
  const base::IoResult r = WriteFile(data);
  if (r.err) return base::Unexpected(Wrap("failed to write to file", *r.err));
  // The next write starts a file of its own again. data is in the file
  // already: a rotation that fails here is not its failure, and the next
  // write, opening the file anew, meets it again.
  (void)RotateLocked(rotateReasonFileSize);
  return r.n;
}

base::IoResult Rotator::WriteFile(std::string_view data) {
  std::size_t done = 0;
  std::optional<base::Error> err;
  while (done < data.size()) {
    // One call may take just part of the data, so the loop goes on from the first byte not yet
    // written. An interrupted call is repeated.
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno and would keep the loop going for ever, so it is treated as an
      // input/output error.
      err = SysError("write", filename_, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A write cut off (a full disk, a size limit) would leave a torn line that
  // a writer trying again writes after: the file is cut back to what it held
  // before, where it can be.
  if (err && done > 0) {
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_size >= static_cast<off_t>(done)) {
      // If the file held 100 bytes and 30 of 50 were written, the size is 130 and the file is cut
      // back to 100. The seek is needed as a file from OpenFile is not in append mode: the next
      // write would otherwise start at 130 and leave a gap of zeros. With done at 0 the counters
      // stay as they were and the caller may send the whole data again.
      const off_t before = info.st_size - static_cast<off_t>(done);
      if (::ftruncate(fd_, before) == 0 && ::lseek(fd_, before, SEEK_SET) >= 0) done = 0;
    }
  }
  size_ += done;
  // This total runs on across rotations, whereas size_ starts from 0 with each file opened.
  written_ += done;
  return {done, std::move(err)};
}

// Writes the buffer out and reports a failure once: the lost bytes were
// dropped, and the writes after it may go on.
base::Status Rotator::ReportFlush() {
  if (!buf_) return {};
  auto st = buf_->Flush();
  if (st) return {};
  buf_->Reset();
  return base::Unexpected(Wrap("failed to write to file", st.error()));
}

base::Status Rotator::Flush() {
  std::lock_guard lock(mu_);
  return ReportFlush();
}

// The buffer goes first, as fsync covers only what the kernel has received. The sync is still
// tried after a failed flush, for the bytes that did arrive, and its own failure is the one
// reported if both fail.
base::Status Rotator::Sync() {
  std::lock_guard lock(mu_);
  auto flushed = ReportFlush();
  if (fd_ >= 0 && ::fsync(fd_) != 0) return base::Unexpected(SysError("sync", filename_, errno));
  return flushed;
}

// Rotates even when the flush failed, and then reports the flush failure ahead of the rotation's.
// The file stays closed afterwards; the next write or Open makes a new one.
base::Status Rotator::Rotate() {
  std::lock_guard lock(mu_);
  auto flushed = ReportFlush();
  auto st = RotateLocked(rotateReasonManualTrigger);
  return flushed ? st : flushed;
}

// Closing is not final: a later write finds fd_ at -1 and opens the file again.
base::Status Rotator::Close() {
  std::lock_guard lock(mu_);
  auto flushed = ReportFlush();
  auto st = CloseFile();
  return flushed ? st : flushed;
}

// Asks the open descriptor, so the answer is about the file being written and not about whatever
// now has its name. A renamed file still has a link and does not count as removed; a closed one
// gives false.
base::Result<bool> Rotator::ActiveRemoved() const {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return base::Unexpected(SysError("stat", filename_, errno));
  return info.st_nlink == 0;
}

base::Status Rotator::Reopen() {
  std::lock_guard lock(mu_);
  (void)ReportFlush();
  (void)CloseFile();
  // Failures with the old file are dropped, since the result should tell whether a usable file is
  // open now. An existing file under the name is appended to or rotated away, as rotate_on_startup
  // says.
  return OpenNew();
}

base::Status Rotator::MakeDir() const {
  const auto dir = std::filesystem::path(filename_).parent_path().string();
  if (auto made = platform::MakeDirs(dir, DirMode()); !made) {
    return base::Unexpected(Wrap("failed to make directories for new file", made.error()));
  }
  return {};
}

// Used when no file is open. If stat fails for whatever reason, OpenFile is tried and its error is
// the one reported.
base::Status Rotator::OpenNew() {
  if (auto st = MakeDir(); !st) return st;
  struct stat info {};
  if (::stat(filename_.c_str(), &info) == 0) {
    if (!s_.rotate_on_startup) return AppendToFile();
    if (auto st = RotateLocked(rotateReasonInitializing); !st) return st;
  }
  return OpenFile();
}

base::Status Rotator::UseFile(int fd) {
  fd_ = fd;
  // The time remembered for the previous file must not name the backup of this one.
  last_taken_ = {};
  // Done after each opening, so that standard error follows the active file through rotations. fd_
  // is set before this, so the descriptor is still closed later if the redirection fails.
  if (s_.redirect_stderr) return platform::RedirectStandardError(fd_);
  return {};
}

base::Status Rotator::OpenFile() {
  // OpenFile also runs right after a rotation, without passing through OpenNew, so the directory
  // is ensured here too.
  if (auto st = MakeDir(); !st) return st;
  // A link in the file's place is not followed: the file is ours to make.
  const mode_t mode = CreatedFileMode(s_.permissions);
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    // errno is saved before the message is built, as building it may itself change errno.
    const int err = errno;
    return base::Unexpected(Wrap("failed to open new file", SysError("open", filename_, err)));
  }
  // The umask may have taken bits off: the file gets the mode configured
  // (within the cap), which is what the outputs report.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Unexpected(Wrap("failed to open new file", SysError("chmod", filename_, err)));
  }
  size_ = 0;
  return UseFile(fd);
}

base::Status Rotator::AppendToFile() {
  // There is no O_CREAT, as OpenNew has just found the file, and the file's permissions stay as
  // they are.
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    return base::Unexpected(Wrap("failed to append to existing file", SysError("open", filename_, err)));
  }
  // Bytes already in the file don't count towards the maximum.
  size_ = 0;
  return UseFile(fd);
}

// Callers flush first: a buffer is only ever non-empty while a file is open.
base::Status Rotator::CloseFile() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so that a failed close is not repeated on a number that may by then
  // belong to another file.
  fd_ = -1;
  size_ = 0;
  if (::close(fd) != 0) return base::Unexpected(SysError("close", filename_, errno));
  return {};
}

// The order matters: close the file, move it aside, then purge, so that the new backup counts
// towards the limit. If the purge fails, the active file has already been moved and stays closed.
base::Status Rotator::RotateLocked(std::uint32_t reason) {
  if (auto st = CloseFile(); !st) return base::Unexpected(Wrap("error file closing current file", st.error()));
  auto rotated = interval_rotator_ ? RotateByInterval(reason) : RotateBySize(reason);
  if (!rotated) return base::Unexpected(Wrap("failed to rotate backups", rotated.error()));
  return interval_rotator_ ? PurgeOldIntervalBackups() : PurgeOldSizedBackups();
}

void Rotator::LogRotating(std::uint32_t reason) {
  if (s_.log) {
    s_.log->Debugw("Rotating file", {{"filename", filename_}, {"reason", std::string(RotateReasonName(reason))}});
  }
}

base::Status Rotator::RotateBySize(std::uint32_t reason) {
  // Goes from the oldest to the newest, so that each name is free before its newer neighbour moves
  // in. With two backups allowed, app.2 becomes app.3, app.1 becomes app.2 and app becomes app.1;
  // the purge then deletes app.3. With none allowed, app becomes app.1 and is purged at once.
  for (std::uint64_t n = s_.max_backups + 1; n > 0; --n) {
    const std::string src = BackupName(n - 1);
    const std::string dst = BackupName(n);
    struct stat info {};
    if (::stat(src.c_str(), &info) != 0) {
      // A gap in the chain is passed over, and a missing active file is no error either.
      if (errno == ENOENT) continue;
      return base::Unexpected(SysError("stat", src, errno));
    }
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return base::Unexpected(SysError("remove", dst, errno));
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      const int err = errno;
      return base::Unexpected(SysError("rename " + src, dst, err));
    }
    // Logged only when the active file itself has moved, not for the shifting of older backups.
    if (n == 1) LogRotating(reason);
  }
  return {};
}

base::Status Rotator::PurgeOldSizedBackups() {
  // One past the limit too: with the limit kept, the chain makes that one.
  for (std::uint64_t n = s_.max_backups + 1; n <= MaxBackupsLimit + 1; ++n) {
    const std::string name = BackupName(n);
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
      const int err = errno;
      // The first missing number ends the search. After the limit has been lowered from 5 to 2,
      // this removes numbers 3, 4 and so on up to the first gap.
      if (err == ENOENT) break;
      return base::Unexpected(Wrap(base::Sprintf("failed on %v during rotation", name), SysError("stat", name, err)));
    }
    if (::unlink(name.c_str()) != 0) {
      const int err = errno;
      return base::Unexpected(
          Wrap(base::Sprintf("failed to delete %v during rotation", name), SysError("remove", name, err)));
    }
  }
  return {};
}

base::Status Rotator::RotateByInterval(std::uint32_t reason) {
  struct stat info {};
  if (::stat(filename_.c_str(), &info) != 0) {
    // Without an active file there is nothing to rename, and the time of the last rotation stays
    // as it was.
    if (errno == ENOENT) return {};
    return base::Unexpected(SysError("stat", filename_, errno));
  }
  const std::filesystem::path path(filename_);
  const std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
  // The time taken at a buffered write wins over the file's own, which shows just when the buffer
  // was flushed. LogPrefix uses either one only until the first rotation.
  const timespec mod = last_taken_.tv_sec != 0 ? last_taken_ : info.st_mtim;
  const std::string prefix = interval_rotator_->LogPrefix(filename_, LocalTime(mod));
  // The prefix carries the directory of filename_, while a directory listing gives bare names, so
  // the comparison needs the last component alone.
  const std::string prefix_base = std::filesystem::path(prefix).filename().string();

  auto names = ListDir(dir);
  if (!names) return base::Unexpected(Wrap("failed to list logs during rotation", names.error()));
  // Only names this rotator made count: the prefix followed by digits.
  std::vector<std::string> matches;
  for (auto& n : *names) {
    if (n.size() > prefix_base.size() && n.starts_with(prefix_base) &&
        n.find_first_not_of("0123456789", prefix_base.size()) == std::string::npos) {
      matches.push_back(std::move(n));
    }
  }
  std::uint64_t next = 1;
  if (!matches.empty()) {
    SortIntervalLogs(matches);
    const auto idx = IntervalLogIndex(matches.back());
    if (!idx) return base::Unexpected(Wrap("failed to locate last log index during rotation", idx.error()));
    // Sorting by number puts the highest last: with 1, 2 and 10 present the next is 11. Gaps are
    // not filled, so a higher number within a period means a later backup; the first one gets 1.
    next = idx->index + 1;
  }
  const std::string target = prefix + std::to_string(next);
  if (::rename(filename_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return base::Unexpected(SysError("rename " + filename_, target, err));
  }
  LogRotating(reason);
  // Recorded only after the rename has succeeded, so a failed rotation does not pass for the start
  // of a new period.
  interval_rotator_->Rotate();
  return {};
}

base::Status Rotator::PurgeOldIntervalBackups() {
  const std::filesystem::path path(filename_);
  const std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
  const std::string base_name = path.filename().string();
  auto names = ListDir(dir);
  if (!names) return base::Unexpected(Wrap("failed to list existing logs during rotation", names.error()));
  std::vector<std::string> backups;
  for (auto& n : *names) {
    // Numbered backups count as well as those named by period, and both share the one limit.
    if (interval_rotator_->IsIntervalBackup(base_name, n) || IsSizeBackup(base_name, n)) {
      backups.push_back(std::move(n));
    }
  }
  if (backups.size() <= s_.max_backups) return {};
  // The periods are written with leading zeros, so among the interval backups the oldest comes
  // first, and within one period the lowest number.
  SortIntervalLogs(backups);
  const std::size_t doomed = backups.size() - s_.max_backups;
  // With 5 backups and a limit of 3, doomed is 2 and indices 1 and 0 are deleted, in that order.
  // The condition tests before it decrements, which lets the unsigned index stop after 0.
  for (std::size_t i = doomed; i-- > 0;) {
    const std::string name = (std::filesystem::path(dir) / backups[i]).string();
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
      const int err = errno;
      // A backup that disappears after the listing is reported as an error, and the ones still to
      // be deleted wait for a later rotation.
      if (err == ENOENT) {
        return base::Unexpected(Wrap(base::Sprintf("failed to delete non-existent %v during rotation", name),
                                     SysError("stat", name, err)));
      }
      return base::Unexpected(Wrap(base::Sprintf("failed on %v during rotation", name), SysError("stat", name, err)));
    }
    if (::unlink(name.c_str()) != 0) {
      const int err = errno;
      return base::Unexpected(
          Wrap(base::Sprintf("failed to delete %v during rotation", name), SysError("remove", name, err)));
    }
  }
  return {};
}

}  // namespace keelson::common::file
