#pragma once

#include <utility>

namespace keelson::common::cleanup {

// The guard of partial construction: runs fn on the way out of the scope
// unless the flag is true by then. A constructor sets the flag as its last
// step of success, so any earlier way out undoes the partial work.
//
//   bool ok = false;
//   cleanup::IfNot guard(ok, [&] { file.Close(); });
//   ...
//   ok = true;
template <class F>
class IfNot {
 public:
  IfNot(const bool& flag, F fn) : flag_(flag), fn_(std::move(fn)) {}
  IfNot(const IfNot&) = delete;
  IfNot& operator=(const IfNot&) = delete;
  ~IfNot() {
    if (!flag_) fn_();
  }

 private:
  const bool& flag_;
  F fn_;
};

}  // namespace keelson::common::cleanup
