#include "platform/windows/registry.h"

#include "base/format.h"
#include "platform/windows/windows.h"

namespace platform::windows {

base::Result<std::string> StringValue(const RegistryValue& v) {
  if (v.type != kRegSz && v.type != kRegExpandSz) {
    return base::Unexpected(base::Sprintf("registry value of type %d is not a string", v.type));
  }
  // Stored strings need not end in a NUL, nor have an even length.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return UTF16ToUTF8(units);
}

base::Result<std::uint64_t> IntegerValue(const RegistryValue& v) {
  std::size_t want = 0;
  if (v.type == kRegDword) {
    want = 4;
  } else if (v.type == kRegQword) {
    want = 8;
  } else {
    return base::Unexpected(base::Sprintf("registry value of type %d is not an integer", v.type));
  }
  if (v.data.size() != want) {
    return base::Unexpected(base::Sprintf("registry integer of type %d holds %d bytes", v.type, v.data.size()));
  }
  std::uint64_t n = 0;
  for (std::size_t i = want; i-- > 0;) n = n << 8 | v.data[i];
  return n;
}

}  // namespace platform::windows
