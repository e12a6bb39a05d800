#include <bit>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "keelson/outputs/kiv/compress/lzo/coding.h"
#include "keelson/outputs/kiv/compress/lzo/lzo.h"

namespace keelson::outputs::kiv::compress::lzo {
namespace {

using detail::kM2MaxOffset;
using detail::kM4MaxOffset;

constexpr std::size_t kDictSize = 1 << 14;
// The core stops this far from the end: the longest M2 plus the four bytes
// of a hash and one more.
constexpr std::size_t kEndMargin = 13;

// Bytes equal from a and b, at most max.
std::size_t CommonLength(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
  std::size_t n = 0;
  while (std::endian::native == std::endian::little && n + 8 <= max) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<std::size_t>(__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// The core loop over a block longer than 13 bytes: codes literal runs and
// matches from op and returns the count of bytes at the end still uncoded.
std::size_t compress(const std::uint8_t* in, std::size_t n, std::uint8_t*& op) {
  // Entries hold a position + 1, so 0 is empty.
  std::uint32_t dict[kDictSize] = {};
  std::size_t ii = 0;
  std::size_t ip = 4;
  const std::size_t limit = n - kEndMargin;
  for (;;) {
    const std::uint8_t* const p = in + ip;
    const std::uint32_t dv = (std::uint32_t{p[3]} << 16) ^ (std::uint32_t{p[2]} << 10) ^
                             (std::uint32_t{p[1]} << 5) ^ std::uint32_t{p[0]};
    std::size_t index = ((dv * 33) >> 5) & (kDictSize - 1);
    std::size_t m = 0;
    std::size_t off = 0;
    bool found = false;
    // At most two probes; a far candidate must agree in its fourth byte
    // before its first three are compared.
    std::uint32_t entry = dict[index];
    if (entry != 0) {
      m = entry - 1;
      off = ip - m;
      if (off <= kM4MaxOffset) {
        bool near = off <= kM2MaxOffset || in[m + 3] == p[3];
        if (!near) {
          index = (index & 0x7FF) ^ 0x201F;
          entry = dict[index];
          if (entry != 0) {
            m = entry - 1;
            off = ip - m;
            near = off <= kM4MaxOffset && (off <= kM2MaxOffset || in[m + 3] == p[3]);
          }
        }
        found = near && in[m] == p[0] && in[m + 1] == p[1] && in[m + 2] == p[2];
      }
    }
    dict[index] = static_cast<std::uint32_t>(ip + 1);
    if (!found) {
      // The longer nothing matched, the larger the step.
      ip += 1 + ((ip - ii) >> 5);
      if (ip >= limit) return n - ii;
      continue;
    }
    if (ip > ii) op = detail::StoreRun(op, false, in + ii, ip - ii);
    // Up to nine bytes, and on to the end of the block when all nine agree:
    // the whole common length either way.
    const std::size_t len = 3 + CommonLength(in + m + 3, p + 3, n - ip - 3);
    op = detail::PutMatch(op, len, off);
    ip += len;
    ii = ip;
    if (ip >= limit) return n - ii;
  }
}

}  // namespace

void Compress1X(std::string_view block, std::string& out) {
  const std::size_t n = block.size();
  if (n >= std::numeric_limits<std::uint32_t>::max()) {
    throw base::ProgrammingError("lzo: block of 4 GiB or more");
  }
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + detail::MaxCompressedSize(n), [&](char* buf, std::size_t) {
    auto* const begin = reinterpret_cast<std::uint8_t*>(buf) + start;
    std::uint8_t* op = begin;
    std::size_t t = n;
    if (n > kEndMargin) t = compress(in, n, op);
    if (t > 0) op = detail::StoreRun(op, op == begin, in + n - t, t);
    op = detail::PutEnd(op);
    return static_cast<std::size_t>(op - reinterpret_cast<std::uint8_t*>(buf));
  });
}

std::string Compress1X(std::string_view block) {
  std::string out;
  Compress1X(block, out);
  return out;
}

}  // namespace keelson::outputs::kiv::compress::lzo
