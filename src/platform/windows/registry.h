#pragma once

// The registry as the host facts read it: keys under HKEY_LOCAL_MACHINE
// opened for reading, and values as their type and bytes. The rules that
// turn those bytes into texts and numbers are portable; this platform has
// no registry, so its implementation refuses every key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::windows {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
// KEY_READ.
inline constexpr std::uint32_t kKeyRead = 0x20019;

// Registry value types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegQword = 11;

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// One open key, closed when released.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // A value that does not exist fails with the file-not-found code (2).
  virtual base::Result<RegistryValue> QueryValue(std::string_view name) const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path,
                                                                         std::uint32_t access) const = 0;
};

// A string or expandable string: UTF-16 up to its first NUL (or its end),
// not expanded. Any other type is an error naming it.
base::Result<std::string> StringValue(const RegistryValue& v);
// A 32- or 64-bit integer, little-endian as stored.
base::Result<std::uint64_t> IntegerValue(const RegistryValue& v);

// The registry of this platform.
const Registry& SystemRegistry();

}  // namespace platform::windows
