/*
 * Drives the state stack of the Unfolder: finish events go to the state on top, and when that
 * state has left the stack, the one beneath is told that its child is complete. It also supplies
 * the states that swallow an unwanted value and the adapter that passes events to user states. The
 * shared states have no data of their own, so one instance serves every Unfolder, and what varies
 * is held on the stacks. Clear sets up the bottom entries that the other methods rely on, which is
 * why the constructor calls it.
 */
#include "shapewire/nativetype/unfold.h"

// GCC 12 at -O2 reports the string alternative of a moved base::Value as
// maybe uninitialized (a known false positive with std::variant).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace shapewire::nativetype {

namespace {

// Clear puts this at the bottom of the state stack, so an event that arrives without a target
// still meets a state.
const NoTargetState& NoTarget() {
  static const NoTargetState s;
  return s;
}

// Skips one value of any depth: the depth lives in the state stack.
class IgnoreBase : public ErrUnknownState {
 public:
  // Defined further down, after the accessors of the states they push.
  Status OnArrayStart(Unfolder& u, std::int64_t, BaseType) const override;
  Status OnObjectStart(Unfolder& u, std::int64_t, BaseType) const override;
};

// The child-done notices are listed with the scalars because IgnoreOne has to end on them as well.
// Keys and finishes are left out, so a state defines the ones it accepts and its base class
// answers the others.
#define SW_SCALARS(X)                \
  X(OnNil)                           \
  X(OnBool, bool)                    \
  X(OnByte, std::uint8_t)            \
  X(OnFloat32, float)                \
  X(OnFloat64, double)               \
  X(OnInt, Int)                      \
  X(OnInt16, std::int16_t)           \
  X(OnInt32, std::int32_t)           \
  X(OnInt64, std::int64_t)           \
  X(OnInt8, std::int8_t)             \
  X(OnString, const std::string&)    \
  X(OnStringRef, std::string_view)   \
  X(OnUint, Uint)                    \
  X(OnUint16, std::uint16_t)         \
  X(OnUint32, std::uint32_t)         \
  X(OnUint64, std::uint64_t)         \
  X(OnUint8, std::uint8_t)           \
  X(OnChildArrayDone)                \
  X(OnChildObjectDone)

// __VA_OPT__ adds the comma only when there are arguments, so the same macro serves OnNil and
// OnBool.
#define SW_STAY(Op, ...) \
  Status Op(Unfolder& __VA_OPT__(, ) __VA_ARGS__) const override { return {}; }
#define SW_POP(Op, ...)                                                \
  Status Op(Unfolder& u __VA_OPT__(, ) __VA_ARGS__) const override { \
    u.PopState();                                                      \
    return {};                                                         \
  }

class IgnoreArr final : public IgnoreBase {
 public:
  SW_SCALARS(SW_STAY)
  Status OnArrayFinished(Unfolder& u) const override {
    u.PopState();
    return {};
  }
};

// Keys are dropped just like values, without being pushed on the key stack, so there is nothing to
// undo at the finish.
class IgnoreObj final : public IgnoreBase {
 public:
  SW_SCALARS(SW_STAY)
  SW_STAY(OnKey, const std::string&)
  SW_STAY(OnKeyRef, std::string_view)
  Status OnObjectFinished(Unfolder& u) const override {
    u.PopState();
    return {};
  }
};

// Ends after exactly one value. A scalar pops it at once. For [1,[2]] it stays while an IgnoreArr
// is pushed for the outer array and another for the inner one; each finish pops one, and the
// notice after the outer finish pops this state.
class IgnoreOne final : public IgnoreBase {
 public:
  SW_SCALARS(SW_POP)
};

#undef SW_POP
#undef SW_STAY
#undef SW_SCALARS

const IgnoreArr& IgnoreArrState() {
  static const IgnoreArr s;
  return s;
}
const IgnoreObj& IgnoreObjState() {
  static const IgnoreObj s;
  return s;
}

// Nesting adds a stack entry for the same shared object, so skipping a deep value uses no
// recursion. The announced length and element type are not needed.
Status IgnoreBase::OnArrayStart(Unfolder& u, std::int64_t, BaseType) const {
  u.PushState(&IgnoreArrState());
  return {};
}
Status IgnoreBase::OnObjectStart(Unfolder& u, std::int64_t, BaseType) const {
  u.PushState(&IgnoreObjState());
  return {};
}

}  // namespace

// Reported when a user function returns a null state or a null intermediate value.
const base::Error& ErrNoUnfoldState() {
  static const base::Error e("no unfold state returned");
  return e;
}

// StructState pushes this for a key it does not know. Once the value has been skipped, the record
// is on top again and takes the next key.
const EngineState& IgnoreState() {
  static const IgnoreOne s;
  return s;
}

namespace detail {

// SeqState pushes this above itself; it pops on the array start, so the elements that follow reach
// the sequence state. ObjStart does the same for records and maps.
const SeqStartState& SeqStart() {
  static const SeqStartState s;
  return s;
}
const ObjStartState& ObjStart() {
  static const ObjStartState s;
  return s;
}

// The null test comes first because Push accepts a null state, which is therefore noticed at its
// first event. The temporary from Held lives until the call has returned, even if the adapter
// itself is freed meanwhile.
#define SW_USER(Op, V, Call)                                 \
  Status UserStateAdapter::Op(Unfolder& u, V x) const {      \
    if (!state_) return base::Unexpected(ErrNoUnfoldState()); \
    return Held()->Call;                                     \
  }
// Narrow types are folded into the few calls a user state has: a std::uint8_t of 200 from OnByte
// arrives as OnUint with 200. Borrowed strings and keys are copied into a std::string first, so
// the user state is not handed a view.
SW_USER(OnBool, bool, OnBool(u, x))
SW_USER(OnByte, std::uint8_t, OnUint(u, x))
SW_USER(OnFloat32, float, OnFloat(u, x))
SW_USER(OnFloat64, double, OnFloat(u, x))
SW_USER(OnInt, Int, OnInt(u, x))
SW_USER(OnInt16, std::int16_t, OnInt(u, x))
SW_USER(OnInt32, std::int32_t, OnInt(u, x))
SW_USER(OnInt64, std::int64_t, OnInt(u, x))
SW_USER(OnInt8, std::int8_t, OnInt(u, x))
SW_USER(OnString, const std::string&, OnString(u, x))
SW_USER(OnStringRef, std::string_view, OnString(u, std::string(x)))
SW_USER(OnKey, const std::string&, OnKey(u, x))
SW_USER(OnKeyRef, std::string_view, OnKey(u, std::string(x)))
SW_USER(OnUint, Uint, OnUint(u, x))
SW_USER(OnUint16, std::uint16_t, OnUint(u, x))
SW_USER(OnUint32, std::uint32_t, OnUint(u, x))
SW_USER(OnUint64, std::uint64_t, OnUint(u, x))
SW_USER(OnUint8, std::uint8_t, OnUint(u, x))
#undef SW_USER

#define SW_USER0(Op)                                          \
  Status UserStateAdapter::Op(Unfolder& u) const {           \
    if (!state_) return base::Unexpected(ErrNoUnfoldState()); \
    return Held()->Op(u);                                    \
  }
SW_USER0(OnNil)
SW_USER0(OnArrayFinished)
SW_USER0(OnObjectFinished)
#undef SW_USER0

Status UserStateAdapter::OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const {
  if (!state_) return base::Unexpected(ErrNoUnfoldState());
  return Held()->OnArrayStart(u, l, t);
}
Status UserStateAdapter::OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const {
  if (!state_) return base::Unexpected(ErrNoUnfoldState());
  return Held()->OnObjectStart(u, l, t);
}

}  // namespace detail

// The state stays referenced by its stack entry while it is on the stack.
void Unfolder::Push(std::shared_ptr<UnfoldState> s) {
  // The adapter belongs to the new stack entry and is freed with it.
  PushOwned(std::make_unique<detail::UserStateAdapter>(std::move(s)));
}

// The bottom entry is kept: a state that ends more often than it was
// started ends nothing more.
void Unfolder::Done() {
  if (states_.Saved() > 0) (void)states_.Pop();
}

void Unfolder::Cont(std::shared_ptr<UnfoldState> s) {
  // Done has to run before Push, or it would remove the state just added. Since s is held by
  // value, it survives the end of the current state.
  Done();
  Push(std::move(s));
}

Unfolder::Unfolder() { Clear(); }

base::Result<std::unique_ptr<Unfolder>> Unfolder::New(std::vector<UnfoldOption> opts) {
  auto u = std::make_unique<Unfolder>();
  for (auto& o : opts) {
    // An empty option is skipped. The first option that fails ends construction, and the
    // half-configured Unfolder is destroyed with u.
    if (!o) continue;
    if (auto st = o(*u); !st) return base::Unexpected(st.error());
  }
  return u;
}

// A second registration for a type replaces and destroys the first starter, while starters already
// built may hold plain pointers to it. Register before the first target is set; New runs its
// options before handing the Unfolder out.
void Unfolder::RegisterUser(const TypeInfo& t, std::unique_ptr<UnfoldStarter> s) { user_[&t] = std::move(s); }

void Unfolder::Clear() {
  // Overwriting a state entry releases the state it owns; pointers and indices own nothing, so
  // their callbacks are empty. Registered and already built starters are not touched, which lets
  // the Unfolder be used again without building them anew.
  states_.Clear(StateEntry{&NoTarget(), nullptr}, [](StateEntry& e) { e = StateEntry{}; });
  ptrs_.Clear(nullptr, [](void*&) {});
  idxs_.Clear(-1, [](std::int64_t&) {});
  key_stack_.Clear(std::string(), [](std::string& k) { k.clear(); });
  base_types_.Clear(BaseType::AnyType, [](BaseType&) {});
  arrays_.Clear();
  maps_any_.Clear();
  maps_primitive_.Clear();
  // The presizing allowance is refilled here, so it is shared by everything unfolded between two
  // calls of Clear.
  presize_left_ = kMaxPresized;
}

void Unfolder::Reset() { Clear(); }

// The values are matched by position, so their order has to follow the declaration of
// UnfoldSnapshot. The current state is recorded by address.
UnfoldSnapshot Unfolder::Snapshot() const {
  return UnfoldSnapshot{&Top(),
                        states_.Saved(),
                        ptrs_.Saved(),
                        idxs_.Saved(),
                        key_stack_.Saved(),
                        base_types_.Saved(),
                        arrays_.size(),
                        maps_any_.size(),
                        maps_primitive_.size(),
                        ptrs_.Cur(),
                        idxs_.Cur(),
                        key_stack_.Cur(),
                        base_types_.Cur()};
}

// A drop in depth shows that the state has ended. Going from 3 to 2 notifies the state now on top;
// going from 2 to 1, or staying at the same depth, notifies nobody. An error returns before any
// notice is sent.
Status Unfolder::OnArrayFinished() {
  const std::size_t before = Depth();
  if (auto st = Top().OnArrayFinished(*this); !st) return st;
  const std::size_t after = Depth();
  if (after > 1 && after < before) return Top().OnChildArrayDone(*this);
  return {};
}

Status Unfolder::OnObjectFinished() {
  const std::size_t before = Depth();
  if (auto st = Top().OnObjectFinished(*this); !st) return st;
  const std::size_t after = Depth();
  // Top is looked up afresh, since the state that handled the finish has been popped and may be
  // destroyed. A sequence merely accepts this notice, whereas IgnoreOne uses it to end itself.
  if (after > 1 && after < before) return Top().OnChildObjectDone(*this);
  return {};
}

}  // namespace shapewire::nativetype
