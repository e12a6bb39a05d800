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
