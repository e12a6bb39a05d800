/*
 * Reads the filter policy of a config section and refuses a bad one. Unpacking a Policy runs
 * ActionName::Unpack on the action names and Policy::Validate on the result, and LoadFilter
 * returns the error to its caller. An absent or disabled section is accepted without unpacking.
 */
#include "keelson/seccomp/seccomp.h"

#include <array>
#include <string_view>

#include "base/format.h"
#include "keelson/logp/logp.h"

namespace keelson::seccomp {

namespace {

// The index is the Action value, so the order must follow the enum: "errno" at 3 is kErrno.
constexpr std::array<std::string_view, 7> kActionNames = {"kill_thread", "kill_process", "trap", "errno",
                                                          "trace",       "log",          "allow"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::Status ActionName::Unpack(const std::string& text) {
  const std::string lower = Lower(text);
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == lower) {
      action = static_cast<Action>(i);
      return {};
    }
  }
  return base::Unexpected(base::Sprintf("invalid action: %v", lower));
}

base::Status Policy::Validate() const {
  if (static_cast<std::size_t>(default_action.action) >= kActionNames.size()) {
    return base::Unexpected(
        base::Sprintf("invalid default_action value %d", static_cast<int>(default_action.action)));
  }
  if (syscalls.empty()) return base::Unexpected("syscalls must not be empty");
  return {};
}

base::Status LoadFilter(const common::Config& section) {
  if (section.IsNone()) return {};
  auto enabled = section.Enabled();
  if (!enabled) return base::Unexpected(enabled.error());
  if (!*enabled) return {};
  // Without either key there is no policy to unpack; unpacking one anyway would fail on the empty
  // syscalls list.
  if (section.HasField("default_action") || section.HasField("syscalls")) {
    Policy policy;
    if (auto st = section.Unpack(&policy); !st) return st;
  }
  logp::NewLogger("seccomp").Debugf("Syscall filtering is only supported on Linux");
  return {};
}

}  // namespace keelson::seccomp
