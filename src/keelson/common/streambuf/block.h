#pragma once

// Storage blocks shared between a stream buffer and the views it hands out.
// A block lives as long as any buffer or view refers to it. Counts are not
// atomic: a buffer and its views belong to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace keelson::common::streambuf {

class Block {
 public:
  std::size_t capacity() const { return cap_; }
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }

 private:
  friend class BlockRef;
  explicit Block(std::size_t cap) : cap_(cap) {}
  std::size_t refs_ = 1;
  std::size_t cap_;
};

// Owning handle of a block.
class BlockRef {
 public:
  BlockRef() = default;
  // A new block of the given capacity; its bytes are uninitialised.
  static BlockRef Make(std::size_t cap) {
    void* mem = ::operator new(sizeof(Block) + (cap == 0 ? 1 : cap));
    return BlockRef(new (mem) Block(cap));
  }
  // A new block holding a copy of bytes, with at least cap capacity.
  static BlockRef Copy(std::string_view bytes, std::size_t cap) {
    BlockRef b = Make(cap < bytes.size() ? bytes.size() : cap);
    if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
    return b;
  }

  BlockRef(const BlockRef& o) : b_(o.b_) {
    if (b_) ++b_->refs_;
  }
  BlockRef(BlockRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BlockRef& operator=(BlockRef o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~BlockRef() { Release(); }

  Block* get() const { return b_; }
  Block* operator->() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }
  // True when this handle is the only reference (no view or buffer shares it).
  bool unique() const { return b_ != nullptr && b_->refs_ == 1; }

 private:
  explicit BlockRef(Block* b) : b_(b) {}
  void Release() {
    if (b_ && --b_->refs_ == 0) {
      b_->~Block();
      ::operator delete(b_);
    }
    b_ = nullptr;
  }
  Block* b_ = nullptr;
};

// Bytes borrowed from a block: valid for as long as the view is kept.
class View {
 public:
  View() = default;
  View(BlockRef block, const char* p, std::size_t n) : block_(std::move(block)), p_(p), n_(n) {}

  const char* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view str() const { return {p_, n_}; }
  operator std::string_view() const { return str(); }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(p_), n_};
  }
  char operator[](std::size_t i) const { return p_[i]; }
  // The first n bytes, sharing the block.
  View prefix(std::size_t n) const { return View(block_, p_, n < n_ ? n : n_); }
  // n bytes from pos (clamped to the view), sharing the block.
  View sub(std::size_t pos, std::size_t n = static_cast<std::size_t>(-1)) const {
    if (pos > n_) pos = n_;
    return View(block_, p_ + pos, n < n_ - pos ? n : n_ - pos);
  }
  // A view over a copy of bytes, in a block of its own.
  static View Copy(std::string_view bytes) {
    BlockRef b = BlockRef::Copy(bytes, bytes.size());
    const char* p = b->data();
    return View(std::move(b), p, bytes.size());
  }

  friend bool operator==(const View& a, std::string_view b) { return a.str() == b; }

 private:
  BlockRef block_;
  const char* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace keelson::common::streambuf
