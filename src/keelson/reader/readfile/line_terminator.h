#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace keelson::reader::readfile {

enum class LineTerminator : std::uint8_t {
  InvalidTerminator = 0,
  AutoLineTerminator = 1,  // splits at a line feed; StripNewline also drops a CR before it
  LineFeed = 2,
  VerticalTab = 3,
  FormFeed = 4,
  CarriageReturn = 5,
  CarriageReturnLineFeed = 6,
  NextLine = 7,
  LineSeparator = 8,
  ParagraphSeparator = 9,
};

// The `line_terminator` setting: "auto", "line_feed", ... (case-sensitive).
base::Status Unpack(std::string_view text, LineTerminator& out);

// The terminator's UTF-8 bytes; none for a value outside the table.
std::optional<std::string_view> TerminatorBytes(LineTerminator t);

}  // namespace keelson::reader::readfile
