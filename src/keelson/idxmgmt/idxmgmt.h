#pragma once

// Index management as far as exporting needs it: the index template and the
// lifecycle policy of the agent's indices, written through a FileClient.
// The full setup against a live server lives with the outputs.

#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/version.h"

namespace keelson::idxmgmt {

// Where templates and policies go.
class FileClient {
 public:
  virtual ~FileClient() = default;
  virtual common::Version GetVersion() const = 0;
  virtual base::Status Write(std::string_view component, std::string_view name, std::string_view body) = 0;
};

enum class LoadMode : int { Unset = 0, Disabled = 1, Enabled = 2, Overwrite = 3, Force = 4 };

// Lifecycle support: the standard one, or one that does nothing.
enum class ILMSupport { Std, Noop };

// The oldest server version with lifecycle policies.
const common::Version& ILMMinVersion();

struct Manager {
  std::string index_prefix;  // names the template, the policy and the alias
  std::string version;       // the agent's version
  ILMSupport ilm = ILMSupport::Std;

  // Template under component "template", policy under "policy", each as
  // indented JSON and a line feed.
  base::Status Setup(FileClient& client, LoadMode template_mode, LoadMode ilm_mode) const;

  std::string TemplateName() const;
  std::string PolicyName() const { return index_prefix; }
};

}  // namespace keelson::idxmgmt
