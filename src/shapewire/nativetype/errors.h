#pragma once

#include "base/error.h"

namespace shapewire::nativetype {

// The package's error values, made once; callers compare them by identity.
const base::Error& ErrNotInitialized();        // "Unfolder is not initialized"
const base::Error& ErrUnsupported();           // "unsupported"
const base::Error& ErrRequiresPointer();       // "requires pointer"
const base::Error& ErrMapRequiresStringKey();  // "map requires string key"
const base::Error& ErrSquashNeedObject();      // "require map or struct when using squash/inline"
const base::Error& ErrInlineAndOmitEmpty();    // "inline and omitempty must not be set at the same time"
const base::Error& ErrExpectedArray();         // "expected array"
const base::Error& ErrExpectedObject();        // "expected object"
const base::Error& ErrExpectedObjectKey();     // "waiting for object key or object end marker"
const base::Error& ErrExpectedObjectValue();   // "expected object value"
const base::Error& ErrExpectedObjectClose();   // "missing object close"
const base::Error& ErrUnexpectedNil();         // "unexpected nil value received"
const base::Error& ErrUnexpectedBool();        // "unexpected bool value received"
const base::Error& ErrUnexpectedNum();         // "unexpected numeric value received"
const base::Error& ErrUnexpectedString();      // "unexpected string value received"
const base::Error& ErrUnexpectedArrayStart();  // "unexpected array start"
const base::Error& ErrUnexpectedArrayEnd();    // "array closed early"
const base::Error& ErrUnexpectedObjectStart(); // "unexpected object start"
const base::Error& ErrUnexpectedObjectEnd();   // "unexpected object close"
const base::Error& ErrNestingTooDeep();        // "nesting too deep"

}  // namespace shapewire::nativetype
