#pragma once

// Validation rules named in a field's validate declaration ("required",
// "nonzero", "positive", "min=1", "max=9") and the Validate() hook.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "vine/regexp.h"

namespace vine {

// The field's converted value as the rules see it; kNone when the tree has
// no value for the field.
struct Checked {
  enum class Kind : std::uint8_t { kNone, kDuration, kInt, kUint, kFloat, kString, kList, kRegexp, kOther };
  Kind kind = Kind::kNone;
  std::int64_t i = 0;  // kInt, kDuration (nanoseconds)
  std::uint64_t u = 0;
  double f = 0;
  std::size_t len = 0;  // kString, kList; kRegexp: length of the pattern

  static Checked None() { return {}; }
};

using ValidatorCallback = std::function<base::Status(const Checked& value, std::string_view param)>;

struct ValidatorTag {
  std::string name;
  ValidatorCallback cb;
  std::string param;
};

// Adds a rule; a used name changes nothing and gives ErrDuplicateValidator.
base::Status RegisterValidator(std::string name, ValidatorCallback cb);

base::Result<std::vector<ValidatorTag>> ParseValidatorTags(std::string_view text);
base::Status RunValidators(const Checked& value, const std::vector<ValidatorTag>& rules);

// A duration text, or else a float number of seconds.
base::Result<std::chrono::nanoseconds> Param2Duration(std::string_view text);

namespace detail {
template <class T> struct IsDurationT : std::false_type {};
template <class R, class P> struct IsDurationT<std::chrono::duration<R, P>> : std::true_type {};
template <class T> concept Sized = requires(const T& t) { t.size(); t.begin(); };
}  // namespace detail

template <class T>
Checked MakeChecked(const T& v) {
  Checked c;
  if constexpr (detail::IsDurationT<T>::value) {
    c.kind = Checked::Kind::kDuration;
    c.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (std::is_same_v<T, bool>) {
    c.kind = Checked::Kind::kOther;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    c.kind = Checked::Kind::kInt;
    c.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    c.kind = Checked::Kind::kUint;
    c.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    c.kind = Checked::Kind::kFloat;
    c.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    c.kind = Checked::Kind::kString;
    c.len = v.size();
  } else if constexpr (std::is_same_v<T, Regexp>) {
    c.kind = Checked::Kind::kRegexp;
    c.len = v.pattern().size();
  } else if constexpr (detail::Sized<T> && !requires { typename T::key_type; }) {
    c.kind = Checked::Kind::kList;
    c.len = v.size();
  } else {
    c.kind = Checked::Kind::kOther;
  }
  return c;
}

template <class T>
concept HasValidate = requires(T& t) {
  { t.Validate() } -> std::convertible_to<base::Status>;
};

template <class T>
base::Status TryValidate(T& v) {
  if constexpr (HasValidate<T>) {
    return v.Validate();
  } else {
    return {};
  }
}

}  // namespace vine
