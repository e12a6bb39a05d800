#pragma once

// The system-metrics library: each reading is a Get on a small record that
// it fills. What the platform cannot supply is ErrNotImplemented.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace hostgauge {

// The detail of ErrNotImplemented: the platform that lacks the reading.
struct NotImplemented {
  std::string OS;
};
// "not implemented on linux".
base::Error ErrNotImplemented(std::string os = "linux");
bool IsNotImplemented(const base::Error& e);
// A refused read (EACCES, EPERM) or a vanished process (ENOENT, ESRCH).
bool IsPermission(const base::Error& e);
bool IsNotExist(const base::Error& e);

enum class RunState : char {
  Sleep = 'S',
  Run = 'R',
  Stop = 'T',
  Zombie = 'Z',
  Idle = 'D',
  Unknown = '?',
};
// The state letter of /proc/<pid>/stat: R, S, D, T and Z as they are, "t"
// (tracing stop) as T, "I" (idle kernel thread) as D, anything else '?'.
RunState RunStateOf(char letter);

struct Mem {
  std::uint64_t Total = 0, Used = 0, Free = 0, ActualFree = 0, ActualUsed = 0;
  base::Status Get();
};

// Milliseconds since boot, summed over all processors.
struct Cpu {
  std::uint64_t User = 0, Nice = 0, Sys = 0, Idle = 0, Wait = 0, Irq = 0, SoftIrq = 0, Stolen = 0;
  std::uint64_t Total() const { return User + Nice + Sys + Idle + Wait + Irq + SoftIrq + Stolen; }
  base::Status Get();
};

struct ProcState {
  std::string Name, Username;
  RunState State = RunState::Unknown;
  std::int64_t Ppid = 0, Pgid = 0, Tty = 0, Priority = 0, Nice = 0, Processor = 0;
  base::Status Get(std::int64_t pid);
};

struct ProcMem {
  std::uint64_t Size = 0, Resident = 0, Share = 0, MinorFaults = 0, MajorFaults = 0, PageFaults = 0;
  base::Status Get(std::int64_t pid);
};

// StartTime in milliseconds since 1970-01-01 UTC; the others in milliseconds.
struct ProcTime {
  std::uint64_t StartTime = 0, User = 0, Sys = 0, Total = 0;
  base::Status Get(std::int64_t pid);
};

struct ProcArgs {
  std::vector<std::string> List;
  base::Status Get(std::int64_t pid);
};

// A limit of "unlimited" is 2^64 - 1.
struct ProcFDUsage {
  std::uint64_t Open = 0, SoftLimit = 0, HardLimit = 0;
  base::Status Get(std::int64_t pid);
};

struct ProcEnv {
  std::map<std::string, std::string> Vars;
  base::Status Get(std::int64_t pid);
};

struct ProcExe {
  std::string Name, Cwd, Root;
  base::Status Get(std::int64_t pid);
};

struct Rusage {
  std::chrono::nanoseconds Utime{}, Stime{};
  std::int64_t Maxrss = 0, Ixrss = 0, Idrss = 0, Isrss = 0, Minflt = 0, Majflt = 0, Nswap = 0, Inblock = 0,
               Oublock = 0, Msgsnd = 0, Msgrcv = 0, Nsignals = 0, Nvcsw = 0, Nivcsw = 0;
  // who 0 is the calling process; any other is not implemented here.
  base::Status Get(int who);
};

// Parsers of the texts the readings come from, for tests.
base::Status ParseMeminfo(std::string_view text, Mem& m);
base::Status ParseLimitsOpenFiles(std::string_view limits, ProcFDUsage& fd);

}  // namespace hostgauge
