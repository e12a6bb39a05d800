/*
 * Puts configuration trees into bus events, takes them out again, renders events for logs and
 * compares trees. A tree travels as a ConfigObject inside a value, and ConfigOf undoes what
 * ConfigValue wraps. For a log line, Printable first unfolds those objects into plain maps and
 * lists, and the masking then runs over the result. Comparison alternates between TreeEqual for
 * the fields and NodeEqual for single nodes, with a depth limit on the recursion.
 */
#include "keelson/autodiscover/event.h"

#include "base/format.h"

namespace keelson::autodiscover {
namespace {

// A node without metadata counts as having an empty source, the same as one whose source is empty.
std::string SourceOf(const vine::MetaPtr& m) { return m ? m->Source : std::string(); }

bool NodeEqual(const vine::NodePtr& a, const vine::NodePtr& b, int depth);

bool TreeEqual(const vine::Config& a, const vine::Config& b, int depth) {
  // Trees nested deeper than the limit compare as unequal, which ends the recursion.
  if (depth > vine::kMaxWalkDepth) return false;
  // A part that is absent differs from one that is present but empty.
  if (a.fields.d.has_value() != b.fields.d.has_value() || a.fields.a.has_value() != b.fields.a.has_value()) {
    return false;
  }
  if (a.fields.d) {
    if (a.fields.d->size() != b.fields.d->size()) return false;
    // The walk moves both iterators together: equal sizes keep ib in range, and the match relies
    // on both sides yielding their keys in the same order.
    for (auto ia = a.fields.d->begin(), ib = b.fields.d->begin(); ia != a.fields.d->end(); ++ia, ++ib) {
      if (ia->first != ib->first || !NodeEqual(ia->second, ib->second, depth + 1)) return false;
    }
  }
  if (a.fields.a) {
    if (a.fields.a->size() != b.fields.a->size()) return false;
    for (std::size_t i = 0; i < a.fields.a->size(); ++i) {
      if (!NodeEqual((*a.fields.a)[i], (*b.fields.a)[i], depth + 1)) return false;
    }
  }
  return true;
}

bool NodeEqual(const vine::NodePtr& a, const vine::NodePtr& b, int depth) {
  // Two null nodes are equal; one null node equals nothing else.
  if (!a || !b) return a == b;
  if (a->Kind() != b->Kind()) return false;
  // The origin is part of equality, so the same value read from a file and from an event differs.
  if (SourceOf(a->GetMeta()) != SourceOf(b->GetMeta())) return false;
  vine::Options opts;
  switch (a->Kind()) {
    case vine::NodeKind::kSub: {
      auto ca = a->ToConfig(opts);
      auto cb = b->ToConfig(opts);
      // The depth is passed on unchanged because TreeEqual already added one on its way here. A
      // node that gives no tree is unequal.
      return ca && cb && *ca && *cb && TreeEqual(**ca, **cb, depth);
    }
    case vine::NodeKind::kDynamic: {
      const auto* da = dynamic_cast<const vine::DynamicNode*>(a.get());
      const auto* db = dynamic_cast<const vine::DynamicNode*>(b.get());
      // Dynamic nodes are compared by their text and are not resolved.
      return da && db && da->dyn() && db->dyn() && da->dyn()->String() == db->dyn()->String();
    }
    default: {
      auto va = a->Reify(opts);
      auto vb = b->Reify(opts);
      return va && vb && *va == *vb;
    }
  }
}

// Trees inside a value become their masked renderings' values, so the
// masker sees their keys.
base::Value Printable(const base::Value& v, int depth) {
  // Cuts off deep values with a marker in place of further recursion.
  if (depth > vine::kMaxWalkDepth) return base::Value("...");
  if (v.IsMap()) {
    base::ValueMap m;
    for (const auto& [k, e] : v.AsMap()) m.emplace(k, Printable(e, depth + 1));
    return base::Value(std::move(m));
  }
  if (v.IsList()) {
    base::ValueList l;
    for (const auto& e : v.AsList()) l.push_back(Printable(e, depth + 1));
    return base::Value(std::move(l));
  }
  // The tree's plain form goes through Printable again, so trees nested inside it are unfolded
  // too.
  if (const common::Config c = ConfigOf(v)) {
    auto r = c.Tree()->Reify(common::ConfigOpts());
    if (r) return Printable(*r, depth + 1);
    return base::Value("<config error>");
  }
  return v;
}

}  // namespace

std::optional<std::string> ConfigObject::Text() const { return cfg_ ? cfg_.VerboseString() : "<nil>"; }

base::Value ConfigValue(common::Config cfg) {
  return base::Value(std::shared_ptr<const base::Object>(std::make_shared<ConfigObject>(std::move(cfg))));
}

common::Config ConfigOf(const base::Value& v) {
  // dynamic_cast gives null both for a null pointer and for another object type, and either ends
  // as an empty Config.
  const auto* o = dynamic_cast<const ConfigObject*>(v.IfObject());
  return o ? o->Config() : common::Config();
}

std::string ConfigID(const common::bus::Event& event) {
  if (event.IsNull()) return "";
  const auto& m = event.Map();
  auto p = m.find("provider");
  auto i = m.find("id");
  // Provider "docker" and id "ns_web.1f2e" give "docker:ns_web.1f2e"; with either one missing
  // there is no id.
  if (p == m.end() || i == m.end()) return "";
  return base::Sprintf("%s:%s", p->second, i->second);
}

std::string EventText(const common::bus::Event& event) {
  if (event.IsNull()) return "map[]";
  // Unfolding must come before masking, as the masker would not see keys inside an opaque object.
  // Printable builds new maps and lists, and the masking changes those.
  base::Value v = Printable(event.AsValue(), 0);
  common::MaskSecrets(v);
  return base::Sprintf("%v", v);
}

const vine::OptionList& LiteralOpts() {
  // Built on first use and never deleted, so the reference also holds during program exit.
  static const vine::OptionList* opts = new vine::OptionList{vine::PathSep(".")};
  return *opts;
}

base::Result<common::Config> LiteralConfig(const base::Value& v, const std::string& source) {
  // A copy, so the origin added below stays out of the shared list.
  vine::OptionList opts = LiteralOpts();
  if (!source.empty()) opts.push_back(vine::MetaData(vine::Meta{source}));
  auto c = vine::Config::NewFrom(v, opts);
  if (!c) return base::Unexpected(c.error());
  return common::Config(std::move(*c));
}

bool DeepEqual(const common::Config& a, const common::Config& b) {
  // Two empty handles are equal; an empty one never equals a tree.
  if (!a || !b) return a.IsNone() && b.IsNone();
  return TreeEqual(*a.Tree(), *b.Tree(), 0);
}

}  // namespace keelson::autodiscover
