/*
 * Holds the process-wide table of functions and runs an entry by name, and supplies the argument
 * readers, field writer and text conversions that function bodies work with. The first lookup
 * builds the table through the registration steps; later lookups reuse it. A body gets the whole
 * argument list, in which named arguments follow the positional ones: Positional cuts off the
 * front part and FindDefaultArgIndex gives the place from which GetDefaultArgsValue searches by
 * name. The readers come in two forms, one returning an error on a wrong kind and one leaving the
 * target as it was.
 */
#include "dsl/functions/register.h"

#include "dsl/functions/extract.h"

#include <cerrno>
#include <optional>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace dsl::functions {

namespace {

Table& table() {
  // Initialisation of a local static runs once even if several threads arrive together. The table
  // is never deleted, so pointers given out by Get last as long as the process.
  static Table* t = [] {
    auto* t = new Table;
    internal::RegisterCondition(*t);
    internal::RegisterEvent(*t);
    internal::RegisterLogicalAndField(*t);
    internal::RegisterFieldValue(*t);
    internal::RegisterMapRich(*t);
    return t;
  }();
  return *t;
}

}  // namespace

const Table& Functions() { return table(); }

bool RegisterForTesting(std::string name, model::FunctionMeta meta) {
  // emplace leaves an existing entry untouched, and std::map does not move its nodes, so pointers
  // obtained earlier from Get stay valid.
  return table().emplace(std::move(name), std::move(meta)).second;
}

const model::FunctionMeta* Get(std::string_view name) {
  const Table& t = Functions();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

base::Result<ast::Value> Call(std::string_view name, model::Event& event, std::span<const ast::Value> args) {
  const model::FunctionMeta* meta = Get(name);
  // An entry without a body gives the same error as an unknown name.
  if (!meta || !meta->function) return Fail(model::FunctionNotFoundError{std::string(name)}.Err());
  return meta->function(event, args);
}

base::Result<base::Value> PutField(model::Event& event, std::string_view field, base::Value value,
                                   std::string_view mode) {
  const bool auto_mode = mode == "overwrite-auto" || mode == "fill-auto" || mode == "add-auto";
  // Tested before the event is read, so a null value in an auto mode leaves the event alone.
  if (auto_mode && value.IsNull()) return base::Value();
  if (mode == "fill" || mode == "fill-auto") {
    auto old = event.GetValue(field);
    // A failed read counts as a missing field, so the write goes ahead.
    if (old && !old->IsNull()) return base::Value();
  } else if (mode == "add" || mode == "add-auto") {
    if (field == "@timestamp") return base::Value();
    auto has = event.HasKey(field);
    // Goes by the key alone, whereas the fill modes look at the value and replace a null.
    if (has && *has) return base::Value();
  }
  return event.PutValue(field, std::move(value));
}

std::string_view KindName(const ast::Value& v) { return ast::IsNull(v) ? "ast.Null" : v.TypeName(); }

// On a mismatch target keeps its old value, as in the two readers below.
base::Status SetBoolValueWithError(std::string_view fm, const ast::Value& src, bool& target, int pos) {
  const bool* b = src.IfBool();
  if (!b) return base::Unexpected(TypeError(fm, static_cast<std::size_t>(pos), "ast.Bool", src));
  target = *b;
  return {};
}

base::Status SetStringValueWithError(std::string_view fm, const ast::Value& src, std::string& target, int pos) {
  auto s = src.IfString();
  if (!s) return base::Unexpected(TypeError(fm, static_cast<std::size_t>(pos), "ast.String", src));
  target = *s;
  return {};
}

base::Status SetIntValueWithError(std::string_view fm, const ast::Value& src, std::int64_t& target, int pos) {
  const std::int64_t* i = src.IfInt();
  if (!i) return base::Unexpected(TypeError(fm, static_cast<std::size_t>(pos), "ast.Int", src));
  target = *i;
  return {};
}

base::Result<std::vector<std::string>> GetStringOrTupleValueWithError(std::string_view func_name,
                                                                      const ast::Value& arg, int pos) {
  const auto index = static_cast<std::size_t>(pos);
  if (auto s = arg.IfString()) return std::vector<std::string>{*s};
  if (const base::ValueList* items = arg.IfTuple()) {
    std::vector<std::string> out;
    out.reserve(items->size());
    for (const base::Value& item : *items) {
      auto s = item.IfString();
      // One item that is not a string fails the whole call; an empty tuple gives an empty list.
      if (!s) return base::Unexpected(TypeError(func_name, index, "ast.String", arg));
      out.emplace_back(*s);
    }
    return out;
  }
  return base::Unexpected(TypeError(func_name, index, "ast.String or ast.Tuple", arg));
}

namespace {

// Whole decimal text with an optional sign; out of range saturates.
std::int64_t parseIntSaturating(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  // Accumulate as a negative magnitude, which reaches INT64_MIN.
  std::int64_t acc = 0;
  bool overflow = false;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return 0;
    // The remaining characters are still checked after an overflow, so a long number with a letter
    // at its end gives 0 and not the limit.
    if (overflow) continue;
    const int d = c - '0';
    // Division truncates toward zero, which makes this bound exact. With acc at
    // -922337203685477580, the digit 8 gives that same bound and is taken, reaching INT64_MIN; the
    // digit 9 gives -922337203685477579 and counts as overflow.
    if (acc < (kMin + d) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  if (overflow) return neg ? kMin : std::numeric_limits<std::int64_t>::max();
  // 9223372036854775808 without a minus sign ends at INT64_MIN, which has no positive counterpart,
  // so it is clamped instead of negated.
  if (!neg) return acc == kMin ? std::numeric_limits<std::int64_t>::max() : -acc;
  return acc;
}

// Created once and kept, so the decimal point is "." whatever locale the process has set.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// The whole text as a C-locale float; no leading blanks.
double parseFloatLenient(std::string_view s) {
  // strtod skips leading white space by itself, so such text has to be refused beforehand.
  if (s.empty() || s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')) return 0;
  const std::string text(s);  // strtod needs a terminated text
  char* end = nullptr;
  errno = 0;
  const double v = strtod_l(text.c_str(), &end, cLocale());
  // Trailing characters make the result 0, so "1.5x" is not read as 1.5. An embedded NUL stops the
  // conversion early and is refused in the same way.
  if (end != text.c_str() + text.size()) return 0;
  return v;  // an overflow is already ±HUGE_VAL
}

}  // namespace

base::Value GetFieldTypeValue(std::string_view type_name, std::string_view text) {
  // "42" gives the integer 42, while "4.2" gives 0 because the point is not a digit.
  if (type_name == "int" || type_name == "integer" || type_name == "long") return parseIntSaturating(text);
  if (type_name == "float" || type_name == "double") return parseFloatLenient(text);
  if (type_name == "bool" || type_name == "boolean") {
    return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
  }
  return base::Value(text);
}

int FindDefaultArgIndex(std::span<const ast::Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (ast::IsDefaultArgs(args[i])) return static_cast<int>(i);
  }
  return -1;
}

// The reference points into args or to the static null, so it must not outlive args. A negative
// index gives null, so the result of FindDefaultArgIndex can be passed without a check.
const ast::Value& GetDefaultArgsValue(std::span<const ast::Value> args, int index, std::string_view key) {
  static const ast::Value kNull = ast::Value::Null();
  if (index < 0 || static_cast<std::size_t>(index) >= args.size()) return kNull;
  for (std::size_t i = static_cast<std::size_t>(index); i < args.size(); ++i) {
    const ast::DefaultArgs* d = args[i].IfDefaultArgs();
    if (d && d->name == key) return d->default_value;
  }
  return kNull;
}

// A missing or mismatched argument leaves target alone, so the caller sets its default beforehand.
void SetStringValue(const ast::Value& src, std::string& target) {
  if (auto s = src.IfString()) target = *s;
}
void SetBoolValue(const ast::Value& src, bool& target) {
  if (const bool* b = src.IfBool()) target = *b;
}
void SetIntValue(const ast::Value& src, std::int64_t& target) {
  if (const std::int64_t* i = src.IfInt()) target = *i;
}

std::span<const ast::Value> Positional(std::span<const ast::Value> args) {
  const int idx = FindDefaultArgIndex(args);
  // This is a view into args, not a copy; for (a, b, k=1) the index is 2 and the first two are
  // returned.
  return idx < 0 ? args : args.first(static_cast<std::size_t>(idx));
}

}  // namespace dsl::functions
