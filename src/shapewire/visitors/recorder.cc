/*
 * Turns each visitor event into one text and appends it to the log. An event method formats the
 * arguments it has and returns the Status of EventLog::Add, so an injected failure reaches the
 * producer like one from any other receiver. Macros generate these methods, which keeps the texts
 * of Recorder and ExtRecorder alike for the events both take.
 */
#include "shapewire/visitors/recorder.h"

#include "base/format.h"

namespace shapewire::visitors {

const base::Error& FailureError() {
  static const base::Error e("recorder: injected failure");
  return e;
}

Status EventLog::Add(std::string e) {
  // Every call adds one entry, so the size before the push is this event's index. With fail_at 1,
  // the events Nil and Bool(true) leave "Nil !Bool(true)" and the second returns the error. The
  // failed event is kept too, so the next one has index 2 and goes through.
  if (opts_.fail_at && *opts_.fail_at == events_.size()) {
    events_.push_back("!" + e);
    return base::Unexpected(FailureError());
  }
  events_.push_back(std::move(e));
  return {};
}

std::string EventLog::Joined() const {
  std::string s;
  for (const auto& e : events_) {
    // Putting the blank before an entry leaves none at the end; an empty log gives an empty
    // string.
    if (!s.empty()) s += ' ';
    s += e;
  }
  return s;
}

namespace {

// Without its own overload a float would be widened to double first, where 0.1f is
// 0.10000000149011612. The Num overloads have to stand above Seq and Obj: for built-in types those
// templates find only what is declared before them.
std::string Num(float v) { return base::FormatFloat32(v); }
std::string Num(double v) { return base::FormatFloat(v); }
// bool is an integral type, so without this overload the template below would record 1 and 0. A
// string literal would also land here, since a pointer converts to bool in preference to
// std::string.
std::string Num(bool v) { return v ? "true" : "false"; }
std::string Num(const std::string& v) { return v; }
template <class T>
  requires std::is_integral_v<T>
std::string Num(T v) {
  return std::to_string(v);
}
// A plain function wins over the template on an equal match, so 8-bit values come here; 65 is
// recorded as the number, not as a letter.
std::string Num(std::int8_t v) { return std::to_string(static_cast<int>(v)); }
std::string Num(std::uint8_t v) { return std::to_string(static_cast<unsigned>(v)); }

std::string Start(const char* what, std::int64_t len, BaseType t) {
  return std::string(what) + "(" + std::to_string(len) + "," + String(t) + ")";
}

template <class T>
std::string Seq(const char* name, std::span<const T> xs) {
  std::string s = std::string(name) + "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // Tests the index because an element's text may be empty: the strings "" and "b" give
    // StringArray[ b], with the blank still there.
    if (i) s += ' ';
    s += Num(xs[i]);
  }
  return s + "]";
}

template <class T>
std::string Obj(const char* name, const ObjectOf<T>& m) {
  std::string s = std::string(name) + "{";
  bool first = true;
  // The map runs in key order, so equal contents give equal text: inserting b=2 and then a=1 still
  // gives Int32Object{a:1 b:2}.
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + Num(v);
  }
  return s + "}";
}

}  // namespace

// OnByte and OnUint8 take the same C++ type, so only the name in the text tells them apart.
// Borrowed bytes are copied into a std::string because they end with the call.
#define SW_RECORD_BASIC(Cls)                                                                        \
  Status Cls::OnArrayFinished() { return Add("ArrayFinished"); }                                    \
  Status Cls::OnArrayStart(std::int64_t l, BaseType t) { return Add(Start("ArrayStart", l, t)); }   \
  Status Cls::OnBool(bool v) { return Add("Bool(" + Num(v) + ")"); }                                \
  Status Cls::OnByte(std::uint8_t v) { return Add("Byte(" + Num(v) + ")"); }                        \
  Status Cls::OnFloat32(float v) { return Add("Float32(" + Num(v) + ")"); }                         \
  Status Cls::OnFloat64(double v) { return Add("Float64(" + Num(v) + ")"); }                        \
  Status Cls::OnInt(Int v) { return Add("Int(" + Num(v) + ")"); }                                   \
  Status Cls::OnInt16(std::int16_t v) { return Add("Int16(" + Num(v) + ")"); }                      \
  Status Cls::OnInt32(std::int32_t v) { return Add("Int32(" + Num(v) + ")"); }                      \
  Status Cls::OnInt64(std::int64_t v) { return Add("Int64(" + Num(v) + ")"); }                      \
  Status Cls::OnInt8(std::int8_t v) { return Add("Int8(" + Num(v) + ")"); }                         \
  Status Cls::OnKey(const std::string& s) { return Add("Key(" + s + ")"); }                         \
  Status Cls::OnNil() { return Add("Nil"); }                                                        \
  Status Cls::OnObjectFinished() { return Add("ObjectFinished"); }                                  \
  Status Cls::OnObjectStart(std::int64_t l, BaseType t) { return Add(Start("ObjectStart", l, t)); } \
  Status Cls::OnString(const std::string& s) { return Add("String(" + s + ")"); }                   \
  Status Cls::OnUint(Uint v) { return Add("Uint(" + Num(v) + ")"); }                                \
  Status Cls::OnUint16(std::uint16_t v) { return Add("Uint16(" + Num(v) + ")"); }                   \
  Status Cls::OnUint32(std::uint32_t v) { return Add("Uint32(" + Num(v) + ")"); }                   \
  Status Cls::OnUint64(std::uint64_t v) { return Add("Uint64(" + Num(v) + ")"); }                   \
  Status Cls::OnUint8(std::uint8_t v) { return Add("Uint8(" + Num(v) + ")"); }                      \
  Status Cls::OnKeyRef(std::string_view b) {                                                        \
    return Add((options().merge_refs ? "Key(" : "KeyRef(") + std::string(b) + ")");                 \
  }                                                                                                 \
  Status Cls::OnStringRef(std::string_view b) {                                                     \
    return Add((options().merge_refs ? "String(" : "StringRef(") + std::string(b) + ")");           \
  }

// In the two macros that follow, #Op + 2 makes a literal of the method name and skips its first
// two characters: OnInt32Array becomes Int32Array. A method added there needs the same On prefix.
SW_RECORD_BASIC(Recorder)
SW_RECORD_BASIC(ExtRecorder)

#define SW_RECORD_SEQ(Op, T) \
  Status ExtRecorder::Op(std::span<const T> v) { return Add(Seq(#Op + 2, v)); }
SW_RECORD_SEQ(OnBoolArray, bool)
SW_RECORD_SEQ(OnBytes, std::uint8_t)
SW_RECORD_SEQ(OnFloat32Array, float)
SW_RECORD_SEQ(OnFloat64Array, double)
SW_RECORD_SEQ(OnInt16Array, std::int16_t)
SW_RECORD_SEQ(OnInt32Array, std::int32_t)
SW_RECORD_SEQ(OnInt64Array, std::int64_t)
SW_RECORD_SEQ(OnInt8Array, std::int8_t)
SW_RECORD_SEQ(OnIntArray, Int)
SW_RECORD_SEQ(OnStringArray, std::string)
SW_RECORD_SEQ(OnUint16Array, std::uint16_t)
SW_RECORD_SEQ(OnUint32Array, std::uint32_t)
SW_RECORD_SEQ(OnUint64Array, std::uint64_t)
SW_RECORD_SEQ(OnUint8Array, std::uint8_t)
SW_RECORD_SEQ(OnUintArray, Uint)

#define SW_RECORD_OBJ(Op, T) \
  Status ExtRecorder::Op(const ObjectOf<T>& v) { return Add(Obj(#Op + 2, v)); }
SW_RECORD_OBJ(OnBoolObject, bool)
SW_RECORD_OBJ(OnFloat32Object, float)
SW_RECORD_OBJ(OnFloat64Object, double)
SW_RECORD_OBJ(OnInt16Object, std::int16_t)
SW_RECORD_OBJ(OnInt32Object, std::int32_t)
SW_RECORD_OBJ(OnInt64Object, std::int64_t)
SW_RECORD_OBJ(OnInt8Object, std::int8_t)
SW_RECORD_OBJ(OnIntObject, Int)
SW_RECORD_OBJ(OnStringObject, std::string)
SW_RECORD_OBJ(OnUint16Object, std::uint16_t)
SW_RECORD_OBJ(OnUint32Object, std::uint32_t)
SW_RECORD_OBJ(OnUint64Object, std::uint64_t)
SW_RECORD_OBJ(OnUint8Object, std::uint8_t)
SW_RECORD_OBJ(OnUintObject, Uint)

}  // namespace shapewire::visitors
