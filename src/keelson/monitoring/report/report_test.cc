#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "keelson/monitoring/report/report.h"

namespace keelson::monitoring::report {
namespace {

ReporterFactory Nothing() {
  return [](const drift::Info&, const Settings&, const common::Config&) -> base::Result<std::unique_ptr<Reporter>> {
    return nullptr;
  };
}

TEST(ReportDeathTest, NamesAreUnique) {
  // A factory stays filed for the life of the process: each run of this test
  // files its own name.
  static int runs = 0;
  const std::string name = base::Sprintf("reporttest%v", ++runs);
  EXPECT_EQ(GetReporterFactory(name), nullptr);
  RegisterReporterFactory(name, Nothing());
  EXPECT_NE(GetReporterFactory(name), nullptr);
  EXPECT_EQ(GetReporterFactory("log"), nullptr);
  EXPECT_DEATH(([&name]() noexcept { RegisterReporterFactory(name, Nothing()); }()),
               "Reporter '" + name + "' already registered");
}

}  // namespace
}  // namespace keelson::monitoring::report
