/*
 * Maps a function family to its display name; the switch has no default, so a value outside the
 * enumerators reaches the final "?".
 */
#include "dsl/model/function.h"

namespace dsl::model {

std::string_view FunctionTypeName(FunctionType t) {
  switch (t) {
    case FunctionType::kCondition: return "Condition";
    case FunctionType::kEvent: return "Event";
    case FunctionType::kLogical: return "Logical";
    case FunctionType::kField: return "Field";
    case FunctionType::kFieldValue: return "FieldValue";
    case FunctionType::kMapRich: return "MapRich";
  }
  return "?";
}

}  // namespace dsl::model
