#pragma once

// The "kiv" output: each event of a log input in object-storage mode names a
// section of an open log file; the output uploads that section, through the
// configured body encoder, as one object (single PUT up to MultipartSize,
// multipart above), optionally followed by an empty done marker, and then
// acknowledges, retries or drops the event.

#include <chrono>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/backoff/backoff.h"
#include "keelson/common/config.h"
#include "keelson/common/file/file.h"
#include "keelson/common/file/handle.h"
#include "keelson/drift/event.h"
#include "keelson/drift/info.h"
#include "keelson/outputs/kiv/encoder.h"
#include "keelson/outputs/kiv/pipe.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outil/outil.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/registry.h"
#include "tvcsdk/kiv/client.h"

namespace keelson::outputs::kiv {

inline constexpr std::int64_t kMaxRateLimit = 102400;  // KiB/s
inline constexpr std::int64_t kMultipartSize = 52428800;
inline constexpr std::int64_t kMiB = 1048576;
inline constexpr std::int64_t kMaxSectionSize = 5497558138880;  // 5 TiB
inline constexpr std::int64_t kMaxParts = 10000;
inline constexpr std::size_t kCopyPiece = 32768;
inline constexpr std::int64_t kConnectionTimeoutInMillis = 1200000;
inline constexpr std::chrono::seconds kBackoffInit{1};
inline constexpr std::chrono::seconds kBackoffMax{60};
inline constexpr std::chrono::seconds kCredentialPeriod{60};
// Used when `endpoint` is empty.
inline constexpr std::string_view kDefaultEndpoint = "https://kiv.bj.tvccloud.com";

// Registers "kiv"; true once registered.
bool Registered();

struct config {
  std::string Host;
  std::string Bucket;
  std::string Object;
  bool NeedNotify = false;
  std::string Compress;
  std::int64_t RateLimit = 1;
  int MaxBatchSize = 16;
  std::int64_t MaxParallel = 16;

  // rate_limit in 0..102400 (compared unsigned, so negatives fail too);
  // max_parallel at least 1.
  base::Status Validate() const;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Host", &config::Host).Config("endpoint"),
        base::Field("Bucket", &config::Bucket).Config("bucket"),
        base::Field("Object", &config::Object).Config("object"),
        base::Field("NeedNotify", &config::NeedNotify).Config("need_notify"),
        base::Field("Compress", &config::Compress).Config("compression"),
        base::Field("RateLimit", &config::RateLimit).Config("rate_limit"),
        base::Field("MaxBatchSize", &config::MaxBatchSize).Config("max_batch_size"),
        base::Field("MaxParallel", &config::MaxParallel).Config("max_parallel"),
    };
  }
};
config defaultConfig();

// What tests replace; the defaults are the process's own.
struct Hooks {
  // Back-off and rate-limit waits; false when done ended the wait.
  common::backoff::Sleeper sleeper = common::backoff::SleepFor;
  std::shared_ptr<const outil::SessionTokenSource> tokens;  // null: the process's
  std::chrono::nanoseconds credentialPeriod = kCredentialPeriod;
  // The part limit of a multipart upload (a smaller one lets a test reach it).
  std::int64_t maxParts = kMaxParts;
};

// How a multipart upload of length raw bytes is cut: parts of whole MiB,
// at least multipartSize, so that the raw length needs at most maxParts;
// with a codec the parts come from the encoded stream and the estimate is
// the limit itself.
struct PartPlan {
  std::int64_t partSize = 0;
  std::int64_t estimate = 0;
  std::int64_t workers = 0;
  bool operator==(const PartPlan&) const = default;
};
PartPlan PlanParts(std::int64_t length, std::int64_t multipartSize, bool encoded, std::int64_t maxParallel,
                   std::int64_t maxParts = kMaxParts);

struct ClientSettings {
  std::shared_ptr<Observer> observer;
  drift::Info info;
  std::string taskID;
  std::string hosts;
  std::string bucket;
  std::string object;
  bool needNotify = false;
  std::string compression;
  std::int64_t rateLimit = 1;
  std::int64_t maxParallel = 16;
  Hooks hooks;
};

// One section to upload.
struct message {
  std::string object;  // the object key
  std::string done;    // the done-marker key; empty without need_notify
  // The event's handle (closed by whoever is first: the pipeline or us)
  // and the value that keeps it alive.
  const common::file::FileHandle* file = nullptr;
  std::shared_ptr<const base::Object> fileOwner;
  std::string path;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// The closed outcome of an upload: done was raised before it finished.
const base::Error& ErrClientClosed();

// The endpoint with "https://" when it has no scheme. A written "http://"
// is kept (and warned about once per client) only for a loopback host; any
// other, and any other scheme, is refused.
base::Result<std::string> EndpointWithScheme(std::string_view endpoint);

// The SDK's object-storage client as the output configures it: with
// session credentials when a token is given, plain ones with keys alone,
// none (unsigned) when both keys are empty.
base::Result<tvcsdk::kiv::Client> NewClient(std::string endpoint, std::string accessKey, std::string secretKey,
                                            std::string sessionToken);

class client final : public NetworkClient {
 public:
  // Use newKivClient.
  client(ClientSettings s, std::unique_ptr<bodyEncoder> encoder, tvcsdk::kiv::Client kivClient);
  ~client() override;
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  base::Status Connect() override;
  base::Status Publish(publisher::Batch& batch) override;
  // Raises done (ending a running upload, the back-off, rate-limit sleeps
  // and the credential poller), joins the poller and the last encoder task.
  base::Status Close() override;
  std::string String() const override;

  // A nil token changes nothing; refused values keep the old credentials.
  base::Status updateTvcClientCred(const std::optional<outil::SessionCredentials>& token);

  base::Result<message> getMessage(const drift::Event& event) const;
  base::Result<std::string> parseObject(const drift::Event& event) const;

  // The upload roads; ErrClientClosed when done was raised meanwhile.
  base::Result<std::string> PutObjectFromFile(const message& msg);
  base::Status UploadSuperFile(const message& msg);

  tvcsdk::kiv::Client& KivClient() { return kivClient_; }
  const bodyEncoder& Encoder() const { return *encoder_; }

 private:
  friend base::Result<std::shared_ptr<client>> newKivClient(ClientSettings s);
  using SharedFile = std::shared_ptr<const common::file::File>;

  void startPoller();
  void pollingUpdateCredential(std::stop_token done);
  bool closed() const { return done_.stop_requested(); }
  base::Result<SharedFile> holdFile(const message& msg) const;
  base::Status checkFile(const common::file::File& f, std::int64_t offset, std::int64_t size) const;
  // Starts the encoder task over [offset, offset + size) of f; the count of
  // raw bytes read goes into *count once the task ended.
  std::shared_ptr<PipeReader> createEncodeFlow(SharedFile f, std::int64_t offset, std::int64_t size);
  std::int64_t joinEncoder();
  base::Result<std::optional<tvcsdk::tvc::Body>> newBodyFromSectionFile(const message& msg);
  // Waits until `bytes` could have gone at the rate limit since start;
  // false when done cut the wait short.
  bool rateLimitWait(std::int64_t bytes, std::chrono::steady_clock::time_point start);
  base::Status sendDone(const message& msg);

  std::shared_ptr<Observer> observer_;
  drift::Info info_;
  std::string taskID_, hosts_, bucket_, object_;
  bool needNotify_;
  std::int64_t rateLimit_, maxParallel_;
  Hooks hooks_;
  std::stop_source done_;
  common::backoff::ExpBackoff bc_;
  std::unique_ptr<bodyEncoder> encoder_;
  tvcsdk::kiv::Client kivClient_;
  std::thread poller_;
  // The encoder task of the last flow and what it counted. Close may join
  // it while an upload runs; whoever holds encMu_ only joins a task whose
  // reader is being drained or was closed, so the join always ends.
  std::mutex encMu_;
  std::thread encoderTask_;
  std::shared_ptr<std::int64_t> encoded_;
  std::atomic<bool> closedOnce_{false};
};

base::Result<std::shared_ptr<client>> newKivClient(ClientSettings s);

// The factory: Clients [the client], BatchSize max_batch_size, Retry -1.
base::Result<Group> makeKiv(const std::shared_ptr<IndexManager>& indexManager, const drift::Info& info,
                            const std::shared_ptr<Observer>& observer, const common::Config& section,
                            const std::string& taskID);
// The same with the tests' hooks.
base::Result<Group> makeKivWith(const drift::Info& info, const std::shared_ptr<Observer>& observer,
                                const common::Config& section, const std::string& taskID, Hooks hooks);

}  // namespace keelson::outputs::kiv
