/*
 * Implements language values and the plain maps they can hold, and moves data both ways between
 * them and base::Value. compareKeys defines the one order that map storage and both kinds of
 * look-up rely on. AppendPlainText does the printing for Tuples and for plain maps, so
 * Value::String and PlainMap::Text agree on nested content. GetValue and ParseTypeWithAny cross
 * the boundary by handing on list and map handles, while kinds without a counterpart end up as
 * text. The factories replace null handles with empty containers, which lets the later code
 * dereference a handle once the kind is known.
 */
#include "dsl/ast/value.h"

#include <cmath>
#include <compare>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/unicase.h"
#include "keelson/common/mapstr.h"

namespace dsl::ast {

// ---- plain map keys ----

namespace {

// Needs only operator<, so it serves numbers, truth values and pointers alike. A NaN would come
// out equal to every number here, which is why floats go through cmpFloat.
template <class T>
std::strong_ordering cmp(const T& a, const T& b) {
  if (a < b) return std::strong_ordering::less;
  if (b < a) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// NaN keys sort after every other float and equal to each other, which keeps
// the order strict and weak.
std::strong_ordering cmpFloat(double a, double b) {
  // With a NaN on one side only, that side is the greater: (NaN, 1.0) gives greater, (1.0, NaN)
  // gives less.
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb) return na == nb ? std::strong_ordering::equal : (na ? std::strong_ordering::greater : std::strong_ordering::less);
  return cmp(a, b);
}

// The kind decides first, so the integer 1, the unsigned 1 and the float 1.0 are three separate
// keys. Past that check both sides have the same kind, and the accessors in the switch depend on
// it.
std::strong_ordering compareKeys(const base::Value& a, const base::Value& b) {
  if (a.kind() != b.kind()) return cmp(static_cast<int>(a.kind()), static_cast<int>(b.kind()));
  switch (a.kind()) {
    case base::Kind::kNull: return std::strong_ordering::equal;
    case base::Kind::kBool: return cmp(a.AsBool(), b.AsBool());
    case base::Kind::kInt: return cmp(a.AsInt(), b.AsInt());
    case base::Kind::kUint: return cmp(a.AsUint(), b.AsUint());
    case base::Kind::kFloat: return cmpFloat(a.AsFloat(), b.AsFloat());
    case base::Kind::kString: return a.AsString().compare(b.AsString()) <=> 0;
    case base::Kind::kTime: {
      // The same instant with two different zone offsets makes two keys; the offset counts only
      // when the instants tie.
      const auto& ta = a.AsTime();
      const auto& tb = b.AsTime();
      if (auto c = cmp(ta.unix_nanos, tb.unix_nanos); c != 0) return c;
      return cmp(ta.offset_seconds, tb.offset_seconds);
    }
    // Containers and objects are keys by identity.
    case base::Kind::kList: return cmp(static_cast<const void*>(a.IfList()), static_cast<const void*>(b.IfList()));
    case base::Kind::kMap: return cmp(static_cast<const void*>(a.IfMap()), static_cast<const void*>(b.IfMap()));
    case base::Kind::kObject:
      return cmp(static_cast<const void*>(a.IfObject()), static_cast<const void*>(b.IfObject()));
  }
  // Reached only by a kind value outside the cases above.
  return std::strong_ordering::equal;
}

}  // namespace

bool PlainKeyLess::operator()(const base::Value& a, const base::Value& b) const { return compareKeys(a, b) < 0; }

// The two mixed overloads must order exactly as compareKeys does, or a search by text would
// descend into the wrong part of the tree. A key of another kind is therefore placed by its kind
// alone, before or after all texts.
bool PlainKeyLess::operator()(const base::Value& a, std::string_view b) const {
  if (a.kind() != base::Kind::kString) return a.kind() < base::Kind::kString;
  return std::string_view(a.AsString()) < b;
}

bool PlainKeyLess::operator()(std::string_view a, const base::Value& b) const {
  if (b.kind() != base::Kind::kString) return base::Kind::kString < b.kind();
  return a < std::string_view(b.AsString());
}

// The result points into the map's own entry: a later Set of the same key changes the value seen
// through it, and it must not outlive the map.
const base::Value* PlainMap::Find(const base::Value& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Searches with the view itself through the transparent comparator, so no base::Value has to be
// built for the key.
const base::Value* PlainMap::FindText(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// The index is a snapshot holding its own copies of the values. Set drops it, since it would
// otherwise go on answering with old values, so this has to be called again after the last change.
void PlainMap::IndexFolded() {
  auto index = std::make_shared<std::map<std::string, base::Value, std::less<>>>();
  for (const auto& [k, v] : entries_) {
    const base::TextRef text = k.IfString();
    if (!text) continue;
    std::string lowered = base::UnicodeLower(*text);
    // A key already in lower case is left out, so "abc" is found by FindText and not here.
    // try_emplace keeps the first entry: "ABC" sorts before "Abc" by bytes, so "abc" yields the
    // value of "ABC".
    if (lowered != *text) index->try_emplace(std::move(lowered), v);
  }
  folded_ = std::move(index);
}

const base::Value* PlainMap::FindFolded(std::string_view lowered) const {
  // Without an index the answer is the same nullptr as for no match; folded_indexed() tells the
  // two apart.
  if (!folded_) return nullptr;
  auto it = folded_->find(lowered);
  return it == folded_->end() ? nullptr : &it->second;
}

// Entries print in key order, and the result always holds a text; Value::String dereferences it
// unchecked.
std::optional<std::string> PlainMap::Text() const {
  std::string out;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : entries_) {
    if (!first) out += ", ";
    first = false;
    AppendPlainText(out, k);
    out += ':';
    AppendPlainText(out, v);
  }
  out += '}';
  return out;
}

std::optional<std::string> PlainMap::Json() const {
  base::ValueMap m;
  // Keys that differ only in kind collapse here: the integer 200 and the text "200" both become
  // "200", and the one later in key order wins.
  for (const auto& [k, v] : entries_) m.insert_or_assign(PlainText(k), v);
  auto text = base::ToJSON(base::Value(std::move(m)));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// ---- plain texts ----

namespace {

const PlainMap* asPlainMap(const base::Value& v) { return dynamic_cast<const PlainMap*>(v.IfObject()); }

}  // namespace

// Containers are walked with an explicit stack: values from events may nest
// deeply.
void AppendPlainText(std::string& out, const base::Value& root) {
  // One piece of pending output: a value still to be expanded or, when value is null, a literal to
  // append as it is. Both fields only point at data, namely string constants and parts of root, so
  // root must stay unchanged during the walk.
  struct Task {
    const base::Value* value;
    std::string_view literal;
  };
  std::vector<Task> stack{{&root, {}}};
  // Collects one container's pieces in reading order; reused between rounds to save allocations.
  std::vector<Task> items;
  while (!stack.empty()) {
    // Copied out before the pop, because the element is gone afterwards.
    const Task t = stack.back();
    stack.pop_back();
    if (!t.value) {
      out.append(t.literal);
      continue;
    }
    const base::Value& v = *t.value;
    items.clear();
    // Cases that write their text directly use continue and go on to the next task; containers use
    // break to reach the push below.
    switch (v.kind()) {
      case base::Kind::kNull: out += "<nil>"; continue;
      case base::Kind::kString: out += v.AsString(); continue;
      case base::Kind::kList: {
        items.push_back({nullptr, "["});
        bool first = true;
        for (const base::Value& item : v.AsList()) {
          if (!first) items.push_back({nullptr, ", "});
          first = false;
          items.push_back({&item, {}});
        }
        items.push_back({nullptr, "]"});
        break;
      }
      case base::Kind::kMap: {
        items.push_back({nullptr, "{"});
        bool first = true;
        for (const auto& [k, item] : v.AsMap()) {
          if (!first) items.push_back({nullptr, ", "});
          first = false;
          items.push_back({nullptr, k});
          items.push_back({nullptr, ":"});
          items.push_back({&item, {}});
        }
        items.push_back({nullptr, "}"});
        break;
      }
      case base::Kind::kObject:
        if (const PlainMap* m = asPlainMap(v)) {
          items.push_back({nullptr, "{"});
          bool first = true;
          for (const auto& [k, item] : m->entries()) {
            if (!first) items.push_back({nullptr, ", "});
            first = false;
            items.push_back({&k, {}});
            items.push_back({nullptr, ":"});
            items.push_back({&item, {}});
          }
          items.push_back({nullptr, "}"});
          break;
        }
        // An object of another class has no entries to walk and prints as its own text.
        out += base::ToText(v);
        continue;
      default:
        // Truth values, integers, floats (1e+06), time stamps.
        out += base::ToText(v);
        continue;
    }
    // Pushed back to front so that the first piece is popped first. For [a, 1] the pieces are "[",
    // a, ", ", 1, "]"; "]" goes in first and "[" comes out first. A nested list is thus fully
    // written before the separator that follows it.
    for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(*it);
  }
}

std::string PlainText(const base::Value& v) {
  std::string out;
  AppendPlainText(out, v);
  return out;
}

// ---- values ----

std::string_view TypeName(ValueType t) {
  switch (t) {
    case ValueType::kNullType: return "ast.Null";
    case ValueType::kBoolType: return "ast.Bool";
    case ValueType::kIntType: return "ast.Int";
    case ValueType::kFloatType: return "ast.Float";
    case ValueType::kStringType: return "ast.String";
    case ValueType::kTupleType: return "ast.Tuple";
    case ValueType::kMapType: return "ast.Map";
    case ValueType::kTableType: return "ast.Table";
    case ValueType::kAnyType: return "interface {}";
  }
  return "?";
}

// A null handle becomes an empty list, so IfTuple and TupleHandle lead to a real list whenever the
// kind is kTuple. Map and Table keep the same rule.
Value Value::Tuple(base::Ref<base::ValueList> items) {
  if (!items) items = base::ValueList::Share({});
  return Value(TupleData{std::move(items)});
}

Value Value::Map(std::shared_ptr<const PlainMap> map) {
  if (!map) map = std::make_shared<const PlainMap>();
  return Value(MapData{std::move(map)});
}

Value Value::Table(std::shared_ptr<const ast::Table> table) {
  if (!table) table = std::make_shared<const ast::Table>();
  return Value(TableData{std::move(table)});
}

// The pair sits behind a shared pointer because DefaultArgs itself contains a Value, which cannot
// be nested in its own variant by value.
Value Value::DefaultArgs(std::string name, Value default_value) {
  return Value(DefaultArgsData{
      std::make_shared<const ast::DefaultArgs>(ast::DefaultArgs{std::move(name), std::move(default_value)})});
}

const std::string* Value::IfString() const {
  const auto* s = std::get_if<StringData>(&v_);
  return s ? &s->text : nullptr;
}

const std::string* Value::IfMapID() const {
  const auto* s = std::get_if<MapIDData>(&v_);
  return s ? &s->id : nullptr;
}

const base::ValueList* Value::IfTuple() const {
  const auto* t = std::get_if<TupleData>(&v_);
  return t ? t->items.get() : nullptr;
}

// Gives the address of the handle inside this Value; copy the handle to keep the list beyond the
// Value's life or its next assignment.
const base::Ref<base::ValueList>* Value::TupleHandle() const {
  const auto* t = std::get_if<TupleData>(&v_);
  return t ? &t->items : nullptr;
}

const PlainMap* Value::IfMap() const {
  const auto* m = std::get_if<MapData>(&v_);
  return m ? m->map.get() : nullptr;
}

const std::shared_ptr<const PlainMap>* Value::MapHandle() const {
  const auto* m = std::get_if<MapData>(&v_);
  return m ? &m->map : nullptr;
}

const ast::Table* Value::IfTable() const {
  const auto* t = std::get_if<TableData>(&v_);
  return t ? t->table.get() : nullptr;
}

const ast::DefaultArgs* Value::IfDefaultArgs() const {
  const auto* d = std::get_if<DefaultArgsData>(&v_);
  return d ? d->args.get() : nullptr;
}

// The reference is either to the map this Value holds or to one shared empty map that lasts for
// the program, so it is bound to the Value's lifetime in the first case.
const PlainMap& Value::ToMap() const {
  static const PlainMap kEmpty;
  const PlainMap* m = IfMap();
  return m ? *m : kEmpty;
}

// Each dereference relies on kind() being the variant's index: the enumerators of Kind and the
// variant's alternatives must stay in the same order.
std::string Value::String() const {
  switch (kind()) {
    case Kind::kAbsent: return "<nil>";
    // Only a Null standing alone prints this way; a null inside a Tuple or Map goes through
    // AppendPlainText and prints "<nil>".
    case Kind::kNull: return "<null>";
    case Kind::kBool: return *IfBool() ? "true" : "false";
    case Kind::kInt: return base::ToText(*IfInt());
    case Kind::kUint: return base::ToText(*IfUint());
    case Kind::kFloat: return base::ToText(*IfFloat());
    case Kind::kString: return *IfString();
    case Kind::kMapID: return *IfMapID();
    case Kind::kTuple: return PlainText(base::Value(*TupleHandle()));
    case Kind::kMap: return *IfMap()->Text();
    // Only the column names are printed; the rows leave no trace in the text, and so none in what
    // GetValue returns for a Table.
    case Kind::kTable: {
      std::string out = "Table[";
      const auto& headers = IfTable()->headers;
      for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i > 0) out += ", ";
        out += headers[i];
      }
      out += ']';
      return out;
    }
    case Kind::kDefaultArgs: {
      const ast::DefaultArgs& d = *IfDefaultArgs();
      // An absent default gives "k=", whereas a default of Null counts as present and gives
      // "k=<null>".
      if (!d.default_value.present()) return base::Sprintf("%s=", d.name);
      return base::Sprintf("%s=%s", d.name, d.default_value.String());
    }
  }
  return {};
}

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kAbsent: return "<nil>";
    case Kind::kUint: return "ast.Uint";
    case Kind::kMapID: return "ast.MapID";
    case Kind::kDefaultArgs: return "ast.DefaultArgs";
    // Type() is empty for exactly the four kinds handled above, so the dereference holds. A new
    // Kind needs either a case here or a mapping in Type().
    default: return ast::TypeName(*Type());
  }
}

std::optional<ValueType> Value::Type() const {
  switch (kind()) {
    case Kind::kNull: return ValueType::kNullType;
    case Kind::kBool: return ValueType::kBoolType;
    case Kind::kInt: return ValueType::kIntType;
    case Kind::kFloat: return ValueType::kFloatType;
    case Kind::kString: return ValueType::kStringType;
    case Kind::kTuple: return ValueType::kTupleType;
    case Kind::kMap: return ValueType::kMapType;
    case Kind::kTable: return ValueType::kTableType;
    default: return std::nullopt;
  }
}

std::string ArgsReturnValueType::String() const {
  if (name_.empty()) return std::string(ast::TypeName(type_));
  return base::Sprintf("%s=%v", name_, ast::TypeName(type_));
}

// ---- conversions ----

base::Value GetValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kAbsent:
    case Value::Kind::kNull: return base::Value();
    case Value::Kind::kBool: return base::Value(*v.IfBool());
    case Value::Kind::kInt: return base::Value(*v.IfInt());
    case Value::Kind::kUint: return base::Value(*v.IfUint());
    case Value::Kind::kFloat: return base::Value(*v.IfFloat());
    case Value::Kind::kTuple: return base::Value(*v.TupleHandle());
    // The map travels as a base::Object handle; ParseTypeWithAny recognises the class again and
    // restores a Map.
    case Value::Kind::kMap: return base::Value(std::shared_ptr<const base::Object>(*v.MapHandle()));
    // Recurses, so a default that is itself a named argument is unwrapped too, and an absent
    // default ends as null.
    case Value::Kind::kDefaultArgs: return GetValue(v.IfDefaultArgs()->default_value);
    case Value::Kind::kString:
    case Value::Kind::kMapID:
    case Value::Kind::kTable: return base::Value(v.String());
  }
  return base::Value();
}

Value ParseTypeWithAny(const base::Value& plain) {
  switch (plain.kind()) {
    case base::Kind::kNull: return Value::Null();
    // Only the outer list is wrapped; its items stay plain values and need their own conversion
    // when taken out.
    case base::Kind::kList: return Value::Tuple(plain.ListHandle());
    case base::Kind::kInt: return Value::Int(plain.AsInt());
    case base::Kind::kFloat: return Value::Float(plain.AsFloat());
    case base::Kind::kBool: return Value::Bool(plain.AsBool());
    case base::Kind::kString: return Value::String(std::string(plain.AsString()));
    case base::Kind::kMap:
      // An event's nested field map: its compact JSON text.
      return Value::String(keelson::common::MapStr(plain.MapHandle()).String());
    case base::Kind::kObject:
      // The cast checks the object's real class first; only then is the static pointer cast valid,
      // and it keeps shared ownership of the same map.
      if (dynamic_cast<const PlainMap*>(plain.IfObject())) {
        return Value::Map(std::static_pointer_cast<const PlainMap>(plain.AsObject()));
      }
      return Value::String(base::ToText(plain));
    default:
      // Unsigned integers and time stamps become their texts.
      return Value::String(base::ToText(plain));
  }
}

bool IsNull(const Value& v) { return v.kind() == Value::Kind::kAbsent || v.kind() == Value::Kind::kNull; }
bool IsDefaultArgs(const Value& v) { return v.kind() == Value::Kind::kDefaultArgs; }

}  // namespace dsl::ast
