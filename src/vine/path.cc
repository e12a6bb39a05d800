/*
 * Splits path text into steps and walks a tree along them. Each walk starts at the tree's own node
 * and lets PathStep look up the next one, so references on the way are followed by the ToConfig
 * call inside the step. Reading, testing and removing stop at the first gap, whereas SetValue
 * builds the missing trees. The walks need at least one step, which the parsers always supply.
 */
#include "vine/path.h"

#include "base/strconv.h"

namespace vine {

// Whatever ParseInt accepts becomes an index, so 010 means element 8 and prints as 8. Text it
// refuses, such as 08 or an empty string, becomes a name.
PathStep ParseField(std::string_view text) {
  if (auto i = base::ParseInt(text)) return PathStep{true, {}, *i};
  return PathStep{false, std::string(text), 0};
}

CfgPath ParsePath(std::string_view text, std::string_view sep) {
  CfgPath p;
  p.sep = std::string(sep);
  // An empty separator would match at every position without advancing start, and the loop below
  // would not end.
  if (sep.empty()) {
    p.fields.push_back(ParseField(text));
    return p;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      p.fields.push_back(ParseField(text.substr(start)));
      break;
    }
    // Adjacent separators are not merged: a..b gives the names a, empty and b.
    p.fields.push_back(ParseField(text.substr(start, at - start)));
    start = at + sep.size();
  }
  return p;
}

CfgPath ParsePathIdx(std::string_view name, std::string_view sep, std::int64_t idx) {
  if (name.empty()) {
    CfgPath p;
    p.sep = std::string(sep);
    p.fields.push_back(PathStep{true, {}, idx});
    return p;
  }
  CfgPath p = ParsePath(name, sep);
  // With a name given, a negative idx means no element, and the path stays as parsed.
  if (idx >= 0) p.fields.push_back(PathStep{true, {}, idx});
  return p;
}

std::string CfgPath::String() const {
  if (fields.empty()) return {};
  if (fields.size() == 1) return fields[0].String();
  // Both arms are views on purpose; a bare literal would make the result a temporary string and
  // leave s dangling.
  const std::string_view s = sep.empty() ? std::string_view(".") : std::string_view(sep);
  std::string out = fields[0].String();
  for (std::size_t i = 1; i < fields.size(); ++i) {
    out += s;
    out += fields[i].String();
  }
  return out;
}

// ---- steps ----

base::Result<NodePtr> PathStep::GetValue(Options& opts, const NodePtr& node) const {
  auto c = node->ToConfig(opts);
  if (!is_index) {
    if (!c) return base::Unexpected(RaiseExpectedObject(opts, *node));
    return (*c)->fields.Get(name);
  }
  if (!c) {
    // A scalar acts as a list of one, so port.0 reads the same node as port.
    if (index == 0) return node;
    return base::Unexpected(RaiseExpectedObject(opts, *node));
  }
  const auto& a = (*c)->fields.a;
  if (index >= 0 && a && static_cast<std::size_t>(index) < a->size()) return (*a)[static_cast<std::size_t>(index)];
  return base::Unexpected(RaiseMissing(**c, std::to_string(index)));
}

base::Status PathStep::SetValue(Options& opts, const NodePtr& node, const NodePtr& v) const {
  // The node itself must hold a tree; a reference is not followed for the store.
  if (node->Kind() != NodeKind::kSub) return base::Unexpected(RaiseExpectedObject(opts, *node));
  const ConfigPtr& c = static_cast<SubNode&>(*node).c;
  if (!is_index) {
    c->fields.Set(name, v);
    v->SetContext(Context{c, name, true});
    return {};
  }
  if (index < 0) {
    // Refused before anything changes: a negative index names no element.
    return base::Unexpected(RaisePathErr(ErrIndexOutOfRange, c->metadata.get(), "", c->PathOf(String(), ".")));
  }
  c->fields.SetAt(static_cast<std::size_t>(index), c, v);
  v->SetContext(Context{c, std::to_string(index), true});
  return {};
}

base::Result<bool> PathStep::Remove(Options& opts, const NodePtr& node) const {
  if (node->Kind() != NodeKind::kSub) return base::Unexpected(RaiseExpectedObject(opts, *node));
  const ConfigPtr& c = static_cast<SubNode&>(*node).c;
  if (!is_index) {
    if (!c->fields.Get(name)) return false;
    c->fields.Del(name);
    return true;
  }
  if (index < 0 || !c->fields.a || static_cast<std::size_t>(index) >= c->fields.a->size()) return false;
  c->fields.DelAt(static_cast<std::size_t>(index));
  return true;
}

// ---- walks ----

base::Result<NodePtr> CfgPath::GetValue(Config& tree, Options& opts) const {
  NodePtr n = tree.AsNode();
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    auto r = fields[i].GetValue(opts, n);
    if (!r) return r;
    if (!*r) return base::Unexpected(RaiseMissing(tree, fields[i].String()));
    n = *r;
  }
  auto r = fields.back().GetValue(opts, n);
  if (!r) return base::Unexpected(RaiseMissing(tree, fields.back().String()));
  return r;
}

base::Result<bool> CfgPath::Has(Config& tree, Options& opts) const {
  NodePtr n = tree.AsNode();
  for (const auto& step : fields) {
    auto r = step.GetValue(opts, n);
    if (!r) {
      // A gap on the way means no; other failures, such as a reference that cannot be resolved for
      // another reason, go to the caller.
      if (IsMissingError(r.error())) return false;
      return base::Unexpected(r.error());
    }
    if (!*r) return false;
    n = *r;
  }
  return true;
}

base::Status CfgPath::SetValue(Config& tree, Options& opts, NodePtr v) const {
  // Refuse a negative index anywhere on the path before the tree changes.
  for (const auto& step : fields) {
    if (step.is_index && step.index < 0) {
      return base::Unexpected(RaisePathErr(ErrIndexOutOfRange, tree.metadata.get(), "", tree.PathOf(String(), ".")));
    }
  }
  NodePtr n = tree.AsNode();
  std::size_t i = 0;
  for (; i + 1 < fields.size(); ++i) {
    auto r = fields[i].GetValue(opts, n);
    if (!r) {
      if (IsMissingError(r.error())) break;
      return base::Unexpected(r.error());
    }
    // A null node is replaced, not entered, because its ToConfig returns a throwaway tree.
    if (!*r || (*r)->Kind() == NodeKind::kNil) break;
    n = *r;
  }
  // The store of the remaining first step must succeed before we build the
  // missing part, so a scalar on the way leaves the tree unchanged.
  if (n->Kind() != NodeKind::kSub) return base::Unexpected(RaiseExpectedObject(opts, *n));
  std::size_t last = fields.size();
  // Wraps v from the last step backwards. Setting a.b.c in an empty tree stops at i = 0, builds a
  // tree holding c, then one holding b, and stores that under a in one final step.
  while (last - i > 1) {
    const PathStep& s = fields[last - 1];
    ConfigPtr t = NewTree(Context{}, v->GetMeta());
    auto st = s.SetValue(opts, t->AsNode(), v);
    if (!st) return st;
    v = t->AsNode();
    --last;
  }
  return fields[i].SetValue(opts, n, v);
}

base::Result<bool> CfgPath::Remove(Config& tree, Options& opts) const {
  NodePtr n = tree.AsNode();
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    auto r = fields[i].GetValue(opts, n);
    if (!r) {
      if (IsMissingError(r.error())) return false;
      return base::Unexpected(r.error());
    }
    if (!*r) return false;
    n = *r;
  }
  // ToConfig turns a reference into the tree it leads to, so the removal happens there. For null
  // it gives an empty tree, and the result is false.
  auto c = n->ToConfig(opts);
  if (!c) return base::Unexpected(c.error());
  return fields.back().Remove(opts, (*c)->AsNode());
}

}  // namespace vine
