/*
 * Builds the special kinds of fields and turns the calling thread's stack into text, at most 64
 * frames deep.
 */
#include "keelson/logp/field.h"

#include <execinfo.h>

#include <cstdlib>

namespace keelson::logp {

Field Namespace(std::string key) { return Field{std::move(key), base::Value(), Field::Kind::kNamespace}; }

Field Reflect(std::string key, base::Value value) {
  return Field{std::move(key), std::move(value), Field::Kind::kValue};
}

// Skipping two frames leaves out StackTrace and Stack themselves.
Field Stack(std::string key) { return Field{std::move(key), base::Value(StackTrace(2)), Field::Kind::kValue}; }

std::string StackTrace(int skip) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += symbols ? symbols[i] : "?";
  }
  // backtrace_symbols returns a single allocated block, or null on failure, and free accepts both.
  std::free(symbols);
  return out;
}

}  // namespace keelson::logp
