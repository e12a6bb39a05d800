#pragma once

// The three lowest message stages of the reader chain: LineReader splits the
// raw source at the terminator (searched in the source's own encoding) and
// decodes each line into UTF-8; EncoderReader makes messages of the lines;
// StripNewline drops the terminator from the content.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "keelson/common/streambuf/streambuf.h"
#include "keelson/reader/message.h"
#include "keelson/reader/readfile/encoding/encoding.h"
#include "keelson/reader/readfile/line_terminator.h"

namespace keelson::reader::readfile {

struct Config {
  encoding::EncodingPtr Codec;
  std::int64_t BufferSize = 16384;  // bytes requested per read
  LineTerminator Terminator = LineTerminator::AutoLineTerminator;
  // Bounds a line that has no terminator yet: once its raw bytes exceed
  // MaxBytes + BufferSize they are decoded and dropped, keeping at most
  // MaxBytes + 4 decoded bytes; the stage above cuts and flags the line.
  std::int64_t MaxBytes = 10485760;
};

class LineReader;

// Fails for a terminator outside the table ("unknown line terminator: 0"),
// one the source encoding cannot express (the encoder's error), and sizes
// below 1.
base::Result<std::shared_ptr<LineReader>> NewLineReader(base::ByteSource& input, const Config& config);

class LineReader {
 public:
  // The next complete line in UTF-8 with its terminator, and the count of
  // source bytes it took. Bytes after the last terminator stay held,
  // uncounted, until their terminator arrives; source errors pass unchanged,
  // and a read of no bytes and no error gives "No more bytes".
  base::Status Next(common::streambuf::View& line, std::int64_t& count);
  // When the read that brought the last line's end returned: the lines of
  // one read share it, and a clock is read once per read, not per line.
  base::Timestamp ReadAt() const { return read_at_; }

 private:
  friend base::Result<std::shared_ptr<LineReader>> NewLineReader(base::ByteSource&, const Config&);
  LineReader() = default;
  base::Status Advance();
  std::int64_t Find() const;
  void Decode(std::int64_t end);
  void ConsumeOverlong();
  void Emit(std::string_view decoded);

  base::ByteSource* reader_ = nullptr;
  std::int64_t buffer_size_ = 0;
  std::int64_t max_bytes_ = 0;
  std::string nl_;
  std::string decoded_nl_;
  int unit_ = 1;
  common::streambuf::Buffer in_;
  common::streambuf::Buffer out_;
  std::int64_t in_offset_ = 0;
  std::int64_t byte_count_ = 0;
  base::Timestamp read_at_;
  std::unique_ptr<encoding::Transformer> decoder_;
  // The size of the next read. A source that has caught up (a short read)
  // mostly waits in its next read, holding the room it was given: that room
  // is small, and the reads double back as they fill it.
  static constexpr std::int64_t kCaughtUpBlock = 1024;
  std::int64_t block_size_ = 0;
  // Room for decoded bytes, made on first use: a reader of UTF-8 lines of
  // ordinary length never needs it.
  std::span<char> Scratch();
  static constexpr std::size_t kScratch = 1024;
  std::unique_ptr<char[]> scratch_;
  std::string tail_;      // the last decoded bytes of the line, to spot its end
  bool overlong_ = false;  // decoded output is capped at max_bytes_ + 4
};

class EncoderReader final : public Reader {
 public:
  explicit EncoderReader(std::shared_ptr<LineReader> reader) : reader_(std::move(reader)) {}
  base::Status Next(Message& msg) override;

 private:
  std::shared_ptr<LineReader> reader_;
};

class StripNewline final : public Reader {
 public:
  StripNewline(std::shared_ptr<Reader> reader, LineTerminator terminator);
  base::Status Next(Message& msg) override;
  void Close() override { reader_->Close(); }

 private:
  std::shared_ptr<Reader> reader_;
  std::string nl_;
  bool auto_;
};

inline std::shared_ptr<EncoderReader> NewEncodeReader(std::shared_ptr<LineReader> r) {
  return std::make_shared<EncoderReader>(std::move(r));
}
inline std::shared_ptr<StripNewline> NewStripNewline(std::shared_ptr<Reader> r, LineTerminator t) {
  return std::make_shared<StripNewline>(std::move(r), t);
}

}  // namespace keelson::reader::readfile
