/*
 * Implements the entry stores of a tree, the option builders, path-based access and the merging of
 * one tree into another. A typed read finds a node through GetField and converts it, and a typed
 * write builds a node and passes it to SetField. The Options record of an operation goes down by
 * reference, so nested steps share its caches and depth counters. Merging recurses between
 * MergeConfig and MergeValues and changes the target in place.
 */
#include "vine/config.h"

#include <algorithm>
#include <cstdlib>

#include "vine/merge.h"
#include "vine/path.h"

namespace vine {

// ---- fields ----

NodePtr Fields::Get(std::string_view name) const {
  if (!d) return nullptr;
  auto it = d->find(name);
  return it == d->end() ? nullptr : it->second;
}

void Fields::Set(std::string name, NodePtr node) {
  if (!d) d.emplace();
  (*d)[std::move(name)] = std::move(node);
}

void Fields::Del(std::string_view name) {
  if (!d) return;
  if (auto it = d->find(name); it != d->end()) d->erase(it);
}

// Overwrites whatever is at index. The context of node is left alone, so the caller has to set it;
// only the fillers get theirs here. On a list of one, index 3 adds nulls at 1 and 2, then the
// resize makes slot 3.
void Fields::SetAt(std::size_t index, const ConfigPtr& parent, NodePtr node) {
  if (!a) a.emplace();
  for (std::size_t i = a->size(); i < index; ++i) {
    a->push_back(NewNil(Context{parent, std::to_string(i), true}, nullptr));
  }
  if (index >= a->size()) a->resize(index + 1);
  (*a)[index] = std::move(node);
}

void Fields::DelAt(std::size_t index) {
  if (!a || index >= a->size()) return;
  a->erase(a->begin() + static_cast<std::ptrdiff_t>(index));
}

// Nodes are copied, each with a context naming its new position, because a node knows its own
// place and the source tree keeps its nodes.
void Fields::Append(const ConfigPtr& parent, const std::vector<NodePtr>& nodes) {
  for (const auto& n : nodes) {
    const std::size_t at = a ? a->size() : 0;
    SetAt(at, parent, n->Copy(Context{parent, std::to_string(at), true}));
  }
}

// ---- options ----

Options MakeOptions(const OptionList& list) {
  Options o;
  // Options run in list order, so the later of two that set the same field wins. Empty functions
  // are skipped, since calling one would throw.
  for (const auto& f : list) {
    if (f) f(o);
  }
  return o;
}

Option PathSep(std::string sep) {
  return [sep = std::move(sep)](Options& o) { o.path_sep = sep; };
}
Option MetaData(Meta meta) {
  return [m = std::make_shared<const Meta>(std::move(meta))](Options& o) { o.meta = m; };
}
Option Env(ConfigPtr tree) {
  return [tree = std::move(tree)](Options& o) { o.env.push_back(tree); };
}

void DoResolveEnv(Options& o) {
  o.resolvers.push_back([](std::string_view name) -> base::Result<std::string> {
    // getenv needs a terminated string, which a string_view does not promise. A variable set to
    // nothing counts as missing.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return base::Unexpected(ErrMissing);
    return std::string(v);
  });
}
void DoResolveNOOP(Options& o) {
  o.resolvers.push_back([](std::string_view name) -> base::Result<std::string> {
    return "${" + std::string(name) + "}";
  });
}

// ---- tree operations ----

std::vector<std::string> Config::GetFields() const {
  std::vector<std::string> out;
  if (fields.d) {
    for (const auto& [k, _] : *fields.d) out.push_back(k);
  }
  return out;
}

bool Config::HasField(std::string_view name) const { return fields.Get(name) != nullptr; }

// Climbs the weak parent links until one is empty or its tree is gone, so a sub-tree that outlived
// its parent is its own root. Null gives null.
ConfigPtr CfgRoot(ConfigPtr c) {
  while (c) {
    ConfigPtr p = c->ctx.Parent();
    if (!p) break;
    c = std::move(p);
  }
  return c;
}

base::Result<bool> Config::Has(std::string_view name, std::int64_t idx, const OptionList& list) {
  Options o = MakeOptions(list);
  return ParsePathIdx(name, o.path_sep, idx).Has(*this, o);
}

base::Result<bool> Config::Remove(std::string_view name, std::int64_t idx, const OptionList& list) {
  Options o = MakeOptions(list);
  o.env.clear();
  o.resolvers.clear();
  o.no_parse = true;
  return ParsePathIdx(name, o.path_sep, idx).Remove(*this, o);
}

// Lists the leaves below c by path. A child whose ToConfig fails is a leaf; the others are
// descended into, so an empty sub-tree adds no key. Paths come from each child's own context, so
// no prefix is added on the way up.
std::vector<std::string> FlattenedKeysOf(Config& c, Options& opts) {
  std::vector<std::string> out;
  // Past a bound a sub-tree is listed as a leaf.
  DepthScope level(opts.walk_depth, kMaxWalkDepth);
  auto visit = [&](const NodePtr& child) {
    auto sub = level.TooDeep() ? base::Result<ConfigPtr>(base::Unexpected(ErrNestingTooDeep)) : child->ToConfig(opts);
    if (!sub) {
      out.push_back(child->GetContext().Path(opts.path_sep));
    } else {
      auto keys = FlattenedKeysOf(**sub, opts);
      out.insert(out.end(), keys.begin(), keys.end());
    }
  };
  if (c.fields.d) {
    for (const auto& [_, child] : *c.fields.d) visit(child);
  } else if (c.fields.a) {
    for (const auto& child : *c.fields.a) visit(child);
  }
  // The order is that of text, so list.10 comes before list.2.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Config::FlattenedKeys(const OptionList& list) {
  Options o = MakeOptions(list);
  if (o.path_sep.empty()) o.path_sep = ".";
  return FlattenedKeysOf(*this, o);
}

base::Result<base::Value> Config::Reify(const OptionList& list) {
  Options o = MakeOptions(list);
  return ReifyTree(*this, o);
}

base::Result<NodePtr> Config::GetField(std::string_view name, std::int64_t idx, Options& opts) {
  const CfgPath p = ParsePathIdx(name, opts.path_sep, idx);
  auto r = p.GetValue(*this, opts);
  if (!r) return r;
  // The lookup reports an absent entry as a null node without an error. Turning it into a missing
  // error here lets callers dereference a successful result.
  if (!*r) return base::Unexpected(RaiseMissing(*this, p.String()));
  return r;
}

base::Status Config::SetField(std::string_view name, std::int64_t idx, NodePtr node, Options& opts) {
  const CfgPath p = ParsePathIdx(name, opts.path_sep, idx);
  auto st = p.SetValue(*this, opts, node);
  if (!st) return st;
  if (opts.meta) node->SetMeta(opts.meta);
  return {};
}

namespace {

// Shared path of the typed getters: find the node, then convert it with the same options. A lookup
// error is passed on as it is, while a failed conversion is reported with the kind that was asked
// for.
template <class T, class Conv>
base::Result<T> Get(Config& c, std::string_view name, std::int64_t idx, const OptionList& list,
                    std::string_view kind, Conv conv) {
  Options o = MakeOptions(list);
  auto n = c.GetField(name, idx, o);
  if (!n) return base::Unexpected(n.error());
  auto v = conv(**n, o);
  if (!v) {
    // A bound on resolution ends the read whatever the kind asked for; it
    // says more than a conversion from a kind that was never found.
    if (v.error().Is(ErrReferenceChain) || v.error().Is(ErrNestingTooDeep)) {
      return base::Unexpected(RaiseNodePathErr(**n, v.error()));
    }
    return base::Unexpected(RaiseConversion(o, **n, v.error(), kind));
  }
  return v;
}

base::Status Set(Config& c, std::string_view name, std::int64_t idx, NodePtr node, const OptionList& list) {
  Options o = MakeOptions(list);
  return c.SetField(name, idx, std::move(node), o);
}

}  // namespace

base::Result<bool> Config::Bool(std::string_view name, std::int64_t idx, const OptionList& opts) {
  return Get<bool>(*this, name, idx, opts, "bool", [](Node& n, Options& o) { return n.ToBool(o); });
}
base::Result<std::string> Config::String(std::string_view name, std::int64_t idx, const OptionList& opts) {
  return Get<std::string>(*this, name, idx, opts, "string", [](Node& n, Options& o) { return n.ToString(o); });
}
base::Result<std::int64_t> Config::Int(std::string_view name, std::int64_t idx, const OptionList& opts) {
  return Get<std::int64_t>(*this, name, idx, opts, "int", [](Node& n, Options& o) { return n.ToInt(o); });
}
base::Result<std::uint64_t> Config::Uint(std::string_view name, std::int64_t idx, const OptionList& opts) {
  return Get<std::uint64_t>(*this, name, idx, opts, "uint", [](Node& n, Options& o) { return n.ToUint(o); });
}
base::Result<double> Config::Float(std::string_view name, std::int64_t idx, const OptionList& opts) {
  return Get<double>(*this, name, idx, opts, "float", [](Node& n, Options& o) { return n.ToFloat(o); });
}
// For a sub-tree entry this returns the handle held by the tree and not a copy, so changes made
// through it show in the tree.
base::Result<ConfigPtr> Config::Child(std::string_view name, std::int64_t idx, const OptionList& opts) {
  return Get<ConfigPtr>(*this, name, idx, opts, "object", [](Node& n, Options& o) { return n.ToConfig(o); });
}

base::Status Config::SetBool(std::string_view name, std::int64_t idx, bool v, const OptionList& opts) {
  return Set(*this, name, idx, NewBool(v), opts);
}
base::Status Config::SetInt(std::string_view name, std::int64_t idx, std::int64_t v, const OptionList& opts) {
  return Set(*this, name, idx, NewInt(v), opts);
}
base::Status Config::SetUint(std::string_view name, std::int64_t idx, std::uint64_t v, const OptionList& opts) {
  return Set(*this, name, idx, NewUint(v), opts);
}
base::Status Config::SetFloat(std::string_view name, std::int64_t idx, double v, const OptionList& opts) {
  return Set(*this, name, idx, NewFloat(v), opts);
}
base::Status Config::SetString(std::string_view name, std::int64_t idx, std::string v, const OptionList& opts) {
  return Set(*this, name, idx, NewString(std::move(v)), opts);
}
base::Status Config::SetChild(std::string_view name, std::int64_t idx, ConfigPtr v, const OptionList& opts) {
  return Set(*this, name, idx, NewSub(std::move(v)), opts);
}

// The name is looked up as one entry and is not split, so a.b finds only an entry of that very
// name. Otherwise the node gives its own length, which is 0 for null and 1 for a plain scalar.
base::Result<std::int64_t> Config::CountField(std::string_view name, const OptionList& list) {
  if (name.empty()) {
    const std::size_t a = fields.a ? fields.a->size() : 0;
    const std::size_t d = fields.d ? fields.d->size() : 0;
    return static_cast<std::int64_t>(a + d);
  }
  if (NodePtr n = fields.Get(name)) {
    Options o = MakeOptions(list);
    return n->Len(o);
  }
  return base::Unexpected(RaiseMissing(*this, name));
}

// ---- merging trees ----

namespace {

base::Result<NodePtr> MergeValues(Options& opts, const NodePtr& old, const NodePtr& nw);

void MergeConfigDict(Options& opts, Config& to, const Config& from) {
  // An empty source returns before the reset, so replacing with nothing keeps the target's
  // entries.
  if (!from.fields.d || from.fields.d->empty()) return;
  if (opts.handling == Handling::kReplaceValue) to.fields.d.reset();
  // The target must be owned by a shared_ptr; for a Config on the stack shared_from_this throws.
  const ConfigPtr self = to.shared_from_this();
  for (const auto& [name, node] : *from.fields.d) {
    NodePtr old = to.fields.Get(name);
    // MergeValues returns a node on every path, so the result is dereferenced unchecked. The copy
    // gives the node its place under this parent.
    auto merged = MergeValues(opts, old, node);
    to.fields.Set(name, (*merged)->Copy(Context{self, name, true}));
  }
}

void MergeConfigArr(Options& opts, Config& to, const Config& from) {
  const ConfigPtr self = to.shared_from_this();
  const bool from_has = from.fields.a && !from.fields.a->empty();
  switch (opts.handling) {
    case Handling::kReplaceValue: {
      if (!from_has) return;
      to.fields.a.emplace();
      for (std::size_t i = 0; i < from.fields.a->size(); ++i) {
        to.fields.SetAt(i, self, (*from.fields.a)[i]->Copy(Context{self, std::to_string(i), true}));
      }
      return;
    }
    case Handling::kArrAppend:
      if (from_has) to.fields.Append(self, *from.fields.a);
      return;
    case Handling::kArrPrepend: {
      if (!from_has) return;
      // The old entries are saved first because the emplace below drops the list.
      std::vector<NodePtr> old = to.fields.a ? *to.fields.a : std::vector<NodePtr>{};
      to.fields.a.emplace();
      to.fields.Append(self, *from.fields.a);
      to.fields.Append(self, old);
      return;
    }
    // Merges position by position, then appends what the source has beyond the target. [1 2 3]
    // with [9] gives [9 2 3], and [1] with [9 8] gives [9 8].
    default: {
      if (!from.fields.a) return;
      const auto& fa = *from.fields.a;
      const std::size_t tl = to.fields.a ? to.fields.a->size() : 0;
      const std::size_t n = std::min(tl, fa.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto merged = MergeValues(opts, (*to.fields.a)[i], fa[i]);
        to.fields.SetAt(i, self, (*merged)->Copy(Context{self, std::to_string(i), true}));
      }
      if (fa.size() > n) {
        to.fields.Append(self, std::vector<NodePtr>(fa.begin() + static_cast<std::ptrdiff_t>(n), fa.end()));
      }
      return;
    }
  }
}

// Two trees merge into old in place and the same handle is returned; in every other case the new
// node wins whole. By default {a:1 b:2} with {b:3} gives {a:1 b:3}, while a string put over a tree
// replaces it.
base::Result<NodePtr> MergeValues(Options& opts, const NodePtr& old, const NodePtr& nw) {
  if (!old) return nw;
  auto oc = old->ToConfig(opts);
  if (!oc) return nw;
  auto nc = nw->ToConfig(opts);
  if (!nc) return nw;
  MergeConfig(opts, **oc, **nc);
  return NewSub(*oc);
}

}  // namespace

void MergeConfig(Options& opts, Config& to, const Config& from) {
  MergeConfigDict(opts, to, from);
  MergeConfigArr(opts, to, from);
}

}  // namespace vine
