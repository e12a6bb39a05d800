#pragma once

#include <cstdint>

#include "shapewire/visitor.h"

namespace shapewire::visitors {

// Embeds an object into the one the active visitor is writing: the outermost
// start and finish disappear, everything between them is forwarded, and a
// value that is not an object is refused.
class ExpectObjVisitor final : public Visitor, public StringRefVisitor {
 public:
  ExpectObjVisitor() = default;

  void SetActive(ExtVisitor* v) {
    active_ = v;
    depth_ = 0;
  }
  // True once the embedded object has been closed.
  bool Done() const { return depth_ == 0; }
  std::int64_t depth() const { return depth_; }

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

 private:
  ExtVisitor* active_ = nullptr;
  std::int64_t depth_ = 0;
};

// The error for a value at the outermost level that is not an object.
const base::Error& ErrInlineNoObject();

}  // namespace shapewire::visitors
