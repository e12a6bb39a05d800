#pragma once

// What the pipeline drives per output: the clients an output type's
// constructor returns for one task, and the batch size and retry limit that
// go with them.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/publisher/event.h"

namespace keelson::outputs {

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status Close() = 0;
  // Called from the client's worker thread, one batch at a time; the client
  // finishes the batch through its operations, before or after returning.
  virtual base::Status Publish(publisher::Batch& batch) = 0;
  // The client's name in log lines.
  virtual std::string String() const = 0;
};

// A client with a connection, which its worker opens before publishing and
// again after every failed publish.
class NetworkClient : public Client {
 public:
  virtual base::Status Connect() = 0;
};

struct Group {
  std::vector<std::shared_ptr<Client>> Clients;
  // Most events per batch; 0 or less: no limit.
  int BatchSize = 0;
  // Retries per batch; each batch gets Retry + 1 attempts, and a negative
  // value means no limit.
  int Retry = 0;
};

}  // namespace keelson::outputs
