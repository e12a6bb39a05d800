#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/arena.h"
#include "base/format.h"
#include "keelson/common/config.h"
#include "marram/input/syslog/input.h"
#include "platform/net/net.h"

// The sanitizers' allocator counts what it handed out exactly; elsewhere
// the C library's figures do.
extern "C" [[gnu::weak]] std::size_t __sanitizer_get_current_allocated_bytes();

namespace marram::input::syslog {
namespace {

std::int64_t LiveBytes() {
  if (&__sanitizer_get_current_allocated_bytes != nullptr) {
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
  }
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
}

// Keeps every event handed over, in storage made beforehand, as the queue's
// slots are.
class Keeper final : public channel::Outleter {
 public:
  explicit Keeper(std::size_t n) { events_.reserve(n); }
  base::Status Close() override { return {}; }
  keelson::common::chan::Chan<bool> Done() const override { return done_; }
  bool OnEvent(util::Data data) override {
    events_.push_back(std::move(data.Event));
    return true;
  }
  void Clear() { events_.clear(); }
  std::size_t Count() const { return events_.size(); }

 private:
  keelson::common::chan::Chan<bool> done_{0};
  std::vector<keelson::drift::Event> events_;
};

struct Shape {
  const char* name;
  std::string yaml;
  std::string frame;
  // Every frame from a peer of its own, as datagrams from many hosts come.
  bool peers = false;
};

// What building events of s through the input's callback, in the thread's
// arena as a server thread does, leaves held, per event. Everything built
// stays alive in keep, so no chunk made before is used again: what the
// process's allocator handed out is what the events hold.
std::int64_t HeldPerEvent(const Shape& s, std::int64_t estimate, std::vector<std::shared_ptr<void>>& keep) {
  auto cfg = keelson::common::NewConfigWithYAML(s.yaml, "test");
  EXPECT_TRUE(cfg);
  config c;
  EXPECT_TRUE(cfg->Unpack(&c));
  // Enough events that a chunk's room left over counts for little.
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(16, (2 << 20) / estimate));
  const std::size_t warm = std::min(n, inputsource::kMaxFramesPerCall);
  auto keeper = std::make_shared<Keeper>(n + warm);
  keep.push_back(keeper);
  auto fc = std::make_shared<FrameContext>();
  fc->format = c.Format.value;
  fc->zone = keelson::common::cfgtype::UTCZone();
  fc->forwarder = harvester::Forwarder{keeper};
  fc->log = keelson::logp::NewLogger("syslog");
  if (c.JSON) {
    fc->json_config = std::make_shared<const keelson::reader::readjson::Config>(*c.JSON);
    fc->json = *keelson::reader::readjson::JSONReader::New(nullptr, *fc->json_config);
  }
  auto cb = GetCbByConfig(fc);
  auto mds = std::make_shared<std::vector<inputsource::NetworkMetadata>>(s.peers ? n + warm : 1);
  keep.push_back(mds);
  for (std::size_t i = 0; i < mds->size(); ++i) {
    (*mds)[i].RemoteAddr = platform::net::Addr{"udp", base::Sprintf("[2001:db8:1234:5678:9abc:def0:%x:1]:5140", i)};
  }
  std::vector<inputsource::Frame> frames;
  for (std::size_t i = 0; i < n + warm; ++i) frames.push_back({s.frame, &(*mds)[s.peers ? i : 0]});
  std::int64_t held = 0;
  // A thread of its own has no spare chunk; the process's queue hands out
  // none while it holds no more than it holds back.
  std::thread([&] {
    auto filler = std::make_shared<std::vector<base::Value>>();
    keep.push_back(filler);
    {
      base::ArenaScope arena;
      while (base::detail::AgedChunks() > base::detail::AgedHold()) {
        for (int i = 0; i < 60; ++i) filler->emplace_back(std::string(1000, 'f'));
      }
    }
    // A first burst grows what the thread keeps from burst to burst.
    cb(std::span(frames).first(warm));
    const std::int64_t before = LiveBytes();
    for (std::size_t i = warm; i < n + warm; i += inputsource::kMaxFramesPerCall) {
      cb(std::span(frames).subspan(i, std::min(inputsource::kMaxFramesPerCall, n + warm - i)));
    }
    held = LiveBytes() - before;
  }).join();
  EXPECT_EQ(keeper->Count(), n + warm) << s.name;
  return held / static_cast<std::int64_t>(n);
}

std::string Repeat(int n, const std::function<std::string(int)>& part) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part(i);
  return out;
}

// The estimate is read off a frame's bytes before it is parsed; what the
// event holds once built never exceeds it, whatever the bytes make: frames
// of every format made only of what costs most per byte (structured-data
// elements and parameters, long names and values, JSON containers nested or
// in long lists, members, texts, numbers kept as texts, failed decoding).
TEST(EventBytes, BoundsWhatTheEventHolds) {
  const std::string h3164 = "<13>Oct 11 22:14:15 host app: ";
  const std::string h5424 = "<13>1 2024-01-01T00:00:00Z host app 12 id ";
  const std::string long3164 =
      "<13>Oct 11 22:14:15 a-very-long-hostname.example.com some-long-program-name[12345]: x";
  const std::string long5424 =
      "<13>1 2024-01-01T00:00:00.123456+02:00 a-very-long-hostname.example.com some-long-app-name-here "
      "process-id-long-one message-id-long-ab - x";
  const std::string json = "format: RFC3164\njson: {parse_type: json}";
  auto list = [](int n, std::string_view item) {
    return "{\"a\":[" + Repeat(n, [&](int i) { return std::string(i ? "," : "") + std::string(item); }) + "]}";
  };
  const Shape shapes[] = {
      {"3164 short", "format: RFC3164", h3164 + "x"},
      {"3164 100 bytes", "format: RFC3164", h3164 + std::string(70, 'x')},
      {"3164 long header, many peers", "format: RFC3164", long3164, true},
      {"3164 50 KB", "format: RFC3164", h3164 + std::string(50'000, 'x')},
      {"none", "format: none", std::string(200, 'x'), true},
      {"auto 5424", "format: auto", long5424, true},
      {"5424 long header, many peers", "format: RFC5424", long5424, true},
      {"5424 one element", "format: RFC5424",
       h5424 + "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] x"},
      {"5424 short parameters", "format: RFC5424",
       h5424 + "[x@1" + Repeat(4000, [](int i) { return base::Sprintf(" p%d=\"v\"", i); }) + "] m"},
      {"5424 long parameters", "format: RFC5424",
       h5424 + "[x@1" + Repeat(1000, [](int i) {
         return base::Sprintf(" parameter_name_%06d=\"value-value-value-%06d\"", i, i);
       }) + "] m"},
      {"5424 empty elements", "format: RFC5424",
       h5424 + Repeat(3000, [](int i) { return base::Sprintf("[e%d a=\"\"]", i); }) + " m"},
      {"5424 long element names", "format: RFC5424",
       h5424 + Repeat(2000, [](int i) { return base::Sprintf("[long-element-id-%06d]", i); }) + " m"},
      {"5424 long names and parameters", "format: RFC5424",
       h5424 + Repeat(2000, [](int i) {
         return base::Sprintf("[long-element-id-%06d key_long_name_000=\"value-long-000000\"]", i);
       }) + " m"},
      {"json small", json, h3164 + "{\"a\":1,\"b\":\"c\"}"},
      {"json members", json, h3164 + "{" + Repeat(5000, [](int i) {
         return base::Sprintf("%s\"k%d\":1", i ? "," : "", i);
       }) + "}"},
      {"json members kept", "format: RFC3164\njson: {parse_type: json, keep_original: true}",
       h3164 + "{" + Repeat(3000, [](int i) { return base::Sprintf("%s\"k%d\":\"abcdefghijklmno\"", i ? "," : "", i); }) +
           "}"},
      {"json long keys", json, h3164 + "{" + Repeat(3000, [](int i) {
         return base::Sprintf("%s\"key_long_name_%06d\":\"\"", i ? "," : "", i);
       }) + "}"},
      {"json numbers", json, h3164 + list(20000, "1")},
      {"json numbers kept as texts", json, h3164 + list(3000, "1e99999999999999")},
      {"json texts", json, h3164 + list(3000, "\"abcdefghijklmno\"")},
      {"json empty maps", json, h3164 + list(8000, "{}")},
      {"json empty lists", json, h3164 + list(8000, "[]")},
      {"json maps of one", json, h3164 + list(5000, "{\"a\":1}")},
      {"json lists of one", json, h3164 + list(5000, "[1]")},
      {"json nested maps", json,
       h3164 + "{\"x\":" + Repeat(400, [](int) { return std::string("{\"a\":"); }) + "1" + std::string(400, '}') + "}"},
      {"json nested lists", json, h3164 + "{\"x\":" + std::string(400, '[') + "1" + std::string(400, ']') + "}"},
      {"json long text", json, h3164 + "{\"a\":\"" + std::string(50'000, 'x') + "\"}"},
      {"json not decoded", "format: RFC3164\njson: {parse_type: json, add_error_key: true}",
       h3164 + "{\"a\":" + std::string(3000, 'x')},
      {"separator", "format: RFC3164\njson: {parse_type: separator, separator: ',', inner_keys: 'a,b,c', "
                    "inner_data_type: 'string,string,string'}",
       h3164 + std::string(20'000, 'a') + "," + std::string(20'000, 'b') + ",c"},
      {"regex of nested groups", "format: RFC3164\njson: {parse_type: regex, regex_pattern: '((x+)y)', "
                                 "inner_keys: 'a,b', inner_data_type: 'string,string'}",
       h3164 + std::string(20'000, 'x') + "y"},
  };
  std::vector<std::shared_ptr<void>> keep;
  for (const Shape& s : shapes) {
    auto cfg = keelson::common::NewConfigWithYAML(s.yaml, "test");
    ASSERT_TRUE(cfg) << s.name;
    config c;
    ASSERT_TRUE(cfg->Unpack(&c)) << s.name;
    std::optional<keelson::reader::readjson::Config> json_config = c.JSON;
    const std::int64_t estimate = EventBytes(s.frame, c.Format.value, json_config ? &*json_config : nullptr);
    const std::int64_t held = HeldPerEvent(s, estimate, keep);
    EXPECT_LE(held, estimate) << s.name << " (" << s.frame.size() << " bytes)";
    // Not a figure far from what the event holds either, where the frame
    // is ordinary.
    if (s.frame.size() < 200) {
      EXPECT_LE(estimate, 4 * held) << s.name;
    }
  }
}

}  // namespace
}  // namespace marram::input::syslog
