#pragma once

// Snappy in the block framing of Hadoop's codec: every Write becomes one
// frame, its length followed by raw Snappy blocks of at most 64 KiB input
// each, every block with its length. The stream has no header or trailer.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace keelson::outputs::kiv::compress::snappy {

class Writer final : public base::ByteSink {
 public:
  explicit Writer(base::ByteSink& w) : w_(&w) {}

  // One frame; on a failed target write the count is that of the input
  // whose blocks were written before. The input must be shorter than 4 GiB.
  base::IoResult Write(std::string_view p) override { return hadoopSnappyCompress(p); }
  // Writes nothing: the framing has no trailer.
  base::Status Close() { return {}; }

 private:
  base::IoResult hadoopSnappyCompress(std::string_view input);

  base::ByteSink* w_;
  // One block with its length (the frame's length before the first), so
  // that each goes out in one write.
  std::string buf_;
};

}  // namespace keelson::outputs::kiv::compress::snappy
