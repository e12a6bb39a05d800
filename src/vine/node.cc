/*
 * Implements the nodes a settings tree is made of: scalars that convert or refuse, sub-trees that
 * wrap a Config, and dynamic nodes that work out their value on demand. A conversion called on a
 * dynamic node goes through GetValue and its cache, follows further references, and is then
 * repeated on the node found. Options carries the state shared along such a walk, namely the depth
 * counters, the active field set and the cache, so the same object has to be passed down.
 */
#include <atomic>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/strconv.h"
#include "vine/config.h"

namespace vine {

// ---- contexts and field sets ----

std::string Context::Path(std::string_view sep) const {
  // An empty field yields an empty path, so a child of the root returns its bare field without a
  // leading separator. Field 2 inside hosts inside output gives output.hosts.2 when sep is a dot.
  if (field.empty()) return {};
  // The link to the parent is weak: once the parent is gone, the path starts at this field.
  if (ConfigPtr p = parent.lock()) {
    std::string pp = p->ctx.Path(sep);
    if (!pp.empty()) return pp + std::string(sep) + field;
  }
  return field;
}

std::string Context::PathOf(std::string_view f, std::string_view sep) const {
  std::string p = Path(sep);
  if (p.empty()) return std::string(f);
  return p + std::string(sep) + std::string(f);
}

// Searches this level and every enclosing one, so a nested set sees the names its ancestors hold.
bool FieldSet::Has(std::string_view name) const {
  for (const FieldSet* s = this; s != nullptr; s = s->parent_.get()) {
    for (const auto& f : s->fields_) {
      if (f == name) return true;
    }
  }
  return false;
}

// Drops one entry at this level only; a name held by an enclosing set stays, and Has still finds
// it.
void FieldSet::Remove(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (*it == name) {
      fields_.erase(it);
      return;
    }
  }
}

bool FieldSet::AddNew(std::string name) {
  if (Has(name)) return false;
  Add(std::move(name));
  return true;
}

std::vector<std::string> FieldSet::Names() const {
  std::vector<std::string> out;
  for (const FieldSet* s = this; s != nullptr; s = s->parent_.get()) {
    out.insert(out.end(), s->fields_.begin(), s->fields_.end());
  }
  return out;
}

// Failures, null results and nodes that answer false to CanCache are not stored here, so they are
// computed again on the next lookup.
base::Result<NodePtr> CachedLookup(ValueCache& cache, const std::string& id,
                                   const std::function<base::Result<NodePtr>()>& compute) {
  if (auto it = cache.find(id); it != cache.end()) {
    if (it->second.err) return base::Unexpected(*it->second.err);
    return it->second.value;
  }
  auto r = compute();
  // The entry is looked up afresh because compute may have added entries of its own while
  // resolving nested references.
  if (r && *r && (*r)->CanCache()) cache[id] = CachedValue{std::nullopt, *r};
  return r;
}

// ---- conversions ----

namespace {
std::unexpected<base::Error> Mismatch() { return base::Unexpected(ErrTypeMismatch); }
}  // namespace

// A plain node resolves to itself, which ends a reference chain. The node must be owned by a
// shared_ptr, as the New functions below ensure.
base::Result<NodePtr> Node::Resolve(Options&) { return shared_from_this(); }

// Refusal is the default, and a primitive type overrides the conversions it can do; ToInt on a
// bool therefore yields ErrTypeMismatch.
base::Result<bool> Primitive::ToBool(Options&) { return Mismatch(); }
base::Result<ConfigPtr> Primitive::ToConfig(Options&) { return Mismatch(); }
base::Result<double> Primitive::ToFloat(Options&) { return Mismatch(); }
base::Result<std::int64_t> Primitive::ToInt(Options&) { return Mismatch(); }
base::Result<std::string> Primitive::ToString(Options&) { return Mismatch(); }
base::Result<std::uint64_t> Primitive::ToUint(Options&) { return Mismatch(); }

// Null reads as an empty object. The tree is new on each call, so changes made to it do not reach
// this node.
base::Result<ConfigPtr> NilNode::ToConfig(Options&) { return NewTree(ctx_, nullptr); }

base::Result<std::uint64_t> IntNode::ToUint(Options&) {
  if (i < 0) return base::Unexpected(ErrNegative);
  return static_cast<std::uint64_t>(i);
}

base::Result<std::int64_t> UintNode::ToInt(Options&) {
  // Anything above 9223372036854775807 has no int64 counterpart.
  if (u > static_cast<std::uint64_t>(INT64_MAX)) return base::Unexpected(ErrOverflow);
  return static_cast<std::int64_t>(u);
}

base::Result<std::string> FloatNode::ToString(Options&) { return base::FormatFloat(f); }

base::Result<std::int64_t> FloatNode::ToInt(Options&) {
  // [-2^63, 2^63); NaN fails every comparison.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return base::Unexpected(ErrOverflow);
  return static_cast<std::int64_t>(f);
}

base::Result<std::uint64_t> FloatNode::ToUint(Options&) {
  // The sign is tested first, so -0.5 is ErrNegative although it would truncate to 0. NaN is not
  // below 0 and falls to the range check, which reports ErrOverflow.
  if (f < 0) return base::Unexpected(ErrNegative);
  if (!(f >= 0 && f < 18446744073709551616.0)) return base::Unexpected(ErrOverflow);
  return static_cast<std::uint64_t>(f);
}

base::Result<bool> StringNode::ToBool(Options&) { return base::ParseBool(s); }
base::Result<std::int64_t> StringNode::ToInt(Options&) { return base::ParseInt(s); }
base::Result<std::uint64_t> StringNode::ToUint(Options&) { return base::ParseUint(s); }
base::Result<double> StringNode::ToFloat(Options&) { return base::ParseFloat(s); }

NodePtr NilNode::Copy(Context ctx) const { return NewNil(std::move(ctx), meta_); }
NodePtr BoolNode::Copy(Context ctx) const { return NewBool(b, std::move(ctx), meta_); }
NodePtr IntNode::Copy(Context ctx) const { return NewInt(i, std::move(ctx), meta_); }
NodePtr UintNode::Copy(Context ctx) const { return NewUint(u, std::move(ctx), meta_); }
NodePtr FloatNode::Copy(Context ctx) const { return NewFloat(f, std::move(ctx), meta_); }
NodePtr StringNode::Copy(Context ctx) const { return NewString(s, std::move(ctx), meta_); }

// ---- sub-trees ----

const Context& SubNode::GetContext() const { return c->ctx; }
void SubNode::SetContext(Context ctx) {
  // The first parent wins: a tree stored under x and later under y keeps the path x.
  if (!c->ctx.has_parent) c->ctx = std::move(ctx);
}
MetaPtr SubNode::GetMeta() const { return c->metadata; }
void SubNode::SetMeta(MetaPtr meta) { c->metadata = std::move(meta); }

base::Result<std::int64_t> SubNode::Len(Options&) {
  // A tree without a list part counts as 1, however many names it has.
  if (c->fields.a) return static_cast<std::int64_t>(c->fields.a->size());
  return 1;
}

base::Result<bool> SubNode::ToBool(Options&) { return Mismatch(); }
base::Result<double> SubNode::ToFloat(Options&) { return Mismatch(); }
base::Result<std::int64_t> SubNode::ToInt(Options&) { return Mismatch(); }
base::Result<std::string> SubNode::ToString(Options&) { return Mismatch(); }
base::Result<std::uint64_t> SubNode::ToUint(Options&) { return Mismatch(); }
base::Result<base::Value> SubNode::Reify(Options& opts) { return ReifyTree(*c, opts); }

NodePtr SubNode::Copy(Context ctx) const {
  ConfigPtr out = NewTree(std::move(ctx), c->metadata);
  if (c->fields.d) {
    for (const auto& [name, child] : *c->fields.d) {
      // The child's new context points at out; the old one would still lead to the source tree.
      out->fields.Set(name, child->Copy(Context{out, child->GetContext().field, true}));
    }
  }
  if (c->fields.a) {
    const auto& a = *c->fields.a;
    // Created before the loop so that an empty list part stays present in the copy.
    out->fields.a.emplace();
    out->fields.a->reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      out->fields.SetAt(i, out, a[i]->Copy(Context{out, a[i]->GetContext().field, true}));
    }
  }
  return NewSub(out);
}

// Gives null for a tree without entries, a list for one with elements only, and otherwise a map
// that holds the elements under their index. Elements 5 and 6 beside a=1 become 0:5, 1:6, a:1.
base::Result<base::Value> ReifyTree(Config& c, Options& opts) {
  DepthScope level(opts.walk_depth, kMaxWalkDepth);
  if (level.TooDeep()) return base::Unexpected(RaiseWalkTooDeep());
  const auto parent = opts.active_fields;
  // Puts the caller's field set back on every way out, early error returns included.
  struct Restore {
    Options& o;
    std::shared_ptr<FieldSet> p;
    ~Restore() { o.active_fields = p; }
  } restore{opts, parent};

  const bool has_d = c.fields.d && !c.fields.d->empty();
  const bool has_a = c.fields.a && !c.fields.a->empty();
  if (!has_d && !has_a) return base::Value();
  if (has_d) {
    base::ValueMap m;
    for (const auto& [name, child] : *c.fields.d) {
      // A fresh set per child hides the names added under one child from its siblings, while those
      // in parent stay visible.
      opts.active_fields = std::make_shared<FieldSet>(parent);
      auto v = child->Reify(opts);
      if (!v) return v;
      m[name] = std::move(*v);
    }
    if (has_a) {
      const auto& a = *c.fields.a;
      for (std::size_t i = 0; i < a.size(); ++i) {
        opts.active_fields = std::make_shared<FieldSet>(parent);
        auto v = a[i]->Reify(opts);
        if (!v) return v;
        m[std::to_string(i)] = std::move(*v);
      }
    }
    return base::Value(std::move(m));
  }
  base::ValueList l;
  l.reserve(c.fields.a->size());
  for (const auto& child : *c.fields.a) {
    opts.active_fields = std::make_shared<FieldSet>(parent);
    auto v = child->Reify(opts);
    if (!v) return v;
    l.push_back(std::move(*v));
  }
  return base::Value(std::move(l));
}

// ---- dynamic nodes ----

namespace {
std::atomic<std::uint32_t> splice_seq{0};
}  // namespace

DynamicNode::DynamicNode(Context ctx, MetaPtr meta, std::shared_ptr<const DynValue> dyn)
    : Primitive(std::move(ctx), std::move(meta)), dyn_(std::move(dyn)) {
  const std::uint32_t n = splice_seq.fetch_add(1) + 1;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The id is the node's key in the parsed cache. Time and address can repeat when freed memory is
  // reused within a second; the counter tells such nodes apart.
  id_ = base::Sprintf("%8X-%4X-%p", static_cast<std::uint64_t>(secs), n, static_cast<const void*>(this));
}

base::Result<NodePtr> DynamicNode::GetValue(Options& opts) {
  return CachedLookup(*opts.parsed, id_, [&] { return dyn_->GetValue(ctx_, meta_, opts); });
}

base::Result<NodePtr> DynamicNode::Resolve(Options& opts) {
  // Every link of a chain takes stack, so a chain is cut at the bound
  // rather than left to run into the end of the stack.
  DepthScope link(opts.reference_depth, kMaxReferenceDepth);
  if (link.TooDeep()) return base::Unexpected(RaiseReferenceChain());
  return ResolveLinks(opts);
}

base::Result<NodePtr> DynamicNode::ResolveLinks(Options& opts) {
  // Chains of references resolve in turn, each a link of its own.
  auto r = GetValue(opts);
  if (!r) return r;
  // Rejecting null here lets the forwarders below dereference the result without a check.
  if (!*r) return base::Unexpected(ErrMissing);
  return (*r)->Resolve(opts);
}

// The expression is shared but the copy gets its own id, so it is evaluated under its new context
// instead of picking up the original's cached value.
NodePtr DynamicNode::Copy(Context ctx) const { return NewDyn(std::move(ctx), meta_, dyn_); }

// The operation on the resolved node stays within this link: reifying a
// sub-tree reached through a reference may meet further references.
#define SKERRY_DYN_FORWARD(Ret, Name)                                     \
  base::Result<Ret> DynamicNode::Name(Options& opts) {                    \
    DepthScope link(opts.reference_depth, kMaxReferenceDepth);            \
    if (link.TooDeep()) return base::Unexpected(RaiseReferenceChain());   \
    auto r = ResolveLinks(opts);                                          \
    if (!r) return base::Unexpected(r.error());                           \
    return (*r)->Name(opts);                                              \
  }
// The forwarders call ResolveLinks, not Resolve, because Resolve would open a second DepthScope
// and count the same node twice.
SKERRY_DYN_FORWARD(std::int64_t, Len)
SKERRY_DYN_FORWARD(base::Value, Reify)
SKERRY_DYN_FORWARD(bool, ToBool)
SKERRY_DYN_FORWARD(ConfigPtr, ToConfig)
SKERRY_DYN_FORWARD(double, ToFloat)
SKERRY_DYN_FORWARD(std::int64_t, ToInt)
SKERRY_DYN_FORWARD(std::string, ToString)
SKERRY_DYN_FORWARD(std::uint64_t, ToUint)
SKERRY_DYN_FORWARD(TypeInfo, Type)
#undef SKERRY_DYN_FORWARD

// ---- constructors ----

NodePtr NewNil(Context ctx, MetaPtr meta) { return std::make_shared<NilNode>(std::move(ctx), std::move(meta)); }
NodePtr NewBool(bool b, Context ctx, MetaPtr meta) {
  return std::make_shared<BoolNode>(std::move(ctx), std::move(meta), b);
}
NodePtr NewInt(std::int64_t i, Context ctx, MetaPtr meta) {
  return std::make_shared<IntNode>(std::move(ctx), std::move(meta), i);
}
NodePtr NewUint(std::uint64_t u, Context ctx, MetaPtr meta) {
  return std::make_shared<UintNode>(std::move(ctx), std::move(meta), u);
}
NodePtr NewFloat(double f, Context ctx, MetaPtr meta) {
  return std::make_shared<FloatNode>(std::move(ctx), std::move(meta), f);
}
NodePtr NewString(std::string s, Context ctx, MetaPtr meta) {
  return std::make_shared<StringNode>(std::move(ctx), std::move(meta), std::move(s));
}
NodePtr NewSub(ConfigPtr c) { return std::make_shared<SubNode>(std::move(c)); }
NodePtr NewDyn(Context ctx, MetaPtr meta, std::shared_ptr<const DynValue> dyn) {
  return std::make_shared<DynamicNode>(std::move(ctx), std::move(meta), std::move(dyn));
}

ConfigPtr NewTree(Context ctx, MetaPtr meta) {
  auto c = Config::New();
  c->ctx = std::move(ctx);
  c->metadata = std::move(meta);
  return c;
}

}  // namespace vine
