#include "keelson/common/frozen.h"

#include <atomic>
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

FrozenCopies FrozenCopies::Forever(const MapStr& m) {
  FrozenCopies f;
  if (m.IsNull()) return f;
  base::HeapScope heap;
  const MapStr kept(m.AsValue().Clone().MapHandle());
  kept.AsValue().KeepForever();
  for (auto& c : f.copies_) c = kept;
  return f;
}

const MapStr& FrozenCopies::Get() const {
  static std::atomic<std::uint32_t> threads{0};
  thread_local const std::uint32_t first = threads.fetch_add(1, std::memory_order_relaxed);
  thread_local std::uint32_t uses = 0;
  return copies_[(first + (uses++ >> 10)) % kCopies];
}

}  // namespace keelson::common
