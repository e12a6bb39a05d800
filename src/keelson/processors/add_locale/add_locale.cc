/*
 * Writes the local time zone into each event, as an offset or an abbreviation. New() turns the
 * setting into an enum value once, and Run() then only reads the clock, breaks the time down and
 * passes zone and offset to Format(). The processor keeps no other state, so nothing about the
 * zone is cached between events.
 */
#include "keelson/processors/add_locale/add_locale.h"

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "base/unicase.h"

namespace keelson::processors::add_locale {

namespace {

struct config {
  std::string format = "offset";
  static constexpr auto Fields() { return std::tuple{base::Field("Format", &config::format).Config("format")}; }
};

class addLocale final : public Processor {
 public:
  explicit addLocale(TimezoneFormat f) : format_(f) {}

  RunResult Run(drift::Event* event) override {
    const time_t now = time(nullptr);
    struct tm tm {};
    // The offset is looked up for this very moment, so an event in summer and one in winter can
    // differ.
    localtime_r(&now, &tm);
    (void)event->PutValue("event.timezone",
                          base::Value(Format(format_, tm.tm_zone != nullptr ? tm.tm_zone : "", tm.tm_gmtoff)));
    return RunResult::Ok(event);
  }
  std::string String() const override { return "add_locale=[format=" + std::string(FormatName(format_)) + "]"; }

 private:
  TimezoneFormat format_;
};

}  // namespace

std::string_view FormatName(TimezoneFormat f) {
  return f == TimezoneFormat::kAbbreviation ? "abbreviation" : "offset";
}

std::string Format(TimezoneFormat f, std::string_view zone, std::int64_t offset) {
  if (f == TimezoneFormat::kAbbreviation) return std::string(zone);
  // The sign is taken off first, as division of a negative number would give negative minutes. For
  // -19800 s this leaves 19800: 5 hours, and 1800 s over, which is 30 minutes, so `-05:30`. Odd
  // seconds are dropped.
  const std::int64_t abs = offset < 0 ? -offset : offset;
  return base::Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", abs / 3600, abs % 3600 / 60);
}

base::Result<ProcessorPtr> New(const common::Config& section) {
  config cfg;
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) {
      return base::Unexpected(base::Error("fail to unpack the add_locale configuration", st.error()));
    }
  }
  // Compared in lower case, while the error below quotes the setting as it was written. A null
  // section skips unpacking and leaves the default, `offset`.
  const std::string lower = base::UnicodeLower(cfg.format);
  if (lower == "offset") return std::make_shared<addLocale>(TimezoneFormat::kOffset);
  if (lower == "abbreviation") return std::make_shared<addLocale>(TimezoneFormat::kAbbreviation);
  return base::Unexpected(base::Errorf(
      "'%s' is not a valid format option for the add_locale processor. Valid options are 'abbreviation' and 'offset'.",
      cfg.format));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin("add_locale", New); });
}

}  // namespace keelson::processors::add_locale
