#pragma once

// add_locale: the machine's time zone as "event.timezone", read at every
// event (localtime_r, so TZ is honoured and a change of daylight-saving
// time shows at once).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::add_locale {

enum class TimezoneFormat { kAbbreviation = 0, kOffset = 1 };

// "abbreviation" or "offset".
std::string_view FormatName(TimezoneFormat f);

// The zone's abbreviation, or "+08:00", "-05:30", "+00:00" from the offset
// east of UTC in seconds.
std::string Format(TimezoneFormat f, std::string_view zone, std::int64_t offset);

// `format`: "offset" (the default) or "abbreviation", in any letter case.
base::Result<ProcessorPtr> New(const common::Config& section);

// Files "add_locale" (no key checks); only the first call registers.
void Register();

}  // namespace keelson::processors::add_locale
