#include "base/arena.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SKERRY_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SKERRY_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SKERRY_POISON(p, n) ((void)(p), (void)(n))
#define SKERRY_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace base {
namespace detail {
namespace {

// The chunk's header: the count of blocks still out, biased while the chunk
// is the current one of its thread (so that frees from other threads never
// see zero before the thread has added what it handed out).
struct alignas(64) ChunkHeader {
  std::atomic<std::int64_t> live;
};

constexpr std::int64_t kBias = std::int64_t{1} << 60;
constexpr std::size_t kHeaderBytes = sizeof(ChunkHeader);

std::atomic<std::int64_t> g_chunks{0};

ChunkHeader* ChunkOf(const void* p) {
  return reinterpret_cast<ChunkHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kChunkBytes - 1));
}

void DeleteChunk(void* mem) {
  SKERRY_UNPOISON(mem, kChunkBytes);
#if defined(__cpp_sized_deallocation)
  ::operator delete(mem, kChunkBytes, std::align_val_t(kChunkBytes));
#else
  ::operator delete(mem, std::align_val_t(kChunkBytes));
#endif
}

// The thread's current chunk. Plain data, so that it is usable while the
// thread's other objects are destroyed; the guard below retires it.
struct Cursor {
  ChunkHeader* chunk;
  char* next;
  char* end;
  // How far ahead of next the chunk's lines have been asked for.
  char* fetched;
  std::int64_t handed;
  bool active;
  bool dead;
  bool counted;  // among the builders
};

constinit thread_local Cursor t_cursor{nullptr, nullptr, nullptr, nullptr, 0, false, false, false};

// One emptied chunk a thread that builds values keeps for its next one:
// a thread that builds and frees batches of events in turn writes the next
// values into lines its own cache holds, and takes no chunk from the
// allocator (nor fresh pages from the system) for every batch.
struct Spare {
  void* mem;
  bool dead;
};
constinit thread_local Spare t_spare{nullptr, false};

struct RetireAtExit {
  ~RetireAtExit();
};
thread_local RetireAtExit t_retire;

// Chunks emptied by threads that only free (an output's and its helpers')
// wait here before a builder takes them again, oldest first: the freeing
// threads read their lines last, and a builder that wrote into them while
// those processors' caches still held them would take each line from them.
// 96 chunks (6 MiB) are about what the second-level caches of a machine's
// processors hold together; where more threads build at once (max_procs),
// and write into these chunks side by side, older ones serve them better,
// and more are held back, up to 384 (24 MiB).
std::atomic<std::size_t> g_builders{0};

std::size_t HoldNow() {
  const std::size_t n = g_builders.load(std::memory_order_relaxed) * kAgedHoldPerBuilder;
  return n < kAgedHold ? kAgedHold : n > kAgedHoldMost ? kAgedHoldMost : n;
}

struct Aged {
  std::mutex mu;
  AgedRing<kAgedHoldMost + kAgedRoom> ring;
};
constinit Aged g_aged;

bool KeepAged(void* mem) {
  const std::size_t cap = HoldNow() + kAgedRoom;
  std::lock_guard lock(g_aged.mu);
  return g_aged.ring.Put(mem, cap);
}

void* TakeAged() {
  const std::size_t hold = HoldNow();
  std::lock_guard lock(g_aged.mu);
  return g_aged.ring.Take(hold);
}

// builder: the freeing thread builds values in chunks of its own.
void FreeChunk(ChunkHeader* c, bool builder) {
  c->~ChunkHeader();
  g_chunks.fetch_sub(1, std::memory_order_relaxed);
  SKERRY_POISON(c, kChunkBytes);
  Spare& spare = t_spare;
  if (builder && spare.mem == nullptr && !spare.dead) {
    // Touching the guard registers the spare's release at this thread's exit.
    (void)&t_retire;
    spare.mem = c;
    return;
  }
  if (KeepAged(c)) return;
  DeleteChunk(c);
}

void Release(ChunkHeader* c, std::int64_t n) {
  if (c->live.fetch_sub(n, std::memory_order_acq_rel) == n) FreeChunk(c, t_cursor.chunk != nullptr);
}

// Blocks of another thread's chunk freed here, counted down together: a
// thread freeing a batch of events mostly frees runs of blocks of one chunk.
struct Pending {
  ChunkHeader* chunk;
  std::int64_t n;
};

constinit thread_local Pending t_pending{nullptr, 0};

void FlushPending() {
  if (t_pending.chunk == nullptr) return;
  ChunkHeader* c = t_pending.chunk;
  const std::int64_t n = t_pending.n;
  t_pending = Pending{nullptr, 0};
  Release(c, n);
}

void Retire(Cursor& cur) {
  if (cur.chunk == nullptr) return;
  ChunkHeader* c = cur.chunk;
  const std::int64_t delta = cur.handed - kBias;
  cur.chunk = nullptr;
  cur.next = cur.end = cur.fetched = nullptr;
  cur.handed = 0;
  if (c->live.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) FreeChunk(c, true);
}

RetireAtExit::~RetireAtExit() {
  // Chunks emptied from here on go straight back to the heap.
  Spare& spare = t_spare;
  spare.dead = true;
  if (void* mem = std::exchange(spare.mem, nullptr)) DeleteChunk(mem);
  Retire(t_cursor);
  FlushPending();
  t_cursor.dead = true;
  if (t_cursor.counted) g_builders.fetch_sub(1, std::memory_order_relaxed);
}

// The lines a builder writes next are asked for, for writing, ahead of it:
// a chunk's lines were last in other processors' caches (or in none), and a
// store into each would otherwise wait for its line.
constexpr std::size_t kFetchAhead = 1024;
constexpr std::size_t kLine = 64;

// PREFETCHW is outside the x86-64 baseline, so the compiler would make a
// read prefetch of a write one; processors without it take it as a no-op.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

inline void FetchAhead(Cursor& cur) {
  const auto room = static_cast<std::size_t>(cur.end - cur.next);
  char* const want = cur.next + (room < kFetchAhead ? room : kFetchAhead);
  while (cur.fetched < want) {
    PrefetchForWrite(cur.fetched);
    cur.fetched += kLine;
  }
}

bool NewChunk(Cursor& cur) {
  if (cur.dead) return false;
  // Touching the guard registers its destructor for this thread.
  (void)&t_retire;
  if (!cur.counted) {
    cur.counted = true;
    g_builders.fetch_add(1, std::memory_order_relaxed);
  }
  void* mem = std::exchange(t_spare.mem, nullptr);
  if (mem == nullptr) mem = TakeAged();
  if (mem != nullptr) {
    SKERRY_UNPOISON(mem, kChunkBytes);
  } else {
    mem = ::operator new(kChunkBytes, std::align_val_t(kChunkBytes), std::nothrow);
    if (mem == nullptr) return false;
  }
  g_chunks.fetch_add(1, std::memory_order_relaxed);
  auto* c = new (mem) ChunkHeader{kBias};
  cur.chunk = c;
  cur.next = static_cast<char*>(mem) + kHeaderBytes;
  cur.end = static_cast<char*>(mem) + kChunkBytes;
  cur.fetched = cur.next;
  cur.handed = 0;
  SKERRY_POISON(cur.next, static_cast<std::size_t>(cur.end - cur.next));
  return true;
}

}  // namespace

void* AllocateStorage(std::size_t bytes, bool& in_arena) {
  Cursor& cur = t_cursor;
  if (cur.active && bytes <= kMaxArenaBlock) {
    if (static_cast<std::size_t>(cur.end - cur.next) < bytes) {
      Retire(cur);
      if (!NewChunk(cur)) goto heap;
    }
    void* p = cur.next;
    cur.next += bytes;
    ++cur.handed;
    FetchAhead(cur);
    SKERRY_UNPOISON(p, bytes);
    in_arena = true;
    return p;
  }
heap:
  in_arena = false;
  return ::operator new(bytes);
}

void FreeStorage(void* p, std::size_t bytes, bool in_arena) noexcept {
  if (!in_arena) {
    // The size spares the allocator a look-up where the compiler offers it.
#if defined(__cpp_sized_deallocation)
    ::operator delete(p, bytes);
#else
    ::operator delete(p);
#endif
    return;
  }
  SKERRY_POISON(p, bytes);
  Cursor& cur = t_cursor;
  ChunkHeader* c = ChunkOf(p);
  if (c == cur.chunk) {
    // The last block handed out goes back to the chunk for the next one.
    if (static_cast<char*>(p) + bytes == cur.next) cur.next = static_cast<char*>(p);
    --cur.handed;
    return;
  }
  if (c == t_pending.chunk) {
    ++t_pending.n;
    return;
  }
  FlushPending();
  if (cur.dead) {
    Release(c, 1);
    return;
  }
  // Touching the guard registers the flush at this thread's exit.
  (void)&t_retire;
  t_pending = Pending{c, 1};
}

bool GrowStorageInPlace(void* p, std::size_t old_bytes, std::size_t bytes) noexcept {
  Cursor& cur = t_cursor;
  if (ChunkOf(p) != cur.chunk || static_cast<char*>(p) + old_bytes != cur.next) return false;
  if (bytes > kMaxArenaBlock || static_cast<std::size_t>(cur.end - static_cast<char*>(p)) < bytes) return false;
  SKERRY_UNPOISON(cur.next, bytes - old_bytes);
  cur.next = static_cast<char*>(p) + bytes;
  return true;
}

bool SwapArenaActive(bool active) noexcept {
  const bool was = t_cursor.active;
  t_cursor.active = active;
  return was;
}

std::int64_t LiveChunks() noexcept { return g_chunks.load(std::memory_order_relaxed); }

std::size_t AgedHold() noexcept { return HoldNow(); }

std::size_t AgedChunks() noexcept {
  std::lock_guard lock(g_aged.mu);
  return g_aged.ring.Size();
}

}  // namespace detail

ArenaScope::ArenaScope() noexcept : previous_(detail::t_cursor.active) { detail::t_cursor.active = true; }
ArenaScope::~ArenaScope() { detail::t_cursor.active = previous_; }

HeapScope::HeapScope() noexcept : previous_(detail::t_cursor.active) { detail::t_cursor.active = false; }
HeapScope::~HeapScope() { detail::t_cursor.active = previous_; }

}  // namespace base
