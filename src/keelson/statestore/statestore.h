#pragma once

// Named key-value stores shared by reference-counted handles: one backend
// store per name however many callers hold it, closed when its last handle
// is closed; closing a handle waits for its running operations.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/unison/safe_wait_group.h"
#include "keelson/statestore/backend/backend.h"

namespace keelson::statestore {

// Details of the front end's errors, found with base::Error::Detail.
struct ErrorAccess {
  std::string name;
  std::optional<base::Error> cause;
  const std::string& Store() const { return name; }
  const std::optional<base::Error>& Unwrap() const { return cause; }
};
struct ErrorClosed {
  std::string name;
  std::string operation;
  const std::string& Store() const { return name; }
  const std::string& Operation() const { return operation; }
};
struct ErrorOperation {
  std::string name;
  std::string operation;
  base::Error cause;
  const std::string& Store() const { return name; }
  const std::string& Operation() const { return operation; }
  const base::Error& Unwrap() const { return cause; }
};

base::Error MakeErrorAccess(std::string name, std::optional<base::Error> cause);
base::Error MakeErrorClosed(std::string name, std::string operation);
base::Error MakeErrorOperation(std::string name, std::string operation, base::Error cause);

class Registry;

namespace detail {

// One backend store of a name, shared by every handle on it.
struct SharedStore {
  Registry* reg = nullptr;
  std::atomic<std::int64_t> ref_count{0};  // open handles; changed under the registry's lock
  std::string name;
  std::shared_ptr<backend::Store> backend;
};

}  // namespace detail

// A caller's handle on a named store; any thread may use it.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Waits for the handle's running operations, then gives up its reference;
  // the last one closes the backend store.
  base::Status Close();
  base::Result<bool> Has(std::string_view key);
  template <class T>
  base::Status Get(std::string_view key, T* to) {
    return GetWith(key, backend::ToTarget(to));
  }
  template <class T>
  base::Status Set(std::string_view key, const T& from) {
    return SetWith(key, backend::FromValue(from));
  }
  base::Status Remove(std::string_view key);
  base::Status Each(const backend::EachFn& fn);

  base::Status GetWith(std::string_view key, const backend::To& to);
  base::Status SetWith(std::string_view key, const backend::From& from);

 private:
  friend class Registry;
  explicit Store(std::shared_ptr<detail::SharedStore> shared) : shared_(std::move(shared)) {}

  // Counts an operation in; the error names op when the handle is closed.
  base::Status Enter(const char* op);

  std::shared_ptr<detail::SharedStore> shared_;
  common::unison::SafeWaitGroup active_;
  std::atomic<bool> released_{false};  // set once by Close
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<backend::Registry> backend) : backend_(std::move(backend)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new handle on the store of the name, opening it when no handle is open.
  base::Result<std::unique_ptr<Store>> Get(std::string_view name);
  // Waits until every handle is closed, then closes the backend registry.
  base::Status Close();

 private:
  friend class Store;
  // Gives up one reference; true when it was the last of a registered store,
  // which is then unregistered and whose backend the caller closes.
  bool Release(const std::shared_ptr<detail::SharedStore>& s);

  std::shared_ptr<backend::Registry> backend_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<detail::SharedStore>, std::less<>> active_;
  common::chan::WaitGroup wg_;
};

}  // namespace keelson::statestore
