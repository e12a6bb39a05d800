#pragma once

// The instruction coding of the LZO1X format, shared by both compressors.
// Every writer takes and returns the output position; the caller has
// reserved MaxCompressedSize bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keelson::outputs::kiv::compress::lzo::detail {

inline constexpr std::size_t kM1MaxOffset = 0x0400;
inline constexpr std::size_t kM2MaxOffset = 0x0800;
inline constexpr std::size_t kM3MaxOffset = 0x4000;
inline constexpr std::size_t kM4MaxOffset = 0xBFFF;
// Largest offset of an M1 after a long literal run.
inline constexpr std::size_t kMXMaxOffset = kM1MaxOffset + kM2MaxOffset;
inline constexpr std::size_t kM2MaxLen = 8;
inline constexpr std::size_t kM3MaxLen = 33;
inline constexpr std::size_t kM4MaxLen = 9;
// Longest literal run the first-instruction form can carry.
inline constexpr std::size_t kFirstRunMax = 238;

// Room any block of n bytes needs, compressed by either method, end marker
// included: literal runs cost one byte per 255 over their length, and no
// match is coded in more bytes than it covers.
constexpr std::size_t MaxCompressedSize(std::size_t n) { return n + n / 16 + 64 + 3; }

// A run of n: zero bytes for every 255 beyond the last, then the rest.
inline std::uint8_t* PutRun(std::uint8_t* op, std::size_t n) {
  while (n > 255) {
    *op++ = 0;
    n -= 255;
  }
  *op++ = static_cast<std::uint8_t>(n);
  return op;
}

// Codes t >= 1 literals from src. With first, the output is still empty and
// a run of at most 238 takes the first-instruction form 17 + t; runs of one
// to three otherwise go into the low bits of the previous match's first
// offset byte, which is the second-last byte written.
inline std::uint8_t* StoreRun(std::uint8_t* op, bool first, const std::uint8_t* src, std::size_t t) {
  if (first && t <= kFirstRunMax) {
    *op++ = static_cast<std::uint8_t>(17 + t);
  } else if (t <= 3) {
    op[-2] = static_cast<std::uint8_t>(op[-2] | t);
  } else if (t <= 18) {
    *op++ = static_cast<std::uint8_t>(t - 3);
  } else {
    *op++ = 0;
    op = PutRun(op, t - 18);
  }
  std::memcpy(op, src, t);
  return op + t;
}

inline std::uint8_t* PutM2(std::uint8_t* op, std::size_t len, std::size_t off) {
  off -= 1;
  *op++ = static_cast<std::uint8_t>(((len - 1) << 5) | ((off & 7) << 2));
  *op++ = static_cast<std::uint8_t>(off >> 3);
  return op;
}

inline std::uint8_t* PutM3(std::uint8_t* op, std::size_t len, std::size_t off) {
  off -= 1;
  if (len <= kM3MaxLen) {
    *op++ = static_cast<std::uint8_t>(0x20 | (len - 2));
  } else {
    *op++ = 0x20;
    op = PutRun(op, len - kM3MaxLen);
  }
  *op++ = static_cast<std::uint8_t>((off & 0x3F) << 2);
  *op++ = static_cast<std::uint8_t>(off >> 6);
  return op;
}

inline std::uint8_t* PutM4(std::uint8_t* op, std::size_t len, std::size_t off) {
  off -= kM3MaxOffset;
  const auto high = static_cast<std::uint8_t>(0x10 | ((off & 0x4000) >> 11));
  if (len <= kM4MaxLen) {
    *op++ = static_cast<std::uint8_t>(high | (len - 2));
  } else {
    *op++ = high;
    op = PutRun(op, len - kM4MaxLen);
  }
  *op++ = static_cast<std::uint8_t>((off & 0x3F) << 2);
  *op++ = static_cast<std::uint8_t>((off >> 6) & 0xFF);
  return op;
}

// A match of three or more bytes in the shortest of M2, M3 and M4.
inline std::uint8_t* PutMatch(std::uint8_t* op, std::size_t len, std::size_t off) {
  if (len <= kM2MaxLen && off <= kM2MaxOffset) return PutM2(op, len, off);
  if (off <= kM3MaxOffset) return PutM3(op, len, off);
  return PutM4(op, len, off);
}

// An M4 of offset 16,384: the decoder's end of stream.
inline std::uint8_t* PutEnd(std::uint8_t* op) {
  *op++ = 0x11;
  *op++ = 0;
  *op++ = 0;
  return op;
}

}  // namespace keelson::outputs::kiv::compress::lzo::detail
