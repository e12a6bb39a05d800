// Requests over libcurl, the JSON answers and the detection across providers.

#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/add_cloud_metadata/internal.h"
#include "platform/curl/curl.h"
#include "platform/thread.h"

namespace keelson::processors::add_cloud_metadata::internal {

namespace {

// Counts open containers: 512 nested levels are accepted, and opening a 513th ends the parse with
// an error.
constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxBody = 4 << 20;

// Builds base values from the parser's events; numbers keep their text.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(base::Value(nullptr)); }
  bool boolean(bool v) override { return add(base::Value(v)); }
  bool number_integer(number_integer_t v) override { return add(common::jsontransform::MakeNumber(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override { return add(common::jsontransform::MakeNumber(std::to_string(v))); }
  // The parser hands over the source text of the number along with the double, and only the text
  // is used, so 1.50 stays "1.50". Integers too big for 64 bits arrive here as well and keep all
  // their digits.
  bool number_float(number_float_t, const string_t& s) override { return add(common::jsontransform::MakeNumber(s)); }
  bool string(string_t& v) override { return add(base::Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(base::Value::Map()); }
  bool key(string_t& k) override {
    // One pending key is enough for nested objects: open() links a new container under it before
    // the parser reports that container's own keys, which then overwrite it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(base::Value::List()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  std::optional<base::Error> error;
  base::Value root;
  // Set once the first top-level value is complete. DecodeObject tests this, since a truncated
  // body can leave containers on stack_ with root still unset.
  bool done = false;

 private:
  bool fail(std::string what) {
    if (!error) error = base::Error(std::move(what));
    return false;
  }
  bool add(base::Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
      return true;
    }
    base::Value& top = stack_.back();
    if (base::ValueMap* m = top.IfMap()) (*m)[key_] = std::move(v);
    else top.AsList().push_back(std::move(v));
    return true;
  }
  bool open(base::Value v) {
    if (stack_.size() >= kMaxDepth) return fail(base::Sprintf("nesting deeper than %d", kMaxDepth));
    // The container is linked into its parent first: values share handles.
    if (!stack_.empty()) add(v);
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    base::Value v = std::move(stack_.back());
    stack_.pop_back();
    // The closed container already hangs in its parent, so the popped value matters only when it
    // was the outermost one.
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
    }
    return true;
  }

  std::vector<base::Value> stack_;
  std::string key_;
};

struct Transfer {
  std::string body;
  bool too_large = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > kMaxBody) {
    // Returning a count other than the one offered makes libcurl fail the transfer with a write
    // error. The flag lets Get report the size limit in place of that generic error.
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

logp::Logger& debugLog() {
  static logp::Logger log = logp::NewLogger("filters");
  return log;
}

}  // namespace

base::Result<common::MapStr> DecodeObject(std::string_view body) {
  Builder b;
  // Not strict: whatever follows the first value is ignored.
  nlohmann::json::sax_parse(body.begin(), body.end(), &b, nlohmann::json::input_format_t::json, false);
  if (!b.done) return base::Unexpected(b.error ? *b.error : base::Error("unexpected end of JSON input"));
  if (!b.root.IfMap()) return base::Unexpected(base::Errorf("expected a JSON object, found %T", b.root));
  return common::MapStr(b.root.MapHandle());
}

base::Result<Response> Get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::nanoseconds timeout, std::stop_token stop) {
  platform::curl::Handle h;
  if (!h) return base::Unexpected(base::Error("curl_easy_init failed"));
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
  for (const auto& [k, v] : headers) {
    curl_slist* next = curl_slist_append(list.get(), (k + ": " + v).c_str());
    if (next == nullptr) return base::Unexpected(base::Error("out of memory for request headers"));
    (void)list.release();
    // Appending to a non-empty list returns the same head, hence the release before this reset:
    // resetting while still owning it would free the list just extended.
    list.reset(next);
  }
  // libcurl reads a zero CURLOPT_TIMEOUT_MS as no limit, so a timeout under a millisecond, such as
  // 500 µs truncated to 0, is raised to 1.
  const long ms = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  Transfer t;
  CURL* c = h.Easy();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // libcurl keeps the pointer and does not copy the list, so list has to outlive Perform.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  // FetchAll runs transfers on several threads at once, where timeouts based on signals would not
  // be usable.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  // The metadata services sit on the local link: never through a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = h.Perform(stop);
  if (t.too_large) return base::Unexpected(base::Errorf("answer larger than %d bytes", kMaxBody));
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Unexpected(base::Error("request cancelled"));
    return base::Unexpected(base::Error(curl_easy_strerror(rc)));
  }
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.body);
  return r;
}

Result FetchMetadata(const MetadataFetcher& f, std::chrono::nanoseconds timeout, std::stop_token stop) {
  Result r{f.provider, std::nullopt, common::MapStr()};
  for (const auto& [url, handler] : f.handlers) {
    // Each URL gets the full timeout: three URLs at 3 s could take 9 s here, and it is the shared
    // deadline in FetchAll that stops the waiting earlier.
    auto resp = Get(url, f.headers, timeout, stop);
    if (!resp) {
      r.err = base::Error(base::Sprintf("failed requesting %v metadata", f.provider), resp.error());
      return r;
    }
    if (resp->status != 200) {
      r.err = base::Errorf("failed with http status code %v", resp->status);
      return r;
    }
    if (auto st = handler(resp->body, r); !st) {
      r.err = st.error();
      return r;
    }
  }
  // Converted only after the last handler, as the handlers add to one raw map. The provider name
  // goes in afterwards because conv may return a new map without it.
  r.metadata = f.conv(r.metadata);
  (void)r.metadata.Put("provider", base::Value(f.provider));
  return r;
}

std::optional<Result> FetchAll(const std::vector<MetadataFetcher>& fetchers, std::chrono::nanoseconds timeout,
                               std::stop_token stop) {
  logp::Logger& log = debugLog();
  log.Debugf("add_cloud_metadata: starting to fetch metadata, timeout=%v", timeout);
  const auto start = std::chrono::steady_clock::now();
  // One fixed point in time for all sends and receives, so waiting for a second answer does not
  // start the timeout afresh.
  const common::chan::Deadline deadline = start + timeout;
  std::stop_source ctx;
  // Links the caller's token to ctx, so one token carries both outside cancellation and the stop
  // issued below.
  std::stop_callback forward(stop, [&ctx] { ctx.request_stop(); });
  common::chan::Chan<Result> results(0);
  std::vector<std::jthread> threads;
  threads.reserve(fetchers.size());
  for (const MetadataFetcher& f : fetchers) {
    // f, results and ctx are captured by reference; this holds because every thread is joined
    // before they go out of scope.
    threads.emplace_back([&f, &results, &ctx, deadline, timeout] {
      platform::SetThreadName("cloud-fetch");
      Result r = FetchMetadata(f, timeout, ctx.get_token());
      // Given up once the detection is over.
      (void)results.Send(std::move(r), ctx.get_token(), deadline);
    });
  }
  std::optional<Result> winner;
  for (std::size_t i = 0; i < fetchers.size(); ++i) {
    auto got = results.Recv(ctx.get_token(), deadline);
    if (!got) {
      log.Debugf("add_cloud_metadata: timed-out waiting for all responses");
      break;
    }
    log.Debugf("add_cloud_metadata: received disposition for %v after %v. %v", got.value->provider,
               std::chrono::steady_clock::now() - start, got.value->String());
    // A failed provider does not settle the outcome: a quick 404 from one is passed over and the
    // next answer awaited.
    if (!got.value->err && !got.value->metadata.IsNull()) {
      winner = std::move(*got.value);
      break;
    }
  }
  // Must precede the joins: it aborts requests still running and releases senders nobody will
  // receive from, which the joins would otherwise wait for.
  ctx.request_stop();
  for (auto& t : threads) t.join();
  log.Debugf("add_cloud_metadata: fetchMetadata ran for %v", std::chrono::steady_clock::now() - start);
  return winner;
}

}  // namespace keelson::processors::add_cloud_metadata::internal
