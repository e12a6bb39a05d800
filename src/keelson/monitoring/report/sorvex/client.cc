/*
 * Sends monitoring events to a server as bulk requests. Connect succeeds only when the server
 * answers that its monitoring feature is enabled. Publish then reads each event's type and
 * parameters from its metadata and sends it in a request of its own, an action followed by a
 * document, in one of two layouts chosen by format_. Failures are collected on the way, and the
 * batch is settled once at the end.
 */
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/report/sorvex/sorvex.h"

namespace keelson::monitoring::report::sorvex {
namespace {

constexpr std::string_view kSelector = "monitoring";
using json = nlohmann::json;
using outputs::sorvex::Params;

// The casts matter: tolower is undefined for negative values, which a plain char can hold for
// bytes outside ASCII.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives a shared null for a missing key or a non-object, so lookups can be chained without checks
// between them. The reference otherwise points into obj, which must stay alive.
const json& Member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return *it;
  }
  return kNull;
}

// The document of a report event: the fields with "timestamp" beside them.
base::Value Document(const base::Timestamp& ts, const common::MapStr& fields) {
  // Works on a clone, because a failed event goes back to the pipeline and must keep its fields
  // unchanged. A field already called "timestamp" is overwritten by the event's own time.
  base::ValueMap doc;
  if (!fields.IsNull()) doc = fields.Clone().Map();
  doc["timestamp"] = base::Value(ts);
  return base::Value(std::move(doc));
}

}  // namespace

const base::Error& errNoMonitoring() {
  static const base::Error e("qsuite monitoring not available");
  return e;
}

std::string getMonitoringIndexName(const base::Timestamp& t) {
  // Division truncates toward zero, so a negative time with a fraction needs one second less: -1
  // ns becomes second -1, not 0.
  const std::time_t secs = static_cast<std::time_t>(t.unix_nanos / 1000000000 - (t.unix_nanos % 1000000000 < 0));
  std::tm tm{};
  // Local time, so a new index begins at local midnight.
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 100 and 0 print as 2000 and 01.
  return base::Sprintf(".monitoring-drifts-%v-%04d.%02d.%02d", 7, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

base::Status publishClient::Connect() {
  logp::Debug(kSelector, "Monitoring client: connect.");
  if (auto st = svx_->Connect(); !st) {
    return base::Unexpected(base::Error("cannot connect underlying Sorvex client", st.error()));
  }
  // The filter cuts the answer down to the one flag that is read below.
  const outputs::sorvex::reply r =
      svx_->Request("GET", "/_qsuite", "", Params{{"filter_path", "features.monitoring.enabled"}});
  if (r.err) return base::Unexpected(base::Sprintf("Q-Suite capabilities query failed with: %v", *r.err));
  if (r.status != 200) {
    return base::Unexpected(base::Sprintf("Q-Suite capabilities query failed with status code: %v", r.status));
  }
  // With exceptions turned off, a malformed body comes back as a discarded value and becomes an
  // ordinary error.
  const json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Unexpected("invalid character in the capabilities answer: not a JSON object");
  }
  const json& enabled = Member(Member(Member(j, "features"), "monitoring"), "enabled");
  // Only a JSON true counts; a missing flag, null or the text "true" ends in errNoMonitoring.
  if (enabled.is_boolean() && enabled.get<bool>()) {
    logp::Debug(kSelector, "QSuite monitoring is enabled");
    return {};
  }
  logp::Debug(kSelector, "QSuite monitoring is disabled.");
  return base::Unexpected(errNoMonitoring());
}

base::Status publishClient::Close() {
  static_cast<void>(svx_->Close());
  return {};
}

// One failing event does not stop the others. The returned status carries the last send error,
// while an event without a type is handed back without changing it.
base::Status publishClient::Publish(publisher::Batch& batch) {
  std::vector<publisher::Event> failed;
  base::Status result;
  for (auto& event : batch.Events()) {
    const common::MapStr& meta = event.content.meta;
    const base::Value* typeValue = nullptr;
    if (!meta.IsNull()) {
      if (auto it = meta.Map().find("type"); it != meta.Map().end()) typeValue = &it->second;
    }
    if (typeValue == nullptr) {
      logp::Err("Type not available in monitoring reported. Please report this error: %s",
                base::Error("key not found"));
      // Handed back, not acknowledged: with no retries the pipeline counts
      // it as dropped rather than delivered.
      failed.push_back(event);
      continue;
    }
    std::string type;
    if (auto s = typeValue->IfString()) {
      type = *s;
    } else {
      logp::Err("monitoring type is not a string");
    }

    // A fresh copy for each event, so parameters from one event's metadata do not carry over to
    // the next.
    Params params = params_;
    if (auto it = meta.Map().find("params"); it != meta.Map().end()) {
      if (const base::ValueMap* m = it->second.IfMap()) {
        // All or nothing: a single value that is not text discards the event's whole set and
        // leaves the client's own parameters.
        const bool allText = std::all_of(m->begin(), m->end(), [](const auto& kv) { return kv.second.IsString(); });
        if (allText) {
          for (const auto& [k, v] : *m) params[k] = v.AsString();
        }
      }
    }

    // The event's parameters reach only the second layout; publishBulk does not take them.
    base::Status st = format_ == report::Format::FormatBulk ? publishBulk(event, type)
                                                             : publishQSuiteBulk(params, event, type);
    if (!st) {
      failed.push_back(event);
      result = std::move(st);
    }
  }
  // Exactly one of the two calls settles the batch. Only the failed events go back, so those
  // already sent are not sent twice.
  if (!failed.empty()) {
    batch.RetryEvents(std::move(failed));
  } else {
    batch.ACK();
  }
  return result;
}

base::Status publishClient::publishQSuiteBulk(const Params& params, const publisher::Event& event,
                                              const std::string& type) {
  const base::Value docs[2] = {
      base::Value(base::ValueMap{{"index", base::Value(base::ValueMap{{"_index", base::Value("")},
                                                                      {"_routing", base::Value()},
                                                                      {"_type", base::Value(type)}})}}),
      Document(event.content.timestamp, event.content.fields),
  };
  auto r = svx_->SendMonitoringBulk(params, docs);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Status publishClient::publishBulk(const publisher::Event& event, const std::string& type) {
  // Once per event, so that the action and the path agree across midnight.
  const std::string index = getMonitoringIndexName(now_());
  base::ValueMap meta{{"_index", base::Value(index)}, {"_routing", base::Value()}};
  // The action names a document type only for servers below major version 7.
  if (svx_->GetVersion().Major < 7) meta["_type"] = base::Value("doc");

  const common::MapStr& m = event.content.meta;
  const base::ValueMap empty;
  const base::ValueMap& mm = m.IsNull() ? empty : m.Map();
  const auto interval = mm.find("interval_ms");
  // Required, and checked before anything is sent; the error makes Publish hand the event back.
  if (interval == mm.end()) {
    return base::Unexpected(base::Error("could not determine interval_ms field", base::Error("key not found")));
  }
  // Optional, unlike the interval: without it the document carries a null value.
  base::Value clusterUUID;
  if (auto it = mm.find("cluster_uuid"); it != mm.end()) clusterUUID = it->second;

  // The metrics are nested under the name of their type. For type "t" and fields {"a": 1} the
  // document holds "type": "t" and "t": {"a": 1, "timestamp": ...}, with the interval, the cluster
  // id and the same time stamp at the top level.
  base::ValueMap own = event.content.fields.IsNull() ? base::ValueMap() : event.content.fields.Clone().Map();
  own["timestamp"] = base::Value(event.content.timestamp);
  base::ValueMap fields{{"type", base::Value(type)},
                        {type, base::Value(std::move(own))},
                        {"interval_ms", interval->second},
                        {"cluster_uuid", clusterUUID}};
  const base::Value docs[2] = {
      base::Value(base::ValueMap{{"index", base::Value(std::move(meta))}}),
      Document(event.content.timestamp, common::MapStr(std::move(fields))),
  };
  auto r = svx_->BulkWith(index, "", {}, nullptr, docs);
  if (!r) return base::Unexpected(r.error());
  return {};
}

}  // namespace keelson::monitoring::report::sorvex
