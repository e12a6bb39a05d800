#pragma once

// One Kafka message per event and attempt, handed to the client library as
// the message's opaque reference and given back with its delivery report.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/publisher/event.h"

namespace keelson::outputs::kafka {

struct msgRef;

struct message {
  std::string topic;
  std::optional<std::string> key;  // absent differs from empty
  // The batch the message belongs to; it owns the message.
  msgRef* ref = nullptr;
  // The queued event, which its batch keeps until the batch is finished;
  // the message reads it and never changes it.
  const publisher::Event* data = nullptr;
  // Bytes of the value; the library keeps its own copy of the value.
  std::size_t size = 0;
  std::optional<std::int64_t> tsMillis;  // none before protocol 0.10.0.0
  // Kept across the producer's own retries of the message.
  std::uint32_t hash = 0;
  std::int32_t partition = -1;
};

}  // namespace keelson::outputs::kafka
