/*
 * Forwards both public parsers to the header templates with event as the sink, so the machines are
 * instantiated here.
 */
#include "marram/input/syslog/parser.h"

#include "marram/input/syslog/rfc3164_machine.h"
#include "marram/input/syslog/rfc5424_machine.h"

namespace marram::input::syslog {

void ParserRFC3164(std::string_view data, event& e) { detail::ParseRFC3164(data, e); }

void ParserRFC5424(std::string_view data, event& e) { detail::ParseRFC5424(data, e); }

}  // namespace marram::input::syslog
