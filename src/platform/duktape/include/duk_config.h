/* Our configuration of the interpreter: the packaged configuration plus the
 * execution time-out check, which the packaged one leaves out. It must be
 * found before the packaged header (see CMakeLists.txt). */
#if !defined(SKERRY_DUK_CONFIG_H_INCLUDED)
#define SKERRY_DUK_CONFIG_H_INCLUDED

#include_next <duk_config.h>

/* Errors unwind as C++ exceptions. */
#if !defined(DUK_USE_CPP_EXCEPTIONS)
#define DUK_USE_CPP_EXCEPTIONS
#endif
#if defined(__cplusplus)
#include <exception>
#include <stdexcept>
#endif

/* The executor calls the check every few thousand instructions with the
 * heap's user data; a true answer throws a RangeError, again and again until
 * the call has unwound to the host. */
#undef DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_INTERRUPT_COUNTER
#undef DUK_USE_EXEC_TIMEOUT_CHECK
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) skerry_duk_exec_timeout_check((udata))

#if defined(__cplusplus)
extern "C" {
#endif
duk_bool_t skerry_duk_exec_timeout_check(void *udata);
#if defined(__cplusplus)
}
#endif

#if !defined(DUK_USE_ES6_PROXY)
#define DUK_USE_ES6_PROXY
#endif

#endif /* SKERRY_DUK_CONFIG_H_INCLUDED */
