/*
 * Maps each C++ type to its text at compile time and hides the types behind function pointers, so
 * that the scanning of the format text is compiled once. Sprintf wraps its arguments as Arg
 * records and calls detail::Format; each record leads back to FormatOne, which selects a Formatter
 * specialisation, a String() member or the enum's number. Containers, optionals and shared
 * pointers call FormatOne again for what they hold, so nesting works to any depth. ToText enters
 * at FormatOne directly, without a format text.
 */
#pragma once

// The shared text formatter: one set of rules for the placeholders of the
// system's messages (%v, %+v, %#v, %T, %q, %d, %s, %x, %f, ...), so a value
// reads the same wherever it appears: durations as "1h30m0s", lists as
// "[a b]", maps as "map[a:1 b:2]", floats as "1e+06" and "100000".

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace base {

// One parsed placeholder. The defaults amount to a plain %v, as used by ToText and for leftover
// arguments. Keep the order of the fields, because formatters below use designated initialisers,
// which must follow it.
struct FormatSpec {
  char verb = 'v';
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  // -1 means not given and differs from 0: a float under f then gets six decimals instead of none.
  int precision = -1;
};

// Number and duration texts.
// Shortest digits that read back as the same value; plain notation for
// decimal exponents -4..5 ("100000", "0.0001"), otherwise "1e+06", "1e-05".
std::string FormatFloat(double v);
// The same rules with the shortest digits of a 32-bit float.
std::string FormatFloat32(float v);
// "%e"/"%f"/"%g" with an explicit precision (precision < 0: shortest).
std::string FormatFloatVerb(double v, char verb, int precision);
// "0s", "1h30m0s", "1m0s", "2.5s", "1.5ms", "250µs", "100ns".
std::string FormatDuration(std::chrono::nanoseconds d);
// A double-quoted text with the escapes of the system's quoted forms.
std::string Quote(std::string_view s);

// Customisation point: specialise Formatter<T> with
//   static void Format(std::string& out, const FormatSpec&, const T&);
// and optionally static std::string TypeName(const T&) for %T.
// Types with a String() member need no specialisation.
template <class T, class Enable = void>
struct Formatter;

namespace detail {

// The non-template part: formatters below convert to one of these few argument types and forward.
// Each function appends to out and leaves its earlier content alone.
void AppendPadded(std::string& out, const FormatSpec& spec, std::string_view text);
void FormatBool(std::string& out, const FormatSpec& spec, bool v);
void FormatSigned(std::string& out, const FormatSpec& spec, std::int64_t v);
void FormatUnsigned(std::string& out, const FormatSpec& spec, std::uint64_t v);
void FormatDouble(std::string& out, const FormatSpec& spec, double v, bool is32);
void FormatText(std::string& out, const FormatSpec& spec, std::string_view v);
void FormatPointer(std::string& out, const FormatSpec& spec, const void* p);
void FormatBadVerb(std::string& out, const FormatSpec& spec, std::string_view type,
                   std::string_view value);
std::string Demangle(const char* name);

// Requires a const String(), since arguments are held by const reference.
template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// The primary Formatter is declared but not defined, so for a type without a specialisation this
// is false rather than an error. A specialisation must be visible before T is first formatted.
template <class T>
concept HasFormatter = requires(std::string& out, const FormatSpec& s, const T& v) {
  Formatter<T>::Format(out, s, v);
};

// Separate from HasFormatter because TypeName is optional: the map, span and shared_ptr formatters
// below have none and fall back to the demangled name.
template <class T>
concept HasTypeName = requires(const T& v) {
  { Formatter<T>::TypeName(v) } -> std::convertible_to<std::string>;
};

// Declared ahead of the formatters, since those for containers and optionals call it and FormatOne
// for their elements; both bodies follow once all specialisations are known.
template <class T>
std::string TypeNameOf(const T& v);

template <class T>
void FormatOne(std::string& out, const FormatSpec& spec, const T& v);

// An argument with its type erased. It does not own the value, so ptr is good only while the
// argument lives, and both functions must be given this same ptr.
struct Arg {
  const void* ptr;
  void (*format)(std::string&, const FormatSpec&, const void*);
  std::string (*type_name)(const void*);
};

// The lambdas capture nothing, so they convert to plain function pointers; T survives only in
// their casts. Both bodies are compiled for every argument type, so TypeNameOf must compile for T
// even if %T is never used.
template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v,
             [](std::string& out, const FormatSpec& spec, const void* p) {
               FormatOne(out, spec, *static_cast<const T*>(p));
             },
             [](const void* p) { return TypeNameOf(*static_cast<const T*>(p)); }};
}

void Format(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace detail

// Arguments are borrowed for the duration of the call, so temporaries are fine here.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  // The extra null entry keeps the array from having zero length when there are no arguments. The
  // span's length leaves it out, so its null functions are never called.
  const detail::Arg list[] = {detail::MakeArg(args)..., detail::Arg{nullptr, nullptr, nullptr}};
  detail::Format(out, format, std::span<const detail::Arg>(list, sizeof...(Args)));
  return out;
}

// A new error whose message is Sprintf(format, args...).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

// %v of one value.
template <class T>
std::string ToText(const T& v) {
  std::string out;
  // Values only, no parsing: a % inside v is plain text here.
  detail::FormatOne(out, FormatSpec{}, v);
  return out;
}

// ---- built-in formatters ----

template <>
struct Formatter<bool> {
  static void Format(std::string& out, const FormatSpec& s, bool v) { detail::FormatBool(out, s, v); }
  static std::string TypeName(bool) { return "bool"; }
};

// Widens to 64 bits with the signedness kept, so one signed and one unsigned function serve all
// widths.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct Formatter<T> {
  static void Format(std::string& out, const FormatSpec& s, T v) {
    if constexpr (std::is_signed_v<T>) {
      detail::FormatSigned(out, s, static_cast<std::int64_t>(v));
    } else {
      detail::FormatUnsigned(out, s, static_cast<std::uint64_t>(v));
    }
  }
  static std::string TypeName(T) {
    // Built from size and signedness, not from the declared name: a four-byte int is "int32" and
    // an eight-byte unsigned long is "uint64".
    std::string n = std::is_signed_v<T> ? "int" : "uint";
    return n + std::to_string(sizeof(T) * 8);
  }
};

// Prints a character under v, c and s, and its code under the other integer verbs: 'A' under d is
// 65.
template <>
struct Formatter<char> {
  static void Format(std::string& out, const FormatSpec& s, char v) {
    if (s.verb == 'v' || s.verb == 'c' || s.verb == 's') {
      // The verb becomes s because FormatText does not accept c. Precision is left out, so it
      // cannot cut the character away.
      detail::FormatText(out, FormatSpec{.verb = 's', .minus = s.minus, .width = s.width},
                         std::string_view(&v, 1));
    } else {
      // Going through unsigned char keeps codes from 0x80 up positive where char is signed.
      detail::FormatSigned(out, s, static_cast<unsigned char>(v));
    }
  }
  static std::string TypeName(char) { return "uint8"; }
};

template <std::floating_point T>
struct Formatter<T> {
  static void Format(std::string& out, const FormatSpec& s, T v) {
    // The last argument asks for the shortest digits of a float; without it the widened value
    // would show digits the float never had.
    detail::FormatDouble(out, s, static_cast<double>(v), sizeof(T) == 4);
  }
  static std::string TypeName(T) { return sizeof(T) == 4 ? "float32" : "float64"; }
};

// Covers std::string, string_view and string literals, which arrive as char arrays. Plain char
// pointers match the more specialised T* form below.
template <class T>
  requires std::convertible_to<const T&, std::string_view>
struct Formatter<T> {
  static void Format(std::string& out, const FormatSpec& s, const T& v) {
    detail::FormatText(out, s, std::string_view(v));
  }
  static std::string TypeName(const T&) { return "string"; }
};

template <>
struct Formatter<Error> {
  static void Format(std::string& out, const FormatSpec& s, const Error& e) {
    detail::FormatText(out, s, e.Text());
  }
  static std::string TypeName(const Error&) { return "*errors.errorString"; }
};

template <class Rep, class Period>
struct Formatter<std::chrono::duration<Rep, Period>> {
  static void Format(std::string& out, const FormatSpec& s, const std::chrono::duration<Rep, Period>& d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    // These verbs give the count of nanoseconds, so 1.5ms under d prints 1500000. Any other verb
    // gives the readable text, with only alignment and width passed on, so a precision cannot
    // shorten it.
    if (s.verb == 'd' || s.verb == 'x' || s.verb == 'X') {
      detail::FormatSigned(out, s, ns.count());
    } else {
      detail::FormatText(out, FormatSpec{.verb = 's', .minus = s.minus, .width = s.width},
                         FormatDuration(ns));
    }
  }
  static std::string TypeName(const std::chrono::duration<Rep, Period>&) { return "time.Duration"; }
};

template <class T>
struct Formatter<std::optional<T>> {
  static void Format(std::string& out, const FormatSpec& s, const std::optional<T>& v) {
    if (v) {
      detail::FormatOne(out, s, *v);
    } else {
      // Uses verb s whatever was asked for, so an empty optional under %d reads "<nil>" and not a
      // bad-verb mark.
      detail::FormatText(out, FormatSpec{.verb = 's', .width = s.width}, "<nil>");
    }
  }
  // Makes a T just to name its type. T must therefore be default-constructible for an optional
  // passed to Sprintf, but not for one passed to ToText.
  static std::string TypeName(const std::optional<T>&) { return "*" + detail::TypeNameOf(T{}); }
};

template <class T>
struct Formatter<T*> {
  static void Format(std::string& out, const FormatSpec& s, T* p) {
    // Char pointers are read as zero-terminated text, and null is replaced first because a
    // string_view must not be built from it. Other pointers print their address, and their target
    // is not read.
    if constexpr (std::is_same_v<std::remove_cv_t<T>, char>) {
      detail::FormatText(out, s, p ? std::string_view(p) : std::string_view("<nil>"));
    } else {
      detail::FormatPointer(out, s, p);
    }
  }
  static std::string TypeName(T*) { return "*" + detail::Demangle(typeid(T).name()); }
};

template <class T>
struct Formatter<std::shared_ptr<T>> {
  static void Format(std::string& out, const FormatSpec& s, const std::shared_ptr<T>& p) {
    if (!p) {
      detail::FormatText(out, FormatSpec{.verb = 's', .width = s.width}, "<nil>");
    } else {
      // Unlike a raw pointer, a shared pointer prints the value it points to.
      detail::FormatOne(out, s, *p);
    }
  }
};

// The spec applies to each element, so 1 and 2 under "%3d" give "[  1   2]". An empty sequence
// gives "[]".
template <class T>
void FormatSequence(std::string& out, const FormatSpec& s, const T& seq) {
  out += '[';
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out += ' ';
    first = false;
    detail::FormatOne(out, s, e);
  }
  out += ']';
}

template <class T, class A>
struct Formatter<std::vector<T, A>> {
  static void Format(std::string& out, const FormatSpec& s, const std::vector<T, A>& v) {
    FormatSequence(out, s, v);
  }
  // Needs a default-constructible T, for the same reason as the optional above.
  static std::string TypeName(const std::vector<T, A>&) { return "[]" + detail::TypeNameOf(T{}); }
};

template <class T, std::size_t N>
struct Formatter<std::span<T, N>> {
  static void Format(std::string& out, const FormatSpec& s, const std::span<T, N>& v) {
    FormatSequence(out, s, v);
  }
};

// Sorting makes the output independent of the map's own order, which for a hash map is
// unspecified. Keys are compared as text, so 10 comes before 9.
template <class M>
void FormatMapSorted(std::string& out, const FormatSpec& s, const M& m) {
  std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
  items.reserve(m.size());
  // Keys are turned into text with %v whatever s says. Values are only pointed to, so m must not
  // change until the second loop is done.
  for (const auto& [k, v] : m) items.emplace_back(ToText(k), &v);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    detail::FormatOne(out, s, *v);
  }
  out += ']';
}

template <class K, class V, class C, class A>
struct Formatter<std::map<K, V, C, A>> {
  static void Format(std::string& out, const FormatSpec& s, const std::map<K, V, C, A>& m) {
    FormatMapSorted(out, s, m);
  }
};

template <class K, class V, class H, class E, class A>
struct Formatter<std::unordered_map<K, V, H, E, A>> {
  static void Format(std::string& out, const FormatSpec& s, const std::unordered_map<K, V, H, E, A>& m) {
    FormatMapSorted(out, s, m);
  }
};

// Unlike the other formatters, this one decides by the kind held at run time, not by the static
// type.
template <>
struct Formatter<Value> {
  static void Format(std::string& out, const FormatSpec& s, const Value& v);
  static std::string TypeName(const Value& v);
};

template <>
struct Formatter<ValueList> {
  static void Format(std::string& out, const FormatSpec& s, const ValueList& v) { FormatSequence(out, s, v); }
  // A fixed name for a list passed directly; the same list inside a Value is named after its
  // element type.
  static std::string TypeName(const ValueList&) { return "[]interface {}"; }
};

template <>
struct Formatter<ValueMap> {
  static void Format(std::string& out, const FormatSpec& s, const ValueMap& m) { FormatMapSorted(out, s, m); }
  static std::string TypeName(const ValueMap&) { return "map[string]interface {}"; }
};

template <>
struct Formatter<Timestamp> {
  static void Format(std::string& out, const FormatSpec& s, const Timestamp& v);
  static std::string TypeName(const Timestamp&) { return "time.Time"; }
};

namespace detail {

// The value itself is passed on because some types, such as Value, take their name from what they
// hold.
template <class T>
std::string TypeNameOf(const T& v) {
  if constexpr (HasTypeName<T>) {
    return Formatter<T>::TypeName(v);
  } else {
    return Demangle(typeid(T).name());
  }
}

// The order of the branches is the precedence: a Formatter wins over String(), and an enum without
// a Formatter prints as its number.
template <class T>
void FormatOne(std::string& out, const FormatSpec& spec, const T& v) {
  if constexpr (HasFormatter<T>) {
    Formatter<T>::Format(out, spec, v);
  } else if constexpr (HasStringMethod<T>) {
    FormatText(out, spec, v.String());
  } else if constexpr (std::is_enum_v<T>) {
    FormatSigned(out, spec, static_cast<std::int64_t>(v));
  } else {
    // The condition depends on T, so it fails only when a type really reaches this branch, and the
    // build stops there.
    static_assert(sizeof(T) == 0, "no Formatter for this type");
  }
}

}  // namespace detail

}  // namespace base
