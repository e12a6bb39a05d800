/*
 * Joins a parser's error to the byte offset where it arose, and reads that offset back out of such
 * an error.
 */
#include "shapewire/input_error.h"

#include "base/format.h"

namespace shapewire {

base::Error AtOffset(const base::Error& e, std::uint64_t offset) {
  return base::Error::WithReason(base::Sprintf("%v at byte %d", e, offset), e).WithDetail(InputOffset{offset});
}

std::optional<std::uint64_t> OffsetOf(const base::Error& e) {
  if (const auto* d = e.Detail<InputOffset>()) return d->offset;
  return std::nullopt;
}

}  // namespace shapewire
