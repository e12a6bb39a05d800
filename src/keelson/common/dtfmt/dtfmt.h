#pragma once

// Date-time patterns such as "yyyy.MM.dd" or "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'",
// compiled once into a small byte-code program and run per instant. Every
// calendar value is taken in the UTC offset the instant carries; the
// formatter never converts zones. Month and day names are English.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/value.h"
#include "keelson/common/dtfmt/prog.h"

namespace keelson::common::dtfmt {

// Immutable after construction; shareable between threads without locking.
class Formatter {
 public:
  // A sizing hint for buffers, not a limit.
  std::size_t EstimateSize() const { return sz_; }

  // Appends the formatted instant to out. On error out keeps what was
  // appended before the failing instruction.
  base::Status AppendTo(std::string& out, const base::Timestamp& t) const;
  // Hands the whole text to the sink in one write and returns its count and
  // error; a format error writes nothing and returns (0, error).
  base::IoResult Write(base::ByteSink& sink, const base::Timestamp& t) const;
  base::Result<std::string> Format(const base::Timestamp& t) const;

 private:
  friend base::Result<Formatter> NewFormatter(std::string_view pattern);

  std::string prog_;
  std::size_t sz_ = 0;
  CtxConfig config_;
};

base::Result<Formatter> NewFormatter(std::string_view pattern);

}  // namespace keelson::common::dtfmt
