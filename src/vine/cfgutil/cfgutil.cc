/*
 * Folds trees into one config; an error passed along with a tree wins, and that tree is not
 * merged.
 */
#include "vine/cfgutil/cfgutil.h"

namespace vine::cfgutil {

base::Status Collector::Add(const ConfigPtr& tree, const std::optional<base::Error>& err) {
  if (err_) return base::Unexpected(*err_);
  if (err) {
    err_ = err;
    return base::Unexpected(*err);
  }
  if (tree) {
    if (auto st = config_->Merge(tree, opts_); !st) {
      err_ = st.error();
      return st;
    }
  }
  return {};
}

}  // namespace vine::cfgutil
