#pragma once

// A lenient reader of one CSV record (RFC 4180 quoting): a quote may stand
// inside an unquoted field, a lone quote inside a quoted field stays part of
// it, a quoted field may span lines, empty lines before the record are
// skipped, and everything after the record's line is ignored. "\r\n" reads
// as "\n" (inside quoted fields too).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keelson::processors::decode_csv_fields {

struct CSVOptions {
  char32_t separator = U',';
  // Blanks at the start of every field are dropped.
  bool trim_leading_space = false;
};

// The fields of the first record of text. Fails on an input without a
// record ("end of input") and on a separator that cannot delimit (none, a
// quote, CR, LF or an invalid character).
base::Result<std::vector<std::string>> ReadRecord(std::string_view text, const CSVOptions& opts);

}  // namespace keelson::processors::decode_csv_fields
