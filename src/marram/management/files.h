#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marram::management::internal {

// content to path + ".new" (a stale one removed, created O_EXCL|O_NOFOLLOW
// with mode 0600, synced), then swapped in with SafeFileRotate.
base::Status WriteFileAtomic(const std::string& path, std::string_view content, bool keep_old);

// content as the file name under the configuration path, its directory
// made first (0700); dir_failure (with the file's path for %s) wraps a
// failure to make it, "failed to store central management settings" a
// failure to write.
base::Status SaveConfigFile(const std::string& name, std::string_view content, bool keep_old,
                            std::string_view dir_failure);

// The directory of a task under the configuration path, checked first.
base::Result<std::string> TaskDir(std::string_view task_id);

}  // namespace marram::management::internal
