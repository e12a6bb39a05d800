#include <utility>

#include "marram/input/syslog/event.h"

namespace marram::input::syslog {
namespace {

using base::Value;
using base::ValueMap;

// Stores the label of i under key, or logs why there is none.
void PutLabel(ValueMap& m, std::string_view key, const mapper& labels, std::int64_t i, std::string_view what,
              const keelson::logp::Logger& log) {
  auto label = labels.Get(i);
  if (!label) {
    log.Debugw(what, "error", label.error());
    return;
  }
  m.emplace(std::string(key), Value(*label));
}

Value DataValue(EventData&& data) {
  ValueMap out;
  for (auto& [id, params] : data) {
    ValueMap inner;
    for (auto& [k, v] : params) inner.emplace(k, Value(std::move(v)));
    out.emplace(id, Value(std::move(inner)));
  }
  return Value(std::move(out));
}

}  // namespace

keelson::drift::Event newDriftEvent(base::Timestamp time, const inputsource::NetworkMetadata& metadata,
                                    keelson::common::MapStr fields) {
  keelson::drift::Event e;
  e.timestamp = time;
  e.meta = keelson::common::MapStr{{"truncated", Value(metadata.Truncated)}};
  if (metadata.RemoteAddr) {
    if (fields.IsNull()) fields = keelson::common::MapStr();
    (void)fields.Put("log.source.address", Value(metadata.RemoteAddr->String()));
  }
  e.fields = std::move(fields);
  return e;
}

keelson::drift::Event createEvent(event&& ev, const inputsource::NetworkMetadata& metadata,
                                  const keelson::common::cfgtype::Zone& zone, const keelson::logp::Logger& log) {
  const base::Timestamp ts = ev.Timestamp(zone);
  ValueMap f;

  std::string message = std::move(ev.message_);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  f.emplace("message", Value(std::move(message)));
  if (!ev.hostname_.empty()) f.emplace("hostname", Value(std::move(ev.hostname_)));

  ValueMap process;
  if (ev.pid_ > 0) process.emplace("pid", Value(ev.pid_));
  if (!ev.program_.empty()) process.emplace("program", Value(std::move(ev.program_)));

  ValueMap sys;
  ValueMap evt;
  if (ev.priority_ >= 0) {
    const std::int64_t severity = ev.priority_ & 7;
    const std::int64_t facility = ev.priority_ >> 3;
    sys.emplace("priority", Value(ev.priority_));
    evt.emplace("severity", Value(severity));
    PutLabel(sys, "severity_label", severityLabels, severity, "could not find severity label", log);
    sys.emplace("facility", Value(facility));
    PutLabel(sys, "facility_label", facilityLabels, facility, "could not find facility label", log);
  }

  if (!ev.app_name_.empty()) process.emplace("name", Value(std::move(ev.app_name_)));
  if (!ev.process_id_.empty()) process.emplace("entity_id", Value(std::move(ev.process_id_)));
  if (!ev.msg_id_.empty()) sys.emplace("msgid", Value(std::move(ev.msg_id_)));
  if (ev.version_ != -1) sys.emplace("version", Value(ev.version_));
  if (!ev.IsDataEmpty()) sys.emplace("data", DataValue(std::move(*ev.data_)));

  if (!process.empty()) f.emplace("process", Value(std::move(process)));
  f.emplace("syslog", Value(std::move(sys)));
  f.emplace("event", Value(std::move(evt)));
  // One top-level key with a dot in its name, beside the "event" map.
  if (ev.sequence_ != -1) f.emplace("event.sequence", Value(ev.sequence_));

  return newDriftEvent(ts, metadata, keelson::common::MapStr(std::move(f)));
}

}  // namespace marram::input::syslog
