#pragma once

// Run-time values of the pipeline language, the kinds with which functions
// declare their arguments and results, and the conversions between language
// values and the plain values events hold (base::Value).
//
// A language map is keyed by plain values (the integer 200 and the text
// "200" are different keys), which base::ValueMap cannot hold; as a plain
// value it travels as a PlainMap object inside base::Value.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/value.h"

namespace dsl::ast {

// Orders plain map keys: by kind, then by value; texts by bytes, with
// look-ups by string_view.
struct PlainKeyLess {
  using is_transparent = void;
  bool operator()(const base::Value& a, const base::Value& b) const;
  bool operator()(const base::Value& a, std::string_view b) const;
  bool operator()(std::string_view a, const base::Value& b) const;
};

// A map from plain value to plain value. Equal keys hold one entry; setting
// a key again replaces its value.
class PlainMap final : public base::Object {
 public:
  using Entries = std::map<base::Value, base::Value, PlainKeyLess>;

  PlainMap() = default;
  explicit PlainMap(Entries entries) : entries_(std::move(entries)) {}

  void Set(base::Value key, base::Value value) {
    folded_.reset();
    entries_.insert_or_assign(std::move(key), std::move(value));
  }
  const base::Value* Find(const base::Value& key) const;
  // The value under the text key (keys of other kinds never match).
  const base::Value* FindText(std::string_view key) const;

  // Indexes the text keys that are not in lower case under their
  // lower-cased form, the first such key in order giving the value. For a
  // map that is only read from then on: a lookup regardless of case costs
  // one search instead of lower-casing every key.
  void IndexFolded();
  bool folded_indexed() const { return folded_ != nullptr; }
  // With the index: the value of the first key whose lower-cased form is
  // lowered and differs from the key itself; nullptr when there is none.
  const base::Value* FindFolded(std::string_view lowered) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entries& entries() const { return entries_; }

  std::string TypeName() const override { return "ast.Map"; }
  // "{k:v, ...}" as the Map value prints.
  std::optional<std::string> Text() const override;
  // An object with every key in its text form.
  std::optional<std::string> Json() const override;

 private:
  Entries entries_;
  std::shared_ptr<const std::map<std::string, base::Value, std::less<>>> folded_;
};

// Rows of cells under named columns.
struct Table {
  std::vector<std::string> headers;
  std::vector<base::ValueList> rows;
};

class Value;

// A named argument as functions receive it.
struct DefaultArgs;

// Kinds of values as functions declare them.
enum class ValueType : std::uint8_t {
  kNullType,
  kBoolType,
  kIntType,
  kFloatType,
  kStringType,
  kTupleType,
  kMapType,
  kTableType,
  kAnyType,
};

// "ast.Null", "ast.Bool", ..., "ast.Table", and "interface {}" for any.
std::string_view TypeName(ValueType t);

// A language value; the default-constructed value is no value at all, which
// the language treats like Null.
class Value {
 public:
  enum class Kind : std::uint8_t {
    kAbsent,
    kNull,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kTuple,
    kMap,
    kMapID,
    kTable,
    kDefaultArgs,
  };

  Value() = default;
  static Value Null() { return Value(NullTag{}); }
  static Value Bool(bool b) { return Value(b); }
  static Value Int(std::int64_t i) { return Value(i); }
  static Value Uint(std::uint64_t u) { return Value(u); }
  static Value Float(double f) { return Value(f); }
  static Value String(std::string s) { return Value(StringData{std::move(s)}); }
  static Value Tuple(base::Ref<base::ValueList> items);
  static Value Tuple(base::ValueList items) { return Tuple(base::ValueList::Share(std::move(items))); }
  static Value Map(std::shared_ptr<const PlainMap> map);
  static Value MapID(std::string id) { return Value(MapIDData{std::move(id)}); }
  static Value Table(std::shared_ptr<const ast::Table> table);
  // A named argument; default_value may be absent.
  static Value DefaultArgs(std::string name, Value default_value);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool present() const { return kind() != Kind::kAbsent; }

  // Checked access: nullptr when the kind differs.
  const bool* IfBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* IfInt() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* IfUint() const { return std::get_if<std::uint64_t>(&v_); }
  const double* IfFloat() const { return std::get_if<double>(&v_); }
  // The text of a String (not of a MapID).
  const std::string* IfString() const;
  const std::string* IfMapID() const;
  const base::ValueList* IfTuple() const;
  // The list handle of a Tuple, shared with plain values made from it.
  const base::Ref<base::ValueList>* TupleHandle() const;
  const PlainMap* IfMap() const;
  const std::shared_ptr<const PlainMap>* MapHandle() const;
  const ast::Table* IfTable() const;
  const ast::DefaultArgs* IfDefaultArgs() const;

  // The map of a Map value (ToMap of the language); an empty map for other
  // kinds.
  const PlainMap& ToMap() const;

  // The value's text: "<null>", "true", "-42", "1e+06", the text itself,
  // "[a, 1, <nil>]", "{k:v}", "Table[id, name]", "k=v"; "<nil>" for no value.
  std::string String() const;

  // The kind's name in messages: "ast.Int", ..., "ast.MapID",
  // "ast.DefaultArgs", and "<nil>" for no value.
  std::string_view TypeName() const;
  // The declared kind this value has, if any (none for no value, Uint, MapID
  // and DefaultArgs).
  std::optional<ValueType> Type() const;

 private:
  struct NullTag {};
  struct StringData {
    std::string text;
  };
  struct MapIDData {
    std::string id;
  };
  struct TupleData {
    base::Ref<base::ValueList> items;
  };
  struct MapData {
    std::shared_ptr<const PlainMap> map;
  };
  struct TableData {
    std::shared_ptr<const ast::Table> table;
  };
  struct DefaultArgsData {
    std::shared_ptr<const ast::DefaultArgs> args;
  };

  template <class T>
    requires(!std::same_as<T, Value>)
  explicit Value(T v) : v_(std::move(v)) {}

  std::variant<std::monostate, NullTag, bool, std::int64_t, std::uint64_t, double, StringData, TupleData, MapData,
               MapIDData, TableData, DefaultArgsData>
      v_;
};

struct DefaultArgs {
  std::string name;
  Value default_value;  // may be absent
};

// How a function declares one argument or its result: a kind, and a name for
// a list of items of that kind ("__tuple") or for a named argument.
class ArgsReturnValueType {
 public:
  constexpr ArgsReturnValueType(ValueType type) : type_(type) {}
  constexpr ArgsReturnValueType(std::string_view name, ValueType type) : name_(name), type_(type) {}

  constexpr std::string_view Name() const { return name_; }
  constexpr ValueType Type() const { return type_; }
  // The kind's name, or "%s=%v" with the name: "__tuple=ast.String".
  std::string String() const;

  friend constexpr bool operator==(const ArgsReturnValueType&, const ArgsReturnValueType&) = default;

 private:
  std::string_view name_;
  ValueType type_;
};

inline constexpr std::string_view kTupleArgName = "__tuple";

inline constexpr ArgsReturnValueType NullArgsReturnValueType{ValueType::kNullType};
inline constexpr ArgsReturnValueType BoolArgsReturnValueType{ValueType::kBoolType};
inline constexpr ArgsReturnValueType IntArgsReturnValueType{ValueType::kIntType};
inline constexpr ArgsReturnValueType FloatArgsReturnValueType{ValueType::kFloatType};
inline constexpr ArgsReturnValueType StringArgsReturnValueType{ValueType::kStringType};
inline constexpr ArgsReturnValueType StringTupleArgsReturnValueType{kTupleArgName, ValueType::kStringType};
inline constexpr ArgsReturnValueType MapTupleArgsReturnValueType{kTupleArgName, ValueType::kMapType};
inline constexpr ArgsReturnValueType MapArgsReturnValueType{ValueType::kMapType};
inline constexpr ArgsReturnValueType TableArgsReturnValueType{ValueType::kTableType};
inline constexpr ArgsReturnValueType AnyArgsReturnValueType{ValueType::kAnyType};

// The kinds arithmetic operands may have.
inline constexpr std::array<ArgsReturnValueType, 3> ExpectedNumericArgsReturnValueTypes = {
    IntArgsReturnValueType, FloatArgsReturnValueType, AnyArgsReturnValueType};

// The plain value of a language value: truth values, integers, floats, a
// Tuple's list (shared) and a Map (as PlainMap) as such; Strings, MapIDs and
// Tables as their text; a named argument as its default; Null and no value
// as null.
base::Value GetValue(const Value& v);

// The language value of a plain value: null gives Null, a list a Tuple
// (shared), a PlainMap a Map, signed integers Int, floats Float, truth
// values Bool; everything else (texts, unsigned integers, nested field maps
// as compact JSON, time stamps, objects) a String of its text.
Value ParseTypeWithAny(const base::Value& plain);

// True for no value and for Null.
bool IsNull(const Value& v);
bool IsDefaultArgs(const Value& v);

// The text of a plain value inside a Tuple or Map: texts unchanged, numbers
// in decimal or as Float prints, "true"/"false", "<nil>" for null; nested
// lists and maps print like a Tuple and a Map.
std::string PlainText(const base::Value& v);
void AppendPlainText(std::string& out, const base::Value& v);

}  // namespace dsl::ast
