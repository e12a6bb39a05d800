/*
 * Turns the text of a validate declaration into named callbacks and runs them against a converted
 * value. Names are looked up in one process-wide registry, which receives the built-in rules on
 * first use and grows through RegisterValidator. A rule has to be registered before a text naming
 * it is parsed, because parsing copies the callback into the tag and the registry is not consulted
 * again when the rules run. Running stops at the first failure.
 */
#include "vine/validate.h"

#include <cmath>
#include <map>

#include "base/format.h"
#include "base/strconv.h"
#include "vine/errors.h"

namespace vine {

namespace {

using Kind = Checked::Kind;

// Other kinds pass, including kNone, so Required has to test for an absent value before it calls
// this.
base::Status NonEmpty(const Checked& v) {
  if ((v.kind == Kind::kString || v.kind == Kind::kList || v.kind == Kind::kRegexp) && v.len == 0) {
    return base::Unexpected(ErrEmpty);
  }
  return {};
}

base::Status NonZero(const Checked& v, std::string_view) {
  switch (v.kind) {
    case Kind::kDuration:
    case Kind::kInt:
      if (v.i == 0) return base::Unexpected(ErrZeroValue);
      return {};
    case Kind::kUint:
      if (v.u == 0) return base::Unexpected(ErrZeroValue);
      return {};
    case Kind::kFloat:
      if (v.f == 0) return base::Unexpected(ErrZeroValue);
      return {};
    default: return NonEmpty(v);
  }
}

// Zero passes, since only values below zero are refused. Unsigned values cannot be negative and
// fall to the default.
base::Status Positive(const Checked& v, std::string_view) {
  switch (v.kind) {
    case Kind::kDuration:
    case Kind::kInt:
      if (v.i < 0) return base::Unexpected(ErrNegative);
      return {};
    case Kind::kFloat:
      // NaN compares false with everything, so it needs its own test to be refused.
      if (v.f < 0 || std::isnan(v.f)) return base::Unexpected(ErrNegative);
      return {};
    default: return {};
  }
}

base::Status Required(const Checked& v, std::string_view) {
  if (v.kind == Kind::kNone) return base::Unexpected(ErrRequired);
  return NonEmpty(v);
}

// One bound; lower selects min.
base::Status Bound(const Checked& v, std::string_view param, bool lower) {
  // The message shows the relation the value had to satisfy: 0 under min=1 gives "requires value
  // >= 1".
  const char* rel = lower ? ">=" : "<=";
  auto fail = [&](std::string_view what) {
    return base::Unexpected(base::Errorf("requires %v %v %v", what, rel, param));
  };
  switch (v.kind) {
    case Kind::kDuration: {
      // Both sides are nanoseconds: min=2 is no duration text, so it is read as 2 seconds and
      // compared as 2000000000.
      auto p = Param2Duration(param);
      if (!p) return base::Unexpected(p.error());
      if (lower ? v.i < p->count() : v.i > p->count()) return fail("duration");
      return {};
    }
    case Kind::kInt: {
      auto p = base::ParseInt(param);
      if (!p) return base::Unexpected(p.error());
      if (lower ? v.i < *p : v.i > *p) return fail("value");
      return {};
    }
    case Kind::kUint: {
      auto p = base::ParseUint(param);
      if (!p) return base::Unexpected(p.error());
      if (lower ? v.u < *p : v.u > *p) return fail("value");
      return {};
    }
    case Kind::kFloat: {
      auto p = base::ParseFloat(param);
      if (!p) return base::Unexpected(p.error());
      if (std::isnan(v.f) || (lower ? v.f < *p : v.f > *p)) return fail("value");
      return {};
    }
    default: return {};
  }
}

std::map<std::string, ValidatorCallback, std::less<>>& Registry() {
  // The map is built once and never deleted, so it stays usable while other static objects are
  // being destroyed.
  static auto* r = [] {
    auto* m = new std::map<std::string, ValidatorCallback, std::less<>>;
    auto must = [&](const char* name, ValidatorCallback cb) {
      if (!m->emplace(name, std::move(cb)).second) base::Panic(std::string("Duplicate validator: ") + name);
    };
    must("nonzero", NonZero);
    must("positive", Positive);
    must("min", [](const Checked& v, std::string_view p) { return Bound(v, p, true); });
    must("max", [](const Checked& v, std::string_view p) { return Bound(v, p, false); });
    must("required", Required);
    return m;
  }();
  return *r;
}

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  const auto b = s.find_first_not_of(blanks);
  // A blank text has to leave here, as the length below needs two real positions.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

base::Status RegisterValidator(std::string name, ValidatorCallback cb) {
  auto& r = Registry();
  if (r.contains(name)) return base::Unexpected(ErrDuplicateValidator);
  r.emplace(std::move(name), std::move(cb));
  return {};
}

base::Result<std::vector<ValidatorTag>> ParseValidatorTags(std::string_view text) {
  std::vector<ValidatorTag> out;
  // No text means no rules. Past this point an empty part is looked up like a name, so "min=1,"
  // fails unless a rule with an empty name is registered.
  if (text.empty()) return out;
  const auto& reg = Registry();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view name = part;
    std::string_view param;
    // Only the first '=' splits, so a parameter may hold further ones, but not a comma, which has
    // already ended the part.
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      name = part.substr(0, eq);
      param = Trim(part.substr(eq + 1));
    }
    name = Trim(name);
    auto it = reg.find(name);
    if (it == reg.end()) return base::Unexpected(base::Errorf("unknown validator '%v'", name));
    out.push_back(ValidatorTag{std::string(name), it->second, std::string(param)});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Status RunValidators(const Checked& value, const std::vector<ValidatorTag>& rules) {
  for (const auto& r : rules) {
    auto st = r.cb(value, r.param);
    if (!st) return st;
  }
  return {};
}

base::Result<std::chrono::nanoseconds> Param2Duration(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (d) return d;
  auto f = base::ParseFloat(text);
  // The caller gets the duration parser's error, not the one from the float attempt.
  if (!f) return d;
  const double ns = *f * 1e9;
  // Converting a double outside the int64 range is undefined, so the range is tested first. The
  // negated form also turns NaN away.
  if (!(ns > -9223372036854775808.0 && ns < 9223372036854775808.0)) return d;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace vine
