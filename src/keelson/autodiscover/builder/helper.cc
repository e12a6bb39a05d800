/*
 * Turns hints into strings, lists, maps, configurations and on/off answers. Lookups go through
 * Hint, which joins prefix and name into one dotted path and gives null when nothing is there; the
 * typed readers then check the value's kind and fall back to an empty result. The JSON route runs
 * from the raw text through DecodeRaw, whose errors end as a debug line and not as a failure for
 * the caller. No state is kept between calls, so their order does not matter.
 */
#include "keelson/autodiscover/builder/helper.h"

#include <algorithm>

#include "base/format.h"
#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/readjson/jsonline.h"

namespace keelson::autodiscover::builder {
namespace {

constexpr std::string_view kSelector = "autodiscover.builder";
// Hints come from container labels: their JSON nesting is bounded.
constexpr int kMaxRawNesting = 64;

// The result is a borrowed pointer: callers read or copy it before hints can change or go away.
const base::Value* Hint(const common::MapStr& hints, std::string_view prefix, std::string_view name) {
  if (hints.IsNull()) return nullptr;
  auto v = hints.Find(std::string(prefix) + "." + std::string(name));
  return v ? *v : nullptr;
}

std::string_view TrimBlanks(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  // Without this exit an all-blank text would pass npos to substr, which throws.
  if (b == std::string_view::npos) return {};
  // For " a b " the first non-blank is at 1 and the last at 3, so 3 characters are kept.
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// One leading sign is accepted: "+1" and "-2" count as whole, while "", "-" and "1.0" do not.
bool WholeDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// All or nothing: one element that is not an object discards the objects decoded before it.
base::Result<std::vector<common::MapStr>> DecodeRaw(std::string_view text) {
  std::size_t end = 0;
  auto v = reader::readjson::DecodeFirst(text, kMaxRawNesting, &end);
  if (!v) return base::Unexpected(v.error());
  // Only blanks may follow the decoded value, so {"a":1} with a word after it fails and with a
  // newline passes. The min keeps substr from throwing should end lie past the text.
  if (TrimBlanks(text.substr(std::min(end, text.size()))).size() > 0) {
    return base::Unexpected(base::Error("invalid character after top-level value"));
  }
  std::vector<common::MapStr> out;
  auto add = [&](const base::Value& e) -> base::Status {
    // The empty error text is never shown; the next check replaces it with a message naming the
    // kind.
    auto m = e.IsMap() ? common::toMapStr(e) : base::Result<common::MapStr>(base::Unexpected(base::Error("")));
    if (!m) return base::Unexpected(base::Sprintf("cannot unmarshal %s into an object", e.IsList() ? "array" : "value"));
    common::jsontransform::TransformNumbers(*m);
    out.push_back(std::move(*m));
    return {};
  };
  if (text.starts_with('[')) {
    if (!v->IsList()) return base::Unexpected(base::Error("cannot unmarshal value into a list of objects"));
    for (const auto& e : v->AsList()) {
      if (auto st = add(e); !st) return base::Unexpected(st.error());
    }
  } else if (auto st = add(*v); !st) {
    return base::Unexpected(st.error());
  }
  return out;
}

}  // namespace

// Compares the whole text without trimming or folding case, so " true" and "tRUE" give no value.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string GetHintString(const common::MapStr& hints, std::string_view prefix, std::string_view name) {
  const base::Value* v = Hint(hints, prefix, name);
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
}

common::MapStr GetHintMapStr(const common::MapStr& hints, std::string_view prefix, std::string_view name) {
  const base::Value* v = Hint(hints, prefix, name);
  if (v == nullptr || !v->IsMap()) return common::MapStr(nullptr);
  auto m = common::toMapStr(*v);
  return m ? *m : common::MapStr(nullptr);
}

std::vector<std::string> GetHintAsList(const common::MapStr& hints, std::string_view prefix, std::string_view name) {
  const std::string text = GetHintString(hints, prefix, name);
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Empty pieces are kept: "a,,b" gives "a", "", "b", and a trailing comma adds a last "".
    out.emplace_back(TrimBlanks(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<common::MapStr> GetHintAsConfigs(const common::MapStr& hints, std::string_view prefix) {
  const std::string raw = GetHintString(hints, prefix, "raw");
  if (raw.empty()) return {};
  auto configs = DecodeRaw(raw);
  if (!configs) {
    logp::Debug(kSelector, "unable to unmarshal json due to error: %v", configs.error());
    return {};
  }
  return std::move(*configs);
}

// Keys "2", "10", "1" and "drop_event" give the maps under "1", "10" and "2", then one map holding
// "drop_event" itself. A value that is not a map is dropped under a numeric key but kept under
// another key.
std::vector<common::MapStr> GetConfigs(const common::MapStr& hints, std::string_view prefix, std::string_view name) {
  const common::MapStr m = GetHintMapStr(hints, prefix, name);
  std::vector<common::MapStr> out;
  if (m.IsNull()) return out;
  std::vector<std::string> numeric;
  std::vector<std::string> other;
  for (const auto& [k, _] : m) (WholeDecimal(k) ? numeric : other).push_back(k);
  std::sort(numeric.begin(), numeric.end());
  for (const std::string& k : numeric) {
    const base::Value& v = m.Map().at(k);
    if (!v.IsMap()) continue;
    if (auto c = common::toMapStr(v)) out.push_back(std::move(*c));
  }
  // These follow the map's own iteration order; only the numeric keys are sorted.
  for (const std::string& k : other) out.push_back(common::MapStr{{k, m.Map().at(k)}});
  return out;
}

// Not the opposite of IsDisabled: with neither hint set, both return false.
bool IsEnabled(const common::MapStr& hints, std::string_view prefix) {
  return ParseBoolText(GetHintString(hints, prefix, "enabled")).value_or(false);
}

bool IsDisabled(const common::MapStr& hints, std::string_view prefix) {
  // Presence is tested apart from readability, so a number under "enabled" is logged as unreadable
  // and "disable" then decides.
  if (Hint(hints, prefix, "enabled") != nullptr) {
    // A readable "enabled" settles the answer, whatever "disable" says.
    if (auto b = ParseBoolText(GetHintString(hints, prefix, "enabled"))) return !*b;
    logp::Debug(kSelector, "error parsing 'enabled' hint from: %+v", hints);
  }
  if (Hint(hints, prefix, "disable") != nullptr) {
    if (auto b = ParseBoolText(GetHintString(hints, prefix, "disable"))) return *b;
  }
  return false;
}

}  // namespace keelson::autodiscover::builder
