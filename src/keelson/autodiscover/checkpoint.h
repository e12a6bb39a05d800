#pragma once

// The checkpoint of an autodiscover manager: its configurations as one YAML
// map from config id to configuration, the ids written as literal keys (a
// dot in an id is not a path separator), replaced whole after every change
// so that the file is never missing nor torn.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "base/error.h"
#include "keelson/autodiscover/adapter.h"

namespace keelson::autodiscover {

// Bound on a checkpoint file read back.
inline constexpr std::size_t kMaxCheckpointBytes = 256u << 20;

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // The stored map; on a failure the map read so far (empty) and the error.
  virtual std::pair<ConfigMap, std::optional<base::Error>> Load() = 0;
  virtual base::Status Store(const ConfigMap& configs) = 0;
  // Bytes of checkpoint content written so far.
  virtual std::uint64_t BytesWritten() const { return 0; }
};

// The file store at path; path + ".tmp" is its temporary file and
// path + ".old" keeps the content it replaced.
std::unique_ptr<CheckpointStore> NewFileCheckpoint(std::string path);
// The store that keeps nothing.
std::unique_ptr<CheckpointStore> NewNoCheckpoint();

}  // namespace keelson::autodiscover
