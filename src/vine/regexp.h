#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/error.h"

namespace vine {

// A compiled regular expression of RE2 syntax, shared by copies; settings
// records hold it as a leaf value.
class Regexp {
 public:
  Regexp() = default;
  static base::Result<Regexp> Compile(std::string_view pattern);

  const std::string& pattern() const;
  std::string String() const { return pattern(); }
  const re2::RE2* get() const { return re_.get(); }
  explicit operator bool() const { return re_ != nullptr; }

 private:
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace vine
