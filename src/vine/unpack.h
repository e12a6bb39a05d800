/*
 * Fills typed C++ targets from a configuration tree, choosing the path at compile time from the
 * target's type. Config::Unpack builds the Options and calls ReifyInto; records go through
 * ReifyStruct, which finds each field's node and hands it to ReifyMergeValue, and that recurses
 * through pointers, lists, maps and nested records down to ReifyPrimitive for leaves. ReifyNew
 * takes over where the target holds nothing to build on. Records and lists are filled in a copy
 * that replaces the target only on success, while maps change entry by entry in place. Options
 * carries the active field set, which ActiveScope swaps and restores.
 */
#pragma once

// Unpacking trees into typed targets: settings records over their defaults,
// maps, lists, fixed arrays, trees, generic values, leaves and types that
// unpack themselves (hooks). Rules and Validate() run as values are filled.

#include <array>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/record.h"
#include "base/strconv.h"
#include "vine/config.h"
#include "vine/merge.h"
#include "vine/regexp.h"
#include "vine/validate.h"

namespace vine {

// ---- hook interfaces ----
// A type unpacks itself when it has one of these member functions; the first
// in this order wins.
template <class T, class Arg>
concept HasUnpackOf = requires { static_cast<base::Status (T::*)(Arg)>(&T::Unpack); };

// The cast inside HasUnpackOf needs the exact signature: a non-const member that returns
// base::Status and takes exactly this argument type. An Unpack(int) matches none of these
// concepts, because integers are asked for as std::int64_t or std::uint64_t.
template <class T> concept Unpacker = HasUnpackOf<T, const base::Value&>;
template <class T> concept BoolUnpacker = HasUnpackOf<T, bool>;
template <class T> concept IntUnpacker = HasUnpackOf<T, std::int64_t>;
template <class T> concept UintUnpacker = HasUnpackOf<T, std::uint64_t>;
template <class T> concept FloatUnpacker = HasUnpackOf<T, double>;
template <class T> concept StringUnpacker = HasUnpackOf<T, const std::string&>;
template <class T> concept ConfigUnpacker = HasUnpackOf<T, const ConfigPtr&>;
// Tree handles are ruled out here, so the dispatchers treat them as trees to share or merge and
// never as hooks.
template <class T>
concept HookType = !detail::kIsConfig<T> && (Unpacker<T> || BoolUnpacker<T> || IntUnpacker<T> || UintUnpacker<T> ||
                                            FloatUnpacker<T> || StringUnpacker<T> || ConfigUnpacker<T>);

// What one field brings to its value. opts is borrowed and must outlive this object; list elements
// reuse the same FieldOptions, while map entries get a new one without tag or rules.
struct FieldOptions {
  Options* opts;
  TagOptions tag;
  std::vector<ValidatorTag> validators;

  // The field's own tag beats the options: a field tagged append appends even under options that
  // say replace. Only an untagged FieldOptions, such as the one for a map entry, falls back to
  // opts->handling.
  Handling Mode() const { return tag.handling != Handling::kDefault ? tag.handling : opts->handling; }
};

namespace unpack_detail {

// Restores the active field set on every way out.
struct ActiveScope {
  Options& o;
  // Shares ownership of the outer set, so that set stays alive while others take its place in the
  // options.
  std::shared_ptr<FieldSet> saved;
  explicit ActiveScope(Options& o) : o(o), saved(o.active_fields) {}
  ~ActiveScope() { o.active_fields = saved; }
  // Builds from the saved set and not from the current one, so calling it once per map entry gives
  // siblings separate sets instead of chaining each onto the last.
  void Fresh() { o.active_fields = std::make_shared<FieldSet>(saved); }
};

template <class T>
inline constexpr bool kIsDuration = detail::IsDuration<T>::value;

}  // namespace unpack_detail

// Records, maps and lists call back into these templates, which are defined further down.
template <class T>
base::Status ReifyMergeValue(FieldOptions& fo, const NodePtr& node, T& existing);
template <class T>
base::Status ReifyNew(FieldOptions& fo, const NodePtr& node, T& out);
template <class T>
base::Status ReifyInto(Options& opts, T& to, Config& from);
template <base::Record R>
base::Status ReifyStruct(Options& opts, R& target, Config& tree);

// Converts the node to the type the hook asks for and calls the hook on v itself. The branches
// keep the order of the concepts: a type with both Unpack(bool) and Unpack(const std::string&)
// gets the bool. A hook that fails midway may leave v partly changed, so a caller that must keep
// the old value passes a scratch copy.
template <class T>
base::Status UnpackWith(Options& opts, T& v, const NodePtr& node) {
  // Failed conversions and failures from the hook both pass through here, so either one names the
  // node's path.
  auto wrap = [&](const base::Error& e) { return base::Unexpected(RaiseNodePathErr(*node, e)); };
  if constexpr (Unpacker<T>) {
    auto x = node->Reify(opts);
    if (!x) return wrap(x.error());
    if (auto st = v.Unpack(*x); !st) return wrap(st.error());
  } else if constexpr (BoolUnpacker<T>) {
    auto x = node->ToBool(opts);
    if (!x) return wrap(x.error());
    if (auto st = v.Unpack(*x); !st) return wrap(st.error());
  } else if constexpr (IntUnpacker<T>) {
    auto x = node->ToInt(opts);
    if (!x) return wrap(x.error());
    if (auto st = v.Unpack(*x); !st) return wrap(st.error());
  } else if constexpr (UintUnpacker<T>) {
    auto x = node->ToUint(opts);
    if (!x) return wrap(x.error());
    if (auto st = v.Unpack(*x); !st) return wrap(st.error());
  } else if constexpr (FloatUnpacker<T>) {
    auto x = node->ToFloat(opts);
    if (!x) return wrap(x.error());
    if (auto st = v.Unpack(*x); !st) return wrap(st.error());
  } else if constexpr (StringUnpacker<T>) {
    auto x = node->ToString(opts);
    if (!x) return wrap(x.error());
    if (auto st = v.Unpack(*x); !st) return wrap(st.error());
  } else {
    auto x = node->ToConfig(opts);
    if (!x) return wrap(x.error());
    if (auto st = v.Unpack(*x); !st) return wrap(st.error());
  }
  return {};
}

// ---- leaves ----

base::Result<std::chrono::nanoseconds> ReifyDuration(Options& opts, const NodePtr& node);
base::Result<Regexp> ReifyRegexp(Options& opts, const NodePtr& node);

template <class T>
base::Result<T> DoReifyPrimitive(FieldOptions& fo, const NodePtr& node) {
  Options& opts = *fo.opts;
  // The conversions below run with a field set of their own, and the outer one comes back on every
  // return.
  unpack_detail::ActiveScope scope(opts);
  scope.Fresh();
  // Asked first, so that a failure here is reported as it is, with the node's path, and not as a
  // failed conversion to T.
  auto typ = node->Type(opts);
  if (!typ) return base::Unexpected(RaiseNodePathErr(*node, typ.error()));
  if constexpr (std::is_same_v<T, std::string>) {
    auto s = node->ToString(opts);
    if (!s) return base::Unexpected(RaiseConversion(opts, *node, s.error(), "string"));
    return s;
  } else if constexpr (unpack_detail::kIsDuration<T>) {
    auto d = ReifyDuration(opts, node);
    if (!d) return base::Unexpected(d.error());
    // duration_cast truncates towards zero: 1500ms read into std::chrono::seconds gives 1s.
    return std::chrono::duration_cast<T>(*d);
  } else if constexpr (std::is_same_v<T, Regexp>) {
    return ReifyRegexp(opts, node);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is itself an unsigned integral type in C++, so this branch has to stand before the
    // integer ones; otherwise a bool field would be read through ToUint.
    auto b = node->ToBool(opts);
    if (!b) return base::Unexpected(RaiseConversion(opts, *node, b.error(), "bool"));
    return b;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto i = node->ToInt(opts);
    if (!i) return base::Unexpected(RaiseConversion(opts, *node, i.error(), "int"));
    // The value arrives as 64 bits and is checked before narrowing: 128 for std::int8_t exceeds
    // 127 and is refused, where the cast alone would wrap it to -128.
    if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
      return base::Unexpected(RaiseConversion(opts, *node, ErrOverflow, "int"));
    }
    return static_cast<T>(*i);
  } else if constexpr (std::is_integral_v<T>) {
    auto u = node->ToUint(opts);
    if (!u) return base::Unexpected(RaiseConversion(opts, *node, u.error(), "uint"));
    if (*u > std::numeric_limits<T>::max()) return base::Unexpected(RaiseConversion(opts, *node, ErrOverflow, "uint"));
    return static_cast<T>(*u);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto f = node->ToFloat(opts);
    if (!f) return base::Unexpected(RaiseConversion(opts, *node, f.error(), "float"));
    if constexpr (sizeof(T) == 4) {
      const double m = *f < 0 ? -*f : *f;
      // Refuses finite doubles beyond the float range, whose conversion would be undefined: 1e39
      // fails, 1e38 passes. Infinity is above DBL_MAX and NaN compares false, so both go through
      // to the cast.
      if (m > static_cast<double>(FLT_MAX) && m <= DBL_MAX) {
        return base::Unexpected(RaiseConversion(opts, *node, ErrOverflow, "float"));
      }
    }
    return static_cast<T>(*f);
  } else {
    // An unsupported type is an error at run time and not at compile time, so generic callers
    // still compile for it.
    return base::Unexpected(RaiseToTypeNotSupported(opts, *node, TypeName<T>()));
  }
}

// A leaf (or a hook type given a scalar), checked by the field's rules and
// its Validate().
template <class T>
base::Status ReifyPrimitive(FieldOptions& fo, const NodePtr& node, T& out) {
  // A null resets the value to T{} and skips the rules and Validate(). ReifyGetField stops nulls
  // before they get here, so this serves list elements and map entries: a null over an int element
  // leaves 0.
  if (!node || node->Kind() == NodeKind::kNil) {
    out = T{};
    return {};
  }
  T v{};
  if constexpr (HookType<T>) {
    if (auto st = UnpackWith(*fo.opts, v, node); !st) return st;
  } else {
    auto r = DoReifyPrimitive<T>(fo, node);
    if (!r) return base::Unexpected(r.error());
    v = std::move(*r);
  }
  // The field's rules run before the type's own Validate(), and out is assigned only once both
  // have passed.
  if (auto st = RunValidators(MakeChecked(v), fo.validators); !st) {
    return base::Unexpected(RaiseValidation(node->GetContext(), node->GetMeta().get(), "", st.error()));
  }
  if (auto st = TryValidate(v); !st) {
    return base::Unexpected(RaiseValidation(node->GetContext(), node->GetMeta().get(), "", st.error()));
  }
  out = std::move(v);
  return {};
}

// ---- lists ----

base::Result<std::vector<NodePtr>> CastArr(Options& opts, const NodePtr& node);

template <class L>
base::Status ReifyDoArray(FieldOptions& fo, L& list, std::size_t start, const NodePtr& node,
                          const std::vector<NodePtr>& nodes) {
  // Needs list.size() >= start + nodes.size(). An error returns with one element moved out and
  // earlier ones already changed, which is why the callers pass a working copy.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A local element also makes std::vector<bool> work, whose operator[] yields a proxy that
    // cannot bind to T&.
    typename L::value_type elem = std::move(list[start + i]);
    // Elements get the field's own options, so its rules are applied to each leaf element here and
    // to the whole list after the loop. With "required", the list ["a", ""] fails on element 1.
    if (auto st = ReifyMergeValue(fo, nodes[i], elem); !st) return st;
    list[start + i] = std::move(elem);
  }
  if (auto st = RunValidators(MakeChecked(list), fo.validators); !st) {
    return base::Unexpected(RaiseValidation(node->GetContext(), node->GetMeta().get(), "", st.error()));
  }
  return {};
}

template <class L>
  requires detail::IsVector<L>::value
base::Status ReifySliceMerge(FieldOptions& fo, L* existing, const NodePtr& node, L& out) {
  auto nodes = CastArr(*fo.opts, node);
  if (!nodes) return base::Unexpected(nodes.error());
  const std::size_t n = nodes->size();
  const std::size_t o = existing ? existing->size() : 0;
  L list;
  // Index in list that the first node fills. Only append moves it; the other modes write from the
  // front.
  std::size_t start = 0;
  if (!existing) {
    list.resize(n);
  } else {
    // Takes existing [a b c] and one node x as the example. Replace gives [x], append [a b c x],
    // prepend [x a b c], and the default overlays by index to [x b c]. With no nodes at all,
    // replace gives an empty list and the others keep the old one.
    switch (fo.Mode()) {
      case Handling::kReplaceValue:
        list.resize(n);
        // Old elements stay as the base for the new ones at the same index. A record {1, 2} given
        // only its second field as 5 becomes {1, 5}, even when the list is replaced.
        for (std::size_t i = 0; i < std::min(n, o); ++i) list[i] = (*existing)[i];
        break;
      case Handling::kArrAppend:
        list = *existing;
        list.resize(o + n);
        start = o;
        break;
      case Handling::kArrPrepend:
        list.resize(n);
        list.insert(list.end(), existing->begin(), existing->end());
        break;
      default:
        list = *existing;
        if (n > o) list.resize(n);
        break;
    }
  }
  if (auto st = ReifyDoArray(fo, list, start, node, *nodes); !st) return st;
  // existing and out may be the same vector, so the result is built apart and moved in last.
  out = std::move(list);
  return {};
}

template <class E, std::size_t N>
base::Status ReifyArray(FieldOptions& fo, std::array<E, N>& existing, const NodePtr& node) {
  auto nodes = CastArr(*fo.opts, node);
  if (!nodes) return base::Unexpected(nodes.error());
  // The count must match exactly, as a fixed array can neither grow nor mark an element as unset.
  if (nodes->size() != N) {
    return base::Unexpected(RaiseArraySize(node->GetContext(), node->GetMeta().get(), nodes->size(), N));
  }
  std::array<E, N> work = existing;
  if (auto st = ReifyDoArray(fo, work, 0, node, *nodes); !st) return st;
  existing = std::move(work);
  return {};
}

// ---- maps ----

template <class M>
base::Status ReifyMap(Options& opts, M& map, Config& tree) {
  unpack_detail::ActiveScope scope(opts);
  // Checked before the tree is looked at, so a map with integer keys fails even for an empty tree.
  if constexpr (!std::is_same_v<typename M::key_type, std::string> &&
                !std::is_same_v<typename M::key_type, base::Key>) {
    return base::Unexpected(RaiseKeyInvalidTypeUnpack(TypeName<M>(), tree));
  } else {
    // Only named entries are read; a tree without them leaves the map as it was.
    if (!tree.fields.d || tree.fields.d->empty()) return {};
    for (const auto& [name, node] : *tree.fields.d) {
      scope.Fresh();
      // Entries take no rules from the field that holds the map. With an empty tag, Mode() falls
      // back to the options, which is how an append tag on a map of lists reaches those lists.
      FieldOptions fo{&opts, {}, {}};
      auto it = map.find(name);
      if (it != map.end()) {
        // Merged in a copy, so a failing entry keeps its old value. Entries handled before it stay
        // changed.
        auto elem = it->second;
        if (auto st = ReifyMergeValue(fo, node, elem); !st) return st;
        it->second = std::move(elem);
      } else {
        typename M::mapped_type elem{};
        if (auto st = ReifyNew(fo, node, elem); !st) return st;
        if constexpr (std::is_same_v<typename M::mapped_type, base::Value>) {
          // A generic null is not stored: {n: null, v: 1} adds just v. An existing entry that
          // merges to null is erased below.
          if (elem.IsNull()) continue;
        }
        map.emplace(name, std::move(elem));
        continue;
      }
      if constexpr (std::is_same_v<typename M::mapped_type, base::Value>) {
        if (map.find(name)->second.IsNull()) map.erase(name);
      }
    }
    return {};
  }
}

// ---- generic values ----

base::Status ReifyGenericInto(FieldOptions& fo, const NodePtr& node, base::Value& existing);

// ---- dispatchers ----

// A new value from a node (no existing contents).
template <class T>
base::Status ReifyNew(FieldOptions& fo, const NodePtr& node, T& out) {
  using U = std::remove_cvref_t<T>;
  Options& opts = *fo.opts;
  if constexpr (std::is_same_v<U, base::Value>) {
    auto v = node->Reify(opts);
    if (!v) return base::Unexpected(RaiseNodePathErr(*node, v.error()));
    out = std::move(*v);
    return {};
  } else if constexpr (detail::kIsConfig<U>) {
    auto c = node->ToConfig(opts);
    if (!c) return base::Unexpected(RaiseExpectedObject(opts, *node));
    // Shares the source's tree instead of copying it, so a later change through either handle
    // shows in both.
    out = *c;
    return {};
  } else if constexpr (detail::IsSmartPtr<U>::value || detail::IsOptional<U>::value) {
    using E = std::remove_cvref_t<decltype(*out)>;
    // The pointee starts from its own default member initializers, so record fields that the tree
    // leaves out keep those defaults.
    E e{};
    if (auto st = ReifyNew(fo, node, e); !st) return st;
    if constexpr (detail::IsOptional<U>::value) {
      out = std::move(e);
    } else if constexpr (detail::IsSmartPtr<U>::value && requires { std::make_shared<E>(); }) {
      if constexpr (std::is_same_v<U, std::shared_ptr<E>>) {
        out = std::make_shared<E>(std::move(e));
      } else {
        out = U(new E(std::move(e)));
      }
    }
    return {};
  } else if constexpr (base::Record<U>) {
    // A scalar can still fill a record that unpacks itself from one.
    auto c = node->ToConfig(opts);
    // A record without a hook ends up in DoReifyPrimitive, which reports its type as not
    // supported.
    if (!c) return ReifyPrimitive(fo, node, out);
    U fresh{};
    if (auto st = ReifyStruct(opts, fresh, **c); !st) return st;
    out = std::move(fresh);
    return {};
  } else if constexpr (detail::IsMap<U>::value) {
    auto c = node->ToConfig(opts);
    if (!c) return base::Unexpected(RaiseExpectedObject(opts, *node));
    U fresh{};
    if (auto st = ReifyMap(opts, fresh, **c); !st) return st;
    out = std::move(fresh);
    return {};
  } else if constexpr (detail::IsVector<U>::value) {
    // A null existing list means there is nothing to append to or overlay, so the handling mode
    // plays no part.
    return ReifySliceMerge(fo, static_cast<U*>(nullptr), node, out);
  } else if constexpr (detail::IsArray<U>::value) {
    U fresh{};
    if (auto st = ReifyArray(fo, fresh, node); !st) return st;
    out = std::move(fresh);
    return {};
  } else {
    return ReifyPrimitive(fo, node, out);
  }
}

// Fills a target that already holds a value (its contents are the base).
template <class T>
base::Status ReifyMergeValue(FieldOptions& fo, const NodePtr& node, T& existing) {
  using U = std::remove_cvref_t<T>;
  Options& opts = *fo.opts;
  if constexpr (std::is_same_v<U, base::Value>) {
    return ReifyGenericInto(fo, node, existing);
  } else if constexpr (detail::kIsConfig<U>) {
    auto c = node->ToConfig(opts);
    if (!c) return base::Unexpected(RaiseExpectedObject(opts, *node));
    // A null handle takes the source's tree itself. A handle that already points to that tree
    // needs no work, and any other tree is merged into.
    if (!existing) {
      existing = *c;
    } else if (existing != *c) {
      // A copy, so that the field's mode applies to this merge alone.
      Options merge_opts = opts;
      merge_opts.handling = fo.Mode();
      MergeConfig(merge_opts, *std::const_pointer_cast<Config>(existing), **c);
    }
    return {};
  } else if constexpr (detail::IsSmartPtr<U>::value || detail::IsOptional<U>::value) {
    if (!existing) return ReifyNew(fo, node, existing);
    return ReifyMergeValue(fo, node, *existing);
  } else if constexpr (HookType<U>) {
    // Stands before the container and record branches, so a record with a hook gets the whole node
    // and its fields are not visited. The hook sees the existing value, and what it does not set
    // stays.
    return UnpackWith(opts, existing, node);
  } else if constexpr (detail::IsArray<U>::value) {
    return ReifyArray(fo, existing, node);
  } else if constexpr (detail::IsMap<U>::value) {
    auto c = node->ToConfig(opts);
    if (!c) return base::Unexpected(RaiseExpectedObject(opts, *node));
    return ReifyMap(opts, existing, **c);
  } else if constexpr (detail::IsVector<U>::value) {
    return ReifySliceMerge(fo, &existing, node, existing);
  } else if constexpr (base::Record<U>) {
    auto c = node->ToConfig(opts);
    if (!c) return base::Unexpected(RaiseExpectedObject(opts, *node));
    return ReifyStruct(opts, existing, **c);
  } else {
    return ReifyPrimitive(fo, node, existing);
  }
}

template <class M>
base::Status ReifyGetField(Config& tree, FieldOptions& fo, std::string_view key, M& field) {
  Options& opts = *fo.opts;
  // The key is a path: with "." as separator, "flush.min_events" finds min_events inside flush.
  const CfgPath p = ParsePath(key, opts.path_sep);
  NodePtr node;
  if (auto r = p.GetValue(tree, opts)) {
    node = *r;
  } else if (!IsMissingError(r.error())) {
    return base::Unexpected(r.error());
  }
  if (!node || node->Kind() == NodeKind::kNil) {
    // An absent or null key leaves the field alone, and its rules see "no value" instead of the
    // default. A nonzero field may thus stay at its default 0, while required fails.
    if (auto st = RunValidators(Checked::None(), fo.validators); !st) {
      return base::Unexpected(RaiseValidation(tree.ctx, tree.metadata.get(), key, st.error()));
    }
    return {};
  }
  return ReifyMergeValue(fo, node, field);
}

template <class M>
base::Status ReifyInline(Options& opts, FieldOptions& fo, Config& tree, std::string_view member, M& field) {
  using U = std::remove_cvref_t<M>;
  if constexpr (detail::IsSmartPtr<U>::value || detail::IsOptional<U>::value) {
    // An inline reference must already point to something; unlike a field with a key, it is not
    // created on demand.
    if (!field) return base::Unexpected(RaiseInlineNeedsObject(tree, member, TypeName<U>()));
    return ReifyInline(opts, fo, tree, member, *field);
  } else if constexpr (detail::kIsList<U>) {
    return ReifyMergeValue(fo, tree.AsNode(), field);
  } else if constexpr (detail::IsMap<U>::value || base::Record<U>) {
    // The field reads the same tree as its siblings and takes no key away from them. An inline map
    // therefore also receives the keys its siblings use.
    return ReifyInto(opts, field, tree);
  } else {
    return base::Unexpected(RaiseInlineNeedsObject(tree, member, TypeName<U>()));
  }
}

template <base::Record R>
base::Status ReifyStruct(Options& opts, R& target, Config& tree) {
  unpack_detail::ActiveScope scope(opts);
  R work = target;
  if constexpr (HookType<R>) {
    if (auto st = UnpackWith(opts, work, tree.AsNode()); !st) return st;
  } else {
    // The loop changes the handling and the field set for each field; a copy keeps those changes
    // from the caller's options.
    Options cur = opts;
    auto st = base::ForEachField(work, [&](const auto& desc, auto& member) -> base::Status {
      const TagOptions tag = ParseTags(desc.config);
      if (tag.ignore) return {};
      // Set for every field, so one field's append does not leak into the next. It also carries
      // the mode down to nested lists that have no tag of their own.
      cur.handling = tag.handling;
      cur.active_fields = std::make_shared<FieldSet>(scope.saved);
      // Parsed before the key is looked up, so an unknown rule fails even when the tree lacks the
      // key.
      auto rules = ParseValidatorTags(desc.validate);
      if (!rules) return base::Unexpected(RaiseCritical(rules.error(), ""));
      FieldOptions fo{&cur, tag, std::move(*rules)};
      if (tag.squash) return ReifyInline(cur, fo, tree, desc.name, member);
      // Without a configured name, the field's name in lower case is the key: BulkMaxSize is read
      // from bulkmaxsize.
      const std::string key = tag.name.empty() ? base::LowerName(desc.name) : tag.name;
      return ReifyGetField(tree, fo, key, member);
    });
    if (!st) return st;
  }
  // Runs after the fields are filled, so a check across fields sees tree values and defaults
  // together.
  if (auto st = TryValidate(work); !st) {
    return base::Unexpected(RaiseValidation(tree.ctx, tree.metadata.get(), "", st.error()));
  }
  target = std::move(work);
  return {};
}

template <class T>
base::Status ReifyInto(Options& opts, T& to, Config& from) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::kIsConfig<U>) {
    // An empty handle gets a new tree to merge into, whereas ReifyNew would share the source's.
    if (!to) to = Config::New();
    MergeConfig(opts, *std::const_pointer_cast<Config>(to), from);
    return {};
  } else if constexpr (detail::IsSmartPtr<U>::value || detail::IsOptional<U>::value) {
    if (to) return ReifyInto(opts, *to, from);
    using E = std::remove_cvref_t<decltype(*to)>;
    E e{};
    if (auto st = ReifyInto(opts, e, from); !st) return st;
    if constexpr (detail::IsOptional<U>::value) {
      to = std::move(e);
    } else if constexpr (std::is_same_v<U, std::shared_ptr<E>>) {
      to = std::make_shared<E>(std::move(e));
    } else {
      to = U(new E(std::move(e)));
    }
    return {};
  } else if constexpr (detail::kIsList<U>) {
    FieldOptions fo{&opts, {}, {}};
    return ReifyMergeValue(fo, from.AsNode(), to);
  } else if constexpr (detail::IsMap<U>::value) {
    return ReifyMap(opts, to, from);
  } else if constexpr (base::Record<U>) {
    return ReifyStruct(opts, to, from);
  } else {
    // Reached by scalars such as int, since a tree has no single value to give them.
    return base::Unexpected(RaiseInvalidTopLevelType(TypeName<U>(), opts.meta.get()));
  }
}

template <class T>
base::Status Config::Unpack(T* to, const OptionList& list) {
  Options opts = MakeOptions(list);
  // Options live on this stack frame, so the pointers to them held in FieldOptions stay valid for
  // the whole unpack.
  if (to == nullptr) return base::Unexpected(RaiseNil());
  return ReifyInto(opts, *to, *this);
}

// Unpack from a tree that may be missing.
template <class T>
base::Status Unpack(const ConfigPtr& from, T* to, const OptionList& opts = {}) {
  if (!from) return base::Unexpected(RaiseCritical(ErrNilConfig, ""));
  return from->Unpack(to, opts);
}

}  // namespace vine
