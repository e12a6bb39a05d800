#include "platform/base64/base64.h"

#include <openssl/evp.h>

namespace platform::base64 {

std::string Encode(std::string_view data) {
  // The block encoder ends its output with a NUL, one byte past the text.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace platform::base64
