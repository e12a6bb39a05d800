#pragma once

// The export command's pieces: the effective configuration as YAML and the
// two sinks templates and policies are written to.

#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/config.h"
#include "keelson/idxmgmt/idxmgmt.h"

namespace keelson::agentcmd {

// The raw settings tree with references as written and secret values
// masked (common::Rendering::kExport), as YAML that reads back as the same
// configuration but for its secrets.
base::Result<std::string> ExportConfig(const common::Config& raw);

class StdoutClient final : public idxmgmt::FileClient {
 public:
  StdoutClient(common::Version ver, std::ostream& out) : ver_(std::move(ver)), out_(out) {}
  common::Version GetVersion() const override { return ver_; }
  base::Status Write(std::string_view component, std::string_view name, std::string_view body) override;

 private:
  common::Version ver_;
  std::ostream& out_;
};

// One file per component: <dir>/<component>/<name>.json (directories 0750,
// files 0640).
class DirClient final : public idxmgmt::FileClient {
 public:
  DirClient(common::Version ver, std::string dir) : ver_(std::move(ver)), dir_(std::move(dir)) {}
  common::Version GetVersion() const override { return ver_; }
  base::Status Write(std::string_view component, std::string_view name, std::string_view body) override;

 private:
  common::Version ver_;
  std::string dir_;
};

// The sink for dir (empty: standard output) and the version text (empty:
// agent_version). The errors carry the command's fatal texts.
base::Result<std::shared_ptr<idxmgmt::FileClient>> NewIdxmgmtClient(const std::string& dir, const std::string& version,
                                                                     const std::string& agent_version,
                                                                     std::ostream& out);

}  // namespace keelson::agentcmd
