/*
 * Translates the terminator setting into its enum value and that value into UTF-8 bytes, both by a
 * linear search of one constant table.
 */
#include "keelson/reader/readfile/line_terminator.h"

#include <array>
#include <utility>

#include "base/format.h"

namespace keelson::reader::readfile {
namespace {

struct Row {
  std::string_view text;
  LineTerminator value;
  std::string_view bytes;
};

// "auto" and "line_feed" share the same bytes, so a row cannot be found by its bytes alone. The
// array size is fixed and has to grow with a new row.
constexpr std::array<Row, 9> kTerminators = {{
    {"auto", LineTerminator::AutoLineTerminator, "\n"},
    {"line_feed", LineTerminator::LineFeed, "\n"},
    {"vertical_tab", LineTerminator::VerticalTab, "\v"},
    {"form_feed", LineTerminator::FormFeed, "\f"},
    {"carriage_return", LineTerminator::CarriageReturn, "\r"},
    {"carriage_return_line_feed", LineTerminator::CarriageReturnLineFeed, "\r\n"},
    {"next_line", LineTerminator::NextLine, "\xC2\x85"},
    {"line_separator", LineTerminator::LineSeparator, "\xE2\x80\xA8"},
    {"paragraph_separator", LineTerminator::ParagraphSeparator, "\xE2\x80\xA9"},
}};

}  // namespace

base::Status Unpack(std::string_view text, LineTerminator& out) {
  for (const Row& r : kTerminators) {
    if (r.text == text) {
      // Written only on a match; after an error the caller's value is unchanged.
      out = r.value;
      return {};
    }
  }
  return base::Unexpected(base::Errorf("invalid line terminator: %s", text));
}

std::optional<std::string_view> TerminatorBytes(LineTerminator t) {
  for (const Row& r : kTerminators) {
    // The view points at a string literal and stays valid for the whole run.
    if (r.value == t) return r.bytes;
  }
  return std::nullopt;
}

}  // namespace keelson::reader::readfile
