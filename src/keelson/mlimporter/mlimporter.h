#pragma once

// Machine-learning jobs into a search server: availability, one job and its
// datafeed from their JSON files, and the dashboards application's set-up of
// a prepared module under an id prefix.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/version.h"
#include "keelson/mlimporter/mlconfig.h"

namespace keelson::mlimporter {

// The answer of one request: the status (0 when none came), the body and
// the failure, which may come with a status and a body.
struct Reply {
  int status = 0;
  std::string body;
  std::optional<base::Error> err;
};

// What the search-server client offers the importer and the pipeline loader.
class MLLoader {
 public:
  virtual ~MLLoader() = default;
  virtual common::Version GetVersion() = 0;
  // A PUT of body to path; the answer body comes back with the error too.
  virtual Reply LoadJSON(std::string_view path, const base::Value& body) = 0;
  virtual Reply Request(std::string_view method, std::string_view path, std::string_view pipeline,
                        const std::map<std::string, std::string>& params, const base::Value* body) = 0;
};

using Values = std::map<std::string, std::vector<std::string>>;

// What the dashboards client offers the set-up.
class MLSetupper {
 public:
  virtual ~MLSetupper() = default;
  virtual common::Version GetVersion() const = 0;
  virtual Reply Request(std::string_view method, std::string_view path, const Values& params, const Values& headers,
                        const std::string* body) = 0;
};

// A JSON object file.
base::Result<common::MapStr> readJSONFile(const std::string& path);

base::Status ImportMachineLearningJob(MLLoader& loader, const MLConfig& cfg);
// Available and enabled; 400 and 404 mean not available.
base::Result<bool> HaveQsuiteML(MLLoader& loader);
base::Status SetupModule(MLSetupper& client, std::string_view module, std::string_view prefix);
base::Status checkResponse(std::string_view answer);

// The job and datafeed paths for a server version.
std::string JobPath(const common::Version& v, std::string_view id);
std::string DatafeedPath(const common::Version& v, std::string_view id);

}  // namespace keelson::mlimporter
