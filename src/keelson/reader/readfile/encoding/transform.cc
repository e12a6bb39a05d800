/*
 * Defines the two errors by which steps report short buffers, and TransformAll, which repeats
 * steps through a fixed buffer until the input is used up.
 */
#include "keelson/reader/readfile/encoding/transform.h"

namespace keelson::reader::readfile::encoding {

const base::Error& ErrShortDst() {
  static const base::Error err("transform: short destination buffer");
  return err;
}

const base::Error& ErrShortSrc() {
  static const base::Error err("transform: short source buffer");
  return err;
}

base::Result<std::string> TransformAll(Transformer& t, std::string_view src) {
  std::string out;
  char buf[256];
  for (;;) {
    Step s = t.Transform(std::span<char>(buf, sizeof buf), src, true);
    out.append(buf, s.n_dst);
    src.remove_prefix(s.n_src);
    if (!s.err) return out;
    // A short destination with no progress would repeat forever, so it counts as failure.
    if (!s.err->SameAs(ErrShortDst()) || (s.n_dst == 0 && s.n_src == 0)) {
      return base::Unexpected(*s.err);
    }
  }
}

}  // namespace keelson::reader::readfile::encoding
