// libFuzzer target: any bytes opened as a queue file end in an error or a
// working queue, within the sanitizers' rules and without a hang.
#include <cstddef>
#include <cstdint>

#include "pq/fuzz/queuepass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* b = reinterpret_cast<const std::byte*>(data);
  (void)pq::fuzz::QueuePass(std::vector<std::byte>(b, b + size));
  return 0;
}
