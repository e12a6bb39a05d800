#include "platform/windows/system.h"

#include "base/format.h"
#include "platform/windows/windows.h"

namespace platform::windows {

base::Result<std::uint64_t> GetTickCount64(SystemCalls& calls) {
  auto n = calls.GetTickCount64();
  if (!n) return base::Unexpected(n.error());
  if (*n == 0) return base::Unexpected(RawCallError(0, ""));
  return n;
}

base::Result<SystemTimes> GetSystemTimes(SystemCalls& calls) {
  auto t = calls.GetSystemTimes();
  if (!t) return base::Unexpected(base::Error("GetSystemTimes failed", t.error()));
  // The kernel figure includes idle time; it is taken out here, once.
  return SystemTimes{FiletimeToDuration(t->idle), FiletimeToDuration(t->kernel) - FiletimeToDuration(t->idle),
                     FiletimeToDuration(t->user)};
}

base::Result<MemoryStatusEx> GlobalMemoryStatusEx(SystemCalls& calls) {
  MemoryStatusEx m;
  m.length = 64;
  if (auto st = calls.GlobalMemoryStatusEx(m); !st) {
    return base::Unexpected(base::Error("GlobalMemoryStatusEx failed", st.error()));
  }
  return m;
}

}  // namespace platform::windows
