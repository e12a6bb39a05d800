#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

class Value;
using ValueList = std::vector<Value>;
// Ordered by key bytes, with string_view look-ups that allocate nothing.
using ValueMap = std::map<std::string, Value, std::less<>>;

// A point in time with the UTC offset it was observed in.
struct Timestamp {
  std::int64_t unix_nanos = 0;
  std::int32_t offset_seconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// An opaque value carried in events (an open file, a client handle). It may
// offer a text form and a JSON form; consumers that need neither pass it on.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string TypeName() const = 0;
  virtual std::optional<std::string> Text() const { return std::nullopt; }
  virtual std::optional<std::string> Json() const { return std::nullopt; }
};

enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap, kTime, kObject };

std::string_view KindName(Kind k);

// Value is the project's one dynamic value: configuration trees reify into it,
// event fields are made of it, codecs fold and unfold it.
//
// Lists and maps are shared handles: copying a Value shares the container, as
// nested maps of an event are shared between an event and its updates.
// Clone() gives a deep, unshared copy. Signed and unsigned 64-bit integers are
// distinct kinds so that unsigned values keep their full range.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ValueList l) : v_(std::make_shared<ValueList>(std::move(l))) {}
  Value(ValueMap m) : v_(std::make_shared<ValueMap>(std::move(m))) {}
  Value(std::shared_ptr<ValueList> l);
  Value(std::shared_ptr<ValueMap> m);
  Value(Timestamp t) : v_(t) {}
  Value(std::shared_ptr<const Object> o);

  static Value List(std::initializer_list<Value> items = {}) { return Value(ValueList(items)); }
  static Value Map() { return Value(ValueMap{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsString() const { return kind() == Kind::kString; }

  // Checked access: nullptr when the kind differs.
  const bool* IfBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* IfInt() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* IfUint() const { return std::get_if<std::uint64_t>(&v_); }
  const double* IfFloat() const { return std::get_if<double>(&v_); }
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  std::string* IfString() { return std::get_if<std::string>(&v_); }
  ValueList* IfList() const;
  ValueMap* IfMap() const;
  const Timestamp* IfTime() const { return std::get_if<Timestamp>(&v_); }
  const Object* IfObject() const;

  // Unchecked access; a wrong kind is a programming error.
  bool AsBool() const;
  std::int64_t AsInt() const;
  std::uint64_t AsUint() const;
  double AsFloat() const;
  const std::string& AsString() const;
  ValueList& AsList() const;
  ValueMap& AsMap() const;
  const Timestamp& AsTime() const;
  const std::shared_ptr<const Object>& AsObject() const;

  // The shared handles themselves (null when the kind differs).
  std::shared_ptr<ValueMap> MapHandle() const;
  std::shared_ptr<ValueList> ListHandle() const;

  // A deep copy: nested lists and maps are copied, objects stay shared.
  Value Clone() const;

  // Deep equality; an int and a uint of the same number are not equal, the
  // same handle is equal to itself.
  friend bool operator==(const Value& a, const Value& b);

  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<ValueList>, std::shared_ptr<ValueMap>, Timestamp,
               std::shared_ptr<const Object>>
      v_;
};

}  // namespace base
