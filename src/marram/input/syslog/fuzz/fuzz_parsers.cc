// libFuzzer target for the syslog parsers, chosen at build time with
// FUZZ_RFC3164 or FUZZ_RFC5424. Each input is parsed as a frame of its own
// exact size (so a read past its end is caught), then the record is judged
// and dated in UTC and in a fixed zone, which runs the calendar arithmetic
// over whatever numbers the setters accumulated.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelson/common/cfgtype/timezone.h"
#include "marram/input/syslog/event.h"
#include "marram/input/syslog/parser.h"

namespace syslog = marram::input::syslog;
namespace cfgtype = keelson::common::cfgtype;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cfgtype::ZonePtr fixed = cfgtype::FixedZone(-9 * 3600 - 1800);
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  syslog::event ev(syslog::Received{base::Timestamp{1700000000LL * 1'000'000'000, 0}, 2023});
#if defined(FUZZ_RFC3164)
  syslog::ParserRFC3164(frame, ev);
#else
  syslog::ParserRFC5424(frame, ev);
#endif
  volatile bool valid = ev.IsValid();
  (void)valid;
  volatile std::int64_t t1 = ev.Timestamp(*cfgtype::UTCZone()).unix_nanos;
  volatile std::int64_t t2 = ev.Timestamp(*fixed).unix_nanos;
  (void)t1;
  (void)t2;
  return 0;
}
