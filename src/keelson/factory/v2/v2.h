#pragma once

// The pipeline as second-generation inputs see it.

#include "base/inline_any.h"
#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/factory/factory.h"

namespace keelson::factory::v2 {

// Tells a client when it shall close, and why.
class CloseRef {
 public:
  virtual ~CloseRef() = default;
  virtual common::chan::Chan<bool> Done() const = 0;
  virtual base::Error Err() const = 0;
};

// The acknowledgement side of a second-generation client.
class ACKer {
 public:
  virtual ~ACKer() = default;
  virtual void ACKEventData(const std::vector<base::InlineAny>& data) = 0;
  virtual void ACKEvents(int n) = 0;
  virtual void AddEvent(const drift::Event& event, bool published) = 0;
  virtual void Close() = 0;
};

struct ClientConfig {
  factory::PublishMode PublishMode = factory::PublishMode::DefaultGuarantees;
  ProcessingConfig Processing;
  std::shared_ptr<v2::CloseRef> CloseRef;
  std::chrono::nanoseconds WaitClose{0};
  std::shared_ptr<ACKer> ACKHandler;
  std::shared_ptr<ClientEventer> Events;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual base::Result<std::unique_ptr<factory::Client>> Connect() { return ConnectWith(ClientConfig{}); }
  virtual base::Result<std::unique_ptr<factory::Client>> ConnectWith(ClientConfig cfg) = 0;
};

}  // namespace keelson::factory::v2
