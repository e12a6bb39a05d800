#pragma once

// LZO1X block compressors and the lzop stream writer the object-storage
// output compresses uploads with. Both compressors are deterministic: the
// same block always gives the same bytes, whatever decoder reads them.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace keelson::outputs::kiv::compress::lzo {

// Compresses one block with LZO1X-1 and appends it, end of stream included,
// to out. Blocks of 13 bytes or less become one literal run. Never fails;
// the block must be shorter than 4 GiB.
void Compress1X(std::string_view block, std::string& out);
std::string Compress1X(std::string_view block);

// Search parameters of LZO1X-999, one row per level.
struct parms {
  int TryLazy = 0;
  unsigned GoodLen = 0;
  unsigned MaxLazy = 0;
  unsigned NiceLen = 0;
  unsigned MaxChain = 0;
  std::uint32_t Flags = 0;
};

// Rows for levels 1 to 9 (index level − 1); the writer uses level 9 only.
inline constexpr std::array<parms, 9> fixedLevels = {{
    {0, 0, 0, 8, 4, 0},
    {0, 0, 0, 16, 8, 0},
    {0, 0, 0, 32, 16, 0},
    {1, 4, 4, 16, 16, 0},
    {1, 8, 16, 32, 32, 0},
    {1, 8, 16, 128, 128, 0},
    {2, 8, 32, 128, 256, 0},
    {2, 32, 128, 2048, 2048, 1},
    {2, 2048, 2048, 2048, 4096, 1},
}};

// Compresses one block with LZO1X-999 and appends it, end of stream
// included, to out: a longest-match search over a 49,151-byte window with
// lazy matching. Slow; takes about 450 KB of working memory per call.
void compress999(std::string_view block, std::string& out, const parms& p);
std::string compress999(std::string_view block, const parms& p);

struct Header {
  // Written into the header; the current time when the writer is made or
  // reset.
  std::chrono::system_clock::time_point ModTime;
  // Written into the header, cut to 255 bytes.
  std::string Name;
  // Computed when the header is written.
  std::uint32_t flags = 0;
};

// Writes the lzop file format: the header with the first Write, one block
// with its Adler-32 checksums per Write, and the end marker at Close. Levels
// −1 to 8 compress with LZO1X-1, level 9 with LZO1X-999. The first failed
// write of the target sticks: every later Write and Close returns it.
class Writer final : public base::ByteSink, public Header {
 public:
  // An empty p writes the end marker (a zero length) and returns 0.
  base::IoResult Write(std::string_view p) override;
  // Writes the end marker; a writer closed before any Write writes nothing
  // else.
  base::Status Close();
  // Starts a new stream on w at the same level: the next Write writes a new
  // header. A failure of the previous target is forgotten.
  void Reset(base::ByteSink& w);

  int Level() const { return level_; }

 private:
  friend base::Result<Writer> NewWriterLevel(base::ByteSink& w, int level);
  Writer() = default;

  enum class Method { kUnset, k1X, k999 };

  void init(base::ByteSink& w, int level);
  base::Status writeHeader();
  // One write of the target; a failure is recorded.
  base::Status write(std::string_view bytes);

  base::ByteSink* w_ = nullptr;
  int level_ = -1;
  std::optional<base::Error> err_;
  Method compressor_ = Method::kUnset;
  // The header or one block, gathered so that each goes out in one write.
  std::string buf_;
};

// A writer on w; "lzo: invalid compression level: %d" outside −1 … 9.
base::Result<Writer> NewWriterLevel(base::ByteSink& w, int level);

}  // namespace keelson::outputs::kiv::compress::lzo
