#include <optional>
#include <string>
#include <utility>

#include "base/arena.h"
#include "keelson/common/frozen.h"
#include "marram/input/syslog/event.h"

namespace marram::input::syslog {
namespace {

using base::Value;
using base::ValueMap;

using namespace std::string_view_literals;

// The names of the event's fields, made once: a key copied from one of these
// is a plain 16-byte move.
const base::Key kEvent("event");
const base::Key kEventSequence("event.sequence");
const base::Key kHostname("hostname");
const base::Key kLog("log");
const base::Key kMessage("message");
const base::Key kProcess("process");
const base::Key kSyslog("syslog");
const base::Key kEntityId("entity_id");
const base::Key kName("name");
const base::Key kPid("pid");
const base::Key kProgram("program");
const base::Key kSource("source");
const base::Key kAddress("address");
const base::Key kFacility("facility");
const base::Key kFacilityLabel("facility_label");
const base::Key kMsgid("msgid");
const base::Key kPriority("priority");
const base::Key kSeverityLabel("severity_label");
const base::Key kVersion("version");
const base::Key kSeverity("severity");

// Appends under key, which sorts after every key of m, so that the map
// stays in order without a search or a compare.
[[gnu::always_inline]] inline void Append(ValueMap& m, const base::Key& key, Value&& v) {
  m.AppendUnsorted(key, std::move(v));
}

// Stores the label of i under key, which sorts after every key of m, or logs
// why there is none. Labels are static texts: the event refers to them.
void PutLabel(ValueMap& m, const base::Key& key, const mapper& labels, std::int64_t i, std::string_view what,
              const keelson::logp::Logger& log) {
  auto label = labels.Get(i);
  if (!label) {
    log.Debugw(what, "error", label.error());
    return;
  }
  Append(m, key, Value::Static(*label));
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
  // Never destroyed, as the maps they hold are never freed.
  static const auto* const kMeta = new keelson::common::FrozenCopies[2]{
      keelson::common::FrozenCopies::Forever(keelson::common::MapStr{{"truncated", Value(false)}}),
      keelson::common::FrozenCopies::Forever(keelson::common::MapStr{{"truncated", Value(true)}})};
  return kMeta[truncated ? 1 : 0].Get();
}

Value SyslogMap(std::int64_t priority, const std::string& msgid, std::int64_t version,
                const keelson::logp::Logger& log) {
  ValueMap sys;
  if (priority >= 0) {
    const std::int64_t severity = priority & 7;
    const std::int64_t facility = priority >> 3;
    sys.reserve(8);
    Append(sys, kFacility, Value(facility));
    PutLabel(sys, kFacilityLabel, facilityLabels, facility, "could not find facility label", log);
    if (!msgid.empty()) Append(sys, kMsgid, Value(msgid));
    Append(sys, kPriority, Value(priority));
    PutLabel(sys, kSeverityLabel, severityLabels, severity, "could not find severity label", log);
  } else if (!msgid.empty()) {
    sys.reserve(3);
    Append(sys, kMsgid, Value(msgid));
  }
  if (version != -1) Append(sys, kVersion, Value(version));
  return Value(std::move(sys));
}

Value SeverityMap(std::int64_t priority) {
  ValueMap evt;
  if (priority >= 0) {
    evt.reserve(1);
    Append(evt, kSeverity, Value(priority & 7));
  }
  return Value(std::move(evt));
}

base::Ref<ValueMap> LogSourceMap(std::string_view address) {
  auto source = ValueMap::ShareEmpty(1);
  source.Mutable().EmplaceBack(kAddress, address);
  auto logm = ValueMap::ShareEmpty(1);
  logm.Mutable().EmplaceBack(kSource, std::move(source));
  return logm;
}

// The "log" map of a frame from address: what newDriftEvent's
// "log.source.address" makes. A thread that gets frame after frame from
// one peer (a TCP connection's) shares frozen copies of it once the peer
// has stayed the same for a while, counted a run of events at a time, so
// that the thread that frees the events has the count's cache line to
// itself; others build it per event.
base::Ref<ValueMap> LogMap(std::string_view address) {
  struct Last {
    std::string address;
    int runs = 0;
    std::optional<keelson::common::FrozenCopies> shared;
    base::RefCredits<ValueMap> refs;  // of a copy in shared
  };
  constexpr int kShareAfter = 16;
  thread_local Last last;
  const auto copy = [&]() -> const base::Ref<ValueMap>& { return last.shared->Get().Handle(); };
  if (last.address == address) {
    if (last.shared) return last.refs.Take(copy);
    if (++last.runs >= kShareAfter) {
      base::HeapScope heap;
      last.shared.emplace(keelson::common::MapStr(LogSourceMap(address)));
      return last.refs.Take(copy);
    }
  } else {
    last.address.assign(address);
    last.runs = 0;
    last.refs.Reset();
    last.shared.reset();
  }
  return LogSourceMap(address);
}

}  // namespace

const PriorityMaps* PriorityMapTable::Get(std::int64_t priority, const keelson::logp::Logger& log) {
  Slot& slot = slots_[static_cast<std::size_t>(priority)];
  if (const PriorityMaps* p = slot.maps.load(std::memory_order_acquire)) return p;
  if (slot.claimed.test_and_set(std::memory_order_acq_rel)) return nullptr;
  base::HeapScope heap;
  const auto* made =
      new PriorityMaps{keelson::common::FrozenCopies::Forever(
                           keelson::common::MapStr(SyslogMap(priority, {}, -1, log).MapHandle())),
                       keelson::common::FrozenCopies::Forever(keelson::common::MapStr(SeverityMap(priority).MapHandle()))};
  slot.maps.store(made, std::memory_order_release);
  return made;
}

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
  // Every map is filled in key order, in the block it stays in; the names
  // are static texts.
  const PriorityMaps* shared = nullptr;
  Value severity;
  Value sys;
  if (ev.priority_ >= 0 && ev.priority_ < PriorityMapTable::kPriorities && ev.msg_id_.empty() &&
      ev.version_ == -1 && ev.IsDataEmpty()) {
    // Trivially destroyed: the pairs stay reachable to the end.
    static constinit PriorityMapTable table;
    shared = table.Get(ev.priority_, log);
  }
  if (shared == nullptr) {
    severity = SeverityMap(ev.priority_);
    sys = SyslogMap(ev.priority_, ev.msg_id_, ev.version_, log);
    // "data" sorts first.
    if (!ev.IsDataEmpty()) sys.IfMap()->emplace("data"sv, DataValue(std::move(*ev.data_)));
  }

  base::Ref<ValueMap> process;
  if (!ev.process_id_.empty() || !ev.app_name_.empty() || ev.pid_ > 0 || !ev.program_.empty()) {
    process = ValueMap::ShareEmpty(4);
    ValueMap& p = process.Mutable();
    if (!ev.process_id_.empty()) p.EmplaceBack(kEntityId, ev.process_id_);
    if (!ev.app_name_.empty()) p.EmplaceBack(kName, ev.app_name_);
    if (ev.pid_ > 0) p.EmplaceBack(kPid, ev.pid_);
    if (!ev.program_.empty()) p.EmplaceBack(kProgram, ev.program_);
  }

  // Room for every field and for the few a task's processors add, so that
  // no map grows on the way.
  auto fields = ValueMap::ShareEmpty(10);
  ValueMap& f = fields.Mutable();
  if (shared) {
    f.EmplaceBack(kEvent, shared->severity.Get().Handle());
  } else {
    f.EmplaceBack(kEvent, std::move(severity));
  }
  // One top-level key with a dot in its name, beside the "event" map.
  if (ev.sequence_ != -1) f.EmplaceBack(kEventSequence, ev.sequence_);
  if (!ev.hostname_.empty()) f.EmplaceBack(kHostname, ev.hostname_);
  if (metadata.RemoteAddr) f.EmplaceBack(kLog, LogMap(metadata.RemoteAddr->address));
  std::string_view message = ev.message_;
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  f.EmplaceBack(kMessage, message);
  if (process) f.EmplaceBack(kProcess, std::move(process));
  if (shared) {
    f.EmplaceBack(kSyslog, shared->syslog.Get().Handle());
  } else {
    f.EmplaceBack(kSyslog, std::move(sys));
  }

  keelson::drift::Event e;
  e.timestamp = ts;
  e.meta = TruncatedMeta(metadata.Truncated);
  e.fields = keelson::common::MapStr(std::move(fields));
  return e;
}

}  // namespace marram::input::syslog
