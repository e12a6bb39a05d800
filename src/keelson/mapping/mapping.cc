#include "keelson/mapping/mapping.h"

#include "base/format.h"
#include "keelson/common/config.h"

namespace keelson::mapping {

namespace {

base::Status readList(const base::Value& v, Fields& out, std::string_view where);

base::Status readField(const base::Value& v, Fields& out, std::string_view where) {
  if (!v.IsMap()) return base::Unexpected(base::Errorf("field definition in %s is no map", where));
  const base::ValueMap& m = v.AsMap();
  auto text = [&](std::string_view key) -> std::string {
    auto it = m.find(key);
    return it != m.end() && it->second.IsString() ? std::string(it->second.AsString()) : std::string();
  };
  auto nested = m.find(std::string_view("fields"));
  if (m.find(std::string_view("key")) != m.end()) {
    // A field set: its fields are top-level fields.
    if (nested == m.end()) return {};
    return readList(nested->second, out, text("key"));
  }
  Field f;
  f.Name = text("name");
  if (f.Name.empty()) return base::Unexpected(base::Errorf("field definition without name in %s", where));
  f.Type = text("type");
  if (auto d = m.find(std::string_view("dimension")); d != m.end()) {
    if (d->second.IfBool() == nullptr) return base::Unexpected(base::Errorf("dimension of %s is no boolean", f.Name));
    f.Dimension = d->second.AsBool();
  }
  f.ObjectType = text("object_type");
  if (auto o = m.find(std::string_view("overwrite")); o != m.end()) {
    if (o->second.IfBool() == nullptr) return base::Unexpected(base::Errorf("overwrite of %s is no boolean", f.Name));
    f.Overwrite = o->second.AsBool();
  }
  if (nested != m.end()) {
    if (auto st = readList(nested->second, f.Fields, f.Name); !st) return st;
  }
  out.push_back(std::move(f));
  return {};
}

base::Status readList(const base::Value& v, Fields& out, std::string_view where) {
  if (v.IsNull()) return {};
  if (!v.IsList()) return base::Unexpected(base::Errorf("fields of %s are no list", where));
  for (const base::Value& e : v.AsList()) {
    if (auto st = readField(e, out, where); !st) return base::Unexpected(st.error());
  }
  return {};
}

}  // namespace

base::Result<Fields> LoadFields(std::string_view text) {
  Fields out;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  auto cfg = common::NewConfigWithYAML(text, "fields.yml");
  if (!cfg) return base::Unexpected(cfg.error());
  std::vector<base::Value> list;
  if (auto st = cfg->Unpack(&list); !st) return base::Unexpected(st.error());
  if (auto st = readList(base::Value(base::ValueList(std::move(list))), out, "fields.yml"); !st) {
    return base::Unexpected(st.error());
  }
  return out;
}

}  // namespace keelson::mapping
