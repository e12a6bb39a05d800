#pragma once

// Dictionaries that a rewriting check registers once per pipeline (task) so
// that a mapping function finds them by ID instead of rebuilding its literal
// on every event. Process-wide; every access holds one lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "dsl/ast/value.h"

namespace dsl::resource {

// Where IDs take their bytes from: n bytes, or the source's error.
using RandomSource = std::function<base::Result<std::vector<std::uint8_t>>(std::size_t n)>;

// Replaces the random source; an empty function restores the system's
// cryptographic source. For tests.
void SetRandomSource(RandomSource source);

// Registers a copy of mapping under a new ID listed under pipeline_id. Every
// text key gains a lower-cased twin: a key already in lower case keeps its
// value, otherwise the first of its case variants in byte order gives the
// twin's value. The ID is 16 random bytes as lower-case hexadecimal in
// groups of 8-4-4-4-12; the random source's error is returned unchanged and
// nothing is registered.
base::Result<std::string> RegisterMap(std::string_view pipeline_id, const ast::PlainMap& mapping);

// Drops every map the pipeline registered, and its list.
void UnRegister(std::string_view pipeline_id);

// The value under the text key of the registered map id; nothing when
// either is missing. Registered maps never change, so the value may be kept.
std::optional<base::Value> GetMapValue(std::string_view id, std::string_view key);

// The IDs the pipeline registered, in registration order.
std::vector<std::string> Registered(std::string_view pipeline_id);

}  // namespace dsl::resource
