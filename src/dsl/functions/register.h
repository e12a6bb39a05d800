#pragma once

// The function table of the pipeline language and the helpers every
// function body shares: writing a result under a write mode, reading
// positional and named arguments, and typing extracted text.
//
// The table is built on first use, in one piece, by the registration steps
// of the function families in a fixed order, and is only read afterwards;
// readers need no lock.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "dsl/ast/value.h"
#include "dsl/model/errors.h"
#include "dsl/model/event.h"
#include "dsl/model/function.h"

namespace dsl::functions {

using Table = std::map<std::string, model::FunctionMeta, std::less<>>;

// Every registered function by its exact (case-sensitive) name.
const Table& Functions();
// nullptr when no function has the name.
const model::FunctionMeta* Get(std::string_view name);

// Adds a function under a name the table lacks; false when it is taken. For
// tests that need a function of a family not built in, before any program
// is compiled.
bool RegisterForTesting(std::string name, model::FunctionMeta meta);

// Runs the named function's body; FunctionNotFoundError for an unknown
// name. The Condition family has no body and is evaluated by the executor.
base::Result<ast::Value> Call(std::string_view name, model::Event& event, std::span<const ast::Value> args);

// Writes value into field under mode and gives what PutValue gave, or no
// value when nothing was written:
//   "overwrite" (and any text not listed): always;
//   "overwrite-auto": when the value is not null;
//   "fill": when the field is missing or null;  "fill-auto": both;
//   "add": when the key is missing and the field is not "@timestamp";
//   "add-auto": that, and the value is not null.
base::Result<base::Value> PutField(model::Event& event, std::string_view field, base::Value value,
                                   std::string_view mode);

// The kind name of a value in messages; null and no value are "ast.Null".
std::string_view KindName(const ast::Value& v);

// Typed readers: store src into target when it has the kind, otherwise a
// FunctionArgsTypeError naming fm at position pos + 1 (pos counts from 0).
base::Status SetBoolValueWithError(std::string_view fm, const ast::Value& src, bool& target, int pos);
base::Status SetStringValueWithError(std::string_view fm, const ast::Value& src, std::string& target, int pos);
// A Float is refused.
base::Status SetIntValueWithError(std::string_view fm, const ast::Value& src, std::int64_t& target, int pos);

// A String as one text, a Tuple of texts as its texts in order.
base::Result<std::vector<std::string>> GetStringOrTupleValueWithError(std::string_view func_name,
                                                                      const ast::Value& arg, int pos);

// Types an extracted text by the exact type name: "int", "integer", "long"
// (whole decimal text with an optional sign, saturating, else 0); "float",
// "double" (C-locale syntax, out of range to the infinity of its sign, else
// 0); "bool", "boolean" (true only for 1 t T TRUE true True); the text
// itself for any other name.
base::Value GetFieldTypeValue(std::string_view type_name, std::string_view text);

// The index of the first named argument, or -1.
int FindDefaultArgIndex(std::span<const ast::Value> args);
// The default of the first named argument called key from index on; Null
// when there is none.
const ast::Value& GetDefaultArgsValue(std::span<const ast::Value> args, int index, std::string_view key);

// Lenient readers: store src only when it is present and of the kind.
void SetStringValue(const ast::Value& src, std::string& target);
void SetBoolValue(const ast::Value& src, bool& target);
void SetIntValue(const ast::Value& src, std::int64_t& target);

// The positional arguments: those before the first named one.
std::span<const ast::Value> Positional(std::span<const ast::Value> args);

// Shorthands for function bodies.
inline base::Result<ast::Value> Fail(base::Error err) { return base::Unexpected(std::move(err)); }
inline base::Error CountError(std::string_view name, std::int64_t min, std::int64_t max, std::size_t actual) {
  return model::FunctionUnMatchedArgsError{std::string(name), min, max, static_cast<std::int64_t>(actual)}.Err();
}
inline base::Error TypeError(std::string_view name, std::size_t index, std::string_view expected,
                             const ast::Value& actual) {
  return model::FunctionArgsTypeError{std::string(name), static_cast<std::int64_t>(index) + 1, std::string(expected),
                                      std::string(KindName(actual))}
      .Err();
}

namespace internal {
// The registration steps, run in this order by Functions().
void RegisterCondition(Table& t);
void RegisterEvent(Table& t);
void RegisterLogicalAndField(Table& t);
}  // namespace internal

}  // namespace dsl::functions
