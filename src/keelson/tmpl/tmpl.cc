/*
 * Builds the body of an index template for one target server version and writes it out as text
 * through a FileClient. Load takes the version from the client, lets Template::New settle the name
 * and pattern, picks one source for the body and writes it once; a failure before that returns an
 * error with nothing written. Field definitions from a file or from bytes meet in Template::load,
 * where Processor fills the properties, dynamic templates and default query fields that Generate
 * then assembles. Generate reads default_fields_, so for a body with those names it has to run
 * after Process.
 */
#include "keelson/tmpl/tmpl.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "keelson/common/cfgwarn/cfgwarn.h"
#include "keelson/common/file/file.h"
#include "keelson/common/fmtstr/fmtstr.h"
#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/logp/logp.h"
#include "keelson/paths/paths.h"
#include "keelson/reader/readjson/jsonline.h"

namespace keelson::tmpl {

namespace {

using base::Value;

// Only a starting value: Generate merges the user's index settings afterwards, so
// mapping.total_fields.limit replaces it.
constexpr std::int64_t kDefaultTotalFieldsLimit = 10000;
constexpr std::int64_t kDefaultNumberOfRoutingShards = 30;
// A template is a document of a few hundred kilobytes at most.
constexpr std::size_t kMaxJSONTemplateSize = 16 << 20;

// Made per use: only the export command generates, once per run.
logp::Logger Log() { return logp::NewLogger("template"); }

Value Obj(std::initializer_list<base::ValueMap::Entry> entries) { return Value(base::ValueMap(entries)); }

// Carries the values that format strings in the name and pattern can refer to. The same identity
// stands under three keys, so %{[agent.version]} and %{[drift.version]} give the same text. The
// timestamp is the current time, which a date format such as %{+yyyy} is taken from.
drift::Event AgentEvent(std::string_view name, std::string_view version) {
  drift::Event e;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  e.timestamp = base::Timestamp{std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 0};
  const Value id = Obj({{"name", Value(std::string(name))}, {"version", Value(std::string(version))}});
  e.fields = common::MapStr{{"drift", id}, {"agent", id.Clone()}, {"observer", id.Clone()}};
  return e;
}

base::Result<std::string> Evaluate(const std::string& text, const drift::Event& e) {
  auto f = common::fmtstr::CompileEvent(text);
  if (!f) return base::Unexpected(f.error());
  return f->Run(e);
}

// Catch-all for strings that no field definition covers. Major 2 expresses an unanalyzed string as
// type "string" with index "not_analyzed"; the other versions get type "keyword" without an index
// key.
base::Value StringTemplate(bool major2) {
  Value mapping = Obj({{"type", Value(major2 ? "string" : "keyword")}, {"ignore_above", Value(std::int64_t{1024})}});
  if (major2) mapping.AsMap().insert_or_assign("index", Value("not_analyzed"));
  return Obj({{"strings_as_keyword", Obj({{"mapping", mapping}, {"match_mapping_type", Value("string")}})}});
}

// Null, a value that is not a map and an empty map all count as nothing given.
bool HasEntries(const Value& v) { return v.IsMap() && !v.AsMap().empty(); }

class FileLoader final : public Loader {
 public:
  explicit FileLoader(std::shared_ptr<FileClient> client) : client_(std::move(client)) {}

  // A disabled config is a success without a write, so callers cannot tell it from a written
  // template by the status alone.
  base::Status Load(const TemplateConfig& config, const drift::Info& info, const std::optional<std::string>& fields,
                    bool migration) override {
    const common::Version svx = client_->GetVersion();
    if (!config.Enabled) {
      Log().Info("template config not enabled");
      return {};
    }
    // The client may have no version to give; New then shapes the template for the agent's own
    // version.
    auto t = Template::New(info.version, info.index_prefix, svx, config, migration);
    if (!t) return base::Unexpected(base::Error("error creating template instance", t.error()));
    auto body = buildBody(**t, config, fields);
    if (!body) return base::Unexpected(body.error());
    const std::string text = body->StringToPrint() + "\n";
    if (auto st = client_->Write("template", (*t)->GetName(), text); !st) {
      return base::Unexpected(base::Error("error printing template", st.error()));
    }
    return {};
  }

 private:
  // The first source that applies wins: the JSON file, then the configured fields file, then the
  // passed bytes. The bytes are looked at only when neither file is configured.
  static base::Result<common::MapStr> buildBody(Template& t, const TemplateConfig& config,
                                                const std::optional<std::string>& fields) {
    // The flag is only reported here; it does not change the body or the write.
    if (config.Overwrite) Log().Info("Existing template will be overwritten, as overwrite is enabled.");
    if (config.JSON.Enabled) return fromJSON(config.JSON.Path);
    if (!config.Fields_.empty()) {
      Log().Debugf("Load fields.yml from file: %s", config.Fields_);
      const std::string path = paths::Resolve("config", config.Fields_);
      auto body = t.LoadFile(path);
      if (!body) return base::Unexpected(base::Error(base::Sprintf("error creating template from file %s", path), body.error()));
      return body;
    }
    // Absent and empty differ: no value gives the minimal body, while an empty string goes through
    // LoadBytes and gets the full generated one.
    if (!fields) {
      Log().Debug("Load minimal template");
      return t.LoadMinimal();
    }
    Log().Debug("Load default fields");
    auto body = t.LoadBytes(*fields);
    if (!body) return base::Unexpected(base::Error("error creating template", body.error()));
    return body;
  }

  // The file's object becomes the whole body, so the configured pattern, order and settings are
  // not added to it. The template's name still decides what it is written under.
  static base::Result<common::MapStr> fromJSON(const std::string& configured) {
    const std::string path = paths::Resolve("config", configured);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return base::Unexpected(base::Sprintf("error checking json file %s for template: stat %s: %s", path, path,
                                            std::strerror(errno)));
    }
    Log().Debugf("Loading json template from file %s", path);
    auto text = common::file::ReadRegularFile(path, kMaxJSONTemplateSize);
    // A read can succeed and yet hold no content object, for instance when the file is gone after
    // the stat above. It is turned into an error here, before the text is dereferenced below.
    if (text && !*text) text = base::Unexpected(base::Sprintf("open %s: no such file or directory", path));
    if (!text) return base::Unexpected(base::Error(base::Sprintf("error reading file %s for template", path), text.error()));
    // DecodeFirst stops after one value and leaves the offset behind it in end. Only JSON
    // whitespace may follow: for "{} x" end is 2, the search finds the x at 3 and the file is
    // refused.
    std::size_t end = 0;
    auto v = reader::readjson::DecodeFirst(**text, reader::readjson::kMaxNesting, &end);
    std::string why;
    if (!v) {
      why = v.error().Text();
    } else if ((*text)->find_first_not_of(" \t\r\n", end) != std::string::npos) {
      why = "invalid character after top-level value";
    } else if (!v->IsMap()) {
      why = base::Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                          v->IsList() ? "array" : base::KindName(v->kind()));
    }
    if (!why.empty()) return base::Unexpected(base::Sprintf("could not unmarshal json template: %s", why));
    common::MapStr m(v->MapHandle());
    common::jsontransform::TransformNumbers(m);
    return m;
  }

  std::shared_ptr<FileClient> client_;
};

}  // namespace

std::unique_ptr<Loader> NewFileLoader(std::shared_ptr<FileClient> client) {
  return std::make_unique<FileLoader>(std::move(client));
}

// Fails when the agent version does not parse or either format string cannot be compiled or run.
// With no name or pattern configured, "skerry" at 1.1.1 gives "skerry-1.1.1" and "skerry-1.1.1-*".
base::Result<std::unique_ptr<Template>> Template::New(std::string_view drift_version, std::string_view drift_name,
                                                      const common::Version& svx_version, TemplateConfig config,
                                                      bool migration) {
  auto dv = common::NewVersion(drift_version);
  if (!dv) return base::Unexpected(dv.error());
  std::string name = config.Name.empty() ? base::Sprintf("%s-%s", drift_name, dv->String()) : config.Name;
  // The default pattern extends the name before evaluation, so "n-%{[agent.version]}" becomes
  // "n-%{[agent.version]}-*". Both are evaluated on the same event, and a date in them cannot
  // differ even if the clock moves on in between.
  std::string pattern = config.Pattern.empty() ? name + "-*" : config.Pattern;
  const drift::Event e = AgentEvent(drift_name, dv->String());
  auto n = Evaluate(name, e);
  if (!n) return base::Unexpected(n.error());
  auto p = Evaluate(pattern, e);
  if (!p) return base::Unexpected(p.error());
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Template> t(new Template());
  t->name_ = std::move(*n);
  t->pattern_ = std::move(*p);
  t->drift_version_ = *dv;
  t->drift_name_ = std::string(drift_name);
  t->svx_version_ = svx_version.IsValid() ? svx_version : *dv;
  t->migration_ = migration;
  t->order_ = config.Order;
  // Moved last, because the order and the name and pattern defaults are read from config above.
  t->config_ = std::move(config);
  return t;
}

base::Result<common::MapStr> Template::LoadFile(const std::string& file) {
  auto fields = mapping::LoadFieldsYaml(file);
  if (!fields) return base::Unexpected(fields.error());
  return load(*fields);
}

base::Result<common::MapStr> Template::LoadBytes(std::string_view data) {
  auto fields = mapping::LoadFields(data);
  if (!fields) return base::Unexpected(fields.error());
  return load(*fields);
}

// The lock is held from the clearing of default_fields_ until Generate has read it, so concurrent
// loads cannot mix their names. Clearing keeps a second load from repeating the first one's
// fields.
base::Result<common::MapStr> Template::load(const mapping::Fields& loaded) {
  std::lock_guard lock(mu_);
  std::vector<base::Value> dynamic_templates;
  default_fields_.clear();
  mapping::Fields fields = loaded;
  if (!config_.AppendFields.empty()) {
    common::cfgwarn::Experimental("append_fields is used.");
    // Joined into a local copy, since the loaded fields are const. The appended fields come last,
    // and a key that is already present makes the join fail.
    auto joined = mapping::ConcatFields(fields, config_.AppendFields);
    if (!joined) return base::Unexpected(joined.error());
    fields = std::move(*joined);
  }
  common::MapStr properties;
  Processor p{svx_version_, migration_, &dynamic_templates, &default_fields_};
  if (auto st = p.Process(fields, "", properties); !st) return base::Unexpected(st.error());
  return Generate(properties, dynamic_templates);
}

// Below major 6 the pattern is a plain string under "template"; from 6 on it is a list under
// "index_patterns".
void Template::buildPatternSettings(common::MapStr& body) const {
  if (svx_version_.Major < 6) {
    body.Map().insert_or_assign("template", Value(pattern_));
  } else {
    body.Map().insert_or_assign("index_patterns", Value(base::ValueList{Value(pattern_)}));
  }
}

base::Value Template::buildMappings(const common::MapStr& properties, const std::vector<base::Value>& dynamic_templates,
                                    bool with_string_template) const {
  Value dyn;  // none for the minimal template
  if (with_string_template) {
    base::ValueList list(dynamic_templates.begin(), dynamic_templates.end());
    // Goes after the templates from the field definitions, as the server takes the first one that
    // matches.
    list.push_back(StringTemplate(svx_version_.IsMajor(2)));
    dyn = Value(std::move(list));
  }
  base::ValueMap mapping{
      {"_meta", Obj({{"version", Value(drift_version_.String())}, {"drift", Value(drift_name_)}})},
      {"date_detection", Value(false)},
      {"dynamic_templates", dyn},
      {"properties", properties.AsValue()},
  };
  if (HasEntries(config_.Settings.Source)) mapping.emplace("_source", config_.Settings.Source);
  const std::int64_t major = svx_version_.Major;
  // Majors below 6 wrap the mapping in "_default_", with "_all" added for 2 alone; 6 wraps it in
  // "doc", and from 7 on it stands without a type name.
  if (major == 2) {
    mapping.emplace("_all", Obj({{"norms", Obj({{"enabled", Value(false)}})}}));
    return Obj({{"_default_", Value(std::move(mapping))}});
  }
  if (major < 6) return Obj({{"_default_", Value(std::move(mapping))}});
  if (major == 6) return Obj({{"doc", Value(std::move(mapping))}});
  return Value(std::move(mapping));
}

common::MapStr Template::Generate(const common::MapStr& properties,
                                  const std::vector<base::Value>& dynamic_templates) const {
  static const common::Version kRoutingShards = common::MustNewVersion("6.1.0");
  common::MapStr index{
      {"refresh_interval", Value("5s")},
      {"mapping", Obj({{"total_fields", Obj({{"limit", Value(kDefaultTotalFieldsLimit)}})}})},
  };
  // 6.1.0 itself is included, while 6.0.0 gets no such key.
  if (!svx_version_.LessThan(kRoutingShards)) {
    index.Map().emplace("number_of_routing_shards", Value(kDefaultNumberOfRoutingShards));
  }
  if (svx_version_.Major >= 7) {
    base::ValueList defaults;
    for (const std::string& f : default_fields_) defaults.emplace_back(f);
    defaults.emplace_back("fields.*");
    index.Map().emplace("query", Obj({{"default_field", Value(std::move(defaults))}}));
  }
  // Merged after the generated values so that the user's win. A limit of 20000 replaces 10000,
  // while sibling keys that the user leaves out stay.
  if (HasEntries(config_.Settings.Index)) {
    // The user's settings are merged as a copy, so a later template starts
    // from them unchanged.
    index.DeepUpdate(common::MapStr(config_.Settings.Index.Clone().MapHandle()));
  }
  common::MapStr body;
  buildPatternSettings(body);
  body.Map().emplace("order", Value(order_));
  body.Map().emplace("mappings", buildMappings(properties, dynamic_templates, true));
  body.Map().emplace("settings", Obj({{"index", index.AsValue()}}));
  return body;
}

// Uses the user's index settings as they are, without the generated defaults, so they print as
// null when not given. It does not touch default_fields_ and needs no lock.
common::MapStr Template::LoadMinimal() const {
  common::MapStr body;
  buildPatternSettings(body);
  body.Map().emplace("order", Value(order_));
  body.Map().emplace("settings", Obj({{"index", config_.Settings.Index}}));
  // Tests for null rather than for entries: an empty map still brings in the mappings, though
  // buildMappings then leaves "_source" out of them.
  if (!config_.Settings.Source.IsNull()) {
    body.Map().emplace("mappings", buildMappings(common::MapStr(nullptr), {}, false));
  }
  return body;
}

}  // namespace keelson::tmpl
