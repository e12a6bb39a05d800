// The interpreter's time-out check, linked into the engine itself so that
// the engine's reference to it resolves whatever the link order.

#include <duktape.h>

#include "platform/duktape/deadline.h"

extern "C" duk_bool_t skerry_duk_exec_timeout_check(void* udata) {
  if (udata == nullptr) return 0;
  return static_cast<platform::duktape::UserData*>(udata)->deadline.Check() ? 1 : 0;
}
