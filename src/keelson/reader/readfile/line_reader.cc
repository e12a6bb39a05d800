#include "keelson/reader/readfile/line_reader.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "base/timefmt.h"

namespace keelson::reader::readfile {

namespace sb = common::streambuf;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

base::Result<std::shared_ptr<LineReader>> NewLineReader(base::ByteSource& input, const Config& config) {
  if (!config.Codec) base::Panic("LineReader: no codec");
  auto encoder = config.Codec->NewEncoder();
  const auto bytes = TerminatorBytes(config.Terminator);
  if (!bytes) {
    return base::Unexpected(
        base::Errorf("unknown line terminator: %d", static_cast<int>(config.Terminator)));
  }
  auto nl = encoding::TransformAll(*encoder, *bytes);
  if (!nl) return base::Unexpected(nl.error());
  if (config.BufferSize < 1) {
    return base::Unexpected(base::Errorf("harvester_buffer_size must be at least 1: %d", config.BufferSize));
  }
  if (config.MaxBytes < 1) {
    return base::Unexpected(base::Errorf("max_bytes must be at least 1: %d", config.MaxBytes));
  }
  std::shared_ptr<LineReader> r(new LineReader());
  r->reader_ = &input;
  r->buffer_size_ = config.BufferSize;
  r->block_size_ = config.BufferSize;
  r->max_bytes_ = config.MaxBytes;
  r->nl_ = std::move(*nl);
  r->decoded_nl_ = std::string(*bytes);
  r->unit_ = std::max(1, config.Codec->CodeUnit());
  r->in_ = sb::New();
  r->out_ = sb::New();
  r->decoder_ = config.Codec->NewDecoder();
  return r;
}

base::Status LineReader::Next(sb::View& line, std::int64_t& count) {
  for (;;) {
    if (auto st = Advance(); !st) {
      line = {};
      count = 0;
      return st;
    }
    const sb::View out = out_.Bytes();
    if (out.empty()) {
      logp::Err("Empty buffer returned by advance");
      continue;
    }
    if (!EndsWith(tail_, decoded_nl_)) {
      // The raw match was part of other characters; the line goes on.
      logp::Debug("line", "Line ending char found which wasn't one: %c",
                 out[out.size() - 1]);
      logp::Debug("line", "In %s", out.str());
      continue;
    }
    if (overlong_ && !EndsWith(out.str(), decoded_nl_)) {
      // The capped content keeps the terminator, so the stages above see a line.
      (void)out_.Write(decoded_nl_);
    }
    line = *out_.Collect(out_.Len());
    out_.Reset();
    count = byte_count_;
    byte_count_ = 0;
    tail_.clear();
    overlong_ = false;
    return {};
  }
}

// The next terminator in the raw bytes from in_offset_, at a code-unit
// boundary from the line start.
std::int64_t LineReader::Find() const {
  std::int64_t from = in_offset_;
  for (;;) {
    const std::int64_t idx = in_.IndexFrom(from, nl_);
    if (idx < 0 || idx % unit_ == 0) return idx;
    from = idx + 1;
  }
}

base::Status LineReader::Advance() {
  std::int64_t idx = Find();
  while (idx < 0) {
    in_offset_ = std::max(in_offset_, in_.Len() - static_cast<std::int64_t>(nl_.size()));
    if (in_.Len() > max_bytes_ + buffer_size_) ConsumeOverlong();
    // Reads go straight behind the held bytes: one block per reader, and a
    // small one while the reader waits at the end of its source.
    const auto want = static_cast<std::size_t>(block_size_);
    base::IoResult got = reader_->Read(in_.Reserve(want));
    if (got.n > want) base::Panic("LineReader: source reported more bytes than asked");
    if (got.n == want) {
      block_size_ = std::min(buffer_size_, block_size_ * 2);
    } else if (got.n > 0) {
      block_size_ = std::min(buffer_size_, kCaughtUpBlock);
    }
    if (got.n != 0) {
      read_at_ = base::NowLocalCached();
      if (auto st = in_.Commit(got.n); !st) return st;
    }
    if (got.err) return base::Unexpected(*got.err);
    if (got.n == 0) return base::Unexpected(sb::ErrNoMoreBytes());
    idx = Find();
  }
  const std::int64_t end = idx + static_cast<std::int64_t>(nl_.size());
  Decode(end);
  (void)in_.Advance(end);
  in_.Reset();
  in_offset_ = 0;
  return {};
}

std::span<char> LineReader::Scratch() {
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kScratch);
  return {scratch_.get(), kScratch};
}

void LineReader::Emit(std::string_view decoded) {
  if (decoded.empty()) return;
  if (decoded.size() >= 4) {
    tail_.assign(decoded.substr(decoded.size() - 4));
  } else {
    tail_.append(decoded);
    if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
  }
  if (overlong_) {
    const auto room = std::max<std::int64_t>(0, max_bytes_ + 4 - out_.Len());
    decoded = decoded.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(decoded.size()))));
    if (decoded.empty()) return;
  }
  (void)out_.Write(decoded);
}

void LineReader::Decode(std::int64_t end) {
  const sb::View raw = in_.Bytes();
  std::size_t pos = 0;
  const auto n = static_cast<std::size_t>(end);
  if (decoder_->Identity()) {
    // Nothing to decode: the raw bytes go to the line as they are.
    Emit(raw.str().substr(0, n));
    byte_count_ += end;
    return;
  }
  while (pos < n) {
    encoding::Step s = decoder_->Transform(Scratch(), raw.str().substr(pos, n - pos), false);
    if (s.err && !s.err->SameAs(encoding::ErrShortDst())) {
      logp::Err("Error decoding line: %s", *s.err);
      // Keep what earlier steps decoded; drop this step's output and pass
      // the raw bytes from this step on through undecoded.
      Emit(raw.str().substr(pos, n - pos));
      pos = n;
      break;
    }
    Emit(std::string_view(scratch_.get(), s.n_dst));
    pos += s.n_src;
    if (s.n_src == 0 && s.n_dst == 0) {
      // No progress is possible; pass the rest through rather than spin.
      Emit(raw.str().substr(pos, n - pos));
      pos = n;
    }
  }
  byte_count_ += end;
}

// A line without a terminator has outgrown max_bytes + buffer size: decode
// and drop its raw bytes but the last few, which may begin the terminator or
// an incomplete character.
void LineReader::ConsumeOverlong() {
  overlong_ = true;
  std::int64_t limit = in_.Len() - static_cast<std::int64_t>(nl_.size()) + 1;
  limit -= limit % unit_;
  if (limit <= 0) return;
  const sb::View raw = in_.Bytes();
  const auto n = static_cast<std::size_t>(limit);
  std::size_t pos = 0;
  while (pos < n) {
    encoding::Step s = decoder_->Transform(Scratch(), raw.str().substr(pos, n - pos), false);
    Emit(std::string_view(scratch_.get(), s.n_dst));
    pos += s.n_src;
    if (s.err && !s.err->SameAs(encoding::ErrShortDst())) break;  // incomplete character: keep it
    if (s.n_src == 0 && s.n_dst == 0) break;
  }
  if (pos == 0) {
    Emit(raw.str().substr(0, n));
    pos = n;
  }
  byte_count_ += static_cast<std::int64_t>(pos);
  (void)in_.Advance(static_cast<std::int64_t>(pos));
  in_.Reset();
  in_offset_ = 0;
}

base::Status EncoderReader::Next(Message& msg) {
  // Dropping the previous message first lets the line buffer reuse its
  // storage when nobody else kept the content.
  msg = Message{};
  sb::View line;
  std::int64_t count = 0;
  const base::Status st = reader_->Next(line, count);
  msg.AddTimeline("lineReader");
  msg.ts = reader_->ReadAt();
  // Byte-order marks at the start (and end) of a line: in practice the
  // UTF-8 mark at the start of a file.
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  std::size_t b = 0, e = line.size();
  while (e - b >= 3 && line.str().substr(b, 3) == kBOM) b += 3;
  while (e - b >= 3 && line.str().substr(e - 3, 3) == kBOM) e -= 3;
  msg.content = line.sub(b, e - b);
  msg.bytes = count;
  return st;
}

StripNewline::StripNewline(std::shared_ptr<Reader> reader, LineTerminator terminator)
    : reader_(std::move(reader)),
      nl_(TerminatorBytes(terminator).value_or("\n")),
      auto_(terminator == LineTerminator::AutoLineTerminator) {}

base::Status StripNewline::Next(Message& msg) {
  if (auto st = reader_->Next(msg); !st) return st;
  const std::string_view c = msg.content.str();
  std::size_t cut = 0;
  if (EndsWith(c, nl_)) {
    cut = nl_.size();
    if (auto_ && c.size() >= 2 && c[c.size() - 2] == '\r') cut = 2;
  }
  msg.content = msg.content.prefix(c.size() - cut);
  return {};
}

}  // namespace keelson::reader::readfile
