#pragma once

// One Kafka message per event and attempt, handed to the client library as
// the message's opaque reference and given back with its delivery report.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/publisher/event.h"

namespace keelson::outputs::kafka {

struct msgRef;

struct message {
  std::string topic;
  std::optional<std::string> key;  // absent differs from empty
  std::string value;
  std::shared_ptr<msgRef> ref;
  std::optional<std::int64_t> tsMillis;  // none before protocol 0.10.0.0
  // Kept across the producer's own retries of the message.
  std::uint32_t hash = 0;
  std::int32_t partition = -1;
  publisher::Event data;
};

}  // namespace keelson::outputs::kafka
