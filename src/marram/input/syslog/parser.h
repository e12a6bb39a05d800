#pragma once

// The two syslog parsers. Neither has a result or an error: they report
// through the record's setters only, and the caller judges the record
// (event::IsValid).

#include <string_view>

#include "marram/input/syslog/event.h"

namespace marram::input::syslog {

// BSD syslog (RFC 3164) with an optional sequence number and marker, the
// BSD or ISO time stamp, host name, program with optional pid, message.
void ParserRFC3164(std::string_view data, event& e);

// RFC 5424: header, structured data, message.
void ParserRFC5424(std::string_view data, event& e);

}  // namespace marram::input::syslog
