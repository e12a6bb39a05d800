#include "keelson/common/frozen.h"

#include <cstdint>

#include "base/arena.h"

namespace keelson::common {

FrozenCopies::FrozenCopies(const MapStr& m) {
  if (m.IsNull()) return;
  // The owner keeps these for its whole life: never in an event's arena.
  base::HeapScope heap;
  for (auto& c : copies_) {
    // Lists too: each copy counts its own.
    c = MapStr(m.AsValue().Clone().MapHandle());
    c.Freeze();
  }
}

const MapStr& FrozenCopies::Get() const {
  thread_local std::uint32_t uses = 0;
  return copies_[(uses++ >> 10) % kCopies];
}

}  // namespace keelson::common
