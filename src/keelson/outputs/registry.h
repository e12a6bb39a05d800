#pragma once

// The output types of the process by name, and Load, through which a task's
// pipeline gets the group of clients of its output section; the helpers the
// network outputs share to build that group.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/drift/event.h"
#include "keelson/drift/info.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outputs.h"

namespace keelson::outputs {

// "No connection configured"
const base::Error& ErrNoConnectionConfigured();
// "No active connection"
const base::Error& errNoActiveConnection();
// The failures of the TLS settings, under this package's names.
const base::Error& ErrNotACertificate();
const base::Error& ErrCertificateNoKey();
const base::Error& ErrKeyNoCertificate();

class IndexSelector {
 public:
  virtual ~IndexSelector() = default;
  virtual base::Result<std::string> Select(const drift::Event& event) const = 0;
  // Select into the caller's buffer (replacing what it held), so that a
  // client reusing one buffer names every event's index without allocating.
  virtual base::Status SelectInto(std::string& out, const drift::Event& event) const {
    auto name = Select(event);
    if (!name) return base::Unexpected(name.error());
    out = std::move(*name);
    return {};
  }
};

class IndexManager {
 public:
  virtual ~IndexManager() = default;
  virtual base::Result<std::shared_ptr<IndexSelector>> BuildSelector(const common::Config& section) const = 0;
};

// The constructor of one output type.
using Factory = std::function<base::Result<Group>(const std::shared_ptr<IndexManager>& indexManager,
                                                  const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                                  const common::Config& section, const std::string& taskID)>;

// Adds a type while the program starts; a used name is a programming error
// ("output type  '%v' exists already").
void RegisterType(std::string_view name, Factory factory);
// The registered factory, or null.
const Factory* FindFactory(std::string_view name);

// The group of the output type name for one task; "output type %v
// undefined" for an unknown name. A missing observer becomes nilObserver().
base::Result<Group> Load(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                         std::shared_ptr<Observer> observer, std::string_view name, const common::Config& section,
                         const std::string& taskID);

// How a plug-in offers an output type to the loader "keelson.out".
struct outputPlugin {
  std::string name;
  Factory factory;
};

// The group of a network output: every client on its own with loadbalance,
// else the only client, else one fail-over client over all of them.
Group SuccessNet(bool loadbalance, int batchSize, int retry, std::vector<std::shared_ptr<NetworkClient>> netClients);

// hosts (required) and worker (at least 1, default 1) of an output section;
// with worker > 1 every host is repeated worker times in a row.
base::Result<std::vector<std::string>> ReadHostList(const common::Config& section);

}  // namespace keelson::outputs
