#pragma once

// File version resources: the bytes of one file's resource, the value
// queries inside them and the fixed file information. The queries' rules
// (translation table, sub-block names, address checks, UTF-16 decoding) are
// portable over VersionCalls. The resource layout itself is walked by
// QueryVersionBlock, so a resource's bytes can be queried on any platform;
// only reading a resource out of an executable needs the system.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/windows/windows.h"

namespace platform::windows {

inline constexpr std::uint32_t kErrorResourceTypeNotFound = 1813;
// Version resources are a few KiB; anything larger is refused.
inline constexpr std::uint32_t kMaxVersionInfoSize = 1 << 20;

// Where a queried value lies, as the system answers: its address and its
// length (bytes for binary values, UTF-16 units for texts).
struct VersionBlock {
  const std::uint8_t* address = nullptr;
  std::uint32_t length = 0;
};

class VersionCalls {
 public:
  virtual ~VersionCalls() = default;
  // Each returns RawCallError on failure; a size of 0 is a failure.
  virtual base::Result<std::uint32_t> GetFileVersionInfoSize(std::u16string_view path) = 0;
  virtual base::Status GetFileVersionInfo(std::u16string_view path, std::span<std::uint8_t> data) = 0;
  virtual base::Result<VersionBlock> VerQueryValue(std::span<const std::uint8_t> data,
                                                   std::u16string_view sub_block) = 0;
};

// One file's version resource. calls must outlive it.
class VersionData {
 public:
  VersionData() = default;
  VersionData(std::vector<std::uint8_t> bytes, VersionCalls& calls) : bytes_(std::move(bytes)), calls_(&calls) {}

  // The string value name of the first language and code page of the
  // translation table ("\StringFileInfo\040904b0\FileVersion").
  base::Result<std::string> QueryValue(std::string_view name) const;
  // The fixed file information of the root block.
  base::Result<FixedFileInfo> GetFixedFileInfo() const;
  std::span<const std::uint8_t> Bytes() const { return bytes_; }

 private:
  // The bytes at b when they lie wholly inside the data, past its start.
  base::Result<std::span<const std::uint8_t>> Inside(const VersionBlock& b, std::size_t bytes) const;

  std::vector<std::uint8_t> bytes_;
  VersionCalls* calls_ = nullptr;
};

// The version resource of the file at path.
base::Result<VersionData> GetFileVersionInfo(VersionCalls& calls, std::string_view path);

// Finds sub_block ("\" for the root, "\VarFileInfo\Translation",
// "\StringFileInfo\040904b0\FileVersion"; names compared without case) in
// the bytes of a version resource. Every node is checked against the bounds
// of its parent; a missing or malformed block is the resource-not-found
// error.
base::Result<VersionBlock> QueryVersionBlock(std::span<const std::uint8_t> data, std::u16string_view sub_block);

// The version calls of this platform: resources cannot be read out of
// files here, but their bytes can be queried.
VersionCalls& SystemVersionCalls();

}  // namespace platform::windows
