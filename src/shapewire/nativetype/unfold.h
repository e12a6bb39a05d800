#pragma once

// Unfolding: the Unfolder (engine.h) receives visitor events and writes the
// value they describe into a typed target. The 45 common targets (the 15
// element types, sequences and string-keyed maps of them) are served by the
// shared generated states (generated.h); other types by states built once
// per Unfolder from their compile-time descriptors: records, other
// sequences and maps, pointers, user unfold functions.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "shapewire/nativetype/engine.h"
#include "shapewire/nativetype/errors.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/generated.h"
#include "shapewire/nativetype/tags.h"
#include "shapewire/nativetype/types.h"
#include "shapewire/visitor.h"

namespace shapewire::nativetype {

// Shared states made once.
const EngineState& IgnoreState();

namespace detail {

class SeqStartState final : public ErrArrayStartState {
 public:
  Status OnArrayStart(Unfolder& u, std::int64_t, BaseType) const override {
    u.PopState();
    return {};
  }
};
const SeqStartState& SeqStart();

class ObjStartState final : public ErrObjectStartState {
 public:
  Status OnObjectStart(Unfolder& u, std::int64_t, BaseType) const override {
    u.PopState();
    return {};
  }
};
const ObjStartState& ObjStart();

// Forwards a value event to the state that start(u) makes current.
#define SW_FWD_VALUES(start)                                                                                      \
  Status OnBool(Unfolder& u, bool x) const override { return start(u).OnBool(u, x); }                           \
  Status OnByte(Unfolder& u, std::uint8_t x) const override { return start(u).OnByte(u, x); }                   \
  Status OnFloat32(Unfolder& u, float x) const override { return start(u).OnFloat32(u, x); }                    \
  Status OnFloat64(Unfolder& u, double x) const override { return start(u).OnFloat64(u, x); }                   \
  Status OnInt(Unfolder& u, Int x) const override { return start(u).OnInt(u, x); }                              \
  Status OnInt16(Unfolder& u, std::int16_t x) const override { return start(u).OnInt16(u, x); }                 \
  Status OnInt32(Unfolder& u, std::int32_t x) const override { return start(u).OnInt32(u, x); }                 \
  Status OnInt64(Unfolder& u, std::int64_t x) const override { return start(u).OnInt64(u, x); }                 \
  Status OnInt8(Unfolder& u, std::int8_t x) const override { return start(u).OnInt8(u, x); }                    \
  Status OnString(Unfolder& u, const std::string& x) const override { return start(u).OnString(u, x); }         \
  Status OnStringRef(Unfolder& u, std::string_view x) const override { return start(u).OnStringRef(u, x); }     \
  Status OnUint(Unfolder& u, Uint x) const override { return start(u).OnUint(u, x); }                           \
  Status OnUint16(Unfolder& u, std::uint16_t x) const override { return start(u).OnUint16(u, x); }              \
  Status OnUint32(Unfolder& u, std::uint32_t x) const override { return start(u).OnUint32(u, x); }              \
  Status OnUint64(Unfolder& u, std::uint64_t x) const override { return start(u).OnUint64(u, x); }              \
  Status OnUint8(Unfolder& u, std::uint8_t x) const override { return start(u).OnUint8(u, x); }                 \
  Status OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const override {                                  \
    return start(u).OnArrayStart(u, l, t);                                                                       \
  }                                                                                                              \
  Status OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const override {                                 \
    return start(u).OnObjectStart(u, l, t);                                                                      \
  }

// A sequence of a type without generated states: elements overwrite the
// slots in order, keeping what an element leaves out; the finish trims it.
template <class V>
class SeqState final : public ErrUnknownState, public UnfoldStarter {
 public:
  using E = typename V::value_type;
  explicit SeqState(const UnfoldStarter* elem) : elem_(elem) {}
  void Init(Unfolder& u, void* target) const override {
    u.PushState(this);
    u.PushIdx(0);
    u.PushPtr(target);
    u.PushState(&SeqStart());
  }
  Status OnArrayFinished(Unfolder& u) const override {
    static_cast<V*>(u.Ptr())->resize(static_cast<std::size_t>(u.Idx()));
    u.PopState();
    u.PopIdx();
    u.PopPtr();
    return {};
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }
  // A null leaves its slot as it was.
  Status OnNil(Unfolder& u) const override {
    Slot(u);
    return {};
  }
  SW_FWD_VALUES(Start)

 private:
  E* Slot(Unfolder& u) const {
    auto& v = *static_cast<V*>(u.Ptr());
    const auto i = static_cast<std::size_t>(u.Idx()++);
    if (i >= v.size()) v.emplace_back();
    return &v[i];
  }
  const EngineState& Start(Unfolder& u) const {
    elem_->Init(u, Slot(u));
    return u.Top();
  }
  const UnfoldStarter* elem_;
};

// A string-keyed map of a type without generated states: the key state and
// the value state take turns; each value starts from a fresh zero value.
template <class M>
class MapValueState;

template <class M>
class MapKeyState final : public ErrExpectKeyState {
 public:
  explicit MapKeyState(const MapValueState<M>* value) : value_(value) {}
  Status OnKey(Unfolder& u, const std::string& k) const override {
    u.PushKey(k);
    u.ReplaceState(value_);
    return {};
  }
  Status OnKeyRef(Unfolder& u, std::string_view k) const override {
    if (u.keys().enabled()) {
      u.PushKey(u.keys().Get(k));
    } else {
      u.PushKey(k);
    }
    u.ReplaceState(value_);
    return {};
  }
  Status OnObjectFinished(Unfolder& u) const override {
    u.PopState();
    u.PopPtr();
    return {};
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }

 private:
  const MapValueState<M>* value_;
};

template <class M>
class MapValueState final : public ErrUnknownState {
 public:
  using E = typename M::mapped_type;
  explicit MapValueState(const UnfoldStarter* elem) : elem_(elem), key_state_(this) {}
  const MapKeyState<M>* key_state() const { return &key_state_; }

  Status OnNil(Unfolder& u) const override {
    Slot(u);
    return {};
  }
  SW_FWD_VALUES(Start)
  Status OnKey(Unfolder&, const std::string&) const override { return base::Unexpected(ErrExpectedObjectValue()); }
  Status OnKeyRef(Unfolder&, std::string_view) const override { return base::Unexpected(ErrExpectedObjectValue()); }
  Status OnObjectFinished(Unfolder&) const override { return base::Unexpected(ErrExpectedObjectValue()); }

 private:
  // A fresh zero value under the pending key; the map turns back to its key
  // state, so the value's own states sit above it.
  E& Slot(Unfolder& u) const {
    auto& m = *static_cast<M*>(u.Ptr());
    E& e = m[u.Key()];
    u.PopKey();
    e = E{};
    u.ReplaceState(&key_state_);
    return e;
  }
  const EngineState& Start(Unfolder& u) const {
    elem_->Init(u, &Slot(u));
    return u.Top();
  }
  const UnfoldStarter* elem_;
  MapKeyState<M> key_state_;
};

template <class M>
class MapStarter final : public UnfoldStarter {
 public:
  explicit MapStarter(const UnfoldStarter* elem) : value_(elem) {}
  void Init(Unfolder& u, void* target) const override {
    u.PushState(value_.key_state());
    u.PushState(&ObjStart());
    u.PushPtr(target);
  }

 private:
  MapValueState<M> value_;
};

// A pointer: null resets it, a value gets a fresh pointee, whose states then
// take the pointer state's place.
template <class P>
class PtrState final : public ErrUnknownState, public UnfoldStarter {
 public:
  using E = PointeeOf<P>;
  explicit PtrState(const UnfoldStarter* elem) : elem_(elem) {}
  void Init(Unfolder& u, void* target) const override {
    u.PushState(this);
    u.PushPtr(target);
  }
  Status OnNil(Unfolder& u) const override {
    static_cast<P*>(u.Ptr())->reset();
    u.PopState();
    u.PopPtr();
    return {};
  }
  SW_FWD_VALUES(Start)

 private:
  const EngineState& Start(Unfolder& u) const {
    P& p = *static_cast<P*>(u.Ptr());
    E* fresh;
    if constexpr (std::is_same_v<P, std::optional<E>>) {
      fresh = &p.emplace();
    } else if constexpr (std::is_same_v<P, std::shared_ptr<E>>) {
      p = std::make_shared<E>();
      fresh = p.get();
    } else {
      p = std::make_unique<E>();
      fresh = p.get();
    }
    u.PopState();
    u.PopPtr();
    elem_->Init(u, fresh);
    return u.Top();
  }
  const UnfoldStarter* elem_;
};

#undef SW_FWD_VALUES

// A record: keys choose the field; unknown keys skip their value.
struct FieldUnfold {
  std::function<void*(void*)> access;
  const UnfoldStarter* start;
};
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using FieldTable = std::unordered_map<std::string, FieldUnfold, KeyHash, std::equal_to<>>;

template <class R>
class StructState final : public ErrExpectKeyState, public UnfoldStarter {
 public:
  using Fields = FieldTable;
  explicit StructState(Fields f) : fields_(std::move(f)) {}
  void Init(Unfolder& u, void* target) const override {
    u.PushState(this);
    u.PushPtr(target);
    u.PushState(&ObjStart());
  }
  Status OnKey(Unfolder& u, const std::string& k) const override { return OnKeyRef(u, k); }
  Status OnKeyRef(Unfolder& u, std::string_view k) const override {
    auto it = fields_.find(k);
    if (it == fields_.end()) {
      u.PushState(&IgnoreState());
      return {};
    }
    it->second.start->Init(u, it->second.access(u.Ptr()));
    return {};
  }
  Status OnObjectFinished(Unfolder& u) const override {
    u.PopState();
    u.PopPtr();
    return {};
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }

 private:
  Fields fields_;
};

template <class R>
Status CollectFields(Unfolder& u, FieldTable& out, std::function<void*(void*)> outer);

// Hands events to a user state; one per push, owned by its stack entry.
class UserStateAdapter final : public ErrUnknownState {
 public:
  explicit UserStateAdapter(std::shared_ptr<UnfoldState> s) : state_(std::move(s)) {}
  Status OnBool(Unfolder& u, bool v) const override;
  Status OnByte(Unfolder& u, std::uint8_t v) const override;
  Status OnFloat32(Unfolder& u, float v) const override;
  Status OnFloat64(Unfolder& u, double v) const override;
  Status OnInt(Unfolder& u, Int v) const override;
  Status OnInt16(Unfolder& u, std::int16_t v) const override;
  Status OnInt32(Unfolder& u, std::int32_t v) const override;
  Status OnInt64(Unfolder& u, std::int64_t v) const override;
  Status OnInt8(Unfolder& u, std::int8_t v) const override;
  Status OnString(Unfolder& u, const std::string& v) const override;
  Status OnStringRef(Unfolder& u, std::string_view v) const override;
  Status OnKey(Unfolder& u, const std::string& v) const override;
  Status OnKeyRef(Unfolder& u, std::string_view v) const override;
  Status OnUint(Unfolder& u, Uint v) const override;
  Status OnUint16(Unfolder& u, std::uint16_t v) const override;
  Status OnUint32(Unfolder& u, std::uint32_t v) const override;
  Status OnUint64(Unfolder& u, std::uint64_t v) const override;
  Status OnUint8(Unfolder& u, std::uint8_t v) const override;
  Status OnNil(Unfolder& u) const override;
  Status OnArrayFinished(Unfolder& u) const override;
  Status OnObjectFinished(Unfolder& u) const override;
  Status OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const override;
  Status OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const override;
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }

 private:
  // A state may end itself (Done) inside its event, which frees this
  // adapter: the call runs on a reference of its own.
  std::shared_ptr<UnfoldState> Held() const { return state_; }
  std::shared_ptr<UnfoldState> state_;
};

template <class T>
class ExpanderStarter final : public UnfoldStarter {
 public:
  void Init(Unfolder& u, void* target) const override { u.Push(static_cast<T*>(target)->Expand()); }
};

}  // namespace detail

template <class T>
base::Result<const UnfoldStarter*> Unfolder::StarterFor(bool with_user) {
  const TypeInfo& ti = TypeOf<T>();
  if (with_user && !user_.empty()) {
    if (auto it = user_.find(&ti); it != user_.end()) return it->second.get();
  }
  constexpr Kind k = KindOf<T>();
  if constexpr (IsCommonTarget<T>()) {
    return &CommonStarter<T>();
  } else if constexpr (!Expander<T> &&
                       (k == Kind::Bool || (k == Kind::String && std::is_base_of_v<std::string, T>) ||
                        (k >= Kind::Int && k <= Kind::Uint64) || k == Kind::Float32 || k == Kind::Float64)) {
    // A declared scalar type: the primitive state of its kind.
    return &DeclaredPrimitive<T>();
  } else {
    if (auto it = reg_.find(&ti); it != reg_.end()) return it->second.get();
    if (auto it = failed_.find(&ti); it != failed_.end()) return base::Unexpected(it->second);
    std::unique_ptr<UnfoldStarter> made;
    if constexpr (Expander<T>) {
      made = std::make_unique<detail::ExpanderStarter<T>>();
    } else if constexpr (k == Kind::Slice && Structural<T>) {
      auto e = StarterFor<typename T::value_type>(!kIsElement<typename T::value_type>);
      if (!e) return base::Unexpected(e.error());
      made = std::make_unique<detail::SeqState<T>>(*e);
    } else if constexpr (k == Kind::Map && Structural<T>) {
      if constexpr (KindOf<typename T::key_type>() != Kind::String) {
        return base::Unexpected(ErrMapRequiresStringKey());
      } else {
        auto e = StarterFor<typename T::mapped_type>(!kIsElement<typename T::mapped_type>);
        if (!e) return base::Unexpected(e.error());
        made = std::make_unique<detail::MapStarter<T>>(*e);
      }
    } else if constexpr (k == Kind::Pointer && !std::is_pointer_v<T>) {
      auto e = StarterFor<PointeeOf<T>>();
      if (!e) return base::Unexpected(e.error());
      made = std::make_unique<detail::PtrState<T>>(*e);
    } else if constexpr (k == Kind::Struct) {
      detail::FieldTable fields;
      if (auto st = detail::CollectFields<T>(*this, fields, [](void* p) { return p; }); !st) {
        failed_.emplace(&ti, st.error());
        return base::Unexpected(st.error());
      }
      made = std::make_unique<detail::StructState<T>>(std::move(fields));
    } else if constexpr (DeclaredContainer<T> && std::is_base_of_v<TwinOf<T>, T>) {
      // A declared container unfolds as its structural twin.
      auto twin = StarterFor<TwinOf<T>>();
      if (!twin) return base::Unexpected(twin.error());
      return *twin;
    } else {
      return base::Unexpected(ErrUnsupported());
    }
    const UnfoldStarter* p = made.get();
    reg_.emplace(&ti, std::move(made));
    return p;
  }
}

template <class T>
Status Unfolder::SetTarget(T* target) {
  static_assert(!std::is_const_v<T>, "unfolding needs a writable target");
  auto s = StarterFor<T>(!IsCommonTarget<T>());
  if (!s) return base::Unexpected(s.error());
  (*s)->Init(*this, target);
  return {};
}

namespace detail {

template <class R>
Status CollectFields(Unfolder& u, FieldTable& out, std::function<void*(void*)> outer) {
  std::optional<base::Error> err;
  const auto one = [&]<class D>(const D& d) -> bool {
    using M = typename D::Member;
    using C = typename D::Class;
    if (!IsExportedName(d.name)) return true;
    const ParsedTag tag = ParseTags(d.wire);
    if (tag.opts.omit) return true;
    const auto mem = d.member;
    std::function<void*(void*)> access = [outer, mem](void* p) -> void* {
      return &(static_cast<C*>(static_cast<R*>(outer(p)))->*mem);
    };
    if (tag.opts.squash) {
      if constexpr (KindOf<M>() == Kind::Struct) {
        if (auto st = CollectFields<M>(u, out, access); !st) {
          err = st.error();
          return false;
        }
        return true;
      } else {
        err = ErrSquashNeedObject();
        return false;
      }
    }
    std::string key = FieldKey(d.name, tag.name);
    if (out.count(key)) {
      err = base::Errorf("duplicate field name %v", key);
      return false;
    }
    auto s = u.StarterFor<M>();
    if (!s) {
      err = s.error();
      return false;
    }
    out.emplace(std::move(key), FieldUnfold{std::move(access), *s});
    return true;
  };
  constexpr auto fields = R::Fields();
  std::apply([&](const auto&... d) { (one(d) && ...); }, fields);
  if (err) return base::Unexpected(*err);
  return {};
}

template <class T, class F>
class UserStateStarter final : public UnfoldStarter {
 public:
  explicit UserStateStarter(F f) : f_(std::move(f)) {}
  void Init(Unfolder& u, void* target) const override { u.Push(f_(static_cast<T*>(target))); }

 private:
  F f_;
};

// Answers every event with one error and stays current; one per failed
// start.
class FailingState final : public EngineState {
 public:
  explicit FailingState(base::Error err) : err_(std::move(err)) {}
#define SW_FAIL(N, T, P, A) \
  Status On##N(Unfolder& SW_UNPAREN T) const override { return base::Unexpected(err_); }
  SHAPEWIRE_UNFOLD_EVENTS(SW_FAIL)
#undef SW_FAIL

 private:
  base::Error err_;
};

// Sits above the states of an intermediate value (the cell): passes every
// event to the cell's current state and, once the cell's value is complete,
// hands it to the processing function. One per value read.
template <class T, class I>
class ProcessingState final : public EngineState {
 public:
  using Process = std::function<Status(T*, I&)>;
  ProcessingState(std::size_t start_depth, void* target, std::shared_ptr<I> cell, Process process)
      : start_depth_(start_depth), target_(target), cell_(std::move(cell)), process_(std::move(process)) {}

#define SW_PASS(N, T2, P, A)                                        \
  Status On##N(Unfolder& u SW_UNPAREN P) const override {           \
    return Pass(u, [&](const EngineState& s) { return s.On##N(u SW_UNPAREN A); }); \
  }
  SHAPEWIRE_UNFOLD_EVENTS(SW_PASS)
#undef SW_PASS

 private:
  template <class Call>
  Status Pass(Unfolder& u, Call&& call) const {
    // This record lives in its stack entry: the entry is held here while the
    // cell's state runs, and put back while the value is incomplete.
    StateEntry self = u.PopState();
    if (auto st = call(u.Top()); !st) return st;
    if (u.Depth() > start_depth_) {
      u.PushEntry(std::move(self));
      return {};
    }
    return process_(static_cast<T*>(target_), *cell_);
  }
  std::size_t start_depth_;
  void* target_;
  std::shared_ptr<I> cell_;
  Process process_;
};

template <class T, class I, class F>
class ProcessingStarter final : public UnfoldStarter {
 public:
  explicit ProcessingStarter(F f) : f_(std::move(f)) {}
  void Init(Unfolder& u, void* target) const override {
    auto [cell, process] = f_(static_cast<T*>(target));
    auto s = u.StarterFor<I>(false);
    if (!s || !cell) {
      u.PushOwned(std::make_unique<FailingState>(s ? ErrNoUnfoldState() : s.error()));
      return;
    }
    const std::size_t depth = u.Depth();
    (*s)->Init(u, cell.get());
    u.PushOwned(std::make_unique<ProcessingState<T, I>>(depth, target, std::move(cell), std::move(process)));
  }

 private:
  F f_;
};

template <class R>
struct ProcessingShape : std::false_type {};
template <class I, class Fn>
struct ProcessingShape<std::pair<std::shared_ptr<I>, Fn>> : std::true_type {
  using Inter = I;
  using Process = Fn;
};

// The value types of primitive user functions: the scalar element types
// and enumerations over them.
template <class P>
constexpr bool IsUserPrimitive() {
  if constexpr (std::is_enum_v<P>) {
    return kIsElement<std::underlying_type_t<P>> && !std::is_same_v<std::underlying_type_t<P>, bool>;
  } else {
    return kIsElement<P> && !std::is_same_v<P, base::Value>;
  }
}

template <class P>
constexpr Elem UserElemOf() {
  if constexpr (std::is_enum_v<P>) {
    return kElemOf<std::underlying_type_t<P>>;
  } else {
    return kElemOf<P>;
  }
}

}  // namespace detail

// Registers user unfold functions: primitive ones f(T* target, P value) ->
// Status, P one of bool, string, the integer and float types or an
// enumeration over an integer type (it receives the value converted as that
// type); state ones f(T* target) -> std::shared_ptr<UnfoldState>; and
// processing ones
// f(T* target) -> std::pair<std::shared_ptr<I>, std::function<Status(T*, I&)>>,
// which unfold into an intermediate I and then process it into the target.
// Shapes that cannot work are refused when the program is compiled.
template <class... Fns>
UnfoldOption Unfolders(Fns... fns) {
  return [=](Unfolder& u) -> Status {
    const auto add = [&u]<class F>(F f) {
      using Tr = detail::FnTraits<std::decay_t<F>>;
      if constexpr (!Tr::is_fn) {
        static_assert(detail::kAlwaysFalse<F>, "function type required");
      } else if constexpr (Tr::arity == 1) {
        using Target = std::tuple_element_t<0, typename Tr::Args>;
        if constexpr (!std::is_pointer_v<Target>) {
          static_assert(detail::kAlwaysFalse<F>, "state unfolder target argument must be a pointer");
        } else if constexpr (std::is_same_v<typename Tr::Ret, std::shared_ptr<UnfoldState>>) {
          using T = std::remove_pointer_t<Target>;
          u.RegisterUser(TypeOf<T>(), std::make_unique<detail::UserStateStarter<T, F>>(f));
        } else if constexpr (detail::ProcessingShape<typename Tr::Ret>::value) {
          // Processing shape: an intermediate value to unfold into, and the
          // function that turns it into the target.
          using T = std::remove_pointer_t<Target>;
          using I = typename detail::ProcessingShape<typename Tr::Ret>::Inter;
          using Fn = typename detail::ProcessingShape<typename Tr::Ret>::Process;
          static_assert(std::is_same_v<Fn, std::function<Status(T*, I&)>>,
                        "processing function must accept the target pointer and the intermediate value and "
                        "return an error value");
          u.RegisterUser(TypeOf<T>(), std::make_unique<detail::ProcessingStarter<T, I, F>>(f));
        } else {
          static_assert(detail::kAlwaysFalse<F>, "function does not return UnfoldState type");
        }
      } else if constexpr (Tr::arity != 2) {
        static_assert(detail::kAlwaysFalse<F>, "invalid number of arguments in unfolder");
      } else {
        using Target = std::tuple_element_t<0, typename Tr::Args>;
        using P = std::remove_cvref_t<std::tuple_element_t<1, typename Tr::Args>>;
        if constexpr (!std::is_pointer_v<Target>) {
          static_assert(detail::kAlwaysFalse<F>, "unfolder target argument must be a pointer");
        } else if constexpr (!detail::IsUserPrimitive<P>()) {
          static_assert(detail::kAlwaysFalse<F>, "value argument is no supported primitive type");
        } else if constexpr (!std::is_same_v<typename Tr::Ret, Status>) {
          static_assert(detail::kAlwaysFalse<F>, "unfolder must return an error value");
        } else {
          using T = std::remove_pointer_t<Target>;
          constexpr Elem e = detail::UserElemOf<P>();
          // The stored form takes the target untyped and the value as the
          // element type; the cast back is to the function's own types.
          typename User<e>::Fn fn = [f](void* t, StorageOf<e> v) -> Status {
            if constexpr (std::is_enum_v<P>) {
              return f(static_cast<T*>(t), static_cast<P>(v));
            } else {
              return f(static_cast<T*>(t), std::move(v));
            }
          };
          u.RegisterUser(TypeOf<T>(), std::make_unique<User<e>>(std::move(fn)));
        }
      }
    };
    (add(fns), ...);
    (void)add;
    return {};
  };
}

}  // namespace shapewire::nativetype
