/*
 * Carries bytes between callers and file descriptors or sinks, turning end of input and system
 * failures into error values. On the buffered path Write gathers small pieces, and Send drains
 * either the buffer or one large piece. They share a sticky error, so after a failed send later
 * calls return it without touching the sink.
 */
#include "base/io.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace base {

const Error& ErrEOF() {
  static const Error err("EOF");
  return err;
}

IoResult FdSource::Read(std::span<char> block) {
  if (block.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(fd_, block.data(), block.size());
    if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (n == 0) return {0, ErrEOF()};
    // A signal arrived before any data, so the read is repeated.
    if (errno == EINTR) continue;
    return {0, Error(std::string("read: ") + ::strerror(errno))};
  }
}

Status BufferedSink::Send(std::string_view b) {
  while (!b.empty()) {
    const IoResult r = out_->Write(b);
    // Clamped so that a sink reporting more than it was offered cannot push remove_prefix past the
    // end.
    const std::size_t n = std::min(r.n, b.size());
    written_ += n;
    b.remove_prefix(n);
    if (r.err) {
      err_ = *r.err;
    } else if (n == 0) {
      // Without progress or an error the loop would never end.
      err_ = Error("short write");
    }
    if (err_) {
      buf_.clear();
      return Unexpected(*err_);
    }
  }
  return {};
}

Status BufferedSink::Write(std::string_view b) {
  if (err_) return Unexpected(*err_);
  // With limit 10 and 6 bytes held, 5 more would make 11, so the 6 go out first.
  if (!buf_.empty() && buf_.size() + b.size() > limit_) {
    if (auto st = Send(buf_); !st) return st;
    buf_.clear();
  }
  if (b.size() >= limit_) {
    if (auto st = Send(b); !st) return st;
  } else {
    buf_.append(b);
  }
  taken_ += b.size();
  return {};
}

Status BufferedSink::Flush() {
  if (err_) return Unexpected(*err_);
  if (buf_.empty()) return {};
  auto st = Send(buf_);
  buf_.clear();
  return st;
}

bool FdSource::Seekable() const { return ::lseek(fd_, 0, SEEK_CUR) >= 0; }

Result<std::int64_t> FdSource::Seek(std::int64_t offset, Whence whence) {
  const int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) return Unexpected(std::string("seek: ") + ::strerror(errno));
  return static_cast<std::int64_t>(pos);
}

}  // namespace base
