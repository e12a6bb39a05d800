#include "keelson/statestore/statestore.h"

#include "base/format.h"

namespace keelson::statestore {

base::Error MakeErrorAccess(std::string name, std::optional<base::Error> cause) {
  std::string text = base::Sprintf("failed to open store '%v'", name);
  ErrorAccess d{std::move(name), cause};
  if (cause) return base::Error(std::move(text), *cause).WithDetail(std::move(d));
  return base::Error(std::move(text)).WithDetail(std::move(d));
}

base::Error MakeErrorClosed(std::string name, std::string operation) {
  std::string text = base::Sprintf("can not executed %v operation on closed store '%v'", operation, name);
  return base::Error(std::move(text)).WithDetail(ErrorClosed{std::move(name), std::move(operation)});
}

base::Error MakeErrorOperation(std::string name, std::string operation, base::Error cause) {
  std::string text = base::Sprintf("failed in %v operation on store '%v'", operation, name);
  return base::Error(std::move(text), cause).WithDetail(ErrorOperation{std::move(name), std::move(operation), cause});
}

Store::~Store() {
  // A handle dropped without Close still gives its reference back.
  if (!released_) (void)Close();
}

base::Status Store::Enter(const char* op) {
  if (!active_.Add(1)) return base::Unexpected(MakeErrorClosed(shared_->name, op));
  return {};
}

base::Status Store::Close() {
  if (auto st = Enter("store/close"); !st) return st;
  active_.Close();
  active_.Done();
  active_.Wait();
  // Two racing Close calls both got in before the group closed: one releases.
  if (released_.exchange(true)) return base::Unexpected(MakeErrorClosed(shared_->name, "store/close"));
  Registry* reg = shared_->reg;
  if (!reg->Release(shared_)) return {};
  return shared_->backend->Close();
}

base::Result<bool> Store::Has(std::string_view key) {
  if (auto st = Enter("store/has"); !st) return base::Unexpected(st.error());
  auto r = shared_->backend->Has(key);
  active_.Done();
  if (!r) return base::Unexpected(MakeErrorOperation(shared_->name, "store/has", r.error()));
  return r;
}

base::Status Store::GetWith(std::string_view key, const backend::To& to) {
  if (auto st = Enter("store/get"); !st) return st;
  auto r = shared_->backend->Get(key, to);
  active_.Done();
  if (!r) return base::Unexpected(MakeErrorOperation(shared_->name, "store/get", r.error()));
  return r;
}

base::Status Store::SetWith(std::string_view key, const backend::From& from) {
  if (auto st = Enter("store/set"); !st) return st;
  auto r = shared_->backend->Set(key, from);
  active_.Done();
  if (!r) return base::Unexpected(MakeErrorOperation(shared_->name, "store/set", r.error()));
  return r;
}

base::Status Store::Remove(std::string_view key) {
  if (auto st = Enter("store/remove"); !st) return st;
  auto r = shared_->backend->Remove(key);
  active_.Done();
  if (!r) return base::Unexpected(MakeErrorOperation(shared_->name, "store/remove", r.error()));
  return r;
}

base::Status Store::Each(const backend::EachFn& fn) {
  if (auto st = Enter("store/each"); !st) return st;
  auto r = shared_->backend->Each(fn);
  active_.Done();
  return r;
}

base::Result<std::unique_ptr<Store>> Registry::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = active_.find(name);
  std::shared_ptr<detail::SharedStore> shared;
  if (it != active_.end()) {
    shared = it->second;
  } else {
    auto b = backend_->Access(name);
    if (!b) return base::Unexpected(MakeErrorAccess(std::string(name), b.error()));
    shared = std::make_shared<detail::SharedStore>();
    shared->reg = this;
    shared->name = std::string(name);
    shared->backend = std::move(*b);
    active_.emplace(shared->name, shared);
    wg_.Add(1);
  }
  // Every change of the count happens under mu_, so a handle being closed
  // at this moment either sees this reference or has unregistered already.
  shared->ref_count.fetch_add(1);
  return std::unique_ptr<Store>(new Store(std::move(shared)));
}

bool Registry::Release(const std::shared_ptr<detail::SharedStore>& s) {
  std::lock_guard lock(mu_);
  if (s->ref_count.fetch_sub(1) != 1) return false;
  auto it = active_.find(s->name);
  // Only the very store registered under the name is removed.
  if (it == active_.end() || it->second != s) return false;
  active_.erase(it);
  wg_.Done();
  return true;
}

base::Status Registry::Close() {
  wg_.Wait();
  return backend_->Close();
}

}  // namespace keelson::statestore
