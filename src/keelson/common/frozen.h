#pragma once

// A map that a long-lived owner (a processor, an input) puts into many
// events, possibly on many threads: the events share frozen copies of it
// instead of copying it. Copies are handed out in turns of a thousand events
// per thread, so that the thread counting a copy up as it builds events and
// the one counting it down as it frees them rarely touch the same copy at
// once (its count's cache line would otherwise travel with every event);
// each thread starts its turns at a copy of its own, so that threads
// building events at once spread over the copies. (An owner may exist once
// per harvester: a few copies, not one per thread.)

#include <array>
#include <utility>

#include "keelson/common/mapstr.h"

namespace keelson::common {

class FrozenCopies {
 public:
  FrozenCopies() = default;
  explicit FrozenCopies(const MapStr& m);
  // One frozen copy kept for the life of the process and not counted by the
  // events that hold it: for tables made once and never let go.
  static FrozenCopies Forever(const MapStr& m);

  // A frozen copy; the absent map when made from one.
  const MapStr& Get() const;
  bool IsNull() const { return copies_[0].IsNull(); }
  bool Empty() const { return copies_[0].Empty(); }

 private:
  static constexpr std::size_t kCopies = 4;
  template <std::size_t... I>
  static std::array<MapStr, sizeof...(I)> absent(std::index_sequence<I...>) {
    return {((void)I, MapStr(nullptr))...};
  }
  std::array<MapStr, kCopies> copies_ = absent(std::make_index_sequence<kCopies>{});
};

}  // namespace keelson::common
