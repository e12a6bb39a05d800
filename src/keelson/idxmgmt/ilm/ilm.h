#pragma once

// Index lifecycle support: whether lifecycle management is used (the mode
// of setup.ilm), the write alias that receives the events and the policy
// installed for them. A supporter is made once from setup.ilm; a manager is
// made per set-up run over a client handler and caches the availability
// answer for 300 s.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/fmtstr/fmtstr.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/version.h"
#include "keelson/drift/info.h"
#include "keelson/logp/logp.h"

namespace keelson::idxmgmt::ilm {

enum class Mode : std::uint8_t { Auto = 0, Enabled = 1, Disabled = 2 };

// The mode as configured: any letter case of "auto" or of a boolean.
struct ModeSetting {
  Mode value = Mode::Disabled;
  base::Status Unpack(const std::string& text);
};

// setup.ilm over the defaults of an agent.
struct Config {
  ModeSetting mode;
  common::fmtstr::EventFormatString policy_name;
  std::string policy_file;
  std::string rollover_alias;
  std::string pattern = "{now/d}-000001";
  bool check_exists = true;
  bool overwrite = false;

  base::Status Validate() const;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Mode", &Config::mode).Config("enabled"),
        base::Field("PolicyName", &Config::policy_name).Config("policy_name"),
        base::Field("PolicyFile", &Config::policy_file).Config("policy_file"),
        base::Field("RolloverAlias", &Config::rollover_alias).Config("rollover_alias"),
        base::Field("Pattern", &Config::pattern).Config("pattern"),
        base::Field("CheckExists", &Config::check_exists).Config("check_exists"),
        base::Field("Overwrite", &Config::overwrite).Config("overwrite"),
    };
  }
};

struct Alias {
  std::string Name;
  std::string Pattern;
};

struct Policy {
  std::string Name;
  common::MapStr Body{nullptr};
};

// The kinds a lifecycle failure is told by (ErrReason).
const base::Error& ErrSVXVersionNotSupported();  // "ILM is not supported by the Sorvex version in use"
const base::Error& ErrILMCheckRequestFailed();   // "request checking for ILM availability failed"
const base::Error& ErrInvalidResponse();         // "invalid response received"
const base::Error& ErrSVXILMDisabled();          // "ILM is disabled in Sorvex"
const base::Error& ErrRequestFailed();           // "request failed"
const base::Error& ErrAliasAlreadyExists();      // "alias already exists"
const base::Error& ErrAliasCreateFailed();       // "failed to create write alias"
const base::Error& ErrOpNotAvailable();          // "operation not available"

// A lifecycle failure of one kind: reads as message (else the kind's text),
// then ": " and the cause when there is one; Is(kind) holds.
base::Error MakeError(const base::Error& reason, std::optional<base::Error> cause, std::string message);
// The kind of a failure made by MakeError, or none.
std::optional<base::Error> ErrReason(const base::Error& err);

// What a set-up talks to: a server, or in this program the export
// command's file client.
class ClientHandler {
 public:
  virtual ~ClientHandler() = default;
  virtual base::Result<bool> CheckILMEnabled(Mode mode) = 0;
  virtual base::Status CreateAlias(const Alias& alias) = 0;
  virtual base::Status CreateILMPolicy(const Policy& policy) = 0;
  virtual base::Result<bool> HasAlias(std::string_view name) = 0;
  virtual base::Result<bool> HasILMPolicy(std::string_view name) = 0;
};

// Where generated documents go.
class FileClient {
 public:
  virtual ~FileClient() = default;
  virtual common::Version GetVersion() const = 0;
  virtual base::Status Write(std::string_view component, std::string_view name, std::string_view body) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<bool> Enabled() = 0;
  virtual base::Status EnsureAlias() = 0;
  // Whether the policy was newly created.
  virtual base::Result<bool> EnsurePolicy(bool overwrite) = 0;
};

class Supporter {
 public:
  virtual ~Supporter() = default;
  virtual Alias GetAlias() const = 0;
  virtual std::unique_ptr<Manager> MakeManager(std::shared_ptr<ClientHandler> handler) const = 0;
  virtual Mode GetMode() const = 0;
  virtual Policy GetPolicy() const = 0;
};

using SupportFactory = std::function<base::Result<std::shared_ptr<const Supporter>>(
    const logp::Logger* log, const drift::Info& info, const common::Config& section)>;

// Disabled: the no-op supporter; otherwise StdSupport.
base::Result<std::shared_ptr<const Supporter>> DefaultSupport(const logp::Logger* log, const drift::Info& info,
                                                              const common::Config& section);
// The standard supporter whatever the mode.
base::Result<std::shared_ptr<const Supporter>> StdSupport(const logp::Logger* log, const drift::Info& info,
                                                          const common::Config& section);
// Mode disabled, no alias, no policy; its manager's operations fail.
base::Result<std::shared_ptr<const Supporter>> NoopSupport(const logp::Logger* log, const drift::Info& info,
                                                           const common::Config& section);

// The body every standard supporter without a policy file installs:
// rollover at 50gb or 30d in the hot phase. Shared and never changed.
const common::MapStr& DefaultPolicy();

// setup.ilm's defaults for info: alias and policy name "<drift>-<version>".
Config DefaultConfig(const drift::Info& info);

// The lowest server versions with lifecycle management, and with it on by
// default.
const common::Version& ILMMinVersion();
const common::Version& ILMDefaultVersion();

// The file handler: availability from the client's version, the policy
// written as JSON under "policy", alias operations that do nothing.
std::shared_ptr<ClientHandler> NewFileClientHandler(std::shared_ptr<FileClient> client);

// The clock of the managers' availability cache, for tests.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void SetClockForTesting(Clock clock);

}  // namespace keelson::idxmgmt::ilm
