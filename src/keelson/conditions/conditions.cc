/*
 * Turns a parsed condition section into a tree of checkable conditions and supplies the field
 * lookups they read through. Fields::Unpack first flattens a section's field map into dotted keys.
 * NewCondition then picks one operator and calls its factory, recursing through NewConditionList
 * for or and and, and through itself for not. The first error ends the build and is returned as it
 * stands. The Extract functions convert single values and are strict about kinds, except that a
 * float may come from a text.
 */
#include "keelson/conditions/conditions.h"

#include <utility>

#include "base/format.h"
#include "base/strconv.h"
#include "keelson/conditions/kinds.h"
#include "keelson/logp/logp.h"

namespace keelson::conditions {

// The pointer given back is scratch itself, so it holds only until the next lookup with the same
// scratch.
const base::Value* ValuesMap::Lookup(std::string_view key, base::Value& scratch) const {
  auto v = GetValue(key);
  if (!v) return nullptr;
  scratch = std::move(*v);
  return &scratch;
}

const base::Value* MapStrValues::Lookup(std::string_view key, base::Value&) const {
  auto v = m_.Find(key);
  return v ? *v : nullptr;
}

const base::Value* EventValues::Lookup(std::string_view key, base::Value& scratch) const {
  // Keys with "@" may be routed to the time stamp or the metadata; every
  // other key is a path in the fields.
  if (key.starts_with('@')) return ValuesMap::Lookup(key, scratch);
  auto v = e_.fields.Find(key);
  return v ? *v : nullptr;
}

namespace {

// A leaf is stored under its joined path: key tags with [a, b] gives tags.0 = a and tags.1 = b. An
// empty map or list stores nothing, and of two spellings of one path the last visited stays.
void flattenInto(base::ValueMap& out, const std::string& key, const base::Value& v) {
  if (const base::ValueMap* m = v.IfMap()) {
    for (const auto& [k, sub] : *m) flattenInto(out, base::Sprintf("%v.%v", key, k), sub);
  } else if (const base::ValueList* l = v.IfList()) {
    for (std::size_t i = 0; i < l->size(); ++i) flattenInto(out, base::Sprintf("%v.%v", key, i), (*l)[i]);
  } else {
    out.insert_or_assign(key, v);
  }
}

base::Result<common::match::Matcher> compileString(std::string_view text) {
  return common::match::CompileString(text);
}

}  // namespace

base::Status Fields::Unpack(const base::Value& raw) {
  // The configuration tree gives an empty section as null.
  if (raw.IsNull()) {
    fields.clear();
    return {};
  }
  const base::ValueMap* m = raw.IfMap();
  if (m == nullptr) return base::Unexpected("wrong type, expect map");
  base::ValueMap out;
  for (const auto& [k, v] : *m) flattenInto(out, k, v);
  fields = std::move(out);
  return {};
}

base::Result<ConditionPtr> NewCondition(const Config* c) {
  if (c == nullptr) return ConditionPtr();
  // Stays in place when no branch below is taken, as for {} or {or: []}, since an empty list
  // counts as absent.
  base::Result<ConditionPtr> made = base::Unexpected("missing or invalid condition");
  if (c->equals) {
    made = NewEqualsCondition(c->equals->fields);
  } else if (c->contains) {
    made = NewMatcherCondition("contains", c->contains->fields, compileString);
  } else if (c->regexp) {
    made = NewMatcherCondition("regexp", c->regexp->fields, common::match::Compile);
  } else if (c->range) {
    made = NewRangeCondition(c->range->fields);
  } else if (c->has_fields) {
    made = NewHasFieldsCondition(*c->has_fields);
  } else if (c->network) {
    made = NewNetworkCondition(*c->network);
  } else if (!c->or_.empty()) {
    auto list = NewConditionList(c->or_);
    if (!list) return base::Unexpected(list.error());
    made = NewOrCondition(std::move(*list));
  } else if (!c->and_.empty()) {
    auto list = NewConditionList(c->and_);
    if (!list) return base::Unexpected(list.error());
    made = NewAndCondition(std::move(*list));
  } else if (c->not_) {
    auto inner = NewCondition(c->not_.get());
    if (!inner) return base::Unexpected(inner.error());
    // An empty inner section already failed above; a null one is no
    // operator either.
    if (*inner == nullptr) return base::Unexpected("missing or invalid condition");
    made = NewNotCondition(std::move(*inner));
  }
  // Inner conditions are built by the recursive calls above, so a nested section logs its
  // innermost condition first.
  if (made) logp::Debug("conditions", "New condition %v", (*made)->String());
  return made;
}

// Entries are passed by address and so are never null: each gives a condition or an error, and the
// finished list holds no null pointers.
base::Result<std::vector<ConditionPtr>> NewConditionList(const std::vector<Config>& configs) {
  std::vector<ConditionPtr> out;
  out.reserve(configs.size());
  for (const Config& c : configs) {
    auto cond = NewCondition(&c);
    if (!cond) return base::Unexpected(cond.error());
    out.push_back(std::move(*cond));
  }
  return out;
}

base::Result<std::uint64_t> ExtractInt(const base::Value& v) {
  // -1 becomes 18446744073709551615, the same number an unsigned value with all 64 bits set gives.
  if (const auto* i = v.IfInt()) return static_cast<std::uint64_t>(*i);
  if (const auto* u = v.IfUint()) return *u;
  return base::Unexpected(base::Errorf("unknown type %T passed to ExtractInt", v));
}

base::Result<double> ExtractFloat(const base::Value& v) {
  if (auto s = v.IfString()) return base::ParseFloat(*s);
  // Integers beyond 2^53 in size may round to a neighbouring double here.
  if (const auto* i = v.IfInt()) return static_cast<double>(*i);
  if (const auto* u = v.IfUint()) return static_cast<double>(*u);
  if (const auto* f = v.IfFloat()) return *f;
  return base::Unexpected(base::Errorf("unknown type %T passed to ExtractFloat", v));
}

base::Result<std::string> ExtractString(const base::Value& v) {
  if (auto s = v.IfString()) return std::string(*s);
  return base::Unexpected(base::Errorf("unknown type %T passed to ExtractString", v));
}

base::Result<bool> ExtractBool(const base::Value& v) {
  if (const auto* b = v.IfBool()) return *b;
  return base::Unexpected(base::Errorf("unknown type %T passed to ExtractBool", v));
}

}  // namespace keelson::conditions
