#include "base/io.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace base {

const Error& ErrEOF() {
  static const Error err("EOF");
  return err;
}

IoResult FdSource::Read(std::span<char> block) {
  if (block.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(fd_, block.data(), block.size());
    if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (n == 0) return {0, ErrEOF()};
    if (errno == EINTR) continue;
    return {0, Error(std::string("read: ") + ::strerror(errno))};
  }
}

bool FdSource::Seekable() const { return ::lseek(fd_, 0, SEEK_CUR) >= 0; }

Result<std::int64_t> FdSource::Seek(std::int64_t offset, Whence whence) {
  const int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) return Unexpected(std::string("seek: ") + ::strerror(errno));
  return static_cast<std::int64_t>(pos);
}

}  // namespace base
