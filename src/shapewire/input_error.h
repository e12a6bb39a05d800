#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace shapewire {

// Where a parser found its input wrong: the offset of the offending byte,
// counted from the start of the document being parsed (an end-of-input error
// names the offset just past the last byte).
struct InputOffset {
  std::uint64_t offset;
};

// The parser's error e, reading "<e> at byte <offset>", still Is(e), with
// the offset as its InputOffset detail.
base::Error AtOffset(const base::Error& e, std::uint64_t offset);

// The offset carried by an error of AtOffset, wrapped or not.
std::optional<std::uint64_t> OffsetOf(const base::Error& e);

}  // namespace shapewire
