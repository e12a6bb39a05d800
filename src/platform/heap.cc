/*
 * Reads heap totals and releases free memory through whichever allocator is running. tcmalloc's
 * entry points are looked up by name at run time, so nothing here needs it at link time; when they
 * are absent, glibc's own calls serve.
 */
#include "platform/heap.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace platform {

namespace {

using NumericProperty = int (*)(const char* property, std::size_t* value);
using ReleaseFree = void (*)();

// tcmalloc's reader when tcmalloc is linked in or preloaded; glibc's figures
// say nothing of its heap.
NumericProperty TcmallocProperty() {
  // Looked up once, on the first call; a null result is kept too.
  static const auto f = reinterpret_cast<NumericProperty>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  return f;
}

ReleaseFree TcmallocRelease() {
  static const auto f = reinterpret_cast<ReleaseFree>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  return f;
}

}  // namespace

HeapFigures Heap() {
  if (const NumericProperty get = TcmallocProperty(); get != nullptr) {
    std::size_t held = 0, allocated = 0;
    // Both figures must be read, or neither is used, so the pair never mixes two allocators.
    if (get("generic.heap_size", &held) != 0 && get("generic.current_allocated_bytes", &allocated) != 0) {
      return HeapFigures{held, allocated};
    }
  }
  const struct mallinfo2 mi = ::mallinfo2();
  // Blocks mapped on their own lie outside the arena and count on both sides: arena 10, mapped 4
  // and in use 6 give held 14, allocated 10.
  return HeapFigures{mi.arena + mi.hblkhd, mi.uordblks + mi.hblkhd};
}

void ReleaseFreeMemory() {
  if (const ReleaseFree release = TcmallocRelease(); release != nullptr) {
    release();
    return;
  }
  ::malloc_trim(0);
}

}  // namespace platform
