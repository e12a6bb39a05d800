#pragma once

// Folding: an Iterator turns in-memory values into visitor events. The folder
// of each type is chosen at compile time from its descriptor; record folders
// depend on the fields' wire declarations, which are read once per iterator
// when the type is first met, and kept in the iterator's cache.
//
// Two routes, as the event model has them: the value route (Fold itself, the
// elements of sequences of dynamic values and the values of maps of dynamic
// values) folds byte sequences as OnBytes and the platform-width signed
// integer as OnInt64; the type route (record fields, elements of other
// containers, pointees) folds byte sequences as OnUint8Array.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/nesting.h"
#include "base/timefmt.h"
#include "base/value.h"
#include "shapewire/nativetype/errors.h"
#include "shapewire/nativetype/tags.h"
#include "shapewire/nativetype/types.h"
#include "shapewire/visitor.h"
#include "shapewire/visitors/expect_obj.h"

namespace shapewire::nativetype {

struct FoldContext;

// A folder built for one type: emits the events of the value at v.
class ReFolder {
 public:
  virtual ~ReFolder() = default;
  virtual Status Fold(FoldContext& ctx, const void* v) const = 0;
};

// The per-iterator cache of built folders, indexed by the descriptors' dense
// ids (one table for inline folders, one for the others).
class TypeFoldRegistry {
 public:
  const ReFolder* Find(const TypeInfo& t, bool inl) const {
    const auto& ids = by_id_[inl ? 1 : 0];
    return t.id < ids.size() ? ids[t.id] : nullptr;
  }
  void Put(const TypeInfo& t, bool inl, const ReFolder* f) {
    auto& ids = by_id_[inl ? 1 : 0];
    if (t.id >= ids.size()) ids.resize(t.id + 1, nullptr);
    if (ids[t.id] == nullptr) ++count_;
    ids[t.id] = f;
  }
  void Erase(const TypeInfo& t, bool inl) {
    auto& ids = by_id_[inl ? 1 : 0];
    if (t.id < ids.size() && ids[t.id] != nullptr) {
      ids[t.id] = nullptr;
      --count_;
    }
  }
  template <class F>
  F* Own(std::unique_ptr<F> f) {
    F* p = f.get();
    owned_.push_back(std::move(f));
    return p;
  }
  std::size_t size() const { return count_; }

 private:
  std::vector<const ReFolder*> by_id_[2];
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<ReFolder>> owned_;
};

// User fold functions by exact type, indexed by the descriptors' dense ids.
class UserRegistry {
 public:
  const ReFolder* Find(const TypeInfo& t) const { return t.id < by_id_.size() ? by_id_[t.id] : nullptr; }
  void Put(const TypeInfo& t, std::shared_ptr<const ReFolder> f);
  bool empty() const { return owned_.empty(); }
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [t, r] : owned_) f(*t, r.get());
  }

 private:
  std::vector<const ReFolder*> by_id_;
  std::vector<std::pair<const TypeInfo*, std::shared_ptr<const ReFolder>>> owned_;
};

// Containers nest at most this deep in a fold, as in the parsers: values
// built in memory have no other bound, and every level takes stack.
inline constexpr std::size_t kMaxFoldDepth = 2000;
static_assert(kMaxFoldDepth >= 3 * static_cast<std::size_t>(base::kMaxValueNesting), "values made within their bound must fold");

class SpliceCache;

struct FoldContext {
  ExtVisitor* visitor = nullptr;
  const UserRegistry* user = nullptr;  // null when no fold function was given
  TypeFoldRegistry* reg = nullptr;
  // No fold function claims a kind a dynamic value holds in itself (bool,
  // int64, uint64, double, string, list, map): those values take the direct
  // route of FoldPlain.
  bool plain_values = false;
  // Containers open in the fold (see kMaxFoldDepth).
  std::size_t depth = 0;
  // What frozen maps came out as, when the visitor can write them again.
  SpliceCache* splice = nullptr;

  const ReFolder* User(const TypeInfo& t) const { return user ? user->Find(t) : nullptr; }
};

// One container level of a fold for as long as it lives.
class FoldLevel {
 public:
  explicit FoldLevel(FoldContext& ctx) : ctx_(ctx), too_deep_(++ctx.depth > kMaxFoldDepth) {}
  ~FoldLevel() { --ctx_.depth; }
  FoldLevel(const FoldLevel&) = delete;
  FoldLevel& operator=(const FoldLevel&) = delete;
  bool TooDeep() const { return too_deep_; }

 private:
  FoldContext& ctx_;
  bool too_deep_;
};

struct InitFoldOptions {
  std::vector<std::pair<const TypeInfo*, std::shared_ptr<const ReFolder>>> fold_fns;
  bool plain_values = true;
};
using FoldOption = std::function<Status(InitFoldOptions&)>;

// Folds every dynamic value through the general value route, which looks for
// a fold function at each value; the events are the same as on the direct
// route. For tests that compare the two.
FoldOption GeneralValueRoute();

// ---------------------------------------------------------------------------
// User fold functions: f(const T* or T*, ExtVisitor&) -> base::Status. Shapes
// that cannot work are refused when the program is compiled.

namespace detail {

template <class F>
struct FnTraits {
  static constexpr bool is_fn = false;
};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  static constexpr bool is_fn = true;
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct FnTraits<R(A...)> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (*)(A...)> {};
template <class S>
struct FnTraits<std::function<S>> : FnTraits<S> {};
template <class F>
  requires requires { &F::operator(); }
struct FnTraits<F> : FnTraits<decltype(&F::operator())> {};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
const T* AsConst(const void* v) {
  return static_cast<const T*>(v);
}

// Value form: the address of the value is passed.
template <class T, class F>
class UserValueFolder final : public ReFolder {
 public:
  explicit UserValueFolder(F f) : f_(std::move(f)) {}
  Status Fold(FoldContext& ctx, const void* v) const override;

 private:
  F f_;
};

// Pointer form: the pointer itself is passed, a null one too.
template <class T, class P, class F>
class UserPtrFolder final : public ReFolder {
 public:
  explicit UserPtrFolder(F f) : f_(std::move(f)) {}
  Status Fold(FoldContext& ctx, const void* v) const override;

 private:
  F f_;
};

}  // namespace detail

template <class... Fns>
FoldOption Folders(Fns... fns) {
  std::vector<std::pair<const TypeInfo*, std::shared_ptr<const ReFolder>>> entries;
  const auto add = [&entries]<class F>(F f) {
    using Tr = detail::FnTraits<std::decay_t<F>>;
    if constexpr (!Tr::is_fn) {
      static_assert(detail::kAlwaysFalse<F>, "function type required");
    } else if constexpr (Tr::arity != 2) {
      static_assert(detail::kAlwaysFalse<F>, "function must accept 2 arguments");
    } else if constexpr (!std::is_same_v<typename Tr::Ret, Status>) {
      static_assert(detail::kAlwaysFalse<F>, "function does not return errors");
    } else if constexpr (!std::is_pointer_v<std::tuple_element_t<0, typename Tr::Args>>) {
      static_assert(detail::kAlwaysFalse<F>, "first argument in function must be a pointer");
    } else if constexpr (!std::is_same_v<std::tuple_element_t<1, typename Tr::Args>, ExtVisitor&>) {
      static_assert(detail::kAlwaysFalse<F>, "second arument in function must be shapewire.ExtVisitor");
    } else {
      using P = std::tuple_element_t<0, typename Tr::Args>;
      using T = std::remove_cv_t<std::remove_pointer_t<P>>;
      const auto put = [&entries](const TypeInfo& t, std::shared_ptr<const ReFolder> r) {
        for (auto& e : entries) {
          if (e.first == &t) {
            e.second = std::move(r);
            return;
          }
        }
        entries.emplace_back(&t, std::move(r));
      };
      put(TypeOf<T>(), std::make_shared<detail::UserValueFolder<T, F>>(f));
      put(TypeOf<T*>(), std::make_shared<detail::UserPtrFolder<T, T*, F>>(f));
      put(TypeOf<const T*>(), std::make_shared<detail::UserPtrFolder<T, const T*, F>>(f));
    }
  };
  (add(std::move(fns)), ...);
  (void)add;
  return [entries = std::move(entries)](InitFoldOptions& o) -> Status {
    for (const auto& e : entries) {
      bool replaced = false;
      for (auto& x : o.fold_fns) {
        if (x.first == e.first) {
          x.second = e.second;
          replaced = true;
        }
      }
      if (!replaced) o.fold_fns.push_back(e);
    }
    return {};
  };
}

// ---------------------------------------------------------------------------
// The built-in type table of the value route.

template <class T>
concept Scalar14 =
    std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, std::int8_t> ||
    std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, Int> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, Uint> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

namespace detail {
template <class T>
struct TypedSeq : std::false_type {};
template <Scalar14 S>
struct TypedSeq<std::vector<S>> : std::true_type {
  using Elem = S;
};
template <class T>
struct TypedMap : std::false_type {};
template <Scalar14 S>
struct TypedMap<ObjectOf<S>> : std::true_type {
  using Elem = S;
};
}  // namespace detail

template <class T>
concept Builtin = std::is_same_v<T, std::nullptr_t> || Scalar14<T> || std::is_same_v<T, base::ValueList> ||
                  std::is_same_v<T, base::ValueMap> || detail::TypedSeq<T>::value || detail::TypedMap<T>::value;

template <class T>
Status FoldValue(FoldContext& ctx, const T& v);
template <class T>
base::Result<const ReFolder*> GetReflectFold(FoldContext& ctx);
template <class T>
Status FoldAnyReflect(FoldContext& ctx, const T& v);

namespace detail {

// The event of a scalar's kind. The platform-width signed integer is OnInt64
// as a value, OnInt as a value in an inline map (platform_int).
template <class T>
Status EmitScalar(ExtVisitor& v, const T& x, bool platform_int = false) {
  constexpr Kind k = KindOf<T>();
  if constexpr (std::is_enum_v<T>) {
    return EmitScalar(v, static_cast<std::underlying_type_t<T>>(x), platform_int);
  } else if constexpr (k == Kind::Bool) {
    return v.OnBool(x);
  } else if constexpr (k == Kind::Int) {
    return platform_int ? v.OnInt(x) : v.OnInt64(static_cast<std::int64_t>(x));
  } else if constexpr (k == Kind::Int8) {
    return v.OnInt8(x);
  } else if constexpr (k == Kind::Int16) {
    return v.OnInt16(x);
  } else if constexpr (k == Kind::Int32) {
    return v.OnInt32(x);
  } else if constexpr (k == Kind::Int64) {
    return v.OnInt64(x);
  } else if constexpr (k == Kind::Uint) {
    return v.OnUint(x);
  } else if constexpr (k == Kind::Uint8) {
    return v.OnUint8(x);
  } else if constexpr (k == Kind::Uint16) {
    return v.OnUint16(x);
  } else if constexpr (k == Kind::Uint32) {
    return v.OnUint32(x);
  } else if constexpr (k == Kind::Uint64) {
    return v.OnUint64(x);
  } else if constexpr (k == Kind::Float32) {
    return v.OnFloat32(x);
  } else if constexpr (k == Kind::Float64) {
    return v.OnFloat64(x);
  } else {
    static_assert(k == Kind::String);
    return v.OnString(static_cast<const std::string&>(x));
  }
}

template <class S>
Status EmitTypedSeq(ExtVisitor& v, const std::vector<S>& xs, bool bytes) {
  if constexpr (std::is_same_v<S, bool>) {
    // std::vector<bool> has no contiguous storage.
    std::unique_ptr<bool[]> tmp(new bool[xs.size()]);
    for (std::size_t i = 0; i < xs.size(); ++i) tmp[i] = xs[i];
    return v.OnBoolArray(std::span<const bool>(tmp.get(), xs.size()));
  } else {
    const std::span<const S> s(xs.data(), xs.size());
    if constexpr (std::is_same_v<S, std::string>) return v.OnStringArray(s);
    else if constexpr (std::is_same_v<S, std::int8_t>) return v.OnInt8Array(s);
    else if constexpr (std::is_same_v<S, std::int16_t>) return v.OnInt16Array(s);
    else if constexpr (std::is_same_v<S, std::int32_t>) return v.OnInt32Array(s);
    else if constexpr (std::is_same_v<S, std::int64_t>) return v.OnInt64Array(s);
    else if constexpr (std::is_same_v<S, Int>) return v.OnIntArray(s);
    else if constexpr (std::is_same_v<S, std::uint8_t>) return bytes ? v.OnBytes(s) : v.OnUint8Array(s);
    else if constexpr (std::is_same_v<S, std::uint16_t>) return v.OnUint16Array(s);
    else if constexpr (std::is_same_v<S, std::uint32_t>) return v.OnUint32Array(s);
    else if constexpr (std::is_same_v<S, std::uint64_t>) return v.OnUint64Array(s);
    else if constexpr (std::is_same_v<S, Uint>) return v.OnUintArray(s);
    else if constexpr (std::is_same_v<S, float>) return v.OnFloat32Array(s);
    else return v.OnFloat64Array(s);
  }
}

template <class S>
Status EmitTypedMap(ExtVisitor& v, const ObjectOf<S>& m) {
  if constexpr (std::is_same_v<S, bool>) return v.OnBoolObject(m);
  else if constexpr (std::is_same_v<S, std::string>) return v.OnStringObject(m);
  else if constexpr (std::is_same_v<S, std::int8_t>) return v.OnInt8Object(m);
  else if constexpr (std::is_same_v<S, std::int16_t>) return v.OnInt16Object(m);
  else if constexpr (std::is_same_v<S, std::int32_t>) return v.OnInt32Object(m);
  else if constexpr (std::is_same_v<S, std::int64_t>) return v.OnInt64Object(m);
  else if constexpr (std::is_same_v<S, Int>) return v.OnIntObject(m);
  else if constexpr (std::is_same_v<S, std::uint8_t>) return v.OnUint8Object(m);
  else if constexpr (std::is_same_v<S, std::uint16_t>) return v.OnUint16Object(m);
  else if constexpr (std::is_same_v<S, std::uint32_t>) return v.OnUint32Object(m);
  else if constexpr (std::is_same_v<S, std::uint64_t>) return v.OnUint64Object(m);
  else if constexpr (std::is_same_v<S, Uint>) return v.OnUintObject(m);
  else if constexpr (std::is_same_v<S, float>) return v.OnFloat32Object(m);
  else return v.OnFloat64Object(m);
}

// The element hint a list or map of an exact element type starts with.
constexpr BaseType ElemHint(base::Type t) {
  switch (t) {
    case base::Type::kAny: return BaseType::AnyType;
    case base::Type::kBool: return BaseType::BoolType;
    case base::Type::kString: return BaseType::StringType;
    case base::Type::kUint: return BaseType::UintType;
    case base::Type::kUint8: return BaseType::Uint8Type;
    case base::Type::kUint16: return BaseType::Uint16Type;
    case base::Type::kUint32: return BaseType::Uint32Type;
    case base::Type::kUint64: return BaseType::Uint64Type;
    case base::Type::kInt: return BaseType::IntType;
    case base::Type::kInt8: return BaseType::Int8Type;
    case base::Type::kInt16: return BaseType::Int16Type;
    case base::Type::kInt32: return BaseType::Int32Type;
    case base::Type::kInt64: return BaseType::Int64Type;
    case base::Type::kFloat32: return BaseType::Float32Type;
    case base::Type::kFloat64: return BaseType::Float64Type;
  }
  return BaseType::AnyType;
}

// The direct folders of the built-in table (value route).
template <Builtin T>
Status FoldDirect(FoldContext& ctx, const T& v) {
  ExtVisitor& vis = *ctx.visitor;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return vis.OnNil();
  } else if constexpr (Scalar14<T>) {
    return EmitScalar(vis, v);
  } else if constexpr (std::is_same_v<T, base::ValueList>) {
    const FoldLevel level(ctx);
    if (level.TooDeep()) return base::Unexpected(ErrNestingTooDeep());
    if (auto st = vis.OnArrayStart(static_cast<std::int64_t>(v.size()), ElemHint(v.elem_type())); !st) return st;
    for (const auto& e : v) {
      if (auto st = FoldValue(ctx, e); !st) return st;
    }
    return vis.OnArrayFinished();
  } else if constexpr (std::is_same_v<T, base::ValueMap>) {
    const FoldLevel level(ctx);
    if (level.TooDeep()) return base::Unexpected(ErrNestingTooDeep());
    if (auto st = vis.OnObjectStart(static_cast<std::int64_t>(v.size()), ElemHint(v.elem_type())); !st) return st;
    for (const auto& [k, e] : v) {
      if (auto st = vis.OnKeyRef(k); !st) return st;
      if (auto st = FoldValue(ctx, e); !st) return st;
    }
    return vis.OnObjectFinished();
  } else if constexpr (TypedSeq<T>::value) {
    return EmitTypedSeq(vis, v, true);
  } else {
    return EmitTypedMap(vis, v);
  }
}

// Folds what a dynamic value holds, through the value route (FoldValue) or
// the type route (FoldAnyReflect).
template <bool kTypeRoute>
Status FoldHeldGeneral(FoldContext& ctx, const base::Value& v) {
  const auto go = [&ctx](const auto& x) -> Status {
    if constexpr (kTypeRoute) {
      return FoldAnyReflect(ctx, x);
    } else {
      return FoldValue(ctx, x);
    }
  };
  switch (v.kind()) {
    case base::Kind::kNull: return ctx.visitor->OnNil();
    case base::Kind::kBool: return go(*v.IfBool());
    case base::Kind::kInt: return go(*v.IfInt());
    case base::Kind::kUint: return go(*v.IfUint());
    case base::Kind::kFloat: return go(*v.IfFloat());
    case base::Kind::kString: {
      // Fold functions of texts take a std::string.
      const std::string s(v.AsString());
      return go(s);
    }
    case base::Kind::kList: return go(*v.IfList());
    case base::Kind::kMap: return go(*v.IfMap());
    case base::Kind::kTime: {
      const base::Timestamp t = v.AsTime();
      return go(t);
    }
    case base::Kind::kObject: return go(*v.AsObject());
  }
  return base::Unexpected(ErrUnsupported());
}

// The value route of a dynamic value when ctx.plain_values holds: the events
// FoldValue gives for each kind, emitted without looking for fold functions;
// time stamps and objects go the general way.
Status FoldPlain(FoldContext& ctx, const base::Value& v);
Status FoldPlainMap(FoldContext& ctx, const base::ValueMap& m);

}  // namespace detail

// What frozen maps came out as, for a visitor that can write the bytes again
// (SpliceVisitor): a frozen map never changes, and one held here is not freed
// and its address not reused, so the next fold of it writes its bytes whole.
// One slot per address hash.
class SpliceCache {
 public:
  static constexpr unsigned kSlotBits = 7;
  // Larger maps are folded every time.
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 10;

  explicit SpliceCache(SpliceVisitor& w) : w_(w), settings_(w.Settings()) {}
  Status Fold(FoldContext& ctx, const base::Value& v, const base::ValueMap& m);

 private:
  struct Slot {
    const void* seen = nullptr;  // the last map met here, not held
    bool never = false;          // seen can't be kept
    base::Ref<base::ValueMap> held;
    std::uint32_t depth = 0;  // the levels held opens
    std::string text;
  };
  SpliceVisitor& w_;
  std::uint64_t settings_;
  std::unique_ptr<Slot[]> slots_;  // made at the first frozen map
};

namespace detail {

template <bool kTypeRoute>
Status FoldHeld(FoldContext& ctx, const base::Value& v) {
  if constexpr (!kTypeRoute) {
    if (ctx.plain_values) return FoldPlain(ctx, v);
  }
  return FoldHeldGeneral<kTypeRoute>(ctx, v);
}

}  // namespace detail

// The value route: user fold functions first, then the built-in table, the
// type's own Fold, the structural twin of declared containers, and finally
// the type route.
template <class T>
Status FoldValue(FoldContext& ctx, const T& v) {
  if constexpr (std::is_same_v<T, base::Value>) {
    return detail::FoldHeld<false>(ctx, v);
  } else {
    if (const ReFolder* u = ctx.User(TypeOf<T>())) return u->Fold(ctx, &v);
    if constexpr (Builtin<T>) {
      return detail::FoldDirect(ctx, v);
    } else if constexpr (ConstFolder<T>) {
      return v.Fold(*ctx.visitor);
    } else if constexpr (DeclaredContainer<T> && Builtin<TwinOf<T>>) {
      return detail::FoldDirect(ctx, TwinView(v));
    } else {
      return FoldAnyReflect(ctx, v);
    }
  }
}

template <class T>
Status FoldAnyReflect(FoldContext& ctx, const T& v) {
  auto f = GetReflectFold<T>(ctx);
  if (!f) return base::Unexpected(f.error());
  return (*f)->Fold(ctx, &v);
}

// ---------------------------------------------------------------------------
// Folders of the type route.

namespace detail {

template <class T>
class ScalarFolder final : public ReFolder {
 public:
  Status Fold(FoldContext& ctx, const void* v) const override { return EmitScalar(*ctx.visitor, *AsConst<T>(v)); }
};

// Typed sequences and maps of the 14 scalars; bytes go out as OnUint8Array.
template <class T>
class TypedFolder final : public ReFolder {
 public:
  Status Fold(FoldContext& ctx, const void* v) const override {
    if constexpr (TypedSeq<T>::value) {
      return EmitTypedSeq(*ctx.visitor, *AsConst<T>(v), false);
    } else {
      return EmitTypedMap(*ctx.visitor, *AsConst<T>(v));
    }
  }
};

template <class T>
class FolderIfc final : public ReFolder {
 public:
  Status Fold(FoldContext& ctx, const void* v) const override {
    if constexpr (ConstFolder<T>) {
      return AsConst<T>(v)->Fold(*ctx.visitor);
    } else {
      T copy = *AsConst<T>(v);
      return copy.Fold(*ctx.visitor);
    }
  }
};

// Follows all pointer levels; returns null at the first null one.
template <class P>
const BaseOf<P>* Deref(const P& p) {
  if constexpr (PointerLike<P>) {
    if (!p) return nullptr;
    return Deref(*p);
  } else {
    return &p;
  }
}

template <class T>
class PointerFolder final : public ReFolder {
 public:
  explicit PointerFolder(const ReFolder* base) : base_(base) {}
  Status Fold(FoldContext& ctx, const void* v) const override {
    const auto* p = Deref(*AsConst<T>(v));
    if (p == nullptr) return ctx.visitor->OnNil();
    return base_->Fold(ctx, p);
  }

 private:
  const ReFolder* base_;
};

template <class C>
const auto& ContainerView(const C& c) {
  if constexpr (DeclaredContainer<C>) return TwinView(c);
  else return c;
}

template <class T>
class SliceFolder final : public ReFolder {
 public:
  explicit SliceFolder(const ReFolder* elem) : elem_(elem) {}
  Status Fold(FoldContext& ctx, const void* v) const override {
    const FoldLevel level(ctx);
    if (level.TooDeep()) return base::Unexpected(ErrNestingTooDeep());
    const auto& c = ContainerView(*AsConst<T>(v));
    if (auto st = ctx.visitor->OnArrayStart(static_cast<std::int64_t>(c.size()), BaseType::AnyType); !st) return st;
    for (const auto& e : c) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c)>, std::vector<bool>>) {
        const bool b = e;
        if (auto st = elem_->Fold(ctx, &b); !st) return st;
      } else {
        if (auto st = elem_->Fold(ctx, &e); !st) return st;
      }
    }
    return ctx.visitor->OnArrayFinished();
  }

 private:
  const ReFolder* elem_;
};

// Emits OnKey and the value per entry, without object start or end: the
// value form wraps it, an inline map goes straight into the enclosing object.
template <class T>
class PairsFolder final : public ReFolder {
 public:
  using M = std::remove_cvref_t<decltype(ContainerView(std::declval<const T&>()))>;
  using E = typename M::mapped_type;
  explicit PairsFolder(const ReFolder* elem) : elem_(elem) {}
  Status Fold(FoldContext& ctx, const void* v) const override {
    const M& m = ContainerView(*AsConst<T>(v));
    for (const auto& [k, e] : m) {
      // Keys of dynamic maps go out as the bytes they hold.
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(k)>, base::Key>) {
        if (auto st = ctx.visitor->OnKeyRef(k.view()); !st) return st;
      } else {
        if (auto st = ctx.visitor->OnKey(static_cast<const std::string&>(k)); !st) return st;
      }
      Status st;
      if constexpr (std::is_same_v<E, base::Value>) {
        st = FoldValue(ctx, e);
      } else if constexpr (Scalar14<E>) {
        st = EmitScalar(*ctx.visitor, e, true);
      } else {
        st = elem_->Fold(ctx, &e);
      }
      if (!st) return st;
    }
    return {};
  }
  std::size_t Size(const void* v) const { return ContainerView(*AsConst<T>(v)).size(); }

 private:
  const ReFolder* elem_;
};

template <class T>
class MapFolder final : public ReFolder {
 public:
  explicit MapFolder(const PairsFolder<T>* pairs) : pairs_(pairs) {}
  Status Fold(FoldContext& ctx, const void* v) const override {
    const FoldLevel level(ctx);
    if (level.TooDeep()) return base::Unexpected(ErrNestingTooDeep());
    const auto n = static_cast<std::int64_t>(pairs_->Size(v));
    if (auto st = ctx.visitor->OnObjectStart(n, BaseType::AnyType); !st) return st;
    if (auto st = pairs_->Fold(ctx, v); !st) return st;
    return ctx.visitor->OnObjectFinished();
  }

 private:
  const PairsFolder<T>* pairs_;
};

class DynamicFolder final : public ReFolder {
 public:
  Status Fold(FoldContext& ctx, const void* v) const override {
    return FoldHeld<true>(ctx, *AsConst<base::Value>(v));
  }
};

// A time stamp without a fold function of its own: its UTC text.
class TimestampFolder final : public ReFolder {
 public:
  Status Fold(FoldContext& ctx, const void* v) const override {
    return ctx.visitor->OnString(base::FormatUTCMillis(*AsConst<base::Timestamp>(v)));
  }
};

// A number held as its text (a JSON literal): as that text to a writer that
// takes it, else as the number it reads as, or as the text when no number
// holds it (1e999).
Status FoldNumberText(FoldContext& ctx, std::string_view literal);

// Whether text is one JSON number.
bool IsNumberLiteral(std::string_view text);

// An opaque event value folds as its text form, when it has one; one whose
// JSON form is a number folds as that number.
class ObjectFolder final : public ReFolder {
 public:
  Status Fold(FoldContext& ctx, const void* v) const override {
    const base::Object* o = AsConst<base::Object>(v);
    const auto text = o->Text();
    if (!text) return base::Unexpected(ErrUnsupported());
    // The JSON form is asked for only when the text looks like a number:
    // some objects build it at a cost.
    if (IsNumberLiteral(*text) && o->Json() == text) return FoldNumberText(ctx, *text);
    return ctx.visitor->OnString(*text);
  }
};

// Stands in the cache while a type's folder is built, so that a type
// containing itself finds a folder.
class ForwardFolder final : public ReFolder {
 public:
  Status Fold(FoldContext& ctx, const void* v) const override {
    if (target_ != nullptr) return target_->Fold(ctx, v);
    if (err_) return base::Unexpected(*err_);
    return base::Unexpected(ErrUnsupported());
  }
  void Resolve(const ReFolder* t) { target_ = t; }
  void Fail(base::Error e) { err_ = std::move(e); }

 private:
  const ReFolder* target_ = nullptr;
  std::optional<base::Error> err_;
};

// Folds a value's object into the enclosing one.
template <class B>
class EmbedFolder final : public ReFolder {
 public:
  explicit EmbedFolder(const ReFolder* inner) : inner_(inner), ext_(EnsureExtVisitor(expect_)) {}
  Status Fold(FoldContext& ctx, const void* v) const override {
    if constexpr (std::is_same_v<B, base::Value>) {
      if (AsConst<base::Value>(v)->IsNull()) return {};
    }
    expect_.SetActive(ctx.visitor);
    FoldContext sub{ext_.get(), ctx.user, ctx.reg, ctx.plain_values, ctx.depth};
    Status st = inner_->Fold(sub, v);
    if (st && !expect_.Done()) st = base::Unexpected(ErrExpectedObjectClose());
    expect_.SetActive(nullptr);
    return st;
  }

 private:
  const ReFolder* inner_;
  mutable visitors::ExpectObjVisitor expect_;
  ExtHandle ext_;
};

// Inline field through pointers: a null pointer at any level adds nothing.
template <class F>
class InlinePointerFolder final : public ReFolder {
 public:
  explicit InlinePointerFolder(const ReFolder* base) : base_(base) {}
  Status Fold(FoldContext& ctx, const void* v) const override {
    const auto* p = Deref(*AsConst<F>(v));
    if (p == nullptr) return {};
    return base_->Fold(ctx, p);
  }

 private:
  const ReFolder* base_;
};

// Emptiness of an omit-empty field: the value to fold, or null when empty.
template <class M>
constexpr bool HasEmptySteps() {
  constexpr Kind k = KindOf<M>();
  return PointerLike<M> || k == Kind::String || k == Kind::Array || k == Kind::Slice || k == Kind::Map ||
         k == Kind::Interface || ConstIsZeroer<M> || PtrIsZeroer<M>;
}

template <class B>
bool IsEmptyBase(const B& v) {
  constexpr Kind k = KindOf<B>();
  if constexpr (k == Kind::String || k == Kind::Slice || k == Kind::Map) {
    return ContainerView(v).size() == 0;
  } else if constexpr (k == Kind::Array) {
    return std::tuple_size_v<TwinOf<B>> == 0;
  } else if constexpr (k == Kind::Interface) {
    switch (v.kind()) {
      case base::Kind::kNull: return true;
      case base::Kind::kString: return v.IfString()->empty();
      case base::Kind::kList: return v.IfList()->empty();
      case base::Kind::kMap: return v.IfMap()->empty();
      default: return false;
    }
  } else if constexpr (ConstIsZeroer<B>) {
    return v.IsZero();
  } else if constexpr (PtrIsZeroer<B>) {
    B copy = v;
    return copy.IsZero();
  } else {
    return false;
  }
}

template <class M>
const BaseOf<M>* ResolveNonEmpty(const M& v) {
  const auto* p = Deref(v);
  if (p == nullptr || IsEmptyBase(*p)) return nullptr;
  return p;
}

class FieldFold {
 public:
  virtual ~FieldFold() = default;
  virtual Status Fold(FoldContext& ctx, const void* rec) const = 0;
};

template <class R, class C, class M>
class PlainFieldFold final : public FieldFold {
 public:
  PlainFieldFold(std::string key, M C::*mem, const ReFolder* f) : key_(std::move(key)), mem_(mem), f_(f) {}
  Status Fold(FoldContext& ctx, const void* rec) const override {
    if (auto st = ctx.visitor->OnKey(key_); !st) return st;
    return f_->Fold(ctx, &(AsConst<R>(rec)->*mem_));
  }

 private:
  std::string key_;
  M C::*mem_;
  const ReFolder* f_;
};

template <class R, class C, class M>
class OmitEmptyFieldFold final : public FieldFold {
 public:
  OmitEmptyFieldFold(std::string key, M C::*mem, const ReFolder* f) : key_(std::move(key)), mem_(mem), f_(f) {}
  Status Fold(FoldContext& ctx, const void* rec) const override {
    const auto* p = ResolveNonEmpty(AsConst<R>(rec)->*mem_);
    if (p == nullptr) return {};
    if (auto st = ctx.visitor->OnKey(key_); !st) return st;
    return f_->Fold(ctx, p);
  }

 private:
  std::string key_;
  M C::*mem_;
  const ReFolder* f_;
};

template <class R, class C, class M>
class InlineFieldFold final : public FieldFold {
 public:
  InlineFieldFold(M C::*mem, const ReFolder* f) : mem_(mem), f_(f) {}
  Status Fold(FoldContext& ctx, const void* rec) const override {
    return f_->Fold(ctx, &(AsConst<R>(rec)->*mem_));
  }

 private:
  M C::*mem_;
  const ReFolder* f_;
};

template <class R>
class RecordFolder final : public ReFolder {
 public:
  RecordFolder(std::vector<std::unique_ptr<FieldFold>> fields, bool inl, std::int64_t announced)
      : fields_(std::move(fields)), inline_(inl), announced_(announced) {}
  Status Fold(FoldContext& ctx, const void* v) const override {
    // Types that hold themselves through pointers nest as deep as the data.
    const FoldLevel level(ctx);
    if (level.TooDeep()) return base::Unexpected(ErrNestingTooDeep());
    if (!inline_) {
      if (auto st = ctx.visitor->OnObjectStart(announced_, BaseType::AnyType); !st) return st;
    }
    for (const auto& f : fields_) {
      if (auto st = f->Fold(ctx, v); !st) return st;
    }
    if (!inline_) return ctx.visitor->OnObjectFinished();
    return {};
  }

 private:
  std::vector<std::unique_ptr<FieldFold>> fields_;
  bool inline_;
  std::int64_t announced_;
};

// Looks a folder up in the cache or builds it, with a stand-in entered first.
template <class Build>
base::Result<const ReFolder*> Cached(FoldContext& ctx, const TypeInfo& t, bool inl, Build&& build) {
  if (const ReFolder* f = ctx.reg->Find(t, inl)) return f;
  auto* fwd = ctx.reg->Own(std::make_unique<ForwardFolder>());
  ctx.reg->Put(t, inl, fwd);
  base::Result<const ReFolder*> built = build();
  if (!built) {
    ctx.reg->Erase(t, inl);
    fwd->Fail(built.error());
    return built;
  }
  fwd->Resolve(*built);
  ctx.reg->Put(t, inl, *built);
  return built;
}

template <class B>
base::Result<const ReFolder*> BuildInlineBase(FoldContext& ctx);

// The folder of an inline field of type F.
template <class F>
base::Result<const ReFolder*> GetInlineFold(FoldContext& ctx) {
  if constexpr (BaseTypeOf<F>::levels == 0) {
    return Cached(ctx, TypeOf<F>(), true, [&ctx] { return BuildInlineBase<F>(ctx); });
  } else {
    return Cached(ctx, TypeOf<F>(), true, [&ctx]() -> base::Result<const ReFolder*> {
      auto base = GetInlineFold<BaseOf<F>>(ctx);
      if (!base) return base;
      return ctx.reg->Own(std::make_unique<InlinePointerFolder<F>>(*base));
    });
  }
}

template <class R>
base::Result<const ReFolder*> BuildRecord(FoldContext& ctx, bool inl) {
  std::vector<std::unique_ptr<FieldFold>> folds;
  bool unknown_length = false;
  std::optional<base::Error> err;
  const auto one = [&]<class D>(const D& d) -> bool {
    using C = typename D::Class;
    using M = typename D::Member;
    if (!IsExportedName(d.name)) return true;
    const ParsedTag tag = ParseTags(d.wire);
    if (tag.opts.squash && tag.opts.omit_empty) {
      err = ErrInlineAndOmitEmpty();
      return false;
    }
    if (tag.opts.omit) return true;
    if (tag.opts.squash) {
      auto f = GetInlineFold<M>(ctx);
      if (!f) {
        err = f.error();
        return false;
      }
      unknown_length = true;
      folds.push_back(std::make_unique<InlineFieldFold<R, C, M>>(d.member, *f));
      return true;
    }
    std::string key = FieldKey(d.name, tag.name);
    if (tag.opts.omit_empty && HasEmptySteps<M>()) {
      auto f = GetReflectFold<BaseOf<M>>(ctx);
      if (!f) {
        err = f.error();
        return false;
      }
      unknown_length = true;
      folds.push_back(std::make_unique<OmitEmptyFieldFold<R, C, M>>(std::move(key), d.member, *f));
      return true;
    }
    auto f = GetReflectFold<M>(ctx);
    if (!f) {
      err = f.error();
      return false;
    }
    folds.push_back(std::make_unique<PlainFieldFold<R, C, M>>(std::move(key), d.member, *f));
    return true;
  };
  constexpr auto fields = R::Fields();
  std::apply([&](const auto&... d) { (one(d) && ...); }, fields);
  if (err) return base::Unexpected(*err);
  const std::int64_t announced = unknown_length ? -1 : static_cast<std::int64_t>(folds.size());
  return ctx.reg->Own(std::make_unique<RecordFolder<R>>(std::move(folds), inl, announced));
}

template <class M>
base::Result<const ReFolder*> BuildPairs(FoldContext& ctx) {
  using Map = std::remove_cvref_t<decltype(ContainerView(std::declval<const M&>()))>;
  using K = typename Map::key_type;
  using E = typename Map::mapped_type;
  if constexpr (KindOf<K>() != Kind::String) {
    return base::Unexpected(ErrMapRequiresStringKey());
  } else {
    const ReFolder* elem = nullptr;
    if constexpr (!std::is_same_v<E, base::Value> && !Scalar14<E>) {
      auto f = GetReflectFold<E>(ctx);
      if (!f) return f;
      elem = *f;
    }
    return ctx.reg->Own(std::make_unique<PairsFolder<M>>(elem));
  }
}

template <class B>
base::Result<const ReFolder*> BuildInlineBase(FoldContext& ctx) {
  constexpr Kind k = KindOf<B>();
  if (const ReFolder* u = ctx.User(TypeOf<B>())) {
    return ctx.reg->Own(std::make_unique<EmbedFolder<B>>(u));
  }
  if constexpr (ConstFolder<B> || PtrFolder<B>) {
    const ReFolder* f = ctx.reg->Own(std::make_unique<FolderIfc<B>>());
    return ctx.reg->Own(std::make_unique<EmbedFolder<B>>(f));
  } else if constexpr (k == Kind::Interface) {
    const ReFolder* f = ctx.reg->Own(std::make_unique<DynamicFolder>());
    return ctx.reg->Own(std::make_unique<EmbedFolder<B>>(f));
  } else if constexpr (k == Kind::Map) {
    return BuildPairs<B>(ctx);
  } else if constexpr (k == Kind::Struct) {
    return BuildRecord<B>(ctx, true);
  } else {
    return base::Unexpected(ErrSquashNeedObject());
  }
}

// Builds the type-route folder of T.
template <class T>
base::Result<const ReFolder*> BuildReflectFold(FoldContext& ctx) {
  constexpr Kind k = KindOf<T>();
  TypeFoldRegistry& reg = *ctx.reg;
  if constexpr (Scalar14<T>) {
    return reg.Own(std::make_unique<ScalarFolder<T>>());
  } else if constexpr (TypedSeq<T>::value || TypedMap<T>::value) {
    return reg.Own(std::make_unique<TypedFolder<T>>());
  } else if constexpr (ConstFolder<T> || PtrFolder<T>) {
    return reg.Own(std::make_unique<FolderIfc<T>>());
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    return reg.Own(std::make_unique<TimestampFolder>());
  } else if constexpr (std::is_same_v<T, base::Object>) {
    return reg.Own(std::make_unique<ObjectFolder>());
  } else if constexpr (k == Kind::Array || k == Kind::Slice) {
    auto e = GetReflectFold<typename TwinOf<T>::value_type>(ctx);
    if (!e) return e;
    return reg.Own(std::make_unique<SliceFolder<T>>(*e));
  } else if constexpr (k == Kind::Interface) {
    return reg.Own(std::make_unique<DynamicFolder>());
  } else if constexpr (k == Kind::Map) {
    if constexpr (KindOf<typename TwinOf<T>::key_type>() != Kind::String) {
      return base::Unexpected(ErrMapRequiresStringKey());
    } else {
      auto pairs = BuildPairs<T>(ctx);
      if (!pairs) return pairs;
      return reg.Own(std::make_unique<MapFolder<T>>(static_cast<const PairsFolder<T>*>(*pairs)));
    }
  } else if constexpr (k == Kind::Pointer) {
    auto b = GetReflectFold<BaseOf<T>>(ctx);
    if (!b) return b;
    return reg.Own(std::make_unique<PointerFolder<T>>(*b));
  } else if constexpr (k == Kind::Struct) {
    return BuildRecord<T>(ctx, false);
  } else if constexpr (k == Kind::Bool || k == Kind::String || (k >= Kind::Int && k <= Kind::Uint64) ||
                       k == Kind::Float32 || k == Kind::Float64) {
    return reg.Own(std::make_unique<ScalarFolder<T>>());
  } else {
    return base::Unexpected(ErrUnsupported());
  }
}

template <class T, class F>
Status UserValueFolder<T, F>::Fold(FoldContext& ctx, const void* v) const {
  using P = std::tuple_element_t<0, typename FnTraits<std::decay_t<F>>::Args>;
  return f_(const_cast<P>(AsConst<T>(v)), *ctx.visitor);
}

template <class T, class P, class F>
Status UserPtrFolder<T, P, F>::Fold(FoldContext& ctx, const void* v) const {
  using Q = std::tuple_element_t<0, typename FnTraits<std::decay_t<F>>::Args>;
  return f_(const_cast<Q>(*AsConst<P>(v)), *ctx.visitor);
}

}  // namespace detail

template <class T>
base::Result<const ReFolder*> GetReflectFold(FoldContext& ctx) {
  return detail::Cached(ctx, TypeOf<T>(), false, [&ctx] { return detail::BuildReflectFold<T>(ctx); });
}

// ---------------------------------------------------------------------------

// The folder: made once for one visitor, folds values one after another.
class Iterator {
 public:
  Iterator(Iterator&&) noexcept = default;
  Iterator& operator=(Iterator&&) noexcept = default;

  template <class T>
  Status Fold(const T& v) {
    return FoldValue(ctx_, v);
  }
  Status Fold(std::nullptr_t) { return ctx_.visitor->OnNil(); }

  // The number of cached folders, for tests of the cache.
  std::size_t CachedFolders() const { return state_->reg.size(); }

 private:
  friend base::Result<Iterator> NewIteratorWith(Visitor& v, std::vector<FoldOption> opts);
  struct State {
    ExtHandle ext;
    UserRegistry user;
    TypeFoldRegistry reg;
    std::unique_ptr<SpliceCache> splice;
  };
  Iterator() = default;
  std::unique_ptr<State> state_;
  FoldContext ctx_;
};

base::Result<Iterator> NewIteratorWith(Visitor& v, std::vector<FoldOption> opts);

template <class... Opts>
base::Result<Iterator> NewIterator(Visitor& v, Opts&&... opts) {
  return NewIteratorWith(v, std::vector<FoldOption>{FoldOption(std::forward<Opts>(opts))...});
}

}  // namespace shapewire::nativetype
