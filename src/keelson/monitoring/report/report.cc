/*
 * Maps reporter names to their factories in one process-wide table without a lock, so registration
 * must be over before several threads look names up.
 */
#include "keelson/monitoring/report/report.h"

#include "base/format.h"

namespace keelson::monitoring::report {

namespace {

// Filled while the program initialises, on one thread.
std::map<std::string, ReporterFactory, std::less<>>& ReportFactories() {
  static std::map<std::string, ReporterFactory, std::less<>> m;
  return m;
}

}  // namespace

void RegisterReporterFactory(std::string_view name, ReporterFactory factory) {
  auto& m = ReportFactories();
  if (m.contains(name)) base::Panic(base::Sprintf("Reporter '%v' already registered", name));
  m.emplace(std::string(name), std::move(factory));
}

// The pointer stays valid: map nodes do not move on later insertions, and nothing here erases one.
const ReporterFactory* GetReporterFactory(std::string_view name) {
  const auto& m = ReportFactories();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace keelson::monitoring::report
