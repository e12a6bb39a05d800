#pragma once

// The log input: one per task, it scans the configured paths, starts a
// harvester per file from the stored read position and keeps the input's
// file states and the registrar informed. Also the stdin input.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/config.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "marram/channel/channel.h"
#include "marram/harvester/harvester.h"
#include "marram/input/file/state.h"
#include "marram/input/input.h"
#include "marram/input/log/config.h"
#include "marram/input/log/selection.h"
#include "marram/input/log/seams.h"

namespace marram::input::log {

// "harvester limit reached"
const base::Error& errHarvesterLimit();

// A running-harvester count shared by the input (or one autodiscovered
// configuration) and the terminate callbacks of its harvesters.
using Counter = std::shared_ptr<std::atomic<std::uint32_t>>;

// One configuration found by autodiscover.
struct AdditionalConfig {
  base::Value Meta;
  std::vector<std::string> Paths;
  Counter counter;

  static constexpr auto Fields() {
    return std::tuple{base::Field("Meta", &AdditionalConfig::Meta).Config("meta"),
                      base::Field("Paths", &AdditionalConfig::Paths).Config("paths")};
  }
  // {"Meta":...,"Paths":[...]}, secret values of Meta masked.
  std::string String() const;
};

// The scan's file list: path to the information found by following links.
using FileList = std::map<std::string, file::FileInfo>;
using ErrorCallback = std::function<void(const std::string&)>;

struct FileSortInfo {
  file::FileInfo info;
  std::string path;
};

// Paths a scan found that are no regular files.
using NotRegular = std::set<std::string, std::less<>>;

// The files the settings name. Only regular files are listed (after
// following a link); not_regular, when given, holds those skipped by the
// last scan, so each is warned about once while it stays, and is replaced by
// those of this scan.
FileList getFiles(const config& cfg, const keelson::logp::Logger& logger, const ErrorCallback& on_error,
                  NotRegular* not_regular = nullptr);
base::Result<std::vector<std::string>> getRegexpMatched(const std::string& path, bool recursion);
base::Result<std::vector<FileSortInfo>> getSortedFiles(const std::string& scan_order, const std::string& scan_sort,
                                                       std::vector<FileSortInfo> files);
// The same order for references to the files of a scan, sorted in place; on
// an error they stay as they were.
base::Status sortFiles(const std::string& scan_order, const std::string& scan_sort,
                       std::vector<FileList::const_pointer>& files);
bool isGzFile(const std::string& path);

// Registers "log" and "stdin", with their settings checks, in the input
// registry.
base::Status RegisterInputs();

// What building an input of this package would refuse in a section's
// settings, checked without building it, with the same texts; at kBuild
// also the `autodiscover` providers' settings.
base::Status CheckSettings(const keelson::common::Config& cfg, input::CheckDepth depth);

class Input final : public input::Input {
 public:
  static base::Result<std::unique_ptr<input::Input>> NewInput(const keelson::common::Config& cfg,
                                                              channel::Connector connector, const Context& ctx);
  ~Input() override;

  void Run() override;
  void Stop() override;
  void Wait() override;

  // The autodiscover callbacks.
  void reloadConfig(const std::map<std::string, keelson::common::Config>& configs);
  std::vector<std::string> cleanupConfig(const std::vector<std::string>& ids);

  void callbackErr(const std::string& text);
  void reportInputErrs(keelson::monitoring::Mode mode, keelson::monitoring::Visitor& v);

  // For tests and the harvester start.
  file::States& States() { return *states_; }
  const config& Config() const { return config_; }

 private:
  Input() = default;

  base::Status loadStates(std::vector<file::State> states);
  bool checkFile(const config& cfg);
  void initMetaEnv();
  // The files found, as the scan saw them.
  FileList scan();
  base::Result<file::State> getFileState(const std::string& path, const file::FileInfo& info) const;
  void handleFile(const std::string& path, const file::FileInfo& info);
  // Whether the file found needs nothing of handleFile: read by its
  // harvester now, or read to its end and unchanged since.
  bool unchanged(const std::string& path, const file::FileInfo& info) const;
  // Whether the stored state was made for an earlier file whose identity the
  // filesystem has handed to the file found; consume drops what the registry
  // told about the state once it has served.
  bool isReborn(const file::State& stored, const file::FileInfo& found, bool consume);
  // Where tailing a file present at start begins.
  std::int64_t tailOffset(const std::string& path, const file::FileInfo& info) const;
  void harvestExistingFile(file::State new_state, file::State old_state);
  base::Status startHarvester(file::State state, std::int64_t offset);
  base::Result<std::shared_ptr<LogHarvester>> createHarvester(Counter counter, ErrorCallback on_error,
                                                              keelson::common::MapStr meta, file::State state);
  base::Status updateState(file::State state);
  void removeState(file::State state);
  void stopWhenDone();
  void closeOutlets();

  std::string taskID_;
  config config_ = defaultConfig();
  mutable std::shared_mutex pathMutex_;
  std::map<std::string, std::string> agentMetaEnv_;
  std::unique_ptr<file::States> states_ = std::make_unique<file::States>();
  std::unique_ptr<harvester::Registry> harvesters_ = std::make_unique<harvester::Registry>();
  std::shared_ptr<channel::Outleter> outlet_;
  std::shared_ptr<channel::Outleter> stateOutlet_;
  keelson::common::chan::Chan<bool> done_;
  Counter numHarvesters_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::optional<file::MetaMap> meta_;
  std::once_flag stopOnce_;
  keelson::monitoring::ErrorTexts inputErrs_;
  std::unique_ptr<Autodiscover> adiscover_;
  std::map<std::string, AdditionalConfig> additionCFGs_;
  keelson::logp::Logger logger_;
  std::shared_ptr<keelson::monitoring::Registry> errRegistry_;
  // Wakes stopWhenDone when the input is destroyed.
  keelson::common::chan::Chan<bool> closing_{0};
  std::thread stopWhenDoneThread_;
  bool firstRun_ = true;
  // What the last scan skipped for not being a regular file.
  NotRegular notRegular_;
  // The registry's time stamps of the loaded states, until each state's file
  // is first looked at: the last time the state was known to describe its
  // file. Loading gives the states a new time stamp.
  std::mutex loadedMu_;
  std::unordered_map<std::string, base::Timestamp> loadedTimes_;
};

class InputStdin final : public input::Input {
 public:
  static base::Result<std::unique_ptr<input::Input>> NewInputStdin(const keelson::common::Config& cfg,
                                                                   channel::Connector connector, const Context& ctx);
  ~InputStdin() override;
  void Run() override;
  void Stop() override;
  void Wait() override {}

  bool Started() const { return started_; }

 private:
  InputStdin() = default;

  std::shared_ptr<LogHarvester> harvester_;
  bool started_ = false;
  config config_ = defaultConfig();
  std::shared_ptr<channel::Outleter> outlet_;
  std::unique_ptr<harvester::Registry> registry_ = std::make_unique<harvester::Registry>();
};

}  // namespace marram::input::log
