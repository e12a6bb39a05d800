#pragma once

// Structured fields of log entries, and the conversion of the alternating
// key-value arguments of With and the ...w methods.

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/value.h"

namespace keelson::logp {

struct Field {
  enum class Kind : std::uint8_t { kValue, kNamespace };
  std::string key;
  base::Value value;
  Kind kind = Kind::kValue;
};

// Fields that follow are written inside an object named key.
Field Namespace(std::string key);
// A value written in its structured form.
Field Reflect(std::string key, base::Value value);
// The current stack trace as text.
Field Stack(std::string key);

// The stack of the calling thread as text, one frame a line.
std::string StackTrace(int skip = 1);

namespace detail {

template <class T>
base::Value ToFieldValue(const T& v);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
base::Value ToFieldValue(const T& v) {
  if constexpr (std::is_same_v<T, base::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, base::Error>) {
    return base::Value(v.Text());
  } else if constexpr (requires { typename T::rep; typename T::period; }) {
    // Durations are written as integer nanoseconds.
    return base::Value(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, base::ValueList>) {
    base::ValueList list;
    list.reserve(v.size());
    for (const auto& e : v) list.push_back(ToFieldValue(e));
    return base::Value(std::move(list));
  } else if constexpr (std::is_constructible_v<base::Value, const T&>) {
    return base::Value(v);
  } else {
    return base::Value(base::ToText(v));
  }
}

inline void AppendArgs(std::vector<Field>&) {}

template <class K, class... Rest>
void AppendArgs(std::vector<Field>& out, const K& first, const Rest&... rest);

template <class K, class V, class... Rest>
void AppendPair(std::vector<Field>& out, const K& key, const V& value, const Rest&... rest) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    out.push_back(Field{std::string(std::string_view(key)), ToFieldValue(value), Field::Kind::kValue});
  } else {
    // A key that isn't text: keep what was given rather than dropping it.
    out.push_back(Field{"!BADKEY", base::Value(base::ToText(key)), Field::Kind::kValue});
  }
  AppendArgs(out, rest...);
}

template <class K, class... Rest>
void AppendArgs(std::vector<Field>& out, const K& first, const Rest&... rest) {
  if constexpr (std::is_same_v<K, Field>) {
    out.push_back(first);
    AppendArgs(out, rest...);
  } else if constexpr (sizeof...(Rest) == 0) {
    // A key without a value.
    out.push_back(Field{"!BADKEY", ToFieldValue(first), Field::Kind::kValue});
  } else {
    AppendPair(out, first, rest...);
  }
}

}  // namespace detail

template <class... Args>
std::vector<Field> MakeFields(const Args&... args) {
  std::vector<Field> out;
  out.reserve(sizeof...(Args));
  detail::AppendArgs(out, args...);
  return out;
}

}  // namespace keelson::logp
