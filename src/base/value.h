#pragma once

#include <atomic>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/nesting.h"

namespace base {

class Value;
class ValueList;
class ValueMap;

// A point in time with the UTC offset it was observed in.
struct Timestamp {
  std::int64_t unix_nanos = 0;
  std::int32_t offset_seconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// An opaque value carried in events (an open file, a client handle). It may
// offer a text form and a JSON form; consumers that need neither pass it on.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string TypeName() const = 0;
  virtual std::optional<std::string> Text() const { return std::nullopt; }
  virtual std::optional<std::string> Json() const { return std::nullopt; }
};

enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap, kTime, kObject };

std::string_view KindName(Kind k);

// The exact type a number was made with, and the element type of a list or
// map: what decoders saw ("int32", "float32", a list of "uint8") survives
// into the value and out through folding again. Numbers made from C++ values
// are "int64", "uint64" and "float64"; containers hold any values unless made
// otherwise.
enum class Type : std::uint8_t {
  kAny,
  kBool,
  kString,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kFloat32,
  kFloat64,
};

// "interface {}", "bool", "string", "uint", "uint8" ... "float64".
std::string_view TypeName(Type t);

namespace detail {

// A text longer than a value holds inline, shared by its values.
struct Text {
  mutable std::atomic<std::uint32_t> refs;
  bool in_arena;
  std::size_t size;
  char* chars() { return reinterpret_cast<char*>(this + 1); }
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
};
Text* NewText(std::string_view s);
void UnrefText(const Text* t) noexcept;
inline void RefText(const Text* t) noexcept { t->refs.fetch_add(1, std::memory_order_relaxed); }

struct Obj;

}  // namespace detail

// Ref, below, is a handle to a list or map shared by values: copies share
// the container. It reads the container only (other holders may read it on
// other threads); writers go through Mutable(). RefCredits counts runs of it.
template <class T>
class RefCredits;

template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Unref();
  }
  // Takes over one reference of p.
  static Ref Adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  const T* get() const noexcept { return p_; }
  const T& operator*() const noexcept { return *p_; }
  const T* operator->() const noexcept { return p_; }
  // For writing (a handle that holds a container): a frozen one is first
  // replaced by this handle's own copy of that one level, its nested
  // containers staying shared and frozen until they are written in turn.
  // One not frozen is written in place, for all its holders, as through a
  // Value.
  T& Mutable() {
    if (p_->frozen()) [[unlikely]] unshare();
    return *p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // A container kept for ever is held by the process itself and counts no
  // holders: it reports the most there can be, so that no holder takes it
  // for its own.
  long use_count() const noexcept {
    if (p_ == nullptr) return 0;
    if (p_->forever()) return std::numeric_limits<long>::max();
    return static_cast<long>(p_->refs_.load(std::memory_order_acquire));
  }
  void reset() noexcept { Ref().swap(*this); }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  friend class Value;
  friend class RefCredits<T>;
  // Hands the reference over to a value.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void unshare() {
    T* own = p_->ownCopy();
    p_->Unref();
    p_ = own;
  }

  T* p_ = nullptr;
};

// References of one block that a single thread hands out one at a time, the
// count taken for a run of them at once: the thread writes the count's cache
// line once per run, where a copy of a Ref per holder writes it every time
// (and meets there the threads that drop them). What is left of a run goes
// back at Reset and at destruction.
template <class T>
class RefCredits {
 public:
  RefCredits() noexcept = default;
  ~RefCredits() { Reset(); }
  RefCredits(const RefCredits&) = delete;
  RefCredits& operator=(const RefCredits&) = delete;

  // A reference of the block that source() gives; source is called only
  // when a run is spent, and its block then serves the next run.
  template <class F>
  Ref<T> Take(F&& source, std::uint32_t run = 1024) {
    if (left_ == 0) {
      Reset();
      const Ref<T>& r = source();
      if (!r) return {};
      p_ = r.p_;
      p_->AddRefs(run);
      left_ = run;
    }
    --left_;
    return Ref<T>::Adopt(p_);
  }
  void Reset() noexcept {
    if (p_ != nullptr && left_ > 0) p_->Unrefs(left_);
    p_ = nullptr;
    left_ = 0;
  }

 private:
  T* p_ = nullptr;
  std::uint32_t left_ = 0;
};

// A map key: up to 15 bytes inline, a static name, or a shared text.
class Key {
 public:
  Key() noexcept { clear(); }
  Key(std::string_view s) {
    if (s.size() <= kInline) {
      clear();
      std::memcpy(b_, s.data(), s.size());
      b_[15] = static_cast<char>(s.size());
    } else {
      setText(detail::NewText(s));
    }
  }
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const std::string& s) : Key(std::string_view(s)) {}
  // A key over bytes of static storage: no copy, no count.
  static Key Static(std::string_view s) noexcept {
    if (s.size() <= kInline) return Key(s);
    Key k;
    k.setPtr(s.data(), s.size(), kStatic);
    return k;
  }
  Key(const Key& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    if (mark() == kShared) detail::RefText(text());
  }
  Key(Key&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    o.clear();
  }
  Key& operator=(const Key& o) noexcept {
    Key tmp(o);
    swap(tmp);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    Key tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Key() {
    if (mark() == kShared) detail::UnrefText(text());
  }
  void swap(Key& o) noexcept {
    char t[16];
    std::memcpy(t, b_, 16);
    std::memcpy(b_, o.b_, 16);
    std::memcpy(o.b_, t, 16);
  }

  const char* data() const noexcept {
    switch (mark()) {
      case kShared: return text()->chars();
      case kStatic: return ptr();
      default: return b_;
    }
  }
  std::size_t size() const noexcept {
    switch (mark()) {
      case kShared: return text()->size;
      case kStatic: return ptrSize();
      default: return static_cast<unsigned char>(b_[15]);
    }
  }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  // A copy: keys of up to 15 bytes need no allocation for it either.
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }
  std::size_t find(std::string_view s, std::size_t pos = 0) const noexcept { return view().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::size_t rfind(std::string_view s, std::size_t pos = std::string_view::npos) const noexcept {
    return view().rfind(s, pos);
  }
  std::size_t rfind(char c, std::size_t pos = std::string_view::npos) const noexcept { return view().rfind(c, pos); }
  std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Key& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Key& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  friend class ValueMap;
  static constexpr std::size_t kInline = 15;
  static constexpr char kShared = static_cast<char>(0xfe);
  static constexpr char kStatic = static_cast<char>(0xff);

  void clear() noexcept { std::memset(b_, 0, sizeof b_); }
  char mark() const noexcept { return b_[15]; }
  const detail::Text* text() const noexcept {
    const detail::Text* t;
    std::memcpy(&t, b_, sizeof t);
    return t;
  }
  const char* ptr() const noexcept {
    const char* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  std::size_t ptrSize() const noexcept {
    std::uint32_t n;
    std::memcpy(&n, b_ + 8, sizeof n);
    return n;
  }
  void setText(detail::Text* t) noexcept {
    clear();
    std::memcpy(b_, &t, sizeof t);
    b_[15] = kShared;
  }
  void setPtr(const char* p, std::size_t n, char mark) noexcept {
    clear();
    std::memcpy(b_, &p, sizeof p);
    const auto n32 = static_cast<std::uint32_t>(n);
    std::memcpy(b_ + 8, &n32, sizeof n32);
    b_[15] = mark;
  }

  alignas(8) char b_[16];
};

// The text of a string value, or none: used like a pointer to a
// std::string_view (tested, compared with nullptr, dereferenced).
class TextRef {
 public:
  TextRef() noexcept = default;
  TextRef(std::nullptr_t) noexcept {}
  explicit TextRef(std::string_view s) noexcept : s_(s), set_(true) {}
  explicit operator bool() const noexcept { return set_; }
  const std::string_view& operator*() const noexcept { return s_; }
  const std::string_view* operator->() const noexcept { return &s_; }
  std::string_view value_or(std::string_view other) const noexcept { return set_ ? s_ : other; }
  friend bool operator==(const TextRef& a, std::nullptr_t) noexcept { return !a.set_; }

 private:
  std::string_view s_;
  bool set_ = false;
};

// Value is the project's one dynamic value: configuration trees reify into it,
// event fields are made of it, codecs fold and unfold it.
//
// A value is 16 bytes: scalars, times and texts of up to 14 bytes sit in it;
// longer texts, lists, maps and objects are counted blocks that copies share
// (texts never change once made). Copying a Value shares its list or map, as
// nested maps of an event are shared between an event and its updates;
// Clone() gives a deep, unshared copy. Signed and unsigned 64-bit integers are
// distinct kinds so that unsigned values keep their full range.
//
// A frozen container (Freeze) is published for many readers, on any thread:
// it never changes again. Writing through a value that holds one gives the
// value a copy of that one level first (its nested containers stay shared
// and frozen until they are written in turn), so processors hand their maps
// to every event without copying them.
class Value {
 public:
  Value() noexcept { setNull(); }
  Value(std::nullptr_t) noexcept { setNull(); }
  Value(bool b) noexcept {
    setNull();
    lo_.b = b;
    rep_ = kBoolRep;
  }
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) noexcept {
    setNum(kIntRep, Type::kInt64);
    lo_.i = static_cast<std::int64_t>(i);
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) noexcept {
    setNum(kUintRep, Type::kUint64);
    lo_.u = static_cast<std::uint64_t>(u);
  }
  Value(double f) noexcept {
    setNum(kFloatRep, Type::kFloat64);
    lo_.f = f;
  }
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(std::string_view s) { setText(s); }
  Value(const std::string& s) { setText(s); }
  Value(const char* s) { setText(std::string_view(s)); }
  Value(const Key& k) { setText(k.view()); }
  Value(ValueList l);
  Value(ValueMap m);
  Value(Ref<ValueList> l) noexcept;
  Value(Ref<ValueMap> m) noexcept;
  Value(Timestamp t) noexcept {
    setNull();
    lo_.i = t.unix_nanos;
    aux_ = static_cast<std::uint32_t>(t.offset_seconds);
    rep_ = kTimeRep;
  }
  Value(std::shared_ptr<const Object> o);

  Value(const Value& o) noexcept {
    copyBits(o);
    if (rep_ >= kTextRep) addRef();
  }
  Value(Value&& o) noexcept {
    copyBits(o);
    o.setNull();
  }
  Value& operator=(const Value& o) noexcept {
    Value tmp(o);
    swap(tmp);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Value() {
    if (rep_ >= kTextRep) release();
  }
  void swap(Value& o) noexcept {
    alignas(8) unsigned char t[16];
    std::memcpy(t, static_cast<const void*>(this), 16);
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), 16);
    std::memcpy(static_cast<void*>(&o), t, 16);
  }

  static Value List(std::initializer_list<Value> items = {});
  static Value Map();
  // A text over bytes of static storage: no copy, no count.
  static Value Static(std::string_view s) noexcept;
  // A number of an exact type: t names a signed, unsigned or float type
  // (the float32 value held as the double it converts to exactly).
  static Value Exact(Type t, std::int64_t i);
  static Value Exact(Type t, std::uint64_t u);
  static Value Exact(Type t, double f);

  Kind kind() const noexcept { return kKindOf[rep_]; }
  // The exact type of a scalar (kAny for null, times, objects and
  // containers).
  Type type() const noexcept;
  bool IsNull() const noexcept { return rep_ == kNullRep; }
  bool IsList() const noexcept { return rep_ == kListRep; }
  bool IsMap() const noexcept { return rep_ == kMapRep; }
  bool IsString() const noexcept { return rep_ >= kInlineTextRep && rep_ <= kTextRep; }

  // Checked access: nullptr (or nullopt) when the kind differs.
  const bool* IfBool() const noexcept { return rep_ == kBoolRep ? &lo_.b : nullptr; }
  const std::int64_t* IfInt() const noexcept { return rep_ == kIntRep ? &lo_.i : nullptr; }
  const std::uint64_t* IfUint() const noexcept { return rep_ == kUintRep ? &lo_.u : nullptr; }
  const double* IfFloat() const noexcept { return rep_ == kFloatRep ? &lo_.f : nullptr; }
  // The text stays valid while this value (or a copy of it) lives.
  TextRef IfString() const noexcept {
    if (!IsString()) return nullptr;
    return TextRef(textView());
  }
  const ValueList* IfList() const noexcept { return rep_ == kListRep ? lo_.list : nullptr; }
  const ValueMap* IfMap() const noexcept { return rep_ == kMapRep ? lo_.map : nullptr; }
  // For writing: a frozen container is replaced by this value's own copy.
  ValueList* IfList();
  ValueMap* IfMap();
  std::optional<Timestamp> IfTime() const noexcept {
    if (rep_ != kTimeRep) return std::nullopt;
    return Timestamp{lo_.i, static_cast<std::int32_t>(aux_)};
  }
  const Object* IfObject() const noexcept;
  // The counted text a value holds, or null (inline, static and other
  // kinds): an address to prefetch, not read.
  const void* TextBlock() const noexcept { return rep_ == kTextRep ? static_cast<const void*>(lo_.text) : nullptr; }

  // Unchecked access; a wrong kind is a programming error.
  bool AsBool() const;
  std::int64_t AsInt() const;
  std::uint64_t AsUint() const;
  double AsFloat() const;
  std::string_view AsString() const;
  const ValueList& AsList() const;
  const ValueMap& AsMap() const;
  ValueList& AsList();
  ValueMap& AsMap();
  Timestamp AsTime() const;
  const std::shared_ptr<const Object>& AsObject() const;

  // The shared handles themselves (null when the kind differs).
  Ref<ValueMap> MapHandle() const noexcept;
  Ref<ValueList> ListHandle() const noexcept;

  // A deep copy: nested lists and maps are copied (unfrozen), texts and
  // objects stay shared.
  Value Clone() const;
  // Freezes every container reachable from this value.
  void Freeze() const noexcept;
  // Freezes the value and keeps its own container for the life of the
  // process: holders no longer count it, so the count's cache line is not
  // written by every thread that takes or drops the container. Only for
  // containers made once and never let go (tables built at first use).
  void KeepForever() const noexcept;

  // Deep equality; an int and a uint of the same number are not equal, the
  // same handle is equal to itself. Exact types of numbers do not take part.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class ValueList;
  friend class ValueMap;

  enum Rep : std::uint8_t {
    kNullRep,
    kBoolRep,
    kIntRep,
    kUintRep,
    kFloatRep,
    kTimeRep,
    kInlineTextRep,
    kStaticTextRep,
    // Counted blocks from here on.
    kTextRep,
    kListRep,
    kMapRep,
    kObjectRep,
  };
  static constexpr Kind kKindOf[] = {Kind::kNull,   Kind::kBool,   Kind::kInt,  Kind::kUint,
                                     Kind::kFloat,  Kind::kTime,   Kind::kString, Kind::kString,
                                     Kind::kString, Kind::kList,   Kind::kMap,  Kind::kObject};
  static constexpr std::size_t kInline = 14;

  union Lo {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    const char* chars;
    detail::Text* text;
    ValueList* list;
    ValueMap* map;
    detail::Obj* obj;
  };

  void setNull() noexcept {
    lo_.u = 0;
    aux_ = 0;
    b12_ = b13_ = b14_ = 0;
    rep_ = kNullRep;
  }
  void setNum(Rep r, Type t) noexcept {
    aux_ = 0;
    b12_ = b13_ = 0;
    b14_ = static_cast<std::uint8_t>(t);
    rep_ = r;
  }
  void setText(std::string_view s);
  std::string_view textView() const noexcept {
    switch (rep_) {
      case kInlineTextRep: return {reinterpret_cast<const char*>(this), b14_};
      case kStaticTextRep: return {lo_.chars, aux_};
      default: return {lo_.text->chars(), lo_.text->size};
    }
  }
  void copyBits(const Value& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), 16);
  }
  void addRef() const noexcept;
  void release() noexcept;
  [[noreturn]] void wrongKind(Kind want) const;

  Lo lo_;
  std::uint32_t aux_;
  std::uint8_t b12_, b13_;
  // The exact type of a number, the length of an inline text.
  std::uint8_t b14_;
  std::uint8_t rep_;
};

// A map's element: its key and its value.
struct MapEntry {
  Key first;
  Value second;
};

namespace detail {

// What lists and maps share: one array of elements in the owner's arena or
// on the heap, counted when held by values, frozen once published. Elements
// carry no pointers to themselves, so they move by their bytes.
template <class Self, class E>
class Block {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return cap_; }
  E* begin() noexcept { return data_; }
  E* end() noexcept { return data_ + size_; }
  const E* begin() const noexcept { return data_; }
  const E* end() const noexcept { return data_ + size_; }
  const E* cbegin() const noexcept { return data_; }
  const E* cend() const noexcept { return data_ + size_; }
  std::reverse_iterator<E*> rbegin() noexcept { return std::reverse_iterator<E*>(end()); }
  std::reverse_iterator<E*> rend() noexcept { return std::reverse_iterator<E*>(begin()); }
  std::reverse_iterator<const E*> rbegin() const noexcept { return std::reverse_iterator<const E*>(end()); }
  std::reverse_iterator<const E*> rend() const noexcept { return std::reverse_iterator<const E*>(begin()); }

  void reserve(std::size_t n);
  void clear();
  E* erase(const E* pos) { return erase(pos, pos + 1); }
  E* erase(const E* first, const E* last);
  // Refused when either is frozen.
  void swap(Self& o);

  Type elem_type() const noexcept { return elem_; }
  void set_elem_type(Type t) noexcept { elem_ = t; }
  bool frozen() const noexcept { return (flags_ & kFrozen) != 0; }
  // Kept for the life of the process (KeepForever).
  bool forever() const noexcept { return (flags_ & kForever) != 0; }
  // Frozen, and holding only bools, numbers, texts and containers that do.
  bool plain() const noexcept { return (flags_ & kPlain) != 0; }
  // The block or its elements live in an arena chunk (and keep it alive).
  bool in_arena() const noexcept { return (flags_ & (kDataInArena | kSelfInArena)) != 0; }
  // Held by more than one value (as a counted block).
  bool shared() const noexcept { return (flags_ & kForever) != 0 || refs_.load(std::memory_order_acquire) > 1; }

  // The container as a counted block of its own.
  static Ref<Self> Share(Self s) { return Ref<Self>::Adopt(MakeRep(std::move(s))); }
  // An empty one with room for n elements, made in its block: filling it
  // there stores each element once, where moving a filled container into
  // its block reloads what was just stored.
  static Ref<Self> ShareEmpty(std::size_t n);

 protected:
  friend class base::Value;
  friend class Ref<Self>;
  friend class RefCredits<Self>;
  static constexpr std::uint8_t kFrozen = 1;
  static constexpr std::uint8_t kDataInArena = 2;
  static constexpr std::uint8_t kSelfInArena = 4;
  // Never freed, not counted (KeepForever).
  static constexpr std::uint8_t kForever = 8;
  // Frozen with only bools, numbers, texts and such containers inside.
  static constexpr std::uint8_t kPlain = 16;

  Block() noexcept = default;
  Block(const Block& o);
  Block(Block&& o) noexcept;
  Block& operator=(const Block& o);
  Block& operator=(Block&& o) noexcept;
  ~Block() { freeData(); }

  static Self* MakeRep(Self&& from);
  // A counted block of its own holding a copy of this one's elements.
  Self* ownCopy() const;
  void AddRef() const noexcept {
    if ((flags_ & kForever) == 0) refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref() const noexcept;
  void AddRefs(std::uint32_t n) const noexcept {
    if ((flags_ & kForever) == 0) refs_.fetch_add(n, std::memory_order_relaxed);
  }
  void Unrefs(std::uint32_t n) const noexcept;
  // Frees the block once its last holder is gone.
  void destroy() const noexcept;
  void writable() const;
  void grow(std::size_t need);
  // Destroys the elements and frees their array, leaving the members as
  // they are.
  void releaseData() const noexcept;
  void freeData() noexcept;
  void freeze() noexcept;

  E* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
  mutable std::atomic<std::uint32_t> refs_{1};
  std::uint8_t flags_ = 0;
  Type elem_ = Type::kAny;
};

}  // namespace detail

// A list of values, held by values as a counted block.
class ValueList : public detail::Block<ValueList, Value> {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  static constexpr std::string_view kKindName = "list";

  ValueList() noexcept = default;
  ValueList(std::initializer_list<Value> items);
  explicit ValueList(std::size_t n);
  ValueList(std::size_t n, const Value& v);
  template <std::input_iterator It>
  ValueList(It first, It last) {
    if constexpr (std::forward_iterator<It>) reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }

  Value* data() noexcept { return data_; }
  const Value* data() const noexcept { return data_; }
  Value& operator[](std::size_t i) noexcept { return data_[i]; }
  const Value& operator[](std::size_t i) const noexcept { return data_[i]; }
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() noexcept { return data_[0]; }
  const Value& front() const noexcept { return data_[0]; }
  Value& back() noexcept { return data_[size_ - 1]; }
  const Value& back() const noexcept { return data_[size_ - 1]; }

  void resize(std::size_t n);
  void push_back(const Value& v) { emplace_back(v); }
  void push_back(Value&& v) { emplace_back(std::move(v)); }
  template <class... A>
  Value& emplace_back(A&&... a) {
    Value v(std::forward<A>(a)...);
    writable();
    if (size_ == cap_) grow(size_ + 1);
    Value* slot = data_ + size_;
    std::memcpy(static_cast<void*>(slot), static_cast<const void*>(&v), sizeof(Value));
    v.setNull();
    ++size_;
    return *slot;
  }
  void pop_back();
  iterator insert(const_iterator pos, Value v);
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const auto at = static_cast<std::size_t>(pos - data_);
    ValueList tail(first, last);
    spliceIn(at, tail);
    return data_ + at;
  }

  friend bool operator==(const ValueList& a, const ValueList& b);

 private:
  friend class Value;
  friend class Ref<ValueList>;
  void spliceIn(std::size_t at, ValueList& items);
};

// A map of values by text key, in key byte order, held by values as a
// counted block: one sorted array of entries. Inserting and erasing move the
// entries behind; iterators and pointers into the map are invalid after
// either.
class ValueMap : public detail::Block<ValueMap, MapEntry> {
 public:
  using Entry = MapEntry;
  using key_type = Key;
  using mapped_type = Value;
  using value_type = Entry;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Entry&;
  using const_reference = const Entry&;
  using iterator = Entry*;
  using const_iterator = const Entry*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  static constexpr std::string_view kKindName = "map";

  ValueMap() noexcept = default;
  // The first of equal keys is kept.
  ValueMap(std::initializer_list<Entry> entries);
  template <std::input_iterator It>
  ValueMap(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  iterator find(std::string_view k) noexcept {
    std::size_t i = lowerIndex(k);
    return i < size_ && data_[i].first == k ? data_ + i : end();
  }
  const_iterator find(std::string_view k) const noexcept {
    std::size_t i = lowerIndex(k);
    return i < size_ && data_[i].first == k ? data_ + i : end();
  }
  iterator lower_bound(std::string_view k) noexcept { return data_ + lowerIndex(k); }
  const_iterator lower_bound(std::string_view k) const noexcept { return data_ + lowerIndex(k); }
  iterator upper_bound(std::string_view k) noexcept;
  const_iterator upper_bound(std::string_view k) const noexcept;
  bool contains(std::string_view k) const noexcept { return find(k) != end(); }
  std::size_t count(std::string_view k) const noexcept { return contains(k) ? 1 : 0; }
  Value& at(std::string_view k);
  const Value& at(std::string_view k) const;
  Value& operator[](std::string_view k) { return try_emplace(k).first->second; }

  // Stores value under k unless k is present.
  template <class K, class... A>
  std::pair<iterator, bool> try_emplace(K&& k, A&&... a) {
    const std::string_view kv = keyView(k);
    std::size_t i = lowerIndex(kv);
    if (i < size_ && data_[i].first == kv) return {data_ + i, false};
    return {insertAt(i, Key(std::forward<K>(k)), Value(std::forward<A>(a)...)), true};
  }
  template <class K, class... A>
  std::pair<iterator, bool> emplace(K&& k, A&&... a) {
    return try_emplace(std::forward<K>(k), std::forward<A>(a)...);
  }
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& k, V&& v) {
    const std::string_view kv = keyView(k);
    std::size_t i = lowerIndex(kv);
    if (i < size_ && data_[i].first == kv) {
      writable();
      data_[i].second = Value(std::forward<V>(v));
      return {data_ + i, false};
    }
    return {insertAt(i, Key(std::forward<K>(k)), Value(std::forward<V>(v))), true};
  }
  std::pair<iterator, bool> insert(const Entry& e) { return try_emplace(e.first, e.second); }
  std::pair<iterator, bool> insert(Entry&& e) { return try_emplace(std::move(e.first), std::move(e.second)); }
  template <std::input_iterator It>
  void insert(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }
  // Like emplace; cheap when k sorts after every key (building in order).
  template <class K, class... A>
  iterator emplace_hint(const_iterator, K&& k, A&&... a) {
    const std::string_view kv = keyView(k);
    if (size_ == 0 || data_[size_ - 1].first < kv) {
      return insertAt(size_, Key(std::forward<K>(k)), Value(std::forward<A>(a)...));
    }
    return try_emplace(std::forward<K>(k), std::forward<A>(a)...).first;
  }
  using Block::erase;
  std::size_t erase(std::string_view k);

  // Appends without keeping the order: for decoders that read many keys.
  // Sort() then restores it, keeping the last of equal keys.
  void AppendUnsorted(Key k, Value v);
  void Sort();
  // Appends under k, which sorts after every key of the map, the value made
  // in its place from a: a text is written where it stays, not made beside
  // and moved (a 16-byte reload of narrower stores that can't be forwarded,
  // and waits for every store before it).
  template <class... A>
  void EmplaceBack(const Key& k, A&&... a) {
    writable();
    if (size_ == cap_) grow(size_ + 1);
    MapEntry* e = data_ + size_;
    new (&e->second) Value(std::forward<A>(a)...);
    new (&e->first) Key(k);
    ++size_;
  }

  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  friend class Value;
  friend class Ref<ValueMap>;

  static std::string_view keyView(const Key& k) noexcept { return k.view(); }
  template <class K>
  static std::string_view keyView(const K& k) noexcept {
    return std::string_view(k);
  }
  std::size_t lowerIndex(std::string_view k) const noexcept;
  iterator insertAt(std::size_t i, Key k, Value v);
};

extern template class detail::Block<ValueList, Value>;
extern template class detail::Block<ValueMap, MapEntry>;

inline std::string operator+(const std::string& a, const Key& b) { return a + std::string(b.view()); }
inline std::string operator+(std::string&& a, const Key& b) { return std::move(a.append(b.view())); }
inline std::string operator+(const Key& a, const std::string& b) { return std::string(a.view()) + b; }
inline std::string operator+(const char* a, const Key& b) { return std::string(a).append(b.view()); }
inline std::string operator+(const Key& a, const char* b) { return std::string(a.view()).append(b); }
inline std::string operator+(const Key& a, char b) { return std::string(a.view()) + b; }
inline std::string operator+(char a, const Key& b) { return std::string(1, a).append(b.view()); }

namespace detail {
Status Unstorable(const Value& v, std::string_view where, int depth);
}  // namespace detail

// Whether every output can encode v where it is written, inside depth maps
// or lists (put at "a.b" of an event's fields it sits inside 2): no NaN or
// infinity anywhere in it, and no nesting past kMaxValueNesting counted from
// the outermost of them. Writers of event values by path refuse there, where
// the failure can be reported with the event kept, rather than hand an
// output an event it must drop. The error names the place, below where
// ("fields.x: +Inf is not a finite number").
inline Status CheckStorable(const Value& v, std::string_view where, int depth = 0) {
  // A scalar costs a compare or two; only containers are walked.
  const Kind k = v.kind();
  if (k == Kind::kList || k == Kind::kMap || depth > kMaxValueNesting) return detail::Unstorable(v, where, depth);
  if (const double* f = v.IfFloat(); f != nullptr && !std::isfinite(*f)) return detail::Unstorable(v, where, depth);
  return {};
}

inline void swap(Value& a, Value& b) noexcept { a.swap(b); }
inline void swap(Key& a, Key& b) noexcept { a.swap(b); }

}  // namespace base

template <>
struct std::hash<base::Key> {
  std::size_t operator()(const base::Key& k) const noexcept { return std::hash<std::string_view>{}(k.view()); }
};
