#pragma once

// One sorvex client: a connection to one server over one libcurl handle
// (HTTP/1.1, kept alive, idle connections closed after 180 s, a request in
// flight ended at once by Close), the bulk
// publishing of batches with the item walk of the answer, and the REST
// calls, bulk calls and self-test built on the same request path.
//
// A client serves one caller at a time: its handle, body encoder, answer
// buffer and reader are reused without a lock.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/common/streambuf/block.h"
#include "keelson/common/transport/tlscommon/tlscommon.h"
#include "keelson/common/version.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outil/outil.h"
#include "keelson/outputs/outil/selector.h"
#include "keelson/outputs/outputs.h"
#include "keelson/outputs/registry.h"
#include "keelson/outputs/sorvex/encoder.h"
#include "keelson/outputs/sorvex/jsonreader.h"
#include "keelson/testing/driver.h"
#include "platform/curl/curl.h"
#include "platform/tls/curltls/curltls.h"

namespace keelson::outputs::sorvex {

using Params = std::map<std::string, std::string>;
using TLSConfig = common::transport::tlscommon::TLSConfig;

// Answers beyond this fail with "response body too large".
inline constexpr std::size_t kMaxResponseBody = 64 << 20;
inline constexpr std::chrono::seconds kIdleConnTimeout{180};

// The proxy of the process environment for a request to scheme://host:
// HTTP_PROXY/http_proxy (HTTPS_PROXY/https_proxy for https, the upper-case
// name first) with NO_PROXY/no_proxy as exclusions; never for a loopback
// host.
struct envProxy {
  std::string proxy;    // empty: none
  std::string noProxy;  // libcurl's exclusion list
};
envProxy environmentProxy(std::string_view scheme, std::string_view host,
                          const std::function<const char*(const char*)>& getenv);

struct ClientSettings {
  std::string URL;
  std::string Proxy;  // empty: the environment's, unless ProxyDisable
  bool ProxyDisable = false;
  std::shared_ptr<const TLSConfig> TLS;
  std::string Username;
  std::string Password;
  bool EscapeHTML = false;
  Params Parameters;
  std::map<std::string, std::string> Headers;
  std::shared_ptr<const IndexSelector> Index;
  std::optional<outil::Selector> Pipeline;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(90);
  int CompressionLevel = 0;
  std::shared_ptr<outputs::Observer> Observer;
};

class Client;
using ConnectCallback = std::function<base::Status(Client&)>;

// Callbacks run by every Connect; nothing in the agent registers one.
class callbacksRegistry {
 public:
  // The callback's key, for Deregister.
  std::string Register(ConnectCallback cb);
  void Deregister(const std::string& key);
  base::Status Run(Client& c);

 private:
  std::mutex mutex_;
  std::map<std::string, ConnectCallback> callbacks_;
};

callbacksRegistry& globalCallbackRegistry();

// The answer of one request: the status (0 when none came), the body (a
// view into the client's answer buffer, valid until its next request) and
// the failure.
struct reply {
  int status = 0;
  std::string_view body;
  std::optional<base::Error> err;
};

// Action lines of a bulk request.
struct bulkEventMeta {
  std::string Index;
  std::string DocType;
  std::string Pipeline;
  std::string ID;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Index", &bulkEventMeta::Index).Wire("_index"),
        base::Field("DocType", &bulkEventMeta::DocType).Wire("_type,omitempty"),
        base::Field("Pipeline", &bulkEventMeta::Pipeline).Wire("pipeline,omitempty"),
        base::Field("ID", &bulkEventMeta::ID).Wire("_id,omitempty"),
    };
  }
};
struct bulkIndexAction {
  bulkEventMeta Index;
  static constexpr auto Fields() { return std::tuple{base::Field("Index", &bulkIndexAction::Index).Wire("index")}; }
};
struct bulkCreateAction {
  bulkEventMeta Create;
  static constexpr auto Fields() { return std::tuple{base::Field("Create", &bulkCreateAction::Create).Wire("create")}; }
};

struct bulkResultStats {
  std::int64_t acked = 0;
  std::int64_t duplicates = 0;
  std::int64_t fails = 0;
  std::int64_t nonIndexable = 0;
  std::int64_t tooMany = 0;
};

// The decoded answer of a REST call; absent members stay empty.
struct QueryResult {
  bool Ok = false;
  std::string Index, Type, ID;
  std::string Source;  // raw JSON
  std::int64_t Version = 0;
  bool Exists = false, Found = false, Created = false, Acknowledged = false;
  std::string Result;
  std::vector<std::string> Matches;
};
struct Total {
  std::int64_t Value = 0;
  std::string Relation;
};
struct SearchResults {
  std::int64_t Took = 0;
  std::string Shards;  // raw JSON
  Total HitsTotal;
  std::vector<std::string> Hits;  // raw JSON
  std::map<std::string, std::string> Aggregations;
};
struct CountResults {
  std::int64_t Count = 0;
  std::string Shards;
};

base::Result<QueryResult> readQueryResult(std::string_view body);
base::Result<SearchResults> readSearchResults(std::string_view body);
base::Result<CountResults> readCountResults(std::string_view body);
// "value"/"relation" of an object, or a bare number with relation "eq".
base::Result<Total> readTotal(std::string_view json);

// A REST call's answer: the status and the decoded result or the failure.
template <class T>
struct callResult {
  int status = 0;
  base::Result<T> value = base::Unexpected(base::Error("no answer"));
};

// An action line for a document of BulkWith.
using MetaBuilder = std::function<base::Value(const base::Value& doc)>;

// "/index/type/id" with the empty parts left out (see the table of makePath).
std::string makePath(std::string_view index, std::string_view docType, std::string_view id);
// The query of parameters plus pipeline: names sorted, "pipeline" after a
// parameter of that name, escaped for a query.
std::string urlEncode(std::string_view pipeline, const Params& params);
std::string addToURL(std::string_view url, std::string_view path, std::string_view pipeline, const Params& params);

class Client final : public NetworkClient, public testing::Testable {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the server for its version and runs the connect callbacks.
  base::Status Connect() override;
  // Ends a request in flight and fails every later one at once (from any
  // thread: the output's or its owner's stop), then the observer's clean-up.
  base::Status Close() override;
  base::Status Publish(publisher::Batch& batch) override;
  // "sorvex(" + URL + ")", the URL without credentials.
  std::string String() const override { return "sorvex(" + url_ + ")"; }
  void Test(testing::Driver& d) override;

  base::Result<std::string> Ping();
  const common::Version& GetVersion() const { return version_; }
  const std::string& URL() const { return url_; }

  // The events to retry and the error.
  struct publishResult {
    std::vector<publisher::Event> retry;
    std::optional<base::Error> err;
  };
  publishResult publishEvents(std::span<publisher::Event> events);

  // A request to path under the URL; the body (any foldable value, or none)
  // goes through the body encoder.
  template <class T>
  reply Request(std::string_view method, std::string_view path, std::string_view pipeline, const Params& params,
                const T* body) {
    return RequestURL(method, requestURL(method, path, pipeline, params, body != nullptr), body);
  }
  reply Request(std::string_view method, std::string_view path, std::string_view pipeline, const Params& params) {
    return Request<base::Value>(method, path, pipeline, params, nullptr);
  }
  template <class T>
  reply RequestURL(std::string_view method, const std::string& url, const T* body) {
    if (body == nullptr) return execRequest(method, url, nullptr);
    if (auto st = encoder_->Marshal(*body); !st) return encodeFailed(st.error());
    const std::string_view b = encoder_->Reader();
    return execRequest(method, url, &b);
  }

  // Bulk calls with caller-made lines; none and no error without documents.
  base::Result<std::optional<QueryResult>> BulkWith(std::string_view index, std::string_view docType,
                                                     const Params& params, const MetaBuilder* metaBuilder,
                                                     std::span<const base::Value> docs);
  base::Result<std::optional<QueryResult>> SendMonitoringBulk(const Params& params, std::span<const base::Value> docs);

  callResult<QueryResult> Index(std::string_view index, std::string_view docType, std::string_view id,
                                const Params& params, const base::Value* body);
  callResult<QueryResult> Ingest(std::string_view index, std::string_view docType, std::string_view pipeline,
                                 std::string_view id, const Params& params, const base::Value* body);
  callResult<QueryResult> Refresh(std::string_view index);
  callResult<QueryResult> CreateIndex(std::string_view index, const base::Value* body);
  callResult<bool> IndexExists(std::string_view index);
  callResult<QueryResult> Delete(std::string_view index, std::string_view docType, std::string_view id,
                                 const Params& params);
  callResult<bool> PipelineExists(std::string_view id);
  callResult<QueryResult> CreatePipeline(std::string_view id, const Params& params, const base::Value* body);
  callResult<QueryResult> DeletePipeline(std::string_view id, const Params& params);
  callResult<SearchResults> SearchURI(std::string_view index, std::string_view docType, const Params& params);
  callResult<SearchResults> SearchURIWithBody(std::string_view index, std::string_view docType, const Params& params,
                                              const base::Value* body);
  callResult<CountResults> CountSearchURI(std::string_view index, std::string_view docType, const Params& params);
  base::Result<std::string> LoadJSON(std::string_view path, const base::Value& json);
  // LoadJSON keeping the answer body beside a failure, for callers that
  // read the server's error document.
  struct loadResult {
    std::string body;
    std::optional<base::Error> err;
  };
  loadResult LoadJSONWithBody(std::string_view path, const base::Value& json);

  // A new client of the same server and settings, without parameters,
  // observer, HTML escaping or connect-callback registry.
  base::Result<std::shared_ptr<Client>> Clone() const;

  // The item walk of publishEvents over answer for a batch whose events
  // all went into the body (benchmarks); the answer is copied once.
  bulkResultStats walkAnswerForTesting(std::string_view answer, std::span<publisher::Event> events);

  // The stored version replaced (tests of the version-dependent paths).
  void setVersionForTesting(common::Version v) { version_ = std::move(v); }

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(ClientSettings settings, callbacksRegistry* registry);
  Client() = default;

  std::string requestURL(std::string_view method, std::string_view path, std::string_view pipeline,
                         const Params& params, bool hasBody);
  reply encodeFailed(const base::Error& err);
  // One exchange; the encoder's headers go with a body.
  reply execRequest(std::string_view method, const std::string& url, const std::string_view* body);
  reply execHTTPRequest(std::string_view method, const std::string& url, const std::string_view* body,
                        const headerSet& extra);
  reply sendBulkRequest();
  template <class T>
  callResult<T> decoded(const reply& r, base::Result<T> (*read)(std::string_view));

  // Fills encoded_ with the positions of the events that went into the body.
  void bulkEncodePublishRequest(std::span<publisher::Event> events, std::string_view docType);
  base::Result<bulkEventMeta> createEventBulkMeta(const drift::Event& event, std::string_view docType) const;
  base::Result<std::string> getPipeline(const drift::Event& event) const;
  struct collected {
    std::vector<std::size_t> failed;  // positions in the batch
    bulkResultStats stats;
    std::optional<base::Error> err;
  };
  collected bulkCollectPublishFails(std::span<publisher::Event> events);
  struct itemResult {
    int status = -1;
    std::string_view msg;
  };
  base::Result<itemResult> itemStatus();
  base::Result<itemResult> itemStatusInner();

  static std::size_t onBody(char* p, std::size_t size, std::size_t n, void* self);
  static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* self);

  // Settings, fixed once made.
  ClientSettings settings_;
  std::string url_;  // without user information
  std::string username_, password_;
  std::string scheme_, host_;
  std::string proxy_;  // CURLOPT_PROXY: "" for none
  std::string noProxy_;
  std::shared_ptr<const platform::tls::curltls::ContextFunction> tls_;
  std::string bulkURL_;
  callbacksRegistry* registry_ = nullptr;

  std::stop_source closed_;

  // Per request, reused.
  platform::curl::Handle handle_;
  std::unique_ptr<bodyEncoder> encoder_;
  common::Version version_;
  common::streambuf::BlockRef answer_;
  std::size_t answerLen_ = 0;
  bool tooLarge_ = false;
  std::string statusText_;
  jsonReader json_;
  std::vector<std::size_t> encoded_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

base::Result<std::shared_ptr<Client>> NewClient(ClientSettings settings, callbacksRegistry* registry = nullptr);

}  // namespace keelson::outputs::sorvex
