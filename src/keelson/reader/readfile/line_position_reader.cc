/*
 * Finds where the last complete line of new data ends by searching fixed-size blocks from the end
 * backwards. The factory encodes the terminator once with the source's codec, so Next compares raw
 * bytes and needs no decoding. A match is both reported to the source through UpdateOffset and
 * returned as the message's offset.
 */
#include "keelson/reader/readfile/line_position_reader.h"

#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/timefmt.h"

namespace keelson::reader::readfile {

base::Result<std::unique_ptr<LinePositionReader>> NewLinePositionReader(OffsetReader& input, const Config& config) {
  if (!config.Codec) base::Panic("LinePositionReader: no codec");
  const auto bytes = TerminatorBytes(config.Terminator);
  if (!bytes) {
    return base::Unexpected(base::Errorf("unknown line terminator: %d", static_cast<int>(config.Terminator)));
  }
  auto encoder = config.Codec->NewEncoder();
  auto nl = encoding::TransformAll(*encoder, *bytes);
  if (!nl) return base::Unexpected(nl.error());
  if (config.BufferSize < 1) {
    return base::Unexpected(base::Errorf("harvester_buffer_size must be at least 1: %d", config.BufferSize));
  }
  return std::unique_ptr<LinePositionReader>(new LinePositionReader(input, config.BufferSize, std::move(*nl)));
}

base::Status LinePositionReader::Next(Message& msg) {
  msg = Message{};
  std::vector<char> block(static_cast<std::size_t>(buffer_size_));
  // Each call starts again at the end of the data, and only a match or an error from the source
  // ends the loop.
  for (std::int64_t i = 0;; ++i) {
    std::fill(block.begin(), block.end(), '\0');
    const OffsetRead r = reader_.Read(std::span<char>(block), i * buffer_size_);
    if (r.err) return base::Unexpected(*r.err);
    // Only the bytes the read filled: the zero fill after them could complete
    // a terminator such as 0A 00.
    const std::string_view filled(block.data(), std::min(r.filled, block.size()));
    const std::size_t idx = filled.rfind(nl_);
    if (idx == std::string_view::npos) continue;
    // The offset lies just past the terminator: a block at 100 with a one-byte match at index 3
    // gives 104.
    const std::int64_t end = r.position + static_cast<std::int64_t>(idx + nl_.size());
    reader_.UpdateOffset(end);
    msg.ts = base::NowLocal();
    msg.offset = end;
    return {};
  }
}

}  // namespace keelson::reader::readfile
