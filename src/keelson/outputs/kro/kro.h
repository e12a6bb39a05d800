#pragma once

// The "kro" output: a task's events as log records to the kro log-record
// API, through the signed client of the cloud SDK. A batch is grouped by log
// stream and tag set into as few requests as the byte budget allows; each
// record is encoded once, straight into its request's body. Records can
// carry sequential offsets kept per task in "kro_offset", and the first
// client of an output keeps its session credentials fresh through the agent
// manager's request queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/backoff/backoff.h"
#include "keelson/drift/info.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outil/outil.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/registry.h"
#include "tvcsdk/tvc/client.h"

namespace keelson::outputs::kro {

struct Config {
  std::string Endpoint;
  std::string Project;
  std::string LogStore;
  std::string TaskName;
  std::string AccountID;
  std::int64_t RateLimit = 0;  // KiB per second; 0: none
  int MaxBatchSize = 1000;
  std::int64_t MaxRequestBytes = 1048576;
  std::int64_t MaxRecordBytes = 524288;
  bool OffsetEnable = false;
  int ClientCount = 0;
  bool MockRequest = false;
  std::int64_t MockRequestTakenMills = 0;
  std::string KroRouterAddress;
  std::string PresetType;
  bool KeepOversizeLog = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Endpoint", &Config::Endpoint).Config("endpoint"),
        base::Field("Project", &Config::Project).Config("project"),
        base::Field("LogStore", &Config::LogStore).Config("logstore"),
        base::Field("TaskName", &Config::TaskName).Config("task_name"),
        base::Field("AccountID", &Config::AccountID).Config("accountID"),
        base::Field("RateLimit", &Config::RateLimit).Config("rate_limit"),
        base::Field("MaxBatchSize", &Config::MaxBatchSize).Config("max_batch_size"),
        base::Field("MaxRequestBytes", &Config::MaxRequestBytes).Config("max_request_bytes"),
        base::Field("MaxRecordBytes", &Config::MaxRecordBytes).Config("max_record_bytes"),
        base::Field("OffsetEnable", &Config::OffsetEnable).Config("offset_enable"),
        base::Field("ClientCount", &Config::ClientCount).Config("client_count"),
        base::Field("MockRequest", &Config::MockRequest).Config("mock_request"),
        base::Field("MockRequestTakenMills", &Config::MockRequestTakenMills).Config("mock_request_taken_mills"),
        base::Field("KroRouterAddress", &Config::KroRouterAddress).Config("kro_router_address"),
        base::Field("PresetType", &Config::PresetType).Config("preset_type"),
        base::Field("KeepOversizeLog", &Config::KeepOversizeLog).Config("keep_oversize_log"),
    };
  }
};

inline Config defaultConfig() { return Config{}; }

// The JSON length of a body with an empty stream, type "JSON" and no records
// or tags (60), and of an empty record (28).
std::size_t reqBodyEmptySize();
std::size_t recordMarshalSize();
// What the stream name and the tag list may take beside the records.
inline constexpr std::int64_t kTagsMargin = 200;
// MD5 of "default": the tag key of events without tags.
inline constexpr std::string_view defaultMD5 = "c21f969b5f03d33d43e04f8f136e7682";
// Where a daemon-set agent sees the host's file system.
inline constexpr std::string_view kHostMount = "/skerry_host";
inline constexpr std::string_view kHostnamePlaceholder = "%{hostname}";

// The address of the log-record API: a missing scheme becomes "https://";
// plain http only for a loopback host (with a warning); empty fails with
// "kro output: no endpoint configured".
base::Result<std::string> checkEndpoint(std::string_view endpoint);

// ---- Offsets ---------------------------------------------------------------

class offsetHandler {
 public:
  virtual ~offsetHandler() = default;
  virtual bool enabled() const = 0;
  virtual base::Status flush() = 0;
  virtual std::uint64_t inc() = 0;
};

class emptyOffsetHandler final : public offsetHandler {
 public:
  bool enabled() const override { return false; }
  base::Status flush() override { return {}; }
  std::uint64_t inc() override { return 0; }
};

// The last offset given out, kept in a file that is replaced atomically
// (".tmp" beside it, ".old" kept); one per output, shared by its clients.
class fileOffsetHandler final : public offsetHandler {
 public:
  bool enabled() const override { return true; }
  base::Status flush() override;
  std::uint64_t inc() override;
  const std::string& path() const { return path_; }
  std::uint64_t current() const;

 private:
  friend base::Result<std::shared_ptr<fileOffsetHandler>> openFileOffsetHandler(std::string path, bool makeDir);
  std::string path_;
  mutable std::mutex mu_;
  std::uint64_t offset_ = 0;
  // The file's directory is still to be made (0750) by the first flush.
  bool makeDir_ = false;
};

// Reads path ("failed open offset file: ..." / "failed parse offset: ...");
// with makeDir the first flush makes the file's directory when missing.
base::Result<std::shared_ptr<fileOffsetHandler>> openFileOffsetHandler(std::string path, bool makeDir = false);
// The task's "kro_offset" under the data path's registry directory, which
// the log input's registrar makes and other inputs do not.
base::Result<std::shared_ptr<offsetHandler>> newFileOffsetHandler(std::string_view taskID);

// ---- Requests --------------------------------------------------------------

struct logTag {
  std::string k;
  std::string v;
  friend bool operator==(const logTag&, const logTag&) = default;
};

// The tags of an event's meta_tags, keys in byte order, and their key: the
// MD5 hex of k1v1k2v2..., defaultMD5 without tags.
struct eventTags {
  std::vector<logTag> tags;
  std::string key = std::string(defaultMD5);
};
eventTags constructLogTagsAndMD5(const common::MapStr& meta, management::SystemType system);
// The same tags in the map's order, without a key (the older request form).
std::vector<logTag> constructLogTags(const common::MapStr& meta, management::SystemType system);

// One record's JSON text; offset and sequence are left out when 0.
void appendLogRecord(std::string& out, std::string_view message, std::int64_t millis, std::uint64_t offset,
                     std::uint32_t sequence = 0);

// The process-wide numbering of the older request form: the last sequence
// given out (0 is never given, so a record always carries its number).
extern std::atomic<std::uint32_t> seq;
std::uint32_t nextSequence();

// One request being built: its body, open until finish() closes it.
struct bulkLogRecordsReq {
  std::string LogStream;
  std::vector<logTag> LogTags;
  std::string Body;
  std::size_t Records = 0;
  std::int64_t WriteBytes = 0;
  std::int64_t Dropped = 0;
  std::vector<std::size_t> CurEvents;  // positions in the batch
  std::uint64_t FirstOffset = 0;
  std::uint64_t LastOffset = 0;
  std::int64_t Budget = 0;
  bool Finished = false;
  // The older form (getLogRecords): the batch position of the run's first
  // event and one past its last.
  std::size_t Index = 0;
  std::size_t End = 0;
};

// What request building reads of a client.
struct buildSettings {
  std::string logStream;
  std::string presetType;  // empty: "JSON"
  std::string hostname;
  management::SystemType system = management::SystemType::SystemLinux;
  std::int64_t budget = 0;
  std::int64_t maxRecordBytes = 0;
  bool keepOversizeLog = false;
};

// Builds the requests of a batch into reused storage; one per client.
class requestBuilder {
 public:
  explicit requestBuilder(buildSettings s) : s_(std::move(s)) {}
  // The batch's requests, group after group; each Body complete. Events get
  // their offsets ("@metadata.kro.offset") from offsets while it is enabled.
  std::span<bulkLogRecordsReq> build(std::span<publisher::Event> events, offsetHandler& offsets,
                                     const logp::Logger& log);
  // The older form: one run of consecutive events from index, of the first
  // event's log stream and tag list, within the budget less the tags' JSON
  // length; type "JSON"; records numbered by seq (a record that does not
  // fit gets a new number in the next run). A record over the whole budget
  // is handled as oversize, so every run takes at least one event.
  bulkLogRecordsReq& getLogRecords(std::span<publisher::Event> events, std::size_t index, offsetHandler& offsets,
                                   const logp::Logger& log);
  const buildSettings& settings() const { return s_; }

 private:
  struct group {
    std::string stream;
    std::string key;
    std::size_t open = 0;  // index of the open request in reqs_
  };
  bulkLogRecordsReq& begin(const std::string& stream, const eventTags& tags, group& g);
  void finish(bulkLogRecordsReq& r) const;
  // The message of an event into msg_; false when it cannot be encoded.
  bool message(const drift::Event& e, const logp::Logger& log);
  // The event's tags into lastTags_, recomputed only for another map.
  void tagsOf(const drift::Event& e);
  // The event's log stream into stream.
  void streamOf(const drift::Event& e, bool daemonSet, std::string& stream) const;
  // Applies max_record_bytes to msg_; false: the event is dropped.
  bool checkRecordSize(const logp::Logger& log);
  // The event's offset, given out and stored in it when offsets are on.
  static std::uint64_t offsetOf(drift::Event& e, offsetHandler& offsets);
  // Cuts msg_ to the longest prefix whose record fits budget; its length.
  std::size_t cutToFit(std::int64_t budget, std::int64_t millis, std::uint64_t offset, std::uint32_t sequence,
                       const logp::Logger& log);

  buildSettings s_;
  std::vector<bulkLogRecordsReq> reqs_;
  std::size_t used_ = 0;
  std::vector<group> groups_;
  std::string msg_;
  std::string rec_;
  // The tags of the last meta_tags map seen (null: none), held so that its
  // address cannot pass to another map; lastHadTags_: they are computed.
  base::Ref<base::ValueMap> lastTagsMap_;
  bool lastHadTags_ = false;
  eventTags lastTags_;
};

// Of events rejected as too old (15 days or more) or too new (2 hours or
// more ahead), the ones inside the window, in order; none for another flag.
std::vector<publisher::Event> DropInvalidEvents(std::span<const publisher::Event> events, std::string_view flag,
                                                base::Timestamp now, const logp::Logger& log);

// ---- Clients ---------------------------------------------------------------

// What tests replace; every member has a working default.
struct Options {
  // The rate-limit and mock pauses, on the client's stop token.
  common::backoff::Sleeper sleeper;
  // The back-off wrapper's pauses and the SDK's retry pauses.
  common::backoff::Sleeper backoffSleeper;
  common::backoff::Sleeper sdkSleeper;
  std::shared_ptr<const tvcsdk::tvc::RetryPolicy> retry;
  // The batch's duration for the rate limit.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  // The age of rejected events.
  std::function<base::Timestamp()> now;
  std::shared_ptr<const outil::SessionTokenSource> tokens;  // default: the process's
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(60);
  std::string offsetPath;  // default: the task's kro_offset
};

struct ClientSettings {
  Config cfg;
  std::string taskID;
  std::string endpoint;  // checked
  std::string logStream;
  drift::Info info;
  std::shared_ptr<Observer> observer;
  std::shared_ptr<offsetHandler> offsets;
  Options opts;
};

class client final : public NetworkClient {
 public:
  static base::Result<std::shared_ptr<client>> NewKroClient(bool pollCredentials, ClientSettings settings);
  ~client() override;

  base::Status Connect() override;
  // Ends the poller (joined), a rate-limit or mock pause and any later
  // Publish; cleans the observer up.
  base::Status Close() override;
  base::Status Publish(publisher::Batch& batch) override;
  // The older form of Publish, which nothing calls: the batch cut into
  // consecutive runs (getLogRecords), each one request of type "JSON",
  // without the request gauges and duration reports.
  base::Status PublishOld(publisher::Batch& batch);
  // "kro://" + endpoint + "/" + logstore + "/" + log stream.
  std::string String() const override;

  // Installs the credentials whole; none leaves them as they are.
  base::Status updateTvcClientCred(const std::optional<outil::SessionCredentials>& token);
  tvcsdk::tvc::TvcClient& tvcClient() { return *tvc_; }
  bool polling() const { return poller_.joinable(); }

 private:
  client() = default;
  void pollingUpdateCredential(std::stop_token st);
  base::Status sendRequest(const bulkLogRecordsReq& r);
  // What Publish and PublishOld count and collect over a batch.
  struct batchState {
    outil::ErrorList errs;
    std::vector<publisher::Event> retry;
    std::int64_t acked = 0, dropped = 0, failed = 0;
    std::uint64_t written = 0;
  };
  // Sends one built request and accounts for its outcome; report: the
  // external API duration.
  void deliver(const bulkLogRecordsReq& r, std::span<publisher::Event> events, batchState& st, bool report);
  // Finishes the batch, reports the totals and waits out the rate limit.
  base::Status finishBatch(publisher::Batch& batch, batchState& st, std::chrono::steady_clock::time_point start);

  ClientSettings s_;
  std::unique_ptr<tvcsdk::tvc::TvcClient> tvc_;
  std::unique_ptr<requestBuilder> builder_;
  logp::Logger log_;
  std::stop_source done_;
  std::once_flag closeOnce_;
  std::jthread poller_;
};

// The factory registered as "kro".
base::Result<Group> makeKRO(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                            const std::shared_ptr<Observer>& observer, const common::Config& section,
                            const std::string& taskID);
base::Result<Group> makeKROWith(const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                const common::Config& section, const std::string& taskID, Options opts);

// True once "kro" is in the output registry.
bool Registered();

}  // namespace keelson::outputs::kro
