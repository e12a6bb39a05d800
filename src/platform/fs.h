#pragma once

// Modes of what the agent creates: no file or directory is group- or
// world-writable, whatever was configured and whatever the process's umask.

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace platform {

inline constexpr mode_t kMaxDirMode = 0750;
inline constexpr mode_t kMaxFileMode = 0640;

// A configured or specified mode within the caps.
inline mode_t DirMode(mode_t mode) { return mode & kMaxDirMode; }
inline mode_t FileMode(mode_t mode) { return mode & kMaxFileMode; }

// Creates dir and its missing parents. Each directory made here gets
// DirMode(mode) exactly: the umask neither widens nor narrows it, so what
// was asked for is what there is. Directories already there are left as
// they are. True when dir itself was made.
base::Result<bool> MakeDirs(const std::string& dir, mode_t mode);

// Takes from dir, an existing directory, every permission bit outside mode,
// so that a directory made wider earlier (by an older version, or by a
// component sharing it) closes around what is put in it now. A directory
// of another user is left as it is. True when the mode changed.
base::Result<bool> RestrictDirMode(const std::string& dir, mode_t mode);

}  // namespace platform
