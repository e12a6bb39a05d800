#include "keelson/common/jsontransform/jsontransform.h"

#include <charconv>
#include <cstdint>
#include <memory>

namespace keelson::common::jsontransform {

namespace {

void Transform(base::Value& v);

base::Value Convert(const std::string& t) {
  std::int64_t i = 0;
  const char* end = t.data() + t.size();
  if (auto [p, ec] = std::from_chars(t.data(), end, i); ec == std::errc() && p == end) return base::Value(i);
  // Above the signed range an integer keeps every digit as unsigned; a
  // float would round it.
  std::uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(t.data(), end, u); ec == std::errc() && p == end) return base::Value(u);
  double f = 0;
  if (auto [p, ec] = std::from_chars(t.data(), end, f); ec == std::errc() && p == end) return base::Value(f);
  return base::Value(t);
}

void TransformList(base::ValueList& l) {
  for (auto& v : l) Transform(v);
}

void Transform(base::Value& v) {
  if (const auto* n = dynamic_cast<const Number*>(v.IfObject())) {
    v = Convert(n->text());
  } else if (auto* m = v.IfMap()) {
    TransformNumbers(*m);
  } else if (auto* l = v.IfList()) {
    TransformList(*l);
  }
}

}  // namespace

base::Value MakeNumber(std::string_view text) {
  return base::Value(std::shared_ptr<const base::Object>(std::make_shared<Number>(std::string(text))));
}

void TransformNumbers(base::ValueMap& m) {
  for (auto& [k, v] : m) Transform(v);
}

void TransformNumbers(MapStr& m) {
  if (!m.IsNull()) TransformNumbers(m.Map());
}

}  // namespace keelson::common::jsontransform
