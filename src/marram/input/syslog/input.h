#pragma once

// The "syslog" input: one TCP or UDP server per task, whose connection or
// socket threads parse every frame (RFC 3164, RFC 5424, either by a test of
// the frame, or not at all), optionally decode and filter its content, and
// publish it through the task's outlet on the same thread. Failures to start
// the server are kept for the heartbeat under
// keelson.inputErrs.<task ID>.errors.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/cfgtype/timezone.h"
#include "keelson/common/config.h"
#include "keelson/drift/event.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "keelson/reader/logline.h"
#include "keelson/reader/filter/filter.h"
#include "keelson/reader/readjson/readjson.h"
#include "marram/channel/channel.h"
#include "marram/harvester/harvester.h"
#include "marram/input/input.h"
#include "marram/input/syslog/event.h"
#include "marram/inputsource/budget.h"
#include "marram/inputsource/network.h"
#include "marram/inputsource/tcp/tcp.h"
#include "marram/inputsource/udp/udp.h"
#include "marram/util/data.h"

namespace marram::input::syslog {

// "RFC3164" 0, "RFC5424" 1, "auto" 2, "none" 3 (exact case).
struct syslogFormat {
  int value = 0;
  // "invalid format '%s'" for any other text.
  base::Status Unpack(const std::string& text);
};
inline constexpr int kFormatRFC3164 = 0;
inline constexpr int kFormatRFC5424 = 1;
inline constexpr int kFormatAuto = 2;
inline constexpr int kFormatNone = 3;

struct config {
  std::string Type = "syslog";
  keelson::common::ConfigNamespace Protocol;
  syslogFormat Format;
  keelson::common::cfgtype::Timezone Timezone = keelson::common::cfgtype::Timezone::Local();
  std::optional<keelson::reader::readjson::Config> JSON;
  std::optional<keelson::reader::filter::Config> Filter;
  bool IgnoreParseError = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Type", &config::Type).Config("type"),
        base::Field("Protocol", &config::Protocol).Config("protocol"),
        base::Field("Format", &config::Format).Config("format"),
        base::Field("Timezone", &config::Timezone).Config("timezone"),
        base::Field("JSON", &config::JSON).Config("json"),
        base::Field("Filter", &config::Filter).Config("filter"),
        base::Field("IgnoreParseError", &config::IgnoreParseError).Config("ignoreParseError"),
    };
  }
};

// The "tcp" protocol section: the server's settings and the delimiter.
struct syslogTCP {
  inputsource::tcp::Config Server;
  std::string LineDelimiter = "\n";

  base::Status Validate() const { return Server.Validate(); }
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Server", &syslogTCP::Server).Config(",inline"),
        base::Field("LineDelimiter", &syslogTCP::LineDelimiter).Config("line_delimiter").Validate("nonzero"),
    };
  }
};

// "syslog parser failed"
const base::Error& ErrParserFailed();

// Format "auto": "<", a priority ("0" or 1-191 without a leading zero),
// ">", a version of one to three digits not starting with 0, a space, then
// a digit or the nil time stamp "-" followed by a space.
bool IsRFC5424Format(std::string_view frame);

// Frame to event; a record that is not valid is logged (through throttle,
// a process-wide one when null) and fails with ErrParserFailed, or with
// ignore_parse_error becomes the raw event. received is when the frame came
// (now when null): the frames of one read share it.
base::Result<keelson::drift::Event> parseAndCreateEvent3164(std::string_view frame,
                                                            const inputsource::NetworkMetadata& metadata,
                                                            const keelson::common::cfgtype::Zone& zone,
                                                            bool ignore_parse_error, const keelson::logp::Logger& log,
                                                            keelson::reader::LogThrottle* throttle = nullptr,
                                                            const Received* received = nullptr);
base::Result<keelson::drift::Event> parseAndCreateEvent5424(std::string_view frame,
                                                            const inputsource::NetworkMetadata& metadata,
                                                            const keelson::common::cfgtype::Zone& zone,
                                                            bool ignore_parse_error, const keelson::logp::Logger& log,
                                                            keelson::reader::LogThrottle* throttle = nullptr,
                                                            const Received* received = nullptr);

// The most bytes in memory the event of frame holds once built by format
// and the content settings (json, may be null): the input budget's one
// estimate, which the server reserves and the input charges. It is read off
// the frame's bytes before anything is parsed: the frame's own, the event's
// maps, and what the structures a parse could make of the bytes cost at
// most (each "[" and "=" of an RFC 5424 frame as a structured-data element
// or parameter, each JSON bracket, separator and quote as the start of a
// value with its text's storage, each configured key).
std::int64_t EventBytes(std::string_view frame, int format, const keelson::reader::readjson::Config* json);

// What the frame callback holds: copies of the settings and the shared
// decoder, filter and forwarder, none of which keeps per-call state.
struct FrameContext {
  int format = kFormatRFC3164;
  keelson::common::cfgtype::ZonePtr zone;
  bool ignore_parse_error = false;
  std::string protocol;
  harvester::Forwarder forwarder;
  keelson::logp::Logger log;
  std::shared_ptr<const keelson::reader::readjson::Config> json_config;
  std::shared_ptr<keelson::reader::readjson::JSONReader> json;
  std::shared_ptr<keelson::reader::filter::FilterReader> filter;
  // Lines about bad frames: at most 10 per kind and 10 s for the task.
  mutable keelson::reader::LogThrottle parse_log{{}, std::chrono::seconds(10)};
  mutable keelson::reader::LogThrottle decode_log{{}, std::chrono::seconds(10)};
  mutable keelson::reader::LogThrottle filter_log{{}, std::chrono::seconds(10)};
  // What the events handed over and not yet acknowledged hold; none bounds
  // nothing.
  inputsource::BudgetPtr unacked;
};

// The content step on one event: decode "message", filter, merge the
// decoded keys; an error drops the frame.
base::Status parser(util::Data& data, const FrameContext& ctx);

// The frame callback of the configured format: the events of a burst of
// frames go to the forwarder in one hand-over.
inputsource::NetworkFunc GetCbByConfig(std::shared_ptr<const FrameContext> ctx);

// The server the protocol namespace names ("tcp" or "udp", exact case);
// "you must choose between TCP or UDP" otherwise. Its host must read as an
// address to listen on (host:port, [v6]:port, the port at most 65535); it
// is not resolved. It limits budget to its max_unacked_size.
base::Result<std::unique_ptr<inputsource::Network>> factory(inputsource::NetworkFunc callback,
                                                            const keelson::common::ConfigNamespace& protocol,
                                                            inputsource::BudgetPtr budget = nullptr);

class Input final : public input::Input {
 public:
  static base::Result<std::unique_ptr<input::Input>> NewInput(const keelson::common::Config& cfg,
                                                              channel::Connector connector, const Context& ctx);
  ~Input() override;

  // Starts the server unless it runs; a failure is recorded and tried again
  // by the next Run.
  void Run() override;
  // Stops the server and closes the outlet.
  void Stop() override;
  void Wait() override { Stop(); }

  bool Started() const;
  void callbackErr(std::string text) { inputErrs_->Record(std::move(text)); }

 private:
  Input() = default;

  std::string taskID_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<channel::Outleter> outlet_;
  // In front of outlet_: closing it ends a hand-over waiting on a full
  // queue, so Stop never waits on the pipeline.
  std::shared_ptr<channel::Outleter> frames_;
  std::unique_ptr<inputsource::Network> server_;
  config config_;
  std::string protocol_;
  keelson::logp::Logger log_;
  std::shared_ptr<keelson::monitoring::ErrorTexts> inputErrs_ = std::make_shared<keelson::monitoring::ErrorTexts>();
  std::shared_ptr<keelson::monitoring::Registry> errRegistry_;
  // marram.input.syslog.<task ID>: what the server counts of its peers.
  std::shared_ptr<keelson::monitoring::Registry> metrics_;
};

// What a start would refuse of a section: the settings, the JSON decoding,
// the filter and the server's settings with its address; at kBuild also the
// protocol's server, made and dropped without listening.
base::Status CheckSettings(const keelson::common::Config& cfg, input::CheckDepth depth);

// Registers "syslog" in the input registry, with its settings check.
base::Status RegisterInput();

}  // namespace marram::input::syslog
