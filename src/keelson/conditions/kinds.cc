/*
 * Implements the operators: factories turn configured fields into an immutable condition, Check
 * tests it against an event's values, and String renders it for logs. The factories that take a
 * field map refuse unsuitable operands with an error, while Check answers an unsuitable event
 * value with false and a log line. Conditions on fields need every configured field to pass and
 * stop at the first that does not, so with no fields they are true. Or and And combine finished
 * conditions in the order given.
 */
#include "keelson/conditions/kinds.h"

#include <utility>

#include "base/format.h"
#include "keelson/common/config.h"

namespace keelson::conditions {

namespace {

// Renders map[k:v ...] in key order.
template <class M, class F>
std::string renderMap(const M& m, F&& value) {
  // The callback gets the key along with the value because masking depends on the field's name.
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += value(k, v);
  }
  out += ']';
  return out;
}

// A configured text as the configuration's rendering shows it: masked under
// a field path the mask rule names.
std::string shown(std::string_view field, bool text, std::string value) {
  // Under a secret path the text t1 becomes the mask while the number 7 stays readable, so callers
  // must say whether the value was configured as a text.
  if (text && common::IsSecretPath(field)) return std::string(common::kMask);
  return value;
}

// Calls String on each element, so the list must hold no null pointers.
template <class L>
std::string join(const L& list, std::string_view sep) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty()) out += sep;
    out += c->String();
  }
  return out;
}

}  // namespace

// ---- equals ----

Equals::Equals(std::map<std::string, Expected, std::less<>> fields)
    : fields_(std::move(fields)), log_(logp::NewLogger("conditions")) {}

bool Equals::Check(const ValuesMap& values) const {
  // One scratch serves all fields: the pointer from a lookup is used up before the next lookup may
  // overwrite it.
  base::Value scratch;
  for (const auto& [field, want] : fields_) {
    const base::Value* v = values.Lookup(field, scratch);
    if (v == nullptr) return false;
    // Classified by hand: ExtractInt would make an error value for a text.
    const std::int64_t* si = v->IfInt();
    // At most one of the two pointers is set, as a value holds a single kind.
    const std::uint64_t* ui = v->IfUint();
    if (si != nullptr || ui != nullptr) {
      const auto* w = std::get_if<std::uint64_t>(&want.v);
      // Both sides are compared as 64-bit patterns, so a signed -1 equals an unsigned value with
      // all bits set. A configured text or boolean gives a null w, which makes the kinds differ
      // and the check false: 200 never equals '200'.
      if (w == nullptr || *w != (si != nullptr ? static_cast<std::uint64_t>(*si) : *ui)) return false;
    } else if (auto s = v->IfString()) {
      const auto* w = std::get_if<std::string>(&want.v);
      if (w == nullptr || *w != *s) return false;
    } else if (const bool* b = v->IfBool()) {
      const auto* w = std::get_if<bool>(&want.v);
      if (w == nullptr || *w != *b) return false;
    } else {
      log_.Warnf("unexpected type %T in equals condition as it accepts only integers, strings, or booleans.", *v);
      return false;
    }
  }
  return true;
}

std::string Equals::String() const {
  // Renders the configured value and not the comparison form, in which a configured -1 would read
  // 18446744073709551615.
  return "equals: " + renderMap(fields_, [](const std::string& field, const Expected& e) {
           return shown(field, e.configured.IfString() != nullptr, base::Sprintf("%v", e.configured));
         });
}

base::Result<ConditionPtr> NewEqualsCondition(const base::ValueMap& fields) {
  std::map<std::string, Equals::Expected, std::less<>> out;
  for (const auto& [field, value] : fields) {
    // The false is only a starting value: each branch below either replaces it or returns an
    // error.
    Equals::Expected e{.v = false, .configured = value};
    // Tried first so that signed and unsigned operands end up in the one integer form that Check
    // compares.
    if (auto i = ExtractInt(value)) {
      e.v = *i;
    } else if (auto s = value.IfString()) {
      e.v = std::string(*s);
    } else if (const bool* b = value.IfBool()) {
      e.v = *b;
    } else {
      return base::Unexpected(base::Errorf(
          "condition attempted to set '%v' -> '%v' and encountered unexpected type '%T', only strings, ints, "
          "and booleans are allowed",
          field, value, value));
    }
    out.emplace(field, std::move(e));
  }
  return std::make_shared<Equals>(std::move(out));
}

// ---- contains, regexp ----

Matcher::Matcher(std::string name, std::map<std::string, common::match::Matcher, std::less<>> matchers,
                 std::map<std::string, std::string, std::less<>> raw)
    : name_(std::move(name)),
      matchers_(std::move(matchers)),
      raw_(std::move(raw)),
      log_(logp::NewLogger("conditions")) {}

// A text must match the field's matcher; for a list one matching element is enough, so error
// matches [ok, 3, 'some error'] but not an empty list.
bool Matcher::Check(const ValuesMap& values) const {
  base::Value scratch;
  for (const auto& [field, m] : matchers_) {
    const base::Value* v = values.Lookup(field, scratch);
    if (v == nullptr) return false;
    if (auto s = v->IfString()) {
      if (!m.MatchString(*s)) return false;
    } else if (v->IsList()) {
      if (!m.MatchAnyString(*v)) return false;
    } else {
      log_.Warnf("unexpected type %T in %v condition as it accepts only strings.", *v, name_);
      return false;
    }
  }
  return true;
}

// Masks each pattern as text, since the factory accepts no other kind of operand.
std::string Matcher::String() const {
  return base::Sprintf("%v: %v", name_,
                       renderMap(raw_, [](const std::string& field, const std::string& s) { return shown(field, true, s); }));
}

// Both maps are filled with the same keys: the compiled matchers serve Check, and the texts are
// kept so that String can show what was configured.
base::Result<ConditionPtr> NewMatcherCondition(std::string_view name, const base::ValueMap& fields,
                                               CompileFunc compile) {
  std::map<std::string, common::match::Matcher, std::less<>> matchers;
  std::map<std::string, std::string, std::less<>> raw;
  for (const auto& [field, value] : fields) {
    auto s = value.IfString();
    // Numbers are not turned into text: {a: 5} fails with uint64 as the type, so such a pattern
    // has to be quoted in the configuration.
    if (s == nullptr) return base::Unexpected(base::Errorf("unexpected type %T of %v", value, value));
    auto m = compile(*s);
    if (!m) return base::Unexpected(m.error());
    matchers.emplace(field, std::move(*m));
    raw.emplace(field, *s);
  }
  return std::make_shared<Matcher>(std::string(name), std::move(matchers), std::move(raw));
}

// ---- range ----

Range::Range(std::map<std::string, Bounds, std::less<>> fields)
    : fields_(std::move(fields)), log_(logp::NewLogger("conditions")) {}

// The event value must be a number by kind. Unlike the bounds, which ExtractFloat also reads from
// texts, an event's '15' is not parsed and gives false.
bool Range::Check(const ValuesMap& values) const {
  base::Value scratch;
  for (const auto& [field, r] : fields_) {
    const base::Value* v = values.Lookup(field, scratch);
    if (v == nullptr) return false;
    double x;
    if (const auto* i = v->IfInt()) {
      // Comparison is done in double, so integers beyond 2^53 may round before they meet the
      // bound.
      x = static_cast<double>(*i);
    } else if (const auto* u = v->IfUint()) {
      x = static_cast<double>(*u);
    } else if (const auto* f = v->IfFloat()) {
      x = *f;
    } else {
      log_.Warnf("unexpected type %T in range condition.", *v);
      return false;
    }
    // Each bound that is set can only reject. With gte 10 and lt 20, 19.5 passes both tests and 20
    // is stopped by lt; with gt 10, the value 10 is stopped by gt.
    if (r.gte && x < *r.gte) return false;
    if (r.gt && x <= *r.gt) return false;
    if (r.lte && x > *r.lte) return false;
    if (r.lt && x >= *r.lt) return false;
  }
  return true;
}

std::string Range::String() const {
  return "range: " + renderMap(fields_, [](const std::string&, const Bounds& b) {
           std::string out = "{";
           auto one = [&](std::string_view op, const std::optional<double>& v) {
             if (!v) return;
             // The text starts with the opening brace, so a size above 1 means that a bound was
             // already written and a space is due.
             if (out.size() > 1) out += ' ';
             out += op;
             out += ':';
             out += base::FormatFloat(*v);
           };
           one("gte", b.gte);
           one("gt", b.gt);
           one("lte", b.lte);
           one("lt", b.lt);
           return out + "}";
         });
}

// Expects flattened keys, as Fields::Unpack makes them: {size: {gte: 10}} has to arrive as
// size.gte.
base::Result<ConditionPtr> NewRangeCondition(const base::ValueMap& fields) {
  std::map<std::string, Range::Bounds, std::less<>> out;
  for (const auto& [key, value] : fields) {
    // The bound is converted before the operator is looked at, so with both wrong the error is
    // about the value.
    auto f = ExtractFloat(value);
    if (!f) return base::Unexpected(f.error());
    // Splits at the last dot because field names may contain dots: http.response.bytes.lt gives
    // field http.response.bytes and operator lt. Without a dot the whole key is the operator and
    // the field is empty.
    const auto dot = key.rfind('.');
    const std::string_view op = dot == std::string::npos ? std::string_view(key) : std::string_view(key).substr(dot + 1);
    const std::string field = dot == std::string::npos ? std::string() : std::string(key.substr(0, dot));
    // Finds or creates the entry, so size.gte and size.lt meet in one Bounds and Check looks the
    // field up once.
    Range::Bounds& b = out[field];
    if (op == "gte") {
      b.gte = *f;
    } else if (op == "gt") {
      b.gt = *f;
    } else if (op == "lte") {
      b.lte = *f;
    } else if (op == "lt") {
      b.lt = *f;
    } else {
      return base::Unexpected(base::Errorf("unexpected range operator %s", op));
    }
  }
  return std::make_shared<Range>(std::move(out));
}

// ---- has_fields ----

bool HasFields::Check(const ValuesMap& values) const {
  base::Value scratch;
  for (const std::string& f : fields_) {
    // Only presence counts: a field that holds null is found and passes.
    if (values.Lookup(f, scratch) == nullptr) return false;
  }
  return true;
}

std::string HasFields::String() const {
  std::string out = "has_fields: [";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields_[i];
  }
  return out + "]";
}

// The names are not checked, and an empty list gives a condition that is true for any event.
ConditionPtr NewHasFieldsCondition(std::vector<std::string> fields) {
  return std::make_shared<HasFields>(std::move(fields));
}

// ---- network ----

Network::Network(std::map<std::string, NetworkMatcher, std::less<>> fields)
    : fields_(std::move(fields)), log_(logp::NewLogger("conditions")) {}

// Takes an address as text, parsed anew at each check, or as an IPValue object. Several networks
// under one field are alternatives, while the fields themselves must all match.
bool Network::Check(const ValuesMap& values) const {
  base::Value scratch;
  for (const auto& [field, m] : fields_) {
    const base::Value* v = values.Lookup(field, scratch);
    if (v == nullptr) return false;
    std::optional<IP> ip;
    if (auto s = v->IfString()) {
      ip = ParseIP(*s);
    } else if (const auto* o = dynamic_cast<const IPValue*>(v->IfObject())) {
      ip = o->ip();
    }
    if (!ip) {
      // Covers both a text that does not parse and a value of another kind, such as the number 10.
      // It is logged at debug level, where the other operators warn.
      log_.Debugf("Invalid IP address in field=%v for network condition", field);
      return false;
    }
    if (!m.Contains(*ip)) return false;
  }
  return true;
}

std::string Network::String() const {
  std::string out = "network:(";
  bool first = true;
  for (const auto& [field, m] : fields_) {
    if (!first) out += " AND ";
    first = false;
    out += field;
    out += ':';
    // The networks of a field are masked as one text, so under a secret path not even their number
    // shows.
    out += shown(field, true, m.String());
  }
  return out + ")";
}

base::Result<ConditionPtr> NewNetworkCondition(const base::ValueMap& fields) {
  // The value is passed twice, once to be shown and once for its type name.
  auto typeError = [](std::string_view field, const base::Value& v) {
    return base::Unexpected(base::Errorf(
        "network condition attempted to set '%v' -> '%v' and encountered unexpected type '%T', only strings or "
        "[]strings are allowed",
        field, v, v));
  };
  // Nested maps become dotted keys, so {source: {ip: private}} is stored as source.ip. Lists have
  // to stay whole here, unlike in Fields::Unpack, because they hold the alternatives of one field.
  const common::MapStr flat = common::MapStr(fields).Flatten();
  std::map<std::string, NetworkMatcher, std::less<>> out;
  for (const auto& [field, value] : flat) {
    if (auto s = value.IfString()) {
      auto m = NetworkMatcher::Single(std::string(*s));
      if (!m) return base::Unexpected(m.error());
      out.emplace(field, std::move(*m));
    } else if (const base::ValueList* l = value.IfList()) {
      std::vector<NetworkMatcher> singles;
      for (const base::Value& e : *l) {
        auto es = e.IfString();
        // Reports the element and not the list: [private, 5] names 5 and uint64.
        if (es == nullptr) return typeError(field, e);
        auto m = NetworkMatcher::Single(std::string(*es));
        if (!m) return base::Unexpected(m.error());
        singles.push_back(std::move(*m));
      }
      out.emplace(field, NetworkMatcher::Multi(std::move(singles)));
    } else {
      return typeError(field, value);
    }
  }
  return std::make_shared<Network>(std::move(out));
}

// ---- or, and, not ----

bool Or::Check(const ValuesMap& values) const {
  // Stops at the first condition that holds, so later ones are not checked and log nothing. With
  // no conditions the result is false.
  for (const auto& c : conditions_) {
    if (c->Check(values)) return true;
  }
  return false;
}

std::string Or::String() const { return join(conditions_, " or "); }

bool And::Check(const ValuesMap& values) const {
  // Stops at the first condition that fails, so a cheap or selective condition placed first spares
  // the rest. With no conditions the result is true.
  for (const auto& c : conditions_) {
    if (!c->Check(values)) return false;
  }
  return true;
}

std::string And::String() const { return join(conditions_, " and "); }

// The pointers are used without a null check in Check and String, so callers must pass built
// conditions only, as NewConditionList returns them.
ConditionPtr NewOrCondition(std::vector<ConditionPtr> conditions) { return std::make_shared<Or>(std::move(conditions)); }
ConditionPtr NewAndCondition(std::vector<ConditionPtr> conditions) {
  return std::make_shared<And>(std::move(conditions));
}
// NewCondition refuses a null inner condition before it calls this.
ConditionPtr NewNotCondition(ConditionPtr inner) { return std::make_shared<Not>(std::move(inner)); }

}  // namespace keelson::conditions
