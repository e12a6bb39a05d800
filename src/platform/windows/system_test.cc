/*
 * Checks the portable conversions of the host facts against a fake with fixed answers, then
 * against this platform's own calls, which refuse. The fake's ticks and fail are changed between
 * steps of the one test, so the successful readings must come before fail is set. Failures are
 * compared by code or by full text, which pins the context put in front of the system's message.
 */
#include "platform/windows/system.h"

#include <gtest/gtest.h>

#include "platform/windows/process.h"
#include "platform/windows/windows.h"

namespace platform::windows {
namespace {

using namespace std::chrono_literals;

class FakeSystem final : public SystemCalls {
 public:
  std::uint64_t ticks = 1234;
  bool fail = false;
  std::uint32_t length_seen = 0;
  SystemInfo GetNativeSystemInfo() override { return SystemInfo{kProcessorArchitectureAMD64, 4096, 8}; }
  base::Result<std::uint64_t> GetTickCount64() override { return ticks; }
  base::Result<RawSystemTimes> GetSystemTimes() override {
    if (fail) return base::Unexpected(RawCallError(5, "Access is denied."));
    // In units of 100 ns, 50'000'000 is 5 s of idle; the 7 s of kernel time include it, so the
    // conversion has to subtract.
    return RawSystemTimes{.idle = 50'000'000, .kernel = 70'000'000, .user = 30'000'000};
  }
  base::Status GlobalMemoryStatusEx(MemoryStatusEx& m) override {
    // Stored before the check, so that a refused length can be seen too.
    length_seen = m.length;
    // The system refuses a record whose length is not set.
    if (fail || m.length != 64) return base::Unexpected(RawCallError(87, "The parameter is incorrect."));
    m.TotalPhys = 16 << 20;
    m.AvailPhys = 4 << 20;
    return {};
  }
  base::Result<std::string> GetComputerNameEx(std::uint32_t) override { return std::string("win1"); }
};

TEST(SystemCalls, ConversionsAndContexts) {
  FakeSystem s;
  EXPECT_EQ(GetTickCount64(s).value(), 1234u);
  // The fake still reports success here; the error has to come from the conversion, which takes 0
  // as a failure.
  s.ticks = 0;
  EXPECT_EQ(WinErrorOf(GetTickCount64(s).error()), kErrorInvalidParameter);

  auto t = GetSystemTimes(s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->idle, 5s);
  EXPECT_EQ(t->kernel, 2s);  // 7 s of kernel time, of which 5 s idle
  EXPECT_EQ(t->user, 3s);
  auto m = GlobalMemoryStatusEx(s);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(s.length_seen, 64u);
  EXPECT_EQ(m->AvailPhys, 4u << 20);

  s.fail = true;
  EXPECT_EQ(GetSystemTimes(s).error().Text(), "GetSystemTimes failed: Access is denied.");
  EXPECT_EQ(GlobalMemoryStatusEx(s).error().Text(), "GlobalMemoryStatusEx failed: The parameter is incorrect.");

  SystemCalls& here = SystemSystemCalls();
  EXPECT_EQ(here.GetNativeSystemInfo().ProcessorArchitecture, kProcessorArchitectureUnknown);
  EXPECT_EQ(GetTickCount64(here).error().Text(), "windows tick count is not available on this platform");
  EXPECT_EQ(GlobalMemoryStatusEx(here).error().Text(),
            "GlobalMemoryStatusEx failed: windows memory status is not available on this platform");
}

}  // namespace
}  // namespace platform::windows
