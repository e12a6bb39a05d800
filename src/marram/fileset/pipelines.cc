/*
 * Puts the ingest pipelines and machine-learning jobs of a registry's filesets into a Sorvex
 * server. For each fileset, LoadPipelines checks that the server's nodes have the needed
 * processors, gets the pipelines rendered for the server's version, then adapts and writes them
 * one by one; if one fails, those recorded as loaded for that fileset are deleted again. A failed
 * write goes through interpretError, which turns known replies into advice. LoadML and SetupML
 * both ask first whether Q-Suite machine learning is available, and end with a warning and success
 * if it isn't.
 */
#include "marram/fileset/pipelines.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "marram/fileset/registry.h"

namespace marram::fileset {
namespace {

namespace common = keelson::common;
namespace logp = keelson::logp;
namespace mlimporter = keelson::mlimporter;
using json = nlohmann::json;

constexpr std::string_view kSelector = "modules";

// Like the two below, built on the first call and kept until the program ends, so the returned
// reference stays valid and nothing depends on the initialisation order of other source files.
const common::Version& MultiplePipelinesVersion() {
  static const common::Version v = common::MustNewVersion("6.5.0");
  return v;
}
const common::Version& KFMVersion() {
  static const common::Version v = common::MustNewVersion("6.7.0");
  return v;
}
const common::Version& NoAdaptionVersion() {
  static const common::Version v = common::MustNewVersion("7.0.0");
  return v;
}

std::string PipelinePath(std::string_view id) { return "/_ingest/pipeline/" + std::string(id); }

// The kind of a value as an error text names it.
std::string KindName(const base::Value& v) {
  if (v.IsNull()) return "<nil>";
  if (v.IsMap()) return "map[string]interface {}";
  if (v.IsString()) return "string";
  if (v.IfBool() != nullptr) return "bool";
  if (v.IfInt() != nullptr) return "int64";
  if (v.IfUint() != nullptr) return "uint64";
  if (v.IfFloat() != nullptr) return "float64";
  // Reached by kinds without a test above, such as a list; setKFMProcessors asks for a name only
  // after IfList has failed.
  return "object";
}

// Yields empty text for a null or other non-string value, where get<std::string> would throw.
// Callers can thus compare fields of a server reply without checking their kind first.
std::string Text(const json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

}  // namespace

std::string MultiplePipelineUnsupportedError::Text() const {
  return base::Sprintf(
      "the %s/%s fileset has multiple pipelines, which are only supported with Sorvex >= %s. Currently running with "
      "Sorvex version %s",
      module, fileset, minSVXVersionRequired.String(), svxVersion.String());
}

// Edits contents in place, so it must run before the pipeline is sent. Servers from 7.0.0 on need
// no change. At 6.8.0, user_agent options {field: agent} become {field: agent, kfm: true}, and a
// kfm already there is overwritten. A pipeline without processors is fine, but a processors value
// that isn't a list is an error.
base::Status setKFMProcessors(const common::Version& version, const std::string& id, base::ValueMap& contents) {
  if (!version.LessThan(NoAdaptionVersion())) return {};
  const auto it = contents.find("processors");
  if (it == contents.end()) return {};
  base::ValueList* processors = it->second.IfList();
  if (processors == nullptr) {
    return base::Unexpected(base::Sprintf("'processors' in pipeline '%s' expected to be a list, found %s", id,
                                          KindName(it->second)));
  }
  for (auto& p : *processors) {
    base::ValueMap* processor = p.IfMap();
    if (processor == nullptr) continue;
    const auto ua = processor->find("user_agent");
    if (ua == processor->end()) continue;
    base::ValueMap* options = ua->second.IfMap();
    if (options == nullptr) continue;
    // Tested inside the loop so that a server older than 6.7.0 is refused just for pipelines that
    // use user_agent. The version is the same for every entry, so this return comes before any
    // entry has been changed.
    if (version.LessThan(KFMVersion())) {
      return base::Unexpected(base::Sprintf(
          "user_agent processor requires option 'kfm: true', but Sorvex %v does not support this option (Sorvex %v "
          "or newer is required)",
          version.String(), KFMVersion().String()));
    }
    const auto field = options->find("field");
    logp::Debug(kSelector, "Setting 'kfm: true' option in user_agent processor for field '%v' in pipeline '%s'",
                field == options->end() ? base::Value() : field->second, id);
    (*options)["kfm"] = base::Value(true);
  }
  return {};
}

// The result tells whether this call wrote the pipeline: true after a write, false when it was
// found present and left alone. LoadPipelines needs the difference to know what to roll back. With
// overwrite set, the server isn't asked first.
base::Result<bool> loadPipelineReporting(PipelineLoader& loader, const std::string& id, base::ValueMap& contents,
                                         bool overwrite) {
  const std::string path = PipelinePath(id);
  if (!overwrite) {
    const mlimporter::Reply r = loader.Request("GET", path, "", {}, nullptr);
    // Any status other than 200, such as 404, goes on to the write, whose own error is then the
    // one reported.
    if (r.status == 200) {
      logp::Debug(kSelector, "Pipeline %s already loaded", id);
      return false;
    }
  }
  if (auto st = setKFMProcessors(loader.GetVersion(), id, contents); !st) {
    return base::Unexpected(base::Sprintf("failed to adapt pipeline for KFM compatibility: %v", st.error()));
  }
  const mlimporter::Reply r = loader.LoadJSON(path, base::Value(contents));
  if (r.err) return base::Unexpected(interpretError(*r.err, r.body));
  logp::Info("Sorvex pipeline with ID '%s' loaded", id);
  return true;
}

// For callers that don't need to know whether the pipeline was written or already there.
base::Status loadPipeline(PipelineLoader& loader, const std::string& id, base::ValueMap& contents, bool overwrite) {
  auto r = loadPipelineReporting(loader, id, contents, overwrite);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Status deletePipeline(PipelineLoader& loader, const std::string& id) {
  const mlimporter::Reply r = loader.Request("DELETE", PipelinePath(id), "", {}, nullptr);
  if (r.err) return base::Unexpected(*r.err);
  return {};
}

// Sorts the reply by shape. An object whose error is absent, null or an object with a usable
// root_cause is searched for known causes. A reply such as {"error": "text"} is taken as a server
// before 5.0. Anything else, including {"error": ""} or a body that isn't JSON, is reported as
// undecodable together with loadError.
base::Error interpretError(const base::Error& loadError, std::string_view body) {
  // With exceptions turned off, a malformed body gives a discarded value, for which is_object is
  // false, so it falls through to the undecodable case.
  const json j = json::parse(body, nullptr, false);
  // The object form: {"error": {"root_cause": [...]}}.
  const json* rootCause = nullptr;
  bool objectForm = j.is_object();
  if (objectForm) {
    const auto e = j.find("error");
    if (e != j.end() && !e->is_null()) {
      if (!e->is_object()) {
        objectForm = false;
      } else if (const auto rc = e->find("root_cause"); rc != e->end() && !rc->is_null()) {
        if (rc->is_array()) {
          rootCause = &*rc;
        } else {
          objectForm = false;
        }
      }
    }
  }
  if (!objectForm) {
    // contains must come first: operator[] on a const json requires that the key exists.
    const bool textForm = j.is_object() && j.contains("error") && j["error"].is_string();
    if (textForm && !j["error"].get<std::string>().empty()) {
      return base::Errorf(
          "The Marram modules require Sorvex >= 5.0. This is the response I got from Sorvex: %s", body);
    }
    return base::Errorf("couldn't load pipeline: %v. Additionally, error decoding response body: %s", loadError,
                        body);
  }
  if (rootCause != nullptr && !rootCause->empty() && rootCause->front().is_object()) {
    const json& first = rootCause->front();
    const std::string type = Text(first.value("type", json()));
    const std::string reason = Text(first.value("reason", json()));
    std::string processorType;
    if (const auto h = first.find("header"); h != first.end() && h->is_object()) {
      processorType = Text(h->value("processor_type", json()));
    }
    // For example, a root cause whose header names processor_type geoip gives a message asking for
    // a plugin that provides geoip. Without that header field there is nothing to name, and the
    // general error at the end is used.
    if (type == "parse_exception" && reason.starts_with("No processor type exists with name") &&
        !processorType.empty()) {
      return base::Errorf(
          "This module requires an Sorvex plugin that provides the %s processor. Please visit the Sorvex "
          "documentation for instructions on how to install this plugin. Response body: %s",
          processorType, body);
    }
    // The server took _ingest, the first part of the pipeline path, for an index name, which means
    // it has no ingest endpoint.
    if (type == "invalid_index_name_exception" && Text(first.value("index", json())) == "_ingest") {
      return base::Errorf(
          "The Ingest Node functionality seems to be missing from Sorvex. The Marram modules require Sorvex >= 5.0. "
          "This is the response I got from Sorvex: %s",
          body);
    }
  }
  return base::Errorf("couldn't load pipeline: %v. Response body: %s", loadError, body);
}

// A processor counts as missing if even one node lacks it: with geoip on node a but not on node b,
// its plugin is reported. A reply that lists no nodes reports nothing missing.
base::Status checkAvailableProcessors(PipelineLoader& loader, const std::vector<ProcessorRequirement>& required) {
  const mlimporter::Reply r = loader.Request("GET", "/_nodes/ingest", "", {}, nullptr);
  if (r.status > 299) {
    return base::Unexpected(
        base::Sprintf("Error querying _nodes/ingest. Status: %d. Response body: %s", r.status, r.body));
  }
  if (r.err) return base::Unexpected(base::Sprintf("Error querying _nodes/ingest: %v", *r.err));
  const json j = json::parse(r.body, nullptr, false);
  const bool shaped = j.is_object() && (!j.contains("nodes") || j["nodes"].is_object() || j["nodes"].is_null());
  if (!shaped) {
    return base::Unexpected(base::Sprintf("Error unmarshaling json when querying _nodes/ingest. Body: %s", r.body));
  }
  std::vector<std::vector<std::string>> nodes;
  if (j.contains("nodes") && j["nodes"].is_object()) {
    for (const auto& [id, node] : j["nodes"].items()) {
      std::vector<std::string> types;
      if (node.is_object() && node.contains("ingest") && node["ingest"].is_object()) {
        // value returns a copy; binding it to a const reference keeps that temporary alive to the
        // end of the block.
        const json& procs = node["ingest"].value("processors", json::array());
        if (procs.is_array()) {
          for (const auto& p : procs) {
            if (p.is_object()) types.push_back(Text(p.value("type", json())));
          }
        }
      }
      // Added even when the node has no ingest section: its empty list then makes every required
      // processor missing.
      nodes.push_back(std::move(types));
    }
  }
  std::vector<const ProcessorRequirement*> missing;
  for (const auto& req : required) {
    for (const auto& types : nodes) {
      if (std::find(types.begin(), types.end(), req.Name) == types.end()) {
        missing.push_back(&req);
        // One node is enough; going on would list the same plugin again for each further node that
        // lacks it.
        break;
      }
    }
  }
  if (missing.empty()) return {};
  std::string plugins;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) plugins += ", ";
    plugins += missing[i]->Plugin;
  }
  std::string text = base::Sprintf(
      "This module requires the following Sorvex plugins: %s. You can install them by running the following commands "
      "on all the Sorvex nodes:",
      plugins);
  for (const auto* m : missing) text += base::Sprintf("\n    sudo bin/sorvex-plugin install %s", m->Plugin);
  return base::Unexpected(text);
}

// Stops at the first fileset that fails. Rollback covers that fileset alone, since loaded is new
// in each pass, so pipelines of filesets handled earlier stay on the server.
base::Status ModuleRegistry::LoadPipelines(mlimporter::MLLoader& loader, bool overwrite) const {
  for (const auto& [module, filesets] : registry_) {
    for (const auto& [name, fs] : filesets) {
      const auto required = fs->GetRequiredProcessors();
      std::string names;
      for (const auto& r : required) names += (names.empty() ? "" : ", ") + r.Name + " (" + r.Plugin + ")";
      logp::Debug(kSelector, "Required processors: [%s]", names);
      if (!required.empty()) {
        if (auto st = checkAvailableProcessors(loader, required); !st) {
          return base::Unexpected(
              base::Sprintf("Error loading pipeline for fileset %s/%s: %v", module, name, st.error()));
        }
      }
      const common::Version version = loader.GetVersion();
      auto pipelines = fs->GetPipelines(version);
      if (!pipelines) {
        return base::Unexpected(
            base::Sprintf("Error getting pipeline for fileset %s/%s: %v", module, name, pipelines.error()));
      }
      // Checked before any write, so a refusal leaves nothing to undo: two pipelines are refused
      // at 6.4.0 and accepted at 6.5.0. The detail carries the same facts as the text, for callers
      // that need the values.
      if (pipelines->size() > 1 && version.LessThan(MultiplePipelinesVersion())) {
        MultiplePipelineUnsupportedError detail{module, name, version, MultiplePipelinesVersion()};
        return base::Unexpected(base::Error(detail.Text()).WithDetail(detail));
      }
      // Only what this call put in is rolled back: a pipeline found present
      // may belong to someone else.
      std::vector<std::string> loaded;
      std::optional<base::Error> failure;
      // Taken by reference because loading may alter the contents in place.
      for (auto& p : *pipelines) {
        auto r = loadPipelineReporting(loader, p.id, p.contents, overwrite);
        if (!r) {
          failure = base::Errorf("Error loading pipeline for fileset %s/%s: %v", module, name, r.error());
          break;
        }
        if (*r) loaded.push_back(p.id);
      }
      if (failure) {
        // The load error comes first, followed by those of failed deletions; one failed deletion
        // doesn't stop the others.
        std::vector<base::Error> errs{*failure};
        for (const auto& id : loaded) {
          if (auto st = deletePipeline(loader, id); !st) errs.push_back(st.error());
        }
        return base::Unexpected(base::JoinErrors(errs));
      }
    }
  }
  return {};
}

// Ends at the first job that can't be imported; jobs imported before it are not removed.
base::Status ModuleRegistry::LoadML(mlimporter::MLLoader& loader) const {
  auto have = mlimporter::HaveQsuiteML(loader);
  if (!have) return base::Unexpected(base::Sprintf("error checking if qsuite is available: %v", have.error()));
  if (!*have) {
    logp::Warn("Q-Suite Machine Learning is not enabled");
    return {};
  }
  for (const auto& [module, filesets] : registry_) {
    for (const auto& [name, fs] : filesets) {
      for (const auto& cfg : fs->GetMLConfigs()) {
        if (auto st = mlimporter::ImportMachineLearningJob(loader, cfg); !st) {
          return base::Unexpected(base::Sprintf("error loading ML config from %s/%s: %v", module, name, st.error()));
        }
      }
    }
  }
  return {};
}

// An empty registry means every module in AvailableMLModules is set up; otherwise just those that
// are also in the registry with at least one fileset. The map holds each module once, however many
// filesets it has.
base::Status ModuleRegistry::SetupML(mlimporter::MLLoader& loader, mlimporter::MLSetupper& client) const {
  auto have = mlimporter::HaveQsuiteML(loader);
  if (!have) return base::Unexpected(base::Sprintf("Error checking if qsuite is available: %v", have.error()));
  if (!*have) {
    logp::Warn("Q-Suite Machine Learning is not enabled");
    return {};
  }
  std::map<std::string, std::string> modules;
  if (Empty()) {
    // begin and end come from separate calls, so AvailableMLModules must return a reference to one
    // and the same map.
    modules.insert(AvailableMLModules().begin(), AvailableMLModules().end());
  } else {
    for (const auto& [module, filesets] : registry_) {
      if (filesets.empty()) continue;
      if (auto it = AvailableMLModules().find(module); it != AvailableMLModules().end()) modules.insert(*it);
    }
  }
  for (const auto& [module, fileset] : modules) {
    // An entry nginx with fileset access gives the name nginx_kfm and the prefix
    // "marram-nginx_kfm-access-".
    const std::string setupName = module + "_kfm";
    const std::string prefix = base::Sprintf("marram-%s-%s-", setupName, fileset);
    if (auto st = mlimporter::SetupModule(client, setupName, prefix); !st) {
      return base::Unexpected(base::Sprintf("Error setting up ML for %s: %v", setupName, st.error()));
    }
  }
  return {};
}

}  // namespace marram::fileset
