#pragma once

// Checks of broken internal invariants: programming errors, never damaged
// input, which gets an error value instead.

#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace pagevault::invariant {

// Stops with "failing invariant" when cond does not hold.
inline void Check(bool cond) {
  if (!cond) base::Panic("failing invariant");
}

// Stops with the message, formatted with args when there are any.
template <class... Args>
void Checkf(bool cond, std::string_view format, const Args&... args) {
  if (cond) return;
  if constexpr (sizeof...(Args) == 0) {
    base::Panic(std::string(format));
  } else {
    base::Panic(base::Sprintf(format, args...));
  }
}

}  // namespace pagevault::invariant
