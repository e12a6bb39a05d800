/*
 * Files task lists by name under a reader-writer lock. Registration holds it exclusively, so
 * checking a name and taking it are one step, while lookups share it.
 */
#include "keelson/common/reload/reload.h"

#include <mutex>

#include "base/format.h"

namespace keelson::common::reload {

base::Status Registry::RegisterList(std::string_view name, std::shared_ptr<ReloadableList> list) {
  std::unique_lock lock(mu_);
  if (!list) return base::Unexpected("got a nil object");
  if (confs_.contains(name) || confs_lists_.contains(name)) {
    return base::Unexpected(base::Sprintf("%s configuration is already registered", name));
  }
  confs_lists_.emplace(std::string(name), std::move(list));
  return {};
}

std::shared_ptr<ReloadableList> Registry::GetReloadableList(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = confs_lists_.find(name);
  return it == confs_lists_.end() ? nullptr : it->second;
}

Registry& Register() {
  // Allocated once and not deleted, so references stay valid even while static objects are being
  // destroyed.
  static auto* r = new Registry();
  return *r;
}

}  // namespace keelson::common::reload
