#include <gtest/gtest.h>

#include "keelson/monitoring/report/report.h"

namespace keelson::monitoring::report {
namespace {

TEST(ReportDeathTest, NamesAreUnique) {
  RegisterReporterFactory("sorvex", [](const drift::Info&, const Settings&, const common::Config&)
                                        -> base::Result<std::unique_ptr<Reporter>> { return nullptr; });
  EXPECT_NE(GetReporterFactory("sorvex"), nullptr);
  EXPECT_EQ(GetReporterFactory("log"), nullptr);
  EXPECT_DEATH(([]() noexcept {
                 RegisterReporterFactory("sorvex", [](const drift::Info&, const Settings&, const common::Config&)
                                                       -> base::Result<std::unique_ptr<Reporter>> { return nullptr; });
               }()),
               "Reporter 'sorvex' already registered");
}

}  // namespace
}  // namespace keelson::monitoring::report
