#pragma once

// Memory for one large buffer in an anonymous mapping of its own: it grows
// without copying the bytes it holds (mremap), and releasing it gives the
// pages back to the system at once, whatever the allocator keeps in its
// caches. For buffers that swell for a large input and shrink afterwards.

#include <cstddef>

#include "base/error.h"

namespace platform {

class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer() { Release(); }
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  // Makes the buffer at least n bytes, rounded up to whole pages, keeping
  // the bytes it holds; the address may change. On failure the buffer is as
  // it was.
  base::Status Resize(std::size_t n);
  // Unmaps the buffer; size() is 0 afterwards.
  void Release();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Bytes rounded up to whole pages.
  static std::size_t RoundUp(std::size_t n);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
