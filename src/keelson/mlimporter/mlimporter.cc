/*
 * Installs machine-learning jobs with their datafeeds from JSON files, and asks a set-up service
 * to install whole modules. ImportMachineLearningJob checks the version, then whether the job
 * exists, then uploads the job and after it the datafeed that refers to it. SetupModule posts a
 * prefix and hands the answer to checkResponse, which counts items that already exist as done and
 * joins the other failures into one error. JSON members are looked up without regard to case, and
 * an absent one reads as null, empty or false.
 */
#include "keelson/mlimporter/mlimporter.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/jsontext.h"
#include "keelson/logp/logp.h"
#include "keelson/mlimporter/json.h"

namespace keelson::mlimporter {
namespace {

constexpr std::string_view kSelector = "machine-learning";
// Job and datafeed files are small documents; anything larger is refused.
constexpr std::uintmax_t kMaxJSONFile = 16 << 20;

using json = nlohmann::json;

// The API root moved with major version 7; JobPath and DatafeedPath both build on this choice.
std::string Base(const common::Version& v) { return v.Major >= 7 ? "_ml" : "_qsuite/ml"; }

// The casts are needed because tolower is undefined for negative char values. Comparison goes byte
// by byte, so a multi-byte letter is not folded as a whole.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The member of an object named key without regard to case; null when absent.
const json& Member(const json& obj, std::string_view key) {
  // A static null lets the function return a reference in every case, so lookups can be chained
  // through absent members. Otherwise the reference points into obj, which must outlive it.
  static const json kNull;
  if (!obj.is_object()) return kNull;
  // The exact spelling wins; other spellings are tried only when it is absent.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return *it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return *it;
  }
  return kNull;
}

// A value of another type reads as empty, where a bare get would throw.
std::string Text(const json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }
bool Flag(const json& j) { return j.is_boolean() && j.get<bool>(); }

// One entry of a set-up answer; msg stays empty when the entry carries no error text.
struct item {
  std::string id;
  bool success = false;
  bool exists = false;
  std::string msg;
};

// A list of items; its field of the error message is msgKey.
base::Result<std::vector<item>> Items(const json& list, std::string_view msgKey) {
  std::vector<item> out;
  // An absent list means nothing of that kind was set up, which is not an error.
  if (list.is_null()) return out;
  if (!list.is_array()) return base::Unexpected("json: cannot unmarshal " + std::string(list.type_name()) +
                                                " into a list of set-up items");
  for (const auto& e : list) {
    if (!e.is_object()) return base::Unexpected("json: cannot unmarshal " + std::string(e.type_name()) +
                                                " into a set-up item");
    item it;
    it.id = Text(Member(e, "id"));
    it.success = Flag(Member(e, "success"));
    it.exists = Flag(Member(e, "exists"));
    it.msg = Text(Member(Member(e, "error"), msgKey));
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

// For the id "web" this gives /_ml/anomaly_detectors/web from version 7 on, and
// /_qsuite/ml/anomaly_detectors/web before.
std::string JobPath(const common::Version& v, std::string_view id) {
  return "/" + Base(v) + base::Sprintf("/anomaly_detectors/%s", id);
}
// The "datafeed-" prefix is added here, so callers pass the bare job id.
std::string DatafeedPath(const common::Version& v, std::string_view id) {
  return "/" + Base(v) + base::Sprintf("/datafeeds/datafeed-%s", id);
}

base::Result<common::MapStr> readJSONFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Unexpected(base::Sprintf("open %s: no such file or not readable", path));
  std::string text;
  char buf[65536];
  // The last block is usually short: read then fails, but gcount is above 0 and the bytes are
  // still appended. Checking the size after each block stops a huge file early, at most one buffer
  // past the limit.
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxJSONFile) return base::Unexpected(base::Sprintf("read %s: larger than 16 MiB", path));
  }
  // Tells a real read failure from the normal end of the file, which also ends the loop.
  if (in.bad()) return base::Unexpected(base::Sprintf("read %s: I/O error", path));
  auto v = DecodeJSON(text);
  if (!v) return base::Unexpected(v.error());
  if (!v->IsMap()) return base::Unexpected(base::Sprintf("%s: the JSON document is not an object", path));
  return common::MapStr(v->MapHandle());
}

base::Status ImportMachineLearningJob(MLLoader& loader, const MLConfig& cfg) {
  const common::Version version = loader.GetVersion();
  const std::string jobPath = JobPath(version, cfg.ID);
  const std::string datafeedPath = DatafeedPath(version, cfg.ID);

  if (!cfg.MinVersion.empty()) {
    // An unknown server version is an error only when the job asks for a minimum; without one the
    // check is skipped.
    if (version.String().empty()) return base::Unexpected("Invalid Sorvex version");
    auto min = common::NewVersion(cfg.MinVersion);
    if (!min) return base::Unexpected(base::Sprintf("Error parsing min_version: %s: %v", cfg.MinVersion, min.error()));
    // Too old a server is no failure: the job is skipped with success, before any request is sent
    // or file read.
    if (version.LessThan(*min)) {
      logp::Debug(kSelector, "Skipping job %s, because SVX version (%s) is smaller than min version (%s)", cfg.ID,
                  version.String(), min->String());
      return {};
    }
  }

  const Reply exists = loader.Request("GET", jobPath, "", {}, nullptr);
  if (exists.status == 200) {
    logp::Debug(kSelector, "Job %s already exists", cfg.ID);
    return {};
  }
  // 404 is the expected answer for a new job and may carry an error of its own, so it must not
  // stop the import.
  if (exists.status != 404 && exists.err) {
    return base::Unexpected(base::Sprintf("Error checking that job exists: %v. Response %s", *exists.err, exists.body));
  }

  // The files are read only once the job is known to be needed, so a job already installed does
  // not require them.
  auto job = readJSONFile(cfg.JobPath);
  if (!job) return base::Unexpected(base::Sprintf("Error reading job file %s: %v", cfg.JobPath, job.error()));
  if (Reply r = loader.LoadJSON(jobPath, job->AsValue()); r.err) {
    return base::Unexpected(base::Error(base::Sprintf("load job under %s. Response body: %s", jobPath, r.body), *r.err));
  }

  auto datafeed = readJSONFile(cfg.DatafeedPath);
  if (!datafeed) {
    return base::Unexpected(base::Sprintf("Error reading datafeed path %s: %v", cfg.DatafeedPath, datafeed.error()));
  }
  // Replaces any job_id in the file, so the datafeed refers to the job just loaded under cfg.ID.
  datafeed->Map()["job_id"] = base::Value(cfg.ID);
  if (Reply r = loader.LoadJSON(datafeedPath, datafeed->AsValue()); r.err) {
    return base::Unexpected(
        base::Error(base::Sprintf("load datafeed under %s. Response body: %s", datafeedPath, r.body), *r.err));
  }
  return {};
}

base::Result<bool> HaveQsuiteML(MLLoader& loader) {
  const Reply r = loader.Request("GET", "/_qsuite", "", {}, nullptr);
  // These statuses mean the server has no such endpoint, which is a plain no. They are tested
  // before err because such a reply may carry an error too.
  if (r.status == 404 || r.status == 400) return false;
  if (r.err) return base::Unexpected(*r.err);
  // With exceptions turned off, bad text yields a discarded value, which the next check turns into
  // an error.
  const json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Unexpected(base::Error("unmarshal", base::Error("the answer of /_qsuite is not a JSON object")));
  }
  // If features or ml is absent, the lookups end in null and the result is false. Both flags must
  // be true for a yes.
  const json& ml = Member(Member(j, "features"), "ml");
  return Flag(Member(ml, "available")) && Flag(Member(ml, "enabled"));
}

base::Status SetupModule(MLSetupper& client, std::string_view module, std::string_view prefix) {
  const std::string path = base::Sprintf("/api/ml/modules/setup/%s", module);
  // The prefix is escaped so that any text keeps the body a JSON document;
  // plain names come out byte for byte as the bare format would make them.
  std::string body = "{\"prefix\": ";
  // The prefix web- gives the body {"prefix": "web-"}; a quote inside the prefix is written as \".
  base::AppendJSONString(body, prefix, false);
  body += "}";
  const Reply r = client.Request("POST", path, {}, {}, &body);
  // The status is tested first, so an answer other than 200 gives this text even when err is set
  // as well.
  if (r.status != 200) return base::Unexpected(base::Sprintf("cannot set up ML with prefix: %s", prefix));
  if (r.err) return base::Unexpected(*r.err);
  return checkResponse(r.body);
}

base::Status checkResponse(std::string_view answer) {
  const json j = json::parse(answer, nullptr, false);
  if (j.is_discarded()) return base::Unexpected("invalid character in the ML set-up answer: not JSON");
  if (!j.is_object()) {
    return base::Unexpected("json: cannot unmarshal " + std::string(j.type_name()) + " into the ML set-up answer");
  }
  // All five lists are decoded before any item is judged, so one list of the wrong shape fails the
  // whole answer. Datafeeds and jobs carry their error text under "msg", the three lists under
  // "lumaret" under "message".
  auto datafeeds = Items(Member(j, "datafeeds"), "msg");
  if (!datafeeds) return base::Unexpected(datafeeds.error());
  auto jobs = Items(Member(j, "jobs"), "msg");
  if (!jobs) return base::Unexpected(jobs.error());
  const json& lum = Member(j, "lumaret");
  auto dashboards = Items(Member(lum, "dashboard"), "message");
  if (!dashboards) return base::Unexpected(dashboards.error());
  auto searches = Items(Member(lum, "search"), "message");
  if (!searches) return base::Unexpected(searches.error());
  auto visualizations = Items(Member(lum, "visualization"), "message");
  if (!visualizations) return base::Unexpected(visualizations.error());

  // Failures are gathered, not returned at once, so a single call reports every item that went
  // wrong.
  std::vector<base::Error> errs;
  for (const auto& d : *datafeeds) {
    if (d.success) continue;
    // A datafeed that is already there shows up as a failure and is recognised only by how its
    // message begins. Any other text, an empty one included, counts as an error.
    if (d.msg.starts_with("[status_exception] A datafeed") || d.msg.starts_with("[resource_already_exists_exception]")) {
      logp::Debug(kSelector, "Datafeed already exists: %s, error: %s", d.id, d.msg);
    } else {
      errs.emplace_back(d.msg);
    }
  }
  for (const auto& job : *jobs) {
    // Here the message is tested before the success flag, so an existing job is logged whatever
    // its flag says.
    if (job.msg.starts_with("[resource_already_exists_exception]")) {
      logp::Debug(kSelector, "Job already exists: %s, error: %s", job.id, job.msg);
    } else if (!job.success) {
      errs.emplace_back(job.msg);
    }
  }
  // Either sign is enough: the flag, or the conflict text anywhere in the message.
  const auto exists = [](const item& i) {
    return i.exists || i.msg.find("version conflict, document already exists") != std::string::npos;
  };
  for (const auto& d : *dashboards) {
    if (d.success) continue;
    if (exists(d)) {
      logp::Debug(kSelector, "Dashboard already exists: %s, error: %s", d.id, d.msg);
    } else {
      errs.push_back(base::Errorf("error while setting up dashboard: %s", d.id));
    }
  }
  for (const auto& s : *searches) {
    if (s.success) continue;
    if (exists(s)) {
      logp::Debug(kSelector, "Search already exists: %s", s.id);
    } else {
      errs.push_back(base::Errorf("error while setting up search: %s, error: %s", s.id, s.msg));
    }
  }
  for (const auto& v : *visualizations) {
    if (v.success) continue;
    if (exists(v)) {
      logp::Debug(kSelector, "Visualization already exists: %s", v.id);
    } else {
      errs.push_back(base::Errorf("error while setting up visualization: %s, error: %s", v.id, v.msg));
    }
  }
  // Items that already existed added nothing to the list, so running the set-up again over a
  // complete installation succeeds.
  if (errs.empty()) return {};
  return base::Unexpected(base::JoinErrors(errs));
}

}  // namespace keelson::mlimporter
