#pragma once

// The container configuration mapper: a provider's start event into the
// additional log-input configuration. In log-file mode (any logType but
// "internal") the container's log file as the runtime writes it on the node
// becomes a file pattern under the host root; in in-container mode
// ("internal") the template's own paths are mapped to the node through the
// container's mounts or its merged root directory. Every path produced lies
// below the host root; one that would not is dropped with an error line.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/bus/bus.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/reader/logline.h"

namespace keelson::autodiscover::tmpl {

inline constexpr std::string_view kDefaultLogType = "stdout";
inline constexpr std::string_view kDefaultHostRoot = "/skerry_host";

struct Settings {
  std::string LogType = std::string(kDefaultLogType);
  std::string HostRoot = std::string(kDefaultHostRoot);
  static constexpr auto Fields() {
    return std::tuple{base::Field("LogType", &Settings::LogType).Config("logType"),
                      base::Field("HostRoot", &Settings::HostRoot).Config("hostRoot")};
  }
};

// Where the mapper learns the kind of the connected container runtime
// ("docker", "containerd", "crio"; empty while none is connected). It is
// asked at every log-file mapping; by default the kind is empty.
void SetCriKindSource(std::function<std::string()> source);
std::string CurrentCriKind();

class Mapper {
 public:
  // Fails (and logs "parse logType failed, %v") when the template cannot be
  // unpacked, a missing template included.
  static base::Result<Mapper> New(const common::Config& cfg);
  // The mapper of a provider section's `template` (tmpl, already unpacked
  // from it); without one the error names the key and where it is missing.
  static base::Result<Mapper> OfProvider(const common::Config& provider, const vine::ConfigPtr& tmpl);

  // The configuration of the event; none when there is none.
  common::Config GetConfig(const common::bus::Event& event) const;
  // The template with ${data.…} taken from the event (its values literally)
  // and other references from the environment; none on a failure.
  common::Config ApplyConfigTemplate(const common::bus::Event& event) const;
  // The same with ${data.…} as the only references: nothing comes from the
  // environment, so a template that came from outside reads no secrets.
  common::Config ApplyDataTemplate(const common::bus::Event& event) const;

  const std::string& HostRoot() const { return hostRoot_; }
  bool Internal() const { return internal_; }

 private:
  common::Config getContainerLogPath(const common::bus::Event& event) const;
  common::Config parseInternalPath(const common::bus::Event& event) const;
  common::Config apply(const common::bus::Event& event, bool env) const;
  // The clean host path of p when it lies below the host root; otherwise
  // empty, after an error line naming both.
  std::string underRoot(const std::string& p) const;
  // A line about what an event holds: any number of containers or agents
  // may send events, so such lines are at most ten a minute per template.
  template <class... Args>
  void EventError(std::string_view format, const Args&... args) const;

  common::Config config_;
  std::string hostRoot_;
  bool internal_ = false;
  std::shared_ptr<reader::LogThrottle> event_log_ = std::make_shared<reader::LogThrottle>();
};

// The host path of the mount nearest the container directory start (the
// directory part of a path, with its trailing "/"); empty when no mount
// other than "/" holds it.
std::string findPathMount(const std::string& start, const std::map<std::string, std::string>& mounts);

}  // namespace keelson::autodiscover::tmpl
