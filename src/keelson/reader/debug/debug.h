#pragma once

// A diagnostic wrapper of a harvester's byte source that logs where runs of
// null bytes occur, for sources suspected of being written with holes.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/io.h"
#include "keelson/logp/logp.h"

namespace keelson::reader::debug {

inline constexpr std::int64_t defaultMinBuffer = 16384;
inline constexpr std::int64_t defaultMaxFailures = 100;
inline constexpr std::size_t offsetStart = 100;
inline constexpr std::size_t offsetEnd = 100;

// Called with the stream position of a block's first byte and the block;
// true when it found and reported something.
using CheckFunc = std::function<bool(std::int64_t position, std::span<const char> block)>;

class Reader final : public base::ByteSource {
 public:
  Reader(logp::Logger log, base::ByteSource& reader, std::int64_t min_buffer_size, std::int64_t max_failures,
         CheckFunc predicate);
  // Always exactly the source's bytes and error.
  base::IoResult Read(std::span<char> block) override;

 private:
  enum class State { initial, running, stopped };
  logp::Logger log_;
  base::ByteSource& reader_;
  std::string buffer_;
  std::int64_t min_buffer_size_;
  std::int64_t max_failures_;
  std::int64_t failures_ = 0;
  CheckFunc predicate_;
  State state_ = State::initial;
  std::int64_t offset_ = 0;
};

std::unique_ptr<Reader> NewReader(logp::Logger log, base::ByteSource& reader, std::int64_t min_buffer_size,
                                  std::int64_t max_failures, CheckFunc predicate);

// A check for the first run of min_size null bytes in a block.
CheckFunc makeNullCheck(logp::Logger log, std::size_t min_size);
void reportNull(const logp::Logger& log, std::int64_t position, std::size_t index, std::span<const char> block);

// The source wrapped in the null-byte check when the logging selectors
// include "detect_null_bytes" or "*", else the source itself. The wrapper,
// when made, is kept in holder.
base::ByteSource& AppendReaders(base::ByteSource& reader, std::unique_ptr<base::ByteSource>& holder);

}  // namespace keelson::reader::debug
