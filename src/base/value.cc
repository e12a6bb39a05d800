#include "base/value.h"

#include "base/error.h"

namespace base {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kTime: return "time";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

Value::Value(std::shared_ptr<ValueList> l) {
  if (l) v_ = std::move(l);
}
Value::Value(std::shared_ptr<ValueMap> m) {
  if (m) v_ = std::move(m);
}
Value::Value(std::shared_ptr<const Object> o) {
  if (o) v_ = std::move(o);
}

ValueList* Value::IfList() const {
  auto* p = std::get_if<std::shared_ptr<ValueList>>(&v_);
  return p ? p->get() : nullptr;
}
ValueMap* Value::IfMap() const {
  auto* p = std::get_if<std::shared_ptr<ValueMap>>(&v_);
  return p ? p->get() : nullptr;
}
const Object* Value::IfObject() const {
  auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
  return p ? p->get() : nullptr;
}

namespace {
[[noreturn]] void WrongKind(Kind want, Kind have) {
  Panic(std::string("value is ") + std::string(KindName(have)) + ", not " +
        std::string(KindName(want)));
}
}  // namespace

#define SKERRY_VALUE_GET(T, K)                         \
  if (auto* p = std::get_if<T>(&v_)) return *p;      \
  WrongKind(K, kind())

bool Value::AsBool() const { SKERRY_VALUE_GET(bool, Kind::kBool); }
std::int64_t Value::AsInt() const { SKERRY_VALUE_GET(std::int64_t, Kind::kInt); }
std::uint64_t Value::AsUint() const { SKERRY_VALUE_GET(std::uint64_t, Kind::kUint); }
double Value::AsFloat() const { SKERRY_VALUE_GET(double, Kind::kFloat); }
const std::string& Value::AsString() const { SKERRY_VALUE_GET(std::string, Kind::kString); }
const Timestamp& Value::AsTime() const { SKERRY_VALUE_GET(Timestamp, Kind::kTime); }
const std::shared_ptr<const Object>& Value::AsObject() const {
  SKERRY_VALUE_GET(std::shared_ptr<const Object>, Kind::kObject);
}
ValueList& Value::AsList() const {
  if (auto* l = IfList()) return *l;
  WrongKind(Kind::kList, kind());
}
ValueMap& Value::AsMap() const {
  if (auto* m = IfMap()) return *m;
  WrongKind(Kind::kMap, kind());
}
#undef SKERRY_VALUE_GET

std::shared_ptr<ValueMap> Value::MapHandle() const {
  auto* p = std::get_if<std::shared_ptr<ValueMap>>(&v_);
  return p ? *p : nullptr;
}
std::shared_ptr<ValueList> Value::ListHandle() const {
  auto* p = std::get_if<std::shared_ptr<ValueList>>(&v_);
  return p ? *p : nullptr;
}

Value Value::Clone() const {
  if (const auto* l = IfList()) {
    ValueList out;
    out.reserve(l->size());
    for (const auto& v : *l) out.push_back(v.Clone());
    return Value(std::move(out));
  }
  if (const auto* m = IfMap()) {
    ValueMap out;
    for (const auto& [k, v] : *m) out.emplace_hint(out.end(), k, v.Clone());
    return Value(std::move(out));
  }
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kList: {
      const auto* la = a.IfList();
      const auto* lb = b.IfList();
      return la == lb || *la == *lb;
    }
    case Kind::kMap: {
      const auto* ma = a.IfMap();
      const auto* mb = b.IfMap();
      return ma == mb || *ma == *mb;
    }
    case Kind::kObject: return a.IfObject() == b.IfObject();
    default: return a.v_ == b.v_;
  }
}

}  // namespace base
