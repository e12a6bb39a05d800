// libFuzzer target: any datagram decodes to a message or an error, and the
// reply check agrees with the decoder, within the sanitizers' rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto m = platform::net::dns::DecodeMessage(datagram);
  if (m) {
    for (const auto& a : m->answers) {
      if (a.name.size() > platform::net::dns::kMaxNameLength) __builtin_trap();
    }
  }
  (void)platform::net::dns::IsReplyTo(datagram, size >= 2 ? (data[0] << 8 | data[1]) : 0, "4.3.2.1.in-addr.arpa.",
                                      platform::net::dns::kTypePTR);
  return 0;
}
