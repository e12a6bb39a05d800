#pragma once

// The reader chain of the object-storage mode: instead of content it reports
// where the last complete line of the new data ends, so that the output can
// upload that section of the file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "keelson/reader/message.h"
#include "keelson/reader/readfile/line_reader.h"

namespace keelson::reader::readfile {

struct OffsetRead {
  std::int64_t position = 0;  // source position of the block's first byte
  std::size_t filled = 0;     // bytes placed at the start of the block
  std::optional<base::Error> err;
};

// A source read from the end of its new data backwards; the harvester's
// reverse file reader implements it.
class OffsetReader {
 public:
  virtual ~OffsetReader() = default;
  // Fills block with the section `back` bytes before the end of new data.
  virtual OffsetRead Read(std::span<char> block, std::int64_t back) = 0;
  virtual void UpdateOffset(std::int64_t position) = 0;
};

class LinePositionReader;

// Config.Codec and Config.Terminator give the terminator in the source
// encoding; Config.BufferSize the block size.
base::Result<std::unique_ptr<LinePositionReader>> NewLinePositionReader(OffsetReader& input, const Config& config);

class LinePositionReader final : public Reader {
 public:
  // A message with Offset the end of the last complete line (Content empty,
  // Bytes 0); errors of the offset reader pass up with an empty message.
  base::Status Next(Message& msg) override;

 private:
  friend base::Result<std::unique_ptr<LinePositionReader>> NewLinePositionReader(OffsetReader&, const Config&);
  LinePositionReader(OffsetReader& r, std::int64_t size, std::string nl)
      : reader_(r), buffer_size_(size), nl_(std::move(nl)) {}
  OffsetReader& reader_;
  std::int64_t buffer_size_;
  std::string nl_;
};

}  // namespace keelson::reader::readfile
