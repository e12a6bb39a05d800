/*
 * Stores configuration files by writing a complete temporary file and then swapping it in.
 * SaveConfigFile resolves the name under the configuration path, makes the directory and leaves
 * the writing to WriteFileAtomic, where a failure before the swap leaves the existing file as it
 * was. TaskDir only works out a task's path and creates nothing.
 */
#include "marram/management/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "keelson/common/file/file.h"
#include "keelson/common/taskid.h"
#include "keelson/paths/paths.h"
#include "platform/fs.h"

namespace marram::management::internal {

namespace {

// err is passed by value, so the formatting cannot overwrite the errno being reported.
base::Error SysErr(std::string_view op, const std::string& path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view content, bool keep_old) {
  const std::string tmp = path + ".new";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::Unexpected(SysErr("remove", tmp, errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Unexpected(SysErr("open", tmp, errno));
  base::Status st;
  std::string_view rest = content;
  // write may take only part of the data, so the loop goes on with the rest; a call interrupted by
  // a signal is repeated. Empty content skips the loop and leaves an empty file.
  while (st && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::Unexpected(SysErr("write", tmp, errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode is exact whatever the umask.
  if (st && ::fchmod(fd, 0600) != 0) st = base::Unexpected(SysErr("chmod", tmp, errno));
  // Synced before the swap, so that a crash does not leave the final name on data that had not
  // reached the disk.
  if (st && ::fsync(fd) != 0) st = base::Unexpected(SysErr("sync", tmp, errno));
  // Closed whether or not a step failed; an error from close is kept only when no earlier one is
  // being reported.
  if (::close(fd) != 0 && st) st = base::Unexpected(SysErr("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return keelson::common::file::SafeFileRotate(path, tmp,
                                               keep_old ? keelson::common::file::KeepOld::kYes
                                                        : keelson::common::file::KeepOld::kNo);
}

base::Status SaveConfigFile(const std::string& name, std::string_view content, bool keep_old,
                            std::string_view dir_failure) {
  const std::string path = keelson::paths::Resolve("config", name);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto made = platform::MakeDirs(dir, 0700); !made) {
      // dir_failure is itself the format, so it should hold one %s, filled with the file's path
      // rather than the directory's.
      return base::Unexpected(base::Error(base::Sprintf(dir_failure, path), made.error()));
    }
  }
  if (auto w = WriteFileAtomic(path, content, keep_old); !w) {
    return base::Unexpected(base::Error("failed to store central management settings", w.error()));
  }
  return {};
}

base::Result<std::string> TaskDir(std::string_view task_id) {
  // Checked before the id becomes part of a path; a refused id gives the error and no path.
  if (auto st = keelson::common::CheckTaskID(task_id); !st) return base::Unexpected(st.error());
  return keelson::paths::Resolve("config", task_id);
}

}  // namespace marram::management::internal
