/*
 * Frames compressed blocks as an lzop stream on a byte sink. The first Write picks the method from
 * the level and sends the header; it and each later Write then send one block, gathered in buf_,
 * and Close sends the zero length that ends the stream. All output passes through write, which
 * records the first failure in err_, and Write and Close look there before doing anything else.
 * Setting compressor_ back to kUnset is what makes the next Write start with a header.
 */
#include <limits>

#include <zlib.h>

#include "base/format.h"
#include "keelson/outputs/kiv/compress/lzo/coding.h"
#include "keelson/outputs/kiv/compress/lzo/lzo.h"

namespace keelson::outputs::kiv::compress::lzo {
namespace {

// The length is given because the magic holds a zero byte, at which a plain literal would be cut
// to four characters.
constexpr std::string_view lzoMagic("\x89LZO\x00\r\n\x1a\n", 9);
constexpr std::uint16_t kFormatVersion = 0x1030;
constexpr std::uint16_t kLibraryVersion = 0x2080;
constexpr std::uint16_t kVersionNeeded = 0x0940;
constexpr std::uint8_t kMethod1X = 1;
constexpr std::uint8_t kMethod999 = 3;
// Adler-32 of the uncompressed and of the compressed data of every block.
constexpr std::uint32_t kFlagAdler32D = 0x1;
constexpr std::uint32_t kFlagAdler32C = 0x2;
// What lzop sets for a stream read from standard input and written to
// standard output.
constexpr std::uint32_t kFlagStdin = 0x4;
constexpr std::uint32_t kFlagStdout = 0x8;
// The header states the length of the name in one byte.
constexpr std::size_t kMaxName = 255;

void PutU8(std::string& b, std::uint8_t v) { b.push_back(static_cast<char>(v)); }
void PutU16(std::string& b, std::uint16_t v) {
  PutU8(b, static_cast<std::uint8_t>(v >> 8));
  PutU8(b, static_cast<std::uint8_t>(v));
}
// High half first, as lzop stores its numbers: 300 becomes 00 00 01 2c.
void PutU32(std::string& b, std::uint32_t v) {
  PutU16(b, static_cast<std::uint16_t>(v >> 16));
  PutU16(b, static_cast<std::uint16_t>(v));
}
// Overwrites four bytes that b must already hold, for block fields known only after compression.
void SetU32(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v >> 24);
  b[at + 1] = static_cast<char>(v >> 16);
  b[at + 2] = static_cast<char>(v >> 8);
  b[at + 3] = static_cast<char>(v);
}

// The inner call returns Adler-32's start value, 1.
std::uint32_t Adler32(std::string_view b) {
  return static_cast<std::uint32_t>(
      adler32_z(adler32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

}  // namespace

base::Result<Writer> NewWriterLevel(base::ByteSink& w, int level) {
  if (level < -1 || level > 9) return base::Unexpected(base::Errorf("lzo: invalid compression level: %d", level));
  Writer z;
  z.init(w, level);
  return z;
}

// Name is left alone, so it carries over a Reset, while ModTime is replaced and must be set again
// if a fixed time is wanted.
void Writer::init(base::ByteSink& w, int level) {
  compressor_ = Method::kUnset;
  ModTime = std::chrono::system_clock::now();
  level_ = level;
  w_ = &w;
}

// Sends nothing to the old target; a stream that should end properly needs its Close first.
void Writer::Reset(base::ByteSink& w) {
  init(w, level_);
  err_.reset();
}

base::Status Writer::write(std::string_view bytes) {
  if (err_) return base::Unexpected(*err_);
  base::IoResult r = w_->Write(bytes);
  if (r.err) {
    err_ = *r.err;
  } else if (r.n != bytes.size()) {
    err_ = base::Error("short write");
  }
  if (err_) return base::Unexpected(*err_);
  return {};
}

base::Status Writer::writeHeader() {
  const bool nine = level_ == 9;
  const std::string_view name = std::string_view(Name).substr(0, kMaxName);
  flags = kFlagAdler32D | kFlagAdler32C;
  if (name.empty()) flags |= kFlagStdin | kFlagStdout;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ModTime.time_since_epoch()).count();

  buf_.assign(lzoMagic);
  PutU16(buf_, kFormatVersion);
  PutU16(buf_, kLibraryVersion);
  PutU16(buf_, kVersionNeeded);
  PutU8(buf_, nine ? kMethod999 : kMethod1X);
  // Every level below 9 is written as 3, since they all use LZO1X-1.
  PutU8(buf_, nine ? 9 : 3);
  PutU32(buf_, flags);
  PutU32(buf_, 0);  // mode
  PutU32(buf_, static_cast<std::uint32_t>(secs));
  PutU32(buf_, 0);  // modification time, high word
  PutU8(buf_, static_cast<std::uint8_t>(name.size()));
  buf_.append(name);
  // The checksum leaves out the magic.
  PutU32(buf_, Adler32(std::string_view(buf_).substr(lzoMagic.size())));
  return write(buf_);
}

base::IoResult Writer::Write(std::string_view p) {
  if (err_) return {0, *err_};
  if (compressor_ == Method::kUnset) {
    compressor_ = level_ == 9 ? Method::k999 : Method::k1X;
    if (auto st = writeHeader(); !st) return {0, st.error()};
  }
  // Checked before the length is narrowed to the 32 bits of its field.
  if (p.size() > std::numeric_limits<std::uint32_t>::max() - 1) {
    throw base::ProgrammingError("lzo: block of 4 GiB or more");
  }
  const auto raw = static_cast<std::uint32_t>(p.size());
  buf_.clear();
  PutU32(buf_, raw);
  if (p.empty()) {
    // A zero length is the end marker: an empty Write ends the stream.
    if (auto st = write(buf_); !st) return {0, st.error()};
    return {0, std::nullopt};
  }
  // Room for the 16 bytes of block fields and the largest result, so that appending does not
  // reallocate.
  buf_.reserve(16 + detail::MaxCompressedSize(p.size()));
  PutU32(buf_, 0);  // stored length
  PutU32(buf_, Adler32(p));
  PutU32(buf_, 0);  // Adler-32 of the compressed data
  constexpr std::size_t kData = 16;
  if (compressor_ == Method::k999) {
    compress999(p, buf_, fixedLevels[8]);
  } else {
    Compress1X(p, buf_);
  }
  const std::size_t c = buf_.size() - kData;
  // A block has its raw length at 0, stored length at 4, raw checksum at 8, compressed checksum at
  // 12 and data at 16. Equal lengths mark raw data, so a result that saves nothing must be stored
  // raw.
  if (c < p.size()) {
    SetU32(buf_, 4, static_cast<std::uint32_t>(c));
    SetU32(buf_, 12, Adler32(std::string_view(buf_).substr(kData)));
  } else {
    // Incompressible: the raw bytes with one checksum.
    buf_.resize(12);
    SetU32(buf_, 4, raw);
    buf_.append(p);
  }
  if (auto st = write(buf_); !st) return {0, st.error()};
  return {p.size(), std::nullopt};
}

base::Status Writer::Close() {
  if (err_) return base::Unexpected(*err_);
  // An array with an explicit length, as a view made from a zero-terminated string would be empty.
  static constexpr char kEnd[4] = {0, 0, 0, 0};
  return write(std::string_view(kEnd, 4));
}

}  // namespace keelson::outputs::kiv::compress::lzo
