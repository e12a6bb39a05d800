#pragma once

// The unfolding engine: the Unfolder receives visitor events and hands each
// to its current unfolder state. States are small shared objects that hold
// nothing per value; what they work on lives in the Unfolder's stacks: the
// states themselves, target addresses, sequence indexes, pending keys, the
// element hints of containers opened under dynamic values, and the slots in
// which such containers are built. Every stack keeps its first 32 entries
// inline, and all of them keep their storage across Reset.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "shapewire/nativetype/convert.h"
#include "shapewire/nativetype/errors.h"
#include "shapewire/nativetype/tags.h"
#include "shapewire/nativetype/types.h"
#include "shapewire/visitor.h"

namespace shapewire::nativetype {

class Unfolder;

#define SW_UNPAREN(...) __VA_ARGS__

// The 25 events of an unfolder state in slot order: name, parameter types,
// named parameters, arguments.
#define SHAPEWIRE_UNFOLD_EVENTS(X)                                                             \
  X(ArrayFinished, (), (), ())                                                                 \
  X(ArrayStart, (, std::int64_t, BaseType), (, std::int64_t len, BaseType t), (, len, t))      \
  X(Bool, (, bool), (, bool v), (, v))                                                         \
  X(Byte, (, std::uint8_t), (, std::uint8_t v), (, v))                                         \
  X(ChildArrayDone, (), (), ())                                                                \
  X(ChildObjectDone, (), (), ())                                                               \
  X(Float32, (, float), (, float v), (, v))                                                    \
  X(Float64, (, double), (, double v), (, v))                                                  \
  X(Int, (, Int), (, Int v), (, v))                                                            \
  X(Int16, (, std::int16_t), (, std::int16_t v), (, v))                                       \
  X(Int32, (, std::int32_t), (, std::int32_t v), (, v))                                       \
  X(Int64, (, std::int64_t), (, std::int64_t v), (, v))                                       \
  X(Int8, (, std::int8_t), (, std::int8_t v), (, v))                                          \
  X(Key, (, const std::string&), (, const std::string& v), (, v))                              \
  X(KeyRef, (, std::string_view), (, std::string_view v), (, v))                               \
  X(Nil, (), (), ())                                                                           \
  X(ObjectFinished, (), (), ())                                                                \
  X(ObjectStart, (, std::int64_t, BaseType), (, std::int64_t len, BaseType t), (, len, t))     \
  X(String, (, const std::string&), (, const std::string& v), (, v))                           \
  X(StringRef, (, std::string_view), (, std::string_view v), (, v))                            \
  X(Uint, (, Uint), (, Uint v), (, v))                                                         \
  X(Uint16, (, std::uint16_t), (, std::uint16_t v), (, v))                                     \
  X(Uint32, (, std::uint32_t), (, std::uint32_t v), (, v))                                     \
  X(Uint64, (, std::uint64_t), (, std::uint64_t v), (, v))                                     \
  X(Uint8, (, std::uint8_t), (, std::uint8_t v), (, v))

// One event of the 25, for tables over them.
enum class Ev : std::uint8_t {
#define SW_EV(N, T, P, A) N,
  SHAPEWIRE_UNFOLD_EVENTS(SW_EV)
#undef SW_EV
};
inline constexpr std::size_t kEventCount = 25;
static_assert(static_cast<std::size_t>(Ev::Uint8) + 1 == kEventCount);

std::string_view EventName(Ev e);

// One unfolder state: the 25 operations in slot order.
class EngineState {
 public:
  virtual ~EngineState() = default;
#define SW_DECL(N, T, P, A) virtual Status On##N(Unfolder& u SW_UNPAREN P) const = 0;
  SHAPEWIRE_UNFOLD_EVENTS(SW_DECL)
#undef SW_DECL
};

// A base error state: every operation answers with one error value made once
// for the process, and touches nothing. States derive from one of them and
// override what they accept.
template <const base::Error& (*Err)()>
class RejectAll : public EngineState {
 public:
#define SW_REJECT(N, T, P, A) \
  Status On##N(Unfolder& SW_UNPAREN T) const override { return Reject(); }
  SHAPEWIRE_UNFOLD_EVENTS(SW_REJECT)
#undef SW_REJECT
  static Status Reject() { return base::Unexpected(Err()); }
};

using ErrUnknownState = RejectAll<&ErrUnsupported>;
using ErrArrayStartState = RejectAll<&ErrExpectedArray>;
using ErrObjectStartState = RejectAll<&ErrExpectedObject>;
using ErrExpectKeyState = RejectAll<&ErrExpectedObjectKey>;
using NoTargetState = RejectAll<&ErrNotInitialized>;

// Starts unfolding into the value at an address: pushes its states.
class UnfoldStarter {
 public:
  virtual ~UnfoldStarter() = default;
  virtual void Init(Unfolder& u, void* target) const = 0;
};

class UnfoldState;

// What a user unfold state may do with the stack of states that feeds it.
class UnfoldCtx {
 public:
  virtual ~UnfoldCtx() = default;
  // The new state replaces the current one at the same depth.
  virtual void Cont(std::shared_ptr<UnfoldState> s) = 0;
  // The current state is finished; the one saved last takes events again.
  virtual void Done() = 0;
  // The new state takes the following events, on top of the current one.
  virtual void Push(std::shared_ptr<UnfoldState> s) = 0;
};

// A user-written unfold state: integers arrive widened to 64 bits, floats
// as 64 bits, borrowed strings and keys as copies.
class UnfoldState {
 public:
  virtual ~UnfoldState() = default;
  virtual Status OnArrayFinished(UnfoldCtx& ctx) = 0;
  virtual Status OnArrayStart(UnfoldCtx& ctx, std::int64_t len, BaseType t) = 0;
  virtual Status OnBool(UnfoldCtx& ctx, bool v) = 0;
  virtual Status OnFloat(UnfoldCtx& ctx, double v) = 0;
  virtual Status OnInt(UnfoldCtx& ctx, std::int64_t v) = 0;
  virtual Status OnKey(UnfoldCtx& ctx, const std::string& k) = 0;
  virtual Status OnNil(UnfoldCtx& ctx) = 0;
  virtual Status OnObjectFinished(UnfoldCtx& ctx) = 0;
  virtual Status OnObjectStart(UnfoldCtx& ctx, std::int64_t len, BaseType t) = 0;
  virtual Status OnString(UnfoldCtx& ctx, const std::string& s) = 0;
  virtual Status OnUint(UnfoldCtx& ctx, std::uint64_t v) = 0;
};

// Defaults for user states: every event is refused with its fixed error.
class BaseUnfoldState : public UnfoldState {
 public:
  Status OnArrayFinished(UnfoldCtx&) override { return base::Unexpected(ErrUnexpectedArrayEnd()); }
  Status OnArrayStart(UnfoldCtx&, std::int64_t, BaseType) override {
    return base::Unexpected(ErrUnexpectedArrayStart());
  }
  Status OnBool(UnfoldCtx&, bool) override { return base::Unexpected(ErrUnexpectedBool()); }
  Status OnFloat(UnfoldCtx&, double) override { return base::Unexpected(ErrUnexpectedNum()); }
  Status OnInt(UnfoldCtx&, std::int64_t) override { return base::Unexpected(ErrUnexpectedNum()); }
  Status OnKey(UnfoldCtx&, const std::string&) override { return base::Unexpected(ErrUnexpectedString()); }
  Status OnNil(UnfoldCtx&) override { return base::Unexpected(ErrUnexpectedNil()); }
  Status OnObjectFinished(UnfoldCtx&) override { return base::Unexpected(ErrUnexpectedObjectEnd()); }
  Status OnObjectStart(UnfoldCtx&, std::int64_t, BaseType) override {
    return base::Unexpected(ErrUnexpectedObjectStart());
  }
  Status OnString(UnfoldCtx&, const std::string&) override { return base::Unexpected(ErrUnexpectedString()); }
  Status OnUint(UnfoldCtx&, std::uint64_t) override { return base::Unexpected(ErrUnexpectedNum()); }
};

// A target type that supplies its own unfold state.
template <class T>
concept Expander = requires(T& t) {
  { t.Expand() } -> std::same_as<std::shared_ptr<UnfoldState>>;
};

// "no unfold state returned": a state function or Expand gave no state.
const base::Error& ErrNoUnfoldState();

namespace detail {

// A stack whose top entry is the current one; below it the saved entries.
// It never gets empty: the bottom entry stands for "nothing pushed". The
// first N entries are inline, and an entry's slot keeps its storage when it
// is popped (a key's text buffer, say), to be reused by the next push.
template <class T, std::size_t N = 32>
class InlineStack {
 public:
  T& Cur() { return At(n_ - 1); }
  const T& Cur() const { return At(n_ - 1); }
  std::size_t Saved() const { return n_ - 1; }
  // The slot of a new current entry, holding whatever it last held.
  T& PushSlot() {
    if (n_ >= N && spill_.size() <= n_ - N) spill_.emplace_back();
    return At(n_++);
  }
  void Push(T v) { PushSlot() = std::move(v); }
  // The old current entry, moved out; the one saved last becomes current.
  T Pop() {
    Check();
    return std::move(At(--n_));
  }
  // As Pop, leaving the old entry in its slot.
  void Drop() {
    Check();
    --n_;
  }
  // Only the bottom entry again, now bottom; slots keep their storage.
  template <class Reset>
  void Clear(T bottom, Reset reset) {
    for (std::size_t i = 1; i < n_; ++i) reset(At(i));
    n_ = 1;
    At(0) = std::move(bottom);
  }

 private:
  T& At(std::size_t i) { return i < N ? inline_[i] : spill_[i - N]; }
  const T& At(std::size_t i) const { return i < N ? inline_[i] : spill_[i - N]; }
  void Check() const {
    if (n_ <= 1) base::Panic("unfolder stack popped while empty");
  }
  std::array<T, N> inline_{};
  std::vector<T> spill_;
  std::size_t n_ = 1;
};

// Slots whose addresses stay put from their push to their pop, however many
// are pushed meanwhile; popped slots are reused by later pushes.
template <class T>
class SlotPool {
 public:
  SlotPool() { pool_.reserve(4); }
  T& Push() {
    if (used_ == pool_.size()) pool_.push_back(std::make_unique<T>());
    return *pool_[used_++];
  }
  T& Top() { return *pool_[used_ - 1]; }
  void Pop() {
    if (used_ == 0) base::Panic("unfolder slot stack popped while empty");
    --used_;
  }
  std::size_t size() const { return used_; }
  // Drops what the slots in use hold; keeps the slots.
  void Clear() {
    for (std::size_t i = 0; i < used_; ++i) *pool_[i] = T{};
    used_ = 0;
  }

 private:
  std::vector<std::unique_ptr<T>> pool_;
  std::size_t used_ = 0;
};

template <std::size_t... I>
auto ArraySlotOf(std::index_sequence<I...>) -> std::variant<SeqOf<static_cast<Elem>(I)>...>;
template <std::size_t... I>
auto MapSlotOf(std::index_sequence<I...>) -> std::variant<ObjectOf<StorageOf<static_cast<Elem>(I + 1)>>...>;

}  // namespace detail

// A sequence of any of the 15 element types, alternative index = Elem.
using ArraySlot = decltype(detail::ArraySlotOf(std::make_index_sequence<kElemCount>()));
// A map of one of the 14 scalar types, alternative index = Elem - 1.
using PrimitiveMapSlot = decltype(detail::MapSlotOf(std::make_index_sequence<kElemCount - 1>()));

// An entry of the state stack: a shared state, or one made for a single value
// and owned by its entry.
struct StateEntry {
  const EngineState* state = nullptr;
  std::unique_ptr<EngineState> owned;
};

// The context stacks at one moment: their depths and current entries.
struct UnfoldSnapshot {
  const EngineState* state;
  std::size_t states, ptrs, idxs, keys, base_types, arrays, maps_any, maps_primitive;
  const void* ptr;
  std::int64_t idx;
  std::string key;
  BaseType base_type;
  friend bool operator==(const UnfoldSnapshot&, const UnfoldSnapshot&) = default;
};

// The elements that announced lengths may reserve between two resets;
// beyond them sequences grow as elements arrive.
inline constexpr std::size_t kMaxPresized = 65536;

// Edits an Unfolder being made: registers user unfold functions.
using UnfoldOption = std::function<Status(Unfolder&)>;

class Unfolder final : public Visitor, public StringRefVisitor, public UnfoldCtx {
 public:
  Unfolder();
  Unfolder(const Unfolder&) = delete;
  Unfolder& operator=(const Unfolder&) = delete;
  // An Unfolder with options, e.g. Unfolders(...): the first failing option
  // is returned instead.
  static base::Result<std::unique_ptr<Unfolder>> New(std::vector<UnfoldOption> opts);

  // A user unfold function for targets of the type; used before the type's
  // own unfolder except for the common scalar, sequence and map targets at
  // the top level and for the elements of such sequences and maps.
  void RegisterUser(const TypeInfo& t, std::unique_ptr<UnfoldStarter> s);

  // Starts unfolding into *target. Nothing is cleared: reset between values.
  template <class T>
  Status SetTarget(T* target);
  // Back to no target, from any state.
  void Reset();
  // No state waits for events: the value of the target set last is whole
  // (or no target was set). A decoder checks it after the input's end, so
  // that a record cut short is refused rather than taken half-filled.
  bool Complete() const { return states_.Saved() == 0; }
  // Keeps up to max recently seen keys so that a repeated borrowed key is
  // not copied again; off by default.
  void EnableKeyCache(std::size_t max) { keys_.Enable(max); }

  Status OnArrayFinished() override;
  Status OnArrayStart(std::int64_t len, BaseType t) override { return Top().OnArrayStart(*this, len, t); }
  Status OnBool(bool v) override { return Top().OnBool(*this, v); }
  Status OnByte(std::uint8_t v) override { return Top().OnByte(*this, v); }
  Status OnFloat32(float v) override { return Top().OnFloat32(*this, v); }
  Status OnFloat64(double v) override { return Top().OnFloat64(*this, v); }
  Status OnInt(Int v) override { return Top().OnInt(*this, v); }
  Status OnInt16(std::int16_t v) override { return Top().OnInt16(*this, v); }
  Status OnInt32(std::int32_t v) override { return Top().OnInt32(*this, v); }
  Status OnInt64(std::int64_t v) override { return Top().OnInt64(*this, v); }
  Status OnInt8(std::int8_t v) override { return Top().OnInt8(*this, v); }
  Status OnKey(const std::string& s) override { return Top().OnKey(*this, s); }
  Status OnNil() override { return Top().OnNil(*this); }
  Status OnObjectFinished() override;
  Status OnObjectStart(std::int64_t len, BaseType t) override { return Top().OnObjectStart(*this, len, t); }
  Status OnString(const std::string& s) override { return Top().OnString(*this, s); }
  Status OnUint(Uint v) override { return Top().OnUint(*this, v); }
  Status OnUint16(std::uint16_t v) override { return Top().OnUint16(*this, v); }
  Status OnUint32(std::uint32_t v) override { return Top().OnUint32(*this, v); }
  Status OnUint64(std::uint64_t v) override { return Top().OnUint64(*this, v); }
  Status OnUint8(std::uint8_t v) override { return Top().OnUint8(*this, v); }
  Status OnKeyRef(std::string_view b) override { return Top().OnKeyRef(*this, b); }
  Status OnStringRef(std::string_view b) override { return Top().OnStringRef(*this, b); }

  void Cont(std::shared_ptr<UnfoldState> s) override;
  void Done() override;
  void Push(std::shared_ptr<UnfoldState> s) override;

  // For states: the context stacks.
  const EngineState& Top() const { return *states_.Cur().state; }
  std::size_t Depth() const { return states_.Saved() + 1; }
  void PushState(const EngineState* s) {
    StateEntry& e = states_.PushSlot();
    e.state = s;
    e.owned.reset();
  }
  void PushOwned(std::unique_ptr<EngineState> s) {
    const EngineState* p = s.get();
    states_.Push(StateEntry{p, std::move(s)});
  }
  void PushEntry(StateEntry e) { states_.Push(std::move(e)); }
  // The entry popped, which owns its state if that was made for one value.
  StateEntry PopState() { return states_.Pop(); }
  // Another shared state takes the place of the current one, which is
  // shared too.
  void ReplaceState(const EngineState* s) { states_.Cur().state = s; }

  void* Ptr() const { return ptrs_.Cur(); }
  void PushPtr(void* p) { ptrs_.Push(p); }
  void PopPtr() { ptrs_.Drop(); }

  std::int64_t& Idx() { return idxs_.Cur(); }
  void PushIdx(std::int64_t i) { idxs_.Push(i); }
  void PopIdx() { idxs_.Drop(); }

  // The pending key; its text is copied into the slot, whose buffer is
  // reused from key to key.
  const std::string& Key() const { return key_stack_.Cur(); }
  void PushKey(std::string_view k) { key_stack_.PushSlot().assign(k); }
  void PopKey() { key_stack_.Drop(); }

  BaseType CurrentBaseType() const { return base_types_.Cur(); }
  void PushBaseType(BaseType t) { base_types_.Push(t); }
  void PopBaseType() { base_types_.Drop(); }

  detail::SlotPool<ArraySlot>& arrays() { return arrays_; }
  detail::SlotPool<base::ValueMap>& maps_any() { return maps_any_; }
  detail::SlotPool<PrimitiveMapSlot>& maps_primitive() { return maps_primitive_; }

  SymbolCache& keys() { return keys_; }

  // Storage for announced lengths comes from one allowance per value (up to
  // Reset): containers nested under dynamic values each announce their own
  // length, and a short input must not reserve a multiple of the bound.
  std::size_t TakePresize(std::size_t n) {
    n = std::min(n, presize_left_);
    presize_left_ -= n;
    return n;
  }

  // The stacks as they stand; after Reset every depth is 0.
  UnfoldSnapshot Snapshot() const;

  // The starter for targets of type T, built once per Unfolder.
  template <class T>
  base::Result<const UnfoldStarter*> StarterFor(bool with_user = true);

 private:
  void Clear();

  detail::InlineStack<StateEntry> states_;
  detail::InlineStack<void*> ptrs_;
  detail::InlineStack<std::int64_t> idxs_;
  detail::InlineStack<std::string> key_stack_;
  detail::InlineStack<BaseType> base_types_;
  detail::SlotPool<ArraySlot> arrays_;
  detail::SlotPool<base::ValueMap> maps_any_;
  detail::SlotPool<PrimitiveMapSlot> maps_primitive_;

  std::unordered_map<const TypeInfo*, std::unique_ptr<UnfoldStarter>> user_;
  std::unordered_map<const TypeInfo*, std::unique_ptr<UnfoldStarter>> reg_;
  std::unordered_map<const TypeInfo*, base::Error> failed_;
  SymbolCache keys_;
  std::size_t presize_left_ = kMaxPresized;
};

}  // namespace shapewire::nativetype
