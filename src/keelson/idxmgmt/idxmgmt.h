#pragma once

// Index management of one running agent. The supporter, built once at
// start-up from setup.ilm, setup.template and migration.6_to_7, names the
// index of every event shipped to a search server (BuildSelector, then
// Select on every event of every client) and makes the managers that set
// a server up: lifecycle policy, index template, write alias. In this
// program set-up only reaches the export commands' file clients.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/drift/info.h"
#include "keelson/idxmgmt/ilm/ilm.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/registry.h"
#include "keelson/tmpl/tmpl.h"

namespace keelson::idxmgmt {

// Where templates and policies go; the lifecycle and template code write
// through the same interface.
using FileClient = ilm::FileClient;

// How a command wants a component loaded.
enum class LoadMode : std::uint8_t { Unset = 0, Disabled = 1, Enabled = 2, Overwrite = 3, Force = 4 };

// "unset", "disabled", ... or "LoadMode(<n>)".
std::string String(LoadMode m);
// Every mode but Disabled; also no mode at all.
bool Enabled(const LoadMode* m);

// Field-definition bytes for the template; absent selects the minimal one.
class Asseter {
 public:
  virtual ~Asseter() = default;
  virtual std::optional<std::string> Fields(std::string_view drift_name) const = 0;
};

// The same bytes whatever the name.
class Assets final : public Asseter {
 public:
  explicit Assets(std::optional<std::string> fields) : fields_(std::move(fields)) {}
  std::optional<std::string> Fields(std::string_view) const override { return fields_; }

 private:
  std::optional<std::string> fields_;
};

// A set-up's counterpart: lifecycle operations and template loading.
class ClientHandler : public ilm::ClientHandler, public tmpl::Loader {};

// The export command's handler over its one file or standard-output client.
std::shared_ptr<ClientHandler> NewFileClientHandler(std::shared_ptr<FileClient> client);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Status Setup(LoadMode template_mode, LoadMode ilm_mode) = 0;
  // Whether the combination is recommended, else the warning.
  virtual std::pair<bool, std::string> VerifySetup(LoadMode template_mode, LoadMode ilm_mode) const = 0;
};

class Supporter : public outputs::IndexManager {
 public:
  // The selector an output shares between its clients; Select takes no
  // lock and reads the lifecycle flag with one atomic load.
  base::Result<std::shared_ptr<outputs::IndexSelector>> BuildSelector(const common::Config& section) const override = 0;
  // The template is enabled or the lifecycle mode is not disabled.
  virtual bool Enabled() const = 0;
  // A fresh manager, with a fresh lifecycle manager, per call.
  virtual std::unique_ptr<Manager> MakeManager(std::shared_ptr<ClientHandler> handler,
                                               std::shared_ptr<const Asseter> assets) const = 0;
};

using SupportFactory = std::function<base::Result<std::shared_ptr<Supporter>>(
    const logp::Logger* log, const drift::Info& info, const common::Config& root)>;

// The supporter over ilm_factory (empty: ilm::DefaultSupport).
SupportFactory MakeDefaultSupport(ilm::SupportFactory ilm_factory);

// The index of an event chosen by its metadata: "alias" as it is, else
// "index" with the event's UTC date ("<index>-yyyy.MM.dd"), else empty.
// Appends to out; dotted keys are not resolved, other types are ignored.
void AppendEventCustomIndex(std::string& out, const drift::Event& event);

}  // namespace keelson::idxmgmt
