/*
 * Sorts C++ types into kinds at compile time and records the outcome in descriptors that can be
 * read at run time. The twin probe comes first: KindOf looks through it, so a class derived from a
 * vector counts as a sequence, and IsDeclared and TypeOf then build on the kind. A descriptor is
 * filled on the first TypeOf call for its type and refers to related types through function
 * pointers, which are followed on demand. Starter look-up in unfolding keys its tables by
 * descriptor address, so two descriptors are compared by address and never by content.
 */
#pragma once

// Type descriptors, made at compile time: one function-local static per type,
// whose address is the type's identity. Folding and unfolding decide by them
// which routine handles a value; declared types (enumerations, classes over a
// container or string) keep an identity of their own beside their structural
// twin.

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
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
#include "base/value.h"
#include "shapewire/visitor.h"

namespace shapewire::nativetype {

// The address-sized unsigned integer, a kind of its own that nothing folds.
struct Uintptr {
  // Wrapped in a struct to be a type of its own. As a plain alias it would be caught by the
  // std::uint64_t test in KindOf on platforms where both name the same integer.
  std::uintptr_t v = 0;
};

// The order carries meaning: StarterFor picks integers with the range Int to Uint64, and Uintptr
// stays out of it by standing just after. A kind inserted inside that range would be treated as an
// integer.
enum class Kind : std::uint8_t {
  Bool, Int, Int8, Int16, Int32, Int64, Uint, Uint8, Uint16, Uint32, Uint64, Uintptr,
  Float32, Float64, Complex64, Complex128, String, Array, Slice, Map, Pointer,
  Interface, Struct, Func, UnsafePointer, Opaque,
};

std::string_view KindName(Kind k);

// A declared type may name its structural twin by specialising TwinTraits:
//   template <> struct TwinTraits<MapStr> {
//     using Twin = base::ValueMap;
//     static const Twin& View(const MapStr& m);
//   };
// Classes deriving publicly from a container or std::string get theirs
// without it.
template <class T>
struct TwinTraits {};

namespace detail {

// These overloads are named only inside decltype, so they need no body; overload resolution does
// the work. A pointer to a class derived from std::vector<int> converts to the base pointer,
// deduction finds E = int, and the return type is the twin.
template <class E, class A>
std::vector<E, A> TwinProbe(const std::vector<E, A>*);
template <class K, class V, class C, class A>
std::map<K, V, C, A> TwinProbe(const std::map<K, V, C, A>*);
template <class K, class V, class H, class Q, class A>
std::unordered_map<K, V, H, Q, A> TwinProbe(const std::unordered_map<K, V, H, Q, A>*);
template <class E, std::size_t N>
std::array<E, N> TwinProbe(const std::array<E, N>*);
std::string TwinProbe(const std::string*);
// An exact pointer match beats a conversion to a base class, so ValueList and ValueMap are their
// own twins whatever they are built on.
base::ValueList TwinProbe(const base::ValueList*);
base::ValueMap TwinProbe(const base::ValueMap*);
// An ellipsis parameter ranks last in overload resolution, so void comes out when no container or
// string overload fits.
void TwinProbe(...);

// View has to return a const reference. A View that returns by value does not satisfy this, and
// the type falls back to the probe.
template <class T>
concept HasTwinTraits = requires(const T& t) {
  typename TwinTraits<T>::Twin;
  { TwinTraits<T>::View(t) } -> std::same_as<const typename TwinTraits<T>::Twin&>;
};

template <class T>
struct TwinOfImpl {
  using type = decltype(TwinProbe(static_cast<const T*>(nullptr)));
};
// The constrained specialisation is preferred to the general one, so a twin named in TwinTraits
// wins over one found through a base class.
template <HasTwinTraits T>
struct TwinOfImpl<T> {
  using type = typename TwinTraits<T>::Twin;
};

// These traits match exact types and do not see through inheritance, which is why KindOf applies
// them to the twin rather than to the type itself.
template <class T> struct IsVector : std::false_type {};
template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type {};
template <> struct IsVector<base::ValueList> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class E, std::size_t N> struct IsStdArray<std::array<E, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <> struct IsMap<base::ValueMap> : std::true_type {};
template <class K, class V, class H, class Q, class A>
struct IsMap<std::unordered_map<K, V, H, Q, A>> : std::true_type {};

template <class T> struct PointerTraits { static constexpr bool value = false; };
template <class T> struct PointerTraits<T*> {
  // Pointers to void and to functions are no pointer levels; KindOf sorts them further down as
  // UnsafePointer and Func.
  static constexpr bool value = !std::is_void_v<T> && !std::is_function_v<T>;
  using Elem = std::remove_cv_t<T>;
};
template <class T, class D> struct PointerTraits<std::unique_ptr<T, D>> {
  static constexpr bool value = true;
  using Elem = std::remove_cv_t<T>;
};
template <class T> struct PointerTraits<std::shared_ptr<T>> {
  static constexpr bool value = true;
  using Elem = std::remove_cv_t<T>;
};
// An optional counts as one pointer level: when unfolding, null resets it and a value is emplaced
// into it.
template <class T> struct PointerTraits<std::optional<T>> {
  static constexpr bool value = true;
  using Elem = T;
};

template <class T> struct IsComplex : std::false_type {};
template <class T> struct IsComplex<std::complex<T>> : std::true_type {};
template <class T> struct IsFunction : std::false_type {};
template <class S> struct IsFunction<std::function<S>> : std::true_type {};

}  // namespace detail

// The structural twin of a declared type; T itself for structural types;
// void for types without one.
template <class T>
using TwinOf = typename detail::TwinOfImpl<T>::type;

// A type without a twin, such as int, is neither Structural nor a DeclaredContainer, because its
// TwinOf is void.
template <class T>
concept Structural = std::is_same_v<TwinOf<T>, T>;

template <class T>
concept DeclaredContainer = !std::is_void_v<TwinOf<T>> && !Structural<T>;

template <DeclaredContainer T>
const TwinOf<T>& TwinView(const T& v) {
  if constexpr (detail::HasTwinTraits<T>) {
    return TwinTraits<T>::View(v);
  } else {
    // The upcast gives a reference into v without copying, so the result must not outlive v.
    return static_cast<const TwinOf<T>&>(v);
  }
}

template <class T>
concept PointerLike = detail::PointerTraits<T>::value;
template <class T>
using PointeeOf = typename detail::PointerTraits<T>::Elem;

// The type under all pointer levels and the number of levels.
template <class T>
struct BaseTypeOf {
  using type = T;
  static constexpr int levels = 0;
};
// Peels one level per step until the type is no longer pointer-like. For
// std::optional<std::shared_ptr<int>> the result is int with levels 2.
template <PointerLike T>
struct BaseTypeOf<T> {
  using type = typename BaseTypeOf<PointeeOf<T>>::type;
  static constexpr int levels = BaseTypeOf<PointeeOf<T>>::levels + 1;
};
template <class T>
using BaseOf = typename BaseTypeOf<T>::type;

// Capabilities found by concepts.
template <class T>
concept ConstFolder = requires(const T& t, ExtVisitor& v) {
  { t.Fold(v) } -> std::same_as<Status>;
};
// A const Fold can also be called on a mutable object, so const folders are excluded here. This
// keeps folder and ptr_folder from both being set for one type; the IsZero pair below works the
// same way.
template <class T>
concept PtrFolder = !ConstFolder<T> && requires(T& t, ExtVisitor& v) {
  { t.Fold(v) } -> std::same_as<Status>;
};
template <class T>
concept ConstIsZeroer = requires(const T& t) {
  { t.IsZero() } -> std::same_as<bool>;
};
template <class T>
concept PtrIsZeroer = !ConstIsZeroer<T> && requires(T& t) {
  { t.IsZero() } -> std::same_as<bool>;
};

// The first matching test decides, so the order of the chain is part of the result. Enumerations
// recurse into their underlying type: one over std::int32_t gives Int32. Containers are tested
// before records, so a record that derives from a vector is a Slice and not a Struct.
template <class T>
constexpr Kind KindOf() {
  using U = std::remove_cv_t<T>;
  // The scalar tests compare exact types. A char is distinct from std::int8_t and std::uint8_t,
  // matches nothing below either, and ends as Opaque.
  if constexpr (std::is_same_v<U, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<U, Int>) return Kind::Int;
  else if constexpr (std::is_same_v<U, std::int8_t>) return Kind::Int8;
  else if constexpr (std::is_same_v<U, std::int16_t>) return Kind::Int16;
  else if constexpr (std::is_same_v<U, std::int32_t>) return Kind::Int32;
  else if constexpr (std::is_same_v<U, std::int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<U, Uint>) return Kind::Uint;
  else if constexpr (std::is_same_v<U, std::uint8_t>) return Kind::Uint8;
  else if constexpr (std::is_same_v<U, std::uint16_t>) return Kind::Uint16;
  else if constexpr (std::is_same_v<U, std::uint32_t>) return Kind::Uint32;
  else if constexpr (std::is_same_v<U, std::uint64_t>) return Kind::Uint64;
  else if constexpr (std::is_same_v<U, Uintptr>) return Kind::Uintptr;
  else if constexpr (std::is_same_v<U, float>) return Kind::Float32;
  else if constexpr (std::is_same_v<U, double>) return Kind::Float64;
  else if constexpr (std::is_same_v<U, std::complex<float>>) return Kind::Complex64;
  else if constexpr (detail::IsComplex<U>::value) return Kind::Complex128;
  else if constexpr (std::is_enum_v<U>) return KindOf<std::underlying_type_t<U>>();
  else if constexpr (std::is_same_v<U, base::Value>) return Kind::Interface;
  else if constexpr (std::is_same_v<U, base::Key>) return Kind::String;
  else if constexpr (PointerLike<U>) return Kind::Pointer;
  else if constexpr (std::is_same_v<U, void*> || std::is_same_v<U, const void*>) return Kind::UnsafePointer;
  else if constexpr (detail::IsFunction<U>::value || std::is_pointer_v<U>) return Kind::Func;
  else if constexpr (std::is_same_v<TwinOf<U>, std::string>) return Kind::String;
  else if constexpr (detail::IsStdArray<TwinOf<U>>::value) return Kind::Array;
  else if constexpr (detail::IsVector<TwinOf<U>>::value) return Kind::Slice;
  else if constexpr (detail::IsMap<TwinOf<U>>::value) return Kind::Map;
  else if constexpr (base::Record<U>) return Kind::Struct;
  else return Kind::Opaque;
}

// A type is declared when it has an identity beyond its shape.
template <class T>
constexpr bool IsDeclared() {
  using U = std::remove_cv_t<T>;
  // Opaque types count as declared too, since they have no shape to be described by.
  if constexpr (std::is_enum_v<U> || base::Record<U> || DeclaredContainer<U>) return true;
  else return KindOf<U>() == Kind::Opaque;
}

struct TypeInfo;

struct FieldInfo {
  std::string_view name;
  const TypeInfo& (*type)();
  std::string_view tag;  // the field's wire declaration
};

struct TypeInfo {
  // Taken when the type is first described, so it depends on the order of use within a run and
  // must not be stored as a lasting name for the type.
  std::size_t id;  // dense, for look-up tables
  Kind kind;
  bool declared;
  std::string (*name)();
  // Linked lazily so that recursive types describe themselves.
  const TypeInfo& (*twin)();     // itself for structural types
  const TypeInfo& (*elem)();     // array, sequence, map value, pointee; null otherwise
  const TypeInfo& (*key)();      // map key; null otherwise
  std::size_t length;            // fixed-length arrays
  std::span<const FieldInfo> (*fields)();
  bool folder, ptr_folder, is_zeroer, ptr_is_zeroer;
};

namespace detail {
std::size_t NextTypeId();

template <class T>
struct ElemOf {
  using type = void;
};
// For a std::map this is the pair of key and value, unlike TypeInfo::elem, which leads to the
// mapped type alone.
template <class T>
  requires(KindOf<T>() == Kind::Array || KindOf<T>() == Kind::Slice || KindOf<T>() == Kind::Map)
struct ElemOf<T> {
  using type = typename TwinOf<T>::value_type;
};
}  // namespace detail

template <class T>
const TypeInfo& TypeOf();

namespace detail {

template <class T>
std::span<const FieldInfo> FieldsOf() {
  if constexpr (base::Record<T>) {
    // Built on the first call and kept in a static, so the returned span stays valid after the
    // function ends. Entries follow the order of T::Fields().
    static const auto table = [] {
      constexpr auto fields = T::Fields();
      return std::apply(
          [](const auto&... d) {
            return std::array<FieldInfo, sizeof...(d)>{
                FieldInfo{d.name, &TypeOf<typename std::remove_cvref_t<decltype(d)>::Member>, d.wire}...};
          },
          fields);
    }();
    return table;
  } else {
    return {};
  }
}

template <class T>
const TypeInfo& TwinInfo() {
  // A type without a twin is sent back to itself, so following twin never arrives at void.
  if constexpr (DeclaredContainer<T>) return TypeOf<TwinOf<T>>();
  else return TypeOf<T>();
}

}  // namespace detail

template <class T>
const TypeInfo& TypeOf() {
  using U = std::remove_cv_t<T>;
  // Qualifiers are stripped by forwarding, so const T and T share one static. Without this they
  // would have two addresses and count as different types in the look-up tables.
  if constexpr (!std::is_same_v<U, T>) {
    return TypeOf<U>();
  } else {
    constexpr Kind k = KindOf<T>();
    static const TypeInfo info = [] {
      // Value-initialisation sets length to 0, which kinds other than Array keep.
      TypeInfo t{};
      t.id = detail::NextTypeId();
      t.kind = k;
      t.declared = IsDeclared<T>();
      // Demangle runs when name is called, not here, so code that needs just the identity does not
      // pay for it.
      t.name = [] { return base::detail::Demangle(typeid(T).name()); };
      t.twin = &detail::TwinInfo<T>;
      t.elem = nullptr;
      t.key = nullptr;
      if constexpr (k == Kind::Pointer) {
        // The address is stored and nothing is called. A class such as struct Tree :
        // std::vector<Tree> is its own element type, and a call in these branches would re-enter
        // the initialisation of the same static, which the language leaves undefined.
        t.elem = &TypeOf<PointeeOf<T>>;
      } else if constexpr (k == Kind::Array || k == Kind::Slice) {
        t.elem = &TypeOf<typename TwinOf<T>::value_type>;
      } else if constexpr (k == Kind::Map) {
        t.elem = &TypeOf<typename TwinOf<T>::mapped_type>;
        t.key = &TypeOf<typename TwinOf<T>::key_type>;
      }
      // Asked of the twin, because std::tuple_size is not specialised for a class that merely
      // derives from std::array. A std::array<int, 4> gives 4.
      if constexpr (k == Kind::Array) t.length = std::tuple_size_v<TwinOf<T>>;
      t.fields = &detail::FieldsOf<T>;
      t.folder = ConstFolder<T>;
      t.ptr_folder = PtrFolder<T>;
      t.is_zeroer = ConstIsZeroer<T>;
      t.ptr_is_zeroer = PtrIsZeroer<T>;
      return t;
    }();
    return info;
  }
}

}  // namespace shapewire::nativetype
