/*
 * Keeps one unsigned 64-bit counter as decimal text in a file, so a later process can carry on
 * from the last flushed value. Opening reads and parses the file, increments then change memory
 * only, and a flush writes a sibling temporary file and rotates it into place. One mutex guards
 * both the counter and the flush, so an increment waits while a flush is doing its disk work.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/format.h"
#include "keelson/common/file/file.h"
#include "keelson/common/taskid.h"
#include "keelson/outputs/kro/kro.h"
#include "keelson/paths/paths.h"
#include "platform/fs.h"
#include "platform/syserror.h"

namespace keelson::outputs::kro {

namespace {

// The file holds at most 20 digits; anything longer is damaged.
constexpr std::size_t kMaxOffsetFile = 64;

base::Status WriteTemp(const std::string& tmp, std::string_view content) {
  // A temporary file left by a crash is ours to replace; O_EXCL then makes
  // sure nothing else (a link planted meanwhile) is written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::Unexpected(platform::SysError("unlink", tmp, errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Unexpected(platform::SysError("open", tmp, errno));
  // Saves errno first, because close and unlink may overwrite it.
  auto fail = [&](const char* op) -> base::Status {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Unexpected(platform::SysError(op, tmp, err));
  };
  // The umask can strip bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("fchmod");
  // A write may be partial: if 3 bytes of "12345" are taken, the next pass sends "45".
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rotation makes this file the current one.
  if (::fsync(fd) != 0) return fail("fsync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Unexpected(platform::SysError("close", tmp, err));
  }
  return {};
}

// False for "offset" and "/offset", which have no directory to create; true for "data/offset".
bool HasDir(const std::string& path) { return path.rfind('/') != std::string::npos && path.rfind('/') > 0; }

}  // namespace

std::uint64_t fileOffsetHandler::inc() {
  std::lock_guard lock(mu_);
  return ++offset_;
}

std::uint64_t fileOffsetHandler::current() const {
  std::lock_guard lock(mu_);
  return offset_;
}

base::Status fileOffsetHandler::flush() {
  // Under the lock, so two clients' flushes never interleave and the file
  // always holds one complete value.
  std::lock_guard lock(mu_);
  const std::string tmp = path_ + ".tmp";
  // Cleared only on success, so a failed creation is tried again at the next flush.
  if (makeDir_) {
    const std::string dir = path_.substr(0, path_.rfind('/'));
    if (auto made = platform::MakeDirs(dir, 0750); !made) {
      logp::Err("failed write offset to tmp file: %v", made.error());
      return base::Unexpected(base::Error("failed write offset to tmp file", made.error()));
    }
    makeDir_ = false;
  }
  if (auto st = WriteTemp(tmp, std::to_string(offset_)); !st) {
    logp::Err("failed write offset to tmp file: %v", st.error());
    return base::Unexpected(base::Error("failed write offset to tmp file", st.error()));
  }
  // Nothing before this step touches path_, so an earlier failure leaves the previously flushed
  // value there.
  if (auto st = common::file::SafeFileRotate(path_, tmp, common::file::KeepOld::kYes); !st) {
    logp::Err("failed write offset: %v", st.error());
    return base::Unexpected(base::Error("failed write offset", st.error()));
  }
  return {};
}

base::Result<std::shared_ptr<fileOffsetHandler>> openFileOffsetHandler(std::string path, bool makeDir) {
  auto content = common::file::ReadRegularFile(path, kMaxOffsetFile);
  if (!content) {
    logp::Err("failed open offset file: %v", content.error());
    return base::Unexpected(base::Error("failed open offset file", content.error()));
  }
  std::uint64_t offset = 0;
  // A successful read without content is no error; the counter then starts at 0 and the first
  // inc() returns 1.
  if (*content) {
    const std::string& text = **content;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
    // The whole text must be one number: "42" passes, while "42\n" stops before the newline and is
    // rejected.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      const base::Error cause(base::Sprintf("strconv.ParseUint: parsing %q in %s: %s", text, path,
                                            ec == std::errc::result_out_of_range ? "value out of range"
                                                                                 : "invalid syntax"));
      logp::Err("failed parse offset: %v", cause);
      return base::Unexpected(base::Error("failed parse offset", cause));
    }
  }
  std::shared_ptr<fileOffsetHandler> h(new fileOffsetHandler());
  h->path_ = std::move(path);
  h->offset_ = offset;
  // Reads h->path_ since path has been moved from. The HasDir check also guarantees the slash that
  // flush() cuts at.
  h->makeDir_ = makeDir && HasDir(h->path_);
  return h;
}

base::Result<std::shared_ptr<offsetHandler>> newFileOffsetHandler(std::string_view taskID) {
  // Checked first because the ID becomes a directory name in the path.
  if (auto st = common::CheckTaskID(taskID); !st) return base::Unexpected(st.error());
  const std::string dir = paths::Resolve("data", "registry") + "/" + std::string(taskID);
  auto h = openFileOffsetHandler(dir + "/kro_offset", true);
  if (!h) return base::Unexpected(h.error());
  return std::shared_ptr<offsetHandler>(std::move(*h));
}

}  // namespace keelson::outputs::kro
