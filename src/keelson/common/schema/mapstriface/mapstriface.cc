/*
 * Builds the leaf converters of a schema. Each public factory wraps a kind-checking function, a
 * source key and the options into a shared, immutable Conv and reads no data itself. Once the Conv
 * is mapped, the function looks the key up, then reports an absent value as key-not-found and a
 * value of another kind as wrong-format, naming the key in both.
 */
#include "keelson/common/schema/mapstriface/mapstriface.h"

#include "base/format.h"
#include "keelson/common/jsontransform/jsontransform.h"

namespace keelson::common::schema::mapstriface {

namespace {

base::Result<base::Value> lookup(std::string_view key, const MapStr& data) {
  auto v = data.GetValue(key);
  if (!v) return base::Unexpected(NewKeyNotFoundError(std::string(key)));
  return v;
}

base::Result<base::Value> toStr(std::string_view key, const MapStr& data) {
  auto v = lookup(key, data);
  if (!v) return v;
  if (!v->IsString()) {
    return base::Unexpected(NewWrongFormatError(std::string(key), base::Sprintf("expected string, found %T", *v)));
  }
  return v;
}

base::Result<base::Value> toStrFromNum(std::string_view key, const MapStr& data) {
  auto v = lookup(key, data);
  if (!v) return v;
  switch (v->kind()) {
    case base::Kind::kInt:
    case base::Kind::kUint:
    case base::Kind::kFloat: return base::Value(base::Sprintf("%v", *v));
    case base::Kind::kObject:
      // A JSON number kept as text arrives as an object; its literal is returned unparsed, so
      // 1e999 passes although no double can hold it.
      if (const auto* n = dynamic_cast<const jsontransform::Number*>(v->IfObject())) return base::Value(n->text());
      break;
    default: break;
  }
  return base::Unexpected(NewWrongFormatError(std::string(key), base::Sprintf("expected number, found %T", *v)));
}

base::Result<base::Value> toBool(std::string_view key, const MapStr& data) {
  auto v = lookup(key, data);
  if (!v) return v;
  if (v->IfBool() == nullptr) {
    return base::Unexpected(NewWrongFormatError(std::string(key), base::Sprintf("expected bool, found %T", *v)));
  }
  return v;
}

// Options run on a Conv that already has Func and Key, in list order, so a later option overrides
// an earlier one.
std::shared_ptr<const Conv> make(Converter f, std::string key, const std::vector<SchemaOption>& options) {
  Conv c;
  c.Func = std::move(f);
  c.Key = std::move(key);
  return std::make_shared<const Conv>(SetOptions(std::move(c), options));
}

}  // namespace

std::shared_ptr<const Conv> Str(std::string key, std::vector<SchemaOption> options) {
  return make(toStr, std::move(key), options);
}

std::shared_ptr<const Conv> StrFromNum(std::string key, std::vector<SchemaOption> options) {
  return make(toStrFromNum, std::move(key), options);
}

std::shared_ptr<const Conv> Bool(std::string key, std::vector<SchemaOption> options) {
  return make(toBool, std::move(key), options);
}

}  // namespace keelson::common::schema::mapstriface
