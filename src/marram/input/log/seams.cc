#include "marram/input/log/seams.h"

#include <mutex>

namespace marram::input::log {

namespace {
struct Installed {
  PathFunctions paths;
  HarvesterFactory harvester;
  AutodiscoverFactory autodiscover;
};
Installed& Get() {
  static Installed i;
  return i;
}
std::mutex cri_mu;
std::string cri_kind;
}  // namespace

void SetPathFunctions(PathFunctions f) { Get().paths = std::move(f); }
const PathFunctions& Paths() { return Get().paths; }
void SetHarvesterFactory(HarvesterFactory f) { Get().harvester = std::move(f); }
const HarvesterFactory& NewHarvester() { return Get().harvester; }
void SetAutodiscoverFactory(AutodiscoverFactory f) { Get().autodiscover = std::move(f); }
const AutodiscoverFactory& NewAutodiscover() { return Get().autodiscover; }

std::string CriKind() {
  std::lock_guard lock(cri_mu);
  return cri_kind;
}
void SetCriKind(std::string kind) {
  std::lock_guard lock(cri_mu);
  cri_kind = std::move(kind);
}

}  // namespace marram::input::log
