#pragma once

// A map that a long-lived owner (a processor, an input) puts into many
// events, possibly on many threads: the events share frozen copies of it
// instead of copying it. Each thread takes its copies from a group of its
// own (while there are groups enough), so that threads building events at
// once do not count the same copy; within its group a thread changes copy
// every thousand events or so, so that the thread counting a copy up as it
// builds events and the one counting it down as it frees them rarely touch
// the same copy at once (its count's cache line would otherwise travel with
// every event).

#include <array>
#include <utility>

#include "keelson/common/mapstr.h"

namespace keelson::common {

class FrozenCopies {
 public:
  FrozenCopies() = default;
  explicit FrozenCopies(const MapStr& m);

  // A frozen copy; the absent map when made from one.
  const MapStr& Get() const;
  bool IsNull() const { return copies_[0].IsNull(); }
  bool Empty() const { return copies_[0].Empty(); }

 private:
  static constexpr std::size_t kTurns = 4;
  static constexpr std::size_t kGroups = 8;
  static constexpr std::size_t kCopies = kTurns * kGroups;
  template <std::size_t... I>
  static std::array<MapStr, sizeof...(I)> absent(std::index_sequence<I...>) {
    return {((void)I, MapStr(nullptr))...};
  }
  std::array<MapStr, kCopies> copies_ = absent(std::make_index_sequence<kCopies>{});
};

}  // namespace keelson::common
