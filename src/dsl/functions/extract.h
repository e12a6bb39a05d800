#pragma once

// The pieces the extraction and mapping functions are built from, kept
// apart so that each can be checked on its own: the shared cache of compiled
// patterns, the quote-aware splitter, the key-value parser, the JSON decoder
// and flattener, the field-list reader and the table look-up.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/nesting.h"
#include "base/value.h"
#include "dsl/ast/value.h"
#include "dsl/functions/register.h"

namespace dsl::functions {

// The compiled form of a pattern (RE2: leftmost-first, UTF-8). A pattern
// that does not compile gives a pattern whose ok() is false. Patterns are
// kept in a bounded cache shared by every thread, keyed by their text, in
// front of which each thread keeps its last few.
std::shared_ptr<const re2::RE2> CompilePattern(std::string_view pattern);
// Off: every call compiles afresh (for measuring what the cache saves).
void SetPatternCacheEnabled(bool enabled);
// The most patterns the shared cache holds; beyond it the cache starts over.
inline constexpr std::size_t kPatternCacheCapacity = 1024;

// Cuts text at sep, honouring values quoted with quote when it is not empty.
base::Result<std::vector<std::string>> SplitWithSepAndQuote(std::string_view text, std::string_view quote,
                                                            std::string_view sep);

// Every match of pattern in text gives one pair: group key_index as the key,
// group value_index as the value; a later key replaces an earlier one.
using KVPairs = std::map<std::string, std::string, std::less<>>;
base::Result<KVPairs> KVParse(std::string_view text, std::string_view pattern, std::int64_t key_index,
                              std::int64_t value_index);

// The deepest nesting a decoded JSON text may have: as for every value made
// from input, so that the outputs can encode what e_json writes.
inline constexpr std::size_t kMaxJSONDepth = base::kMaxValueNesting;

// Decodes the text of a JSON object: every number a double (beyond the
// double range an error), null as null, the last of repeated keys kept.
// Ill-formed UTF-8 is read as U+FFFD. A top-level null gives an empty map;
// any other top level than an object is an error.
base::Result<base::ValueMap> DecodeJSONObject(std::string_view text);

// Adds the flattened names and values of data (at level current) to res.
void ExpandJSON(const base::ValueMap& data, base::ValueMap& res, std::int64_t current, std::int64_t depth,
                std::string_view fixed_prefix, std::string_view prefix, std::string_view suffix,
                std::string_view format, std::string_view sep);

// From each map item of a field list, its first entry whose key is a
// non-empty text and whose value is a text: {field name, type name}.
std::vector<std::pair<std::string, std::string>> GetListWithSingleItemMap(const base::ValueList& items);

// The cells of the output columns in the first row whose key columns hold
// exactly the key texts; empty when a column is unknown or no row matches.
// A row too short for a key column does not match; an output cell the row
// lacks is left out.
base::ValueMap GetTableValues(const std::vector<std::string>& headers, const std::vector<base::ValueList>& rows,
                              const std::vector<std::string>& key_columns, const std::vector<std::string>& key_texts,
                              const std::vector<std::string>& output_columns);

// Releases a value tree without recursing once per level (for deeply nested
// values this thread owns alone).
void ReleaseDeep(base::Value value);

namespace internal {
void RegisterFieldValue(Table& t);
void RegisterMapRich(Table& t);
}  // namespace internal

}  // namespace dsl::functions
