#pragma once

// The event vocabulary that connects the serialisation framework: writers
// implement it, parsers and the folder call it. No tree of values is ever
// built between a producer and its receiver.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace shapewire {

using base::Status;

// The element-type hint that accompanies the start of an array or object.
enum class BaseType : std::uint8_t {
  AnyType = 0,
  ByteType = 1,
  StringType = 2,
  BoolType = 3,
  ZeroType = 4,
  IntType = 5,
  Int8Type = 6,
  Int16Type = 7,
  Int32Type = 8,
  Int64Type = 9,
  UintType = 10,
  Uint8Type = 11,
  Uint16Type = 12,
  Uint32Type = 13,
  Uint64Type = 14,
  Float32Type = 15,
  Float64Type = 16,
};

std::string String(BaseType t);

// The platform-width integer kinds ("int", "uint") are distinct C++ types from
// the 64-bit sized ones, so that OnInt and OnInt64 stay observable apart.
using Int = long long;
using Uint = unsigned long long;
static_assert(!std::is_same_v<Int, std::int64_t>, "platform int must differ from int64");
static_assert(!std::is_same_v<Uint, std::uint64_t>, "platform uint must differ from uint64");
static_assert(sizeof(Int) == 8 && sizeof(Uint) == 8);

// Strings of OnString and OnKey are valid for the call; a receiver that keeps
// them copies them, exactly as for the borrowed OnStringRef/OnKeyRef bytes.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual Status OnArrayFinished() = 0;
  virtual Status OnArrayStart(std::int64_t len, BaseType t) = 0;
  virtual Status OnBool(bool v) = 0;
  virtual Status OnByte(std::uint8_t v) = 0;
  virtual Status OnFloat32(float v) = 0;
  virtual Status OnFloat64(double v) = 0;
  virtual Status OnInt(Int v) = 0;
  virtual Status OnInt16(std::int16_t v) = 0;
  virtual Status OnInt32(std::int32_t v) = 0;
  virtual Status OnInt64(std::int64_t v) = 0;
  virtual Status OnInt8(std::int8_t v) = 0;
  virtual Status OnKey(const std::string& s) = 0;
  virtual Status OnNil() = 0;
  virtual Status OnObjectFinished() = 0;
  virtual Status OnObjectStart(std::int64_t len, BaseType t) = 0;
  virtual Status OnString(const std::string& s) = 0;
  virtual Status OnUint(Uint v) = 0;
  virtual Status OnUint16(std::uint16_t v) = 0;
  virtual Status OnUint32(std::uint32_t v) = 0;
  virtual Status OnUint64(std::uint64_t v) = 0;
  virtual Status OnUint8(std::uint8_t v) = 0;
};

class ArrayValueVisitor {
 public:
  virtual ~ArrayValueVisitor() = default;
  virtual Status OnBoolArray(std::span<const bool> v) = 0;
  virtual Status OnBytes(std::span<const std::uint8_t> v) = 0;
  virtual Status OnFloat32Array(std::span<const float> v) = 0;
  virtual Status OnFloat64Array(std::span<const double> v) = 0;
  virtual Status OnInt16Array(std::span<const std::int16_t> v) = 0;
  virtual Status OnInt32Array(std::span<const std::int32_t> v) = 0;
  virtual Status OnInt64Array(std::span<const std::int64_t> v) = 0;
  virtual Status OnInt8Array(std::span<const std::int8_t> v) = 0;
  virtual Status OnIntArray(std::span<const Int> v) = 0;
  virtual Status OnStringArray(std::span<const std::string> v) = 0;
  virtual Status OnUint16Array(std::span<const std::uint16_t> v) = 0;
  virtual Status OnUint32Array(std::span<const std::uint32_t> v) = 0;
  virtual Status OnUint64Array(std::span<const std::uint64_t> v) = 0;
  virtual Status OnUint8Array(std::span<const std::uint8_t> v) = 0;
  virtual Status OnUintArray(std::span<const Uint> v) = 0;
};

// The structural string-keyed map of the typed object events.
template <class T>
using ObjectOf = std::map<std::string, T, std::less<>>;

class ObjectValueVisitor {
 public:
  virtual ~ObjectValueVisitor() = default;
  virtual Status OnBoolObject(const ObjectOf<bool>& v) = 0;
  virtual Status OnFloat32Object(const ObjectOf<float>& v) = 0;
  virtual Status OnFloat64Object(const ObjectOf<double>& v) = 0;
  virtual Status OnInt16Object(const ObjectOf<std::int16_t>& v) = 0;
  virtual Status OnInt32Object(const ObjectOf<std::int32_t>& v) = 0;
  virtual Status OnInt64Object(const ObjectOf<std::int64_t>& v) = 0;
  virtual Status OnInt8Object(const ObjectOf<std::int8_t>& v) = 0;
  virtual Status OnIntObject(const ObjectOf<Int>& v) = 0;
  virtual Status OnStringObject(const ObjectOf<std::string>& v) = 0;
  virtual Status OnUint16Object(const ObjectOf<std::uint16_t>& v) = 0;
  virtual Status OnUint32Object(const ObjectOf<std::uint32_t>& v) = 0;
  virtual Status OnUint64Object(const ObjectOf<std::uint64_t>& v) = 0;
  virtual Status OnUint8Object(const ObjectOf<std::uint8_t>& v) = 0;
  virtual Status OnUintObject(const ObjectOf<Uint>& v) = 0;
};

// Borrowed bytes: valid only for the duration of the call.
class StringRefVisitor {
 public:
  virtual ~StringRefVisitor() = default;
  virtual Status OnKeyRef(std::string_view b) = 0;
  virtual Status OnStringRef(std::string_view b) = 0;
};

// A writer that can put a number out as the text it was read as (JSON): the
// folder hands it such numbers unchanged while TakesNumberText holds; other
// receivers get them as numbers, or as texts beyond every number's range.
class NumberTextVisitor {
 public:
  virtual ~NumberTextVisitor() = default;
  virtual bool TakesNumberText() const = 0;
  // literal is a JSON number.
  virtual Status OnNumberText(std::string_view literal) = 0;
};

// A writer into a buffer of its own that can give back the bytes it wrote
// for one value and write them again later: the folder keeps what a frozen
// map came out as and puts it out whole the next time. The bytes depend on
// the writer's settings; Settings() changes whenever they do.
class SpliceVisitor {
 public:
  virtual ~SpliceVisitor() = default;
  // Where a value written next starts, or -1 when a value here is not one
  // run of bytes of its own (an array's element, a writer without a buffer).
  virtual std::int64_t ValueStart() const = 0;
  // What was written from start on.
  virtual std::string_view WrittenSince(std::int64_t start) const = 0;
  // Writes bytes given by WrittenSince, at a place ValueStart allowed.
  virtual Status OnSplice(std::string_view bytes) = 0;
  virtual std::uint64_t Settings() const = 0;
};

class ExtVisitor : public Visitor,
                   public ArrayValueVisitor,
                   public ObjectValueVisitor,
                   public StringRefVisitor {};

// A complete ExtVisitor for any visitor. When v already is one the handle
// borrows it; otherwise it owns the forwarding adapters, made once here.
class ExtHandle {
 public:
  ExtHandle() = default;
  ExtVisitor& operator*() const { return *ext_; }
  ExtVisitor* operator->() const { return ext_; }
  ExtVisitor* get() const { return ext_; }
  // True when the visitor already implemented ExtVisitor (no adapter made).
  bool borrowed() const { return owned_ == nullptr; }

 private:
  friend ExtHandle EnsureExtVisitor(Visitor& v);
  ExtVisitor* ext_ = nullptr;
  std::unique_ptr<ExtVisitor> owned_;
};

ExtHandle EnsureExtVisitor(Visitor& v);

// The sets an ensured visitor forwards to, for inspection.
struct ExtMembers {
  Visitor* visitor;
  ObjectValueVisitor* objects;
  ArrayValueVisitor* arrays;
  StringRefVisitor* strings;
};
// Members of an adapter made by EnsureExtVisitor; nullopt for a borrowed one.
std::optional<ExtMembers> MembersOf(const ExtHandle& h);

// The visitor itself when it implements StringRefVisitor, else an adapter
// that copies the bytes and calls OnString/OnKey.
class StringRefHandle {
 public:
  StringRefHandle() = default;
  StringRefVisitor& operator*() const { return *ref_; }
  StringRefVisitor* operator->() const { return ref_; }
  StringRefVisitor* get() const { return ref_; }

 private:
  friend StringRefHandle MakeStringRefVisitor(Visitor& v);
  StringRefVisitor* ref_ = nullptr;
  std::unique_ptr<StringRefVisitor> owned_;
};

StringRefHandle MakeStringRefVisitor(Visitor& v);

// The byte sink of the writers.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Appends to a string it does not own.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(&out) {}
  Status Write(std::string_view bytes) override {
    out_->append(bytes);
    return {};
  }
  // Writers that know this sink append to the string directly.
  std::string& Target() const { return *out_; }

 private:
  std::string* out_;
};

}  // namespace shapewire
