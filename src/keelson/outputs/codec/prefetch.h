#pragma once

// An event that another thread built misses the cache at every block an
// encoder reads: its field map, the entries, each text and nested map. An
// output that encodes a run of events asks for the blocks of the next few
// ahead, one level deeper for each event nearer, so that a level is read
// only once the one before it has arrived, and nothing waits.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/value.h"
#include "keelson/drift/event.h"

namespace keelson::outputs::codec {

namespace detail {

inline void PrefetchLines(const void* from, const void* to) {
  auto p = reinterpret_cast<std::uintptr_t>(from) & ~std::uintptr_t{63};
  for (const auto end = reinterpret_cast<std::uintptr_t>(to); p < end; p += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(p));
  }
}

inline void PrefetchEntries(const base::ValueMap& m) {
  if (!m.empty()) PrefetchLines(m.begin(), m.end());
}

// The blocks the entries point to: texts and the headers of nested maps.
inline void PrefetchChildren(const base::ValueMap& m) {
  for (const auto& e : m) {
    if (const void* t = e.second.TextBlock()) {
      __builtin_prefetch(t);
    } else if (const base::ValueMap* n = e.second.IfMap()) {
      __builtin_prefetch(n);
    }
  }
}

inline void PrefetchNestedEntries(const base::ValueMap& m) {
  for (const auto& e : m) {
    if (const base::ValueMap* n = e.second.IfMap()) PrefetchEntries(*n);
  }
}

inline void PrefetchNestedChildren(const base::ValueMap& m) {
  for (const auto& e : m) {
    if (const base::ValueMap* n = e.second.IfMap()) PrefetchChildren(*n);
  }
}

}  // namespace detail

// Call before reading events[i] (to encode or to free it): the field map of
// events[i + 4], its entries for events[i + 3], their texts and nested maps
// for events[i + 2], the nested maps' entries for events[i + 1], and their
// texts and maps for events[i] itself.
template <class E>
void PrefetchAhead(std::span<E> events, std::size_t i) {
  const auto fields = [&](std::size_t j) -> const base::ValueMap* {
    return j < events.size() ? events[j].content.fields.Handle().get() : nullptr;
  };
  if (const auto* m = fields(i + 4)) __builtin_prefetch(m);
  if (const auto* m = fields(i + 3)) detail::PrefetchEntries(*m);
  if (const auto* m = fields(i + 2)) detail::PrefetchChildren(*m);
  if (const auto* m = fields(i + 1)) detail::PrefetchNestedEntries(*m);
  if (const auto* m = fields(i)) detail::PrefetchNestedChildren(*m);
}

}  // namespace keelson::outputs::codec
