/*
 * Compiles patterns with RE2's own logging off, so a bad pattern shows up only as the returned
 * error.
 */
#include "vine/regexp.h"

namespace vine {

base::Result<Regexp> Regexp::Compile(std::string_view pattern) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) return base::Unexpected("error parsing regexp: " + re->error());
  Regexp r;
  r.re_ = std::move(re);
  return r;
}

const std::string& Regexp::pattern() const {
  // Static, so the returned reference stays valid after the call.
  static const std::string empty;
  return re_ ? re_->pattern() : empty;
}

}  // namespace vine
