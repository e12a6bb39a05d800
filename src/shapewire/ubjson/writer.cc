/*
 * Turns visitor events into UBJSON bytes and passes them piece by piece to the byte sink. Numbers
 * mostly end in Fixed, after a helper has picked the marker that suits their range. Start and
 * Finish share the lengths_ stack, so a container's end knows whether its start wrote a count.
 * Typed arrays and maps bypass that stack: they write one header with the element marker and
 * count, then bare payloads. A failed write is returned at once, and the bytes already sent stay
 * in the sink.
 */
#include "shapewire/ubjson/writer.h"

#include <bit>

namespace shapewire::ubjson {

Visitor::Visitor(ByteSink& out) : out_(&out) { lengths_.reserve(32); }

// Writes the low bytes of bits, most significant first: 300 in 2 bytes gives 01 2C. Negative
// values arrive sign-extended, so cutting off the high bytes leaves valid two's complement: -2 in
// 1 byte is FE. The longest result is 9 bytes, which fits scratch_.
Status Visitor::Fixed(char marker, std::uint64_t bits, int bytes, bool with_marker) {
  char* s = scratch_.data();
  std::size_t n = 0;
  if (with_marker) s[n++] = marker;
  for (int i = 0; i < bytes; ++i) s[n++] = static_cast<char>(bits >> (8 * (bytes - 1 - i)));
  return Put(std::string_view(s, n));
}

// Also encodes string lengths and container counts. 200 becomes 'U' C8, but -200 needs 'I' because
// 'U' holds no negative numbers.
Status Visitor::Smallest(std::int64_t v) {
  if (v >= -128 && v <= 127) return Fixed('i', static_cast<std::uint64_t>(v), 1, true);
  if (v >= 128 && v <= 255) return Fixed('U', static_cast<std::uint64_t>(v), 1, true);
  if (v >= -32768 && v <= 32767) return Fixed('I', static_cast<std::uint64_t>(v), 2, true);
  // Testing for 64 bits first leaves exactly the 32-bit range for the last return.
  if (v < -2147483648LL || v > 2147483647LL) return Fixed('L', static_cast<std::uint64_t>(v), 8, true);
  return Fixed('l', static_cast<std::uint64_t>(v), 4, true);
}

// The sized signed events never use 'U'.
Status Visitor::Signed(std::int64_t v) {
  // 200 therefore takes two payload bytes here, 'I' 00 C8, where Smallest would write 'U' C8.
  if (v >= -128 && v <= 127) return Fixed('i', static_cast<std::uint64_t>(v), 1, true);
  if (v >= -32768 && v <= 32767) return Fixed('I', static_cast<std::uint64_t>(v), 2, true);
  if (v >= -2147483648LL && v <= 2147483647LL) return Fixed('l', static_cast<std::uint64_t>(v), 4, true);
  return Fixed('L', static_cast<std::uint64_t>(v), 8, true);
}

// Apart from 'U', the fixed-width markers are signed, so the limits are signed maxima: 40000 fits
// 16 unsigned bits but gets 'l'. Above the int64 maximum only decimal text ('H') remains.
char Visitor::UnsignedMarker(std::uint64_t u) {
  if (u <= 127) return 'i';
  if (u <= 255) return 'U';
  if (u <= 32767) return 'I';
  if (u <= 2147483647) return 'l';
  if (u <= 9223372036854775807ULL) return 'L';
  return 'H';
}

Status Visitor::HighPrec(std::uint64_t u, bool with_marker) {
  // The largest uint64, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  int n = 0;
  do {
    // Digits come out lowest first, so the buffer fills from its right end. The do-while makes
    // zero yield one digit.
    digits[19 - n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (with_marker) {
    if (auto st = Put("H"); !st) return st;
  }
  // The digit count carries its own integer marker even when 'H' is left out.
  if (auto st = Smallest(n); !st) return st;
  return Put(std::string_view(digits + 20 - n, static_cast<std::size_t>(n)));
}

// The container header has fixed the width, so small values are padded: 5 under 'l' is 00 00 00
// 05.
Status Visitor::Element(char m, std::uint64_t v, bool) {
  switch (m) {
    case 'i':
    case 'U':
      return Fixed(m, v, 1, false);
    case 'I':
      return Fixed(m, v, 2, false);
    case 'l':
      return Fixed(m, v, 4, false);
    case 'L':
      return Fixed(m, v, 8, false);
    default:
      return HighPrec(v, false);
  }
}

Status Visitor::Unsigned(std::uint64_t u) {
  const char m = UnsignedMarker(u);
  if (m == 'H') return HighPrec(u, true);
  const int bytes = m == 'i' || m == 'U' ? 1 : m == 'I' ? 2 : m == 'l' ? 4 : 8;
  return Fixed(m, u, bytes, true);
}

// Stays 'U' for small values too, whereas 5 sent as a uint16 becomes 'i'.
Status Visitor::OnUint8(std::uint8_t v) { return Fixed('U', v, 1, true); }
Status Visitor::OnByte(std::uint8_t v) { return Fixed('C', v, 1, true); }
Status Visitor::OnFloat32(float v) { return Fixed('d', std::bit_cast<std::uint32_t>(v), 4, true); }
Status Visitor::OnFloat64(double v) { return Fixed('D', std::bit_cast<std::uint64_t>(v), 8, true); }

// Length and bytes without 'S': the form shared by keys and by string elements of typed
// containers.
Status Visitor::OnKeyRef(std::string_view b) {
  if (auto st = Smallest(static_cast<std::int64_t>(b.size())); !st) return st;
  // An empty string is just the length 0; the sink gets no zero-byte write.
  if (b.empty()) return {};
  return Put(b);
}

Status Visitor::OnStringRef(std::string_view b) {
  if (auto st = Put("S"); !st) return st;
  return OnKeyRef(b);
}

Status Visitor::Start(char marker, std::int64_t len) {
  if (auto st = Put(std::string_view(&marker, 1)); !st) return st;
  // Zero and negative lengths are pushed too, so that Finish pops the entry of its own container.
  lengths_.push_back(len);
  // Length 0 writes no count and is closed by its end marker, like an unknown length.
  if (len <= 0) return {};
  if (auto st = Put("#"); !st) return st;
  return Smallest(len);
}

Status Visitor::Finish(char marker) {
  // With no open container on the stack, the end marker is still written.
  std::int64_t len = -1;
  if (!lengths_.empty()) {
    len = lengths_.back();
    lengths_.pop_back();
  }
  if (len > 0) return {};
  return Put(std::string_view(&marker, 1));
}

// Three int16 values start with [ $ I # i 3. The count rules out an end marker.
Status Visitor::TypedHeader(char open, char elem, std::size_t n) {
  const char h[4] = {open, '$', elem, '#'};
  if (auto st = Put(std::string_view(h, 4)); !st) return st;
  return Smallest(static_cast<std::int64_t>(n));
}

// The C++ type selects the encoding; m matters only for integers, whose width Element takes from
// it.
template <class T>
Status Visitor::Payload(char m, const T& x) {
  if constexpr (std::is_same_v<T, std::string>) {
    return OnKeyRef(x);
  } else if constexpr (std::is_same_v<T, float>) {
    return Fixed(m, std::bit_cast<std::uint32_t>(x), 4, false);
  } else if constexpr (std::is_same_v<T, double>) {
    return Fixed(m, std::bit_cast<std::uint64_t>(x), 8, false);
  } else {
    return Element(m, static_cast<std::uint64_t>(x));
  }
}

// The caller must pass a marker wide enough for every element, as wider values would be truncated
// without an error.
template <class T>
Status Visitor::Typed(std::span<const T> xs, char m) {
  if (xs.empty()) return Put("[]");
  if (auto st = TypedHeader('[', m, xs.size()); !st) return st;
  for (const T& x : xs) {
    if (auto st = Payload(m, x); !st) return st;
  }
  return {};
}

// All elements share one marker, so a first pass finds the widest needed: {1, 200, 40000} gives
// positions 0, 1 and 3, hence 'l' for all three.
template <class T>
Status Visitor::TypedUnsigned(std::span<const T> xs) {
  if (xs.empty()) return Put("[]");
  // Ordered by growing range; comparing positions depends on this order.
  static constexpr char kOrder[] = "iUIlLH";
  std::size_t widest = 0;
  for (const T& x : xs) {
    const auto pos = std::string_view(kOrder).find(UnsignedMarker(x));
    if (pos > widest) widest = pos;
  }
  return Typed(xs, kOrder[widest]);
}

// Keys carry their own length before each bare value.
template <class T>
Status Visitor::TypedObj(const ObjectOf<T>& m, char elem) {
  if (m.empty()) return Put("{}");
  if (auto st = TypedHeader('{', elem, m.size()); !st) return st;
  for (const auto& [k, x] : m) {
    if (auto st = OnKeyRef(k); !st) return st;
    if (auto st = Payload(elem, x); !st) return st;
  }
  return {};
}

// Only the values decide the marker: {a: 1, b: 300} is written with 'I'.
template <class T>
Status Visitor::TypedObjUnsigned(const ObjectOf<T>& m) {
  if (m.empty()) return Put("{}");
  static constexpr char kOrder[] = "iUIlLH";
  std::size_t widest = 0;
  for (const auto& [k, x] : m) {
    const auto pos = std::string_view(kOrder).find(UnsignedMarker(x));
    if (pos > widest) widest = pos;
  }
  return TypedObj(m, kOrder[widest]);
}

// Uses a counted container in which each element is its own T or F marker: true, false gives [ # i
// 2 T F. An empty span gives [].
Status Visitor::OnBoolArray(std::span<const bool> v) {
  if (auto st = OnArrayStart(static_cast<std::int64_t>(v.size()), BaseType::BoolType); !st) return st;
  for (bool b : v) {
    if (auto st = OnBool(b); !st) return st;
  }
  return OnArrayFinished();
}

Status Visitor::OnBoolObject(const ObjectOf<bool>& m) {
  if (auto st = OnObjectStart(static_cast<std::int64_t>(m.size()), BaseType::BoolType); !st) return st;
  for (const auto& [k, b] : m) {
    if (auto st = OnKeyRef(k); !st) return st;
    if (auto st = OnBool(b); !st) return st;
  }
  return OnObjectFinished();
}

// The typed-container events are defined inline in the header but call these
// templates, whose definitions live here: instantiate every element type they
// take, so no build relies on the compiler keeping an implicit copy.
#define SW_TYPED(T)                                                \
  template Status Visitor::Typed<T>(std::span<const T>, char);     \
  template Status Visitor::TypedObj<T>(const ObjectOf<T>&, char);
// For types whose marker depends on the values; uint8_t is absent because its callers always pass
// 'U'.
#define SW_UNSIGNED(T)                                             \
  SW_TYPED(T)                                                      \
  template Status Visitor::TypedUnsigned<T>(std::span<const T>);   \
  template Status Visitor::TypedObjUnsigned<T>(const ObjectOf<T>&);
SW_TYPED(std::int8_t)
SW_TYPED(std::int16_t)
SW_TYPED(std::int32_t)
SW_TYPED(std::int64_t)
SW_TYPED(Int)
SW_TYPED(std::uint8_t)
SW_TYPED(float)
SW_TYPED(double)
SW_TYPED(std::string)
SW_UNSIGNED(std::uint16_t)
SW_UNSIGNED(std::uint32_t)
SW_UNSIGNED(std::uint64_t)
SW_UNSIGNED(Uint)
#undef SW_UNSIGNED
#undef SW_TYPED

}  // namespace shapewire::ubjson
