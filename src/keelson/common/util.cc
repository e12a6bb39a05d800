/*
 * Holds small independent helpers for random bytes, integer conversion, rounding and UUIDs; NewV4
 * draws its bytes from RandomBytes and passes its error on.
 */
#include "keelson/common/util.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace keelson::common {

base::Result<std::vector<std::uint8_t>> RandomBytes(std::size_t length) {
  std::vector<std::uint8_t> out(length);
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what is already filled.
  while (done < length) {
    const ssize_t n = getrandom(out.data() + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Errorf("reading random bytes: %s", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::int64_t> TryToInt(const base::Value& v) {
  if (const auto* i = v.IfInt()) return *i;
  if (const auto* u = v.IfUint()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (auto s = v.IfString()) {
    std::string_view t = *s;
    // from_chars takes a '-' but no '+', so the plus is removed here; "+-5" must then be refused
    // by hand.
    if (!t.empty() && t.front() == '+') {
      t.remove_prefix(1);
      if (!t.empty() && t.front() == '-') return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text has to be used: "12a" gives nothing, nor does a number out of range.
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

double Round(double val, int precision) {
  const double p = std::pow(10.0, precision);
  const double scaled = val * p;
  const double whole = std::trunc(scaled);
  // trunc cuts toward zero, so the step away from it takes the sign: -2.5 at precision 0 has whole
  // -2 and gives -3.
  if (std::fabs(scaled - whole) >= 0.5) return (whole + (scaled < 0 ? -1.0 : 1.0)) / p;
  return whole / p;
}

base::Result<UUID> UUID::NewV4() {
  auto b = RandomBytes(16);
  if (!b) return base::Unexpected(std::move(b.error()));
  UUID u;
  std::memcpy(u.bytes.data(), b->data(), 16);
  // The high four bits become 4, the version: 0xAB turns into 0x4B.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the variant, so this byte's first hex digit is 8, 9, a or
  // b.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace keelson::common
