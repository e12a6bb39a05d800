#include <utility>

#include "keelson/common/frozen.h"
#include "marram/input/syslog/event.h"

namespace marram::input::syslog {
namespace {

using base::Value;
using base::ValueMap;

// Stores the label of i under key, or logs why there is none. Labels are
// static texts: the event refers to them.
void PutLabel(ValueMap& m, std::string_view key, const mapper& labels, std::int64_t i, std::string_view what,
              const keelson::logp::Logger& log) {
  auto label = labels.Get(i);
  if (!label) {
    log.Debugw(what, "error", label.error());
    return;
  }
  m.emplace(key, Value::Static(*label));
}

Value DataValue(EventData&& data) {
  ValueMap out;
  out.reserve(data.size());
  for (auto& [id, params] : data) {
    ValueMap inner;
    inner.reserve(params.size());
    for (auto& [k, v] : params) inner.emplace_hint(inner.end(), k, Value(v));
    out.emplace_hint(out.end(), id, Value(std::move(inner)));
  }
  return Value(std::move(out));
}

// The metadata of every event: frozen maps that all events share (a write
// through one of them copies it first).
const keelson::common::MapStr& TruncatedMeta(bool truncated) {
  static const keelson::common::FrozenCopies kMeta[2] = {
      keelson::common::FrozenCopies(keelson::common::MapStr{{"truncated", Value(false)}}),
      keelson::common::FrozenCopies(keelson::common::MapStr{{"truncated", Value(true)}})};
  return kMeta[truncated ? 1 : 0].Get();
}

}  // namespace

keelson::drift::Event newDriftEvent(base::Timestamp time, const inputsource::NetworkMetadata& metadata,
                                    keelson::common::MapStr fields) {
  keelson::drift::Event e;
  e.timestamp = time;
  e.meta = TruncatedMeta(metadata.Truncated);
  if (metadata.RemoteAddr) {
    if (fields.IsNull()) fields = keelson::common::MapStr();
    (void)fields.Put("log.source.address", Value(std::string_view(metadata.RemoteAddr->address)));
  }
  e.fields = std::move(fields);
  return e;
}

keelson::drift::Event createEvent(event&& ev, const inputsource::NetworkMetadata& metadata,
                                  const keelson::common::cfgtype::Zone& zone, const keelson::logp::Logger& log) {
  const base::Timestamp ts = ev.Timestamp(zone);
  // Room for every field and for the few a task's processors add, so that
  // no map grows on the way.
  ValueMap f;
  f.reserve(10);

  std::string_view message = ev.message_;
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  f.emplace("message", Value(message));
  if (!ev.hostname_.empty()) f.emplace("hostname", Value(ev.hostname_));

  ValueMap process;
  process.reserve(4);
  if (ev.pid_ > 0) process.emplace("pid", Value(ev.pid_));
  if (!ev.program_.empty()) process.emplace("program", Value(ev.program_));

  ValueMap sys;
  sys.reserve(8);
  ValueMap evt;
  evt.reserve(2);
  if (ev.priority_ >= 0) {
    const std::int64_t severity = ev.priority_ & 7;
    const std::int64_t facility = ev.priority_ >> 3;
    sys.emplace("priority", Value(ev.priority_));
    evt.emplace("severity", Value(severity));
    PutLabel(sys, "severity_label", severityLabels, severity, "could not find severity label", log);
    sys.emplace("facility", Value(facility));
    PutLabel(sys, "facility_label", facilityLabels, facility, "could not find facility label", log);
  }

  if (!ev.app_name_.empty()) process.emplace("name", Value(ev.app_name_));
  if (!ev.process_id_.empty()) process.emplace("entity_id", Value(ev.process_id_));
  if (!ev.msg_id_.empty()) sys.emplace("msgid", Value(ev.msg_id_));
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
