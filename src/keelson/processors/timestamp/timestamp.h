#pragma once

// timestamp: a time read out of an event field, or out of the raw line
// "@raw" through layout_regex, with one layout of the reference-moment
// notation (layout.h) or as "unixTimestamp", stored as a time value
// ("@timestamp" by default).

#include <functional>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::timestamp {

// The current time; what a layout without a year takes its year from.
using Clock = std::function<base::Timestamp()>;

// `field`, `target_field` ("@timestamp"), `layout` (required), `layout_regex`,
// `timezone` ("Local"), `ignore_missing`, `ignore_failure`, `test` (samples
// that must parse), `id`.
base::Result<ProcessorPtr> New(const common::Config& section);
base::Result<ProcessorPtr> NewWithClock(const common::Config& section, Clock now);

// What a text that does not parse gives: the field, the text and the
// causes; the error's text is "failed parsing time field <field>='<text>'".
struct ParseError {
  std::string field;
  std::string time;
  std::vector<base::Error> causes;
  // The text, ": " and the causes joined by "; ".
  std::string Long() const;
};

// Files "timestamp"; only the first call registers.
void Register();

}  // namespace keelson::processors::timestamp
