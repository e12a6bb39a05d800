#pragma once

// Request bodies with the MD5 the services check. Every body made here can
// go back to its start, so a retry resends it without a copy.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "keelson/common/file/file.h"
#include "tvcsdk/http/request.h"

namespace tvcsdk::tvc {

class Body {
 public:
  Body() = default;
  Body(http::BodyPtr stream, std::int64_t size, std::string contentMD5)
      : stream_(std::move(stream)), size_(size), contentMD5_(std::move(contentMD5)) {}

  // Standard base64 of the content's MD5 (24 characters).
  const std::string& ContentMD5() const { return contentMD5_; }
  void SetStream(http::BodyPtr stream) { stream_ = std::move(stream); }
  std::int64_t Size() const { return size_; }
  const http::BodyPtr& Stream() const { return stream_; }

 private:
  http::BodyPtr stream_;
  std::int64_t size_ = 0;
  std::string contentMD5_;
};

base::Result<Body> NewBodyFromBytes(std::string bytes);
base::Result<Body> NewBodyFromString(std::string text);
// The whole file, opened read-only and closed with the body.
base::Result<Body> NewBodyFromFile(const std::string& path);
// [offset, offset + size) of an open file, read by absolute position, so
// the file's own position does not matter (it is left at 0, where it ends
// up after hashing); the body shares the file, the caller closes it.
base::Result<Body> NewBodyFromSectionFile(std::shared_ptr<const keelson::common::file::File> file, std::int64_t offset,
                                          std::int64_t size);
// The reader's content in memory, of which the body is the first size bytes
// (none when size is negative, with an empty MD5). A reader with fewer than
// size bytes fails with the client error "given size can't be bigger than
// the reader actual size".
base::Result<Body> NewBodyFromSizedReader(base::ByteSource& reader, std::int64_t size);

}  // namespace tvcsdk::tvc
