#pragma once

// The 15 element types of the generated unfolders, what each stores, and the
// numeric conversion every numeric member applies. Integers keep the low bits
// of the target width; floats truncate toward zero through a signed 32- or
// 64-bit intermediate, a value outside it (or NaN) giving its lowest value.
// Every path has defined behaviour: no float outside a target's range is ever
// cast, so the conversions also hold as constant expressions.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/value.h"
#include "shapewire/visitor.h"

namespace shapewire::nativetype {

// In this order everywhere: the dynamic value, then the 14 scalars.
enum class Elem : std::uint8_t {
  Ifc, Bool, String, Uint, Uint8, Uint16, Uint32, Uint64, Int, Int8, Int16, Int32, Int64, Float32, Float64,
};
inline constexpr std::size_t kElemCount = 15;

// Which value events a member of an element type accepts.
enum class ElemGroup : std::uint8_t { kAny, kBool, kString, kNumeric };

template <Elem E>
struct ElemTraits;

#define SW_ELEM(E, T, G)                                    \
  template <>                                               \
  struct ElemTraits<Elem::E> {                              \
    using Storage = T;                                      \
    static constexpr ElemGroup group = ElemGroup::G;        \
    static constexpr std::string_view name = #E;            \
  };
SW_ELEM(Ifc, base::Value, kAny)
SW_ELEM(Bool, bool, kBool)
SW_ELEM(String, std::string, kString)
SW_ELEM(Uint, shapewire::Uint, kNumeric)
SW_ELEM(Uint8, std::uint8_t, kNumeric)
SW_ELEM(Uint16, std::uint16_t, kNumeric)
SW_ELEM(Uint32, std::uint32_t, kNumeric)
SW_ELEM(Uint64, std::uint64_t, kNumeric)
SW_ELEM(Int, shapewire::Int, kNumeric)
SW_ELEM(Int8, std::int8_t, kNumeric)
SW_ELEM(Int16, std::int16_t, kNumeric)
SW_ELEM(Int32, std::int32_t, kNumeric)
SW_ELEM(Int64, std::int64_t, kNumeric)
SW_ELEM(Float32, float, kNumeric)
SW_ELEM(Float64, double, kNumeric)
#undef SW_ELEM

template <Elem E>
using StorageOf = typename ElemTraits<E>::Storage;

// The sequence and the string-keyed map of an element type: the dynamic
// value's own list and map for any values.
template <Elem E>
using SeqOf = std::conditional_t<E == Elem::Ifc, base::ValueList, std::vector<StorageOf<E>>>;
template <Elem E>
using MapOf = std::conditional_t<E == Elem::Ifc, base::ValueMap, ObjectOf<StorageOf<E>>>;
template <Elem E>
inline constexpr ElemGroup kGroupOf = ElemTraits<E>::group;

namespace detail {
template <class T, std::size_t... I>
constexpr int ElemIndex(std::index_sequence<I...>) {
  int found = -1;
  ((std::is_same_v<T, StorageOf<static_cast<Elem>(I)>> ? (found = static_cast<int>(I), 0) : 0), ...);
  return found;
}
}  // namespace detail

// Whether T is exactly the storage of an element type, and which.
template <class T>
inline constexpr bool kIsElement = detail::ElemIndex<T>(std::make_index_sequence<kElemCount>()) >= 0;
template <class T>
  requires kIsElement<T>
inline constexpr Elem kElemOf = static_cast<Elem>(detail::ElemIndex<T>(std::make_index_sequence<kElemCount>()));

// The element type named by a container's BaseType hint. Only the 17 hints
// exist; anything else is a programming error of the event's producer.
Elem ElemOfBaseType(BaseType t);

constexpr std::int32_t TruncI32(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

constexpr std::int64_t TruncI64(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// From 2^63 up (and for NaN) the truncation runs on v - 2^63 and the top bit
// is set again, so the whole unsigned range converts.
constexpr std::uint64_t TruncU64(double v) {
  constexpr double k2p63 = 9223372036854775808.0;
  if (v < k2p63) return static_cast<std::uint64_t>(TruncI64(v));
  return static_cast<std::uint64_t>(TruncI64(v - k2p63)) | (std::uint64_t{1} << 63);
}

// Rounded to nearest; magnitudes from halfway above the largest float give
// infinity, as the hardware would.
constexpr float NarrowF32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax || v < -kMax) {
    constexpr double kHalfway = kMax + 0x1p103;
    const double mag = v < 0 ? -v : v;
    const float r = mag >= kHalfway ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return v < 0 ? -r : r;
  }
  return static_cast<float>(v);
}

// The low bits of an integer in T's width, by modular unsigned casts.
template <class T, class V>
constexpr T LowBits(V v) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<std::uint64_t>(v)));
}

// A numeric event value (any of the 13 event types) as element type E.
template <Elem E, class V>
  requires(kGroupOf<E> == ElemGroup::kNumeric && std::is_arithmetic_v<V> && !std::is_same_v<V, bool>)
constexpr StorageOf<E> ConvertNum(V v) {
  using T = StorageOf<E>;
  if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float> && std::is_same_v<V, double>) {
      return NarrowF32(v);
    } else {
      return static_cast<T>(v);
    }
  } else if constexpr (std::is_floating_point_v<V>) {
    const double d = v;
    if constexpr (E == Elem::Uint || E == Elem::Uint64) {
      return static_cast<T>(TruncU64(d));
    } else if constexpr (E == Elem::Int || E == Elem::Int64 || E == Elem::Uint32) {
      return LowBits<T>(TruncI64(d));
    } else {
      return LowBits<T>(TruncI32(d));
    }
  } else {
    return LowBits<T>(v);
  }
}

}  // namespace shapewire::nativetype
