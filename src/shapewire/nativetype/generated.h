#pragma once

// The generated unfolder families: for each element type a primitive state
// (one value into a scalar), a sequence start and element state, a map start,
// key and value state, and a user-primitive state carrying a user function.
// Each family is one class template over the element type. Which of the 25
// events a state handles is decided by one predicate, Handles; a state
// overrides exactly those events and its base error state answers the rest.
// (Layers by event group rather than by event keep the number of classes,
// and of their type descriptions, small.)
// The shared instances hold nothing and serve every Unfolder at once.

#include <algorithm>
#include <functional>

#include "shapewire/nativetype/engine.h"

namespace shapewire::nativetype {

enum class StateKind : std::uint8_t { kArrStart, kArr, kMapStart, kMapKey, kMap, kPrimitive, kUser };

constexpr bool IsNumericEvent(Ev e) {
  switch (e) {
    case Ev::Byte: case Ev::Float32: case Ev::Float64: case Ev::Int: case Ev::Int16: case Ev::Int32:
    case Ev::Int64: case Ev::Int8: case Ev::Uint: case Ev::Uint16: case Ev::Uint32: case Ev::Uint64:
    case Ev::Uint8:
      return true;
    default:
      return false;
  }
}

// The one table of handled events.
constexpr bool Handles(StateKind k, ElemGroup g, Ev e) {
  switch (k) {
    case StateKind::kArrStart: return e == Ev::ArrayStart;
    case StateKind::kMapStart: return e == Ev::ObjectStart;
    case StateKind::kMapKey: return e == Ev::Key || e == Ev::KeyRef || e == Ev::ObjectFinished;
    default: break;
  }
  const bool any = g == ElemGroup::kAny;
  switch (e) {
    case Ev::Nil: return true;
    case Ev::Bool: return any || g == ElemGroup::kBool;
    case Ev::String: case Ev::StringRef: return any || g == ElemGroup::kString;
    case Ev::ArrayStart: case Ev::ObjectStart: case Ev::ChildArrayDone: case Ev::ChildObjectDone: return any;
    case Ev::ArrayFinished: return k == StateKind::kArr;
    case Ev::ObjectFinished: case Ev::Key: case Ev::KeyRef: return false;
    default: return IsNumericEvent(e) && (any || g == ElemGroup::kNumeric);
  }
}

constexpr std::size_t Rejected(StateKind k, ElemGroup g) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kEventCount; ++i) n += Handles(k, g, static_cast<Ev>(i)) ? 0 : 1;
  return n;
}

static_assert(Rejected(StateKind::kArrStart, ElemGroup::kAny) == 24);
static_assert(Rejected(StateKind::kMapStart, ElemGroup::kNumeric) == 24);
static_assert(Rejected(StateKind::kMapKey, ElemGroup::kString) == 22);
static_assert(Rejected(StateKind::kArr, ElemGroup::kAny) == 3);
static_assert(Rejected(StateKind::kArr, ElemGroup::kBool) == 22);
static_assert(Rejected(StateKind::kArr, ElemGroup::kString) == 21);
static_assert(Rejected(StateKind::kArr, ElemGroup::kNumeric) == 10);
static_assert(Rejected(StateKind::kMap, ElemGroup::kAny) == 4);
static_assert(Rejected(StateKind::kMap, ElemGroup::kBool) == 23);
static_assert(Rejected(StateKind::kMap, ElemGroup::kString) == 22);
static_assert(Rejected(StateKind::kMap, ElemGroup::kNumeric) == 11);
static_assert(Rejected(StateKind::kPrimitive, ElemGroup::kAny) == 4);
static_assert(Rejected(StateKind::kPrimitive, ElemGroup::kNumeric) == 11);
static_assert(Rejected(StateKind::kUser, ElemGroup::kBool) == 23);
static_assert(Rejected(StateKind::kUser, ElemGroup::kString) == 22);
static_assert(Rejected(StateKind::kUser, ElemGroup::kNumeric) == 11);

// The 25 events fall into ten groups whose events every state handles or
// rejects together; a state is built from one layer per group it handles,
// which overrides exactly that group's events.
enum class EvGroup : std::uint8_t {
  kNil, kBool, kString, kNumeric, kArrayOpen, kObjectOpen, kChildDone, kArrayEnd, kKey, kObjectEnd,
};
inline constexpr std::size_t kEvGroupCount = 10;

constexpr EvGroup GroupOf(Ev e) {
  switch (e) {
    case Ev::Nil: return EvGroup::kNil;
    case Ev::Bool: return EvGroup::kBool;
    case Ev::String: case Ev::StringRef: return EvGroup::kString;
    case Ev::ArrayStart: return EvGroup::kArrayOpen;
    case Ev::ObjectStart: return EvGroup::kObjectOpen;
    case Ev::ChildArrayDone: case Ev::ChildObjectDone: return EvGroup::kChildDone;
    case Ev::ArrayFinished: return EvGroup::kArrayEnd;
    case Ev::Key: case Ev::KeyRef: return EvGroup::kKey;
    case Ev::ObjectFinished: return EvGroup::kObjectEnd;
    default: return EvGroup::kNumeric;
  }
}

constexpr bool HandlesGroup(StateKind k, ElemGroup g, EvGroup grp) {
  for (std::size_t i = 0; i < kEventCount; ++i) {
    if (GroupOf(static_cast<Ev>(i)) == grp) return Handles(k, g, static_cast<Ev>(i));
  }
  return false;
}

constexpr bool GroupsAreUniform() {
  for (std::size_t k = 0; k <= static_cast<std::size_t>(StateKind::kUser); ++k) {
    for (std::size_t g = 0; g <= static_cast<std::size_t>(ElemGroup::kNumeric); ++g) {
      for (std::size_t i = 0; i < kEventCount; ++i) {
        const auto sk = static_cast<StateKind>(k);
        const auto eg = static_cast<ElemGroup>(g);
        const auto e = static_cast<Ev>(i);
        if (Handles(sk, eg, e) != HandlesGroup(sk, eg, GroupOf(e))) return false;
      }
    }
  }
  return true;
}
static_assert(GroupsAreUniform(), "a state handles every event of a group or none");

namespace detail {

#define SW_HANDLE(N, P, A)                                                              \
  Status On##N(Unfolder& u SW_UNPAREN P) const override {                               \
    return static_cast<const Impl&>(*this).template Handle<Ev::N>(u SW_UNPAREN A);      \
  }

template <EvGroup grp, class Impl, class Base>
struct Layer;
template <class Impl, class Base>
struct Layer<EvGroup::kNil, Impl, Base> : Base {
  SW_HANDLE(Nil, (), ())
};
template <class Impl, class Base>
struct Layer<EvGroup::kBool, Impl, Base> : Base {
  SW_HANDLE(Bool, (, bool v), (, v))
};
template <class Impl, class Base>
struct Layer<EvGroup::kString, Impl, Base> : Base {
  SW_HANDLE(String, (, const std::string& v), (, v))
  SW_HANDLE(StringRef, (, std::string_view v), (, v))
};
template <class Impl, class Base>
struct Layer<EvGroup::kNumeric, Impl, Base> : Base {
  SW_HANDLE(Byte, (, std::uint8_t v), (, v))
  SW_HANDLE(Float32, (, float v), (, v))
  SW_HANDLE(Float64, (, double v), (, v))
  SW_HANDLE(Int, (, Int v), (, v))
  SW_HANDLE(Int16, (, std::int16_t v), (, v))
  SW_HANDLE(Int32, (, std::int32_t v), (, v))
  SW_HANDLE(Int64, (, std::int64_t v), (, v))
  SW_HANDLE(Int8, (, std::int8_t v), (, v))
  SW_HANDLE(Uint, (, Uint v), (, v))
  SW_HANDLE(Uint16, (, std::uint16_t v), (, v))
  SW_HANDLE(Uint32, (, std::uint32_t v), (, v))
  SW_HANDLE(Uint64, (, std::uint64_t v), (, v))
  SW_HANDLE(Uint8, (, std::uint8_t v), (, v))
};
template <class Impl, class Base>
struct Layer<EvGroup::kArrayOpen, Impl, Base> : Base {
  SW_HANDLE(ArrayStart, (, std::int64_t len, BaseType t), (, len, t))
};
template <class Impl, class Base>
struct Layer<EvGroup::kObjectOpen, Impl, Base> : Base {
  SW_HANDLE(ObjectStart, (, std::int64_t len, BaseType t), (, len, t))
};
template <class Impl, class Base>
struct Layer<EvGroup::kChildDone, Impl, Base> : Base {
  SW_HANDLE(ChildArrayDone, (), ())
  SW_HANDLE(ChildObjectDone, (), ())
};
template <class Impl, class Base>
struct Layer<EvGroup::kArrayEnd, Impl, Base> : Base {
  SW_HANDLE(ArrayFinished, (), ())
};
template <class Impl, class Base>
struct Layer<EvGroup::kKey, Impl, Base> : Base {
  SW_HANDLE(Key, (, const std::string& v), (, v))
  SW_HANDLE(KeyRef, (, std::string_view v), (, v))
};
template <class Impl, class Base>
struct Layer<EvGroup::kObjectEnd, Impl, Base> : Base {
  SW_HANDLE(ObjectFinished, (), ())
};
#undef SW_HANDLE

// The layers of the handled groups over the base error state; groups not
// handled add nothing.
template <class Impl, class Base, StateKind K, ElemGroup G, std::size_t I = 0>
struct LayersOf {
  using Next = typename LayersOf<Impl, Base, K, G, I + 1>::type;
  using type = std::conditional_t<HandlesGroup(K, G, static_cast<EvGroup>(I)),
                                  Layer<static_cast<EvGroup>(I), Impl, Next>, Next>;
};
template <class Impl, class Base, StateKind K, ElemGroup G>
struct LayersOf<Impl, Base, K, G, kEvGroupCount> {
  using type = Base;
};
template <class Impl, class Base, StateKind K, ElemGroup G>
using Layers = typename LayersOf<Impl, Base, K, G>::type;

// The exact type a number event gives a dynamic value (a byte is a uint8).
constexpr base::Type ExactTypeOf(Ev e) {
  switch (e) {
    case Ev::Byte:
    case Ev::Uint8: return base::Type::kUint8;
    case Ev::Uint: return base::Type::kUint;
    case Ev::Uint16: return base::Type::kUint16;
    case Ev::Uint32: return base::Type::kUint32;
    case Ev::Uint64: return base::Type::kUint64;
    case Ev::Int: return base::Type::kInt;
    case Ev::Int8: return base::Type::kInt8;
    case Ev::Int16: return base::Type::kInt16;
    case Ev::Int32: return base::Type::kInt32;
    case Ev::Int64: return base::Type::kInt64;
    case Ev::Float32: return base::Type::kFloat32;
    default: return base::Type::kFloat64;
  }
}

template <class T>
base::Value ExactValue(base::Type t, T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return base::Value::Exact(t, static_cast<double>(x));
  } else if constexpr (std::is_signed_v<T>) {
    return base::Value::Exact(t, static_cast<std::int64_t>(x));
  } else {
    return base::Value::Exact(t, static_cast<std::uint64_t>(x));
  }
}

// The element types of the framework are the exact types of the dynamic
// value, in the same order.
static_assert(static_cast<int>(base::Type::kFloat64) == static_cast<int>(Elem::Float64));
static_assert(static_cast<int>(base::Type::kUint) == static_cast<int>(Elem::Uint));

// The value an accepted value event gives an element of type E: scalars of
// the dynamic value keep their own kind and exact type.
template <Elem E, Ev e, class... A>
StorageOf<E> EventValue(A&&... a) {
  if constexpr (e == Ev::Nil) {
    return StorageOf<E>{};
  } else if constexpr (E == Elem::Ifc) {
    if constexpr (e == Ev::StringRef || e == Ev::String || e == Ev::Bool) {
      return base::Value(a...);
    } else {
      // Numbers keep the type of their event.
      return ExactValue(ExactTypeOf(e), a...);
    }
  } else if constexpr (E == Elem::Bool || E == Elem::String) {
    return StorageOf<E>(a...);
  } else {
    return ConvertNum<E>(a...);
  }
}

// Nested containers under a dynamic value: a slot of the type the start's
// hint names is made current, filled by that type's states and handed back
// as a dynamic value when it has finished.
Status StartSubArray(Unfolder& u, std::int64_t len, BaseType t);
base::Value FinishSubArray(Unfolder& u);
Status StartSubMap(Unfolder& u, std::int64_t len, BaseType t);
base::Value FinishSubMap(Unfolder& u);

}  // namespace detail

template <Elem E>
class ArrStart;
template <Elem E>
class Arr;
template <Elem E>
class MapStart;
template <Elem E>
class MapKey;
template <Elem E>
class Map;
template <Elem E, class T = StorageOf<E>>
class Primitive;
template <Elem E>
class User;

// The shared instances, one of each member, made when the program loads
// (constant initialization: reaching them costs no check).
template <Elem E>
struct Shared {
  static const ArrStart<E> arr_start;
  static const Arr<E> arr;
  static const MapStart<E> map_start;
  static const MapKey<E> map_key;
  static const Map<E> map;
  static const Primitive<E> primitive;
};
template <Elem E>
const ArrStart<E>& ArrStartState() {
  return Shared<E>::arr_start;
}
template <Elem E>
const Arr<E>& ArrState() {
  return Shared<E>::arr;
}
template <Elem E>
const MapStart<E>& MapStartState() {
  return Shared<E>::map_start;
}
template <Elem E>
const MapKey<E>& MapKeyState() {
  return Shared<E>::map_key;
}
template <Elem E>
const Map<E>& MapState() {
  return Shared<E>::map;
}
template <Elem E>
const Primitive<E>& PrimitiveState() {
  return Shared<E>::primitive;
}

// The start of a sequence: sizes it from the announced length.
template <Elem E>
class ArrStart final : public detail::Layers<ArrStart<E>, ErrArrayStartState, StateKind::kArrStart, kGroupOf<E>> {
 public:
  static constexpr bool handles(Ev e) { return Handles(StateKind::kArrStart, kGroupOf<E>, e); }
  template <Ev e>
  Status Handle(Unfolder& u, std::int64_t len, BaseType) const {
    auto& list = *static_cast<SeqOf<E>*>(u.Ptr());
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
    if (list.capacity() == 0) {
      if (const std::size_t k = n > 0 ? u.TakePresize(n) : 0; k > 0) list.reserve(k);
    } else if (list.size() > n) {
      list.resize(n);
    }
    u.PopState();
    return {};
  }
};

// The elements of a sequence: overwritten in order, appended past the end;
// the finish cuts the sequence to the elements received.
template <Elem E>
class Arr final : public detail::Layers<Arr<E>, ErrUnknownState, StateKind::kArr, kGroupOf<E>>, public UnfoldStarter {
 public:
  using List = SeqOf<E>;
  static constexpr bool handles(Ev e) { return Handles(StateKind::kArr, kGroupOf<E>, e); }

  void Init(Unfolder& u, void* target) const override {
    u.PushState(this);
    u.PushState(&ArrStartState<E>());
    u.PushIdx(0);
    u.PushPtr(target);
  }

  template <Ev e, class... A>
  Status Handle(Unfolder& u, A&&... a) const {
    if constexpr (e == Ev::ArrayFinished) {
      auto& list = *static_cast<List*>(u.Ptr());
      const auto n = static_cast<std::size_t>(u.Idx());
      if (n < list.size()) list.resize(n);
      u.PopState();
      u.PopIdx();
      u.PopPtr();
      return {};
    } else if constexpr (e == Ev::ArrayStart) {
      return detail::StartSubArray(u, a...);
    } else if constexpr (e == Ev::ObjectStart) {
      return detail::StartSubMap(u, a...);
    } else if constexpr (e == Ev::ChildArrayDone) {
      return Put(u, detail::FinishSubArray(u));
    } else if constexpr (e == Ev::ChildObjectDone) {
      return Put(u, detail::FinishSubMap(u));
    } else {
      return Put(u, detail::EventValue<E, e>(std::forward<A>(a)...));
    }
  }

 private:
  static Status Put(Unfolder& u, StorageOf<E> v) {
    auto& list = *static_cast<List*>(u.Ptr());
    std::int64_t& i = u.Idx();
    const auto n = static_cast<std::size_t>(i);
    if (n < list.size()) {
      list[n] = std::move(v);
    } else {
      list.push_back(std::move(v));
    }
    ++i;
    return {};
  }
};

template <Elem E>
class MapStart final : public detail::Layers<MapStart<E>, ErrObjectStartState, StateKind::kMapStart, kGroupOf<E>> {
 public:
  static constexpr bool handles(Ev e) { return Handles(StateKind::kMapStart, kGroupOf<E>, e); }
  template <Ev e>
  Status Handle(Unfolder& u, std::int64_t, BaseType) const {
    u.PopState();
    return {};
  }
};

// Waits for a key, or for the end of the object.
template <Elem E>
class MapKey final : public detail::Layers<MapKey<E>, ErrExpectKeyState, StateKind::kMapKey, kGroupOf<E>> {
 public:
  static constexpr bool handles(Ev e) { return Handles(StateKind::kMapKey, kGroupOf<E>, e); }
  template <Ev e, class... A>
  Status Handle(Unfolder& u, A&&... a) const {
    if constexpr (e == Ev::ObjectFinished) {
      u.PopState();
      u.PopPtr();
    } else if constexpr (e == Ev::Key) {
      u.PushKey(a...);
      u.ReplaceState(&MapState<E>());
    } else {
      const std::string_view b(a...);
      if (u.keys().enabled()) {
        u.PushKey(u.keys().Get(b));
      } else {
        u.PushKey(b);
      }
      u.ReplaceState(&MapState<E>());
    }
    return {};
  }
};

// The value after a key: stored under it, replacing what the key held; the
// map keeps every other entry it had.
template <Elem E>
class Map final : public detail::Layers<Map<E>, ErrUnknownState, StateKind::kMap, kGroupOf<E>>, public UnfoldStarter {
 public:
  using Target = MapOf<E>;
  static constexpr bool handles(Ev e) { return Handles(StateKind::kMap, kGroupOf<E>, e); }

  void Init(Unfolder& u, void* target) const override {
    u.PushState(&MapKeyState<E>());
    u.PushState(&MapStartState<E>());
    u.PushPtr(target);
  }

  template <Ev e, class... A>
  Status Handle(Unfolder& u, A&&... a) const {
    if constexpr (e == Ev::ArrayStart) {
      return detail::StartSubArray(u, a...);
    } else if constexpr (e == Ev::ObjectStart) {
      return detail::StartSubMap(u, a...);
    } else if constexpr (e == Ev::ChildArrayDone) {
      return Put(u, detail::FinishSubArray(u));
    } else if constexpr (e == Ev::ChildObjectDone) {
      return Put(u, detail::FinishSubMap(u));
    } else {
      return Put(u, detail::EventValue<E, e>(std::forward<A>(a)...));
    }
  }

 private:
  static Status Put(Unfolder& u, StorageOf<E> v) {
    // Encoders write maps in key order: a key past the last one goes to
    // the end with one comparison; any other is looked up.
    auto& m = *static_cast<Target*>(u.Ptr());
    const std::string& k = u.Key();
    if (m.empty() || m.rbegin()->first < k) {
      m.emplace_hint(m.end(), k, std::move(v));
    } else {
      m.insert_or_assign(k, std::move(v));
    }
    u.PopKey();
    u.ReplaceState(&MapKeyState<E>());
    return {};
  }
};

// One value into a scalar target, or into a dynamic value (a nested
// container counts as one value once it has finished). T is the storage
// type, or a declared type of the element's kind: an enumeration, or a class
// over std::string.
template <Elem E, class T>
class Primitive final : public detail::Layers<Primitive<E, T>, ErrUnknownState, StateKind::kPrimitive, kGroupOf<E>>,
                        public UnfoldStarter {
 public:
  static constexpr bool handles(Ev e) { return Handles(StateKind::kPrimitive, kGroupOf<E>, e); }

  void Init(Unfolder& u, void* target) const override {
    u.PushState(this);
    u.PushPtr(target);
  }

  template <Ev e, class... A>
  Status Handle(Unfolder& u, A&&... a) const {
    if constexpr (e == Ev::ArrayStart) {
      return detail::StartSubArray(u, a...);
    } else if constexpr (e == Ev::ObjectStart) {
      return detail::StartSubMap(u, a...);
    } else if constexpr (e == Ev::ChildArrayDone) {
      return Assign(u, detail::FinishSubArray(u));
    } else if constexpr (e == Ev::ChildObjectDone) {
      return Assign(u, detail::FinishSubMap(u));
    } else {
      return Assign(u, detail::EventValue<E, e>(std::forward<A>(a)...));
    }
  }

 private:
  static Status Assign(Unfolder& u, StorageOf<E> v) {
    T& dst = *static_cast<T*>(u.Ptr());
    if constexpr (std::is_enum_v<T>) {
      dst = static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, StorageOf<E>>) {
      dst = std::move(v);
    } else {
      static_cast<StorageOf<E>&>(dst) = std::move(v);
    }
    u.PopState();
    u.PopPtr();
    return {};
  }
};

// One value handed, converted, to a registered user function, which decides
// what the target gets. One instance per registered function.
template <Elem E>
class User final : public detail::Layers<User<E>, ErrUnknownState, StateKind::kUser, kGroupOf<E>>,
                   public UnfoldStarter {
  static_assert(E != Elem::Ifc, "user primitive functions take a scalar");

 public:
  using Fn = std::function<Status(void* target, StorageOf<E> value)>;
  static constexpr bool handles(Ev e) { return Handles(StateKind::kUser, kGroupOf<E>, e); }
  explicit User(Fn fn) : fn_(std::move(fn)) {}

  void Init(Unfolder& u, void* target) const override {
    u.PushState(this);
    u.PushPtr(target);
  }

  // The state is done whatever the function returns.
  template <Ev e, class... A>
  Status Handle(Unfolder& u, A&&... a) const {
    auto st = fn_(u.Ptr(), detail::EventValue<E, e>(std::forward<A>(a)...));
    u.PopState();
    u.PopPtr();
    return st;
  }

 private:
  Fn fn_;
};

// The starters of the 45 common targets: the 15 element types and sequences
// and string-keyed maps of them.
template <class T>
struct IsCommonContainer : std::false_type {};
// Any values come in the dynamic value's own list and map.
template <class E>
struct IsCommonContainer<std::vector<E>> : std::bool_constant<kIsElement<E> && !std::is_same_v<E, base::Value>> {};
template <class E>
struct IsCommonContainer<std::map<std::string, E, std::less<>>>
    : std::bool_constant<kIsElement<E> && !std::is_same_v<E, base::Value>> {};
template <>
struct IsCommonContainer<base::ValueList> : std::true_type {};
template <>
struct IsCommonContainer<base::ValueMap> : std::true_type {};
template <class T>
constexpr bool IsCommonTarget() {
  return kIsElement<T> || IsCommonContainer<T>::value;
}

template <class T>
  requires(IsCommonTarget<T>())
const UnfoldStarter& CommonStarter() {
  if constexpr (kIsElement<T>) {
    return PrimitiveState<kElemOf<T>>();
  } else if constexpr (requires { typename T::mapped_type; }) {
    return MapState<kElemOf<typename T::mapped_type>>();
  } else {
    return ArrState<kElemOf<typename T::value_type>>();
  }
}

// The element type of a declared scalar type's kind, for Primitive<E, T>.
template <class T>
constexpr Elem ElemOfKind() {
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::Bool) return Elem::Bool;
  else if constexpr (k == Kind::String) return Elem::String;
  else if constexpr (k == Kind::Int) return Elem::Int;
  else if constexpr (k == Kind::Int8) return Elem::Int8;
  else if constexpr (k == Kind::Int16) return Elem::Int16;
  else if constexpr (k == Kind::Int32) return Elem::Int32;
  else if constexpr (k == Kind::Int64) return Elem::Int64;
  else if constexpr (k == Kind::Uint) return Elem::Uint;
  else if constexpr (k == Kind::Uint8) return Elem::Uint8;
  else if constexpr (k == Kind::Uint16) return Elem::Uint16;
  else if constexpr (k == Kind::Uint32) return Elem::Uint32;
  else if constexpr (k == Kind::Uint64) return Elem::Uint64;
  else if constexpr (k == Kind::Float32) return Elem::Float32;
  else if constexpr (k == Kind::Float64) return Elem::Float64;
  else return Elem::Ifc;
}

template <class T>
const UnfoldStarter& DeclaredPrimitive() {
  static const Primitive<ElemOfKind<T>(), T> s;
  return s;
}

extern template struct Shared<Elem::Ifc>;
extern template struct Shared<Elem::Bool>;
extern template struct Shared<Elem::String>;
extern template struct Shared<Elem::Uint>;
extern template struct Shared<Elem::Uint8>;
extern template struct Shared<Elem::Uint16>;
extern template struct Shared<Elem::Uint32>;
extern template struct Shared<Elem::Uint64>;
extern template struct Shared<Elem::Int>;
extern template struct Shared<Elem::Int8>;
extern template struct Shared<Elem::Int16>;
extern template struct Shared<Elem::Int32>;
extern template struct Shared<Elem::Int64>;
extern template struct Shared<Elem::Float32>;
extern template struct Shared<Elem::Float64>;

}  // namespace shapewire::nativetype
