/*
 * Cuts each input into pieces of at most 65536 bytes, compresses them one after another into buf_
 * and hands each to the target in one write. The length of the whole input goes out with the first
 * piece. So 70,000 bytes become two writes, covering 65536 and 4464 bytes of input.
 */
#include "keelson/outputs/kiv/compress/snappy/snappy.h"

#include <snappy.h>

#include <cstdint>
#include <limits>

namespace keelson::outputs::kiv::compress::snappy {
namespace {

constexpr std::size_t kChunk = 65536;

// The most significant byte goes first: 70000 becomes 00 01 11 70.
void PutU32(char* at, std::uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

}  // namespace

base::IoResult Writer::hadoopSnappyCompress(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw base::ProgrammingError("snappy: frame of 4 GiB or more");
  }
  std::size_t done = 0;
  std::size_t head = 4;  // the frame's length goes with the first block
  // The body runs once even for an empty input, whose length must still go out. An input of
  // exactly 65536 bytes ends after one pass, with no empty block.
  do {
    const std::string_view chunk = input.substr(done, kChunk);
    // RawCompress does not check its output space, so room allows for the worst case.
    const std::size_t room = head + 4 + ::snappy::MaxCompressedLength(chunk.size());
    if (buf_.size() < room) buf_.resize(room);
    if (head > 0) PutU32(buf_.data(), static_cast<std::uint32_t>(input.size()));
    std::size_t len = 0;
    if (!chunk.empty()) ::snappy::RawCompress(chunk.data(), chunk.size(), buf_.data() + head + 4, &len);
    // An empty input is the frame's length alone.
    const std::size_t size = chunk.empty() ? head : head + 4 + len;
    if (!chunk.empty()) PutU32(buf_.data() + head, static_cast<std::uint32_t>(len));
    const base::IoResult r = w_->Write(std::string_view(buf_).substr(0, size));
    if (r.err) return {done, r.err};
    if (r.n != size) return {done, base::Error("short write")};
    done += chunk.size();
    head = 0;
  } while (done < input.size());
  return {input.size(), std::nullopt};
}

}  // namespace keelson::outputs::kiv::compress::snappy
