#include "shapewire/nativetype/unfold.h"

// GCC 12 at -O2 reports the string alternative of a moved base::Value as
// maybe uninitialized (a known false positive with std::variant).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace shapewire::nativetype {

namespace {

const NoTargetState& NoTarget() {
  static const NoTargetState s;
  return s;
}

// Skips one value of any depth: the depth lives in the unfolder stack.
class IgnoreBase : public ErrUnknownState {
 public:
  Status OnArrayStart(Unfolder& u, std::int64_t, BaseType) const override;
  Status OnObjectStart(Unfolder& u, std::int64_t, BaseType) const override;
};

class IgnoreArr final : public IgnoreBase {
 public:
#define SW_STAY(Op, ...) \
  Status Op(Unfolder& __VA_OPT__(, ) __VA_ARGS__) const override { return {}; }
  SW_STAY(OnNil)
  SW_STAY(OnBool, bool)
  SW_STAY(OnByte, std::uint8_t)
  SW_STAY(OnFloat32, float)
  SW_STAY(OnFloat64, double)
  SW_STAY(OnInt, Int)
  SW_STAY(OnInt16, std::int16_t)
  SW_STAY(OnInt32, std::int32_t)
  SW_STAY(OnInt64, std::int64_t)
  SW_STAY(OnInt8, std::int8_t)
  SW_STAY(OnString, const std::string&)
  SW_STAY(OnStringRef, std::string_view)
  SW_STAY(OnUint, Uint)
  SW_STAY(OnUint16, std::uint16_t)
  SW_STAY(OnUint32, std::uint32_t)
  SW_STAY(OnUint64, std::uint64_t)
  SW_STAY(OnUint8, std::uint8_t)
  SW_STAY(OnChildArrayDone)
  SW_STAY(OnChildObjectDone)
  Status OnArrayFinished(Unfolder& u) const override {
    u.Pop();
    return {};
  }
};

class IgnoreObj final : public IgnoreBase {
 public:
  SW_STAY(OnNil)
  SW_STAY(OnBool, bool)
  SW_STAY(OnByte, std::uint8_t)
  SW_STAY(OnFloat32, float)
  SW_STAY(OnFloat64, double)
  SW_STAY(OnInt, Int)
  SW_STAY(OnInt16, std::int16_t)
  SW_STAY(OnInt32, std::int32_t)
  SW_STAY(OnInt64, std::int64_t)
  SW_STAY(OnInt8, std::int8_t)
  SW_STAY(OnString, const std::string&)
  SW_STAY(OnStringRef, std::string_view)
  SW_STAY(OnUint, Uint)
  SW_STAY(OnUint16, std::uint16_t)
  SW_STAY(OnUint32, std::uint32_t)
  SW_STAY(OnUint64, std::uint64_t)
  SW_STAY(OnUint8, std::uint8_t)
  SW_STAY(OnChildArrayDone)
  SW_STAY(OnChildObjectDone)
  SW_STAY(OnKey, const std::string&)
  SW_STAY(OnKeyRef, std::string_view)
#undef SW_STAY
  Status OnObjectFinished(Unfolder& u) const override {
    u.Pop();
    return {};
  }
};

class IgnoreOne final : public IgnoreBase {
 public:
#define SW_POP(Op, ...)                                                \
  Status Op(Unfolder& u __VA_OPT__(, ) __VA_ARGS__) const override { \
    u.Pop();                                                           \
    return {};                                                         \
  }
  SW_POP(OnNil)
  SW_POP(OnBool, bool)
  SW_POP(OnByte, std::uint8_t)
  SW_POP(OnFloat32, float)
  SW_POP(OnFloat64, double)
  SW_POP(OnInt, Int)
  SW_POP(OnInt16, std::int16_t)
  SW_POP(OnInt32, std::int32_t)
  SW_POP(OnInt64, std::int64_t)
  SW_POP(OnInt8, std::int8_t)
  SW_POP(OnString, const std::string&)
  SW_POP(OnStringRef, std::string_view)
  SW_POP(OnUint, Uint)
  SW_POP(OnUint16, std::uint16_t)
  SW_POP(OnUint32, std::uint32_t)
  SW_POP(OnUint64, std::uint64_t)
  SW_POP(OnUint8, std::uint8_t)
  SW_POP(OnChildArrayDone)
  SW_POP(OnChildObjectDone)
};

const IgnoreArr& IgnoreArrState() {
  static const IgnoreArr s;
  return s;
}
const IgnoreObj& IgnoreObjState() {
  static const IgnoreObj s;
  return s;
}

Status IgnoreBase::OnArrayStart(Unfolder& u, std::int64_t, BaseType) const {
  u.Push(&IgnoreArrState(), nullptr);
  return {};
}
Status IgnoreBase::OnObjectStart(Unfolder& u, std::int64_t, BaseType) const {
  u.Push(&IgnoreObjState(), nullptr);
  return {};
}

// Dynamic values: scalars keep their kind as far as base::Value has one.
base::Value& DynTarget(Unfolder& u) { return *static_cast<base::Value*>(u.Current().target); }

class DynListState;
class DynMapKeyState;
const DynListState& DynList();
const DynMapKeyState& DynMapKey();

void OpenList(Unfolder& u, base::Value& slot) {
  slot = base::Value(base::ValueList{});
  u.Current().target = slot.IfList();
}

class DynValueState final : public ErrUnknownState {
 public:
#define SW_DYN(Op, V2)                                  \
  Status Op(Unfolder& u, V2 x) const override {          \
    DynTarget(u) = base::Value(x);                       \
    u.Pop();                                             \
    return {};                                           \
  }
  SW_DYN(OnBool, bool)
  SW_DYN(OnByte, std::uint8_t)
  SW_DYN(OnFloat32, float)
  SW_DYN(OnFloat64, double)
  SW_DYN(OnInt, Int)
  SW_DYN(OnInt16, std::int16_t)
  SW_DYN(OnInt32, std::int32_t)
  SW_DYN(OnInt64, std::int64_t)
  SW_DYN(OnInt8, std::int8_t)
  SW_DYN(OnString, const std::string&)
  SW_DYN(OnStringRef, std::string_view)
  SW_DYN(OnUint, Uint)
  SW_DYN(OnUint16, std::uint16_t)
  SW_DYN(OnUint32, std::uint32_t)
  SW_DYN(OnUint64, std::uint64_t)
  SW_DYN(OnUint8, std::uint8_t)
#undef SW_DYN
  Status OnNil(Unfolder& u) const override {
    DynTarget(u) = base::Value();
    u.Pop();
    return {};
  }
  Status OnArrayStart(Unfolder& u, std::int64_t, BaseType) const override;
  Status OnObjectStart(Unfolder& u, std::int64_t, BaseType) const override;
};

const DynValueState& DynValue() {
  static const DynValueState s;
  return s;
}

template <class Add>
class DynContainerState : public ErrUnknownState {
 public:
#define SW_ADD(Op, V2) \
  Status Op(Unfolder& u, V2 x) const override { return Add::Put(u, base::Value(x)); }
  SW_ADD(OnBool, bool)
  SW_ADD(OnByte, std::uint8_t)
  SW_ADD(OnFloat32, float)
  SW_ADD(OnFloat64, double)
  SW_ADD(OnInt, Int)
  SW_ADD(OnInt16, std::int16_t)
  SW_ADD(OnInt32, std::int32_t)
  SW_ADD(OnInt64, std::int64_t)
  SW_ADD(OnInt8, std::int8_t)
  SW_ADD(OnString, const std::string&)
  SW_ADD(OnStringRef, std::string_view)
  SW_ADD(OnUint, Uint)
  SW_ADD(OnUint16, std::uint16_t)
  SW_ADD(OnUint32, std::uint32_t)
  SW_ADD(OnUint64, std::uint64_t)
  SW_ADD(OnUint8, std::uint8_t)
#undef SW_ADD
  Status OnNil(Unfolder& u) const override { return Add::Put(u, base::Value()); }
  Status OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    base::Value& slot = Add::Slot(u);
    detail::PushDynamic(u, &slot);
    return DynValue().OnArrayStart(u, l, t);
  }
  Status OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    base::Value& slot = Add::Slot(u);
    detail::PushDynamic(u, &slot);
    return DynValue().OnObjectStart(u, l, t);
  }
};

struct ListAdd {
  static base::ValueList& List(Unfolder& u) { return *static_cast<base::ValueList*>(u.Current().target); }
  static Status Put(Unfolder& u, base::Value v) {
    List(u).push_back(std::move(v));
    return {};
  }
  static base::Value& Slot(Unfolder& u) { return List(u).emplace_back(); }
};

class DynListState final : public DynContainerState<ListAdd> {
 public:
  Status OnArrayFinished(Unfolder& u) const override {
    u.Pop();
    return {};
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }
};

class DynMapValueState;
const DynMapValueState& DynMapValue();

class DynMapKeyState final : public ErrExpectKeyState {
 public:
  Status OnKey(Unfolder& u, const std::string& k) const override;
  Status OnKeyRef(Unfolder& u, std::string_view k) const override { return OnKey(u, u.keys().Get(k)); }
  Status OnObjectFinished(Unfolder& u) const override {
    u.Pop();
    return {};
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }
};

struct MapAdd {
  static base::ValueMap& Map(Unfolder& u) { return *static_cast<base::ValueMap*>(u.Current().target); }
  static base::Value& Slot(Unfolder& u) {
    auto& f = u.Current();
    base::Value& v = Map(u)[f.key];
    u.Become(&DynMapKey());
    return v;
  }
  static Status Put(Unfolder& u, base::Value v) {
    Slot(u) = std::move(v);
    return {};
  }
};

class DynMapValueState final : public DynContainerState<MapAdd> {
 public:
  Status OnKey(Unfolder&, const std::string&) const override { return base::Unexpected(ErrExpectedObjectValue()); }
  Status OnKeyRef(Unfolder&, std::string_view) const override { return base::Unexpected(ErrExpectedObjectValue()); }
  Status OnObjectFinished(Unfolder&) const override { return base::Unexpected(ErrExpectedObjectValue()); }
};

const DynListState& DynList() {
  static const DynListState s;
  return s;
}
const DynMapKeyState& DynMapKey() {
  static const DynMapKeyState s;
  return s;
}
const DynMapValueState& DynMapValue() {
  static const DynMapValueState s;
  return s;
}

Status DynMapKeyState::OnKey(Unfolder& u, const std::string& k) const {
  u.Current().key = k;
  u.Become(&DynMapValue());
  return {};
}

Status DynValueState::OnArrayStart(Unfolder& u, std::int64_t, BaseType) const {
  base::Value& slot = DynTarget(u);
  OpenList(u, slot);
  u.Become(&DynList());
  return {};
}

Status DynValueState::OnObjectStart(Unfolder& u, std::int64_t, BaseType) const {
  base::Value& slot = DynTarget(u);
  slot = base::Value(base::ValueMap{});
  u.Current().target = slot.IfMap();
  u.Become(&DynMapKey());
  return {};
}

// Hands events to a user state.
class UserStateAdapter final : public ErrUnknownState {
 public:
#define SW_USER(Op, V2, Call)                                            \
  Status Op(Unfolder& u, V2 x) const override {                         \
    auto s = u.Current().user;                                          \
    if (!s) return base::Unexpected(ErrNoUnfoldState());                \
    return s->Call;                                                     \
  }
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
  Status OnNil(Unfolder& u) const override {
    auto s = u.Current().user;
    if (!s) return base::Unexpected(ErrNoUnfoldState());
    return s->OnNil(u);
  }
  Status OnArrayFinished(Unfolder& u) const override {
    auto s = u.Current().user;
    if (!s) return base::Unexpected(ErrNoUnfoldState());
    return s->OnArrayFinished(u);
  }
  Status OnObjectFinished(Unfolder& u) const override {
    auto s = u.Current().user;
    if (!s) return base::Unexpected(ErrNoUnfoldState());
    return s->OnObjectFinished(u);
  }
  Status OnArrayStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    auto s = u.Current().user;
    if (!s) return base::Unexpected(ErrNoUnfoldState());
    return s->OnArrayStart(u, l, t);
  }
  Status OnObjectStart(Unfolder& u, std::int64_t l, BaseType t) const override {
    auto s = u.Current().user;
    if (!s) return base::Unexpected(ErrNoUnfoldState());
    return s->OnObjectStart(u, l, t);
  }
  Status OnChildArrayDone(Unfolder&) const override { return {}; }
  Status OnChildObjectDone(Unfolder&) const override { return {}; }
};

const UserStateAdapter& UserAdapter() {
  static const UserStateAdapter s;
  return s;
}

}  // namespace

namespace detail {
const FailingState& Failing() {
  static const FailingState s;
  return s;
}
}  // namespace detail

const base::Error& ErrNoUnfoldState() {
  static const base::Error e("no unfold state returned");
  return e;
}

// The state stays referenced by its stack entry while it is on the stack.
void Unfolder::Push(std::shared_ptr<UnfoldState> s) {
  stack_.push_back(Frame{&UserAdapter(), nullptr, 0, {}, std::move(s), nullptr});
}

// The bottom entry is kept: a state that ends more often than it was
// started ends nothing more.
void Unfolder::Done() {
  if (stack_.size() > 1) stack_.pop_back();
}

void Unfolder::Cont(std::shared_ptr<UnfoldState> s) {
  Done();
  Push(std::move(s));
}

const EngineState& IgnoreState() {
  static const IgnoreOne s;
  return s;
}

namespace detail {

void PushDynamic(Unfolder& u, base::Value* target) { u.Push(&DynValue(), target); }

const SeqStartState& SeqStart() {
  static const SeqStartState s;
  return s;
}
const ObjStartState& ObjStart() {
  static const ObjStartState s;
  return s;
}

}  // namespace detail

Unfolder::Unfolder() {
  stack_.reserve(32);
  stack_.push_back(Frame{&NoTarget(), nullptr, -1, {}, nullptr, nullptr});
}

base::Result<std::unique_ptr<Unfolder>> Unfolder::New(std::vector<UnfoldOption> opts) {
  auto u = std::make_unique<Unfolder>();
  for (auto& o : opts) {
    if (!o) continue;
    if (auto st = o(*u); !st) return base::Unexpected(st.error());
  }
  return u;
}

void Unfolder::RegisterUser(const TypeInfo& t, std::unique_ptr<UnfoldStarter> s) { user_[&t] = std::move(s); }

void Unfolder::Reset() {
  stack_.clear();
  stack_.push_back(Frame{&NoTarget(), nullptr, -1, {}, nullptr, nullptr});
}

Status Unfolder::OnArrayFinished() {
  const std::size_t before = stack_.size();
  if (auto st = Top().OnArrayFinished(*this); !st) return st;
  const std::size_t after = stack_.size();
  if (after > 1 && after < before) return Top().OnChildArrayDone(*this);
  return {};
}

Status Unfolder::OnObjectFinished() {
  const std::size_t before = stack_.size();
  if (auto st = Top().OnObjectFinished(*this); !st) return st;
  const std::size_t after = stack_.size();
  if (after > 1 && after < before) return Top().OnChildObjectDone(*this);
  return {};
}

}  // namespace shapewire::nativetype
