// Pass-through, replacing UTF-8 and UTF-16 transformers.

#include <cstring>

#include "keelson/reader/readfile/encoding/detail.h"

namespace keelson::reader::readfile::encoding {
namespace detail {

// Writes all of r or nothing: on false, n and dst are unchanged and the caller can retry with more
// room. Expects n to be at most dst.size().
bool PutUtf8(std::span<char> dst, std::size_t& n, char32_t r) {
  char b[4];
  std::size_t len;
  if (r < 0x80) {
    if (n >= dst.size()) return false;
    dst[n++] = static_cast<char>(r);
    return true;
  }
  if (r < 0x800) {
    // U+00E9 gives C0|03 and 80|29, that is C3 A9.
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    len = 2;
  } else if (r < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    len = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    len = 4;
  }
  if (dst.size() - n < len) return false;
  std::memcpy(dst.data() + n, b, len);
  n += len;
  return true;
}

// Has three outcomes: a character with its length, {U+FFFD, 1} for an invalid first byte, and {0,
// 0} when src ends inside a sequence that is valid so far. A real U+FFFD has length 3, which is
// how callers tell it from an error. src must not be empty, since its first byte is read
// unchecked.
Decoded DecodeUtf8(std::string_view src) {
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F;
    // Below A0 the value would fit in two bytes, so it would be overlong.
    if (c == 0xE0) lo = 0xA0;
    // From A0 on the value would be a surrogate, D800 to DFFF.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07;
    // Below 90 the value would be under U+10000 and fit in three bytes.
    if (c == 0xF0) lo = 0x90;
    // From 90 on the value would exceed U+10FFFF.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  for (std::size_t i = 1; i < len; ++i) {
    // Earlier bytes have passed their checks by now, so E2 82 is incomplete while E2 28 is already
    // invalid.
    if (i == src.size()) return {0, 0};
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {0xFFFD, 1};
    // E2 82 AC goes 02, then 82, then 20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, len};
}

}  // namespace detail

namespace {

class PlainTransformer final : public Transformer {
 public:
  Step Transform(std::span<char> dst, std::string_view src, bool) override {
    const std::size_t n = std::min(dst.size(), src.size());
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(dst.data(), src.data(), n);
    Step s{n, n, std::nullopt};
    if (n < src.size()) s.err = ErrShortDst();
    return s;
  }
  void Reset() override {}
  bool Identity() const override { return true; }
};

// Length of the run of ASCII bytes at the start of p, at most n.
std::size_t AsciiRun(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Tests the top bits of eight bytes at once. The loop below then finds the exact end, so the
    // byte order of w does not matter.
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// Valid UTF-8 passes; every byte outside a valid sequence becomes U+FFFD.
class ReplacingTransformer final : public Transformer {
 public:
  Step Transform(std::span<char> dst, std::string_view src, bool at_eof) override {
    std::size_t n = 0, i = 0;
    while (i < src.size()) {
      // The run is capped at the free room, since each ASCII byte yields one byte.
      const std::size_t run = AsciiRun(src.data() + i, std::min(src.size() - i, dst.size() - n));
      if (run != 0) {
        std::memcpy(dst.data() + n, src.data() + i, run);
        n += run;
        i += run;
        continue;
      }
      // An empty run means either a full destination or a non-ASCII byte, and this check separates
      // the two.
      if (n == dst.size()) return {n, i, ErrShortDst()};
      const detail::Decoded d = detail::DecodeUtf8(src.substr(i));
      if (d.len == 0) {
        if (!at_eof) return {n, i, ErrShortSrc()};
        if (!detail::PutUtf8(dst, n, 0xFFFD)) return {n, i, ErrShortDst()};
        // Only the first byte of the cut-off sequence is used up. E2 82 at the end therefore gives
        // two U+FFFD, as 82 is then invalid on its own.
        ++i;
        continue;
      }
      // Only invalid bytes come here; a U+FFFD present in the source is copied below like any
      // other character.
      if (d.r == 0xFFFD && d.len == 1) {
        if (!detail::PutUtf8(dst, n, 0xFFFD)) return {n, i, ErrShortDst()};
      } else {
        if (dst.size() - n < d.len) return {n, i, ErrShortDst()};
        std::memcpy(dst.data() + n, src.data() + i, d.len);
        n += d.len;
      }
      i += d.len;
    }
    return {n, i, std::nullopt};
  }
  void Reset() override {}
};

class UTF16Decoder final : public Transformer {
 public:
  explicit UTF16Decoder(bool big) : big_(big) {}
  Step Transform(std::span<char> dst, std::string_view src, bool at_eof) override {
    const auto* p = reinterpret_cast<const unsigned char*>(src.data());
    const auto unit = [&](std::size_t i) -> char32_t {
      return big_ ? (char32_t{p[i]} << 8) | p[i + 1] : (char32_t{p[i + 1]} << 8) | p[i];
    };
    std::size_t n = 0, i = 0;
    // Offset of the low byte within a unit: 1 for big-endian, 0 for little-endian. The high byte
    // is at 1 - lo_off.
    const std::size_t lo_off = big_ ? 1 : 0;
    while (i < src.size()) {
      // Runs of ASCII units, one byte each.
      while (i + 1 < src.size() && n < dst.size() && p[i + (1 - lo_off)] == 0 && p[i + lo_off] < 0x80) {
        dst[n++] = static_cast<char>(p[i + lo_off]);
        i += 2;
      }
      // The run above may have used up src, or stopped on a full destination, which PutUtf8 then
      // reports.
      if (i >= src.size()) break;
      const std::size_t left = src.size() - i;
      char32_t r;
      std::size_t used = 2;
      if (left < 2) {
        if (!at_eof) return {n, i, ErrShortSrc()};
        // An odd last byte becomes one U+FFFD. With used at 2, i would pass the end of src.
        r = 0xFFFD, used = 1;
      } else {
        r = unit(i);
        if (r >= 0xD800 && r <= 0xDBFF) {
          // The second half may still arrive, so neither half is consumed. On the last piece the
          // first half is replaced.
          if (left < 4) {
            if (!at_eof) return {n, i, ErrShortSrc()};
            r = 0xFFFD;
          } else if (const char32_t lo = unit(i + 2); lo >= 0xDC00 && lo <= 0xDFFF) {
            // D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600.
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            used = 4;
          } else {
            // used stays 2, so the unit after a lone first half is decoded by itself: D83D 0041
            // gives U+FFFD and then A.
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r <= 0xDFFF) {
          r = 0xFFFD;
        }
      }
      if (!detail::PutUtf8(dst, n, r)) return {n, i, ErrShortDst()};
      i += used;
    }
    return {n, i, std::nullopt};
  }
  void Reset() override {}

 private:
  bool big_;
};

// Writes no byte-order mark and never fails on content: invalid or cut-off UTF-8 becomes the unit
// FFFD.
class UTF16Encoder final : public Transformer {
 public:
  explicit UTF16Encoder(bool big) : big_(big) {}
  Step Transform(std::span<char> dst, std::string_view src, bool at_eof) override {
    std::size_t n = 0, i = 0;
    // Does not check for room; the test of need must come first so that a pair is never split
    // across steps.
    const auto put = [&](char32_t u) {
      dst[n++] = static_cast<char>(big_ ? u >> 8 : u & 0xFF);
      dst[n++] = static_cast<char>(big_ ? u & 0xFF : u >> 8);
    };
    while (i < src.size()) {
      detail::Decoded d = detail::DecodeUtf8(src.substr(i));
      if (d.len == 0) {
        if (!at_eof) return {n, i, ErrShortSrc()};
        d = {0xFFFD, 1};
      }
      const std::size_t need = d.r >= 0x10000 ? 4 : 2;
      if (dst.size() - n < need) return {n, i, ErrShortDst()};
      if (d.r >= 0x10000) {
        // U+1F600 leaves F600 after the subtraction: F600 >> 10 is 3D and the low ten bits are
        // 200, giving D83D DE00.
        put(0xD800 + ((d.r - 0x10000) >> 10));
        put(0xDC00 + ((d.r - 0x10000) & 0x3FF));
      } else {
        put(d.r);
      }
      i += d.len;
    }
    return {n, i, std::nullopt};
  }
  void Reset() override {}

 private:
  bool big_;
};

class PlainEnc final : public Encoding {
 public:
  std::unique_ptr<Transformer> NewDecoder() const override { return std::make_unique<PlainTransformer>(); }
  std::unique_ptr<Transformer> NewEncoder() const override { return std::make_unique<PlainTransformer>(); }
};

// Replaces invalid bytes in both directions, since both sides are UTF-8.
class MixedEnc final : public Encoding {
 public:
  std::unique_ptr<Transformer> NewDecoder() const override { return std::make_unique<ReplacingTransformer>(); }
  std::unique_ptr<Transformer> NewEncoder() const override { return std::make_unique<ReplacingTransformer>(); }
};

class UTF16Enc final : public Encoding {
 public:
  explicit UTF16Enc(bool big) : big_(big) {}
  std::unique_ptr<Transformer> NewDecoder() const override { return std::make_unique<UTF16Decoder>(big_); }
  std::unique_ptr<Transformer> NewEncoder() const override { return std::make_unique<UTF16Encoder>(big_); }
  int CodeUnit() const override { return 2; }

 private:
  bool big_;
};

}  // namespace

// One shared object, so callers can recognise the encoding by comparing pointers. The same holds
// for the two functions below.
EncodingPtr PlainEncoding() {
  static const EncodingPtr e = std::make_shared<PlainEnc>();
  return e;
}

EncodingPtr ReplacingUTF8() {
  static const EncodingPtr e = std::make_shared<MixedEnc>();
  return e;
}

EncodingPtr UTF16(Endianness e) {
  static const EncodingPtr big = std::make_shared<UTF16Enc>(true);
  static const EncodingPtr little = std::make_shared<UTF16Enc>(false);
  if (e == Endianness::kBig) return big;
  if (e == Endianness::kLittle) return little;
  base::Panic("UTF16: byte order required");
}

}  // namespace keelson::reader::readfile::encoding
