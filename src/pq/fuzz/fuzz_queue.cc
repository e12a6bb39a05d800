// libFuzzer target: any bytes opened as a queue file end in an error or a
// working queue, within the sanitizers' rules and without a hang; an error
// is one the bytes explain (damage, or a bound they set running full).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pagevault/fuzz/readpass.h"
#include "pq/fuzz/queuepass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* b = reinterpret_cast<const std::byte*>(data);
  const std::optional<base::Error> e = pq::fuzz::QueuePass(std::vector<std::byte>(b, b + size));
  if (e && !pagevault::fuzz::FromTheBytes(*e)) {
    std::fprintf(stderr, "not told as damage: %s\n", pagevault::txerr::Report(*e, true).c_str());
    std::abort();
  }
  return 0;
}
