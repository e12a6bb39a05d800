#include "marram/fileset/fileset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "keelson/common/file/file.h"
#include "keelson/common/jsonvalue.h"
#include "keelson/logp/logp.h"
#include "keelson/paths/paths.h"
#include "marram/fileset/tmpl.h"
#include "vine/yaml/yaml.h"

namespace marram::fileset {

namespace common = keelson::common;

namespace {

// Module files are small; anything beyond this is not one.
constexpr std::size_t kMaxFileBytes = 16 << 20;
// Nesting of a pipeline file.
constexpr int kMaxNesting = 512;

base::Result<std::string> ReadFile(const std::string& path) {
  auto r = common::file::ReadRegularFile(path, kMaxFileBytes);
  if (!r) return base::Unexpected(r.error());
  if (!*r) return base::Unexpected(base::Sprintf("open %s: no such file or directory", path));
  return std::move(**r);
}

// A JSON object, its nesting bounded before anything is built.
base::Result<base::ValueMap> DecodeJSONObject(std::string_view text) {
  bool too_deep = false;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxNesting) too_deep = true;
    return !too_deep;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    return base::Unexpected(std::string(e.what()));
  }
  if (too_deep) return base::Unexpected(base::Sprintf("nesting deeper than %d", kMaxNesting));
  if (!j.is_object()) return base::Unexpected(std::string("the document is not an object"));
  return keelson::common::ValueFromJSON(j).AsMap();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// The extension of the path's last element, from its last "." on.
std::string_view Extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<FilesetConfig> NewFilesetConfig(const common::Config& cfg) {
  FilesetConfig out;
  if (!cfg.Unpack(&out)) return base::Unexpected(std::string("error unpacking configuration"));
  return out;
}

base::Result<std::shared_ptr<Fileset>> Fileset::New(const std::string& module_dir, std::string name,
                                                    ModuleConfig mcfg, FilesetConfig fcfg, platform::OSValues os) {
  const std::string module_path = JoinPath(module_dir, mcfg.Module);
  struct stat st{};
  if (::stat(module_path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Unexpected(base::Sprintf("Module %s (%s) doesn't exist.", mcfg.Module, module_path));
  }
  auto fs = std::shared_ptr<Fileset>(new Fileset());
  fs->name_ = std::move(name);
  fs->mcfg_ = std::move(mcfg);
  fs->fcfg_ = std::move(fcfg);
  fs->module_path_ = module_path;
  fs->os_ = os;
  return fs;
}

std::string Fileset::String() const { return mcfg_.Module + "/" + name_; }

std::string Fileset::FilesetPath(std::string_view rel) const { return JoinPath(JoinPath(module_path_, name_), rel); }

base::Status Fileset::Read(std::string_view drift_version) {
  auto m = ReadManifest();
  if (!m) return base::Unexpected(m.error());
  manifest_ = std::move(*m);
  auto vars = EvaluateVars(drift_version);
  if (!vars) return base::Unexpected(vars.error());
  vars_ = std::move(*vars);
  auto ids = GetPipelineIDs(drift_version);
  if (!ids) return base::Unexpected(ids.error());
  pipeline_ids_ = std::move(*ids);
  return {};
}

base::Result<Manifest> Fileset::ReadManifest() const {
  auto cfg = common::LoadFile(FilesetPath("manifest.yml"));
  if (!cfg) return base::Unexpected(base::Errorf("Error reading manifest file: %v", cfg.error()));
  Manifest m;
  if (auto st = cfg->Unpack(&m); !st) return base::Unexpected(base::Errorf("Error unpacking manifest: %v", st.error()));
  return m;
}

base::Result<base::ValueMap> Fileset::GetBuiltinVars(std::string_view drift_version) const {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    return base::Unexpected(base::Sprintf("Error getting the hostname: %v", std::strerror(errno)));
  }
  const std::string name = host;
  if (name.empty()) return base::Unexpected(std::string("Error getting the hostname: empty host name"));
  const std::size_t dot = name.find('.');
  base::ValueMap b;
  b["hostname"] = base::Value(name.substr(0, dot));
  b["domain"] = base::Value(dot == std::string::npos ? std::string() : name.substr(dot + 1));
  b["module"] = base::Value(mcfg_.Module);
  b["fileset"] = base::Value(name_);
  b["driftVersion"] = base::Value(std::string(drift_version));
  return b;
}

base::Result<base::ValueMap> Fileset::EvaluateVars(std::string_view drift_version) const {
  base::ValueMap vars;
  auto builtin = GetBuiltinVars(drift_version);
  if (!builtin) return base::Unexpected(builtin.error());
  vars["builtin"] = base::Value(std::move(*builtin));
  for (const base::Value& entry : manifest_.Vars) {
    const base::ValueMap* m = entry.IfMap();
    const base::Value* name = nullptr;
    if (m != nullptr) {
      auto it = m->find("name");
      if (it != m->end() && it->second.IsString()) name = &it->second;
    }
    if (name == nullptr) return base::Unexpected(std::string("Variable doesn't have a string 'name' key"));
    auto def = m->find("default");
    if (def == m->end()) {
      return base::Unexpected(base::Sprintf("Variable %s doesn't have a 'default' key", name->AsString()));
    }
    base::Value value = def->second;
    if (auto os = m->find("os"); os != m->end()) {
      if (const base::ValueMap* per_os = os->second.IfMap()) {
        if (auto it = per_os->find(os_.name); it != per_os->end()) value = it->second;
      }
    }
    auto resolved = ResolveVariable(vars, value);
    if (!resolved) {
      return base::Unexpected(base::Errorf("Error resolving variables on %s: %v", name->AsString(), resolved.error()));
    }
    vars[name->AsString()] = std::move(*resolved);
  }
  // The user's values, as given: never rendered.
  for (const auto& [k, v] : fcfg_.Var) vars[k] = v;
  return vars;
}

base::Result<base::Value> ResolveVariable(const base::ValueMap& vars, const base::Value& value) {
  if (auto s = value.IfString()) {
    auto r = Fileset::ApplyTemplate(vars, *s, false);
    if (!r) return base::Unexpected(r.error());
    return base::Value(std::move(*r));
  }
  if (const base::ValueList* l = value.IfList()) {
    base::ValueList out;
    out.reserve(l->size());
    for (const base::Value& e : *l) {
      if (auto s = e.IfString()) {
        auto r = Fileset::ApplyTemplate(vars, *s, false);
        if (!r) return base::Unexpected(base::Errorf("array: %v", r.error()));
        out.emplace_back(std::move(*r));
      } else {
        out.push_back(e);
      }
    }
    return base::Value(std::move(out));
  }
  return value;
}

namespace {

base::Result<FuncMap> GetTemplateFunctions(const base::ValueMap& vars) {
  auto it = vars.find("builtin");
  if (it == vars.end() || !it->second.IsMap()) {
    return base::Unexpected(std::string("error fetching built-in vars as a dictionary"));
  }
  const base::ValueMap& b = it->second.AsMap();
  auto text = [&](std::string_view key) {
    auto f = b.find(key);
    return f != b.end() && f->second.IsString() ? f->second.AsString() : std::string();
  };
  FuncMap funcs;
  funcs["IngestPipeline"] = [module = text("module"), fileset = text("fileset"), version = text("driftVersion")](
                                std::span<const base::Value> args) -> base::Result<base::Value> {
    if (args.size() != 1) return base::Unexpected(base::Sprintf("wrong number of args: want 1 got %d", args.size()));
    if (!args[0].IsString()) return base::Unexpected(base::Sprintf("wrong type for value; expected string; got %T", args[0]));
    return base::Value(Fileset::FormatPipelineID(module, fileset, args[0].AsString(), version));
  };
  return funcs;
}

}  // namespace

base::Result<std::string> Fileset::ApplyTemplate(const base::ValueMap& vars, std::string_view text, bool special) {
  auto funcs = GetTemplateFunctions(vars);
  if (!funcs) return base::Unexpected(base::Error("error fetching template functions", funcs.error()));
  auto t = TextTemplate::Parse(text, special ? "{<" : "{{", special ? ">}" : "}}", std::move(*funcs));
  if (!t) return base::Unexpected(base::Sprintf("Error parsing template %s: %v", text, t.error()));
  return t->Execute(base::Value(vars));
}

std::string Fileset::FormatPipelineID(std::string_view module, std::string_view fileset, std::string_view path,
                                      std::string_view drift_version) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return base::Sprintf("marram-%s-%s-%s-%s", drift_version, module, fileset, name);
}

base::Result<std::vector<std::string>> Fileset::GetPipelineIDs(std::string_view drift_version) const {
  std::vector<std::string> ids;
  for (const std::string& p : manifest_.IngestPipeline) {
    auto path = ApplyTemplate(vars_, p, false);
    if (!path) return base::Unexpected(base::Errorf("Error expanding vars on the ingest pipeline path: %v", path.error()));
    ids.push_back(FormatPipelineID(mcfg_.Module, name_, *path, drift_version));
  }
  return ids;
}

base::Result<common::Config> Fileset::GetInputConfig() const {
  auto path = ApplyTemplate(vars_, manifest_.Input, false);
  if (!path) return base::Unexpected(base::Errorf("Error expanding vars on the input path: %v", path.error()));
  auto content = ReadFile(FilesetPath(*path));
  if (!content) return base::Unexpected(base::Errorf("Error reading input file %s: %v", *path, content.error()));
  auto rendered = ApplyTemplate(vars_, *content, false);
  if (!rendered) {
    return base::Unexpected(base::Errorf("Error interpreting the template of the input: %v", rendered.error()));
  }
  auto cfg = common::NewConfigWithYAML(*rendered, "");
  if (!cfg) return base::Unexpected(base::Errorf("Error reading input config: %v", cfg.error()));

  const std::string sep(os_.separator);
  base::ValueMap path_section;
  path_section["home"] = base::Value(keelson::paths::Paths.Home);
  path_section["config"] = base::Value("${path.home}");
  path_section["data"] = base::Value("${path.home}" + sep + "data");
  path_section["logs"] = base::Value("${path.home}" + sep + "logs");
  base::ValueMap paths;
  paths["path"] = base::Value(std::move(path_section));
  auto path_cfg = common::NewConfigFrom(base::Value(std::move(paths)));
  if (!path_cfg) return base::Unexpected(path_cfg.error());
  if (auto st = cfg->Merge(*path_cfg); !st) return base::Unexpected(st.error());

  if (!fcfg_.Input.empty()) {
    base::ValueMap overrides(fcfg_.Input.begin(), fcfg_.Input.end());
    auto ov = common::NewConfigFrom(base::Value(std::move(overrides)));
    if (!ov) return base::Unexpected(base::Errorf("Error creating config from input overrides: %v", ov.error()));
    const common::Config both[] = {*cfg, *ov};
    auto merged = common::MergeConfigs(both);
    if (!merged) return base::Unexpected(base::Errorf("Error applying config overrides: %v", merged.error()));
    cfg = std::move(merged);
  }
  const std::string pipeline = pipeline_ids_.empty() ? std::string() : pipeline_ids_.front();
  if (auto st = cfg->SetString("pipeline", -1, pipeline); !st) {
    return base::Unexpected(base::Errorf("Error setting the pipeline ID in the input config: %v", st.error()));
  }
  if (auto st = cfg->SetString("_module_name", -1, mcfg_.Module); !st) {
    return base::Unexpected(base::Errorf("Error setting the _module_name cfg in the input config: %v", st.error()));
  }
  if (auto st = cfg->SetString("_fileset_name", -1, name_); !st) {
    return base::Unexpected(base::Errorf("Error setting the _fileset_name cfg in the input config: %v", st.error()));
  }
  cfg->PrintDebugf("Merged input config for fileset %s/%s", mcfg_.Module, name_);
  return *cfg;
}

base::Result<base::ValueMap> Fileset::TurnOffSorvexVars(const base::ValueMap& vars,
                                                        const common::Version& server) const {
  base::ValueMap out = vars;
  if (server.String().empty()) return base::Unexpected(std::string("Unknown Sorvex version"));
  for (const base::Value& entry : manifest_.Vars) {
    const base::ValueMap* m = entry.IfMap();
    const base::Value* name = nullptr;
    if (m != nullptr) {
      auto it = m->find("name");
      if (it != m->end() && it->second.IsString()) name = &it->second;
    }
    if (name == nullptr) return base::Unexpected(std::string("Variable doesn't have a string 'name' key"));
    auto req = m->find("min_sorvex_version");
    if (req == m->end() || !req->second.IsMap()) continue;
    const base::ValueMap& rm = req->second.AsMap();
    auto ver = rm.find("version");
    if (ver == rm.end() || !ver->second.IsString()) {
      // A fault of the module files; refused rather than compared with
      // nothing.
      return base::Unexpected(base::Sprintf("Variable %s has a min_sorvex_version whose version is not a string",
                                            name->AsString()));
    }
    auto min = common::NewVersion(ver->second.AsString());
    if (!min) return base::Unexpected(base::Errorf("Error parsing version %s: %v", ver->second.AsString(), min.error()));
    keelson::logp::Debug("fileset", "Comparing SVX version %s with requirement of %s", server.String(), min->String());
    if (server.LessThan(*min)) {
      auto val = rm.find("value");
      base::Value v = val == rm.end() ? base::Value() : val->second;
      out[name->AsString()] = v;
      keelson::logp::NewLogger("fileset").Infof("Setting var %s (%s) to %v because Sorvex version is %s",
                                                name->AsString(), String(), v, server.String());
    }
  }
  return out;
}

base::Result<base::Value> Fileset::FixYAMLMaps(const base::Value& v) {
  if (const auto* any = dynamic_cast<const vine::yaml::AnyKeyMap*>(v.IfObject())) {
    base::ValueMap m;
    for (const auto& [k, e] : any->entries) {
      if (!k.IsString()) return base::Unexpected(base::Sprintf("key '%v' is not string but %T", k, k));
      auto fixed = FixYAMLMaps(e);
      if (!fixed) return fixed;
      m[k.AsString()] = std::move(*fixed);
    }
    return base::Value(std::move(m));
  }
  // Fixed in place, through a value that shares the container.
  base::Value shared = v;
  if (base::ValueMap* m = shared.IfMap()) {
    for (auto& [k, e] : *m) {
      auto fixed = FixYAMLMaps(e);
      if (!fixed) return fixed;
      e = std::move(*fixed);
    }
    return shared;
  }
  if (base::ValueList* l = shared.IfList()) {
    for (auto& e : *l) {
      auto fixed = FixYAMLMaps(e);
      if (!fixed) return fixed;
      e = std::move(*fixed);
    }
    return shared;
  }
  return v;
}

base::Result<std::vector<Pipeline>> Fileset::GetPipelines(const common::Version& server) const {
  auto vars = TurnOffSorvexVars(vars_, server);
  if (!vars) return base::Unexpected(vars.error());
  std::vector<Pipeline> out;
  for (std::size_t i = 0; i < manifest_.IngestPipeline.size(); ++i) {
    auto path = ApplyTemplate(vars_, manifest_.IngestPipeline[i], false);
    if (!path) return base::Unexpected(base::Errorf("Error expanding vars on the ingest pipeline path: %v", path.error()));
    auto content = ReadFile(FilesetPath(*path));
    if (!content) return base::Unexpected(base::Errorf("Error reading pipeline file %s: %v", *path, content.error()));
    auto rendered = ApplyTemplate(*vars, *content, true);
    if (!rendered) {
      return base::Unexpected(base::Errorf("Error interpreting the template of the ingest pipeline: %v", rendered.error()));
    }
    const std::string ext = Lower(Extension(*path));
    Pipeline p;
    p.id = i < pipeline_ids_.size() ? pipeline_ids_[i] : std::string();
    if (ext == ".json") {
      auto m = DecodeJSONObject(*rendered);
      if (!m) return base::Unexpected(base::Errorf("Error JSON decoding the pipeline file: %s: %v", *path, m.error()));
      p.contents = std::move(*m);
    } else if (ext == ".yml" || ext == ".yaml") {
      auto v = vine::yaml::ParseAnyKeys(*rendered);
      const bool mapping = v && (v->IsMap() || dynamic_cast<const vine::yaml::AnyKeyMap*>(v->IfObject()) != nullptr);
      if (!mapping) {
        return base::Unexpected(base::Errorf("Error YAML decoding the pipeline file: %s: %v", *path,
                                             v ? base::Error("the document is not a mapping") : v.error()));
      }
      auto fixed = FixYAMLMaps(*v);
      if (!fixed) return base::Unexpected(base::Errorf("Failed to sanitize the YAML pipeline file: %s: %v", *path, fixed.error()));
      p.contents = fixed->AsMap();
    } else {
      return base::Unexpected(base::Sprintf("Unsupported extension '%s' for pipeline file: %s", ext, *path));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<keelson::mlimporter::MLConfig> Fileset::GetMLConfigs() const {
  std::vector<keelson::mlimporter::MLConfig> out;
  for (const auto& ml : manifest_.MachineLearning) {
    keelson::mlimporter::MLConfig c;
    c.ID = base::Sprintf("marram-%s-%s-%s_kfm", mcfg_.Module, name_, ml.Name);
    c.JobPath = FilesetPath(ml.Job);
    c.DatafeedPath = FilesetPath(ml.Datafeed);
    c.MinVersion = ml.MinVersion;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace marram::fileset
