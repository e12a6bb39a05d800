#pragma once

// System-call failures as base::Error values that keep their errno, so a
// caller can still tell "no such file" from other failures through any
// number of wrappings.

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

struct Errno {
  int code = 0;
};

// "op path: <system text>" carrying Errno{code}.
base::Error SysError(std::string_view op, std::string_view path, int code);

// The errno carried by e or one of its causes, 0 when there is none.
int ErrnoOf(const base::Error& e);
bool IsNotExist(const base::Error& e);

// The system's text for an errno value.
std::string ErrnoText(int code);

}  // namespace platform
