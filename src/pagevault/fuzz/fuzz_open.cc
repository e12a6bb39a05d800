// libFuzzer target: any bytes opened as a paged file end in an error or a
// working file, within the sanitizers' rules and without a hang.
#include <cstddef>
#include <cstdint>

#include "pagevault/fuzz/readpass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pagevault::fuzz::ReadPass(std::as_bytes(std::span(data, size)));
  return 0;
}
