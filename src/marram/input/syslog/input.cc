#include "marram/input/syslog/input.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "keelson/common/cfgwarn/cfgwarn.h"
#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/common/taskid.h"
#include "keelson/reader/logline.h"
#include "marram/input/syslog/event.h"
#include "marram/input/syslog/parser.h"
#include "platform/net/net.h"

namespace marram::input::syslog {

namespace monitoring = keelson::monitoring;
namespace logp = keelson::logp;
using keelson::common::MapStr;
using keelson::reader::Clip;
using keelson::reader::LogThrottle;

namespace {

// Lines about bad frames of callers without a throttle of their own.
LogThrottle& ParseThrottle() {
  static LogThrottle t({}, std::chrono::seconds(10));
  return t;
}

keelson::drift::Event RawEvent(std::string_view frame, const inputsource::NetworkMetadata& metadata) {
  return newDriftEvent(base::NowUTC(), metadata, MapStr{{"message", base::Value(std::string(frame))}});
}

// The maps of an event beyond its texts: the fields, "log.source" of a peer
// not shared, and those an RFC 5424 frame's header fills ("syslog", "event",
// "process"), with the storage of texts too long to sit in a value.
constexpr std::int64_t kEvent3164Bytes = 768;
constexpr std::int64_t kEvent5424Bytes = 1152;
// A structured-data element (its entry, map and ID) or parameter (its entry,
// name and value), one for each "[" or "=" of the frame.
constexpr std::int64_t kDataEntryBytes = 80;
// The json section: an error map, the kept text's storage.
constexpr std::int64_t kContentBytes = 512;
// A key of the separator, regex and kv decoders: its field, its value's
// storage.
constexpr std::int64_t kContentKeyBytes = 128;

// What each byte may start of a decoded JSON object: a map or a list at its
// least size, a member or an element of a container grown twice as large as
// it holds, the storage of a text (two quotes).
constexpr std::array<char, 5> kJSONBytes{'{', '[', ':', ',', '"'};
constexpr std::array<std::int64_t, 5> kJSONCosts{160, 112, 88, 56, 12};

// How many bytes of s, from the first from on, equal each of cs (none
// before from). Counted in runs whose counts fit a byte, which the compiler
// makes vector compares of.
template <std::size_t N>
std::array<std::int64_t, N> CountFrom(std::string_view s, char from, const std::array<char, N>& cs) {
  std::array<std::int64_t, N> counts{};
  const auto at = s.find(from);
  if (at == std::string_view::npos) return counts;
  s.remove_prefix(at);
  constexpr std::size_t kRun = 255;
  for (std::size_t i = 0; i < s.size(); i += kRun) {
    const std::string_view run = s.substr(i, kRun);
    std::array<std::uint8_t, N> k{};
    for (const char c : run) {
      for (std::size_t j = 0; j < N; ++j) k[j] += static_cast<std::uint8_t>(c == cs[j]);
    }
    for (std::size_t j = 0; j < N; ++j) counts[j] += k[j];
  }
  return counts;
}

template <void (*Parse)(std::string_view, event&)>
base::Result<keelson::drift::Event> ParseAndCreate(std::string_view frame, const inputsource::NetworkMetadata& metadata,
                                                   const keelson::common::cfgtype::Zone& zone, bool ignore_parse_error,
                                                   const logp::Logger& log, LogThrottle* throttle,
                                                   const Received* received, std::string_view what) {
  // One record per thread, reset for each frame.
  thread_local event ev{Received{}};
  ev.Reset(received != nullptr ? *received : ReceiveNow());
  Parse(frame, ev);
  if (ev.IsValid()) {
    auto made = createEvent(std::move(ev), metadata, zone, log);
    ev.DropScratch();
    return made;
  }
  if (auto suffix = (throttle ? *throttle : ParseThrottle()).Admit()) {
    log.Errorw(logp::Loc(std::string(what) + *suffix), "message", Clip(frame), "length", frame.size());
  }
  if (ignore_parse_error) return RawEvent(frame, metadata);
  return base::Unexpected(ErrParserFailed());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The event of one frame by the configured format; none when the frame is
// dropped.
std::optional<keelson::drift::Event> FrameEvent(std::string_view frame, const inputsource::NetworkMetadata& md,
                                                const FrameContext& ctx, const Received& received) {
  base::Result<keelson::drift::Event> ev;
  switch (ctx.format) {
    case kFormatRFC3164:
      ev = parseAndCreateEvent3164(frame, md, *ctx.zone, ctx.ignore_parse_error, ctx.log, &ctx.parse_log, &received);
      break;
    case kFormatRFC5424:
      ev = parseAndCreateEvent5424(frame, md, *ctx.zone, ctx.ignore_parse_error, ctx.log, &ctx.parse_log, &received);
      break;
    case kFormatAuto:
      ev = IsRFC5424Format(frame)
               ? parseAndCreateEvent5424(frame, md, *ctx.zone, ctx.ignore_parse_error, ctx.log, &ctx.parse_log)
               : parseAndCreateEvent3164(frame, md, *ctx.zone, ctx.ignore_parse_error, ctx.log, &ctx.parse_log,
                                         &received);
      break;
    default:
      return RawEvent(frame, md);
  }
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

}  // namespace

const base::Error& ErrParserFailed() {
  static const base::Error e("syslog parser failed");
  return e;
}

base::Status syslogFormat::Unpack(const std::string& text) {
  if (text == "RFC3164") {
    value = kFormatRFC3164;
  } else if (text == "RFC5424") {
    value = kFormatRFC5424;
  } else if (text == "auto") {
    value = kFormatAuto;
  } else if (text == "none") {
    value = kFormatNone;
  } else {
    return base::Unexpected(base::Sprintf("invalid format '%s'", text));
  }
  return {};
}

bool IsRFC5424Format(std::string_view f) {
  std::size_t i = 0;
  if (i >= f.size() || f[i++] != '<') return false;
  // The priority: "0", or 1 to 191 without a leading zero.
  const std::size_t p0 = i;
  while (i < f.size() && IsDigit(f[i]) && i - p0 < 3) ++i;
  const std::string_view pri = f.substr(p0, i - p0);
  if (pri.empty()) return false;
  if (pri.size() > 1 && pri[0] == '0') return false;
  if (event::Decimal(pri) > 191) return false;
  if (i >= f.size() || f[i++] != '>') return false;
  // The version: one to three digits, the first 1 to 9.
  const std::size_t v0 = i;
  if (i >= f.size() || f[i] < '1' || f[i] > '9') return false;
  while (i < f.size() && IsDigit(f[i]) && i - v0 < 3) ++i;
  if (i >= f.size() || f[i++] != ' ') return false;
  if (i >= f.size()) return false;
  if (IsDigit(f[i])) return true;
  // The nil time stamp of a sender without a clock.
  return f[i] == '-' && i + 1 < f.size() && f[i + 1] == ' ';
}

base::Result<keelson::drift::Event> parseAndCreateEvent3164(std::string_view frame,
                                                            const inputsource::NetworkMetadata& metadata,
                                                            const keelson::common::cfgtype::Zone& zone,
                                                            bool ignore_parse_error, const logp::Logger& log,
                                                            LogThrottle* throttle, const Received* received) {
  return ParseAndCreate<&ParserRFC3164>(frame, metadata, zone, ignore_parse_error, log, throttle, received,
                                        "can't parse event as syslog rfc3164");
}

base::Result<keelson::drift::Event> parseAndCreateEvent5424(std::string_view frame,
                                                            const inputsource::NetworkMetadata& metadata,
                                                            const keelson::common::cfgtype::Zone& zone,
                                                            bool ignore_parse_error, const logp::Logger& log,
                                                            LogThrottle* throttle, const Received* received) {
  return ParseAndCreate<&ParserRFC5424>(frame, metadata, zone, ignore_parse_error, log, throttle, received,
                                        "can't parse event as syslog rfc5424");
}

std::int64_t EventBytes(std::string_view frame, int format, const keelson::reader::readjson::Config* json) {
  const auto size = static_cast<std::int64_t>(frame.size());
  std::int64_t bytes = size;
  if (format == kFormatRFC5424 || (format == kFormatAuto && IsRFC5424Format(frame))) {
    // Structured data begins at the first "[".
    const auto [elements, params] = CountFrom<2>(frame, '[', {'[', '='});
    bytes += kEvent5424Bytes + (elements + params) * kDataEntryBytes;
  } else {
    // A raw event too (format none, a frame that does not parse): the
    // frame's text in maps an RFC 3164 event has.
    bytes += kEvent3164Bytes;
  }
  if (json == nullptr) return bytes;
  // The decoded values' texts come from the message, a copy of part of the
  // frame, which stays (as "content") or goes.
  bytes += kContentBytes;
  const std::string& type = json->ParseType;
  if (type.empty() || type == "json") {
    const auto counts = CountFrom(frame, '{', kJSONBytes);
    for (std::size_t j = 0; j < counts.size(); ++j) bytes += counts[j] * kJSONCosts[j];
    return bytes + size;
  }
  const auto keys = static_cast<std::int64_t>(json->keys.size());
  // The groups of a pattern may overlap; the fields of the other two split
  // the message.
  return bytes + keys * kContentKeyBytes + (type == "regex" ? keys : 1) * size;
}

base::Status parser(util::Data& data, const FrameContext& ctx) {
  if (!ctx.json) return {};
  MapStr& fields = data.Event.fields;
  std::string message;
  if (auto m = fields.Find("message"); m && *m && (*m)->IsString()) message = (*m)->AsString();

  keelson::reader::readjson::Decoded decoded = ctx.json->Parser(message);
  const bool failed = !decoded.err;
  MapStr values = failed ? MapStr() : decoded.fields;
  if (values.IsNull()) values = MapStr();
  if (failed) {
    if (auto suffix = ctx.decode_log.Admit()) {
      ctx.log.Errorw(logp::Loc("parser syslog content error" + *suffix), "error", decoded.err.error(), "message",
                     Clip(message), "length", message.size());
    }
  }
  if (ctx.filter) {
    auto [kept, st] = ctx.filter->Filter(values);
    if (!st) {
      if (auto suffix = ctx.filter_log.Admit()) {
        ctx.log.Infof("Skipping line in syslog: %v message: %v, err %v%s", ctx.protocol, Clip(values.String()),
                      st.error().Text(), *suffix);
      }
      return st;
    }
  }
  const bool overwrite = ctx.json_config && ctx.json_config->OverwriteKeys;
  for (const auto& [k, v] : values) {
    // The time and the metadata are no fields, as in the log input's merge.
    if (keelson::common::jsontransform::WriteJSONEventKey(data.Event, k, v, overwrite)) continue;
    fields.Map().insert_or_assign(k, v);
  }
  // The frame's text stays as "content" whenever it could not be decoded,
  // filter or not.
  if (failed || (ctx.json_config && ctx.json_config->KeepOriginal)) {
    fields.Map().insert_or_assign("content", base::Value(std::move(message)));
  }
  if (fields.Map().erase("message") == 0) ctx.log.Errorf("syslog content does not have message field");
  return {};
}

inputsource::NetworkFunc GetCbByConfig(std::shared_ptr<const FrameContext> ctx) {
  return [ctx](std::span<const inputsource::Frame> frames) {
    // The burst's events come from the thread's arena, and go back to it as
    // blocks once the outputs are done with them.
    base::ArenaScope arena;
    // Reused by each server thread from burst to burst.
    thread_local std::vector<util::Data> batch;
    batch.clear();
    // What the server reserved for each event's frame, charged as reserved.
    thread_local std::vector<std::int64_t> sizes;
    sizes.clear();
    // The frames of one read came at once.
    const Received received = ReceiveNow();
    for (const inputsource::Frame& f : frames) {
      auto ev = FrameEvent(f.data, *f.metadata, *ctx, received);
      if (!ev) continue;
      util::Data& data = batch.emplace_back();
      data.Event = std::move(*ev);
      if (!parser(data, *ctx)) {
        batch.pop_back();
        continue;
      }
      sizes.push_back(f.bytes);
    }
    // One hand-over for the burst; it may wait while the pipeline is full.
    if (!batch.empty()) {
      const std::size_t taken = ctx->forwarder.SendAll(batch);
      if (ctx->unacked) {
        std::int64_t bytes = 0;
        for (std::size_t i = 0; i < taken; ++i) bytes += sizes[i];
        ctx->unacked->Handed(taken, bytes);
      }
    }
    batch.clear();
  };
}

namespace {

// The address a server listens on, read as its listen reads it; nothing is
// resolved or bound.
struct listenAddress {
  base::Status Unpack(const std::string& text) {
    if (auto hp = platform::net::SplitBindAddress(text); !hp) return base::Unexpected(hp.error());
    return {};
  }
};

struct serverAddress {
  listenAddress Host;
  static constexpr auto Fields() { return std::tuple{base::Field("Host", &serverAddress::Host).Config("host")}; }
};

// The settings of the server the protocol namespace names, its address
// included; nothing is made.
struct serverSettings {
  std::optional<syslogTCP> tcp;
  std::optional<inputsource::udp::Config> udp;
};

base::Result<serverSettings> readServerSettings(const keelson::common::ConfigNamespace& protocol) {
  serverSettings out;
  base::Status st;
  if (protocol.IsSet() && protocol.Name() == "tcp") {
    st = protocol.Config().Unpack(&out.tcp.emplace());
  } else if (protocol.IsSet() && protocol.Name() == "udp") {
    st = protocol.Config().Unpack(&out.udp.emplace());
  } else {
    return base::Unexpected(base::Error("you must choose between TCP or UDP"));
  }
  if (!st) return base::Unexpected(st.error());
  // After the server's own settings, which require a host.
  serverAddress address;
  if (auto a = protocol.Config().Unpack(&address); !a) return base::Unexpected(a.error());
  return out;
}

}  // namespace

base::Result<std::unique_ptr<inputsource::Network>> factory(inputsource::NetworkFunc callback,
                                                            const keelson::common::ConfigNamespace& protocol,
                                                            inputsource::BudgetPtr budget) {
  auto settings = readServerSettings(protocol);
  if (!settings) return base::Unexpected(settings.error());
  if (const auto& c = settings->tcp) {
    auto split = c->LineDelimiter == "\n" ? inputsource::tcp::ScanLines()
                                          : inputsource::tcp::FactoryDelimiter(c->LineDelimiter);
    auto s = inputsource::tcp::Server::New(c->Server, std::move(split), std::move(callback),
                                           inputsource::tcp::kDefaultMaxConnections, std::move(budget));
    if (!s) return base::Unexpected(s.error());
    return std::unique_ptr<inputsource::Network>(std::move(*s));
  }
  return std::unique_ptr<inputsource::Network>(
      std::make_unique<inputsource::udp::Server>(*settings->udp, std::move(callback), std::move(budget)));
}

base::Result<std::unique_ptr<input::Input>> Input::NewInput(const keelson::common::Config& cfg,
                                                            channel::Connector connector, const Context& ctx) {
  keelson::common::cfgwarn::Experimental("Syslog input type is used");
  std::unique_ptr<Input> in(new Input());
  in->log_ = logp::NewLogger("syslog");
  // The ID names a metrics registry.
  if (auto st = keelson::common::CheckTaskID(ctx.TaskID); !st) return base::Unexpected(st.error());
  in->taskID_ = ctx.TaskID;

  // Acknowledgements give the server's budget back.
  auto unacked = std::make_shared<inputsource::Budget>();
  auto outlet = connector(cfg, ctx.DynamicFields, [unacked](int n) { unacked->Acked(n); });
  if (!outlet) return base::Unexpected(outlet.error());
  in->outlet_ = *outlet;
  // Every failure below closes the outlet again.
  struct CloseOnFailure {
    Input* in;
    ~CloseOnFailure() {
      if (in) (void)in->outlet_->Close();
    }
  } guard{in.get()};

  if (auto st = cfg.Unpack(&in->config_); !st) return base::Unexpected(st.error());

  auto fc = std::make_shared<FrameContext>();
  if (in->config_.JSON) {
    fc->json_config = std::make_shared<const keelson::reader::readjson::Config>(*in->config_.JSON);
    auto r = keelson::reader::readjson::JSONReader::New(nullptr, *fc->json_config);
    if (!r) return base::Unexpected(r.error());
    fc->json = *r;
  }
  if (in->config_.Filter) {
    auto f = keelson::reader::filter::NewFilterReader(nullptr, *in->config_.Filter);
    if (!f) return base::Unexpected(f.error());
    fc->filter = *f;
  }
  in->frames_ = channel::SubOutlet(in->outlet_);
  fc->forwarder = harvester::Forwarder{in->frames_};
  fc->format = in->config_.Format.value;
  fc->zone = in->config_.Timezone.Ptr();
  fc->ignore_parse_error = in->config_.IgnoreParseError;
  fc->protocol = in->config_.Protocol.Name();
  fc->log = in->log_;
  fc->unacked = unacked;
  in->protocol_ = in->config_.Protocol.Name();
  unacked->SetEstimator([format = fc->format, json = fc->json_config](std::string_view frame) {
    return EventBytes(frame, format, json.get());
  });
  unacked->SetFlusher(channel::WeakFlusher(in->frames_));

  auto server = factory(GetCbByConfig(std::move(fc)), in->config_.Protocol, std::move(unacked));
  if (!server) return base::Unexpected(server.error());
  in->server_ = std::move(*server);
  in->metrics_ = monitoring::Default().GetOrNewRegistry("marram.input.syslog")->ReplaceRegistry(in->taskID_);
  in->server_->AddMetrics(*in->metrics_);

  auto errs = InputErrsRegistry();
  in->errRegistry_ = errs->GetRegistry(in->taskID_);
  if (in->errRegistry_) {
    (void)in->errRegistry_->Clear();
  } else {
    in->errRegistry_ = errs->NewRegistry(in->taskID_);
  }
  monitoring::NewFunc(
      in->errRegistry_.get(), "errors",
      [texts = in->inputErrs_](monitoring::Mode mode, monitoring::Visitor& v) { texts->Report(mode, v); },
      {monitoring::Report});
  guard.in = nullptr;
  return std::unique_ptr<input::Input>(std::move(in));
}

Input::~Input() { Stop(); }

bool Input::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void Input::Run() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  log_.Infow("Starting Syslog input", "protocol", protocol_);
  if (auto st = server_->Start(); !st) {
    callbackErr(st.error().Text());
    log_.Errorf("syslog task %v starting the server error: %v", taskID_, st.error());
    return;
  }
  started_ = true;
}

void Input::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // A frame waiting for room in the queue gives up, so the server's threads
  // end at their next read.
  if (frames_) (void)frames_->Close();
  if (started_) {
    InputErrsRegistry()->Remove(taskID_);
    log_.Infof("Stopping Syslog input");
    server_->Stop();
    started_ = false;
  }
  if (metrics_) monitoring::Default().GetOrNewRegistry("marram.input.syslog")->RemoveIf(taskID_, metrics_.get());
  if (outlet_) (void)outlet_->Close();
}

base::Status CheckSettings(const keelson::common::Config& cfg, input::CheckDepth depth) {
  config c;
  if (auto st = cfg.Unpack(&c); !st) return base::Unexpected(st.error());
  if (c.JSON) {
    if (auto r = keelson::reader::readjson::JSONReader::New(nullptr, *c.JSON); !r) return base::Unexpected(r.error());
  }
  if (c.Filter) {
    if (auto f = keelson::reader::filter::NewFilterReader(nullptr, *c.Filter); !f) return base::Unexpected(f.error());
  }
  // The server's settings and address; at kBuild the server is made as a
  // start makes it (TLS files too) and dropped unstarted: nothing listens.
  base::Status server;
  if (auto read = readServerSettings(c.Protocol); !read) {
    server = base::Unexpected(read.error());
  } else if (depth == input::CheckDepth::kBuild) {
    if (auto made = factory([](std::span<const inputsource::Frame>) {}, c.Protocol); !made) {
      server = base::Unexpected(made.error());
    }
  }
  if (!server) {
    // The sub-section's own errors name their path; the choice names none.
    const std::string name = c.Protocol.IsSet() ? c.Protocol.Name() : "";
    if (name == "tcp" || name == "udp") return server;
    return base::Unexpected(base::Error(name.empty() ? "protocol" : "protocol." + name, server.error()));
  }
  return {};
}

base::Status RegisterInput() {
  if (auto st = input::Register("syslog", &Input::NewInput); !st) return st;
  return input::RegisterSettingsCheck("syslog", &CheckSettings);
}

}  // namespace marram::input::syslog
