/*
 * Builds and runs a processor that reads a time from an event and stores it under a target key.
 * NewWithClock unpacks and checks the settings, resolves the zone, compiles the expression and
 * tries the sample texts, so bad settings fail before an event is seen. Run then picks the value,
 * from a field or from a match in "@raw"; tryToTime sends it by kind to parseString or
 * fromUnixTime; the resulting instant and offset are put into the event. Text and number failures
 * go through parseError, which gives them one common message and keeps the cause as a detail.
 */
#include "keelson/processors/timestamp/timestamp.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/record.h"
#include "keelson/common/cfgtype/timezone.h"
#include "keelson/common/time.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/edit/edit.h"
#include "keelson/processors/timestamp/layout.h"

namespace keelson::processors::timestamp {

namespace {

using common::cfgtype::ZonePtr;

constexpr std::int64_t kNanos = 1'000'000'000;

// The initial values are the defaults for keys the settings leave out. Fields ties each member to
// its key, and `layout` is the one key that must be given.
struct config {
  std::string field;
  std::string target_field = "@timestamp";
  std::string layout;
  std::string layout_regex;
  std::string timezone = "Local";
  bool ignore_missing = false;
  bool ignore_failure = false;
  std::vector<std::string> test;
  std::string id;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Field", &config::field).Config("field"),
                      base::Field("TargetField", &config::target_field).Config("target_field"),
                      base::Field("Layout", &config::layout).Config("layout").Validate("required"),
                      base::Field("LayoutRegex", &config::layout_regex).Config("layout_regex"),
                      base::Field("Timezone", &config::timezone).Config("timezone"),
                      base::Field("IgnoreMissing", &config::ignore_missing).Config("ignore_missing"),
                      base::Field("IgnoreFailure", &config::ignore_failure).Config("ignore_failure"),
                      base::Field("TestTimestamps", &config::test).Config("test"),
                      base::Field("ID", &config::id).Config("id")};
  }
};

// Rounds down where plain division rounds toward zero: -1 / 86400 is 0, but the second before the
// epoch belongs to day -1, which this returns.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The clock used when the caller supplies none. It counts nanoseconds since the epoch and reports
// offset 0.
base::Timestamp systemNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return base::Timestamp{ns.count(), 0};
}

// An empty name means UTC, whereas leaving the key out means "Local" through the default in
// config. Other names are looked up, and a failed lookup is reported by the name alone.
base::Result<ZonePtr> loadZone(const std::string& name) {
  if (name.empty() || name == "UTC") return common::cfgtype::UTCZone();
  if (name == "Local") return common::cfgtype::LocalZone();
  auto z = common::cfgtype::LoadLocation(name);
  if (!z) return base::Unexpected(base::Error("unknown location " + name));
  return *z;
}

// Run reads the members but changes none of them; what varies between calls is the event and the
// clock.
class processor final : public Processor {
 public:
  // The parameter cfg has been moved from once cfg_ is set, so the later initialisers read cfg_.
  // That relies on cfg_ being declared before layout_ and unix_, because members are initialised
  // in order of declaration.
  processor(config cfg, ZonePtr tz, std::unique_ptr<re2::RE2> re, Clock now)
      : cfg_(std::move(cfg)),
        tz_(std::move(tz)),
        re_(std::move(re)),
        layout_(cfg_.layout),
        unix_(cfg_.layout == "unixTimestamp"),
        now_(std::move(now)),
        local_(common::cfgtype::LocalZone()) {
    log_ = logp::NewLogger("processor.timestamp");
    if (!cfg_.id.empty()) log_ = log_.With("instance_id", cfg_.id);
    // Taken once, after the instance id is attached; the debug messages below test this flag and
    // do not ask the logger again.
    is_debug_ = log_.IsDebug();
  }

  // Every sample must parse; the expression is not applied to them.
  base::Status CheckTests() const {
    for (const std::string& t : cfg_.test) {
      // Passing false keeps a failing sample out of the debug log, since its error is returned
      // anyway. ignore_failure plays no part here: a bad sample stops construction regardless.
      auto ts = parseString(t, false);
      if (!ts) return base::Unexpected(base::Error("failed to parse test timestamp", ts.error()));
      if (is_debug_) log_.Debugf("Test timestamp [%v] parsed as [%v].", t, common::Time(*ts).String());
    }
    return {};
  }

  // Finds the value, turns it into a time and stores it, handing the same event back on success
  // and on failure. Each early return comes before the store, so a value that cannot be found or
  // read leaves the event as it was.
  RunResult Run(drift::Event* event) override {
    // Read in place: the map is not changed before the time is made.
    const base::Value* value = nullptr;
    // Declared at this level because value may point at it until the conversion below is done.
    base::Value matched;
    if (!cfg_.field.empty()) {
      auto v = event->fields.Find(cfg_.field);
      if (!v) {
        // ignore_missing covers only a key that is not there. With the field "a.ts" and a text
        // stored under "a", the lookup fails in another way and is still reported unless
        // ignore_failure is set.
        if (cfg_.ignore_failure || (cfg_.ignore_missing && edit::IsKeyNotFound(v.error()))) {
          return RunResult::Ok(event);
        }
        return RunResult::Fail(event, base::Error("failed to get time field " + cfg_.field, v.error()));
      }
      value = *v;
    } else {
      // "@raw" is routed to the fields like any key that is not special.
      auto v = event->fields.Find("@raw");
      if (!v) {
        // ignore_missing is not consulted for "@raw"; a missing raw line is silent only under
        // ignore_failure.
        if (cfg_.ignore_failure) return RunResult::Ok(event);
        return RunResult::Fail(event, v.error());
      }
      auto raw = (*v)->IfString();
      if (raw == nullptr) {
        // Only a text can be searched; nothing else is read as a time.
        if (cfg_.ignore_failure) return RunResult::Ok(event);
        return RunResult::Fail(event, base::Errorf("unexpected type %T for time field", **v));
      }
      re2::StringPiece match;
      // Asks for one submatch, which is the whole match, so groups in the expression do not narrow
      // the text. re_ is set on this path because NewWithClock requires an expression when field
      // is empty.
      if (!re_->Match(*raw, 0, raw->size(), re2::RE2::UNANCHORED, &match, 1)) {
        if (cfg_.ignore_failure) return RunResult::Ok(event);
        return RunResult::Fail(event, base::Error("failed to get match string " + cfg_.layout_regex));
      }
      matched = base::Value(std::string_view(match.data(), match.size()));
      value = &matched;
    }

    auto ts = tryToTime(*value);
    if (!ts) {
      if (cfg_.ignore_failure) return RunResult::Ok(event);
      return RunResult::Fail(event, ts.error());
    }
    // The store itself can fail, for instance when the target "ts.x" lies below a text stored
    // under "ts". With ignore_failure that also counts as success.
    if (auto st = event->PutValue(cfg_.target_field, base::Value(*ts)); !st && !cfg_.ignore_failure) {
      return RunResult::Fail(event, st.error());
    }
    return RunResult::Ok(event);
  }

  std::string String() const override {
    std::string tests;
    for (std::size_t i = 0; i < cfg_.test.size(); ++i) tests += (i > 0 ? " " : "") + cfg_.test[i];
    return base::Sprintf(
        "timestamp=[{Field:%s TargetField:%s Layout:%s LayoutRegex:%s Timezone:%s IgnoreMissing:%v "
        "IgnoreFailure:%v TestTimestamps:[%s] ID:%s}]",
        cfg_.field, cfg_.target_field, cfg_.layout, cfg_.layout_regex, cfg_.timezone, cfg_.ignore_missing,
        cfg_.ignore_failure, tests, cfg_.id);
  }

 private:
  // The kind of the value decides the path. A time passes through unchanged, and an integer is
  // read as a Unix time even when a date layout is set. Unsigned and floating-point numbers end in
  // the default branch.
  base::Result<base::Timestamp> tryToTime(const base::Value& v) const {
    switch (v.kind()) {
      case base::Kind::kString: return parseString(v.AsString(), true);
      case base::Kind::kTime: return v.AsTime();
      case base::Kind::kInt: return fromUnixTime(v.AsInt(), true);
      default: return base::Unexpected(base::Errorf("unexpected type %T for time field", v));
    }
  }

  // With "unixTimestamp" the text must be a whole decimal integer. Otherwise the layout gives a
  // wall-clock reading, and the offset for it comes from the text if it names one, then from its
  // zone abbreviation, then from the configured zone.
  base::Result<base::Timestamp> parseString(std::string_view text, bool log) const {
    if (unix_) {
      std::string_view digits = text;
      // std::from_chars accepts a leading "-" but not "+", so the plus is removed by hand. The
      // last condition below then refuses "+-5", which would otherwise read as -5, and the
      // comparison of end refuses "16e8", where reading stops at the "e".
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          (text[0] == '+' && digits[0] == '-')) {
        return base::Unexpected(parseError(text, base::Errorf("%q is not a decimal integer", text), log));
      }
      return fromUnixTime(n, log);
    }
    auto p = layout_.Parse(text);
    if (!p) return base::Unexpected(parseError(text, p.error(), log));
    if (p->year == 0) {
      const std::int64_t now_secs = floorDiv(now_().unix_nanos, kNanos);
      // The current year in the parsed time's zone, added as years: the
      // 29th of February becomes the 1st of March in a common year.
      const std::int32_t off = p->has_offset ? p->offset_seconds : tz_->OffsetAt(now_secs);
      // The offset is added before dividing into days, so the year is the one on the calendar at
      // that offset. With the clock at 2023-12-31 23:30 UTC and "+0100" in the text, the sum falls
      // on the 1st of January and the year is 2024.
      p->year = YearOfDays(floorDiv(now_secs + off, 86400));
    }
    const std::int64_t wall = p->WallSeconds();
    std::int64_t unix = 0;
    std::int32_t off = 0;
    if (p->has_offset) {
      // Offsets count east of UTC, so subtracting gives UTC: 03:04:05 at +3600 is 02:04:05.
      unix = wall - p->offset_seconds;
      off = p->offset_seconds;
    } else if (p->abbrev_len > 0) {
      // Read in another zone's name, the time would be off by hours.
      const auto named = tz_->AbbreviationOffset(p->Abbreviation(), tz_->FromWall(wall));
      if (!named) {
        return base::Unexpected(parseError(
            text, base::Errorf("unknown time zone abbreviation %q for %s", p->Abbreviation(), tz_->Name()), log));
      }
      off = *named;
      unix = wall - off;
    } else {
      // The zone first maps the wall clock to an instant, then tells the offset in force at that
      // instant. In Europe/Berlin, 2024-03-31 03:30 becomes 01:30 UTC with offset 7200.
      unix = tz_->FromWall(wall);
      off = tz_->OffsetAt(unix);
    }
    return base::Timestamp{unix * kNanos + p->nanos, off};
  }

  // Above 999,999,999,999 milliseconds, above 999,999,999 seconds; smaller
  // numbers are no time this rule can tell, and fail. The result is in the
  // host's zone.
  base::Result<base::Timestamp> fromUnixTime(std::int64_t n, bool log) const {
    std::int64_t nanos = 0;
    if (n > 999'999'999'999) {
      // Beyond 9,223,372,036,854 milliseconds the product with 1,000,000 would not fit in 64 bits,
      // so the test has to come before the multiplication.
      if (n > std::numeric_limits<std::int64_t>::max() / 1'000'000) {
        return base::Unexpected(
            parseError(std::to_string(n), base::Errorf("unix time %d is out of range", n), log));
      }
      nanos = n * 1'000'000;
    } else if (n > 999'999'999) {
      nanos = n * kNanos;
    } else {
      // Reached by 999999999 itself, as the comparisons are strict, and by every negative number.
      return base::Unexpected(parseError(
          std::to_string(n), base::Errorf("unix time %d is neither in seconds nor in milliseconds", n), log));
    }
    // The offset comes from local_, not tz_: 1704067200 on a host in New York gets -18000 even
    // when timezone is UTC.
    return base::Timestamp{nanos, local_->OffsetAt(floorDiv(nanos, kNanos))};
  }

  // The visible message holds just the field and the text; the cause travels in the attached
  // ParseError, and only the debug line spells it out through Long.
  base::Error parseError(std::string_view text, base::Error cause, bool log) const {
    ParseError pe{cfg_.field, std::string(text), {std::move(cause)}};
    base::Error e = base::Error("failed parsing time field " + pe.field + "='" + pe.time + "'").WithDetail(pe);
    if (log && is_debug_) {
      log_.Debugw(cfg_.ignore_failure ? "(Ignored) Failure parsing time field." : "Failure parsing time field.",
                  "error", pe.Long());
    }
    return e;
  }

  config cfg_;
  ZonePtr tz_;
  // Null when layout_regex is empty, in which case field is set and Run does not touch it.
  std::unique_ptr<re2::RE2> re_;
  Layout layout_;
  bool unix_;
  Clock now_;
  ZonePtr local_;  // numbers are read in the host's zone
  logp::Logger log_;
  bool is_debug_ = false;
};

}  // namespace

// Two causes "a" and "b" for field f and text t give: failed parsing time field f='t': a; b.
std::string ParseError::Long() const {
  std::string out = "failed parsing time field " + field + "='" + time + "'";
  for (std::size_t i = 0; i < causes.size(); ++i) out += (i == 0 ? ": " : "; ") + causes[i].Text();
  return out;
}

// The steps run from cheap checks to the sample texts, which need a finished processor. The first
// failure ends construction, and no later step is tried.
base::Result<ProcessorPtr> NewWithClock(const common::Config& section, Clock now) {
  config cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("failed to unpack the timestamp configuration", st.error()));
  }
  if (auto st = common::CheckTargetSetting(cfg.target_field, "target_field"); !st) {
    return base::Unexpected(base::Error("failed to unpack the timestamp configuration", st.error()));
  }
  auto tz = loadZone(cfg.timezone);
  if (!tz) return base::Unexpected(base::Error("failed to load timezone", tz.error()));
  std::unique_ptr<re2::RE2> re;
  // An expression given along with a field must still compile, although Run uses it only when
  // field is empty.
  if (!cfg.layout_regex.empty()) {
    re2::RE2::Options opts;
    // Keeps RE2 from logging a bad expression by itself; its message is passed on in the returned
    // error instead.
    opts.set_log_errors(false);
    re = std::make_unique<re2::RE2>(cfg.layout_regex, opts);
    if (!re->ok()) {
      return base::Unexpected(base::Error(base::Sprintf("failed to compile layoutRegex: %s", cfg.layout_regex),
                                          base::Error(re->error())));
    }
  } else if (cfg.field.empty()) {
    return base::Unexpected(base::Error("layout_regex is required when field is empty"));
  }
  // An empty Clock means the system clock, which is how New builds its processors.
  auto p = std::make_shared<processor>(std::move(cfg), std::move(*tz), std::move(re),
                                       now ? std::move(now) : Clock(systemNow));
  if (auto st = p->CheckTests(); !st) return base::Unexpected(st.error());
  return p;
}

base::Result<ProcessorPtr> New(const common::Config& section) { return NewWithClock(section, nullptr); }

void Register() {
  static std::once_flag once;
  // Callers arriving at the same time wait until the first has finished, so the name is registered
  // once any of them returns.
  std::call_once(once, [] { RegisterPlugin("timestamp", New); });
}

}  // namespace keelson::processors::timestamp
