#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marram::management::internal {

// content to path + ".new" (a stale one removed, created O_EXCL|O_NOFOLLOW
// with mode 0600, synced), then swapped in with SafeFileRotate.
base::Status WriteFileAtomic(const std::string& path, std::string_view content, bool keep_old);

// The directory of a task under the configuration path, checked first.
base::Result<std::string> TaskDir(std::string_view task_id);

}  // namespace marram::management::internal
