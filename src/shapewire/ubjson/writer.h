/*
 * Declares the UBJSON encoder, whose inline events map each C++ type to a wire marker or to a
 * helper that picks one from the value. Single values go through the number and string helpers,
 * while whole arrays and maps go through the templates. The only state kept between events is the
 * stack of open container lengths, so start and finish events must be properly nested. Output goes
 * directly to the sink, without buffering whole documents.
 */
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "shapewire/visitor.h"

namespace shapewire::ubjson {

// Writes visitor events as Universal Binary JSON (Draft 12). A container
// started with a negative (unknown) length is dynamic and closed by its end
// marker; a positive length gives a counted container without one; typed
// sequences and maps become typed containers whose elements carry no marker.
class Visitor final : public ExtVisitor {
 public:
  // Keeps a pointer to out, which must outlive the visitor.
  explicit Visitor(ByteSink& out);

  Status OnArrayFinished() override { return Finish(']'); }
  // The element type is ignored: containers opened this way keep a marker on each element.
  Status OnArrayStart(std::int64_t len, BaseType) override { return Start('[', len); }
  Status OnBool(bool v) override { return Put(v ? "T" : "F"); }
  Status OnByte(std::uint8_t v) override;
  Status OnFloat32(float v) override;
  Status OnFloat64(double v) override;
  // May use 'U' for 128 to 255, unlike the sized signed events below, which go through Signed.
  Status OnInt(Int v) override { return Smallest(v); }
  Status OnInt16(std::int16_t v) override { return Signed(v); }
  Status OnInt32(std::int32_t v) override { return Signed(v); }
  Status OnInt64(std::int64_t v) override { return Signed(v); }
  Status OnInt8(std::int8_t v) override { return Signed(v); }
  // Keys have no 'S' marker, unlike the string values in OnString.
  Status OnKey(const std::string& s) override { return OnKeyRef(s); }
  Status OnNil() override { return Put("Z"); }
  Status OnObjectFinished() override { return Finish('}'); }
  Status OnObjectStart(std::int64_t len, BaseType) override { return Start('{', len); }
  Status OnString(const std::string& s) override { return OnStringRef(s); }
  // Unsigned events choose by value, so the declared width does not show in the output: 7 is 'i'
  // from each of OnUint, OnUint16, OnUint32 and OnUint64.
  Status OnUint(Uint v) override { return Unsigned(v); }
  Status OnUint16(std::uint16_t v) override { return Unsigned(v); }
  Status OnUint32(std::uint32_t v) override { return Unsigned(v); }
  Status OnUint64(std::uint64_t v) override { return Unsigned(v); }
  Status OnUint8(std::uint8_t v) override;
  Status OnKeyRef(std::string_view b) override;
  Status OnStringRef(std::string_view b) override;

  Status OnBoolArray(std::span<const bool> v) override;
  // Produces the same bytes as OnUint8Array, although a single OnByte is written with 'C'.
  Status OnBytes(std::span<const std::uint8_t> v) override { return Typed(v, 'U'); }
  Status OnFloat32Array(std::span<const float> v) override { return Typed(v, 'd'); }
  Status OnFloat64Array(std::span<const double> v) override { return Typed(v, 'D'); }
  // Signed arrays take the marker of their declared type without looking at the values, so {1, 2}
  // as int32 still uses 4 bytes per element.
  Status OnInt16Array(std::span<const std::int16_t> v) override { return Typed(v, 'I'); }
  Status OnInt32Array(std::span<const std::int32_t> v) override { return Typed(v, 'l'); }
  Status OnInt64Array(std::span<const std::int64_t> v) override { return Typed(v, 'L'); }
  Status OnInt8Array(std::span<const std::int8_t> v) override { return Typed(v, 'i'); }
  // Int is always written at 8 bytes here, while a single OnInt is shrunk to fit.
  Status OnIntArray(std::span<const Int> v) override { return Typed(v, 'L'); }
  Status OnStringArray(std::span<const std::string> v) override { return Typed(v, 'S'); }
  // No fixed marker would do: the integer markers of 16 bits and more are signed, so 65535 needs
  // 'l'. The values are scanned to find it.
  Status OnUint16Array(std::span<const std::uint16_t> v) override { return TypedUnsigned(v); }
  Status OnUint32Array(std::span<const std::uint32_t> v) override { return TypedUnsigned(v); }
  Status OnUint64Array(std::span<const std::uint64_t> v) override { return TypedUnsigned(v); }
  Status OnUint8Array(std::span<const std::uint8_t> v) override { return Typed(v, 'U'); }
  Status OnUintArray(std::span<const Uint> v) override { return TypedUnsigned(v); }

  Status OnBoolObject(const ObjectOf<bool>& m) override;
  // The map events follow the same marker choices as the array events above.
  Status OnFloat32Object(const ObjectOf<float>& m) override { return TypedObj(m, 'd'); }
  Status OnFloat64Object(const ObjectOf<double>& m) override { return TypedObj(m, 'D'); }
  Status OnInt16Object(const ObjectOf<std::int16_t>& m) override { return TypedObj(m, 'I'); }
  Status OnInt32Object(const ObjectOf<std::int32_t>& m) override { return TypedObj(m, 'l'); }
  Status OnInt64Object(const ObjectOf<std::int64_t>& m) override { return TypedObj(m, 'L'); }
  Status OnInt8Object(const ObjectOf<std::int8_t>& m) override { return TypedObj(m, 'i'); }
  Status OnIntObject(const ObjectOf<Int>& m) override { return TypedObj(m, 'L'); }
  Status OnStringObject(const ObjectOf<std::string>& m) override { return TypedObj(m, 'S'); }
  Status OnUint16Object(const ObjectOf<std::uint16_t>& m) override { return TypedObjUnsigned(m); }
  Status OnUint32Object(const ObjectOf<std::uint32_t>& m) override { return TypedObjUnsigned(m); }
  Status OnUint64Object(const ObjectOf<std::uint64_t>& m) override { return TypedObjUnsigned(m); }
  Status OnUint8Object(const ObjectOf<std::uint8_t>& m) override { return TypedObj(m, 'U'); }
  Status OnUintObject(const ObjectOf<Uint>& m) override { return TypedObjUnsigned(m); }

 private:
  Status Put(std::string_view b) { return out_->Write(b); }
  // Smallest, Signed and Unsigned write marker and value; they differ in which markers they may
  // choose.
  Status Smallest(std::int64_t v);
  Status Signed(std::int64_t v);
  Status Unsigned(std::uint64_t u);
  // bytes is at most 8, and bits holds the value already widened or the raw float pattern.
  Status Fixed(char marker, std::uint64_t bits, int bytes, bool with_marker);
  // The element form of v for marker m, without the marker.
  Status Element(char m, std::uint64_t bits_or_value, bool negative_ok = true);
  // Decimal text for values above the int64 maximum, or for a whole typed container once one
  // element needs it.
  Status HighPrec(std::uint64_t u, bool with_marker);
  // Each successful Start pushes one length and Finish pops one, so the calls must pair up.
  Status Start(char marker, std::int64_t len);
  Status Finish(char marker);
  // Callers handle n == 0 themselves and write a plain empty container instead.
  Status TypedHeader(char open, char elem, std::size_t n);
  static char UnsignedMarker(std::uint64_t u);

  // The templates are defined in the source file, so a new element type also needs an explicit
  // instantiation there.
  template <class T>
  Status Payload(char m, const T& x);
  template <class T>
  Status Typed(std::span<const T> xs, char m);
  template <class T>
  Status TypedUnsigned(std::span<const T> xs);
  template <class T>
  Status TypedObj(const ObjectOf<T>& m, char elem);
  template <class T>
  Status TypedObjUnsigned(const ObjectOf<T>& m);

  ByteSink* out_;
  // Declared lengths of the open containers, innermost last. A positive entry means the count was
  // written and no end marker follows.
  std::vector<std::int64_t> lengths_;
  // Reused by Fixed to join marker and value into a single write; it holds nothing between calls.
  std::array<char, 16> scratch_{};
};

}  // namespace shapewire::ubjson
