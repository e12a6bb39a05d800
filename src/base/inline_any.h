#pragma once

// InlineAny: one value of any copyable type, as std::any holds it, but a
// value of up to three words that moves without throwing is kept in place
// instead of on the heap. An event's private state (a shared run state and
// an offset) is made by the input for each event and dropped on the
// acknowledgement thread: in place it costs no allocation that crosses
// threads.

#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/error.h"

namespace base {

class InlineAny {
 public:
  static constexpr std::size_t kInlineSize = 3 * sizeof(void*);

  template <class T>
  static constexpr bool kFitsInline = sizeof(T) <= kInlineSize && alignof(T) <= alignof(void*) &&
                                      std::is_nothrow_move_constructible_v<T>;

  InlineAny() noexcept {}  // NOLINT: user-provided, so a const InlineAny may be default-made
  InlineAny(const InlineAny& other) {
    if (other.ops_ != nullptr) other.ops_->copy(other, *this);
  }
  InlineAny(InlineAny&& other) noexcept { take(other); }
  template <class T, class D = std::decay_t<T>, std::enable_if_t<!std::is_same_v<D, InlineAny>, int> = 0>
  InlineAny(T&& value) {  // NOLINT: converts like std::any
    emplace<D>(std::forward<T>(value));
  }
  ~InlineAny() { reset(); }

  InlineAny& operator=(const InlineAny& other) {
    if (this != &other) *this = InlineAny(other);
    return *this;
  }
  InlineAny& operator=(InlineAny&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  template <class T, class D = std::decay_t<T>, std::enable_if_t<!std::is_same_v<D, InlineAny>, int> = 0>
  InlineAny& operator=(T&& value) {
    emplace<D>(std::forward<T>(value));
    return *this;
  }

  template <class T, class... Args>
  T& emplace(Args&&... args) {
    static_assert(std::is_copy_constructible_v<T>, "InlineAny holds copyable values");
    reset();
    T* p;
    if constexpr (kFitsInline<T>) {
      p = ::new (static_cast<void*>(buf_)) T(std::forward<Args>(args)...);
    } else {
      p = new T(std::forward<Args>(args)...);
      heap() = p;
    }
    ops_ = &kOps<T>;
    return *p;
  }

  bool has_value() const noexcept { return ops_ != nullptr; }
  void reset() noexcept {
    if (ops_ != nullptr) {
      ops_->destroy(*this);
      ops_ = nullptr;
    }
  }
  const std::type_info& type() const noexcept { return ops_ != nullptr ? *ops_->type : typeid(void); }

  // The value when it is a T, else null.
  template <class T>
  T* get() noexcept {
    return holds<T>() ? static_cast<T*>(addr()) : nullptr;
  }
  template <class T>
  const T* get() const noexcept {
    return holds<T>() ? static_cast<const T*>(const_cast<InlineAny*>(this)->addr()) : nullptr;
  }

 private:
  struct Ops {
    const std::type_info* type;
    bool in_place;
    void (*destroy)(InlineAny&) noexcept;
    void (*copy)(const InlineAny& from, InlineAny& to);
    // Leaves from empty.
    void (*move)(InlineAny& from, InlineAny& to) noexcept;
  };

  template <class T>
  static constexpr Ops makeOps();
  template <class T>
  static const Ops kOps;

  template <class T>
  bool holds() const noexcept {
    // The table's address first; type_info where one type has two tables.
    return ops_ != nullptr && (ops_ == &kOps<T> || *ops_->type == typeid(T));
  }
  void*& heap() noexcept { return *reinterpret_cast<void**>(buf_); }
  void* addr() noexcept { return ops_->in_place ? static_cast<void*>(buf_) : heap(); }
  void take(InlineAny& other) noexcept {
    if (other.ops_ != nullptr) other.ops_->move(other, *this);
  }

  alignas(void*) unsigned char buf_[kInlineSize];
  const Ops* ops_ = nullptr;
};

template <class T>
constexpr InlineAny::Ops InlineAny::makeOps() {
  Ops ops{};
  ops.type = &typeid(T);
  ops.in_place = kFitsInline<T>;
  if constexpr (kFitsInline<T>) {
    ops.destroy = [](InlineAny& a) noexcept { std::launder(reinterpret_cast<T*>(a.buf_))->~T(); };
    ops.copy = [](const InlineAny& from, InlineAny& to) {
      ::new (static_cast<void*>(to.buf_)) T(*std::launder(reinterpret_cast<const T*>(from.buf_)));
      to.ops_ = from.ops_;
    };
    ops.move = [](InlineAny& from, InlineAny& to) noexcept {
      T* src = std::launder(reinterpret_cast<T*>(from.buf_));
      ::new (static_cast<void*>(to.buf_)) T(std::move(*src));
      src->~T();
      to.ops_ = from.ops_;
      from.ops_ = nullptr;
    };
  } else {
    ops.destroy = [](InlineAny& a) noexcept { delete static_cast<T*>(a.heap()); };
    ops.copy = [](const InlineAny& from, InlineAny& to) {
      to.heap() = new T(*static_cast<const T*>(const_cast<InlineAny&>(from).heap()));
      to.ops_ = from.ops_;
    };
    ops.move = [](InlineAny& from, InlineAny& to) noexcept {
      to.heap() = from.heap();
      to.ops_ = from.ops_;
      from.ops_ = nullptr;
    };
  }
  return ops;
}

template <class T>
constexpr InlineAny::Ops InlineAny::kOps = InlineAny::makeOps<T>();

// The value when a holds a T, else null.
template <class T>
const T* AnyCast(const InlineAny* a) noexcept {
  return a != nullptr ? a->get<T>() : nullptr;
}
template <class T>
T* AnyCast(InlineAny* a) noexcept {
  return a != nullptr ? a->get<T>() : nullptr;
}
// A copy of the T that a holds; a panic when it holds none.
template <class T>
T AnyCast(const InlineAny& a) {
  const T* p = a.get<T>();
  if (p == nullptr) Panic(std::string("InlineAny holds no ") + typeid(T).name());
  return *p;
}

}  // namespace base
