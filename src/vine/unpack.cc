/*
 * Turns nodes into typed results: durations, regular expressions, element lists and values that
 * follow the kind already present. Each function takes the node as stored, possibly a reference,
 * and wraps a failure in an error that names the node.
 */
#include "vine/unpack.h"

namespace vine {

base::Result<std::chrono::nanoseconds> ReifyDuration(Options& opts, const NodePtr& node) {
  auto seconds = [&](long double s) -> base::Result<std::chrono::nanoseconds> {
    // Numbers are seconds: 1.5 becomes 1500000000 ns. The range is tested before the cast, which
    // is undefined for values that do not fit; 9300000000 s would be 9.3e18 ns and gives
    // ErrOverflow, as does NaN.
    const long double ns = s * 1e9L;
    if (!(ns > -9223372036854775808.0L && ns < 9223372036854775808.0L)) {
      return base::Unexpected(RaiseInvalidDuration(*node, ErrOverflow));
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  };
  std::string text;
  switch (node->Kind()) {
    case NodeKind::kInt: return seconds(static_cast<long double>(static_cast<IntNode&>(*node).i));
    case NodeKind::kUint: return seconds(static_cast<long double>(static_cast<UintNode&>(*node).u));
    case NodeKind::kFloat: return seconds(static_cast<long double>(static_cast<FloatNode&>(*node).f));
    case NodeKind::kString: text = static_cast<StringNode&>(*node).s; break;
    default: {
      auto s = node->ToString(opts);
      if (!s) return base::Unexpected(RaiseInvalidDuration(*node, s.error()));
      text = std::move(*s);
    }
  }
  auto d = base::ParseDuration(text);
  if (!d) return base::Unexpected(RaiseInvalidDuration(*node, d.error()));
  return d;
}

base::Result<Regexp> ReifyRegexp(Options& opts, const NodePtr& node) {
  auto s = node->ToString(opts);
  if (!s) return base::Unexpected(RaiseConversion(opts, *node, s.error(), "regex"));
  auto re = Regexp::Compile(*s);
  if (!re) return base::Unexpected(RaiseInvalidRegexp(*node, re.error()));
  return re;
}

// Gives the elements of a list, nothing for null or for a tree without a list part, and a single
// element for a scalar.
base::Result<std::vector<NodePtr>> CastArr(Options& opts, const NodePtr& node) {
  NodePtr n = node;
  if (n->Kind() == NodeKind::kDynamic) {
    auto r = n->Resolve(opts);
    if (!r) {
      ConfigPtr parent = n->GetContext().Parent();
      // A node without a parent gets an empty tree, because the error call needs one to refer to.
      if (!parent) parent = Config::New();
      return base::Unexpected(RaiseMissingMsg(*parent, n->GetContext().field, r.error().Text()));
    }
    // Only a reference to a tree is replaced by its target; one to a scalar stays, and the
    // reference itself becomes the single element.
    if ((*r)->Kind() == NodeKind::kSub) n = *r;
  }
  if (n->Kind() == NodeKind::kSub) {
    const auto& a = static_cast<SubNode&>(*n).c->fields.a;
    if (!a) return std::vector<NodePtr>{};
    // The vector is a copy, but its pointers still lead to the tree's own nodes.
    return *a;
  }
  auto len = n->Len(opts);
  if (!len) return base::Unexpected(RaiseNodePathErr(*n, len.error()));
  if (*len == 0) return std::vector<NodePtr>{};
  return std::vector<NodePtr>{n};
}

// The kind of existing selects the target type. Scalars are read into a local first, so a failed
// conversion leaves the old value untouched.
base::Status ReifyGenericInto(FieldOptions& fo, const NodePtr& node, base::Value& existing) {
  switch (existing.kind()) {
    case base::Kind::kString: {
      std::string s;
      if (auto st = ReifyPrimitive(fo, node, s); !st) return st;
      existing = base::Value(std::move(s));
      return {};
    }
    case base::Kind::kBool: {
      bool b = false;
      if (auto st = ReifyPrimitive(fo, node, b); !st) return st;
      existing = base::Value(b);
      return {};
    }
    case base::Kind::kInt: {
      std::int64_t i = 0;
      if (auto st = ReifyPrimitive(fo, node, i); !st) return st;
      existing = base::Value(i);
      return {};
    }
    case base::Kind::kUint: {
      std::uint64_t u = 0;
      if (auto st = ReifyPrimitive(fo, node, u); !st) return st;
      existing = base::Value(u);
      return {};
    }
    case base::Kind::kFloat: {
      double f = 0;
      if (auto st = ReifyPrimitive(fo, node, f); !st) return st;
      existing = base::Value(f);
      return {};
    }
    case base::Kind::kMap: {
      auto c = node->ToConfig(*fo.opts);
      if (!c) return base::Unexpected(RaiseExpectedObject(*fo.opts, *node));
      // The map is passed by reference and filled in place, unlike the other kinds.
      return ReifyMap(*fo.opts, existing.AsMap(), **c);
    }
    case base::Kind::kList: {
      // The result is built apart because the merge is given a pointer to the old list, which must
      // live until the call returns.
      base::ValueList out;
      if (auto st = ReifySliceMerge(fo, &existing.AsList(), node, out); !st) return st;
      existing = base::Value(std::move(out));
      return {};
    }
    default: return ReifyNew(fo, node, existing);
  }
}

}  // namespace vine
