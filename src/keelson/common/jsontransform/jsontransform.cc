/*
 * Gives decoded JSON numbers a concrete kind and merges decoded objects into an event. The number
 * half walks nested maps and lists and tries a signed integer, then an unsigned one, then a float,
 * keeping the literal when none fits. The merge half sends the time stamp and metadata keys to
 * their own places on the event and the rest to its fields; a refused value is recorded under
 * "error" and the merge goes on.
 */
#include "keelson/common/jsontransform/jsontransform.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/timefmt.h"
#include "keelson/logp/logp.h"

namespace keelson::common::jsontransform {

namespace {

void Transform(base::Value& v);

// The decimal exponent of a number literal's first significant digit; below
// zero for magnitudes under one.
std::int64_t magnitude(std::string_view t) {
  // Reads t[0] at once, so the text must not be empty; Convert checks that before calling.
  std::size_t i = t[0] == '-' ? 1 : 0;
  std::int64_t digits = 0;  // integer digits after leading zeros
  while (i < t.size() && t[i] == '0') ++i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  // For "250e-3" there are three digits, so this starts at 2 and the exponent brings it to -1, as
  // for 0.25.
  std::int64_t mag = digits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits == 0) {
      std::int64_t zeros = 0;
      while (i < t.size() && t[i] == '0') ++i, ++zeros;
      // "0.001" has two zeros after the point, which gives -3.
      mag = -(zeros + 1);
    }
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  if (i + 1 < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    // std::from_chars takes a leading minus but not a plus, so a plus is stepped over.
    const bool plus = t[i + 1] == '+';
    std::int64_t e = 0;
    auto ec = std::from_chars(t.data() + i + 1 + plus, t.data() + t.size(), e).ec;
    // An exponent beyond 18 digits is beyond any float's range either way.
    if (ec == std::errc::result_out_of_range) e = t[i + 1] == '-' ? -1'000'000 : 1'000'000;
    mag += e;
  }
  return mag;
}

base::Value Convert(const std::string& t) {
  const char* end = t.data() + t.size();
  std::int64_t i = 0;
  // The whole text has to be used up: for "1.5" the integer parse succeeds but stops at the point,
  // and the text moves on to the float.
  if (auto [p, ec] = std::from_chars(t.data(), end, i); ec == std::errc() && p == end) return base::Value(i);
  if (!t.empty() && t[0] != '-') {
    std::uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(t.data(), end, u); ec == std::errc() && p == end) return base::Value(u);
  }
  double f = 0;
  // The range error is the same for too large and too small, so magnitude tells them apart:
  // "-1e-400" gives -400 and is read again by strtod, while "1e400" gives 400 and stays text.
  auto [p, ec] = std::from_chars(t.data(), end, f);
  if (ec == std::errc() && p == end) return base::Value(f);
  // Too small for a float reads as zero (or a subnormal); too large stays
  // the literal.
  if (ec == std::errc::result_out_of_range && !t.empty() && magnitude(t) < 0) {
    return base::Value(std::strtod(t.c_str(), nullptr));
  }
  return base::Value(t);
}

void TransformList(base::ValueList& l) {
  for (auto& v : l) Transform(v);
}

void Transform(base::Value& v) {
  if (const auto* n = dynamic_cast<const Number*>(v.IfObject())) {
    // n points into the object v holds, so Convert must finish its new value before the assignment
    // lets that object go.
    v = Convert(n->text());
  } else if (auto* m = v.IfMap()) {
    TransformNumbers(*m);
  } else if (auto* l = v.IfList()) {
    TransformList(*l);
  }
}

base::Value jsonError(std::string message) {
  return base::Value(base::ValueMap{{"message", base::Value(std::move(message))}, {"type", base::Value("json")}});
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

bool WriteJSONEventKey(drift::Event& event, std::string_view key, const base::Value& value, bool overwriteKeys) {
  if (key != "@timestamp" && key != "@metadata") return false;
  // Still true when the value is dropped: it means the key has been dealt with, so the caller must
  // not store it as a field.
  if (!overwriteKeys) return true;
  const auto fail = [&event](std::string message) {
    if (event.fields.IsNull()) event.fields = MapStr();
    // There is one "error" entry, so a later refusal replaces the record of an earlier one.
    event.fields.Map().insert_or_assign("error", jsonError(std::move(message)));
  };
  if (key == "@timestamp") {
    auto text = value.IfString();
    if (text == nullptr) {
      logp::Err("JSON: Won't overwrite @timestamp because value is not string");
      fail("@timestamp not overwritten (not string)");
      return true;
    }
    auto ts = base::ParseRFC3339(*text);
    if (!ts) {
      logp::Err("JSON: Won't overwrite @timestamp because of parsing error: %v", ts.error());
      fail(base::Sprintf("@timestamp not overwritten (parse error on %s)", *text));
      return true;
    }
    event.timestamp = *ts;
    return true;
  }
  const base::ValueMap* m = value.IfMap();
  if (m == nullptr) {
    fail("failed to update @metadata");
    return true;
  }
  // Entries merge one by one: a key already in the metadata is replaced, the others there stay.
  base::ValueMap& meta = event.MutableMeta().Map();
  for (const auto& [mk, mv] : *m) meta.insert_or_assign(mk, mv);
  return true;
}

void WriteJSONKeys(drift::Event& event, const base::ValueMap& keys, bool overwriteKeys) {
  if (event.fields.IsNull()) event.fields = MapStr();
  // Taken after the absent map has been replaced. It stays valid through the loop because
  // WriteJSONEventKey assigns event.fields only when they are null.
  base::ValueMap& fields = event.fields.Map();
  if (!overwriteKeys) {
    for (const auto& [k, v] : keys) {
      if (k == "@timestamp" || k == "@metadata") continue;
      fields.try_emplace(k, v);
    }
    return;
  }
  for (const auto& [k, v] : keys) {
    if (WriteJSONEventKey(event, k, v, true)) continue;
    if (k == "type") {
      auto text = v.IfString();
      if (text == nullptr) {
        logp::Err("JSON: Won't overwrite type because value is not string");
        // The refused value is skipped, so a type the event already had stays in place.
        fields.insert_or_assign("error", jsonError("type not overwritten (not string)"));
        continue;
      }
      // The empty test has to come first, as the next one reads the first character.
      if (text->empty() || (*text)[0] == '_') {
        logp::Err("JSON: Won't overwrite type because value is empty or starts with an underscore");
        fields.insert_or_assign("error", jsonError(base::Sprintf("type not overwritten (invalid value [%s])", *text)));
        continue;
      }
    }
    fields.insert_or_assign(k, v);
  }
}

}  // namespace keelson::common::jsontransform
