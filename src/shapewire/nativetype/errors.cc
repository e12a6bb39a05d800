/*
 * Gives each error of the package one accessor that builds its base::Error on the first call and
 * returns a reference to that same object from then on. The definitions come from one macro, so
 * they differ just in name and text.
 */
#include "shapewire/nativetype/errors.h"

namespace shapewire::nativetype {

// A function-local static is initialized once even when threads race for the first call, and it
// does not depend on the order in which other source files initialize their statics.
#define SW_ERR(name, text)            \
  const base::Error& name() {         \
    static const base::Error e(text); \
    return e;                         \
  }
SW_ERR(ErrNotInitialized, "Unfolder is not initialized")
SW_ERR(ErrUnsupported, "unsupported")
SW_ERR(ErrRequiresPointer, "requires pointer")
SW_ERR(ErrMapRequiresStringKey, "map requires string key")
SW_ERR(ErrSquashNeedObject, "require map or struct when using squash/inline")
SW_ERR(ErrInlineAndOmitEmpty, "inline and omitempty must not be set at the same time")
SW_ERR(ErrExpectedArray, "expected array")
SW_ERR(ErrExpectedObject, "expected object")
SW_ERR(ErrExpectedObjectKey, "waiting for object key or object end marker")
SW_ERR(ErrExpectedObjectValue, "expected object value")
SW_ERR(ErrExpectedObjectClose, "missing object close")
SW_ERR(ErrUnexpectedNil, "unexpected nil value received")
SW_ERR(ErrUnexpectedBool, "unexpected bool value received")
SW_ERR(ErrUnexpectedNum, "unexpected numeric value received")
SW_ERR(ErrUnexpectedString, "unexpected string value received")
SW_ERR(ErrUnexpectedArrayStart, "unexpected array start")
SW_ERR(ErrUnexpectedArrayEnd, "array closed early")
SW_ERR(ErrUnexpectedObjectStart, "unexpected object start")
SW_ERR(ErrUnexpectedObjectEnd, "unexpected object close")
SW_ERR(ErrNestingTooDeep, "nesting too deep")
#undef SW_ERR

}  // namespace shapewire::nativetype
