/*
 * Resolves a process ID found in an event to a record of process facts and copies selected fields
 * of it into the event. Construction turns the settings into a flat list of destination and source
 * keys; Run then tries the configured ID fields in order, and enrich fetches the record and writes
 * the listed keys. Processors made by New share one ProcessCache, which answers from memory or
 * asks HostprobeProvider and stores the result, failures included. Because records are shared
 * between events, they are frozen before they enter the cache.
 */
#include "keelson/processors/add_process_metadata/add_process_metadata.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/arena.h"
#include "base/format.h"
#include "base/record.h"
#include "hostprobe/hostprobe.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::add_process_metadata {

namespace {

constexpr std::string_view kName = "add_process_metadata";
constexpr auto kCacheExpiration = std::chrono::seconds(30);
// Counts newly inserted PIDs, not lookups, so a cache that only serves hits or refreshes known
// PIDs is not swept.
constexpr std::size_t kSweepEvery = 1000;

struct config {
  std::vector<std::string> match_pids;
  std::string target;
  std::vector<std::string> include_fields;
  bool ignore_missing = true;
  bool overwrite_keys = false;
  bool restricted_fields = false;
  static constexpr auto Fields() {
    return std::tuple{base::Field("MatchPIDs", &config::match_pids).Config("match_pids").Validate("required"),
                      base::Field("Target", &config::target).Config("target"),
                      base::Field("Fields", &config::include_fields).Config("include_fields"),
                      base::Field("IgnoreMissing", &config::ignore_missing).Config("ignore_missing"),
                      base::Field("OverwriteKeys", &config::overwrite_keys).Config("overwrite_keys"),
                      base::Field("RestrictedFields", &config::restricted_fields).Config("restricted_fields")};
  }
};

// The set of names a user may select; the null values only mark leaves. Because env is present
// only when restricted is true, asking for process.env without it ends in the same "not found"
// error as an unknown name.
common::MapStr fieldSet(bool restricted) {
  common::MapStr group{{"name", nullptr},  {"title", nullptr}, {"executable", nullptr}, {"args", nullptr},
                       {"pid", nullptr},   {"ppid", nullptr},  {"start_time", nullptr}};
  if (restricted) group.Map().emplace("env", nullptr);
  return common::MapStr{{"process", group}};
}

// Destination key to source key, one level, dotted.
base::Result<common::MapStr> getMappings(const config& cfg) {
  const common::MapStr valid = fieldSet(cfg.restricted_fields);
  // With target src the prefix is "src.", so process.name is written to src.process.name. An empty
  // target gives no prefix, and source and destination keys are equal.
  const std::string prefix = cfg.target.empty() ? "" : cfg.target + ".";
  const std::vector<std::string> wanted =
      cfg.include_fields.empty() ? std::vector<std::string>{"process"} : cfg.include_fields;
  common::MapStr out;
  for (const std::string& w : wanted) {
    auto v = valid.GetValue(w);
    if (!v) return base::Unexpected(base::Errorf("field '%v' not found", w));
    // The destination carries the prefix and the source does not, since the source is looked up in
    // the record and the destination in the event.
    auto put = [&](const std::string& dst, const std::string& src) -> base::Status {
      if (auto r = out.Put(dst, base::Value(src)); !r) {
        return base::Unexpected(base::Error(base::Sprintf("failed to set mapping '%v' -> '%v'", prefix + w, w), r.error()));
      }
      return {};
    };
    if (const base::ValueMap* group = v->IfMap()) {
      // A group expands to all its members, so combining it with another entry could map one
      // destination twice. It is therefore accepted only as the sole entry, which also makes the
      // repeat check below unnecessary for it.
      if (wanted.size() != 1) {
        return base::Unexpected(base::Errorf("'%s' field cannot be used in conjunction with other fields", w));
      }
      for (const auto& [member, _] : *group) {
        if (auto st = put(prefix + w + "." + member, w + "." + member); !st) return base::Unexpected(st.error());
      }
      continue;
    }
    if (auto has = out.HasKey(prefix + w); has && *has) return base::Unexpected(base::Errorf("field '%v' repeated", w));
    if (auto st = put(prefix + w, w); !st) return base::Unexpected(st.error());
  }
  // Put nests dotted keys into maps; flattening brings back one level, such as "src.process.name"
  // to "process.name", which the processor's constructor can walk as plain pairs.
  return out.Flatten();
}

// An optional sign and decimal digits, nothing else.
base::Result<std::int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a leading minus but not a plus, so the plus is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that does not fit: "1234x" yields 1234 with end at the
  // x, which counts as a syntax error. For a number too large, end still lies after the last
  // digit, so pure digits pass on to the range check below.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return base::Unexpected(base::Error(base::Sprintf("%q is not a valid integer", s), base::ErrSyntax));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Unexpected(base::Error(base::Sprintf("%q is out of range", s), base::ErrRange));
  }
  return n;
}

// Numbers the processors for their log lines. fetch_add returns the value before the addition, so
// the first processor gets 1.
std::atomic<std::int64_t> instances{0};

class processor final : public Processor {
 public:
  processor(config cfg, common::MapStr mappings, std::shared_ptr<const MetadataProvider> provider)
      : cfg_(std::move(cfg)),
        mappings_json_(mappings),
        provider_(std::move(provider)),
        log_(logp::NewLogger(kName).With("instance_id", instances.fetch_add(1) + 1)) {
    // The pairs are unpacked once here, so that Run need not walk a map and convert values for
    // each event.
    for (const auto& [dst, src] : mappings) mappings_.emplace_back(dst, src.AsString());
  }

  // The first ID field present in the event decides. With match_pids [process.pid, process.ppid],
  // an event holding only ppid is enriched from the parent, but a process.pid that is malformed or
  // unknown ends the search and ppid is not tried. ignore_missing covers only the case where no
  // field was present.
  RunResult Run(drift::Event* event) override {
    for (const std::string& f : cfg_.match_pids) {
      auto st = enrich(*event, f);
      if (st) return RunResult::Ok(event);
      if (st.error().Is(common::ErrKeyNotFound())) continue;
      // Returned without the "error applying" wrapper, so the message stays exactly "process not
      // found".
      if (st.error().Is(ErrNoProcess())) return RunResult::Fail(event, st.error());
      return RunResult::Fail(event, base::Error(base::Sprintf("error applying %s processor", kName), st.error()));
    }
    if (cfg_.ignore_missing) return RunResult::Ok(event);
    return RunResult::Fail(event, ErrNoMatch());
  }

  // The label overwrite_fields shows the setting overwrite_keys; the tests pin this text.
  std::string String() const override {
    return base::Sprintf(
        "%v=[match_pids=%v, mappings=%v, ignore_missing=%v, overwrite_fields=%v, restricted_fields=%v]", kName,
        cfg_.match_pids, mappings_json_.String(), cfg_.ignore_missing, cfg_.overwrite_keys, cfg_.restricted_fields);
  }

 private:
  // Everything that can fail before the journal exists leaves the event untouched; after that,
  // each failure path must call Rollback before it returns.
  base::Status enrich(drift::Event& event, const std::string& field) const {
    auto found = event.fields.Find(field);
    if (!found) return base::Unexpected(found.error());
    const base::Value& v = **found;
    std::int64_t pid = 0;
    if (auto s = v.IfString()) {
      auto n = parseDecimal(*s);
      if (!n) {
        return base::Unexpected(base::Error(base::Sprintf("cannot convert string field '%s' to an integer", field), n.error()));
      }
      pid = *n;
    } else if (const std::int64_t* i = v.IfInt()) {
      pid = *i;
    } else {
      return base::Unexpected(base::Errorf("cannot parse field '%s' (not an integer or string)", field));
    }

    auto md = provider_->GetProcessMetadata(pid);
    // A null record counts as a failure like an error does. The cause goes only to the debug log,
    // and the caller sees ErrNoProcess in both cases.
    if (!md || !*md) {
      log_.Debugf("failed to get process metadata for PID=%d: %v", pid,
                  md ? base::Error("no record") : md.error());
      return base::Unexpected(ErrNoProcess());
    }
    // Writes go through a journal so that a failure gives the event back as
    // it was, without copying it first.
    edit::Journal journal(&event);
    for (const auto& [dst, src] : mappings_) {
      if (!cfg_.overwrite_keys) {
        // The check runs per key, so earlier keys may already be written when a later one
        // collides, hence the rollback. With default fields and no target, an event matched on
        // process.pid collides with its own process.pid unless overwrite_keys is set.
        if (auto has = event.fields.HasKey(dst); has && *has) {
          journal.Rollback();
          return base::Unexpected(
              base::Errorf("target field '%s' already exists and overwrite_keys is false", dst));
        }
      }
      auto value = (*md)->fields.GetValue(src);
      // A field the record lacks is skipped, and the rest are still written.
      if (!value) continue;
      // The record's maps and lists are frozen: a later processor that
      // writes into one writes into the event's own copy.
      if (auto st = journal.PutField(dst, *value); !st) {
        journal.Rollback();
        return st;
      }
    }
    return {};
  }

  const config cfg_;
  const common::MapStr mappings_json_;
  std::vector<std::pair<std::string, std::string>> mappings_;
  std::shared_ptr<const MetadataProvider> provider_;
  logp::Logger log_;
};

}  // namespace

const base::Error& ErrNoMatch() {
  // A function-local static is initialized once, on first use, even with several threads calling.
  static const base::Error e("none of the fields in match_pids found in the event");
  return e;
}

const base::Error& ErrNoProcess() {
  static const base::Error e("process not found");
  return e;
}

// Must run after the other members are set: fields is a snapshot, and later changes to name or
// args do not reach it. Freezing comes last because the record is then shared by events and
// threads.
void ProcessMetadata::MakeFields() {
  base::ValueList arg_list(args.begin(), args.end());
  base::ValueMap env_map;
  for (const auto& [k, v] : env) env_map.emplace(k, base::Value(v));
  fields = common::MapStr{{"process", common::MapStr{{"name", name},
                                                     {"title", title},
                                                     {"executable", exe},
                                                     {"args", base::Value(std::move(arg_list))},
                                                     {"env", base::Value(std::move(env_map))},
                                                     {"pid", pid},
                                                     {"ppid", ppid},
                                                     {"start_time", base::Value(start_time)}}}};
  fields.Freeze();
}

base::Result<std::shared_ptr<const ProcessMetadata>> HostprobeProvider::GetProcessMetadata(std::int64_t pid) const {
  // Without a registry of its own, the provider uses the process-wide one.
  auto p = registry_ ? hostprobe::Process(pid, *registry_) : hostprobe::Process(pid);
  if (!p) return base::Unexpected(p.error());
  auto info = (*p)->Info();
  if (!info) return base::Unexpected(info.error());
  auto md = std::make_shared<ProcessMetadata>();
  md->name = info->Name;
  md->args = info->Args;
  // The title is the arguments joined by single spaces: sleep and 30 give "sleep 30", and no
  // arguments give an empty title.
  for (std::size_t i = 0; i < info->Args.size(); ++i) {
    if (i > 0) md->title += ' ';
    md->title += info->Args[i];
  }
  md->exe = info->Exe;
  md->pid = info->PID;
  md->ppid = info->PPID;
  md->start_time = info->StartTime;
  md->MakeFields();
  return md;
}

ProcessCache::ProcessCache(std::shared_ptr<const MetadataProvider> provider, std::chrono::nanoseconds expiration,
                           Clock clock)
    : provider_(std::move(provider)),
      expiration_(expiration),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// An entry holds either an error or a record, and a stored error is handed out again as a failure.
base::Result<std::shared_ptr<const ProcessMetadata>> ProcessCache::answer(const Entry& e) {
  if (e.err) return base::Unexpected(*e.err);
  return e.metadata;
}

base::Result<std::shared_ptr<const ProcessMetadata>> ProcessCache::GetProcessMetadata(std::int64_t pid) const {
  {
    // Hits need only the shared lock, so threads can read at the same time. An entry is stale at
    // the very instant it expires, since the comparison is strict.
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(pid); it != cache_.end() && it->second.expiration > clock_()) return answer(it->second);
  }
  std::unique_lock lock(mu_);
  const auto now = clock_();
  // Another thread may have stored this PID between the release of the shared lock and the grant
  // of the exclusive one. Without this second look, each waiting thread would ask the provider
  // again.
  if (auto it = cache_.find(pid); it != cache_.end() && it->second.expiration > now) return answer(it->second);
  // Cached records outlive the events being processed: never in their arena.
  base::HeapScope heap;
  auto got = provider_->GetProcessMetadata(pid);
  Entry e;
  if (got) e.metadata = *got;
  else e.err = got.error();
  // Counted from the time taken before the provider was asked, so a slow read does not lengthen
  // the entry's life.
  e.expiration = now + expiration_;
  auto [it, inserted] = cache_.insert_or_assign(pid, std::move(e));
  // Replacing an expired entry leaves inserted false and does not count, as the map has not grown.
  if (inserted && ++added_since_sweep_ >= kSweepEvery) {
    added_since_sweep_ = 0;
    // The PID just stored is spared even if it is already expired, as with an expiration of zero;
    // the at() below relies on finding it.
    std::erase_if(cache_, [&](const auto& kv) { return kv.first != pid && kv.second.expiration <= now; });
  }
  return answer(cache_.at(pid));
}

std::size_t ProcessCache::Size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

const std::shared_ptr<ProcessCache>& ProcCache() {
  static const std::shared_ptr<ProcessCache> cache =
      std::make_shared<ProcessCache>(std::make_shared<HostprobeProvider>(), kCacheExpiration);
  return cache;
}

base::Result<ProcessorPtr> NewWithProvider(const common::Config& section,
                                           std::shared_ptr<const MetadataProvider> provider) {
  config cfg;
  // A null section is treated as an empty one, so it fails on the required match_pids with the
  // usual message.
  if (auto st = section ? section.Unpack(&cfg) : common::NewConfig().Unpack(&cfg); !st) {
    return base::Unexpected(base::Error(base::Sprintf("fail to unpack the %v configuration", kName), st.error()));
  }
  if (auto st = common::CheckTargetSetting(cfg.target, "target", true); !st) {
    return base::Unexpected(base::Error(base::Sprintf("fail to unpack the %v configuration", kName), st.error()));
  }
  auto mappings = getMappings(cfg);
  if (!mappings) {
    return base::Unexpected(base::Error(base::Sprintf("error unpacking %v.target_fields", kName), mappings.error()));
  }
  return std::make_shared<processor>(std::move(cfg), std::move(*mappings), std::move(provider));
}

base::Result<ProcessorPtr> New(const common::Config& section) { return NewWithProvider(section, ProcCache()); }

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin(kName, New); });
}

}  // namespace keelson::processors::add_process_metadata
