#pragma once

// Where the storage of values comes from.
//
// Outside an ArenaScope every container and long text of a base::Value is
// one heap block. Inside one, they are carved from the current thread's
// chunk (64 KiB): taking storage is a pointer bump, and giving it back is a
// count on the chunk, which is emptied as one block once the thread has
// moved on to another chunk and the last value carved from it is gone, on
// whatever thread that happens. So an event built on an input's thread and
// freed on an output's costs that thread no allocator work per field. An
// emptied chunk is kept for reuse (by the thread that emptied it when that
// thread builds values too, else in a short queue that hands out the oldest
// first, so that a builder seldom writes into lines another processor's
// cache still holds) or goes back to the heap.
//
// Values in a chunk keep the whole chunk alive: builders of events use a
// scope; long-lived state (caches, settings) is built outside one or inside
// a HeapScope.

#include <cstddef>
#include <cstdint>

namespace base {

class ArenaScope {
 public:
  ArenaScope() noexcept;
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  bool previous_;
};

// Storage from the heap again, inside an ArenaScope.
class HeapScope {
 public:
  HeapScope() noexcept;
  ~HeapScope();
  HeapScope(const HeapScope&) = delete;
  HeapScope& operator=(const HeapScope&) = delete;

 private:
  bool previous_;
};

namespace detail {

inline constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
// Larger blocks always come from the heap.
inline constexpr std::size_t kMaxArenaBlock = std::size_t{4} << 10;

// bytes (a multiple of 8) from the arena when a scope is active and the block
// is small enough, from the heap otherwise; in_arena tells which, and must be
// handed back with the block.
void* AllocateStorage(std::size_t bytes, bool& in_arena);
void FreeStorage(void* p, std::size_t bytes, bool in_arena) noexcept;
// Grows the block at p to bytes in place when it is the last one the
// thread's chunk handed out and the chunk has room.
bool GrowStorageInPlace(void* p, std::size_t old_bytes, std::size_t bytes) noexcept;

// Sets whether the thread takes storage from its arena and gives what it
// was: fibers switching on a thread keep their own scopes apart with it.
bool SwapArenaActive(bool active) noexcept;

// Chunks in use in this process, a thread's kept empty one not counted (for
// tests).
std::int64_t LiveChunks() noexcept;
// Emptied chunks waiting in the process's queue for a builder (for tests),
// and how many it holds back now: kAgedHoldPerBuilder for each thread alive
// that has built values in its arena, from kAgedHold up to kAgedHoldMost. It
// holds at most kAgedRoom more than that.
std::size_t AgedChunks() noexcept;
std::size_t AgedHold() noexcept;
inline constexpr std::size_t kAgedHold = 96;
inline constexpr std::size_t kAgedHoldPerBuilder = 48;
inline constexpr std::size_t kAgedHoldMost = 384;
inline constexpr std::size_t kAgedRoom = 32;

// Emptied chunks waiting to be handed out again, oldest first: Take hands
// one out only while more than hold wait, and Put refuses more than cap (at
// most Max). Not locked.
template <std::size_t Max>
class AgedRing {
 public:
  bool Put(void* mem, std::size_t cap) noexcept {
    if (count_ >= cap || count_ == Max) return false;
    ring_[(first_ + count_) % Max] = mem;
    ++count_;
    return true;
  }
  void* Take(std::size_t hold) noexcept {
    if (count_ <= hold) return nullptr;
    void* mem = ring_[first_];
    first_ = (first_ + 1) % Max;
    --count_;
    return mem;
  }
  std::size_t Size() const noexcept { return count_; }

 private:
  void* ring_[Max] = {};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace detail
}  // namespace base
