// The JSON codec's hot path: a raw-line event (time stamp and about 190
// bytes of text), a ten-field event of mixed kinds, and a syslog event whose
// "event", "syslog" and "log" maps are shared frozen, as the syslog input
// shares them (or each its own, to compare). Each event advances
// its time stamp by one microsecond, as a million lines a second would.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "support/alloc_counter.h"
#include "keelson/outputs/codec/json/json.h"

namespace {

using namespace keelson;

// 2026-12-19T07:03:28.007Z
constexpr std::int64_t kStart = 1797663808'007'000'000;

// The offset of 3600 seconds agrees with the +0100 in the text: 07:03:28 UTC is 08:03:28 there.
drift::Event RawLineEvent() {
  drift::Event e;
  e.timestamp = base::Timestamp{kStart, 3600};
  std::string line =
      "192.168.10.20 - - [19/Dec/2026:08:03:28 +0100] \"GET /api/v1/items?id=42&sort=desc HTTP/1.1\" 200 5120 "
      "\"https://example.test/start\" \"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\"";
  // The text is longer than 190 bytes, so this cuts off its end; the dots would only fill up a
  // shorter one.
  line.resize(190, '.');
  e.fields = common::MapStr{{"@raw", std::move(line)}};
  e.text_only = true;
  return e;
}

// The values are picked from the edges of their kinds: a negative integer, an unsigned one above
// the int64 range (2^63 + 5), a small fraction, a whole number held as a double, and text with
// quotes and a tab that JSON has to escape. The nested time stamp has another offset than the
// event's own.
drift::Event MixedEvent() {
  drift::Event e;
  e.timestamp = base::Timestamp{kStart, -18000};
  common::MapStr host{{"name", "web-01"}, {"ip", "10.0.0.7"}};
  e.fields = common::MapStr{
      {"message", "GET /index.html HTTP/1.1 200 5120 \"-\" \"curl/8.0\" took 12ms\tretry=0"},
      {"offset", std::int64_t{-123456}},
      {"inode", (std::uint64_t{1} << 63) + 5},
      {"duration", 0.0125},
      {"rate", 1e6},
      {"ok", true},
      {"source", "/var/log/nginx/access.log"},
      {"tags", base::Value::List({"web", "prod", std::int64_t{3}})},
      {"host", host.AsValue()},
      {"seen", base::Timestamp{1700000000123000000, 7200}},
  };
  return e;
}

drift::Event SyslogEvent(bool shared) {
  drift::Event e;
  e.timestamp = base::Timestamp{kStart, 0};
  common::MapStr sys{{"facility", std::int64_t{4}},
                     {"facility_label", "security/authorization"},
                     {"priority", std::int64_t{34}},
                     {"severity_label", "Critical"}};
  common::MapStr evt{{"severity", std::int64_t{2}}};
  common::MapStr log{{"source", common::MapStr{{"address", "127.0.0.1:48452"}}.AsValue()}};
  // Frozen before AsValue hands the maps to the event. The contents are the same either way, so
  // the two runs differ only in the freezing.
  if (shared) {
    sys.Freeze();
    evt.Freeze();
    log.Freeze();
  }
  e.fields = common::MapStr{
      {"event", evt.AsValue()},
      {"hostname", "web01"},
      {"log", log.AsValue()},
      {"message", "Accepted publickey for alice from 192.0.2.10 port 52814 ssh2"},
      {"process", common::MapStr{{"pid", std::int64_t{4123}}, {"program", "sshd"}}.AsValue()},
      {"syslog", sys.AsValue()},
  };
  return e;
}

// Takes the event by value because the loop moves its time stamp on.
void Run(benchmark::State& state, drift::Event e, bool escape_html) {
  outputs::codec::json::Config cfg;
  cfg.EscapeHTML = escape_html;
  auto enc = outputs::codec::json::New("1.0", cfg);
  if (auto r = enc->Encode("skerry", e); !r) {  // warm: buffers grown, folders cached
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  std::size_t bytes = 0;
  {
    // Opened after the warm-up call, so the buffers grown there do not count as allocations per
    // event.
    bench::AllocScope allocs(state);
    for (auto _ : state) {
      // The unit is nanoseconds, so this is one microsecond. The time stamp differs on every call,
      // but its whole second changes only once in a million.
      e.timestamp.unix_nanos += 1000;
      auto r = enc->Encode("skerry", e);
      bytes += r->size();
      benchmark::DoNotOptimize(r->data());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["bytes/event"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// The request in the raw line contains an '&', so HTML escaping has a character to act on.
void BM_JsonCodecRawLine(benchmark::State& state) { Run(state, RawLineEvent(), state.range(0) != 0); }
BENCHMARK(BM_JsonCodecRawLine)->Arg(0)->Arg(1)->ArgName("html");

// No text in the mixed event contains '<', '>' or '&', so this pair shows what the option costs
// when there is nothing to replace.
void BM_JsonCodecMixed(benchmark::State& state) { Run(state, MixedEvent(), state.range(0) != 0); }
BENCHMARK(BM_JsonCodecMixed)->Arg(0)->Arg(1)->ArgName("html");

// Here the argument selects the frozen maps, and HTML escaping stays off in both runs.
void BM_JsonCodecSyslog(benchmark::State& state) { Run(state, SyslogEvent(state.range(0) != 0), false); }
BENCHMARK(BM_JsonCodecSyslog)->Arg(0)->Arg(1)->ArgName("shared");

}  // namespace
