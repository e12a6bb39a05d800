/*
 * Builds a processor that, for each configured pair of source and target fields, looks up the host
 * name of the address in the source and writes it to the target. NewWithOptions unpacks and
 * validates the config, numbers the instance, then puts a PTRLookupCache in front of a
 * QuellinResolver and gives the processor the cache as its resolver. At run time Run walks the
 * flattened pairs, processField resolves one, and setFieldValue appends or replaces. The instance
 * counter is process-wide and gives each processor its own metrics registry.
 */
#include "keelson/processors/dns/dns.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/record.h"
#include "base/unicase.h"
#include "keelson/common/mapstr.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"

namespace keelson::processors::dns {

namespace {

// 0 until a processor is numbered; ids are taken with pre-increment, so the first is 1 and its
// metrics sit under processor.dns.1.
std::atomic<int> instanceID{0};

enum class FieldAction : std::uint8_t { ActionAppend = 0, ActionReplace = 1 };

struct fieldAction {
  FieldAction v = FieldAction::ActionAppend;
  // Case does not matter and an empty text means append: "Replace" gives replace, while "merge" is
  // an error that quotes the text as written and leaves v as it was.
  base::Status Unpack(const std::string& text) {
    const std::string l = base::UnicodeLower(text);
    if (l.empty() || l == "append") {
      v = FieldAction::ActionAppend;
    } else if (l == "replace") {
      v = FieldAction::ActionReplace;
    } else {
      return base::Unexpected(base::Errorf("invalid dns field action value '%v'", text));
    }
    return {};
  }
  std::string_view String() const { return v == FieldAction::ActionReplace ? "replace" : "append"; }
};

// CacheSettings with the keys of a cache section.
struct cacheSettings : CacheSettings {
  static constexpr auto Fields() {
    // min=0 matters because PTRLookupCache::New casts the initial capacity to std::size_t and
    // reserves that much: a negative number would turn into a huge one.
    return std::tuple{base::Field("TTL", &cacheSettings::ttl).Config("ttl"),
                      base::Field("InitialCapacity", &cacheSettings::initial_capacity)
                          .Config("capacity.initial")
                          .Validate("min=0"),
                      base::Field("MaxCapacity", &cacheSettings::max_capacity).Config("capacity.max")};
  }
};

struct cacheConfig {
  cacheSettings success_cache;
  cacheSettings failure_cache;
  // Takes the defaults from CacheConfig and not from CacheSettings, whose ttl of 0 would make
  // Validate refuse a failure cache that was never configured; CacheConfig sets 60 s there.
  cacheConfig() {
    static_cast<CacheSettings&>(failure_cache) = CacheConfig{}.failure_cache;
    static_cast<CacheSettings&>(success_cache) = CacheConfig{}.success_cache;
  }
  CacheConfig Plain() const { return CacheConfig{success_cache, failure_cache}; }
  static constexpr auto Fields() {
    return std::tuple{base::Field("SuccessCache", &cacheConfig::success_cache).Config("success_cache"),
                      base::Field("FailureCache", &cacheConfig::failure_cache).Config("failure_cache")};
  }
  base::Status Validate() const { return Plain().Validate(); }
};

struct config {
  std::string type;
  base::Value fields;
  fieldAction action;
  std::vector<std::string> nameservers;
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(500);
  std::vector<std::string> tag_on_failure;
  cacheConfig cache;
  // Source and target pairs in dotted form, derived from fields by Validate. Run and String read
  // these and not fields.
  std::vector<std::pair<std::string, std::string>> reverse_flat;

  static constexpr auto Fields() {
    return std::tuple{base::Field("Type", &config::type).Config("type").Validate("required"),
                      base::Field("Fields", &config::fields).Config("fields"),
                      base::Field("Action", &config::action).Config("action"),
                      base::Field("Nameservers", &config::nameservers).Config("nameservers"),
                      base::Field("Timeout", &config::timeout),
                      base::Field("TagOnFailure", &config::tag_on_failure).Config("tag_on_failure"),
                      base::Field("CacheConfig", &config::cache).Config("cacheconfig")};
  }

  // More than a check: it lower-cases type and fills reverse_flat, so it has to run before the
  // config reaches the processor. A fields value that is absent or not a map gives no pairs and no
  // error.
  base::Status Validate() {
    type = base::UnicodeLower(type);
    if (type != "reverse") {
      return base::Unexpected(
          base::Errorf("invalid dns lookup type '%v' specified in config (valid values are: reverse)", type));
    }
    reverse_flat.clear();
    if (fields.IsMap()) {
      // Nested maps become dotted keys: {source: {ip: source.domain}} yields the pair source.ip,
      // source.domain.
      const common::MapStr flat = common::MapStr(fields.MapHandle()).Flatten();
      for (const auto& [key, value] : flat.Map()) {
        if (!value.IsString()) {
          return base::Unexpected(base::Errorf("target field for dns lookup of %v must be a string but got %v", key,
                                               base::KindName(value.kind())));
        }
        if (auto st = common::CheckTargetSetting(value.AsString(), "fields." + key.str()); !st) return st;
        reverse_flat.emplace_back(key, value.AsString());
      }
    }
    return {};
  }
};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

class processor final : public Processor {
 public:
  processor(config cfg, std::unique_ptr<PTRResolver> resolver, logp::Logger log)
      : cfg_(std::move(cfg)), resolver_(std::move(resolver)), log_(std::move(log)) {}

  RunResult Run(drift::Event* event) override {
    bool tagged = false;
    // A failed pair does not stop the others. tagged spans the whole loop, so two failures give
    // two debug lines but one round of tags.
    for (const auto& [source, target] : cfg_.reverse_flat) {
      auto st = processField(source, target, *event);
      if (st) continue;
      log_.Debugf("DNS processor failed: %v", st.error().Text());
      if (!tagged) {
        tagged = true;
        if (!cfg_.tag_on_failure.empty()) (void)common::AddTagsWithKey(event->fields, "tags", cfg_.tag_on_failure);
      }
    }
    return RunResult::Ok(event);
  }

  std::string String() const override {
    std::string flat = "map[";
    for (std::size_t i = 0; i < cfg_.reverse_flat.size(); ++i) {
      if (i > 0) flat += ' ';
      flat += cfg_.reverse_flat[i].first + ":" + cfg_.reverse_flat[i].second;
    }
    flat += "]";
    return base::Sprintf("dns=[timeout=%v, nameservers=[%v], action=%v, type=%v, fields=[%+v]]", cfg_.timeout,
                         join(cfg_.nameservers, ","), cfg_.action.String(), cfg_.type, flat);
  }

 private:
  base::Status processField(const std::string& source, const std::string& target, drift::Event& event) {
    auto v = event.GetValue(source);
    // A missing source, or one that is a number or a list, is no failure: the event passes
    // untagged.
    if (!v || !v->IsString()) return {};
    std::string_view ip = v->AsString();
    auto ptr = resolver_->LookupPTR(ip);
    if (!ptr) {
      return base::Unexpected(
          base::Errorf("reverse lookup of %v value '%v' failed: %v", source, ip, ptr.error().Text()));
    }
    return setFieldValue(event, target, std::move(ptr->host));
  }

  base::Status setFieldValue(drift::Event& event, const std::string& key, std::string host) {
    // One write of the value the field ends with, so a refused one (a list
    // too deep where a text was taken) leaves the old value in place.
    base::Value next;
    // Under replace the old value is not read; a null stands in for it, matches neither the string
    // nor the list case and ends in the plain overwrite below.
    const auto old = cfg_.action.v == FieldAction::ActionReplace ? base::Result<base::Value>(base::Value())
                                                                  : event.GetValue(key);
    if (!old) {
      next = base::Value(std::move(host));
    } else if (auto s = old->IfString()) {
      next = base::Value::List({base::Value(*s), base::Value(std::move(host))});
    } else if (const base::ValueList* l = old->IfList();
               l != nullptr && std::all_of(l->begin(), l->end(), [](const base::Value& e) { return e.IsString(); })) {
      // A copy: the old list may be shared with other events.
      base::ValueList grown = *l;
      // Duplicates are kept: running the same event twice leaves h.example in the list twice.
      grown.emplace_back(std::move(host));
      next = base::Value(std::move(grown));
    } else {
      // Replace lands here, and so does append on a value that is neither a string nor a list of
      // strings only, such as a number: the host takes its place.
      next = base::Value(std::move(host));
    }
    if (auto put = event.PutValue(key, std::move(next)); !put) return base::Unexpected(put.error());
    return {};
  }

  config cfg_;
  std::unique_ptr<PTRResolver> resolver_;
  logp::Logger log_;
};

}  // namespace

int LastInstanceID() { return instanceID.load(); }

base::Result<ProcessorPtr> New(const common::Config& section) { return NewWithOptions(section, Options{}); }

base::Result<ProcessorPtr> NewWithOptions(const common::Config& section, const Options& opts) {
  config cfg;
  // Without a section Validate still runs and refuses the empty type, so no processor comes from
  // defaults alone.
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) {
      return base::Unexpected(base::Error("fail to unpack the dns configuration", st.error()));
    }
  } else if (auto st = cfg.Validate(); !st) {
    return base::Unexpected(base::Error("fail to unpack the dns configuration", st.error()));
  }
  const int id = ++instanceID;
  auto log = logp::NewLogger("processor.dns").With("instance_id", id);
  auto reg = monitoring::Default().NewRegistry(base::Sprintf("processor.dns.%d", id), {monitoring::DoNotReport});

  // New rewrites cfg.nameservers in place, with the file's servers or an added :53, so it has to
  // come before cfg is moved into the processor; that is how String shows the addresses really
  // asked.
  auto resolver = QuellinResolver::New(reg, cfg.timeout, cfg.nameservers, opts.resolv_conf);
  if (!resolver) return base::Unexpected(resolver.error());
  auto cache = PTRLookupCache::New(*reg->NewRegistry("cache"), cfg.cache.Plain(), std::move(*resolver), opts.clock);
  if (!cache) return base::Unexpected(cache.error());
  auto p = std::make_shared<processor>(std::move(cfg), std::move(*cache), log);
  log.Debugf("DNS processor config: %+v", p->String());
  return p;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPlugin("dns", New); });
}

}  // namespace keelson::processors::dns
