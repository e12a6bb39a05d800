/*
 * Holds a process-wide table from codec name to factory, which static initialisers and the plug-in
 * loader fill and CreateEncoder searches for an output's configuration. It also builds the time
 * stamp folders that encoders install, which cache formatted seconds in state shared by copies of
 * the function, and makes the field copy that drops a stray "@timestamp". The table is not locked,
 * so registration belongs to start-up, before lookups begin.
 */
#include "keelson/outputs/codec/codec.h"

#include <any>
#include <array>
#include <chrono>
#include <map>

#include "base/format.h"
#include "keelson/common/dtfmt/dtfmt.h"
#include "keelson/logp/logp.h"
#include "keelson/plugin/plugin.h"

namespace keelson::outputs::codec {

namespace {

// Built on first use and never destroyed, so registrations that run during static initialisation
// find it whatever the order of the source files.
std::map<std::string, Factory, std::less<>>& Codecs() {
  static auto* m = new std::map<std::string, Factory, std::less<>>();
  return *m;
}

std::string AlreadyRegistered(std::string_view name) {
  return base::Sprintf("output codec '%v' already registered ", name);
}

base::Status LoadPlugin(const std::any& p) {
  const auto* cp = std::any_cast<codecPlugin>(&p);
  if (cp == nullptr) return base::Unexpected("plugin does not match output codec plugin type");
  // Checked here first because RegisterType panics on a used name, while a plug-in with one should
  // only yield an error.
  if (Codecs().contains(cp->name)) return base::Unexpected(AlreadyRegistered(cp->name));
  RegisterType(cp->name, cp->factory);
  return {};
}

[[maybe_unused]] const bool kLoaderRegistered = (plugin::MustRegisterLoader("keelson.output.codec", LoadPlugin), true);

}  // namespace

void RegisterType(std::string_view name, Factory factory) {
  auto& codecs = Codecs();
  if (codecs.contains(name)) base::Panic(AlreadyRegistered(name));
  codecs.emplace(std::string(name), std::move(factory));
}

base::Result<std::shared_ptr<Codec>> CreateEncoder(const Config& cfg, const drift::Info& info) {
  std::string name = "json";
  common::Config settings;
  if (cfg.Namespace.IsSet()) {
    name = cfg.Namespace.Name();
    settings = cfg.Namespace.Config();
  }
  auto& codecs = Codecs();
  auto it = codecs.find(name);
  if (it == codecs.end()) return base::Unexpected(base::Sprintf("'%v' output codec is not available", name));
  return it->second(info, settings);
}

TimestampFold MakeTimestampEncoder() {
  auto fmt = common::dtfmt::NewFormatter("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'");
  if (!fmt) base::Panic(fmt.error().Text());
  // Events come many to a second: the texts of the last two seconds seen (the
  // event's own and one time stamp among its fields) are kept, and only their
  // milliseconds, the three digits before the "Z", are rewritten.
  struct Slot {
    std::int64_t second = 0;
    bool valid = false;
    std::string text;
  };
  struct State {
    common::dtfmt::Formatter f;
    std::array<Slot, 2> slots;
    std::size_t last = 0;  // the slot used most recently
  };
  // Held by shared pointer because std::function copies its target: copies share one cache, and so
  // must not run at the same time.
  auto s = std::make_shared<State>(State{std::move(*fmt), {}, 0});
  for (auto& slot : s->slots) slot.text.reserve(s->f.EstimateSize());
  return [s](const base::Timestamp* t, shapewire::ExtVisitor& v) -> base::Status {
    constexpr std::int64_t kNs = 1'000'000'000;
    std::int64_t second = t->unix_nanos / kNs;
    std::int64_t nanos = t->unix_nanos % kNs;
    // Division truncates towards zero, so times before 1970 borrow a second: -1 ns gives second 0
    // and nanos -1, which become second -1 and 999999999, written as .999.
    if (nanos < 0) {
      nanos += kNs;
      --second;
    }
    std::size_t i = s->last;
    // On a miss the other slot is tried, and refilled if it misses too, so the second used last
    // survives.
    if (!s->slots[i].valid || s->slots[i].second != second) i ^= 1;
    Slot& slot = s->slots[i];
    s->last = i;
    if (!slot.valid || slot.second != second) {
      // Stays false if AppendTo fails, so half-written text is never reused.
      slot.valid = false;
      slot.text.clear();
      if (auto st = s->f.AppendTo(slot.text, base::Timestamp{t->unix_nanos, 0}); !st) return st;
      slot.second = second;
      slot.valid = true;
      return v.OnStringRef(slot.text);
    }
    const auto ms = static_cast<int>(nanos / 1'000'000);
    // The text ends in three digits and "Z", so size - 4 is the first digit; 7 ms gives 0, 0, 7.
    char* d = slot.text.data() + slot.text.size() - 4;
    d[0] = static_cast<char>('0' + ms / 100);
    d[1] = static_cast<char>('0' + ms / 10 % 10);
    d[2] = static_cast<char>('0' + ms % 10);
    return v.OnStringRef(slot.text);
  };
}

TimeFold MakeBCTimestampEncoder() {
  return [enc = MakeTimestampEncoder()](const common::Time* t, shapewire::ExtVisitor& v) {
    return enc(&t->Timestamp(), v);
  };
}

const base::ValueMap* WithoutTimestampField(const base::ValueMap& fields, StrayFields& stray) {
  constexpr std::int64_t kReportEvery = 60'000'000'000;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  ++stray.left_out;
  // The minimum marks "no report yet" and is tested first, since subtracting it from now could
  // overflow.
  if (stray.reported_at == std::numeric_limits<std::int64_t>::min() || now - stray.reported_at >= kReportEvery) {
    // Relies on the caller having found the field, as DocumentFields does.
    const auto it = fields.find(std::string_view("@timestamp"));
    logp::Err("JSON writer: a field named @timestamp (kind %s) was left out of the document, which carries the "
              "event's time under that name; left out since the last report: %d",
              base::KindName(it->second.kind()), stray.left_out);
    stray.reported_at = now;
    stray.left_out = 0;
  }
  stray.scratch = fields;
  stray.scratch.erase(std::string_view("@timestamp"));
  return &stray.scratch;
}

}  // namespace keelson::outputs::codec
