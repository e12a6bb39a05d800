#pragma once

// Step-wise text transformers between a byte encoding and UTF-8. A step
// converts as much of src into dst as fits; "destination too short" asks for
// another step with more room and is not a failure, "short source" means src
// ends inside a character and more input may follow.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::reader::readfile::encoding {

const base::Error& ErrShortDst();  // "transform: short destination buffer"
const base::Error& ErrShortSrc();  // "transform: short source buffer"

struct Step {
  std::size_t n_dst = 0;  // bytes written to dst
  std::size_t n_src = 0;  // bytes of src consumed
  std::optional<base::Error> err;
};

class Transformer {
 public:
  virtual ~Transformer() = default;
  // at_eof: src is the last piece of input.
  virtual Step Transform(std::span<char> dst, std::string_view src, bool at_eof) = 0;
  virtual void Reset() = 0;
  // True when Transform copies its input unchanged: callers may skip it.
  virtual bool Identity() const { return false; }
};

// Transforms all of src as the final piece.
base::Result<std::string> TransformAll(Transformer& t, std::string_view src);

}  // namespace keelson::reader::readfile::encoding
