#pragma once

// The partition of every message, chosen by us through the client library's
// partitioner hook: random, round robin, or a hash of the key or of event
// fields; a message keeps its partition across the producer's retries.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/config.h"
#include "keelson/outputs/kafka/message.h"

namespace keelson::outputs::kafka {

// (message, partition count) → partition.
using partitioner = std::function<base::Result<std::int32_t>(message& msg, std::int32_t count)>;
// A fresh partitioner for one topic.
using partitionMaker = std::function<partitioner()>;

class messagePartitioner {
 public:
  messagePartitioner(partitioner p, bool reachable) : p_(std::move(p)), reachable_(reachable) {}

  bool RequiresConsistency() const { return !reachable_; }
  // A failing strategy gives partition 0 and leaves the message as it was.
  std::int32_t Partition(message& msg, std::int32_t count);

 private:
  partitioner p_;
  bool reachable_;
  std::int32_t partitions_ = 0;
};

// The strategy of the "partition" section (a map from the strategy's name to
// its settings), with the reachable_only flag.
struct PartitionStrategy {
  partitionMaker maker;
  bool reachable = false;
};

// No entry: the key hash. "Too many partitioners" for more than one entry,
// "unknown kafka partition mode %v" for an unknown name.
base::Result<PartitionStrategy> initPartitionStrategy(const common::Config& section);

// One messagePartitioner per topic, made on first use; the client library
// may call in from any of its threads, so each topic has its own lock.
class partitionerSet {
 public:
  explicit partitionerSet(PartitionStrategy s) : strategy_(std::move(s)) {}
  bool Reachable() const { return strategy_.reachable; }
  // available(p) tells whether partition p can take messages now; with
  // reachable_only the choice is among those (all, when none is).
  std::int32_t Partition(std::string_view topic, message& msg, std::int32_t count,
                         const std::function<bool(std::int32_t)>& available);

 private:
  struct entry {
    std::mutex mu;
    std::unique_ptr<messagePartitioner> p;
  };
  PartitionStrategy strategy_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<entry>, std::less<>> topics_;
};

// Feeds one field's value of the event into an FNV-1a 32 hash; "key not
// found" for a missing field, "can not hash key '%v' of unknown type" for a
// value without a byte form.
base::Status hashFieldValue(std::uint32_t& hash, const common::MapStr& fields, std::string_view field);

inline constexpr std::uint32_t kFNVOffset32 = 2166136261u;
inline constexpr std::uint32_t kFNVPrime32 = 16777619u;
inline void fnv1a(std::uint32_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFNVPrime32;
  }
}

// A generator for one topic, seeded from the process-wide one.
std::mt19937_64 newTopicRand();

}  // namespace keelson::outputs::kafka
