#pragma once

// Removal of a directory tree that can only ever reach below a chosen root:
// the way down is walked one directory at a time without following a link,
// and the tree is removed through descriptors of the directories it holds,
// so a link inside it is unlinked, never followed, and no mount (another
// file system or a bind mount of this one) is entered.

#include <string>

#include "base/error.h"

namespace platform {

// Nesting below dir beyond which RemoveTreeBelow gives up.
inline constexpr int kMaxRemoveDepth = 256;

// Removes dir and everything beneath it. root and dir are absolute and
// written without ".." elements; dir lies strictly below root. A dir that
// is not there counts as removed. Refused: a dir outside root or root
// itself, a symbolic link (or other non-directory) on the way from root to
// dir or at dir, a mount point on the way or at dir, and a mount point
// inside the tree (what was removed before it stays removed; nothing on
// the mount is touched).
base::Status RemoveTreeBelow(const std::string& root, const std::string& dir);

}  // namespace platform
