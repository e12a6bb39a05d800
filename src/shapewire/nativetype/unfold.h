#pragma once

// Unfolding: the Unfolder receives visitor events and writes the value they
// describe into a typed target. It is a pushdown automaton: a stack of
// unfolder states, each knowing how to react to each event, with the data a
// state works on (target address, sequence index, pending key) kept in the
// same stack entry. States for a target type are chosen at compile time and
// built once per Unfolder.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "shapewire/nativetype/errors.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/tags.h"
#include "shapewire/nativetype/types.h"
#include "shapewire/visitor.h"

namespace shapewire::nativetype {

class Unfolder;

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

// One unfolder state: 25 operations. The default answer of every operation
// is the state's base error (Fail); a state overrides what it accepts.
class EngineState {
 public:
  virtual ~EngineState() = default;
  virtual Status OnArrayFinished(Unfolder&) const { return Fail(); }
  virtual Status OnArrayStart(Unfolder&, std::int64_t, BaseType) const { return Fail(); }
  virtual Status OnBool(Unfolder&, bool) const { return Fail(); }
  virtual Status OnByte(Unfolder&, std::uint8_t) const { return Fail(); }
  virtual Status OnChildArrayDone(Unfolder&) const { return Fail(); }
  virtual Status OnChildObjectDone(Unfolder&) const { return Fail(); }
  virtual Status OnFloat32(Unfolder&, float) const { return Fail(); }
  virtual Status OnFloat64(Unfolder&, double) const { return Fail(); }
  virtual Status OnInt(Unfolder&, Int) const { return Fail(); }
  virtual Status OnInt16(Unfolder&, std::int16_t) const { return Fail(); }
  virtual Status OnInt32(Unfolder&, std::int32_t) const { return Fail(); }
  virtual Status OnInt64(Unfolder&, std::int64_t) const { return Fail(); }
  virtual Status OnInt8(Unfolder&, std::int8_t) const { return Fail(); }
  virtual Status OnKey(Unfolder&, const std::string&) const { return Fail(); }
  virtual Status OnKeyRef(Unfolder&, std::string_view) const { return Fail(); }
  virtual Status OnNil(Unfolder&) const { return Fail(); }
  virtual Status OnObjectFinished(Unfolder&) const { return Fail(); }
  virtual Status OnObjectStart(Unfolder&, std::int64_t, BaseType) const { return Fail(); }
  virtual Status OnString(Unfolder&, const std::string&) const { return Fail(); }
  virtual Status OnStringRef(Unfolder&, std::string_view) const { return Fail(); }
  virtual Status OnUint(Unfolder&, Uint) const { return Fail(); }
  virtual Status OnUint16(Unfolder&, std::uint16_t) const { return Fail(); }
  virtual Status OnUint32(Unfolder&, std::uint32_t) const { return Fail(); }
  virtual Status OnUint64(Unfolder&, std::uint64_t) const { return Fail(); }
  virtual Status OnUint8(Unfolder&, std::uint8_t) const { return Fail(); }

 protected:
  virtual const base::Error& BaseError() const { return ErrUnsupported(); }
  Status Fail() const { return base::Unexpected(BaseError()); }
};

// The base error states.
class ErrUnknownState : public EngineState {};
class ErrArrayStartState : public EngineState {
 protected:
  const base::Error& BaseError() const override { return ErrExpectedArray(); }
};
class ErrObjectStartState : public EngineState {
 protected:
  const base::Error& BaseError() const override { return ErrExpectedObject(); }
};
class ErrExpectKeyState : public EngineState {
 protected:
  const base::Error& BaseError() const override { return ErrExpectedObjectKey(); }
};
class NoTargetState final : public EngineState {
 protected:
  const base::Error& BaseError() const override { return ErrNotInitialized(); }
};

// Starts unfolding into the value at an address: pushes its states.
class UnfoldStarter {
 public:
  virtual ~UnfoldStarter() = default;
  virtual void Init(Unfolder& u, void* target) const = 0;
};

class Unfolder;
// Edits an Unfolder being made: registers user unfold functions.
using UnfoldOption = std::function<Status(Unfolder&)>;

class Unfolder final : public Visitor, public StringRefVisitor, public UnfoldCtx {
 public:
  Unfolder();
  // An Unfolder with options, e.g. Unfolders(...): the first failing option
  // is returned instead.
  static base::Result<std::unique_ptr<Unfolder>> New(std::vector<UnfoldOption> opts);

  // A user unfold function for targets of the type at index; used before the
  // type's own unfolder except for the common scalar, sequence and map
  // targets at the top level and for the elements of such sequences and maps.
  void RegisterUser(const TypeInfo& t, std::unique_ptr<UnfoldStarter> s);

  // Starts unfolding into *target. Nothing is cleared: reset between values.
  template <class T>
  Status SetTarget(T* target);
  // Back to no target, from any state.
  void Reset();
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

  // For states: the stack entry of the current state.
  struct Frame {
    const EngineState* state;
    void* target;
    std::int64_t idx = 0;
    std::string key;
    std::shared_ptr<UnfoldState> user;  // of a user state
    std::shared_ptr<void> aux;          // of a processing user function
  };

  void Cont(std::shared_ptr<UnfoldState> s) override;
  void Done() override;
  void Push(std::shared_ptr<UnfoldState> s) override;
  Frame& Current() { return stack_.back(); }
  void Push(const EngineState* s, void* target) { stack_.push_back(Frame{s, target, 0, {}, nullptr, nullptr}); }
  void PushFrame(Frame f) { stack_.push_back(std::move(f)); }
  void Pop() { stack_.pop_back(); }
  // Replaces the current state, keeping its entry's data.
  void Become(const EngineState* s) { stack_.back().state = s; }
  std::size_t Depth() const { return stack_.size(); }
  SymbolCache& keys() { return keys_; }

  // The starter for targets of type T, built once per Unfolder.
  template <class T>
  base::Result<const UnfoldStarter*> StarterFor(bool with_user = true);

 private:
  std::unordered_map<const TypeInfo*, std::unique_ptr<UnfoldStarter>> user_;
  const EngineState& Top() const { return *stack_.back().state; }

  std::vector<Frame> stack_;
  std::unordered_map<const TypeInfo*, std::unique_ptr<UnfoldStarter>> reg_;
  std::unordered_map<const TypeInfo*, base::Error> failed_;
  SymbolCache keys_;
};

// Shared states made once.
const EngineState& IgnoreState();

namespace detail {

void PushDynamic(Unfolder& u, base::Value* target);

// The 15 element types: the dynamic value and the 14 scalars.
template <class T>
constexpr bool IsElementType() {
  return std::is_same_v<T, base::Value> || std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
         std::is_same_v<T, Int> || std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
         std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, Uint> ||
         std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
         std::is_same_v<T, std::uint64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;
}
template <class T>
struct IsCommonContainer : std::false_type {};
template <class E>
struct IsCommonContainer<std::vector<E>> : std::bool_constant<IsElementType<E>()> {};
template <class E>
struct IsCommonContainer<std::map<std::string, E, std::less<>>> : std::bool_constant<IsElementType<E>()> {};
// The 45 common targets: an element type, or a sequence or map of one.
template <class T>
constexpr bool IsCommonTarget() {
  return IsElementType<T>() || IsCommonContainer<T>::value;
}

template <class T>
constexpr bool IsNumericKind() {
  constexpr Kind k = KindOf<T>();
  return (k >= Kind::Int && k <= Kind::Uint64) || k == Kind::Float32 || k == Kind::Float64;
}

// Plain numeric conversion with defined results: integers wrap to the width,
// floats truncate toward zero (NaN and values outside 64 bits give 0).
template <class T, class V>
T Convert(V v) {
  using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
  if constexpr (std::is_floating_point_v<U>) {
    return static_cast<T>(static_cast<U>(v));
  } else if constexpr (std::is_floating_point_v<V>) {
    const double t = std::trunc(static_cast<double>(v));
    if (!(t >= -9223372036854775808.0 && t < 18446744073709551616.0)) return static_cast<T>(U{0});
    if (t < 9223372036854775808.0) return static_cast<T>(static_cast<U>(static_cast<std::int64_t>(t)));
    return static_cast<T>(static_cast<U>(static_cast<std::uint64_t>(t)));
  } else {
    return static_cast<T>(static_cast<U>(v));
  }
}

// A scalar target: stores one value and pops itself.
template <class T>
class PrimitiveState final : public ErrUnknownState, public UnfoldStarter {
 public:
  void Init(Unfolder& u, void* target) const override { u.Push(this, target); }

  Status OnNil(Unfolder& u) const override { return Store(u, T{}); }
  Status OnBool(Unfolder& u, bool v) const override {
    if constexpr (KindOf<T>() == Kind::Bool) return Store(u, v);
    else return Fail();
  }
  Status OnString(Unfolder& u, const std::string& s) const override { return OnStringRef(u, s); }
  Status OnStringRef(Unfolder& u, std::string_view s) const override {
    if constexpr (KindOf<T>() == Kind::String) {
      static_cast<std::string&>(*static_cast<T*>(u.Current().target)).assign(s);
      u.Pop();
      return {};
    } else {
      return Fail();
    }
  }
#define SW_NUM(Op, V) \
  Status Op(Unfolder& u, V v) const override { return Num(u, v); }
  SW_NUM(OnByte, std::uint8_t)
  SW_NUM(OnFloat32, float)
  SW_NUM(OnFloat64, double)
  SW_NUM(OnInt, Int)
  SW_NUM(OnInt16, std::int16_t)
  SW_NUM(OnInt32, std::int32_t)
  SW_NUM(OnInt64, std::int64_t)
  SW_NUM(OnInt8, std::int8_t)
  SW_NUM(OnUint, Uint)
  SW_NUM(OnUint16, std::uint16_t)
  SW_NUM(OnUint32, std::uint32_t)
  SW_NUM(OnUint64, std::uint64_t)
  SW_NUM(OnUint8, std::uint8_t)
#undef SW_NUM

 private:
  template <class V>
  Status Num(Unfolder& u, V v) const {
    if constexpr (IsNumericKind<T>()) return Store(u, Convert<T>(v));
    else return Fail();
  }
  template <class V>
  Status Store(Unfolder& u, V&& v) const {
    *static_cast<T*>(u.Current().target) = std::forward<V>(v);
    u.Pop();
    return {};
  }
};

// A dynamic-value target.
class DynamicStarter final : public UnfoldStarter {
 public:
  void Init(Unfolder& u, void* target) const override { PushDynamic(u, static_cast<base::Value*>(target)); }
};

class SeqStartState final : public ErrArrayStartState {
 public:
  Status OnArrayStart(Unfolder& u, std::int64_t, BaseType) const override {
    u.Pop();
    return {};
  }
};
const SeqStartState& SeqStart();

class ObjStartState final : public ErrObjectStartState {
 public:
  Status OnObjectStart(Unfolder& u, std::int64_t, BaseType) const override {
    u.Pop();
    return {};
  }
};
const ObjStartState& ObjStart();

// A sequence: elements overwrite the slots in order; the finish trims it.
template <class V>
class SeqState final : public ErrUnknownState, public UnfoldStarter {
 public:
  using E = typename V::value_type;
  explicit SeqState(const UnfoldStarter* elem) : elem_(elem) {}
  void Init(Unfolder& u, void* target) const override {
    u.Push(this, target);
    u.Push(&SeqStart(), target);
  }
  Status OnArrayFinished(Unfolder& u) const override {
    auto& v = *static_cast<V*>(u.Current().target);
    v.resize(static_cast<std::size_t>(u.Current().idx));
    u.Pop();
    return {};
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }
  Status OnNil(Unfolder& u) const override {
    Slot(u);
    return {};
  }
  Status OnStringRef(Unfolder& u, std::string_view b) const override {
    return Start(u).OnString(u, std::string(b));
  }
#define SW_FWD(Op, V2) \
  Status Op(Unfolder& u, V2 x) const override { return Start(u).Op(u, x); }
  SW_FWD(OnBool, bool)
  SW_FWD(OnByte, std::uint8_t)
  SW_FWD(OnFloat32, float)
  SW_FWD(OnFloat64, double)
  SW_FWD(OnInt, Int)
  SW_FWD(OnInt16, std::int16_t)
  SW_FWD(OnInt32, std::int32_t)
  SW_FWD(OnInt64, std::int64_t)
  SW_FWD(OnInt8, std::int8_t)
  SW_FWD(OnString, const std::string&)
  SW_FWD(OnUint, Uint)
  SW_FWD(OnUint16, std::uint16_t)
  SW_FWD(OnUint32, std::uint32_t)
  SW_FWD(OnUint64, std::uint64_t)
  SW_FWD(OnUint8, std::uint8_t)
#undef SW_FWD
  Status OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    return Start(u).OnArrayStart(u, l, t);
  }
  Status OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    return Start(u).OnObjectStart(u, l, t);
  }

 private:
  E* Slot(Unfolder& u) const {
    auto& f = u.Current();
    auto& v = *static_cast<V*>(f.target);
    const auto i = static_cast<std::size_t>(f.idx++);
    if (i >= v.size()) v.emplace_back();
    return &v[i];
  }
  const EngineState& Start(Unfolder& u) const {
    E* slot = Slot(u);
    elem_->Init(u, slot);
    return *u.Current().state;
  }
  const UnfoldStarter* elem_;
};

// A string-keyed map: the key state and the value state take turns.
template <class M>
class MapValueState;

template <class M>
class MapKeyState final : public ErrExpectKeyState {
 public:
  explicit MapKeyState(const MapValueState<M>* value) : value_(value) {}
  Status OnKey(Unfolder& u, const std::string& k) const override {
    u.Current().key = k;
    u.Become(value_);
    return {};
  }
  Status OnKeyRef(Unfolder& u, std::string_view k) const override { return OnKey(u, u.keys().Get(k)); }
  Status OnObjectFinished(Unfolder& u) const override {
    u.Pop();
    return {};
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }

 private:
  const MapValueState<M>* value_;
};

template <class M>
class MapValueState final : public ErrUnknownState {
 public:
  using E = typename M::mapped_type;
  MapValueState(const UnfoldStarter* elem) : elem_(elem), key_state_(this) {}
  const MapKeyState<M>* key_state() const { return &key_state_; }

  Status OnNil(Unfolder& u) const override {
    Slot(u) = E{};
    return {};
  }
  Status OnStringRef(Unfolder& u, std::string_view b) const override {
    return Start(u).OnString(u, std::string(b));
  }
#define SW_FWD(Op, V2) \
  Status Op(Unfolder& u, V2 x) const override { return Start(u).Op(u, x); }
  SW_FWD(OnBool, bool)
  SW_FWD(OnByte, std::uint8_t)
  SW_FWD(OnFloat32, float)
  SW_FWD(OnFloat64, double)
  SW_FWD(OnInt, Int)
  SW_FWD(OnInt16, std::int16_t)
  SW_FWD(OnInt32, std::int32_t)
  SW_FWD(OnInt64, std::int64_t)
  SW_FWD(OnInt8, std::int8_t)
  SW_FWD(OnString, const std::string&)
  SW_FWD(OnUint, Uint)
  SW_FWD(OnUint16, std::uint16_t)
  SW_FWD(OnUint32, std::uint32_t)
  SW_FWD(OnUint64, std::uint64_t)
  SW_FWD(OnUint8, std::uint8_t)
#undef SW_FWD
  Status OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    return Start(u).OnArrayStart(u, l, t);
  }
  Status OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    return Start(u).OnObjectStart(u, l, t);
  }
  Status OnKey(Unfolder&, const std::string&) const override { return base::Unexpected(ErrExpectedObjectValue()); }
  Status OnKeyRef(Unfolder&, std::string_view) const override { return base::Unexpected(ErrExpectedObjectValue()); }
  Status OnObjectFinished(Unfolder&) const override { return base::Unexpected(ErrExpectedObjectValue()); }

 private:
  // A fresh zero value under the pending key; the entry turns back to its key
  // state, so the value's own states sit above it.
  E& Slot(Unfolder& u) const {
    auto& f = u.Current();
    auto& m = *static_cast<M*>(f.target);
    E& e = m[f.key];
    e = E{};
    u.Become(&key_state_);
    return e;
  }
  const EngineState& Start(Unfolder& u) const {
    E& e = Slot(u);
    elem_->Init(u, &e);
    return *u.Current().state;
  }
  const UnfoldStarter* elem_;
  MapKeyState<M> key_state_;
};

template <class M>
class MapStarter final : public UnfoldStarter {
 public:
  explicit MapStarter(const UnfoldStarter* elem) : value_(elem) {}
  void Init(Unfolder& u, void* target) const override {
    u.Push(value_.key_state(), target);
    u.Push(&ObjStart(), target);
  }

 private:
  MapValueState<M> value_;
};

// A pointer: null resets it, a value gets a fresh pointee.
template <class P>
class PtrState final : public ErrUnknownState, public UnfoldStarter {
 public:
  using E = PointeeOf<P>;
  explicit PtrState(const UnfoldStarter* elem) : elem_(elem) {}
  void Init(Unfolder& u, void* target) const override { u.Push(this, target); }
  Status OnNil(Unfolder& u) const override {
    static_cast<P*>(u.Current().target)->reset();
    u.Pop();
    return {};
  }
  Status OnStringRef(Unfolder& u, std::string_view b) const override { return Start(u).OnString(u, std::string(b)); }
#define SW_FWD(Op, V2) \
  Status Op(Unfolder& u, V2 x) const override { return Start(u).Op(u, x); }
  SW_FWD(OnBool, bool)
  SW_FWD(OnByte, std::uint8_t)
  SW_FWD(OnFloat32, float)
  SW_FWD(OnFloat64, double)
  SW_FWD(OnInt, Int)
  SW_FWD(OnInt16, std::int16_t)
  SW_FWD(OnInt32, std::int32_t)
  SW_FWD(OnInt64, std::int64_t)
  SW_FWD(OnInt8, std::int8_t)
  SW_FWD(OnString, const std::string&)
  SW_FWD(OnUint, Uint)
  SW_FWD(OnUint16, std::uint16_t)
  SW_FWD(OnUint32, std::uint32_t)
  SW_FWD(OnUint64, std::uint64_t)
  SW_FWD(OnUint8, std::uint8_t)
#undef SW_FWD
  Status OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const override { return Start(u).OnArrayStart(u, l, t); }
  Status OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    return Start(u).OnObjectStart(u, l, t);
  }

 private:
  const EngineState& Start(Unfolder& u) const {
    P& p = *static_cast<P*>(u.Current().target);
    E* fresh;
    if constexpr (std::is_same_v<P, std::optional<E>>) {
      fresh = &p.emplace();
    } else if constexpr (std::is_same_v<P, std::shared_ptr<E>>) {
      p = std::make_shared<E>();
      fresh = p.get();
    } else {
      p = std::make_unique<E>();
      fresh = p.get();
    }
    u.Pop();
    elem_->Init(u, fresh);
    return *u.Current().state;
  }
  const UnfoldStarter* elem_;
};

// A record: keys choose the field; unknown keys skip their value.
struct FieldUnfold {
  std::function<void*(void*)> access;
  const UnfoldStarter* start;
};
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using FieldTable = std::unordered_map<std::string, FieldUnfold, KeyHash, std::equal_to<>>;

template <class R>
class StructState final : public ErrExpectKeyState, public UnfoldStarter {
 public:
  using Fields = FieldTable;
  explicit StructState(Fields f) : fields_(std::move(f)) {}
  void Init(Unfolder& u, void* target) const override {
    u.Push(this, target);
    u.Push(&ObjStart(), target);
  }
  Status OnKey(Unfolder& u, const std::string& k) const override { return OnKeyRef(u, k); }
  Status OnKeyRef(Unfolder& u, std::string_view k) const override {
    auto it = fields_.find(k);
    if (it == fields_.end()) {
      u.Push(&IgnoreState(), nullptr);
      return {};
    }
    it->second.start->Init(u, it->second.access(u.Current().target));
    return {};
  }
  Status OnObjectFinished(Unfolder& u) const override {
    u.Pop();
    return {};
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }

 private:
  Fields fields_;
};

template <class R>
Status CollectFields(Unfolder& u, FieldTable& out, std::function<void*(void*)> outer);

template <class T>
class ExpanderStarter final : public UnfoldStarter {
 public:
  void Init(Unfolder& u, void* target) const override { u.Push(static_cast<T*>(target)->Expand()); }
};


}  // namespace detail

template <class T>
base::Result<const UnfoldStarter*> Unfolder::StarterFor(bool with_user) {
  const TypeInfo& ti = TypeOf<T>();
  if (with_user && !user_.empty()) {
    if (auto it = user_.find(&ti); it != user_.end()) return it->second.get();
  }
  if (auto it = reg_.find(&ti); it != reg_.end()) return it->second.get();
  if (auto it = failed_.find(&ti); it != failed_.end()) return base::Unexpected(it->second);
  constexpr Kind k = KindOf<T>();
  std::unique_ptr<UnfoldStarter> made;
  if constexpr (Expander<T>) {
    made = std::make_unique<detail::ExpanderStarter<T>>();
  } else if constexpr (k == Kind::Interface) {
    made = std::make_unique<detail::DynamicStarter>();
  } else if constexpr (k == Kind::Bool || k == Kind::String || detail::IsNumericKind<T>()) {
    if constexpr (k == Kind::String && !std::is_base_of_v<std::string, T>) {
      return base::Unexpected(ErrUnsupported());
    } else {
      made = std::make_unique<detail::PrimitiveState<T>>();
    }
  } else if constexpr (k == Kind::Slice && Structural<T> && !std::is_same_v<T, std::vector<bool>>) {
    auto e = StarterFor<typename T::value_type>(!detail::IsElementType<typename T::value_type>());
    if (!e) return base::Unexpected(e.error());
    made = std::make_unique<detail::SeqState<T>>(*e);
  } else if constexpr (k == Kind::Map && Structural<T>) {
    if constexpr (KindOf<typename T::key_type>() != Kind::String) {
      return base::Unexpected(ErrMapRequiresStringKey());
    } else {
      auto e = StarterFor<typename T::mapped_type>(!detail::IsElementType<typename T::mapped_type>());
      if (!e) return base::Unexpected(e.error());
      made = std::make_unique<detail::MapStarter<T>>(*e);
    }
  } else if constexpr (k == Kind::Pointer && !std::is_pointer_v<T>) {
    auto e = StarterFor<PointeeOf<T>>();
    if (!e) return base::Unexpected(e.error());
    made = std::make_unique<detail::PtrState<T>>(*e);
  } else if constexpr (k == Kind::Struct) {
    detail::FieldTable fields;
    if (auto st = detail::CollectFields<T>(*this, fields, [](void* p) { return p; }); !st) {
      failed_.emplace(&ti, st.error());
      return base::Unexpected(st.error());
    }
    made = std::make_unique<detail::StructState<T>>(std::move(fields));
  } else if constexpr (DeclaredContainer<T> && std::is_base_of_v<TwinOf<T>, T>) {
    // A declared container unfolds as its structural twin.
    auto twin = StarterFor<TwinOf<T>>();
    if (!twin) return base::Unexpected(twin.error());
    return *twin;
  } else {
    return base::Unexpected(ErrUnsupported());
  }
  const UnfoldStarter* p = made.get();
  reg_.emplace(&ti, std::move(made));
  return p;
}

template <class T>
Status Unfolder::SetTarget(T* target) {
  static_assert(!std::is_const_v<T>, "unfolding needs a writable target");
  auto s = StarterFor<T>(!detail::IsCommonTarget<T>());
  if (!s) return base::Unexpected(s.error());
  (*s)->Init(*this, target);
  return {};
}

namespace detail {

template <class R>
Status CollectFields(Unfolder& u, FieldTable& out, std::function<void*(void*)> outer) {
  std::optional<base::Error> err;
  const auto one = [&]<class D>(const D& d) -> bool {
    using M = typename D::Member;
    using C = typename D::Class;
    if (!IsExportedName(d.name)) return true;
    const ParsedTag tag = ParseTags(d.wire);
    if (tag.opts.omit) return true;
    const auto mem = d.member;
    std::function<void*(void*)> access = [outer, mem](void* p) -> void* {
      return &(static_cast<C*>(static_cast<R*>(outer(p)))->*mem);
    };
    if (tag.opts.squash) {
      if constexpr (KindOf<M>() == Kind::Struct) {
        if (auto st = CollectFields<M>(u, out, access); !st) {
          err = st.error();
          return false;
        }
        return true;
      } else {
        err = ErrSquashNeedObject();
        return false;
      }
    }
    std::string key = FieldKey(d.name, tag.name);
    if (out.count(key)) {
      err = base::Errorf("duplicate field name %v", key);
      return false;
    }
    auto s = u.StarterFor<M>();
    if (!s) {
      err = s.error();
      return false;
    }
    out.emplace(std::move(key), FieldUnfold{std::move(access), *s});
    return true;
  };
  constexpr auto fields = R::Fields();
  std::apply([&](const auto&... d) { (one(d) && ...); }, fields);
  if (err) return base::Unexpected(*err);
  return {};
}

template <class T, class F>
class UserStateStarter final : public UnfoldStarter {
 public:
  explicit UserStateStarter(F f) : f_(std::move(f)) {}
  void Init(Unfolder& u, void* target) const override { u.Push(f_(static_cast<T*>(target))); }

 private:
  F f_;
};

// Answers every event with one error.
class FailingState final : public EngineState {
 public:
  Status OnNil(Unfolder& u) const override { return Err(u); }
  Status OnBool(Unfolder& u, bool) const override { return Err(u); }
  Status OnByte(Unfolder& u, std::uint8_t) const override { return Err(u); }
  Status OnChildArrayDone(Unfolder& u) const override { return Err(u); }
  Status OnChildObjectDone(Unfolder& u) const override { return Err(u); }
  Status OnFloat32(Unfolder& u, float) const override { return Err(u); }
  Status OnFloat64(Unfolder& u, double) const override { return Err(u); }
  Status OnInt(Unfolder& u, Int) const override { return Err(u); }
  Status OnInt16(Unfolder& u, std::int16_t) const override { return Err(u); }
  Status OnInt32(Unfolder& u, std::int32_t) const override { return Err(u); }
  Status OnInt64(Unfolder& u, std::int64_t) const override { return Err(u); }
  Status OnInt8(Unfolder& u, std::int8_t) const override { return Err(u); }
  Status OnKey(Unfolder& u, const std::string&) const override { return Err(u); }
  Status OnKeyRef(Unfolder& u, std::string_view) const override { return Err(u); }
  Status OnObjectFinished(Unfolder& u) const override { return Err(u); }
  Status OnArrayFinished(Unfolder& u) const override { return Err(u); }
  Status OnObjectStart(Unfolder& u, std::int64_t, BaseType) const override { return Err(u); }
  Status OnArrayStart(Unfolder& u, std::int64_t, BaseType) const override { return Err(u); }
  Status OnString(Unfolder& u, const std::string&) const override { return Err(u); }
  Status OnStringRef(Unfolder& u, std::string_view) const override { return Err(u); }
  Status OnUint(Unfolder& u, Uint) const override { return Err(u); }
  Status OnUint16(Unfolder& u, std::uint16_t) const override { return Err(u); }
  Status OnUint32(Unfolder& u, std::uint32_t) const override { return Err(u); }
  Status OnUint64(Unfolder& u, std::uint64_t) const override { return Err(u); }
  Status OnUint8(Unfolder& u, std::uint8_t) const override { return Err(u); }

 private:
  static Status Err(Unfolder& u) { return base::Unexpected(*static_cast<const base::Error*>(u.Current().aux.get())); }
};
const FailingState& Failing();

// Sits above the states of an intermediate value: passes every event down
// and, once the intermediate value is complete, hands it to the processing
// function.
template <class T, class I>
class ProcessingState final : public EngineState {
 public:
  struct Data {
    std::size_t start_depth;
    std::shared_ptr<I> inter;
    std::function<Status(T*, I&)> process;
  };
#define SW_PASS(Op, V2) \
  Status Op(Unfolder& u, V2 x) const override { \
    return Pass(u, [&] { return u.Op(x); });    \
  }
  SW_PASS(OnBool, bool)
  SW_PASS(OnByte, std::uint8_t)
  SW_PASS(OnFloat32, float)
  SW_PASS(OnFloat64, double)
  SW_PASS(OnInt, Int)
  SW_PASS(OnInt16, std::int16_t)
  SW_PASS(OnInt32, std::int32_t)
  SW_PASS(OnInt64, std::int64_t)
  SW_PASS(OnInt8, std::int8_t)
  SW_PASS(OnKey, const std::string&)
  SW_PASS(OnKeyRef, std::string_view)
  SW_PASS(OnString, const std::string&)
  SW_PASS(OnStringRef, std::string_view)
  SW_PASS(OnUint, Uint)
  SW_PASS(OnUint16, std::uint16_t)
  SW_PASS(OnUint32, std::uint32_t)
  SW_PASS(OnUint64, std::uint64_t)
  SW_PASS(OnUint8, std::uint8_t)
#undef SW_PASS
  Status OnNil(Unfolder& u) const override { return Pass(u, [&] { return u.OnNil(); }); }
  Status OnArrayFinished(Unfolder& u) const override { return Pass(u, [&] { return u.OnArrayFinished(); }); }
  Status OnObjectFinished(Unfolder& u) const override { return Pass(u, [&] { return u.OnObjectFinished(); }); }
  Status OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    return Pass(u, [&] { return u.OnArrayStart(l, t); });
  }
  Status OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    return Pass(u, [&] { return u.OnObjectStart(l, t); });
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }

 private:
  template <class E>
  Status Pass(Unfolder& u, E&& event) const {
    Unfolder::Frame self = u.Current();
    u.Pop();
    if (auto st = event(); !st) return st;
    const auto& d = *static_cast<const Data*>(self.aux.get());
    if (u.Depth() > d.start_depth) {
      u.PushFrame(std::move(self));
      return {};
    }
    return d.process(static_cast<T*>(self.target), *d.inter);
  }
};

template <class T, class I>
const ProcessingState<T, I>& Processing() {
  static const ProcessingState<T, I> s;
  return s;
}

template <class T, class I, class F>
class ProcessingStarter final : public UnfoldStarter {
 public:
  explicit ProcessingStarter(F f) : f_(std::move(f)) {}
  void Init(Unfolder& u, void* target) const override {
    auto [inter, process] = f_(static_cast<T*>(target));
    auto s = u.StarterFor<I>(false);
    if (!s || !inter) {
      auto err = std::make_shared<base::Error>(s ? ErrNoUnfoldState() : s.error());
      u.PushFrame(Unfolder::Frame{&Failing(), target, 0, {}, nullptr, std::move(err)});
      return;
    }
    const std::size_t depth = u.Depth();
    I* raw = inter.get();
    (*s)->Init(u, raw);
    auto data = std::make_shared<typename ProcessingState<T, I>::Data>(
        typename ProcessingState<T, I>::Data{depth, std::move(inter), std::move(process)});
    u.PushFrame(Unfolder::Frame{&Processing<T, I>(), target, 0, {}, nullptr, std::move(data)});
  }

 private:
  F f_;
};

template <class R>
struct ProcessingShape : std::false_type {};
template <class I, class Fn>
struct ProcessingShape<std::pair<std::shared_ptr<I>, Fn>> : std::true_type {
  using Inter = I;
  using Process = Fn;
};

// A primitive user unfold function f(T* target, P value) -> Status: one
// value of P's kind arrives converted to P; the state pops itself, whatever f
// returns.
template <class T, class P, class F>
class UserPrimitiveState final : public ErrUnknownState, public UnfoldStarter {
 public:
  explicit UserPrimitiveState(F f) : f_(std::move(f)) {}
  void Init(Unfolder& u, void* target) const override { u.Push(this, target); }
  Status OnNil(Unfolder& u) const override { return Call(u, P{}); }
  Status OnBool(Unfolder& u, bool v) const override {
    if constexpr (std::is_same_v<P, bool>) return Call(u, v);
    else return Fail();
  }
  Status OnString(Unfolder& u, const std::string& s) const override { return OnStringRef(u, s); }
  Status OnStringRef(Unfolder& u, std::string_view s) const override {
    if constexpr (std::is_same_v<P, std::string>) return Call(u, std::string(s));
    else return Fail();
  }
#define SW_NUM(Op, V) \
  Status Op(Unfolder& u, V v) const override { return Num(u, v); }
  SW_NUM(OnByte, std::uint8_t)
  SW_NUM(OnFloat32, float)
  SW_NUM(OnFloat64, double)
  SW_NUM(OnInt, Int)
  SW_NUM(OnInt16, std::int16_t)
  SW_NUM(OnInt32, std::int32_t)
  SW_NUM(OnInt64, std::int64_t)
  SW_NUM(OnInt8, std::int8_t)
  SW_NUM(OnUint, Uint)
  SW_NUM(OnUint16, std::uint16_t)
  SW_NUM(OnUint32, std::uint32_t)
  SW_NUM(OnUint64, std::uint64_t)
  SW_NUM(OnUint8, std::uint8_t)
#undef SW_NUM

 private:
  template <class V>
  Status Num(Unfolder& u, V v) const {
    if constexpr (IsNumericKind<P>()) return Call(u, Convert<P>(v));
    else return Fail();
  }
  Status Call(Unfolder& u, P v) const {
    T* target = static_cast<T*>(u.Current().target);
    u.Pop();
    return f_(target, std::move(v));
  }
  F f_;
};

}  // namespace detail

// Registers user unfold functions: primitive ones f(T* target, P value) ->
// Status, P one of bool, string and the integer and float types; state ones
// f(T* target) -> std::shared_ptr<UnfoldState>; and processing ones
// f(T* target) -> std::pair<std::shared_ptr<I>, std::function<Status(T*, I&)>>,
// which unfold into an intermediate I and then process it into the target.
// Shapes that cannot work are refused when the program is compiled.
template <class... Fns>
UnfoldOption Unfolders(Fns... fns) {
  return [=](Unfolder& u) -> Status {
    const auto add = [&u]<class F>(F f) {
      using Tr = detail::FnTraits<std::decay_t<F>>;
      if constexpr (!Tr::is_fn) {
        static_assert(detail::kAlwaysFalse<F>, "function type required");
      } else if constexpr (Tr::arity == 1) {
        using Target = std::tuple_element_t<0, typename Tr::Args>;
        if constexpr (!std::is_pointer_v<Target>) {
          static_assert(detail::kAlwaysFalse<F>, "state unfolder target argument must be a pointer");
        } else if constexpr (std::is_same_v<typename Tr::Ret, std::shared_ptr<UnfoldState>>) {
          using T = std::remove_pointer_t<Target>;
          u.RegisterUser(TypeOf<T>(), std::make_unique<detail::UserStateStarter<T, F>>(f));
        } else if constexpr (detail::ProcessingShape<typename Tr::Ret>::value) {
          // Processing shape: an intermediate value to unfold into, and the
          // function that turns it into the target.
          using T = std::remove_pointer_t<Target>;
          using I = typename detail::ProcessingShape<typename Tr::Ret>::Inter;
          using Fn = typename detail::ProcessingShape<typename Tr::Ret>::Process;
          static_assert(std::is_same_v<Fn, std::function<Status(T*, I&)>>,
                        "processing function must accept the target pointer and the intermediate value and "
                        "return an error value");
          u.RegisterUser(TypeOf<T>(), std::make_unique<detail::ProcessingStarter<T, I, F>>(f));
        } else {
          static_assert(detail::kAlwaysFalse<F>, "function does not return UnfoldState type");
        }
      } else if constexpr (Tr::arity != 2) {
        static_assert(detail::kAlwaysFalse<F>, "invalid number of arguments in unfolder");
      } else {
        using Target = std::tuple_element_t<0, typename Tr::Args>;
        using P = std::remove_cvref_t<std::tuple_element_t<1, typename Tr::Args>>;
        if constexpr (!std::is_pointer_v<Target>) {
          static_assert(detail::kAlwaysFalse<F>, "unfolder target argument must be a pointer");
        } else if constexpr (!(detail::IsElementType<P>() && !std::is_same_v<P, base::Value>)) {
          static_assert(detail::kAlwaysFalse<F>, "value argument is no supported primitive type");
        } else if constexpr (!std::is_same_v<typename Tr::Ret, Status>) {
          static_assert(detail::kAlwaysFalse<F>, "unfolder must return an error value");
        } else {
          using T = std::remove_pointer_t<Target>;
          u.RegisterUser(TypeOf<T>(), std::make_unique<detail::UserPrimitiveState<T, P, F>>(f));
        }
      }
    };
    (add(fns), ...);
    (void)add;
    return {};
  };
}

}  // namespace shapewire::nativetype
