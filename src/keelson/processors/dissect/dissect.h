#pragma once

// dissect: a line cut into named values by the literal delimiters of a
// pattern ("%{a} %{b}"), and the processor that adds the values to an event.
//
// A pattern is compiled once (RE2 only reads the pattern); a cut is a chain
// of plain forward substring searches. Field kinds: %{key}, skip %{},
// named skip %{?key}, pointer %{*key} and indirect %{&key} (the pointer's
// value names the key of the indirect one's), append %{+key}; a suffix
// "/N" (one or two digits) orders the fields, "->" skips repeats of the
// delimiter that follows.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::dissect {

// The values of one cut, by key, in the order of the sorted fields.
using Values = std::vector<std::pair<std::string, std::string>>;

class Dissector {
 public:
  Dissector() = default;
  // "invalid dissect tokenizer", "mixed prefix `&+`" or "missing reference
  // for key '<key>'".
  static base::Result<Dissector> New(std::string_view tokenizer);
  // The configuration hook.
  base::Status Unpack(const std::string& tokenizer);

  // "empty string provided" or the delimiter that was not found; no partial
  // result. The result is cleared first, so one can be reused.
  base::Status Dissect(std::string_view text, Values& out) const;
  base::Result<Values> Dissect(std::string_view text) const;

  const std::string& Raw() const { return raw_; }
  bool Empty() const { return fields_.empty(); }

 private:
  enum class Kind : std::uint8_t { kNormal, kSkip, kNamedSkip, kPointer, kIndirect, kAppend };
  struct Delimiter {
    std::string needle;
    bool greedy = false;
  };
  struct Field {
    Kind kind = Kind::kNormal;
    std::size_t id = 0;
    std::string key;
    int ordinal = 0;
    bool greedy = false;
    std::string join;  // kAppend
  };
  struct Position {
    std::size_t start = 0;
    std::size_t end = 0;
  };

  static base::Result<Field> newField(std::size_t id, std::string_view text, const std::string& previous);
  static void apply(const Field& f, std::string_view value, Values& out);

  std::string raw_;
  std::vector<Delimiter> delimiters_;
  std::vector<Field> fields_;  // sorted by ordinal, ties in pattern order
  std::vector<std::size_t> references_;  // indexes into fields_ of the keys removed at the end
};

// `tokenizer` (required), `field` ("message"), `target_prefix` ("dissect").
base::Result<ProcessorPtr> New(const common::Config& section);

// Files "dissect"; only the first call registers.
void Register();

}  // namespace keelson::processors::dissect
