/*
 * Turns in-memory C++ values into configuration trees and merges them into an existing tree.
 * Config::Merge skips null input, builds the Options, lets Normalize choose a builder from the
 * static type, and passes the finished tree to MergeConfig. Below the top level NormalizeValue
 * makes one node per value and recurses through the list, map and record builders; map and record
 * entries are stored by NormalizeSetField, which resolves dotted keys and collisions. One Options
 * object travels by reference through the whole descent, and its tree_depth holds the current
 * level, raised and restored by EntryDepth.
 */
#pragma once

// Normalizing in-memory values into trees, and merging trees.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/record.h"
#include "vine/config.h"
#include "vine/path.h"
#include "vine/regexp.h"

namespace vine {

// A parsed key declaration: "key,option,...".
struct TagOptions {
  // Empty for a declaration such as ",squash". NormalizeStructInto then uses the lower-cased
  // member name as the key.
  std::string name;
  // Puts the member's entries straight into the enclosing tree; name is not consulted in that
  // case.
  bool squash = false;
  // Tested before squash, so an ignored member is not normalized at all and its value can not
  // cause an error.
  bool ignore = false;
  Handling handling = Handling::kDefault;
};
TagOptions ParseTags(std::string_view text);

// Merges tree from into tree to; cannot fail.
void MergeConfig(Options& opts, Config& to, const Config& from);

// A string entering a tree: a string node, or with variable expansion on a
// dynamic node when it holds ${...}.
base::Result<NodePtr> NormalizeString(Options& opts, Context ctx, std::string text);

namespace detail {

// These traits are false unless a specialization matches the exact type. A const or reference type
// would not match, so callers strip both with remove_cvref_t first.
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <> struct IsVector<base::ValueList> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class T, std::size_t N> struct IsArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <> struct IsMap<base::ValueMap> : std::true_type {};
// Entries of an unordered map arrive in no fixed order. That matters when two keys reach the same
// place, since NormalizeSetField resolves collisions by arrival.
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct IsDuration : std::false_type {};
template <class R, class P> struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T> struct IsSmartPtr : std::false_type {};
template <class T> struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D> struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsFunction : std::false_type {};
template <class F> struct IsFunction<std::function<F>> : std::true_type {};

// Character pointers count as strings here and are therefore left out of kIsPointer; otherwise
// they would be followed and stored as a single character.
template <class T>
inline constexpr bool kIsString = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                                  std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
// A shared pointer to a tree stands for the tree itself. kIsPointer leaves it out so that it is
// wrapped as a sub-tree and not dereferenced.
template <class T>
inline constexpr bool kIsConfig = std::is_same_v<T, ConfigPtr> || std::is_same_v<T, std::shared_ptr<const Config>>;
template <class T>
inline constexpr bool kIsList = IsVector<T>::value || IsArray<T>::value;
// What these types share is a null test through operator! and access through *, and that is all
// the pointer branches below use.
template <class T>
inline constexpr bool kIsPointer = (std::is_pointer_v<T> && !kIsString<T>) ||
                                   (IsSmartPtr<T>::value && !kIsConfig<T>) || IsOptional<T>::value;

// A base::Value key passes here although it may hold something else at run time; NormalizeMapInto
// checks each such key.
template <class M>
inline constexpr bool kStringKeyed = std::is_same_v<typename M::key_type, std::string> ||
                                     std::is_same_v<typename M::key_type, base::Key> ||
                                     std::is_same_v<typename M::key_type, base::Value>;

}  // namespace detail

// Builds the name recursively from the static type, for use in error texts. With a 32-bit int,
// std::map<int, int> gives "map[int32]int32". A base::Value gives only "interface {}";
// ValueTypeName names what one actually holds.
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    // Must precede the integral branch, because bool is an integral type and would come out as a
    // sized unsigned integer.
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<U, base::Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<U, base::Key>) {
    return "string";
  } else if constexpr (detail::IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (detail::IsMap<U>::value) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (detail::kIsList<U>) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (detail::IsOptional<U>::value) {
    // std::optional has value_type but no element_type, so it can not share the smart pointer
    // branch below.
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (detail::kIsPointer<U> && !std::is_pointer_v<U>) {
    return "*" + TypeName<typename U::element_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else {
    // Whatever is left, such as trees, functions and records, is named by its C++ type.
    return base::detail::Demangle(typeid(U).name());
  }
}

template <class T>
  requires(detail::IsOptional<std::remove_cvref_t<T>>::value)
std::string OptionalTypeName() {
  return "*" + TypeName<typename std::remove_cvref_t<T>::value_type>();
}

// The type name of a generic value's content.
std::string ValueTypeName(const base::Value& v);

template <class T>
base::Result<NodePtr> NormalizeValue(Options& opts, const TagOptions& tag, Context ctx, const T& v);
template <class T>
base::Status NormalizeSetField(Config& tree, Options& opts, const TagOptions& tag, std::string_view name,
                               const T& v);

template <class M>
base::Status NormalizeMapInto(Config& tree, Options& opts, const M& m) {
  if constexpr (!detail::kStringKeyed<M>) {
    // Decided from the key type alone, so even an empty map with integer keys is refused.
    return base::Unexpected(RaiseKeyInvalidTypeMerge(tree, TypeName<M>()));
  } else {
    for (const auto& [k, v] : m) {
      if constexpr (std::is_same_v<typename M::key_type, base::Value>) {
        // Entries before the bad key are already stored in tree by then. The error travels up to
        // the caller, which does not use the partly filled tree.
        if (!k.IsString()) return base::Unexpected(RaiseKeyInvalidTypeMerge(tree, TypeName<M>()));
        auto st = NormalizeSetField(tree, opts, TagOptions{}, k.AsString(), v);
        if (!st) return st;
      } else {
        // Map entries have no declaration of their own and so take default options.
        auto st = NormalizeSetField(tree, opts, TagOptions{}, k, v);
        if (!st) return st;
      }
    }
    return {};
  }
}

template <base::Record R>
base::Status NormalizeStructInto(Config& tree, Options& opts, const R& rec);

// Adds the entries of v to tree itself instead of to a sub-tree, so they can collide with sibling
// members under the usual NormalizeSetField rules. Pointers are followed until a map or record is
// found; lists and scalars are refused.
template <class T>
base::Status NormalizeSquashed(Config& tree, Options& opts, std::string_view member, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::kIsPointer<U>) {
    // A null pointer is an error here, while under an ordinary key it becomes a nil node.
    if (!v) return base::Unexpected(RaiseSquashNeedsObject(tree, opts, member, TypeName<U>()));
    return NormalizeSquashed(tree, opts, member, *v);
  } else if constexpr (std::is_same_v<U, base::Value>) {
    // A generic value qualifies only if it holds a map at run time. A null one fails like any
    // other kind.
    if (const auto* m = v.IfMap()) return NormalizeMapInto(tree, opts, *m);
    return base::Unexpected(RaiseSquashNeedsObject(tree, opts, member, ValueTypeName(v)));
  } else if constexpr (detail::IsMap<U>::value) {
    return NormalizeMapInto(tree, opts, v);
  } else if constexpr (base::Record<U>) {
    return NormalizeStructInto(tree, opts, v);
  } else {
    return base::Unexpected(RaiseSquashNeedsObject(tree, opts, member, TypeName<U>()));
  }
}

template <base::Record R>
base::Status NormalizeStructInto(Config& tree, Options& opts, const R& rec) {
  return base::ForEachField(rec, [&](const auto& desc, const auto& member) -> base::Status {
    const TagOptions tag = ParseTags(desc.config);
    if (tag.ignore) return {};
    if (tag.squash) return NormalizeSquashed(tree, opts, desc.name, member);
    // With no name declared, a member MaxBytes gets the key "maxbytes".
    const std::string key = tag.name.empty() ? base::LowerName(desc.name) : tag.name;
    return NormalizeSetField(tree, opts, tag, key, member);
  });
}

template <class M>
base::Result<ConfigPtr> NormalizeMap(Options& opts, const M& m) {
  ConfigPtr tree = NewTree(Context{}, opts.meta);
  auto st = NormalizeMapInto(*tree, opts, m);
  if (!st) return base::Unexpected(st.error());
  return tree;
}

template <base::Record R>
base::Result<ConfigPtr> NormalizeStruct(Options& opts, const R& rec) {
  ConfigPtr tree = NewTree(Context{}, opts.meta);
  auto st = NormalizeStructInto(*tree, opts, rec);
  if (!st) return base::Unexpected(st.error());
  return tree;
}

// The levels below the tree's root that an entry of tree named key lands
// at, set for as long as the scope lives; a dotted key adds a level per
// segment.
class EntryDepth {
 public:
  // Saves the old depth before adding to it. Scopes nest with the recursion: a key "a.b" split at
  // "." adds 2, and an entry "c" in its value adds 1 more, making 3 until the inner scope ends.
  EntryDepth(Options& opts, int levels) : opts_(opts), saved_(opts.tree_depth) { opts.tree_depth += levels; }
  // Puts the saved depth back on early error returns too, so siblings start from the same level.
  ~EntryDepth() { opts_.tree_depth = saved_; }
  // A copy would restore the depth a second time, possibly after other scopes have changed it.
  EntryDepth(const EntryDepth&) = delete;
  EntryDepth& operator=(const EntryDepth&) = delete;
  bool TooDeep() const { return opts_.tree_depth > kMaxTreeDepth; }

 private:
  Options& opts_;
  int saved_;
};

// Levels a key adds: one, and one more per separator in it.
int KeyLevels(std::string_view key, std::string_view sep);

template <class L>
base::Result<ConfigPtr> NormalizeArray(Options& opts, const TagOptions& tag, Context ctx, const L& list) {
  ConfigPtr tree = NewTree(std::move(ctx), opts.meta);
  // Creates the list part even if no element follows, so an empty list stays a list and is not
  // taken for an empty map.
  tree->fields.a.emplace();
  // One level covers all the elements, since they are siblings. The check runs before the loop, so
  // at the limit an empty list is refused as well.
  EntryDepth depth(opts, 1);
  if (depth.TooDeep()) return base::Unexpected(RaiseNestingTooDeep(*tree, "0", opts.meta.get()));
  std::size_t i = 0;
  for (const auto& e : list) {
    // Each element's context names its position, so an error in the second one is reported under
    // "1".
    auto n = NormalizeValue(opts, tag, Context{tree, std::to_string(i), true}, e);
    if (!n) return base::Unexpected(n.error());
    tree->fields.a->push_back(std::move(*n));
    ++i;
  }
  return tree;
}

base::Result<NodePtr> NormalizeGeneric(Options& opts, const TagOptions& tag, Context ctx, const base::Value& v);

// Picks one branch at compile time and returns a node that carries ctx. Lists, maps and records
// build a tree with that context and wrap it; pointers are followed and generic values dispatched
// by kind. Null pointers, trees and functions become nil nodes, so an unset value is not an error.
template <class T>
base::Result<NodePtr> NormalizeValue(Options& opts, const TagOptions& tag, Context ctx, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return NewNil(std::move(ctx), opts.meta);
  } else if constexpr (detail::kIsConfig<U>) {
    if (!v) return NewNil(std::move(ctx), opts.meta);
    // Wraps the caller's own tree without copying it. Setting the context therefore shows on the
    // caller's pointer as well, which is why the const has to be cast away.
    NodePtr n = NewSub(std::const_pointer_cast<Config>(v));
    n->SetContext(std::move(ctx));
    return n;
  } else if constexpr (detail::IsFunction<U>::value) {
    if (!v) return NewNil(std::move(ctx), opts.meta);
    // Functions get a branch of their own so that they are refused at run time instead of stopping
    // the build at the assertion below.
    return base::Unexpected(RaiseUnsupportedInputType(ctx, opts.meta.get(), TypeName<U>(), "func"));
  } else if constexpr (detail::kIsString<U>) {
    if constexpr (std::is_pointer_v<U>) {
      // Building a std::string from a null pointer is undefined, so null has to be caught first.
      if (v == nullptr) return NewNil(std::move(ctx), opts.meta);
    }
    return NormalizeString(opts, std::move(ctx), std::string(v));
  } else if constexpr (detail::kIsPointer<U>) {
    if (!v) return NewNil(std::move(ctx), opts.meta);
    return NormalizeValue(opts, tag, std::move(ctx), *v);
  } else if constexpr (std::is_same_v<U, base::Value>) {
    return NormalizeGeneric(opts, tag, std::move(ctx), v);
  } else if constexpr (detail::IsDuration<U>::value) {
    return NewString(base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)), std::move(ctx),
                     opts.meta);
  } else if constexpr (std::is_same_v<U, Regexp>) {
    return NewString(v.pattern(), std::move(ctx), opts.meta);
  } else if constexpr (std::is_same_v<U, re2::RE2>) {
    return NewString(v.pattern(), std::move(ctx), opts.meta);
  } else if constexpr (std::is_same_v<U, bool>) {
    // Ahead of the integral branches, which would otherwise take a bool and store it as a number.
    return NewBool(v, std::move(ctx), opts.meta);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    // Positive signed numbers are stored as unsigned, so 5 has the same kind whether it came from
    // int or unsigned. Zero and negative ones stay signed: 0 and -5 are both int nodes.
    if (v > 0) return NewUint(static_cast<std::uint64_t>(v), std::move(ctx), opts.meta);
    return NewInt(static_cast<std::int64_t>(v), std::move(ctx), opts.meta);
  } else if constexpr (std::is_integral_v<U>) {
    return NewUint(static_cast<std::uint64_t>(v), std::move(ctx), opts.meta);
  } else if constexpr (std::is_floating_point_v<U>) {
    return NewFloat(static_cast<double>(v), std::move(ctx), opts.meta);
  } else if constexpr (detail::kIsList<U>) {
    auto t = NormalizeArray(opts, tag, std::move(ctx), v);
    if (!t) return base::Unexpected(t.error());
    return NewSub(*t);
  } else if constexpr (detail::IsMap<U>::value) {
    // The context comes first, so errors inside name the entry's full path.
    ConfigPtr t = NewTree(std::move(ctx), opts.meta);
    auto st = NormalizeMapInto(*t, opts, v);
    if (!st) return base::Unexpected(st.error());
    return NewSub(t);
  } else if constexpr (base::Record<U>) {
    ConfigPtr t = NewTree(std::move(ctx), opts.meta);
    auto st = NormalizeStructInto(*t, opts, v);
    if (!st) return base::Unexpected(st.error());
    return NewSub(t);
  } else {
    // The condition depends on U, so it fires only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(U) == 0, "this type can not be stored in a configuration tree");
  }
}

// Stores v in tree under name, which may be dotted. A free or nil place takes the new node, two
// sub-trees merge, and null leaves an existing value alone. Other collisions are duplicate key
// errors, unlike a merge between two inputs, where the newer scalar wins. The tree must be owned
// by a shared_ptr, because shared_from_this is called on it.
template <class T>
base::Status NormalizeSetField(Config& tree, Options& opts, const TagOptions& tag, std::string_view name,
                               const T& v) {
  // Counted before the key is split: a key of many segments would build a
  // tree of that depth.
  EntryDepth depth(opts, KeyLevels(name, opts.path_sep));
  if (depth.TooDeep()) return base::Unexpected(RaiseNestingTooDeep(tree, name, opts.meta.get()));
  // The entry's place is known, so errors while normalizing name it; the
  // node takes its final context when it is stored.
  auto nv = NormalizeValue(opts, tag, Context{tree.shared_from_this(), std::string(name), true}, v);
  if (!nv) return base::Unexpected(nv.error());
  const CfgPath p = ParsePath(name, opts.path_sep);
  NodePtr old;
  // A missing path just means the place is free. Any other lookup error is passed on.
  if (auto r = p.GetValue(tree, opts)) {
    old = *r;
  } else if (!IsMissingError(r.error())) {
    return base::Unexpected(r.error());
  }
  const NodePtr& n = *nv;
  // The provisional context names the whole dotted key; a tree stored under
  // its last segment takes its place there, or its paths would repeat the
  // segments before it.
  if (p.fields.size() > 1 && n->Kind() == NodeKind::kSub) static_cast<SubNode&>(*n).c->ctx = Context{};
  // Lets a null entry follow a real one for the same key without erasing it. Null over null goes
  // on to the line below.
  if (old && old->Kind() != NodeKind::kNil && n->Kind() == NodeKind::kNil) return {};
  if (!old || old->Kind() == NodeKind::kNil) return p.SetValue(tree, opts, n);
  if (old->Kind() == NodeKind::kSub && n->Kind() == NodeKind::kSub) {
    // The existing sub-tree is the target, so {"a.b": 1} followed by {"a": {"c": 2}} ends as a
    // with both b and c.
    MergeConfig(opts, *static_cast<SubNode&>(*old).c, *static_cast<SubNode&>(*n).c);
    return {};
  }
  return base::Unexpected(RaiseDuplicateKey(tree, name));
}

// The top-level normalizer: maps, records, lists, generic maps and lists, trees.
template <class T>
base::Result<ConfigPtr> Normalize(Options& opts, const T& from) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::kIsConfig<U>) {
    // Returns the given tree itself, so the merge reads directly from the caller's tree.
    return std::const_pointer_cast<Config>(from);
  } else if constexpr (detail::kIsPointer<U>) {
    return Normalize(opts, *from);  // null handled by Merge
  } else if constexpr (std::is_same_v<U, base::Value>) {
    if (const auto* m = from.IfMap()) return NormalizeMap(opts, *m);
    if (const auto* l = from.IfList()) return NormalizeArray(opts, TagOptions{}, Context{}, *l);
    return base::Unexpected(RaiseInvalidTopLevelType(ValueTypeName(from), opts.meta.get()));
  } else if constexpr (detail::IsMap<U>::value) {
    return NormalizeMap(opts, from);
  } else if constexpr (base::Record<U>) {
    return NormalizeStruct(opts, from);
  } else if constexpr (detail::kIsList<U>) {
    return NormalizeArray(opts, TagOptions{}, Context{}, from);
  } else {
    return base::Unexpected(RaiseInvalidTopLevelType(TypeName<U>(), opts.meta.get()));
  }
}

// Looks through nested pointers, so a pointer to a null base::Value counts as null too. Types with
// no null state give false.
template <class T>
bool IsNullInput(const T& from) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return true;
  } else if constexpr (detail::kIsConfig<U>) {
    return !from;
  } else if constexpr (detail::kIsPointer<U>) {
    return !from || IsNullInput(*from);
  } else if constexpr (std::is_same_v<U, base::Value>) {
    return from.IsNull();
  } else {
    return false;
  }
}

// Normalizes the whole input first and merges only on success, so an input that fails leaves this
// tree unmerged.
template <class T>
base::Status Config::Merge(const T& from, const OptionList& list) {
  if (IsNullInput(from)) return {};
  Options opts = MakeOptions(list);
  // A nullptr has already returned above; the condition keeps Normalize from being instantiated
  // for it.
  if constexpr (!std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>) {
    auto tree = Normalize(opts, from);
    if (!tree) return base::Unexpected(tree.error());
    MergeConfig(opts, *this, **tree);
  }
  return {};
}

// Null input succeeds and gives an empty tree, because Merge treats it as nothing to do.
template <class T>
base::Result<ConfigPtr> Config::NewFrom(const T& from, const OptionList& opts) {
  ConfigPtr c = New();
  auto st = c->Merge(from, opts);
  if (!st) return base::Unexpected(st.error());
  return c;
}

}  // namespace vine
