#pragma once

// What the operation files share: the skeleton's send and finish steps.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tvcsdk/kiv/api/api.h"
#include "tvcsdk/kiv/api/codec.h"
#include "tvcsdk/tvc/errors.h"
#include "tvcsdk/util/util.h"

namespace tvcsdk::kiv::api::internal {

// A request with its path and method set.
tvc::TvcRequest NewRequest(std::string method, std::string uri);

// The body rule: "Expect: 100-continue" from THRESHOLD_100_CONTINUE bytes,
// then the body (its MD5 and length when it is not empty).
void AttachBody(tvc::TvcRequest& req, const Body& body);
// The storage-class rule: a known class is sent, an unknown one refused.
base::Status SetStorageClass(tvc::TvcRequest& req, std::string_view storageClass);

// Drops what is left of a success's body, which the caller does not need,
// and closes it: a short body keeps the connection for the next request, a
// long or slow one is cut off (kDrainLimit bytes, kDrainWait).
inline constexpr std::size_t kDrainLimit = 64 << 10;
inline constexpr std::chrono::milliseconds kDrainWait{1000};
void CloseBody(tvc::TvcResponse& resp);

// Sends and closes the body of the answer.
base::Status SendAndClose(tvc::Client& cli, tvc::TvcRequest& req, tvc::TvcResponse& resp);

// A success whose body cannot be read whole or decoded: the answer was
// lost on the way, which a caller retries as it would a lost connection
// (a client error, naming the request and the cause).
base::Error UnreadableAnswer(const tvc::TvcRequest& req, const base::Error& cause);

// Sends and decodes the answer into a T. The body must be in within the
// request's response-header time once the headers are.
template <class T>
base::Result<T> SendForJSON(tvc::Client& cli, tvc::TvcRequest& req, tvc::TvcResponse& resp) {
  if (auto st = SendRequest(cli, req, resp); !st) return base::Unexpected(st.error());
  if (const http::BodyPtr b = resp.Body()) {
    b->SetReadDeadline(std::chrono::steady_clock::now() + req.ResponseHeaderTimeout());
  }
  auto json = resp.ParseJsonBody();
  if (!json) return base::Unexpected(UnreadableAnswer(req, json.error()));
  T out{};
  if (auto st = DecodeRecord(*json, out); !st) return base::Unexpected(UnreadableAnswer(req, st.error()));
  return out;
}

// The "Etag" header without the double quotes around it.
std::string TrimQuotes(std::string_view s);

// A body made in memory from the record's JSON.
template <class T>
Body JSONBody(const T& record) {
  return tvc::NewBodyFromString(ToJSONText(record)).value();
}

}  // namespace tvcsdk::kiv::api::internal
