/*
 * Keeps a growing list of event texts in EventLog and feeds it from two visitors that differ in
 * the event sets they offer. Both inherit the log, and their event methods end in Add, so failure
 * injection and reading back work the same for either. A caller sets the options at construction,
 * runs a producer against the recorder, then reads events() or Joined(); Clear makes it ready for
 * another run.
 */
#pragma once

// Visitors that record the events they receive as short texts, for tests and
// tools that compare event streams:
//   ObjectStart(-1,AnyType) Key(a) Int64(1) ObjectFinished
// Typed events record as one entry, e.g. Int32Array[1 2 3] or
// StringObject{k:v}.

#include <optional>
#include <string>
#include <vector>

#include "shapewire/visitor.h"

namespace shapewire::visitors {

// The defaults change nothing: references keep their own names and no event fails. An unset
// fail_at is not the same as 0, which fails the very first event; an index the stream never
// reaches has no effect.
struct RecorderOptions {
  // Record OnStringRef/OnKeyRef as String/Key: for comparing streams whose
  // borrowed-or-owned choice is an implementation detail.
  bool merge_refs = false;
  // The event with this index (0-based) fails with FailureError().
  std::optional<std::size_t> fail_at;
};

// The error Add returns for the event chosen by fail_at; each call gives the same object.
const base::Error& FailureError();

class EventLog {
 public:
  // The options are copied in, and there is no setter, so changing the caller's struct later does
  // not affect the log.
  explicit EventLog(RecorderOptions o = {}) : opts_(o) {}
  Status Add(std::string e);
  // Refers to the live list: a later Add or Clear changes what the caller sees and can invalidate
  // iterators, so copy it to keep a snapshot. A failed event appears with a leading "!".
  const std::vector<std::string>& events() const { return events_; }
  std::string Joined() const;  // events separated by single blanks
  // Also restarts the event count, while the options stay: with fail_at 0, the first event after
  // Clear fails again.
  void Clear() { events_.clear(); }
  const RecorderOptions& options() const { return opts_; }

 private:
  RecorderOptions opts_;
  // Its size doubles as the index of the next event, so anything that adds or drops entries also
  // moves the point where fail_at strikes.
  std::vector<std::string> events_;
};

// Offers Visitor and StringRefVisitor only, like most receivers.
class Recorder : public Visitor, public StringRefVisitor, public EventLog {
 public:
  // A Recorder is not an ExtVisitor, so EnsureExtVisitor has to put adapters in front of it. Use
  // it to see what a receiver without the typed events gets.
  explicit Recorder(RecorderOptions o = {}) : EventLog(o) {}
  Status OnArrayFinished() override;
  Status OnArrayStart(std::int64_t len, BaseType t) override;
  Status OnBool(bool v) override;
  Status OnByte(std::uint8_t v) override;
  Status OnFloat32(float v) override;
  Status OnFloat64(double v) override;
  Status OnInt(Int v) override;
  Status OnInt16(std::int16_t v) override;
  Status OnInt32(std::int32_t v) override;
  Status OnInt64(std::int64_t v) override;
  Status OnInt8(std::int8_t v) override;
  Status OnKey(const std::string& s) override;
  Status OnNil() override;
  Status OnObjectFinished() override;
  Status OnObjectStart(std::int64_t len, BaseType t) override;
  Status OnString(const std::string& s) override;
  Status OnUint(Uint v) override;
  Status OnUint16(std::uint16_t v) override;
  Status OnUint32(std::uint32_t v) override;
  Status OnUint64(std::uint64_t v) override;
  Status OnUint8(std::uint8_t v) override;
  // Recorded as KeyRef(a), or as Key(a) under merge_refs, which makes it equal to the entry of
  // OnKey. OnStringRef follows the same rule.
  Status OnKeyRef(std::string_view b) override;
  Status OnStringRef(std::string_view b) override;
};

// Offers every event set, so typed events arrive whole.
class ExtRecorder : public ExtVisitor, public EventLog {
 public:
  // EnsureExtVisitor borrows this recorder directly, so a typed event is logged as the producer
  // sent it.
  explicit ExtRecorder(RecorderOptions o = {}) : EventLog(o) {}
  Status OnArrayFinished() override;
  Status OnArrayStart(std::int64_t len, BaseType t) override;
  Status OnBool(bool v) override;
  Status OnByte(std::uint8_t v) override;
  Status OnFloat32(float v) override;
  Status OnFloat64(double v) override;
  Status OnInt(Int v) override;
  Status OnInt16(std::int16_t v) override;
  Status OnInt32(std::int32_t v) override;
  Status OnInt64(std::int64_t v) override;
  Status OnInt8(std::int8_t v) override;
  Status OnKey(const std::string& s) override;
  Status OnNil() override;
  Status OnObjectFinished() override;
  Status OnObjectStart(std::int64_t len, BaseType t) override;
  Status OnString(const std::string& s) override;
  Status OnUint(Uint v) override;
  Status OnUint16(std::uint16_t v) override;
  Status OnUint32(std::uint32_t v) override;
  Status OnUint64(std::uint64_t v) override;
  Status OnUint8(std::uint8_t v) override;
  Status OnKeyRef(std::string_view b) override;
  Status OnStringRef(std::string_view b) override;

  // A typed array takes one entry and one index for fail_at, whatever its length; an empty one
  // still records, as BoolArray[].
  Status OnBoolArray(std::span<const bool> v) override;
  // Takes the same span type as OnUint8Array but keeps its own name: the bytes 1 and 2 give
  // Bytes[1 2] here and Uint8Array[1 2] there.
  Status OnBytes(std::span<const std::uint8_t> v) override;
  Status OnFloat32Array(std::span<const float> v) override;
  Status OnFloat64Array(std::span<const double> v) override;
  Status OnInt16Array(std::span<const std::int16_t> v) override;
  Status OnInt32Array(std::span<const std::int32_t> v) override;
  Status OnInt64Array(std::span<const std::int64_t> v) override;
  Status OnInt8Array(std::span<const std::int8_t> v) override;
  Status OnIntArray(std::span<const Int> v) override;
  Status OnStringArray(std::span<const std::string> v) override;
  Status OnUint16Array(std::span<const std::uint16_t> v) override;
  Status OnUint32Array(std::span<const std::uint32_t> v) override;
  Status OnUint64Array(std::span<const std::uint64_t> v) override;
  Status OnUint8Array(std::span<const std::uint8_t> v) override;
  Status OnUintArray(std::span<const Uint> v) override;

  // Typed objects also count as one event each. Their fields come out in key order, not in the
  // order they were inserted, and an empty map gives BoolObject{}.
  Status OnBoolObject(const ObjectOf<bool>& v) override;
  Status OnFloat32Object(const ObjectOf<float>& v) override;
  Status OnFloat64Object(const ObjectOf<double>& v) override;
  Status OnInt16Object(const ObjectOf<std::int16_t>& v) override;
  Status OnInt32Object(const ObjectOf<std::int32_t>& v) override;
  Status OnInt64Object(const ObjectOf<std::int64_t>& v) override;
  Status OnInt8Object(const ObjectOf<std::int8_t>& v) override;
  Status OnIntObject(const ObjectOf<Int>& v) override;
  Status OnStringObject(const ObjectOf<std::string>& v) override;
  Status OnUint16Object(const ObjectOf<std::uint16_t>& v) override;
  Status OnUint32Object(const ObjectOf<std::uint32_t>& v) override;
  Status OnUint64Object(const ObjectOf<std::uint64_t>& v) override;
  Status OnUint8Object(const ObjectOf<std::uint8_t>& v) override;
  Status OnUintObject(const ObjectOf<Uint>& v) override;
};

}  // namespace shapewire::visitors
