// Both syslog parsers on a typical and a worst-case frame: the parse alone
// (a fresh record per frame, as the input makes one) and the parse followed
// by the event's fields; and the estimate of a frame's event that the
// input's budget reserves, read off the frame before it is parsed.
// Reported: frames per second and allocations per frame.

#include <string>

#include <benchmark/benchmark.h>

#include "keelson/common/cfgtype/timezone.h"
#include "keelson/reader/readjson/readjson.h"
#include "marram/input/syslog/event.h"
#include "marram/input/syslog/input.h"
#include "marram/input/syslog/parser.h"
#include "support/alloc_counter.h"

namespace {

namespace syslog = marram::input::syslog;
namespace cfgtype = keelson::common::cfgtype;

const std::string kTypical3164 =
    "<34>Oct 11 22:14:15 web01 sshd[4123]: Accepted publickey for alice from 192.0.2.10 port 52814 ssh2";

// Every optional element, several host-name and program setter calls, and
// a long message.
const std::string kWorst3164 = "<12345>123456789: .2016-12-05T11:32:18.123456789Z+01:00: fe80::1::2::3::4:: "
                               "a:b:c:d:e:f:g:h[1234567]: " +
                               std::string(1024, 'm');

const std::string kTypical5424 =
    "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog 1234 ID47 - An application event log entry";

std::string Worst5424() {
  std::string f = "<191>999 2024-02-29T23:59:59.999999+05:30 " + std::string(255, 'h') + " " + std::string(48, 'a') +
                  " " + std::string(128, 'p') + " " + std::string(32, 'i') + " ";
  for (int e = 0; e < 4; ++e) {
    f += "[sd" + std::to_string(e) + "@32473";
    for (int k = 0; k < 4; ++k) f += " key" + std::to_string(k) + "=\"v\\\"al\\\\ue\\]" + std::to_string(k) + "\"";
    f += "]";
  }
  return f + " " + std::string(1024, 'm');
}
const std::string kWorst5424 = Worst5424();

using Parser = void (*)(std::string_view, syslog::event&);

void Parse(benchmark::State& state, Parser parse, const std::string& frame) {
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      syslog::event ev = syslog::newEvent();
      parse(frame, ev);
      benchmark::DoNotOptimize(ev);
      if (!ev.IsValid()) state.SkipWithError("frame does not parse");
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

void ParseAndCreate(benchmark::State& state, Parser parse, const std::string& frame) {
  const auto log = keelson::logp::NewLogger("syslog");
  const cfgtype::ZonePtr zone = cfgtype::LocalZone();
  marram::inputsource::NetworkMetadata md;
  md.RemoteAddr = platform::net::Addr{"tcp", "192.0.2.10:52814"};
  {
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      syslog::event ev = syslog::newEvent();
      parse(frame, ev);
      if (!ev.IsValid()) state.SkipWithError("frame does not parse");
      auto e = syslog::createEvent(std::move(ev), md, *zone, log);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

const std::string kJSON3164 =
    "<34>Oct 11 22:14:15 web01 app: {\"level\":\"info\",\"ts\":1702300000.123,\"caller\":\"server/handler.go:88\","
    "\"msg\":\"request done\",\"method\":\"GET\",\"path\":\"/api/v1/items\",\"status\":200,\"bytes\":5120}";

void Estimate(benchmark::State& state, int format, bool json, const std::string& frame) {
  const keelson::reader::readjson::Config config;
  for (auto _ : state) benchmark::DoNotOptimize(syslog::EventBytes(frame, format, json ? &config : nullptr));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

BENCHMARK_CAPTURE(Parse, rfc3164_typical, syslog::ParserRFC3164, kTypical3164);
BENCHMARK_CAPTURE(Parse, rfc3164_worst, syslog::ParserRFC3164, kWorst3164);
BENCHMARK_CAPTURE(Parse, rfc5424_typical, syslog::ParserRFC5424, kTypical5424);
BENCHMARK_CAPTURE(Parse, rfc5424_worst, syslog::ParserRFC5424, kWorst5424);
BENCHMARK_CAPTURE(ParseAndCreate, rfc3164_typical, syslog::ParserRFC3164, kTypical3164);
BENCHMARK_CAPTURE(ParseAndCreate, rfc3164_worst, syslog::ParserRFC3164, kWorst3164);
BENCHMARK_CAPTURE(ParseAndCreate, rfc5424_typical, syslog::ParserRFC5424, kTypical5424);
BENCHMARK_CAPTURE(ParseAndCreate, rfc5424_worst, syslog::ParserRFC5424, kWorst5424);
BENCHMARK_CAPTURE(Estimate, rfc3164_typical, syslog::kFormatRFC3164, false, kTypical3164);
BENCHMARK_CAPTURE(Estimate, rfc5424_typical, syslog::kFormatRFC5424, false, kTypical5424);
BENCHMARK_CAPTURE(Estimate, rfc5424_worst, syslog::kFormatRFC5424, false, kWorst5424);
BENCHMARK_CAPTURE(Estimate, rfc3164_json, syslog::kFormatRFC3164, true, kJSON3164);

}  // namespace

BENCHMARK_MAIN();
