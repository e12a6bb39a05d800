#pragma once

// The error kinds of the pipeline language. Each travels as the detail of a
// base::Error whose text is the kind's message, so callers tell them apart
// with err.Detail<DropEvent>() and read their fields from it.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace dsl::model {

// "expr[%s] not support"
struct ExprTypeNotSupport {
  std::string name;
  std::string Message() const;
  base::Error Err() const;
};

// "function[%s] not found"
struct FunctionNotFoundError {
  std::string name;
  std::string Message() const;
  base::Error Err() const;
};

// "function[%s] not matched args with expected: %d, actual: %d" when
// expected_max is 0 or less, else "... with min: %d, max: %d, actual: %d".
struct FunctionUnMatchedArgsError {
  std::string name;
  std::int64_t expected_min = 0;
  std::int64_t expected_max = 0;
  std::int64_t actual = 0;
  std::string Message() const;
  base::Error Err() const;
};

// "function[%s] invalid arg type on %dth position with expected:%s but
// actual: %s"; the position counts from 1.
struct FunctionArgsTypeError {
  std::string name;
  std::int64_t position = 0;
  std::string expected;
  std::string actual;
  std::string Message() const;
  base::Error Err() const;
};

// "function[%s] invalid arg value"
struct FunctionArgsValueError {
  std::string name;
  std::string Message() const;
  base::Error Err() const;
};

// "function[%s] drop event": the function asks for the event to be dropped.
struct DropEvent {
  std::string name;
  std::string Message() const;
  base::Error Err() const;
};

// True when err is, or wraps, a DropEvent.
inline bool IsDropEvent(const base::Error& err) { return err.Detail<DropEvent>() != nullptr; }

}  // namespace dsl::model
