#pragma once

// The converters of schemas over decoded maps: a source key is looked up
// with MapStr's dotted-key rule and must hold a text, a number or a bool.

#include <memory>
#include <string>
#include <vector>

#include "keelson/common/schema/schema.h"

namespace keelson::common::schema::mapstriface {

// A text, returned unchanged; "expected string, found %T" otherwise.
std::shared_ptr<const Conv> Str(std::string key, std::vector<SchemaOption> options = {});
// A number (a JSON number kept as its literal gives that literal) in its
// default text form; "expected number, found %T" otherwise, numeric texts
// included.
std::shared_ptr<const Conv> StrFromNum(std::string key, std::vector<SchemaOption> options = {});
// A bool; "expected bool, found %T" otherwise.
std::shared_ptr<const Conv> Bool(std::string key, std::vector<SchemaOption> options = {});

}  // namespace keelson::common::schema::mapstriface
