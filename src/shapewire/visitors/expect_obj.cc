/*
 * Passes on the events of one object as if its fields belonged to the object active_ is already
 * writing. depth_ counts the open objects: at 0 a value is refused, above 0 it is forwarded.
 * SetActive has to come first, since forwarded events go straight through active_.
 */
#include "shapewire/visitors/expect_obj.h"

namespace shapewire::visitors {

const base::Error& ErrInlineNoObject() {
  static const base::Error e("inline object is no object");
  return e;
}

namespace {
Status Refuse() { return base::Unexpected(ErrInlineNoObject()); }
}  // namespace

// Both paths return, so this is a whole method body. Arrays leave depth_ alone: one outside the
// object is refused at its start, one inside is forwarded.
#define SW_INNER(call)                  \
  if (depth_ == 0) return Refuse();     \
  return active_->call;

Status ExpectObjVisitor::OnObjectStart(std::int64_t len, BaseType t) {
  // For {a:{b:1}} the starts take depth_ to 1 (dropped) and 2 (forwarded), the finishes back to 1
  // (forwarded) and 0 (dropped).
  ++depth_;
  if (depth_ == 1) return {};
  return active_->OnObjectStart(len, t);
}

Status ExpectObjVisitor::OnObjectFinished() {
  --depth_;
  if (depth_ == 0) return {};
  if (depth_ < 0) {
    // Left at -1, depth_ would reach 0 on the next outermost start, which would then be forwarded
    // instead of dropped.
    depth_ = 0;
    return Refuse();
  }
  return active_->OnObjectFinished();
}

Status ExpectObjVisitor::OnArrayFinished() { SW_INNER(OnArrayFinished()) }
Status ExpectObjVisitor::OnArrayStart(std::int64_t len, BaseType t) { SW_INNER(OnArrayStart(len, t)) }
Status ExpectObjVisitor::OnBool(bool v) { SW_INNER(OnBool(v)) }
Status ExpectObjVisitor::OnByte(std::uint8_t v) { SW_INNER(OnByte(v)) }
Status ExpectObjVisitor::OnFloat32(float v) { SW_INNER(OnFloat32(v)) }
Status ExpectObjVisitor::OnFloat64(double v) { SW_INNER(OnFloat64(v)) }
Status ExpectObjVisitor::OnInt(Int v) { SW_INNER(OnInt(v)) }
Status ExpectObjVisitor::OnInt16(std::int16_t v) { SW_INNER(OnInt16(v)) }
Status ExpectObjVisitor::OnInt32(std::int32_t v) { SW_INNER(OnInt32(v)) }
Status ExpectObjVisitor::OnInt64(std::int64_t v) { SW_INNER(OnInt64(v)) }
Status ExpectObjVisitor::OnInt8(std::int8_t v) { SW_INNER(OnInt8(v)) }
Status ExpectObjVisitor::OnKey(const std::string& s) { SW_INNER(OnKey(s)) }
Status ExpectObjVisitor::OnNil() { SW_INNER(OnNil()) }
Status ExpectObjVisitor::OnString(const std::string& s) { SW_INNER(OnString(s)) }
Status ExpectObjVisitor::OnUint(Uint v) { SW_INNER(OnUint(v)) }
Status ExpectObjVisitor::OnUint16(std::uint16_t v) { SW_INNER(OnUint16(v)) }
Status ExpectObjVisitor::OnUint32(std::uint32_t v) { SW_INNER(OnUint32(v)) }
Status ExpectObjVisitor::OnUint64(std::uint64_t v) { SW_INNER(OnUint64(v)) }
Status ExpectObjVisitor::OnUint8(std::uint8_t v) { SW_INNER(OnUint8(v)) }
Status ExpectObjVisitor::OnKeyRef(std::string_view b) { SW_INNER(OnKeyRef(b)) }
Status ExpectObjVisitor::OnStringRef(std::string_view b) { SW_INNER(OnStringRef(b)) }

}  // namespace shapewire::visitors
