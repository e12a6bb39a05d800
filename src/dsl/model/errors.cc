/*
 * Formats the text of each error kind and turns the kind into a base::Error. Every Err() goes
 * through withDetail, which takes the text from the kind's own Message() and attaches the kind as
 * detail, so the text and the fields a caller reads back come from the same object.
 */
#include "dsl/model/errors.h"

#include "base/format.h"

namespace dsl::model {

namespace {

template <class K>
base::Error withDetail(const K& kind) {
  // Needs just a Message() that works on a const object.
  return base::Error(kind.Message()).WithDetail(kind);
}

}  // namespace

std::string ExprTypeNotSupport::Message() const { return base::Sprintf("expr[%s] not support", name); }
base::Error ExprTypeNotSupport::Err() const { return withDetail(*this); }

std::string FunctionNotFoundError::Message() const { return base::Sprintf("function[%s] not found", name); }
base::Error FunctionNotFoundError::Err() const { return withDetail(*this); }

std::string FunctionUnMatchedArgsError::Message() const {
  // {"f", 2, 0, 1} reads "expected: 2, actual: 1", while {"f", 2, 100, 1} reads "min: 2, max: 100,
  // actual: 1".
  if (expected_max <= 0) {
    return base::Sprintf("function[%s] not matched args with expected: %d, actual: %d", name, expected_min, actual);
  }
  return base::Sprintf("function[%s] not matched args with min: %d, max: %d, actual: %d", name, expected_min,
                       expected_max, actual);
}
base::Error FunctionUnMatchedArgsError::Err() const { return withDetail(*this); }

std::string FunctionArgsTypeError::Message() const {
  return base::Sprintf("function[%s] invalid arg type on %dth position with expected:%s but actual: %s", name,
                       position, expected, actual);
}
base::Error FunctionArgsTypeError::Err() const { return withDetail(*this); }

std::string FunctionArgsValueError::Message() const { return base::Sprintf("function[%s] invalid arg value", name); }
base::Error FunctionArgsValueError::Err() const { return withDetail(*this); }

std::string DropEvent::Message() const { return base::Sprintf("function[%s] drop event", name); }
base::Error DropEvent::Err() const { return withDetail(*this); }

}  // namespace dsl::model
