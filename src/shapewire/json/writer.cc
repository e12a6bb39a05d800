/*
 * Turns a stream of visitor events into JSON text, with separators, string escapes and number
 * layout worked out as the events arrive. A value event first settles the comma from the state of
 * the innermost open container; start events then push a new state and finish events pop it, so
 * the two must pair up. Typed arrays and objects are broken down into those same events. Strings
 * take one of three routes by size, content and sink: a quick copy when short and plain, escaping
 * in place in the target string, or piecewise writes. The escape tables, the vector tests and the
 * classifier have to agree on which bytes are special.
 */
#include "shapewire/json/writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace shapewire::json {

namespace {

// Both tables have 128 entries, so a byte must be known to be below 0x80 before it is used as an
// index. A new entry here also needs a matching test in Flagged and Flagged64, which do not read
// the tables.
struct EscapeTables {
  bool json[128] = {};
  bool html[128] = {};
  EscapeTables() {
    for (int i = 0; i < 0x20; ++i) json[i] = true;
    json['"'] = true;
    json['\\'] = true;
    // The copy has to come after the json entries are set, so that html starts with all of them
    // and adds its own three.
    std::memcpy(html, json, sizeof(json));
    html['&'] = true;
    html['<'] = true;
    html['>'] = true;
  }
};

// The tables are built on the first call and live until the program ends, so a writer can keep a
// bare pointer into them.
const EscapeTables& Tables() {
  static const EscapeTables t;
  return t;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (s[i] >= 0x80), 0 when invalid.
std::size_t ValidUTF8(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could begin only overlong forms, so the range starts at 0xC2. The length is
  // tested before the continuation byte, which keeps the read inside s.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1);
    // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above 0x9F
    // would be a surrogate. So ED 9F BF (U+D7FF) passes and ED A0 80 (U+D800) does not.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1);
    // The same narrowing for four bytes: after 0xF0 the value must reach U+10000, and after 0xF4
    // it may not pass U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

#if defined(__SSE2__)
// One bit per byte of v that is not copied as it is: exactly the bytes of
// the escape tables (controls, quote, backslash, and &, <, > with html on)
// and every byte from 0x80.
inline unsigned Flagged(__m128i v, bool html) {
  // Signed compare: below 0x20 and from 0x80 up in one.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (html) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  }
  // Bit k stands for byte k, so counting the trailing zeros of a nonzero mask gives the index of
  // the first flagged byte.
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// The first index at or after i of a byte that is not copied as it is: one
// of the escape table or any byte from 0x80.
std::size_t SkipPlain(const char* p, std::size_t i, std::size_t n, const bool* esc, bool html) {
#if defined(__SSE2__)
  if (n >= 16) {
    // The difference is unsigned, so i must not be greater than n on entry.
    for (; n - i >= 16; i += 16) {
      if (const unsigned m = Flagged(Load16(p + i), html); m != 0) return i + std::countr_zero(m);
    }
    if (i == n) return n;
    // The last 16 bytes once more, without those already passed.
    const std::size_t from = n - 16;
    // With n = 20 and i = 16 the load starts at 4, and the shift by 12 drops the bits of bytes 4
    // to 15; bit 0 then stands for byte 16.
    const unsigned m = Flagged(Load16(p + from), html) >> (i - from);
    return m != 0 ? i + std::countr_zero(m) : n;
  }
#endif
  (void)html;
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || esc[c]) return i;
  }
  return n;
}

// What becomes of the bytes at s[i] where SkipPlain stopped: `consumed`
// bytes are either copied as they are (len == 0) or replaced by text.
struct Special {
  std::size_t consumed;
  std::size_t len;
  char text[6];
};

Special Classify(std::string_view s, std::size_t i, const bool* esc) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (!esc[c]) return {1, 0, {}};
    switch (c) {
      case '\t': return {1, 2, {'\\', 't'}};
      case '\n': return {1, 2, {'\\', 'n'}};
      case '\r': return {1, 2, {'\\', 'r'}};
      case '"': return {1, 2, {'\\', '"'}};
      case '\\': return {1, 2, {'\\', '\\'}};
      default: return {1, 6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}};
    }
  }
  const std::size_t len = ValidUTF8(s, i);
  if (len == 0) return {1, 6, {'\\', 'u', 'f', 'f', 'f', 'd'}};
  // U+2028 and U+2029 end lines in some readers of JSON text.
  if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    // The two characters are E2 80 A8 and E2 80 A9. The mask 0xFE ignores the lowest bit to match
    // both, and that bit then picks the last digit.
    return {3, 6, {'\\', 'u', '2', '0', '2', (s[i + 2] & 1) ? '9' : '8'}};
  }
  return {len, 0, {}};
}

// Strings up to this size are escaped straight into a StringSink's string,
// sized for the worst case first (every byte six); longer ones are appended
// run by run so that the string does not grow by six times their size.
constexpr std::size_t kDirectMax = 16 * 1024;

// kOnes times a byte value repeats that byte in all eight positions; kHigh picks the top bit of
// each.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;

// The xor turns bytes equal to c into zero, and the second line is nonzero exactly when there is a
// zero byte. A borrow can also mark a 0x01 just above a real match, so the result tells whether c
// occurs, not where.
inline std::uint64_t HasByte(std::uint64_t x, char c) {
  const std::uint64_t v = x ^ (kOnes * static_cast<unsigned char>(c));
  return (v - kOnes) & ~v & kHigh;
}

// Whether any of the 8 bytes of x is one SkipPlain stops at.
inline bool Flagged64(std::uint64_t x, bool html) {
  std::uint64_t m = x & kHigh;
  m |= (x - kOnes * 0x20) & ~x & kHigh;  // below 0x20
  m |= HasByte(x, '"') | HasByte(x, '\\');
  if (html) m |= HasByte(x, '&') | HasByte(x, '<') | HasByte(x, '>');
  return m != 0;
}

template <class T>
inline T Load(const char* p) {
  T v;
  // memcpy allows any alignment and avoids breaking the aliasing rules.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether s, shorter than 16 bytes, holds nothing to escape (most keys and
// short values): two overlapping word loads test it.
template <bool kHTML>
inline bool PlainShort(const char* p, std::size_t n) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n >= 8) {
    // For n = 10 the words cover bytes 0 to 7 and 2 to 9, so no byte is missed and none outside s
    // is read.
    a = Load<std::uint64_t>(p);
    b = Load<std::uint64_t>(p + n - 8);
  } else if (n >= 4) {
    // For n = 5 the halves are bytes 0 to 3 and 1 to 4. Both words get the same value so that the
    // shared test below works for either size.
    a = b = Load<std::uint32_t>(p) | (static_cast<std::uint64_t>(Load<std::uint32_t>(p + n - 4)) << 32);
  } else {
    goto tiny;
  }
#if defined(__SSE2__)
  // The words hold only bytes of s (some twice): one vector tests both.
  return Flagged(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)), kHTML) == 0;
#else
  return !Flagged64(a, kHTML) && !Flagged64(b, kHTML);
#endif
tiny:
  // Up to three bytes; the rest of the word plain letters.
  std::uint64_t x = kOnes * 'a';
  for (std::size_t i = 0; i < n; ++i) x = (x << 8) | static_cast<unsigned char>(p[i]);
  return !Flagged64(x, kHTML);
}

// Copies n < 16 bytes with the same overlapping moves.
inline void CopyShort(char* w, const char* p, std::size_t n) {
  // Together the two moves write exactly n bytes: for n = 11 they cover 0 to 7 and 3 to 10.
  // Nothing past w + n is touched.
  if (n >= 8) {
    const auto a = Load<std::uint64_t>(p);
    const auto b = Load<std::uint64_t>(p + n - 8);
    std::memcpy(w, &a, 8);
    std::memcpy(w + n - 8, &b, 8);
  } else if (n >= 4) {
    const auto a = Load<std::uint32_t>(p);
    const auto b = Load<std::uint32_t>(p + n - 4);
    std::memcpy(w, &a, 4);
    std::memcpy(w + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) w[i] = p[i];
  }
}

// Writes the quoted, escaped s at w, which has room for 6 * s.size() + 2
// bytes; returns the end. Plain bytes are copied 16 or 32 at a time while
// they are scanned: the room left before each copy is at least
// 6 * (n - i) + 1 bytes.
template <bool kHTML>
char* EscapeDirect(char* w, std::string_view s, const bool* esc) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  *w++ = '"';
  while (i < n) {
    std::size_t k = 0;  // plain bytes copied before the one at i + k
#if defined(__SSE2__)
    if (n - i >= 32) {
      const __m128i v0 = Load16(p + i);
      const __m128i v1 = Load16(p + i + 16);
      // The store comes before the test. If a flagged byte turns up, w advances by k alone, so
      // whatever was stored from there on is overwritten later or lies beyond the returned end.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v0);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), v1);
      // The second mask fills the upper 16 bits, so a first flagged byte at index 4 of v1 gives k
      // = 20.
      const unsigned m = Flagged(v0, kHTML) | (Flagged(v1, kHTML) << 16);
      if (m == 0) {
        i += 32;
        w += 32;
        continue;
      }
      k = static_cast<std::size_t>(std::countr_zero(m));
    } else if (n - i >= 16) {
      const __m128i v = Load16(p + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const unsigned m = Flagged(v, kHTML);
      if (m == 0) {
        i += 16;
        w += 16;
        continue;
      }
      k = static_cast<std::size_t>(std::countr_zero(m));
    } else if (n >= 16) {
      // The last 16 bytes once more, without those already passed.
      const std::size_t from = n - 16;
      const unsigned m = Flagged(Load16(p + from), kHTML) >> (i - from);
      k = m != 0 ? static_cast<std::size_t>(std::countr_zero(m)) : n - i;
      // Copies exactly k bytes, since fewer than 16 remain and a full vector load at p + i would
      // run past the end of s.
      std::memcpy(w, p + i, k);
    } else
#endif
    {
      // Byte by byte for strings shorter than 16, or for all of them without SSE2.
      for (; i + k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(p[i + k]);
        if (c >= 0x80 || esc[c]) break;
        w[k] = static_cast<char>(c);
      }
    }
    i += k;
    w += k;
    // The scan may have ended without finding a special byte; Classify must not be called with i
    // at the end.
    if (i == n) break;
    const Special sp = Classify(s, i, esc);
    if (sp.len == 0) {
      std::memcpy(w, p + i, sp.consumed);
      w += sp.consumed;
    } else {
      std::memcpy(w, sp.text, sp.len);
      w += sp.len;
    }
    i += sp.consumed;
  }
  *w++ = '"';
  return w;
}

// Writes the decimal digits of u ending at end, two at a time; returns the
// first.
char* Digits(char* end, std::uint64_t u) {
  // The two digits of a value v below 100 stand at 2 * v and 2 * v + 1.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = end;
  // 1234567 yields 67, then 45, then 23, and leaves 1 for the single digit below. Zero skips the
  // loop and still gives one '0'.
  while (u >= 100) {
    const std::size_t r = static_cast<std::size_t>(u % 100) * 2;
    u /= 100;
    *--p = kPairs[r + 1];
    *--p = kPairs[r];
  }
  if (u >= 10) {
    const std::size_t r = static_cast<std::size_t>(u) * 2;
    *--p = kPairs[r + 1];
    *--p = kPairs[r];
  } else {
    *--p = static_cast<char>('0' + u);
  }
  return p;
}

const base::Error& FloatError(double f) {
  static const base::Error nan("unsupported float value: NaN");
  static const base::Error pos("unsupported float value: +Inf");
  static const base::Error neg("unsupported float value: -Inf");
  // NaN is the one value unequal to itself. It has to be tested first, as it would otherwise fail
  // the comparison with 0 and be named -Inf. Finite values are not expected here.
  if (f != f) return nan;
  return f > 0 ? pos : neg;
}

}  // namespace

// Reached when a finish event comes without an open container.
void Visitor::BoolStack::Empty() { base::Panic("pop from empty stack"); }

// The sink type is looked up once here; with a StringSink, later output bypasses the sink and goes
// to its string. Sink and string must outlive the writer.
Visitor::Visitor(ByteSink& out) : out_(&out), escape_set_(Tables().html) {
  if (auto* s = dynamic_cast<StringSink*>(&out)) str_ = &s->Target();
}

void Visitor::SetEscapeHTML(bool on) {
  // The table and the flag have to change together: the flag steers the vector tests, the table
  // steers Classify and the byte loops.
  escape_set_ = on ? Tables().html : Tables().json;
  escape_html_ = on;
  ++settings_;
}

Status Visitor::OnObjectStart(std::int64_t, BaseType) {
  // The comma belongs to the enclosing container, so it must be settled before the pushes replace
  // that container's state. The announced length is not used.
  if (auto st = TryElemNext(); !st) return st;
  first_.push(true);
  in_array_.push(false);
  return Put('{');
}

Status Visitor::OnArrayStart(std::int64_t, BaseType) {
  if (auto st = TryElemNext(); !st) return st;
  first_.push(true);
  in_array_.push(true);
  return Put('[');
}

Status Visitor::OnObjectFinished() {
  // Popping brings back the state of the enclosing container, where this object has already been
  // counted as an element.
  first_.pop();
  in_array_.pop();
  return Put('}');
}

Status Visitor::OnArrayFinished() {
  first_.pop();
  in_array_.pop();
  return Put(']');
}

// The comma of an object member is written with its key. The value that follows gets none, because
// ElemSeparator returns 0 outside arrays.
Status Visitor::OnKeyRef(std::string_view b) {
  char before = ',';
  if (first_.current) {
    first_.current = false;
    before = 0;
  }
  return WriteString(b, before, ':');
}

Status Visitor::OnStringRef(std::string_view b) { return WriteString(b, ElemSeparator(), 0); }

Status Visitor::OnNil() {
  if (auto st = TryElemNext(); !st) return st;
  return Write("null");
}

Status Visitor::OnBool(bool v) {
  if (auto st = TryElemNext(); !st) return st;
  return Write(v ? "true" : "false");
}

Status Visitor::OnIntValue(std::int64_t v) {
  if (auto st = TryElemNext(); !st) return st;
  char* end = scratch_.data() + scratch_.size();
  const bool neg = v < 0;
  // Negating as unsigned also works for the smallest value, whose magnitude 9223372036854775808
  // does not fit in int64_t.
  char* p = Digits(end, neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v));
  if (neg) *--p = '-';
  return Write(std::string_view(p, static_cast<std::size_t>(end - p)));
}

Status Visitor::OnNumberText(std::string_view literal) {
  if (auto st = TryElemNext(); !st) return st;
  // The text goes out unquoted and unchanged, so it must already be a valid JSON number.
  return Write(literal);
}

Status Visitor::OnUintValue(std::uint64_t u) {
  if (auto st = TryElemNext(); !st) return st;
  char* end = scratch_.data() + scratch_.size();
  const char* p = Digits(end, u);
  return Write(std::string_view(p, static_cast<std::size_t>(end - p)));
}

// The element events the folder's adapters expand typed events into.
template <class T>
Status Visitor::Element(const T& x) {
  // The order of the tests matters: bool would otherwise end up as an unsigned number, and float
  // and double also count as signed types.
  if constexpr (std::is_same_v<T, bool>) return OnBool(x);
  else if constexpr (std::is_same_v<T, float>) return OnFloat32(x);
  else if constexpr (std::is_same_v<T, double>) return OnFloat64(x);
  else if constexpr (std::is_same_v<T, std::string>) return OnStringRef(x);
  else if constexpr (std::is_signed_v<T>) return OnIntValue(x);
  else return OnUintValue(x);
}

template <class T>
Status Visitor::Elements(std::span<const T> xs) {
  if (auto st = OnArrayStart(static_cast<std::int64_t>(xs.size()), BaseType::AnyType); !st) return st;
  for (const T& x : xs) {
    // An error ends the loop at once, and the array then stays open in the state stacks and in the
    // output.
    if (auto st = Element(x); !st) return st;
  }
  return OnArrayFinished();
}

template <class T>
Status Visitor::Members(const ObjectOf<T>& m) {
  if (auto st = OnObjectStart(static_cast<std::int64_t>(m.size()), BaseType::AnyType); !st) return st;
  // Members come out in the iteration order of m; nothing is sorted here.
  for (const auto& [k, x] : m) {
    if (auto st = OnKeyRef(k); !st) return st;
    if (auto st = Element(x); !st) return st;
  }
  return OnObjectFinished();
}

Status Visitor::OnBoolArray(std::span<const bool> v) { return Elements(v); }
// Bytes become an array of numbers such as [1,255], not a string.
Status Visitor::OnBytes(std::span<const std::uint8_t> v) { return Elements(v); }
Status Visitor::OnFloat32Array(std::span<const float> v) { return Elements(v); }
Status Visitor::OnFloat64Array(std::span<const double> v) { return Elements(v); }
Status Visitor::OnInt16Array(std::span<const std::int16_t> v) { return Elements(v); }
Status Visitor::OnInt32Array(std::span<const std::int32_t> v) { return Elements(v); }
Status Visitor::OnInt64Array(std::span<const std::int64_t> v) { return Elements(v); }
Status Visitor::OnInt8Array(std::span<const std::int8_t> v) { return Elements(v); }
Status Visitor::OnIntArray(std::span<const Int> v) { return Elements(v); }
Status Visitor::OnStringArray(std::span<const std::string> v) { return Elements(v); }
Status Visitor::OnUint16Array(std::span<const std::uint16_t> v) { return Elements(v); }
Status Visitor::OnUint32Array(std::span<const std::uint32_t> v) { return Elements(v); }
Status Visitor::OnUint64Array(std::span<const std::uint64_t> v) { return Elements(v); }
Status Visitor::OnUint8Array(std::span<const std::uint8_t> v) { return Elements(v); }
Status Visitor::OnUintArray(std::span<const Uint> v) { return Elements(v); }

Status Visitor::OnBoolObject(const ObjectOf<bool>& v) { return Members(v); }
Status Visitor::OnFloat32Object(const ObjectOf<float>& v) { return Members(v); }
Status Visitor::OnFloat64Object(const ObjectOf<double>& v) { return Members(v); }
Status Visitor::OnInt16Object(const ObjectOf<std::int16_t>& v) { return Members(v); }
Status Visitor::OnInt32Object(const ObjectOf<std::int32_t>& v) { return Members(v); }
Status Visitor::OnInt64Object(const ObjectOf<std::int64_t>& v) { return Members(v); }
Status Visitor::OnInt8Object(const ObjectOf<std::int8_t>& v) { return Members(v); }
Status Visitor::OnIntObject(const ObjectOf<Int>& v) { return Members(v); }
Status Visitor::OnStringObject(const ObjectOf<std::string>& v) { return Members(v); }
Status Visitor::OnUint16Object(const ObjectOf<std::uint16_t>& v) { return Members(v); }
Status Visitor::OnUint32Object(const ObjectOf<std::uint32_t>& v) { return Members(v); }
Status Visitor::OnUint64Object(const ObjectOf<std::uint64_t>& v) { return Members(v); }
Status Visitor::OnUint8Object(const ObjectOf<std::uint8_t>& v) { return Members(v); }
Status Visitor::OnUintObject(const ObjectOf<Uint>& v) { return Members(v); }

// The flag remembers the precision, so that 0.1f is printed as 0.1 and not as 0.10000000149011612.
Status Visitor::OnFloat32(float v) { return OnFloat(static_cast<double>(v), true); }
Status Visitor::OnFloat64(double v) { return OnFloat(v, false); }

Status Visitor::OnFloat(double f, bool is32) {
  if (auto st = TryElemNext(); !st) return st;
  if (!std::isfinite(f)) {
    if (ignore_invalid_float_) return Write("null");
    return base::Unexpected(FloatError(f));
  }
  const std::size_t n = FormatFloat(scratch_.data(), f, is32);
  return Write(std::string_view(scratch_.data(), n));
}

// The caller provides at least 24 bytes, the length of the longest result, such as
// -1.7976931348623157e+308. The value must be finite, since the parsing below relies on an
// exponent being there.
std::size_t FormatFloat(char* out, double f, bool is32) {
  char buf[40];
  const auto r = is32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(f), std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is [-]d[.ddd]e±XX: the exponent is read from the end.
  std::size_t epos = sci.size() - 1;
  int exp = 0;
  // For 1.5e-07 this adds 7 * 1 and 0 * 10, then stops at the sign, which makes exp -7.
  for (int scale = 1; sci[epos] >= '0' && sci[epos] <= '9'; --epos, scale *= 10) exp += (sci[epos] - '0') * scale;
  if (sci[epos] == '-') exp = -exp;
  --epos;  // at the 'e'
  if (exp < -4 || exp >= 6) {
    std::memcpy(out, sci.data(), sci.size());
    return sci.size();
  }
  std::size_t pos = 0;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out[pos++] = '-';
    i = 1;
  }
  char digits[24];
  std::size_t nd = 0;
  // Collects the digits without the point: 1.25e+02 gives 125.
  for (; i < epos; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  if (exp < 0) {
    out[pos++] = '0';
    out[pos++] = '.';
    // For 1.5e-03 this adds two zeros after "0.", and the digits 15 complete 0.0015.
    for (int z = -1; z > exp; --z) out[pos++] = '0';
    for (std::size_t k = 0; k < nd; ++k) out[pos++] = digits[k];
    return pos;
  }
  // 1.2345e+02 has three integer digits and becomes 123.45. 1e+05 has six but just one stored
  // digit, so zeros fill up to 100000, and no point follows.
  const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  for (std::size_t k = 0; k < int_digits; ++k) out[pos++] = k < nd ? digits[k] : '0';
  if (nd > int_digits) {
    out[pos++] = '.';
    for (std::size_t k = int_digits; k < nd; ++k) out[pos++] = digits[k];
  }
  return pos;
}

Status Visitor::WriteString(std::string_view s, char before, char after) {
  // PlainShort and CopyShort handle fewer than 16 bytes, so the size test must come first. s must
  // not point into the target string, whose bytes may move when it grows.
  if (str_ != nullptr && s.size() < 16 &&
      (escape_html_ ? PlainShort<true>(s.data(), s.size()) : PlainShort<false>(s.data(), s.size()))) {
    const std::size_t old = str_->size();
    // The extra 4 are two quotes and at most two separators. The callback returns the whole new
    // length counted from buf, so the old text stays and unused room is cut off.
    str_->resize_and_overwrite(old + s.size() + 4, [&](char* buf, std::size_t) {
      char* w = buf + old;
      if (before != 0) *w++ = before;
      *w++ = '"';
      CopyShort(w, s.data(), s.size());
      w += s.size();
      *w++ = '"';
      if (after != 0) *w++ = after;
      return static_cast<std::size_t>(w - buf);
    });
    return {};
  }
  return WriteEscaped(s, before, after);
}

Status Visitor::WriteEscaped(std::string_view s, char before, char after) {
  if (str_ != nullptr && s.size() <= kDirectMax) {
    const std::size_t old = str_->size();
    // Reserves the worst case and then shrinks: 100 plain bytes ask for 604 more characters and
    // keep 102 plus the separators.
    str_->resize_and_overwrite(old + 6 * s.size() + 4, [&](char* buf, std::size_t) {
      char* w = buf + old;
      if (before != 0) *w++ = before;
      w = escape_html_ ? EscapeDirect<true>(w, s, escape_set_) : EscapeDirect<false>(w, s, escape_set_);
      if (after != 0) *w++ = after;
      return static_cast<std::size_t>(w - buf);
    });
    return {};
  }
  // Run by run: the bytes between two replacements go out in one write.
  if (before != 0) {
    if (auto st = Put(before); !st) return st;
  }
  if (auto st = Put('"'); !st) return st;
  const char* p = s.data();
  const std::size_t n = s.size();
  // run marks the first byte not yet written, while i is where scanning goes on.
  std::size_t run = 0;
  std::size_t i = 0;
  while ((i = SkipPlain(p, i, n, escape_set_, escape_html_)) < n) {
    const Special sp = Classify(s, i, escape_set_);
    // Valid non-ASCII sequences have len 0 and stay part of the run; i moves past them but run
    // does not. So é"b goes out as é, then \", then b.
    if (sp.len != 0) {
      if (i > run) {
        if (auto st = Write(s.substr(run, i - run)); !st) return st;
      }
      if (auto st = Write(std::string_view(sp.text, sp.len)); !st) return st;
      run = i + sp.consumed;
    }
    i += sp.consumed;
  }
  // Writes what follows the last replacement, or the whole string if there was none; an empty
  // string writes just its quotes.
  if (n > run) {
    if (auto st = Write(s.substr(run)); !st) return st;
  }
  if (auto st = Put('"'); !st) return st;
  if (after != 0) return Put(after);
  return {};
}

}  // namespace shapewire::json
