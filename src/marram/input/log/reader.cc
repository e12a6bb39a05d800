/*
 * Reads log sources in two ways, both starting from the position the descriptor has when the
 * reader is built. The forward reader keeps its own byte count, and at the end of the data it
 * either returns a close reason or sleeps and tries again inside the same call. The backward
 * reader leaves its offset alone while it serves blocks from the end of the unread part; the
 * caller moves it with UpdateOffset. Both borrow the source, which must outlive them, and both
 * check a stop flag that Close sets.
 */
#include "marram/input/log/reader.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "marram/input/file/paths.h"
#include "platform/syserror.h"

namespace marram::input::log {

namespace {

bool IsEOF(const base::Error& e) { return e.Is(base::ErrEOF()); }

}  // namespace

// A seek by 0 from the current position moves nothing, so this probe is harmless between reads; it
// fails on a pipe.
bool FileSource::CanSeek() const { return Fd() >= 0 && ::lseek(Fd(), 0, SEEK_CUR) >= 0; }

base::Result<std::int64_t> FileSource::Seek(std::int64_t offset, base::Whence whence) {
  const int w = whence == base::Whence::kStart ? SEEK_SET : whence == base::Whence::kCurrent ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(Fd(), offset, w);
  if (pos < 0) return base::Unexpected(platform::SysError("seek", Name(), errno));
  return static_cast<std::int64_t>(pos);
}

base::IoResult FileSource::ByteView::Read(std::span<char> block) {
  auto r = s_.Read(block);
  if (!r) return {0, r.error()};
  // A zero-byte read means end of data only when there was room to fill; an empty block gives 0
  // and no error.
  if (*r == 0 && !block.empty()) return {0, base::ErrEOF()};
  return {*r, std::nullopt};
}

bool File::Removed() const { return keelson::common::file::IsRemoved(file()); }

base::Status Pipe::Close() {
  if (Fd() < 0) return base::Unexpected(platform::SysError("close", Name(), EINVAL));
  return FileSource::Close();
}

// ---- Log ----

base::Result<std::unique_ptr<Log>> NewLog(FileSource& fs, const LogConfig& config, Sleeper sleeper) {
  std::unique_ptr<Log> l(new Log(fs, config, std::move(sleeper)));
  if (fs.CanSeek()) {
    auto pos = fs.Seek(0, base::Whence::kCurrent);
    if (!pos) return base::Unexpected(pos.error());
    // Sources that cannot seek keep 0, so their offset counts the bytes read through this reader.
    l->offset_ = *pos;
  }
  return l;
}

base::IoResult Log::Read(std::span<char> block) {
  for (;;) {
    if (done_.stop_requested()) return {0, ErrClosed()};
    // Back from a wait, a regular file whose size is where the reading is
    // has nothing new: the checks at the end of the data need its size
    // anyway, and the read is spared.
    std::optional<struct stat> unchanged;
    // The exchange clears the flag, so one wait earns at most one skipped read. If Stat fails or
    // the size differs, the normal read follows.
    if (std::exchange(waited_, false) && !block.empty()) {
      if (auto st = fs_.Stat(); st && S_ISREG(st->st_mode) && st->st_size == offset_) unchanged = *st;
    }
    base::Result<std::size_t> r = std::size_t{0};
    // When skipped, r stays a successful 0, which is handled below just like a read that found no
    // data.
    if (!unchanged) r = fs_.Read(block);
    const std::size_t n = r ? *r : 0;
    if (n > 0) {
      offset_ += static_cast<std::int64_t>(n);
      lastTimeRead_ = std::chrono::steady_clock::now();
      backoff_ = config_.Backoff;
      return {n, std::nullopt};
    }
    if (r && block.empty()) return {0, std::nullopt};
    const base::Error err = r ? base::ErrEOF() : r.error();
    if (auto e = errorChecks(err, unchanged ? &*unchanged : nullptr)) return {0, *e};
    keelson::logp::Debug("harvester", "End of file reached: %s; Backoff now.", fs_.Name());
    // Runs only after the checks have decided to keep the file open, and before the thread sleeps.
    if (idle_) idle_();
    wait();
  }
}

// Returns the reason to stop, or nullopt to wait and retry. The order matters: real read errors,
// sources that cannot continue and CloseEOF are settled before any stat is needed, and truncation
// is reported ahead of inactivity, renaming or removal.
std::optional<base::Error> Log::errorChecks(const base::Error& err, const struct stat* known) {
  if (!IsEOF(err)) {
    keelson::logp::Err("Unexpected state reading from %s; error: %s", fs_.Name(), err);
    return err;
  }
  if (!fs_.Continuable()) {
    keelson::logp::Debug("harvester", "Source is not continuable: %s", fs_.Name());
    return err;
  }
  if (config_.CloseEOF) return err;
  auto st = known != nullptr ? base::Result<struct stat>(*known) : fs_.Stat();
  if (!st) {
    keelson::logp::Err("Unexpected error reading from %s; error: %s", fs_.Name(), st.error());
    return st.error();
  }
  // With offset 500, a size of 120 means truncation; a size of exactly 500 is just the end of the
  // data.
  if (st->st_size < offset_) {
    keelson::logp::Debug("harvester", "File was truncated as offset (%d) > size (%d): %s", offset_,
                         static_cast<std::int64_t>(st->st_size), fs_.Name());
    return ErrFileTruncate();
  }
  // A close_inactive of 0 ends the harvester at the first end of data.
  if (std::chrono::steady_clock::now() - lastTimeRead_ > config_.CloseInactive) return ErrInactive();
  if (config_.CloseRenamed && !file::IsSameFile(fs_.Name(), file::FileInfo{fs_.Name(), *st})) return ErrRenamed();
  if (config_.CloseRemoved && fs_.RemovedGiven(*st)) return ErrRemoved();
  return std::nullopt;
}

void Log::wait() {
  waited_ = true;
  if (!sleeper_(backoff_, done_.get_token())) return;
  // With Backoff 1s, factor 2 and MaxBackoff 10s, the waits run 1, 2, 4, 8, 10, 10. A successful
  // read returns to 1s. When the sleeper returns false the value is left as it is.
  if (backoff_ < config_.MaxBackoff) backoff_ = std::min(backoff_ * config_.BackoffFactor, config_.MaxBackoff);
}

// ---- ReverseReader ----

base::Result<std::unique_ptr<ReverseReader>> NewReverseReader(FileSource& fs, const LogConfig& config,
                                                              Sleeper sleeper) {
  if (!fs.CanSeek()) return base::Unexpected(base::Errorf("can not seek for: %+v", fs.Name()));
  std::unique_ptr<ReverseReader> r(new ReverseReader(fs, config, std::move(sleeper)));
  auto pos = fs.Seek(0, base::Whence::kCurrent);
  if (!pos) return base::Unexpected(pos.error());
  r->offset_ = *pos;
  return r;
}

// distance is how many bytes, counted back from the end of the unread part, the caller already
// has. A scan must begin with distance 0, since that call measures the part that later calls rely
// on.
keelson::reader::readfile::OffsetRead ReverseReader::Read(std::span<char> block, std::int64_t distance) {
  using keelson::reader::readfile::OffsetRead;
  if (distance == 0 && config_.IsRealTime && judgeIsRealTimeFile(fs_)) {
    auto st = fs_.Stat();
    if (!st) {
      keelson::logp::Err("stat(%s) failed: %v", fs_.Name(), st.error());
      return OffsetRead{0, 0, st.error()};
    }
    // Waits at most once, then goes on with whatever has arrived, even if it is still less than a
    // full batch.
    if (st->st_size - offset_ < eachReadMinBatchSize) {
      keelson::logp::Debug("log", "realtime backoff start.");
      wait();
    }
    lastReadTime_ = std::chrono::steady_clock::now();
  }
  // Tested after the wait, because Close may have cut it short.
  if (done_.stop_requested()) return OffsetRead{0, 0, ErrClosed()};
  if (distance == 0) {
    auto st = fs_.Stat();
    if (!st) {
      keelson::logp::Err("stat(%s) failed: %v", fs_.Name(), st.error());
      return OffsetRead{0, 0, st.error()};
    }
    // Fixed for the whole scan, so that data appended between calls does not shift the positions
    // of later blocks.
    availSize_ = st->st_size - offset_;
    if (availSize_ == 0) return OffsetRead{0, 0, base::ErrEOF()};
  }
  const std::int64_t remaining = availSize_ - distance;
  // The scan has reached offset_ without the caller being satisfied.
  if (remaining <= 0) return OffsetRead{0, 0, ErrNotFindNL()};
  const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), remaining);
  // With offset_ 1000, 250 bytes available and a 100-byte block, distances 0, 100 and 200 read
  // from 1150, 1050 and 1000, the last with only 50 bytes. Distance 250 leaves nothing.
  const std::int64_t position = offset_ + remaining - n;
  if (auto s = fs_.Seek(position, base::Whence::kStart); !s) return check(position, 0, s.error());
  std::size_t filled = 0;
  std::optional<base::Error> err;
  // A read may return fewer bytes than asked, and the block must be filled without gaps from
  // position on.
  while (filled < static_cast<std::size_t>(n)) {
    auto r = fs_.Read(block.subspan(filled, static_cast<std::size_t>(n) - filled));
    if (!r) {
      err = r.error();
      break;
    }
    if (*r == 0) {
      err = base::ErrEOF();
      break;
    }
    filled += *r;
  }
  return check(position, filled, err);
}

// End of file is not passed on as an error: unless the size has dropped below offset_, the caller
// gets the filled count without one.
keelson::reader::readfile::OffsetRead ReverseReader::check(std::int64_t position, std::size_t filled,
                                                           const std::optional<base::Error>& err) {
  using keelson::reader::readfile::OffsetRead;
  if (err && !IsEOF(*err)) {
    keelson::logp::Err("Unexpected state reading from %s; error: %s", fs_.Name(), *err);
    return OffsetRead{position, filled, err};
  }
  auto st = fs_.Stat();
  if (!st) {
    keelson::logp::Err("Unexpected error reading from %s; error: %s", fs_.Name(), st.error());
    return OffsetRead{position, filled, st.error()};
  }
  if (st->st_size < offset_) {
    keelson::logp::Debug("harvester", "File was truncated as offset (%d) > size (%d): %s", offset_,
                         static_cast<std::int64_t>(st->st_size), fs_.Name());
    return OffsetRead{position, filled, ErrFileTruncate()};
  }
  return OffsetRead{position, filled, std::nullopt};
}

// Sleeps only for what is left of Backoff since lastReadTime_: with 1s and 300ms gone, 700ms.
// Unlike the forward reader's wait, the interval does not grow.
void ReverseReader::wait() {
  const auto until = lastReadTime_ + config_.Backoff;
  const auto now = std::chrono::steady_clock::now();
  if (until <= now) return;
  sleeper_(until - now, done_.get_token());
}

// A failed stat counts as not real-time, so the caller skips the batching wait.
bool judgeIsRealTimeFile(const FileSource& fs) {
  auto st = fs.Stat();
  if (!st) {
    keelson::logp::Err("stat(%s) failed: %v", fs.Name(), st.error());
    return false;
  }
  // File times are wall-clock times, hence system_clock here rather than the steady_clock used for
  // the waits.
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  return mtime > std::chrono::system_clock::now() - realTimeModDuration;
}

}  // namespace marram::input::log
