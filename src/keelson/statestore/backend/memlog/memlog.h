#pragma once

// The memory-log state backend: each store keeps its whole table in memory
// and makes it durable in a directory of its own, every change appended to
// an operation log ("log.json") and from time to time the whole table
// written as a numbered checkpoint data file ("N.json"), after which the log
// is emptied. Opening replays the log records newer than the newest data
// file onto it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/logp/logp.h"
#include "keelson/statestore/backend/backend.h"

namespace keelson::statestore::backend::memlog {

inline constexpr std::uint64_t kCheckpointLogSize = 10485760;  // 10 MiB of log
inline constexpr std::size_t kDefaultBufferSize = 4096;
inline constexpr mode_t kDefaultFileMode = 0600;
// Data and log files are read whole at opening, up to this size.
inline constexpr std::size_t kMaxReadBytes = std::size_t{1} << 30;

using CheckpointPredicate = std::function<bool(std::uint64_t log_file_size)>;

struct Settings {
  std::string Root;
  mode_t FileMode = 0;            // 0: 0600
  std::size_t BufferSize = 0;     // 0: 4096
  CheckpointPredicate Checkpoint;  // none: at 10 MiB of log
  bool IgnoreVersionCheck = false;
};

const base::Error& ErrRegClosed();     // "registry has been closed"
const base::Error& ErrCorruptStore();  // "corrupted data file"
const base::Error& ErrTxIDInvalid();   // "invalid update sequence number"
const base::Error& ErrLogInvalid();    // "can not add operation to log file, a checkpoint is required"
const base::Error& ErrKeyUnknown();    // "key unknown"

using Table = std::map<std::string, base::ValueMap, std::less<>>;

// One change as it goes into the log.
struct Op {
  enum class Kind : std::uint8_t { kSet, kRemove };
  Kind kind = Kind::kSet;
  std::string key;
  const base::ValueMap* value = nullptr;  // for kSet
  std::string_view Name() const { return kind == Kind::kSet ? "set" : "remove"; }
};

struct DataFileInfo {
  std::string path;
  std::uint64_t txid = 0;
};

// The on-disk part of one store; used only under the store's exclusive lock.
class DiskStore {
 public:
  struct Params {
    keelson::logp::Logger log;
    std::string home;
    std::vector<DataFileInfo> data_files;  // sorted, the last one active
    std::uint64_t txid = 0;                 // of the last record or checkpoint
    mode_t file_mode = kDefaultFileMode;
    std::size_t log_entries = 0;
    bool log_invalid = false;
    std::size_t buffer_size = kDefaultBufferSize;
    CheckpointPredicate checkpoint;
  };
  static base::Result<std::unique_ptr<DiskStore>> New(Params p);
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  bool MustCheckpoint() const;
  // Appends one record of two lines and flushes it to the system.
  base::Status LogOperation(const Op& op);
  // Writes the whole table as the next data file and empties the log.
  base::Status WriteCheckpoint(const Table& table);
  // Flushes and syncs the log, then closes it.
  base::Status Close();

  std::uint64_t NextTxID() const { return next_txid_; }
  std::uint64_t LogFileSize() const { return log_file_size_; }
  bool LogInvalid() const { return log_invalid_; }
  const DataFileInfo& ActiveDataFile() const { return active_; }

  // For tests: the size the predicate sees next.
  void SetLogFileSizeForTesting(std::uint64_t n) { log_file_size_ = n; }

 private:
  explicit DiskStore(Params p);
  base::Status TryOpenLog();
  base::Result<std::string> WriteTmpCheckpoint(const Table& table);
  void ClearLog();
  void UpdateActiveMarker(const std::string& data_path);
  void RemoveOldDataFiles();

  keelson::logp::Logger log_;
  CheckpointPredicate pred_;
  mode_t file_mode_;
  std::size_t buffer_size_;
  std::string home_;
  std::string log_path_;
  std::vector<DataFileInfo> old_files_;
  DataFileInfo active_;
  std::uint64_t next_txid_;
  int log_fd_ = -1;
  std::string log_buf_;
  std::uint64_t log_file_size_ = 0;
  std::size_t log_entries_;
  bool log_invalid_;
  bool log_needs_truncate_ = false;
};

// One open store: the table and its disk store under one read-write lock.
class Store final : public backend::Store {
 public:
  Store(std::unique_ptr<DiskStore> disk, Table table) : disk_(std::move(disk)), table_(std::move(table)) {}

  base::Status Close() override;
  base::Status Each(const EachFn& fn) override;
  base::Status Get(std::string_view key, const To& to) override;
  base::Result<bool> Has(std::string_view key) override;
  base::Status Remove(std::string_view key) override;
  base::Status Set(std::string_view key, const From& from) override;
  // Writes a checkpoint at once.
  base::Status Checkpoint();

  // For tests, under no lock: the disk store itself.
  DiskStore& DiskForTesting() { return *disk_; }

 private:
  base::Status LogOperation(const Op& op);

  std::shared_mutex mu_;
  std::unique_ptr<DiskStore> disk_;
  Table table_;
};

class Registry final : public backend::Registry {
 public:
  static base::Result<std::shared_ptr<Registry>> New(keelson::logp::Logger log, Settings settings);

  base::Result<std::shared_ptr<backend::Store>> Access(std::string_view name) override;
  // The memlog store itself, for callers that checkpoint.
  base::Result<std::shared_ptr<Store>> AccessStore(std::string_view name);
  // Marks the registry closed; stores opened before stay usable.
  base::Status Close() override;

 private:
  Registry(keelson::logp::Logger log, Settings settings) : log_(std::move(log)), settings_(std::move(settings)) {}

  keelson::logp::Logger log_;
  std::mutex mu_;
  bool active_ = true;
  Settings settings_;
};

// The data files of a store directory ("N.json", regular files only), by
// number, the highest last.
base::Result<std::vector<DataFileInfo>> ListDataFiles(const std::string& home);

}  // namespace keelson::statestore::backend::memlog
