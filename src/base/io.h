#pragma once

// Byte sources and sinks: the only input and output of the readers, parsers
// and formatters. A read delivers up to the block's size; bytes delivered
// together with an error (end of input included) are valid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// End of input: the source has no more bytes (for now). Text "EOF".
const Error& ErrEOF();

struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual IoResult Read(std::span<char> block) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

// A source that may also seek. Seekable() tells whether it really can: a
// descriptor of a pipe or terminal is such a source but cannot seek.
class SeekableByteSource : public ByteSource {
 public:
  virtual bool Seekable() const = 0;
  // The new position counted from the start.
  virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoResult Write(std::string_view bytes) = 0;
};

// A sink that appends to a string it does not own.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  IoResult Write(std::string_view bytes) override {
    out_.append(bytes);
    return {bytes.size(), std::nullopt};
  }

 private:
  std::string& out_;
};

// Largest buffer of a BufferedSink in the agent's outputs. A batch of 2048
// events of a few hundred bytes fits, so it goes out in one write; beyond
// that a bigger buffer saves no measurable time per event, only memory.
inline constexpr std::size_t kWriteBufferLimit = 1 << 20;

// Gathers writes so that what is buffered reaches the sink in one write at
// Flush. The buffer grows up to limit bytes: a write that would pass the
// limit sends the buffer first, and one of limit bytes or more goes straight
// through. A failed sink write drops what was buffered and sticks: Write and
// Flush return it until Reset, so the bytes lost are always the last ones
// taken.
class BufferedSink {
 public:
  BufferedSink(ByteSink& out, std::size_t limit) : out_(&out), limit_(limit) {}
  Status Write(std::string_view b);
  Status Flush();
  // Forgets a failure.
  void Reset() { err_.reset(); }

  std::size_t Buffered() const { return buf_.size(); }
  // Bytes taken by successful Writes, and bytes that reached the sink, since
  // creation.
  std::uint64_t Taken() const { return taken_; }
  std::uint64_t Written() const { return written_; }

 private:
  Status Send(std::string_view b);

  ByteSink* out_;
  std::size_t limit_;
  std::string buf_;
  std::uint64_t taken_ = 0;
  std::uint64_t written_ = 0;
  std::optional<Error> err_;
};

// A source over a file descriptor it does not own. read(2) returning 0 is end
// of input.
class FdSource final : public SeekableByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  IoResult Read(std::span<char> block) override;
  bool Seekable() const override;
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;

 private:
  int fd_;
};

}  // namespace base
