#include "tvcsdk/tvc/body.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/syserror.h"
#include "tvcsdk/tvc/errors.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::tvc {

namespace {

// The file itself: read from its position, rewound by seeking, closed with
// the body.
class FileReader final : public http::ReadCloser {
 public:
  explicit FileReader(keelson::common::file::File f) : file_(std::move(f)) {}
  base::IoResult Read(std::span<char> block) override {
    if (!file_.IsOpen()) return {0, base::Error("read of a closed body")};
    auto n = file_.Read(block);
    if (!n) return {0, n.error()};
    if (*n == 0) return {0, base::ErrEOF()};
    return {*n, std::nullopt};
  }
  bool CanRewind() const override { return true; }
  bool Rewind() override { return file_.IsOpen() && ::lseek(file_.Fd(), 0, SEEK_SET) == 0; }
  void Close() override { (void)file_.Close(); }

 private:
  keelson::common::file::File file_;
};

// A section of a shared file by absolute position.
class SectionReader final : public http::ReadCloser {
 public:
  SectionReader(std::shared_ptr<const keelson::common::file::File> f, std::int64_t offset, std::int64_t size)
      : file_(std::move(f)), offset_(offset), size_(size) {}
  base::IoResult Read(std::span<char> block) override {
    if (pos_ >= size_) return {0, base::ErrEOF()};
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), size_ - pos_));
    ssize_t n;
    do {
      n = ::pread(file_->Fd(), block.data(), want, offset_ + pos_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, platform::SysError("read", file_->Name(), errno)};
    if (n == 0) return {0, base::ErrEOF()};
    pos_ += n;
    return {static_cast<std::size_t>(n), std::nullopt};
  }
  bool CanRewind() const override { return true; }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::shared_ptr<const keelson::common::file::File> file_;
  std::int64_t offset_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
};

}  // namespace

base::Result<Body> NewBodyFromBytes(std::string bytes) {
  std::string md5 = util::ContentMD5(bytes);
  const auto size = static_cast<std::int64_t>(bytes.size());
  return Body(std::make_shared<http::BytesReader>(std::move(bytes)), size, std::move(md5));
}

base::Result<Body> NewBodyFromString(std::string text) { return NewBodyFromBytes(std::move(text)); }

base::Result<Body> NewBodyFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(platform::SysError("open", path, errno));
  keelson::common::file::File f(fd, path);
  auto st = f.Stat();
  if (!st) return base::Unexpected(st.error());
  const std::int64_t size = st->st_size;
  auto reader = std::make_shared<FileReader>(std::move(f));
  auto md5 = util::CalculateContentMD5(*reader, size);
  if (!md5) return base::Unexpected(md5.error());
  if (!reader->Rewind()) return base::Unexpected(platform::SysError("seek", path, errno));
  return Body(std::move(reader), size, std::move(*md5));
}

base::Result<Body> NewBodyFromSectionFile(std::shared_ptr<const keelson::common::file::File> file, std::int64_t offset,
                                          std::int64_t size) {
  auto reader = std::make_shared<SectionReader>(file, offset, size);
  auto md5 = util::CalculateContentMD5(*reader, size);
  if (!md5) return base::Unexpected(md5.error());
  reader->Rewind();
  if (::lseek(file->Fd(), 0, SEEK_SET) < 0) return base::Unexpected(platform::SysError("seek", file->Name(), errno));
  return Body(std::move(reader), size, std::move(*md5));
}

base::Result<Body> NewBodyFromSizedReader(base::ByteSource& reader, std::int64_t size) {
  std::string all;
  std::array<char, 32 * 1024> chunk;
  for (;;) {
    base::IoResult r = reader.Read(chunk);
    all.append(chunk.data(), r.n);
    if (r.err) {
      if (!r.err->Is(base::ErrEOF())) return base::Unexpected(*r.err);
      break;
    }
    if (r.n == 0) break;
  }
  if (size < 0) return Body(std::make_shared<http::BytesReader>(std::string()), size, std::string());
  if (static_cast<std::int64_t>(all.size()) < size) {
    return base::Unexpected(NewTvcClientError("given size can't be bigger than the reader actual size"));
  }
  all.resize(static_cast<std::size_t>(size));
  std::string md5 = util::ContentMD5(all);
  return Body(std::make_shared<http::BytesReader>(std::move(all)), size, std::move(md5));
}

}  // namespace tvcsdk::tvc
