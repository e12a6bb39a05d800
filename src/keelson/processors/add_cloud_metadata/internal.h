#pragma once

// The parts of add_cloud_metadata: providers and their answers, requests and
// the detection.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/mapstr.h"

namespace keelson::processors::add_cloud_metadata::internal {

struct Result {
  std::string provider;
  std::optional<base::Error> err;
  common::MapStr metadata;
  // "result=[provider:%v, error=%v, metadata=%v]"
  std::string String() const;
};

// Takes what it needs of one answer body into the result's map.
using ResponseHandler = std::function<base::Status(std::string_view body, Result& result)>;
// The map gathered from the answers into the provider's `cloud` map.
using SchemaConv = std::function<common::MapStr(const common::MapStr&)>;

struct MetadataFetcher {
  std::string provider;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, ResponseHandler>> handlers;  // by URL, in request order
  SchemaConv conv;
};

// The seven fetchers in their fixed order.
base::Result<std::vector<MetadataFetcher>> SetupFetchers(const common::Config& section);

// Decodes the first JSON value of body, which must be an object, keeping
// numbers as their literal text.
base::Result<common::MapStr> DecodeObject(std::string_view body);

// One GET: status and whole body. Every connection is fresh and closed
// after its request; redirects are not followed; connecting and the whole
// request are each bound by timeout; a raised stop token aborts it.
struct Response {
  long status = 0;
  std::string body;
};
base::Result<Response> Get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::nanoseconds timeout, std::stop_token stop);

// One provider: every URL in turn; the first failure ends it.
Result FetchMetadata(const MetadataFetcher& f, std::chrono::nanoseconds timeout, std::stop_token stop);

// Every provider at once; the first complete answer, or none when all failed
// or the time-out passed first. Every thread it starts is joined before it
// returns.
std::optional<Result> FetchAll(const std::vector<MetadataFetcher>& fetchers, std::chrono::nanoseconds timeout,
                               std::stop_token stop);

}  // namespace keelson::processors::add_cloud_metadata::internal
