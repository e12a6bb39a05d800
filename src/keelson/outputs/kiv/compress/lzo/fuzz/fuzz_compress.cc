// libFuzzer target: every input, compressed by either method, must come
// back byte for byte from the reference decoder. Built by scripts/fuzz-lzo.

#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keelson/outputs/kiv/compress/lzo/lzo.h"

namespace lzo = keelson::outputs::kiv::compress::lzo;

namespace {

void Check(std::string_view in, const std::string& c) {
  std::string out(in.size() + 1, '\0');
  lzo_uint got = out.size();
  const int rc = lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(c.data()), c.size(),
                                       reinterpret_cast<unsigned char*>(out.data()), &got, nullptr);
  if (rc != LZO_E_OK || got != in.size() || std::string_view(out.data(), got) != in) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int init = lzo_init();
  if (init != LZO_E_OK) std::abort();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in, lzo::Compress1X(in));
  Check(in, lzo::compress999(in, lzo::fixedLevels[8]));
  return 0;
}
