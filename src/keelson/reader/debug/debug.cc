/*
 * Passes a source's bytes through unchanged while gathering copies of them into a larger buffer
 * for a check. Read goes from initial to running on its first call and to stopped once enough
 * checks have reported a finding; from then on it just forwards. makeNullCheck builds the check
 * that searches for a run of nulls, and reportNull logs the place with some bytes around it.
 * AppendReaders puts these together when the log selectors ask for it.
 */
#include "keelson/reader/debug/debug.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace keelson::reader::debug {

Reader::Reader(logp::Logger log, base::ByteSource& reader, std::int64_t min_buffer_size, std::int64_t max_failures,
               CheckFunc predicate)
    : log_(std::move(log)),
      reader_(reader),
      min_buffer_size_(min_buffer_size),
      max_failures_(max_failures),
      predicate_(std::move(predicate)) {}

base::IoResult Reader::Read(std::span<char> block) {
  switch (state_) {
    case State::stopped:
      return reader_.Read(block);
    case State::running:
      // The limit is noticed at the start of the Read after the last finding, so the stop is
      // logged once and that read is already plain forwarding.
      if (failures_ >= max_failures_) {
        if (!buffer_.empty()) (void)predicate_(offset_ - static_cast<std::int64_t>(buffer_.size()), buffer_);
        buffer_ = std::string();
        log_.Infof("Stopping debug reader, max execution reached");
        state_ = State::stopped;
        return reader_.Read(block);
      }
      break;
    case State::initial:
      log_.Infof("Starting debug reader with a buffer size of %d and max failures of %d", min_buffer_size_,
                 max_failures_);
      state_ = State::running;
      break;
  }
  base::IoResult r = reader_.Read(block);
  if (r.n > 0) {
    buffer_.append(block.data(), r.n);
    offset_ += static_cast<std::int64_t>(r.n);
    if (static_cast<std::int64_t>(buffer_.size()) >= min_buffer_size_) {
      // offset_ already includes this read, so subtracting the buffered length gives the stream
      // position of the buffer's first byte: two reads of 10000 make one block of 20000 at
      // position 0. A block counts as one failure at most.
      if (failures_ < max_failures_ && predicate_(offset_ - static_cast<std::int64_t>(buffer_.size()), buffer_)) {
        ++failures_;
      }
      buffer_.clear();
    }
  }
  return r;
}

std::unique_ptr<Reader> NewReader(logp::Logger log, base::ByteSource& reader, std::int64_t min_buffer_size,
                                  std::int64_t max_failures, CheckFunc predicate) {
  return std::make_unique<Reader>(std::move(log), reader, min_buffer_size, max_failures, std::move(predicate));
}

CheckFunc makeNullCheck(logp::Logger log, std::size_t min_size) {
  return [log = std::move(log), needle = std::string(min_size, '\0')](std::int64_t position,
                                                                     std::span<const char> block) {
    const std::string_view b(block.data(), block.size());
    const std::size_t idx = b.find(needle);
    if (idx == std::string_view::npos) return false;
    reportNull(log, position, idx, block);
    return true;
  };
}

void reportNull(const logp::Logger& log, std::int64_t position, std::size_t index, std::span<const char> block) {
  // The comparison keeps the unsigned subtraction from wrapping near the start of the block. In a
  // block of 16384, index 500 gives the window 400 to 600 and index 10 gives 0 to 110.
  const std::size_t start = index > offsetStart ? index - offsetStart : 0;
  const std::size_t end = std::min(block.size(), index + offsetEnd);
  const std::string_view window(block.data() + start, end - start);
  std::vector<unsigned> bytes(window.begin(), window.end());
  // Where char is signed, byte 0xE9 widens to 4294967273; the mask brings it back to 233.
  for (auto& b : bytes) b &= 0xFF;
  // The window comes from the file: its null bytes, line feeds and other
  // control bytes are written escaped, so that the agent's log keeps one
  // entry per line.
  const std::string quoted = base::Quote(window);
  const std::string_view text = std::string_view(quoted).substr(1, quoted.size() - 2);
  log.Debugf("Matching null byte found at offset %d (position %d in surrounding string: %s, bytes: %v",
             position + static_cast<std::int64_t>(index), index - start, text, bytes);
}

base::ByteSource& AppendReaders(base::ByteSource& reader, std::unique_ptr<base::ByteSource>& holder) {
  if (!logp::HasSelector("detect_null_bytes") && !logp::HasSelector("*")) return reader;
  auto log = logp::NewLogger("detect_null_bytes");
  // The wrapper keeps a reference to reader, so reader must outlive holder's object, and that
  // object must outlive the returned reference.
  holder = NewReader(log, reader, defaultMinBuffer, defaultMaxFailures, makeNullCheck(log, 4));
  return *holder;
}

}  // namespace keelson::reader::debug
