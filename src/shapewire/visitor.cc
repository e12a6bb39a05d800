/*
 * Lets code that emits typed arrays, typed maps and string views drive a visitor that may only
 * understand basic events. EnsureExtVisitor returns the visitor itself if it already has the full
 * interface, or else a wrapper that checks each optional set separately. Sets the visitor
 * implements go to it directly; the others go to adapters that break a call into basic events.
 * Handles own the wrappers and adapters but never the visitor, which must outlive them.
 */
#include "shapewire/visitor.h"

#include <array>

namespace shapewire {

// The names are indexed by the numeric value of the enum, so their order must follow its
// declaration. Values from 17 up have no name and print as a number, such as BaseType(17).
std::string String(BaseType t) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "AnyType",   "ByteType",  "StringType", "BoolType",   "ZeroType",    "IntType",
      "Int8Type",  "Int16Type", "Int32Type",  "Int64Type",  "UintType",    "Uint8Type",
      "Uint16Type", "Uint32Type", "Uint64Type", "Float32Type", "Float64Type"};
  const auto v = static_cast<std::uint8_t>(t);
  if (v < kNames.size()) return std::string(kNames[v]);
  return "BaseType(" + std::to_string(v) + ")";
}

namespace {

// Overrides the basic events by passing each one unchanged to target. An event added to Visitor
// must be added here too, or the classes using this macro will not forward it.
#define SW_FORWARD_VISITOR(target)                                                          \
  Status OnArrayFinished() override { return (target).OnArrayFinished(); }                 \
  Status OnArrayStart(std::int64_t l, BaseType t) override { return (target).OnArrayStart(l, t); } \
  Status OnBool(bool v) override { return (target).OnBool(v); }                             \
  Status OnByte(std::uint8_t v) override { return (target).OnByte(v); }                     \
  Status OnFloat32(float v) override { return (target).OnFloat32(v); }                      \
  Status OnFloat64(double v) override { return (target).OnFloat64(v); }                     \
  Status OnInt(Int v) override { return (target).OnInt(v); }                                \
  Status OnInt16(std::int16_t v) override { return (target).OnInt16(v); }                   \
  Status OnInt32(std::int32_t v) override { return (target).OnInt32(v); }                   \
  Status OnInt64(std::int64_t v) override { return (target).OnInt64(v); }                   \
  Status OnInt8(std::int8_t v) override { return (target).OnInt8(v); }                      \
  Status OnKey(const std::string& s) override { return (target).OnKey(s); }                 \
  Status OnNil() override { return (target).OnNil(); }                                      \
  Status OnObjectFinished() override { return (target).OnObjectFinished(); }                \
  Status OnObjectStart(std::int64_t l, BaseType t) override { return (target).OnObjectStart(l, t); } \
  Status OnString(const std::string& s) override { return (target).OnString(s); }           \
  Status OnUint(Uint v) override { return (target).OnUint(v); }                             \
  Status OnUint16(std::uint16_t v) override { return (target).OnUint16(v); }                \
  Status OnUint32(std::uint32_t v) override { return (target).OnUint32(v); }                \
  Status OnUint64(std::uint64_t v) override { return (target).OnUint64(v); }                \
  Status OnUint8(std::uint8_t v) override { return (target).OnUint8(v); }

// Announces the exact size and element type, sends one event per element, then closes the array.
// For {4, 5} as int16 the target sees OnArrayStart(2, Int16Type), OnInt16(4), OnInt16(5),
// OnArrayFinished(). An empty span still yields the start and finish pair.
template <class T, class E>
Status ExpandArray(Visitor& v, std::span<const T> xs, BaseType bt, E elem) {
  if (auto st = v.OnArrayStart(static_cast<std::int64_t>(xs.size()), bt); !st) return st;
  for (const T& x : xs) {
    // elem is a pointer to a member of Visitor, so the call is virtual and reaches the target's
    // override. An error stops the loop and no finish event is sent, leaving the target inside an
    // open array.
    if (auto st = (v.*elem)(x); !st) return st;
  }
  return v.OnArrayFinished();
}

// Same scheme as ExpandArray, with a key event before each value. Entries come in the map's own
// iteration order.
template <class T, class E>
Status ExpandObject(Visitor& v, const ObjectOf<T>& m, BaseType bt, E elem) {
  if (auto st = v.OnObjectStart(static_cast<std::int64_t>(m.size()), bt); !st) return st;
  for (const auto& [k, x] : m) {
    // Uses OnKey rather than OnKeyRef, since the target is only known to support the basic events.
    if (auto st = v.OnKey(k); !st) return st;
    if (auto st = (v.*elem)(x); !st) return st;
  }
  return v.OnObjectFinished();
}

// Gives the element-by-element form of the typed sequence events.
class ExtArrVisitor final : public Visitor, public ArrayValueVisitor {
 public:
  // Holds a reference, so v must stay alive as long as the adapter.
  explicit ExtArrVisitor(Visitor& v) : v_(v) {}
  SW_FORWARD_VISITOR(v_)
  Status OnBoolArray(std::span<const bool> x) override { return ExpandArray(v_, x, BaseType::BoolType, &Visitor::OnBool); }
  // Bytes and uint8 values have the same C++ type, so the event chosen here is what keeps them
  // apart: this one sends OnByte with ByteType, OnUint8Array sends OnUint8 with Uint8Type.
  Status OnBytes(std::span<const std::uint8_t> x) override { return ExpandArray(v_, x, BaseType::ByteType, &Visitor::OnByte); }
  Status OnFloat32Array(std::span<const float> x) override { return ExpandArray(v_, x, BaseType::Float32Type, &Visitor::OnFloat32); }
  Status OnFloat64Array(std::span<const double> x) override { return ExpandArray(v_, x, BaseType::Float64Type, &Visitor::OnFloat64); }
  Status OnInt16Array(std::span<const std::int16_t> x) override { return ExpandArray(v_, x, BaseType::Int16Type, &Visitor::OnInt16); }
  Status OnInt32Array(std::span<const std::int32_t> x) override { return ExpandArray(v_, x, BaseType::Int32Type, &Visitor::OnInt32); }
  Status OnInt64Array(std::span<const std::int64_t> x) override { return ExpandArray(v_, x, BaseType::Int64Type, &Visitor::OnInt64); }
  Status OnInt8Array(std::span<const std::int8_t> x) override { return ExpandArray(v_, x, BaseType::Int8Type, &Visitor::OnInt8); }
  Status OnIntArray(std::span<const Int> x) override { return ExpandArray(v_, x, BaseType::IntType, &Visitor::OnInt); }
  Status OnStringArray(std::span<const std::string> x) override { return ExpandArray(v_, x, BaseType::StringType, &Visitor::OnString); }
  Status OnUint16Array(std::span<const std::uint16_t> x) override { return ExpandArray(v_, x, BaseType::Uint16Type, &Visitor::OnUint16); }
  Status OnUint32Array(std::span<const std::uint32_t> x) override { return ExpandArray(v_, x, BaseType::Uint32Type, &Visitor::OnUint32); }
  Status OnUint64Array(std::span<const std::uint64_t> x) override { return ExpandArray(v_, x, BaseType::Uint64Type, &Visitor::OnUint64); }
  Status OnUint8Array(std::span<const std::uint8_t> x) override { return ExpandArray(v_, x, BaseType::Uint8Type, &Visitor::OnUint8); }
  Status OnUintArray(std::span<const Uint> x) override { return ExpandArray(v_, x, BaseType::UintType, &Visitor::OnUint); }

 private:
  Visitor& v_;
};

// Gives the entry-by-entry form of the typed map events.
class ExtObjVisitor final : public Visitor, public ObjectValueVisitor {
 public:
  // Borrows v in the same way as ExtArrVisitor.
  explicit ExtObjVisitor(Visitor& v) : v_(v) {}
  SW_FORWARD_VISITOR(v_)
  Status OnBoolObject(const ObjectOf<bool>& m) override { return ExpandObject(v_, m, BaseType::BoolType, &Visitor::OnBool); }
  Status OnFloat32Object(const ObjectOf<float>& m) override { return ExpandObject(v_, m, BaseType::Float32Type, &Visitor::OnFloat32); }
  Status OnFloat64Object(const ObjectOf<double>& m) override { return ExpandObject(v_, m, BaseType::Float64Type, &Visitor::OnFloat64); }
  Status OnInt16Object(const ObjectOf<std::int16_t>& m) override { return ExpandObject(v_, m, BaseType::Int16Type, &Visitor::OnInt16); }
  Status OnInt32Object(const ObjectOf<std::int32_t>& m) override { return ExpandObject(v_, m, BaseType::Int32Type, &Visitor::OnInt32); }
  Status OnInt64Object(const ObjectOf<std::int64_t>& m) override { return ExpandObject(v_, m, BaseType::Int64Type, &Visitor::OnInt64); }
  Status OnInt8Object(const ObjectOf<std::int8_t>& m) override { return ExpandObject(v_, m, BaseType::Int8Type, &Visitor::OnInt8); }
  Status OnIntObject(const ObjectOf<Int>& m) override { return ExpandObject(v_, m, BaseType::IntType, &Visitor::OnInt); }
  Status OnStringObject(const ObjectOf<std::string>& m) override { return ExpandObject(v_, m, BaseType::StringType, &Visitor::OnString); }
  Status OnUint16Object(const ObjectOf<std::uint16_t>& m) override { return ExpandObject(v_, m, BaseType::Uint16Type, &Visitor::OnUint16); }
  Status OnUint32Object(const ObjectOf<std::uint32_t>& m) override { return ExpandObject(v_, m, BaseType::Uint32Type, &Visitor::OnUint32); }
  Status OnUint64Object(const ObjectOf<std::uint64_t>& m) override { return ExpandObject(v_, m, BaseType::Uint64Type, &Visitor::OnUint64); }
  Status OnUint8Object(const ObjectOf<std::uint8_t>& m) override { return ExpandObject(v_, m, BaseType::Uint8Type, &Visitor::OnUint8); }
  Status OnUintObject(const ObjectOf<Uint>& m) override { return ExpandObject(v_, m, BaseType::UintType, &Visitor::OnUint); }

 private:
  Visitor& v_;
};

// Serves string views to a visitor that only accepts std::string. Unlike the two adapters above it
// forwards no basic events, because its interface consists of just these two calls.
class ExtStrVisitor final : public StringRefVisitor {
 public:
  explicit ExtStrVisitor(Visitor& v) : v_(v) {}
  // Each call copies the bytes into a temporary string that lives only until OnKey returns, so a
  // target that wants to keep the key must copy it.
  Status OnKeyRef(std::string_view b) override { return v_.OnKey(std::string(b)); }
  Status OnStringRef(std::string_view b) override { return v_.OnString(std::string(b)); }

 private:
  Visitor& v_;
};

// The parentheses around target matter: it is used with *arr_, and without them the member access
// would bind before the dereference.
#define SW_FORWARD_ARRAYS(target)                                                                     \
  Status OnBoolArray(std::span<const bool> x) override { return (target).OnBoolArray(x); }            \
  Status OnBytes(std::span<const std::uint8_t> x) override { return (target).OnBytes(x); }            \
  Status OnFloat32Array(std::span<const float> x) override { return (target).OnFloat32Array(x); }     \
  Status OnFloat64Array(std::span<const double> x) override { return (target).OnFloat64Array(x); }    \
  Status OnInt16Array(std::span<const std::int16_t> x) override { return (target).OnInt16Array(x); }  \
  Status OnInt32Array(std::span<const std::int32_t> x) override { return (target).OnInt32Array(x); }  \
  Status OnInt64Array(std::span<const std::int64_t> x) override { return (target).OnInt64Array(x); }  \
  Status OnInt8Array(std::span<const std::int8_t> x) override { return (target).OnInt8Array(x); }     \
  Status OnIntArray(std::span<const Int> x) override { return (target).OnIntArray(x); }               \
  Status OnStringArray(std::span<const std::string> x) override { return (target).OnStringArray(x); } \
  Status OnUint16Array(std::span<const std::uint16_t> x) override { return (target).OnUint16Array(x); } \
  Status OnUint32Array(std::span<const std::uint32_t> x) override { return (target).OnUint32Array(x); } \
  Status OnUint64Array(std::span<const std::uint64_t> x) override { return (target).OnUint64Array(x); } \
  Status OnUint8Array(std::span<const std::uint8_t> x) override { return (target).OnUint8Array(x); }  \
  Status OnUintArray(std::span<const Uint> x) override { return (target).OnUintArray(x); }

// Map counterpart of SW_FORWARD_ARRAYS, with the same need for parentheses.
#define SW_FORWARD_OBJECTS(target)                                                                          \
  Status OnBoolObject(const ObjectOf<bool>& m) override { return (target).OnBoolObject(m); }                \
  Status OnFloat32Object(const ObjectOf<float>& m) override { return (target).OnFloat32Object(m); }         \
  Status OnFloat64Object(const ObjectOf<double>& m) override { return (target).OnFloat64Object(m); }        \
  Status OnInt16Object(const ObjectOf<std::int16_t>& m) override { return (target).OnInt16Object(m); }      \
  Status OnInt32Object(const ObjectOf<std::int32_t>& m) override { return (target).OnInt32Object(m); }      \
  Status OnInt64Object(const ObjectOf<std::int64_t>& m) override { return (target).OnInt64Object(m); }      \
  Status OnInt8Object(const ObjectOf<std::int8_t>& m) override { return (target).OnInt8Object(m); }         \
  Status OnIntObject(const ObjectOf<Int>& m) override { return (target).OnIntObject(m); }                   \
  Status OnStringObject(const ObjectOf<std::string>& m) override { return (target).OnStringObject(m); }     \
  Status OnUint16Object(const ObjectOf<std::uint16_t>& m) override { return (target).OnUint16Object(m); }   \
  Status OnUint32Object(const ObjectOf<std::uint32_t>& m) override { return (target).OnUint32Object(m); }   \
  Status OnUint64Object(const ObjectOf<std::uint64_t>& m) override { return (target).OnUint64Object(m); }   \
  Status OnUint8Object(const ObjectOf<std::uint8_t>& m) override { return (target).OnUint8Object(m); }      \
  Status OnUintObject(const ObjectOf<Uint>& m) override { return (target).OnUintObject(m); }

// Offers all of ExtVisitor by forwarding each set to the member providing it.
class ExtVisitorImpl final : public ExtVisitor {
 public:
  // Checks the three optional sets one by one, so a visitor with native arrays but no typed maps
  // keeps its arrays and gets an adapter only for maps. In each case the raw pointer is the one
  // used for calls, and the owning pointer is filled only when an adapter was made.
  explicit ExtVisitorImpl(Visitor& v) : v_(v) {
    // The pointer form of dynamic_cast gives null for a missing interface instead of throwing, and
    // it can cross from Visitor to a sibling base class.
    obj_ = dynamic_cast<ObjectValueVisitor*>(&v);
    if (obj_ == nullptr) {
      auto a = std::make_unique<ExtObjVisitor>(v);
      // The address is taken before ownership moves. Moving a unique_ptr does not move the
      // adapter, so obj_ stays valid.
      obj_ = a.get();
      obj_owned_ = std::move(a);
    }
    // Found independently of the map check; a visitor that has both gets two pointers into the
    // same object.
    arr_ = dynamic_cast<ArrayValueVisitor*>(&v);
    if (arr_ == nullptr) {
      auto a = std::make_unique<ExtArrVisitor>(v);
      arr_ = a.get();
      arr_owned_ = std::move(a);
    }
    // Without native support, each key or string passed as a view costs a std::string copy.
    str_ = dynamic_cast<StringRefVisitor*>(&v);
    if (str_ == nullptr) {
      auto a = std::make_unique<ExtStrVisitor>(v);
      str_ = a.get();
      str_owned_ = std::move(a);
    }
  }
  // Basic events go straight to the wrapped visitor and never pass through an adapter.
  SW_FORWARD_VISITOR(v_)
  SW_FORWARD_ARRAYS(*arr_)
  SW_FORWARD_OBJECTS(*obj_)
  Status OnKeyRef(std::string_view b) override { return str_->OnKeyRef(b); }
  // Goes either to the visitor itself or to ExtStrVisitor, depending on what the constructor
  // found.
  Status OnStringRef(std::string_view b) override { return str_->OnStringRef(b); }

  // Exposes the chosen targets so that callers can skip this forwarding layer. The pointers are
  // borrowed: adapters among them die with this object, and the visitor belongs to the caller.
  ExtMembers Members() const { return ExtMembers{&v_, obj_, arr_, str_}; }

 private:
  Visitor& v_;
  // These three are never null once the constructor has finished, so the forwarding calls do not
  // check them.
  ObjectValueVisitor* obj_;
  ArrayValueVisitor* arr_;
  StringRefVisitor* str_;
  // The owners stay empty for sets the visitor provides itself, which keeps this class from
  // deleting the caller's object.
  std::unique_ptr<ObjectValueVisitor> obj_owned_;
  std::unique_ptr<ArrayValueVisitor> arr_owned_;
  std::unique_ptr<StringRefVisitor> str_owned_;
};

}  // namespace

// Gives back a handle that can be used the same way whether or not wrapping was needed. v must
// outlive the handle in both cases.
ExtHandle EnsureExtVisitor(Visitor& v) {
  ExtHandle h;
  // A complete visitor, such as the UBJSON writer, is used as it is, and owned_ stays empty
  // because the caller keeps ownership.
  if (auto* ext = dynamic_cast<ExtVisitor*>(&v)) {
    h.ext_ = ext;
    return h;
  }
  // Also reached by a visitor that implements all three sets separately without deriving from
  // ExtVisitor; the wrapper then creates no adapters and only forwards.
  auto impl = std::make_unique<ExtVisitorImpl>(v);
  h.ext_ = impl.get();
  h.owned_ = std::move(impl);
  return h;
}

// Returns the separate targets behind a wrapper. The result must not be used after the handle that
// owns the wrapper is gone.
std::optional<ExtMembers> MembersOf(const ExtHandle& h) {
  // A borrowed handle points at the caller's own visitor, which has no ExtVisitorImpl to ask.
  if (h.borrowed()) return std::nullopt;
  // The cast is unchecked. It relies on owning handles holding an ExtVisitorImpl, as
  // EnsureExtVisitor makes them, so another kind of owned visitor would break it.
  return static_cast<const ExtVisitorImpl*>(h.get())->Members();
}

// A lighter choice than EnsureExtVisitor when only keys and strings arrive as views: it creates at
// most one adapter and leaves arrays and maps alone.
StringRefHandle MakeStringRefVisitor(Visitor& v) {
  StringRefHandle h;
  // Native support is used directly, so no string copy is made on the way and the handle owns
  // nothing.
  if (auto* s = dynamic_cast<StringRefVisitor*>(&v)) {
    h.ref_ = s;
    return h;
  }
  // The handle owns the adapter, and the adapter refers to v, so both must be alive while ref_ is
  // used.
  auto a = std::make_unique<ExtStrVisitor>(v);
  h.ref_ = a.get();
  h.owned_ = std::move(a);
  return h;
}

}  // namespace shapewire
