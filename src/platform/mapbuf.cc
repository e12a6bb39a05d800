/*
 * Manages an anonymous mapping whose size is kept in whole pages. data_ and size_ change together,
 * so a null pointer goes with size 0; moves hand over both and leave the source empty.
 */
#include "platform/mapbuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/syserror.h"

namespace platform {

std::size_t MappedBuffer::RoundUp(std::size_t n) {
  // With 4096-byte pages, 1 gives 4096, 4097 gives 8192 and 0 stays 0.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

base::Status MappedBuffer::Resize(std::size_t n) {
  const std::size_t want = RoundUp(n);
  // Growth within the last page needs no system call.
  if (want == size_) return {};
  if (want == 0) {
    Release();
    return {};
  }
  void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, size_, want, MREMAP_MAYMOVE);
  // Nothing has been assigned yet, so the old mapping stays valid.
  if (p == MAP_FAILED) return base::Unexpected(SysError(data_ == nullptr ? "mmap" : "mremap", "buffer", errno));
  data_ = static_cast<char*>(p);
  size_ = want;
  return {};
}

void MappedBuffer::Release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
