/*
 * Holds the shared state instances for the fifteen element types and collects nested containers
 * that arrive under a dynamic value. When an element, map value or scalar of dynamic type sees a
 * container start, StartSubArray or StartSubMap takes a slot from the Unfolder's stacks, installs
 * the matching shared state and passes the start event on to it. Once the child is done, the
 * parent state calls the matching Finish function, which unwinds those stacks and returns the
 * contents as one base::Value. Each Start must therefore be paired with its Finish, in nested
 * order.
 */
#include "shapewire/nativetype/generated.h"

namespace shapewire::nativetype {

// Two pairs of codes share an element type: AnyType and ZeroType give Ifc, ByteType and Uint8Type
// give Uint8. A code outside the list ends in the panic.
Elem ElemOfBaseType(BaseType t) {
  switch (t) {
    case BaseType::AnyType: case BaseType::ZeroType: return Elem::Ifc;
    case BaseType::ByteType: case BaseType::Uint8Type: return Elem::Uint8;
    case BaseType::StringType: return Elem::String;
    case BaseType::BoolType: return Elem::Bool;
    case BaseType::IntType: return Elem::Int;
    case BaseType::Int8Type: return Elem::Int8;
    case BaseType::Int16Type: return Elem::Int16;
    case BaseType::Int32Type: return Elem::Int32;
    case BaseType::Int64Type: return Elem::Int64;
    case BaseType::UintType: return Elem::Uint;
    case BaseType::Uint16Type: return Elem::Uint16;
    case BaseType::Uint32Type: return Elem::Uint32;
    case BaseType::Uint64Type: return Elem::Uint64;
    case BaseType::Float32Type: return Elem::Float32;
    case BaseType::Float64Type: return Elem::Float64;
  }
  base::Panic("invalid type code");
}

std::string_view EventName(Ev e) {
  // Built from the same event list and indexed by the enum value, so the list order must match the
  // numbering of Ev.
  static constexpr std::string_view kNames[] = {
#define SW_NAME(N, T, P, A) "On" #N,
      SHAPEWIRE_UNFOLD_EVENTS(SW_NAME)
#undef SW_NAME
  };
  return kNames[static_cast<std::size_t>(e)];
}

template <Elem E>
constinit const ArrStart<E> Shared<E>::arr_start{};
template <Elem E>
constinit const Arr<E> Shared<E>::arr{};
template <Elem E>
constinit const MapStart<E> Shared<E>::map_start{};
template <Elem E>
constinit const MapKey<E> Shared<E>::map_key{};
template <Elem E>
constinit const Map<E> Shared<E>::map{};
template <Elem E>
constinit const Primitive<E> Shared<E>::primitive{};

// Pairs with the extern template declarations in the header; a new element type needs an entry in
// both places.
template struct Shared<Elem::Ifc>;
template struct Shared<Elem::Bool>;
template struct Shared<Elem::String>;
template struct Shared<Elem::Uint>;
template struct Shared<Elem::Uint8>;
template struct Shared<Elem::Uint16>;
template struct Shared<Elem::Uint32>;
template struct Shared<Elem::Uint64>;
template struct Shared<Elem::Int>;
template struct Shared<Elem::Int8>;
template struct Shared<Elem::Int16>;
template struct Shared<Elem::Int32>;
template struct Shared<Elem::Int64>;
template struct Shared<Elem::Float32>;
template struct Shared<Elem::Float64>;

namespace detail {

namespace {

template <std::size_t... I>
const UnfoldStarter& ArrByElem(Elem e, std::index_sequence<I...>) {
  // Indexed by the Elem value, so the values must run from 0 without gaps.
  static constexpr const UnfoldStarter* kTable[] = {&Shared<static_cast<Elem>(I)>::arr...};
  return *kTable[static_cast<std::size_t>(e)];
}

template <std::size_t... I>
const UnfoldStarter& MapByElem(Elem e, std::index_sequence<I...>) {
  static constexpr const UnfoldStarter* kTable[] = {&Shared<static_cast<Elem>(I)>::map...};
  return *kTable[static_cast<std::size_t>(e)];
}

// A fresh, empty container of alternative i in the slot; one of the same
// alternative is emptied in place, keeping its storage.
template <class Slot, std::size_t... I>
void* Fresh(Slot& slot, std::size_t i, std::index_sequence<I...>) {
  void* p = nullptr;
  // Turns the runtime index into a compile-time one: the fold tries every J and only the one equal
  // to i acts. An i beyond the alternatives leaves p null.
  const auto one = [&]<std::size_t J>() {
    if (J != i) return;
    if (slot.index() == J) {
      auto& c = std::get<J>(slot);
      c.clear();
      p = &c;
    } else {
      p = &slot.template emplace<J>();
    }
  };
  (one.template operator()<I>(), ...);
  return p;
}

// An element of a typed container as a dynamic value of its exact type.
template <class V>
base::Value ElementValue(const V& x) {
  constexpr base::Type t = static_cast<base::Type>(kElemOf<V>);
  if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, std::string>) {
    return base::Value(x);
  } else {
    return ExactValue(t, x);
  }
}

template <class C>
base::Value ListValue(C& c) {
  using V = typename C::value_type;
  // A dynamic list is moved out whole. A typed one is rebuilt element by element, and its element
  // type is recorded even when it is empty: two int16 elements become two kInt16 values in a list
  // marked kInt16.
  if constexpr (std::is_same_v<V, base::Value>) {
    return base::Value(std::move(c));
  } else {
    base::ValueList out;
    out.reserve(c.size());
    for (const auto& x : c) out.emplace_back(ElementValue<V>(x));
    out.set_elem_type(static_cast<base::Type>(kElemOf<V>));
    return base::Value(std::move(out));
  }
}

template <class C>
base::Value MapValue(C& c) {
  using V = typename C::mapped_type;
  base::ValueMap out;
  out.reserve(c.size());
  for (auto& [k, v] : c) out.emplace_hint(out.end(), k, ElementValue<V>(v));
  out.set_elem_type(static_cast<base::Type>(kElemOf<V>));
  return base::Value(std::move(out));
}

}  // namespace

Status StartSubArray(Unfolder& u, std::int64_t len, BaseType t) {
  const Elem e = ElemOfBaseType(t);
  void* slot = Fresh(u.arrays().Push(), static_cast<std::size_t>(e), std::make_index_sequence<kElemCount>());
  // Init pushes the same pointer again. The child's ArrayFinished pops that copy and
  // FinishSubArray pops this one, which uncovers the parent's target.
  u.PushPtr(slot);
  u.PushBaseType(t);
  ArrByElem(e, std::make_index_sequence<kElemCount>()).Init(u, slot);
  // Init left the start state on top; it sizes the list and pops itself, leaving the element state
  // to receive what follows.
  return u.Top().OnArrayStart(u, len, t);
}

base::Value FinishSubArray(Unfolder& u) {
  u.PopPtr();
  u.PopBaseType();
  // The value has to be built before the slot is popped, since it is read from the top slot.
  base::Value v = std::visit([](auto& c) { return ListValue(c); }, u.arrays().Top());
  u.arrays().Pop();
  return v;
}

Status StartSubMap(Unfolder& u, std::int64_t len, BaseType t) {
  const Elem e = ElemOfBaseType(t);
  void* slot;
  if (e == Elem::Ifc) {
    base::ValueMap& m = u.maps_any().Push();
    m.clear();
    slot = &m;
  } else {
    // Dynamic maps have their own stack, so this variant has no Ifc alternative and indexes shift
    // down by one: Elem value 3 uses alternative 2.
    slot = Fresh(u.maps_primitive().Push(), static_cast<std::size_t>(e) - 1,
                 std::make_index_sequence<kElemCount - 1>());
  }
  u.PushPtr(slot);
  u.PushBaseType(t);
  MapByElem(e, std::make_index_sequence<kElemCount>()).Init(u, slot);
  return u.Top().OnObjectStart(u, len, t);
}

base::Value FinishSubMap(Unfolder& u) {
  u.PopPtr();
  // Read before the pop below, because the type decides which of the two map stacks holds the
  // slot.
  const Elem e = ElemOfBaseType(u.CurrentBaseType());
  u.PopBaseType();
  if (e == Elem::Ifc) {
    base::Value v(std::move(u.maps_any().Top()));
    u.maps_any().Pop();
    return v;
  }
  base::Value v = std::visit([](auto& c) { return MapValue(c); }, u.maps_primitive().Top());
  u.maps_primitive().Pop();
  return v;
}

}  // namespace detail

}  // namespace shapewire::nativetype
