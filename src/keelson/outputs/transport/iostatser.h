#pragma once

// What a byte-counting connection reports to: once per read or write call,
// never per event. The output observer offers these operations, so an
// output hands its observer to the transport as the counter.

#include <cstdint>

#include "base/error.h"

namespace keelson::outputs::transport {

class IOStatser {
 public:
  virtual ~IOStatser() = default;
  virtual void ReadBytes(std::uint64_t n) = 0;
  virtual void ReadError(const base::Error& err) = 0;
  virtual void WriteBytes(std::uint64_t n) = 0;
  virtual void WriteError(const base::Error& err) = 0;
};

}  // namespace keelson::outputs::transport
