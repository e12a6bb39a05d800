#pragma once

// The keystore, modules and export commands, and their registration on the
// agent's command tree.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "keelson/cfgfile/glob/glob.h"
#include "keelson/cmd/command.h"
#include "keelson/cmd/instance/instance.h"
#include "keelson/cmd/instance/settings.h"
#include "keelson/cmd/root.h"
#include "keelson/keystore/keystore.h"

namespace keelson::agentcmd {

// The instance's view of the file keystore.
class KeystoreHandle final : public cmd::instance::Keystore {
 public:
  explicit KeystoreHandle(std::shared_ptr<keystore::Keystore> ks) : ks_(std::move(ks)) {}
  const std::shared_ptr<keystore::Keystore>& Get() const { return ks_; }

 private:
  std::shared_ptr<keystore::Keystore> ks_;
};

// Makes every start-up open the file keystore.
void RegisterKeystoreFactory();
// The file keystore of an initialised instance, or null.
std::shared_ptr<keystore::Keystore> KeystoreOf(const cmd::instance::Drift& d);

using ModulesManagerFactory =
    std::function<base::Result<std::unique_ptr<cfgfile::glob::ModulesManager>>(const cmd::instance::Drift&)>;
// A GlobManager over "config.modules.path", which must end in "*.yml".
base::Result<std::unique_ptr<cfgfile::glob::ModulesManager>> BuildModulesManager(const cmd::instance::Drift& d);

std::unique_ptr<cmd::Command> GenKeystoreCmd(const cmd::instance::Settings& settings);
std::unique_ptr<cmd::Command> GenModulesCmd(const std::string& name, const std::string& version,
                                            ModulesManagerFactory factory);
std::unique_ptr<cmd::Command> GenExportCmd(const cmd::instance::Settings& settings);

// Registers the export, keystore and modules commands, the keystore factory
// and the run services' launch hooks; once per process, before the command
// tree is built.
void Register();

}  // namespace keelson::agentcmd
