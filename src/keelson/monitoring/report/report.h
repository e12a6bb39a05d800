#pragma once

// Reporters that ship the metrics elsewhere, and the registry of their
// factories.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/mapstr.h"

namespace keelson::common {
class Config;
}
namespace keelson::drift {
struct Info;
}

namespace keelson::monitoring::report {

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Stop() = 0;
};

enum class Format : int { FormatUnknown = 0, FormatQSuiteMonitoringBulk = 1, FormatBulk = 2 };

// One metrics document: the time stamp under "timestamp", the fields inline
// at the top level.
struct Event {
  base::Timestamp timestamp;
  common::MapStr fields;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Timestamp", &Event::timestamp).Wire("timestamp"),
                      base::Field("Fields", &Event::fields).Wire(",inline")};
  }
};

struct Settings {
  std::string DefaultUsername;
  report::Format Format = report::Format::FormatUnknown;
};

using ReporterFactory = std::function<base::Result<std::unique_ptr<Reporter>>(
    const drift::Info& info, const Settings& settings, const common::Config& cfg)>;

// Files the factory; a used name is a programming error:
// "Reporter '<name>' already registered".
void RegisterReporterFactory(std::string_view name, ReporterFactory factory);
// The factory filed under the name, or null.
const ReporterFactory* GetReporterFactory(std::string_view name);

}  // namespace keelson::monitoring::report
