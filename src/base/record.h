#pragma once

// The one compile-time description of records used across the project:
// configuration normalizing and unpacking, validation, and the folding of
// values by the serialisation framework all read the same field table.
//
//   struct Settings {
//     std::int64_t max_bytes = 10485760;
//     std::string name;
//     static constexpr auto Fields() {
//       return std::tuple{
//           base::Field("MaxBytes", &Settings::max_bytes).Config("max_bytes").Validate("min=1"),
//           base::Field("Name", &Settings::name).Config("name,ignore"),
//       };
//     }
//   };
//
// A field without a Config key takes its member name lower-cased; the
// serialisation framework reads Wire() and falls back to the member name.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base {

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;

  std::string_view name;  // member name, as a developer wrote it
  M C::*member;
  std::string_view config{};    // "key,option,..." (inline squash ignore merge replace append prepend)
  std::string_view validate{};  // "rule,rule=param,..."
  std::string_view wire{};      // "key,option,..." (omitempty omit inline squash), "-" to skip

  constexpr FieldDesc Config(std::string_view tag) const {
    FieldDesc d = *this;
    d.config = tag;
    return d;
  }
  constexpr FieldDesc Validate(std::string_view rules) const {
    FieldDesc d = *this;
    d.validate = rules;
    return d;
  }
  constexpr FieldDesc Wire(std::string_view tag) const {
    FieldDesc d = *this;
    d.wire = tag;
    return d;
  }

  M& Get(C& obj) const { return obj.*member; }
  const M& Get(const C& obj) const { return obj.*member; }
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member) {
  return FieldDesc<C, M>{name, member};
}

template <class T>
concept Record = requires { std::tuple_size<decltype(std::remove_cvref_t<T>::Fields())>::value; };

// A parsed "key,option,option" declaration.
struct TagOptions {
  std::string_view key;
  std::string_view options;  // the text after the first ','

  // Calls f with each option in order, as written (blanks kept).
  template <class F>
  constexpr void ForEachOption(F&& f) const {
    if (options.data() == nullptr) return;
    std::string_view rest = options;
    for (;;) {
      const auto comma = rest.find(',');
      f(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  bool Has(std::string_view option) const {
    bool found = false;
    ForEachOption([&](std::string_view opt) { found = found || opt == option; });
    return found;
  }
};

// The one reader of "key,option,..." declarations.
constexpr TagOptions ParseTag(std::string_view tag) {
  const auto comma = tag.find(',');
  if (comma == std::string_view::npos) return TagOptions{tag, {}};
  return TagOptions{tag.substr(0, comma), tag.substr(comma + 1)};
}

// The default key of a field without a declared key: its member name lower-cased.
std::string LowerName(std::string_view member_name);

// Calls f(desc, member) for every field in declaration order. When f returns
// a Status, the first failure stops the walk and is returned.
template <Record T, class F>
auto ForEachField(T& obj, F&& f) {
  using R = std::remove_cvref_t<T>;
  constexpr auto fields = R::Fields();
  using First = decltype(f(std::get<0>(fields), std::get<0>(fields).Get(obj)));
  if constexpr (std::is_void_v<First>) {
    std::apply([&](const auto&... d) { (f(d, d.Get(obj)), ...); }, fields);
  } else {
    Status st;
    std::apply(
        [&](const auto&... d) {
          static_cast<void>(((st = f(d, d.Get(obj)), st.has_value()) && ...));
        },
        fields);
    return st;
  }
}

template <Record T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(std::remove_cvref_t<T>::Fields())>;
}

}  // namespace base
