#pragma once

// add_process_metadata: facts about the process whose ID an event holds
// (name, command line, executable, parent, start time) copied into the event,
// looked up through one process-wide cache that keeps each answer, failures
// included, for 30 s.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "hostprobe/internal/registry/registry.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::add_process_metadata {

// "none of the fields in match_pids found in the event"
const base::Error& ErrNoMatch();
// "process not found"
const base::Error& ErrNoProcess();

struct ProcessMetadata {
  std::string name, title, exe;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  base::Timestamp start_time;
  std::int64_t pid = 0, ppid = 0;
  // The event form, {process: {...}}, made once with the record.
  common::MapStr fields{nullptr};

  void MakeFields();
};

class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  virtual base::Result<std::shared_ptr<const ProcessMetadata>> GetProcessMetadata(std::int64_t pid) const = 0;
};

// Asks the host-information library, every time.
class HostprobeProvider final : public MetadataProvider {
 public:
  explicit HostprobeProvider(const hostprobe::internal::registry::Registry* r = nullptr) : registry_(r) {}
  base::Result<std::shared_ptr<const ProcessMetadata>> GetProcessMetadata(std::int64_t pid) const override;

 private:
  const hostprobe::internal::registry::Registry* registry_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Answers of the provider behind it, kept for `expiration` from the moment
// they were read (a hit does not extend them). A miss holds the write lock
// while the provider reads, so one PID is never read twice at once. Every
// 1,000 new entries the expired ones are swept out.
class ProcessCache final : public MetadataProvider {
 public:
  ProcessCache(std::shared_ptr<const MetadataProvider> provider, std::chrono::nanoseconds expiration,
               Clock clock = {});
  base::Result<std::shared_ptr<const ProcessMetadata>> GetProcessMetadata(std::int64_t pid) const override;
  // Stored entries, expired ones not yet swept included.
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<const ProcessMetadata> metadata;
    std::optional<base::Error> err;
    std::chrono::steady_clock::time_point expiration;
  };
  static base::Result<std::shared_ptr<const ProcessMetadata>> answer(const Entry& e);

  std::shared_ptr<const MetadataProvider> provider_;
  std::chrono::nanoseconds expiration_;
  Clock clock_;
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::int64_t, Entry> cache_;
  mutable std::size_t added_since_sweep_ = 0;
};

// The process-wide cache over HostprobeProvider, 30 s.
const std::shared_ptr<ProcessCache>& ProcCache();

base::Result<ProcessorPtr> New(const common::Config& section);
base::Result<ProcessorPtr> NewWithProvider(const common::Config& section,
                                           std::shared_ptr<const MetadataProvider> provider);

// Files "add_process_metadata"; only the first call registers.
void Register();

}  // namespace keelson::processors::add_process_metadata
