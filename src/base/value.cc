/*
 * Implements a 16-byte tagged value and the list and map blocks it can point to. rep_ tells how
 * the bytes are read: small data sits in the value itself, while long text, lists, maps and
 * objects sit in reference-counted blocks. Values can share a block; writes go straight into it
 * while it is unfrozen, and once it is frozen a mutable access through a value first gives that
 * value its own copy. Elements are moved by copying their bytes, so the place they left must be
 * blanked or dropped without running a destructor.
 */
#include "base/value.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/error.h"
#include "base/format.h"

namespace base {

static_assert(sizeof(Value) == 16);
static_assert(sizeof(Key) == 16);
static_assert(sizeof(ValueMap::Entry) == 32);

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kTime: return "time";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kAny: return "interface {}";
    case Type::kBool: return "bool";
    case Type::kString: return "string";
    case Type::kUint: return "uint";
    case Type::kUint8: return "uint8";
    case Type::kUint16: return "uint16";
    case Type::kUint32: return "uint32";
    case Type::kUint64: return "uint64";
    case Type::kInt: return "int";
    case Type::kInt8: return "int8";
    case Type::kInt16: return "int16";
    case Type::kInt32: return "int32";
    case Type::kInt64: return "int64";
    case Type::kFloat32: return "float32";
    case Type::kFloat64: return "float64";
  }
  return "unknown";
}

namespace detail {

// The extra block lets a Value refer to a shared object through one pointer and stay at 16 bytes.
// refs counts the Values; the shared_ptr inside holds the object for all of them.
struct Obj {
  mutable std::atomic<std::uint32_t> refs;
  std::shared_ptr<const Object> object;
};

namespace {

constexpr std::size_t RoundUp(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

template <class T>
T* NewBlock(bool& in_arena) {
  return static_cast<T*>(AllocateStorage(RoundUp(sizeof(T)), in_arena));
}

}  // namespace

// Header and characters share one allocation. in_arena is kept in the header because freeing needs
// it, and the count starts at 1 for the caller's own reference.
Text* NewText(std::string_view s) {
  bool in_arena = false;
  void* p = AllocateStorage(RoundUp(sizeof(Text) + s.size()), in_arena);
  auto* t = new (p) Text{{1}, in_arena, s.size()};
  if (!s.empty()) std::memcpy(t->chars(), s.data(), s.size());
  return t;
}

void UnrefText(const Text* t) noexcept {
  // A count of 1 means the caller is the last holder and nobody else can raise it, so the costlier
  // atomic subtraction is skipped. Otherwise the subtraction decides: the thread that takes the
  // count from 1 to 0 goes on to free the block.
  if (t->refs.load(std::memory_order_acquire) != 1 && t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Size and flag are read before the destructor ends the object's life. The size must be computed
  // just as in NewText, since FreeStorage is told how much to give back.
  const std::size_t bytes = RoundUp(sizeof(Text) + t->size);
  const bool in_arena = t->in_arena;
  t->~Text();
  FreeStorage(const_cast<Text*>(t), bytes, in_arena);
}

}  // namespace detail

namespace {

[[noreturn]] void Frozen(std::string_view what) {
  Panic(std::string("write into a frozen ") + std::string(what));
}

constexpr std::size_t RoundUp(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

constexpr std::size_t kMaxElements = std::numeric_limits<std::uint32_t>::max();

// Doubles small arrays and grows larger ones by half: from 0 the steps are 4, 8, 16, 24, 36. need
// wins when it is larger, and the cap keeps the result within the 32-bit capacity field.
std::size_t NewCapacity(std::size_t cap, std::size_t need) {
  if (need > kMaxElements) Panic("value container over 2^32 elements");
  std::size_t n = cap < 4 ? 4 : cap + cap / 2 + (cap < 16 ? cap / 2 : 0);
  if (n < need) n = need;
  if (n > kMaxElements) n = kMaxElements;
  return n;
}

// Moves n elements of 16 or 32 bytes: values and keys carry no pointers to
// themselves, so their bytes move with them.
template <class T>
void Relocate(T* to, T* from, std::size_t n) {
  if (n > 0) std::memmove(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(T));
}

// Grows the array at data (cap elements, size of them in use) to hold need.
template <class T>
T* GrowArray(T* data, std::uint32_t size, std::uint32_t& cap, std::uint8_t& flags, std::uint8_t in_arena_flag,
             std::size_t need) {
  const std::size_t n = NewCapacity(cap, need);
  // When the arena can extend the array where it lies, nothing moves. Callers cannot count on
  // that, so they must use the returned pointer and recompute element addresses from indexes.
  if (data != nullptr && (flags & in_arena_flag) &&
      detail::GrowStorageInPlace(data, RoundUp(cap * sizeof(T)), RoundUp(n * sizeof(T)))) {
    cap = static_cast<std::uint32_t>(n);
    return data;
  }
  bool in_arena = false;
  T* fresh = static_cast<T*>(detail::AllocateStorage(RoundUp(n * sizeof(T)), in_arena));
  // The elements now live in fresh, so the old array is freed without destroying them. That call
  // needs the old arena flag, which is why flags and cap change afterwards.
  Relocate(fresh, data, size);
  if (data != nullptr) detail::FreeStorage(data, RoundUp(cap * sizeof(T)), (flags & in_arena_flag) != 0);
  flags = static_cast<std::uint8_t>(in_arena ? (flags | in_arena_flag) : (flags & ~in_arena_flag));
  cap = static_cast<std::uint32_t>(n);
  return fresh;
}

}  // namespace

// ---- Value -----------------------------------------------------------------

void Value::setText(std::string_view s) {
  // setNull overwrites without releasing, so the value must hold no reference on entry. Short text
  // goes into the value from its first byte, with the length in b14_; longer text gets a block,
  // and rep_ is set last.
  setNull();
  if (s.size() <= kInline) {
    if (!s.empty()) std::memcpy(static_cast<void*>(this), s.data(), s.size());
    b14_ = static_cast<std::uint8_t>(s.size());
    rep_ = kInlineTextRep;
    return;
  }
  lo_.text = detail::NewText(s);
  rep_ = kTextRep;
}

Value::Value(ValueList l) {
  setNull();
  lo_.list = ValueList::MakeRep(std::move(l));
  rep_ = kListRep;
}

Value::Value(ValueMap m) {
  setNull();
  lo_.map = ValueMap::MakeRep(std::move(m));
  rep_ = kMapRep;
}

Value::Value(Ref<ValueList> l) noexcept {
  setNull();
  // release() hands the reference over, so the count is not raised. An empty handle leaves a null
  // value.
  if (ValueList* p = l.release()) {
    lo_.list = p;
    rep_ = kListRep;
  }
}

Value::Value(Ref<ValueMap> m) noexcept {
  setNull();
  if (ValueMap* p = m.release()) {
    lo_.map = p;
    rep_ = kMapRep;
  }
}

Value::Value(std::shared_ptr<const Object> o) {
  setNull();
  if (!o) return;
  lo_.obj = new detail::Obj{{1}, std::move(o)};
  rep_ = kObjectRep;
}

Value Value::List(std::initializer_list<Value> items) { return Value(ValueList(items)); }
Value Value::Map() { return Value(ValueMap()); }

Value Value::Static(std::string_view s) noexcept {
  Value v;
  if (s.size() <= kInline) {
    v.setText(s);
    return v;
  }
  // Points at the caller's characters without copying them, so they must outlive this value and
  // its copies. Text of up to kInline bytes was copied above and has no such tie.
  v.lo_.chars = s.data();
  v.aux_ = static_cast<std::uint32_t>(s.size());
  v.rep_ = kStaticTextRep;
  return v;
}

Value Value::Exact(Type t, std::int64_t i) {
  switch (t) {
    case Type::kInt:
    case Type::kInt8:
    case Type::kInt16:
    case Type::kInt32:
    case Type::kInt64: {
      Value v(i);
      // b14_ holds the exact type of a number, while for short text the same byte holds the
      // length; rep_ tells which. The number is not checked against the type here: 300 with kInt8
      // stays 300.
      v.b14_ = static_cast<std::uint8_t>(t);
      return v;
    }
    default: Panic("a signed number of type " + std::string(TypeName(t)));
  }
}

Value Value::Exact(Type t, std::uint64_t u) {
  switch (t) {
    case Type::kUint:
    case Type::kUint8:
    case Type::kUint16:
    case Type::kUint32:
    case Type::kUint64: {
      Value v(u);
      v.b14_ = static_cast<std::uint8_t>(t);
      return v;
    }
    default: Panic("an unsigned number of type " + std::string(TypeName(t)));
  }
}

Value Value::Exact(Type t, double f) {
  if (t != Type::kFloat32 && t != Type::kFloat64) Panic("a float of type " + std::string(TypeName(t)));
  Value v(f);
  v.b14_ = static_cast<std::uint8_t>(t);
  return v;
}

Type Value::type() const noexcept {
  switch (rep_) {
    case kBoolRep: return Type::kBool;
    case kIntRep:
    case kUintRep:
    case kFloatRep: return static_cast<Type>(b14_);
    case kInlineTextRep:
    case kStaticTextRep:
    case kTextRep: return Type::kString;
    default: return Type::kAny;
  }
}

// The caller already has a reference, so the block cannot vanish meanwhile and a relaxed increment
// is enough for objects. Numbers, times, inline text and static text have no count.
void Value::addRef() const noexcept {
  switch (rep_) {
    case kTextRep: detail::RefText(lo_.text); break;
    case kListRep: lo_.list->AddRef(); break;
    case kMapRep: lo_.map->AddRef(); break;
    case kObjectRep: lo_.obj->refs.fetch_add(1, std::memory_order_relaxed); break;
    default: break;
  }
}

// Gives up the reference but leaves rep_ and lo_ as they were, so the caller must overwrite the
// value or end its life right after.
void Value::release() noexcept {
  switch (rep_) {
    case kTextRep: detail::UnrefText(lo_.text); break;
    case kListRep: lo_.list->Unref(); break;
    case kMapRep: lo_.map->Unref(); break;
    case kObjectRep: {
      detail::Obj* o = lo_.obj;
      if (o->refs.load(std::memory_order_acquire) == 1 || o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete o;
      }
      break;
    }
    default: break;
  }
}

const Object* Value::IfObject() const noexcept { return rep_ == kObjectRep ? lo_.obj->object.get() : nullptr; }

ValueList* Value::IfList() {
  if (rep_ != kListRep) return nullptr;
  // Others may be reading a frozen block, so this value takes a shallow copy before it drops the
  // shared one. Nested lists and maps are still frozen and are copied in turn when they are
  // reached for writing. An unfrozen block is returned as it is, and a write shows in each value
  // that shares it.
  if (lo_.list->frozen()) {
    ValueList* own = lo_.list->ownCopy();
    lo_.list->Unref();
    lo_.list = own;
  }
  return lo_.list;
}

ValueMap* Value::IfMap() {
  if (rep_ != kMapRep) return nullptr;
  if (lo_.map->frozen()) {
    ValueMap* own = lo_.map->ownCopy();
    lo_.map->Unref();
    lo_.map = own;
  }
  return lo_.map;
}

void Value::wrongKind(Kind want) const {
  Panic(std::string("value is ") + std::string(KindName(kind())) + ", not " + std::string(KindName(want)));
}

bool Value::AsBool() const {
  if (rep_ != kBoolRep) wrongKind(Kind::kBool);
  return lo_.b;
}
std::int64_t Value::AsInt() const {
  if (rep_ != kIntRep) wrongKind(Kind::kInt);
  return lo_.i;
}
std::uint64_t Value::AsUint() const {
  if (rep_ != kUintRep) wrongKind(Kind::kUint);
  return lo_.u;
}
double Value::AsFloat() const {
  if (rep_ != kFloatRep) wrongKind(Kind::kFloat);
  return lo_.f;
}
std::string_view Value::AsString() const {
  if (!IsString()) wrongKind(Kind::kString);
  // For short text the view points into this Value itself, so it dies when the value is moved,
  // changed or destroyed.
  return textView();
}
// The const accessors hand out the shared block as it is. The non-const ones below go through
// IfList and IfMap, which can replace a frozen block, so references taken earlier may then point
// at the old one.
const ValueList& Value::AsList() const {
  if (rep_ != kListRep) wrongKind(Kind::kList);
  return *lo_.list;
}
const ValueMap& Value::AsMap() const {
  if (rep_ != kMapRep) wrongKind(Kind::kMap);
  return *lo_.map;
}
ValueList& Value::AsList() {
  if (rep_ != kListRep) wrongKind(Kind::kList);
  return *IfList();
}
ValueMap& Value::AsMap() {
  if (rep_ != kMapRep) wrongKind(Kind::kMap);
  return *IfMap();
}
Timestamp Value::AsTime() const {
  if (rep_ != kTimeRep) wrongKind(Kind::kTime);
  return Timestamp{lo_.i, static_cast<std::int32_t>(aux_)};
}
const std::shared_ptr<const Object>& Value::AsObject() const {
  if (rep_ != kObjectRep) wrongKind(Kind::kObject);
  return lo_.obj->object;
}

Ref<ValueMap> Value::MapHandle() const noexcept {
  if (rep_ != kMapRep) return nullptr;
  // Adopt takes over a reference without adding one, so the count is raised here first. The handle
  // refers to the same block, not to a copy.
  lo_.map->AddRef();
  return Ref<ValueMap>::Adopt(lo_.map);
}

Ref<ValueList> Value::ListHandle() const noexcept {
  if (rep_ != kListRep) return nullptr;
  lo_.list->AddRef();
  return Ref<ValueList>::Adopt(lo_.list);
}

// Rebuilds lists and maps at each level, so the result shares no container with the source and can
// be changed even if the source is frozen. Text blocks and objects are still shared through the
// plain copy at the end.
Value Value::Clone() const {
  if (rep_ == kListRep) {
    const ValueList& l = *lo_.list;
    ValueList out;
    out.reserve(l.size());
    for (const auto& v : l) out.emplace_back(v.Clone());
    out.set_elem_type(l.elem_type());
    return Value(std::move(out));
  }
  if (rep_ == kMapRep) {
    const ValueMap& m = *lo_.map;
    ValueMap out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.emplace_hint(out.end(), k, v.Clone());
    out.set_elem_type(m.elem_type());
    return Value(std::move(out));
  }
  return *this;
}

void Value::Freeze() const noexcept {
  if (rep_ == kListRep) lo_.list->freeze();
  if (rep_ == kMapRep) lo_.map->freeze();
}

// Marks the outer block so that Unref never frees it. Nested blocks need no mark: the outer one
// never gives up its references to them.
void Value::KeepForever() const noexcept {
  Freeze();
  if (rep_ == kListRep) lo_.list->flags_ |= ValueList::kForever;
  if (rep_ == kMapRep) lo_.map->flags_ |= ValueMap::kForever;
}

// Kinds must match, so an int 1 differs from a uint 1, but the exact type is ignored: an int8 5
// equals an int64 5. Times compare instant and offset, so one instant in two zones is unequal.
// Objects compare by address.
bool operator==(const Value& a, const Value& b) {
  const Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.lo_.b == b.lo_.b;
    case Kind::kInt: return a.lo_.i == b.lo_.i;
    case Kind::kUint: return a.lo_.u == b.lo_.u;
    case Kind::kFloat: return a.lo_.f == b.lo_.f;
    case Kind::kString: return a.textView() == b.textView();
    case Kind::kTime: return a.lo_.i == b.lo_.i && a.aux_ == b.aux_;
    // The pointer test saves the walk for a shared block. It also makes a list that holds NaN
    // equal to itself, although NaN as a plain value is not.
    case Kind::kList: return a.lo_.list == b.lo_.list || *a.lo_.list == *b.lo_.list;
    case Kind::kMap: return a.lo_.map == b.lo_.map || *a.lo_.map == *b.lo_.map;
    case Kind::kObject: return a.IfObject() == b.IfObject();
  }
  return false;
}

// ---- Block: what lists and maps share ---------------------------------------

namespace detail {

namespace {

const Value& valueOf(const Value& v) { return v; }
const Value& valueOf(const MapEntry& e) { return e.second; }

}  // namespace

template <class Self, class E>
Block<Self, E>::Block(const Block& o) : elem_(o.elem_) {
  // Elements are copied one by one, so nested blocks gain a reference and stay shared. Capacity
  // becomes exactly the source's size.
  reserve(o.size_);
  for (std::uint32_t i = 0; i < o.size_; ++i) new (data_ + i) E(o.data_[i]);
  size_ = o.size_;
}

template <class Self, class E>
Block<Self, E>::Block(Block&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      flags_(static_cast<std::uint8_t>(o.flags_ & kDataInArena)),
      elem_(o.elem_) {
  // Taking the elements away is a write, so a frozen source panics. The arena bit has gone along
  // with the array and is cleared in the source, which no longer has one.
  if (o.frozen()) Frozen(Self::kKindName);
  o.flags_ = static_cast<std::uint8_t>(o.flags_ & ~kDataInArena);
}

template <class Self, class E>
Block<Self, E>& Block<Self, E>::operator=(const Block& o) {
  writable();
  if (this != &o) {
    // The copy is complete before anything here changes; after the swap the old elements are
    // destroyed with tmp.
    Self tmp(static_cast<const Self&>(o));
    swap(tmp);
  }
  return *this;
}

template <class Self, class E>
Block<Self, E>& Block<Self, E>::operator=(Block&& o) noexcept {
  if (this != &o) {
    Self tmp(std::move(static_cast<Self&>(o)));
    swap(tmp);
  }
  return *this;
}

template <class Self, class E>
void Block<Self, E>::swap(Self& o) {
  // Assigning to a container swaps it with the new elements: neither side
  // may be one that others read.
  writable();
  o.writable();
  std::swap(data_, o.data_);
  std::swap(size_, o.size_);
  std::swap(cap_, o.cap_);
  std::swap(elem_, o.elem_);
  // kDataInArena describes the array and has to travel with it, or the array would be freed the
  // wrong way. The other flags and the reference count describe the block and stay, so handles to
  // it see the new elements.
  const std::uint8_t mine = flags_ & kDataInArena;
  const std::uint8_t theirs = o.flags_ & kDataInArena;
  flags_ = static_cast<std::uint8_t>((flags_ & ~kDataInArena) | theirs);
  o.flags_ = static_cast<std::uint8_t>((o.flags_ & ~kDataInArena) | mine);
}

template <class Self, class E>
void Block<Self, E>::releaseData() const noexcept {
  // Leaves data_ and size_ naming freed storage: the caller resets them, as freeData does, or
  // gives up the whole block, as destroy does.
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~E();
  if (data_ != nullptr) FreeStorage(data_, RoundUp(cap_ * sizeof(E)), (flags_ & kDataInArena) != 0);
}

template <class Self, class E>
void Block<Self, E>::freeData() noexcept {
  releaseData();
  data_ = nullptr;
  size_ = cap_ = 0;
}

template <class Self, class E>
Self* Block<Self, E>::MakeRep(Self&& from) {
  bool in_arena = false;
  void* p = AllocateStorage(RoundUp(sizeof(Self)), in_arena);
  // Moving from hands over its array without copying an element. Where the block itself lies is
  // recorded apart from where the array lies, because the two can differ.
  auto* rep = new (p) Self(std::move(from));
  if (in_arena) rep->flags_ |= kSelfInArena;
  return rep;
}

template <class Self, class E>
Self* Block<Self, E>::ownCopy() const {
  return MakeRep(Self(static_cast<const Self&>(*this)));
}

template <class Self, class E>
Ref<Self> Block<Self, E>::ShareEmpty(std::size_t n) {
  bool in_arena = false;
  void* p = AllocateStorage(RoundUp(sizeof(Self)), in_arena);
  auto* rep = new (p) Self();
  if (in_arena) rep->flags_ |= kSelfInArena;
  // The handle owns the block before reserve runs, so the block is given back if reserve throws.
  Ref<Self> r = Ref<Self>::Adopt(rep);
  if (n > 0) rep->reserve(n);
  return r;
}

template <class Self, class E>
void Block<Self, E>::Unref() const noexcept {
  if ((flags_ & kForever) != 0) return;
  if (refs_.load(std::memory_order_acquire) != 1 && refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  destroy();
}

template <class Self, class E>
void Block<Self, E>::Unrefs(std::uint32_t n) const noexcept {
  if ((flags_ & kForever) != 0 || n == 0) return;
  // Gives back n references in one step, all of which the caller must hold. With a count of 5,
  // Unrefs(3) leaves 2; a later Unrefs(2) sees the old count equal to n and destroys the block.
  if (refs_.fetch_sub(n, std::memory_order_acq_rel) != n) return;
  destroy();
}

template <class Self, class E>
void Block<Self, E>::destroy() const noexcept {
  auto* self = const_cast<Self*>(static_cast<const Self*>(this));
  const bool in_arena = (flags_ & kSelfInArena) != 0;
  // Nothing reads the block again, so it is not emptied first: the stores
  // would take its line from the thread that built it (an input's, when an
  // output frees an event), for nothing. The members other than the
  // elements and their array need no destruction.
  static_assert(sizeof(Self) == sizeof(Block));
  releaseData();
  FreeStorage(self, RoundUp(sizeof(Self)), in_arena);
}

template <class Self, class E>
void Block<Self, E>::writable() const {
  if (frozen()) Frozen(Self::kKindName);
}

template <class Self, class E>
void Block<Self, E>::grow(std::size_t need) {
  data_ = GrowArray(data_, size_, cap_, flags_, kDataInArena, need);
}

template <class Self, class E>
void Block<Self, E>::freeze() noexcept {
  if (frozen()) return;
  // flags_ is a plain byte written without synchronization, so a block must be frozen before other
  // threads can reach it.
  flags_ |= kFrozen;
  bool plain = true;
  for (const E& e : *this) {
    const Value& v = valueOf(e);
    // The child is frozen first because its plain() answer is read next. Booleans, numbers, text
    // and plain containers keep this block plain; a null, a time or an object does not. The answer
    // can be stored because a frozen block no longer changes.
    v.Freeze();
    switch (v.kind()) {
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
      case Kind::kString: break;
      case Kind::kList: plain = plain && v.IfList()->plain(); break;
      case Kind::kMap: plain = plain && v.IfMap()->plain(); break;
      default: plain = false;
    }
  }
  if (plain) flags_ |= kPlain;
}

template <class Self, class E>
void Block<Self, E>::reserve(std::size_t n) {
  // A request that already fits returns before the frozen check. Otherwise the capacity becomes
  // exactly n, without the spare room grow adds, so calling this for one more element at a time
  // would move the array each time.
  if (n <= cap_) return;
  writable();
  if (n > kMaxElements) Panic("value container over 2^32 elements");
  bool in_arena = false;
  auto* fresh = static_cast<E*>(AllocateStorage(RoundUp(n * sizeof(E)), in_arena));
  Relocate(fresh, data_, size_);
  if (data_ != nullptr) FreeStorage(data_, RoundUp(cap_ * sizeof(E)), (flags_ & kDataInArena) != 0);
  data_ = fresh;
  cap_ = static_cast<std::uint32_t>(n);
  flags_ = static_cast<std::uint8_t>(in_arena ? (flags_ | kDataInArena) : (flags_ & ~kDataInArena));
}

template <class Self, class E>
void Block<Self, E>::clear() {
  writable();
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~E();
  // The array and its capacity are kept for the next elements.
  size_ = 0;
}

template <class Self, class E>
E* Block<Self, E>::erase(const E* first, const E* last) {
  writable();
  const auto from = static_cast<std::size_t>(first - data_);
  const auto to = static_cast<std::size_t>(last - data_);
  for (std::size_t i = from; i < to; ++i) data_[i].~E();
  // Closes the gap by moving the tail's bytes over the destroyed slots: erasing [1, 3) of five
  // elements moves 3 and 4 to 1 and 2 and leaves three. The result points at the element after the
  // gap.
  Relocate(data_ + from, data_ + to, size_ - to);
  size_ -= static_cast<std::uint32_t>(to - from);
  return data_ + from;
}

// The member templates are defined in this source file, so other files can link to them only
// through these instantiations.
template class Block<ValueList, Value>;
template class Block<ValueMap, MapEntry>;

}  // namespace detail

// ---- ValueList -------------------------------------------------------------

ValueList::ValueList(std::initializer_list<Value> items) {
  reserve(items.size());
  for (const auto& v : items) emplace_back(v);
}

ValueList::ValueList(std::size_t n) { resize(n); }

ValueList::ValueList(std::size_t n, const Value& v) {
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) emplace_back(v);
}

Value& ValueList::at(std::size_t i) {
  if (i >= size_) throw std::out_of_range("ValueList::at");
  writable();
  return data_[i];
}
const Value& ValueList::at(std::size_t i) const {
  if (i >= size_) throw std::out_of_range("ValueList::at");
  return data_[i];
}

void ValueList::resize(std::size_t n) {
  writable();
  if (n < size_) {
    // Shrinking destroys the tail and keeps the capacity; growing below fills up with null values.
    for (std::size_t i = n; i < size_; ++i) data_[i].~Value();
    size_ = static_cast<std::uint32_t>(n);
    return;
  }
  reserve(n);
  for (std::size_t i = size_; i < n; ++i) new (data_ + i) Value();
  size_ = static_cast<std::uint32_t>(n);
}

void ValueList::pop_back() {
  writable();
  if (size_ == 0) return;
  data_[--size_].~Value();
}

ValueList::iterator ValueList::insert(const_iterator pos, Value v) {
  // The position is kept as an index because grow may move the array and leave pos dangling. v is
  // taken by value, so inserting an element of this same list works too.
  const auto at = static_cast<std::size_t>(pos - data_);
  writable();
  if (size_ == cap_) grow(size_ + 1);
  Relocate(data_ + at + 1, data_ + at, size_ - at);
  std::memcpy(static_cast<void*>(data_ + at), static_cast<const void*>(&v), sizeof(Value));
  // The slot now owns whatever v referred to. Blanking v keeps its destructor from releasing that
  // reference a second time.
  v.setNull();
  ++size_;
  return data_ + at;
}

// Moves all of items in front of index at: [a, b, c] with [x, y] at 1 becomes [a, x, y, b, c].
// items must be another list; it ends up empty but keeps its array.
void ValueList::spliceIn(std::size_t at, ValueList& items) {
  writable();
  const std::size_t n = items.size_;
  if (n == 0) return;
  if (size_ + n > cap_) grow(size_ + n);
  Relocate(data_ + at + n, data_ + at, size_ - at);
  Relocate(data_ + at, items.data_, n);
  items.size_ = 0;
  size_ += static_cast<std::uint32_t>(n);
}

bool operator==(const ValueList& a, const ValueList& b) {
  if (a.size_ != b.size_) return false;
  for (std::uint32_t i = 0; i < a.size_; ++i) {
    if (!(a.data_[i] == b.data_[i])) return false;
  }
  return true;
}

// ---- ValueMap --------------------------------------------------------------

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  reserve(entries.size());
  for (const auto& e : entries) emplace(e.first, e.second);
}

// Index of the first key not below k, or size_ when there is none, which is also where k would be
// inserted. Up to eight entries are scanned in order, more are halved. Both ways need sorted
// entries.
std::size_t ValueMap::lowerIndex(std::string_view k) const noexcept {
  if (size_ <= 8) {
    std::size_t i = 0;
    while (i < size_ && data_[i].first.view() < k) ++i;
    return i;
  }
  std::size_t lo = 0, hi = size_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (data_[mid].first.view() < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

ValueMap::iterator ValueMap::upper_bound(std::string_view k) noexcept {
  std::size_t i = lowerIndex(k);
  // Keys are unique once sorted, so one step past an equal key is enough.
  if (i < size_ && data_[i].first == k) ++i;
  return data_ + i;
}

ValueMap::const_iterator ValueMap::upper_bound(std::string_view k) const noexcept {
  std::size_t i = lowerIndex(k);
  if (i < size_ && data_[i].first == k) ++i;
  return data_ + i;
}

Value& ValueMap::at(std::string_view k) {
  auto it = find(k);
  if (it == end()) throw std::out_of_range("ValueMap::at");
  writable();
  return it->second;
}

const Value& ValueMap::at(std::string_view k) const {
  auto it = find(k);
  if (it == end()) throw std::out_of_range("ValueMap::at");
  return it->second;
}

// i must be the index lowerIndex gives for a key that is not yet present; neither is checked here,
// and a wrong i would break the order that lookups rely on.
ValueMap::iterator ValueMap::insertAt(std::size_t i, Key k, Value v) {
  writable();
  if (size_ == cap_) grow(size_ + 1);
  Relocate(data_ + i + 1, data_ + i, size_ - i);
  Entry* e = data_ + i;
  std::memcpy(static_cast<void*>(&e->first), static_cast<const void*>(&k), sizeof(Key));
  std::memcpy(static_cast<void*>(&e->second), static_cast<const void*>(&v), sizeof(Value));
  // The entry has taken over the bytes of k and v. Both are blanked without a destructor call, so
  // that nothing is released twice.
  new (&k) Key();
  v.setNull();
  ++size_;
  return e;
}

std::size_t ValueMap::erase(std::string_view k) {
  auto it = find(k);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

void ValueMap::AppendUnsorted(Key k, Value v) {
  // insertAt at the end, without the move of what follows.
  writable();
  // The entry goes last whatever its key, so lookups and comparison cannot be relied on until Sort
  // has run.
  if (size_ == cap_) grow(size_ + 1);
  Entry* e = data_ + size_;
  std::memcpy(static_cast<void*>(&e->first), static_cast<const void*>(&k), sizeof(Key));
  std::memcpy(static_cast<void*>(&e->second), static_cast<const void*>(&v), sizeof(Value));
  new (&k) Key();
  v.setNull();
  ++size_;
}

void ValueMap::Sort() {
  writable();
  // Stable, so that of equal keys the last appended is the last of its run.
  const auto less = [](const Entry& a, const Entry& b) { return a.first.view() < b.first.view(); };
  // Small maps use insertion sort, which moves raw bytes and needs one comparison per entry when
  // the input is already in order. An entry passes only strictly greater keys, so equal ones keep
  // their order.
  if (size_ <= 32) {
    for (std::size_t i = 1; i < size_; ++i) {
      std::size_t j = i;
      while (j > 0 && less(data_[i], data_[j - 1])) --j;
      if (j == i) continue;
      alignas(Entry) unsigned char moving[sizeof(Entry)];
      std::memcpy(moving, static_cast<const void*>(data_ + i), sizeof(Entry));
      Relocate(data_ + j + 1, data_ + j, i - j);
      std::memcpy(static_cast<void*>(data_ + j), moving, sizeof(Entry));
    }
  } else {
    std::stable_sort(data_, data_ + size_, less);
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    // Drops an entry when the next one has the same key, so the last appended wins: b=1, a=2, b=3
    // sorts to a=2, b=1, b=3 and ends as a=2, b=3.
    if (i + 1 < size_ && data_[i + 1].first == data_[i].first) {
      data_[i].~Entry();
      continue;
    }
    // Slot out has been destroyed or moved from by now, so its bytes can be overwritten without
    // releasing anything.
    if (out != i) Relocate(data_ + out, data_ + i, 1);
    ++out;
  }
  size_ = static_cast<std::uint32_t>(out);
}

bool operator==(const ValueMap& a, const ValueMap& b) {
  if (a.size_ != b.size_) return false;
  // Both sides are in key order, so equal maps match position by position.
  for (std::uint32_t i = 0; i < a.size_; ++i) {
    if (a.data_[i].first != b.data_[i].first || !(a.data_[i].second == b.data_[i].second)) return false;
  }
  return true;
}

namespace {

// Where a walk found what no output encodes: the reason, and the keys and
// indexes that lead there, innermost first (gathered on the way back).
struct Refusal {
  std::string reason;
  std::vector<std::string> path;
};

std::string tooDeep() { return Sprintf("nesting deeper than %d levels", kMaxValueNesting); }

// v sits inside depth containers, depth within the bound.
bool storable(const Value& v, int depth, Refusal& r) {
  // NaN and the infinities are the values refused for their content; lists and maps are refused
  // for their depth or for something inside them, and the remaining kinds pass.
  if (const double* f = v.IfFloat()) {
    if (std::isfinite(*f)) return true;
    r.reason = Sprintf("%v is not a finite number", *f);
    return false;
  }
  const ValueList* l = v.IfList();
  const ValueMap* m = v.IfMap();
  if (l == nullptr && m == nullptr) return true;
  // The container itself counts as a level, so one that already sits inside kMaxValueNesting
  // others is refused even when empty. This also bounds the recursion.
  if (depth + 1 > kMaxValueNesting) {
    r.reason = tooDeep();
    return false;
  }
  if (l != nullptr) {
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (!storable((*l)[i], depth + 1, r)) {
        r.path.push_back(std::to_string(i));
        return false;
      }
    }
    return true;
  }
  for (const auto& [k, e] : *m) {
    if (!storable(e, depth + 1, r)) {
      r.path.push_back(k.str());
      return false;
    }
  }
  return true;
}

}  // namespace

namespace detail {

Status Unstorable(const Value& v, std::string_view where, int depth) {
  Refusal r;
  // storable expects a depth within the bound, so a start beyond it is settled here.
  if (depth > kMaxValueNesting) {
    r.reason = tooDeep();
  } else if (storable(v, depth, r)) {
    return {};
  }
  std::string path(where);
  // The path was gathered from the inside out and is read backwards: for {"a": [1, 2, NaN]} it
  // holds "2", "a", and with where = "x" the text becomes "x.a.2".
  for (auto it = r.path.rbegin(); it != r.path.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  // A path hundreds of levels long says no more than its start.
  if (std::size_t cut = 120; path.size() > cut) {
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    // cut was moved back to the first byte of a character, so no UTF-8 sequence is split.
    path = path.substr(0, cut) + "...";
  }
  return Unexpected(path.empty() ? r.reason : path + ": " + r.reason);
}

}  // namespace detail

}  // namespace base
