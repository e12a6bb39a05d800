#pragma once

// The system-call filter policy of the "seccomp" section. The agent never
// installs a filter: the policy is read and validated, so that a wrong one
// still stops the start-up, and nothing else happens.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"

namespace keelson::seccomp {

enum class Action : std::uint8_t {
  kKillThread = 0,
  kKillProcess,
  kTrap,
  kErrno,
  kTrace,
  kLog,
  kAllow,
};

// An action read by name without regard to case.
struct ActionName {
  Action action = Action::kKillThread;
  base::Status Unpack(const std::string& text);
};

struct SyscallGroup {
  std::vector<std::string> names;
  ActionName action;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Names", &SyscallGroup::names).Config("names").Validate("required"),
        base::Field("Action", &SyscallGroup::action).Config("action").Validate("required"),
    };
  }
};

struct Policy {
  ActionName default_action;
  std::vector<SyscallGroup> syscalls;

  base::Status Validate() const;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("DefaultAction", &Policy::default_action).Config("default_action"),
        base::Field("Syscalls", &Policy::syscalls).Config("syscalls"),
    };
  }
};

// Reads and validates the policy of section (none when absent); an error
// is the reading or validation error unchanged.
base::Status LoadFilter(const common::Config& section);

}  // namespace keelson::seccomp
