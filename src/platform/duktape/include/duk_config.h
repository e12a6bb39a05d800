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
/* Makes the executor run its check before its next instruction: native
 * work (a long JSON.parse) that asks for it ends at the first bytecode. */
void skerry_duk_interrupt_soon(void *ctx);
#if defined(__cplusplus)
}
#endif

/* The same check inside native loops of the engine that run long without
 * executing bytecode: the regular-expression matcher every 16,384 steps and
 * the sort every 1,024 comparisons (see CMakeLists.txt). */
#define SKERRY_DUK_REGEXP_CHECK(thr, steps) \
	do { \
		if (((steps) & 0x3fffU) == 0 && skerry_duk_exec_timeout_check((thr)->heap->heap_udata)) { \
			DUK_ERROR_RANGE((thr), "execution timeout"); \
		} \
	} while (0)
#define SKERRY_DUK_SORT_CHECK(thr) \
	do { \
		static thread_local unsigned skerry_sort_steps = 0; \
		if ((++skerry_sort_steps & 0x3ffU) == 0 && skerry_duk_exec_timeout_check((thr)->heap->heap_udata)) { \
			DUK_ERROR_RANGE((thr), "execution timeout"); \
		} \
	} while (0)

#if !defined(DUK_USE_ES6_PROXY)
#define DUK_USE_ES6_PROXY
#endif

#endif /* SKERRY_DUK_CONFIG_H_INCLUDED */
