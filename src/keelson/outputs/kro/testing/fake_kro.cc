/*
 * Answers each request on the fake server through Handle, which checks path, headers, signature
 * and body in a fixed order and stops at the first failure. A failure goes through Refuse, which
 * notes the reason for Refusals. A request that passes meets the next scripted reply, or is stored
 * or counted when the script is empty. mu_ guards the flags, the script and the results, since
 * requests and the test's own calls can come from different threads.
 */
#include "keelson/outputs/kro/testing/fake_kro.h"

#include <nlohmann/json.hpp>

#include <regex>

#include "tvcsdk/util/util.h"

namespace keelson::outputs::kro::testing {

namespace {

using tvcsdk::testing::Received;
using tvcsdk::testing::Reply;
using Json = nlohmann::ordered_json;

// Returns the first match as it stands, without percent-decoding. A missing parameter and one
// without a value both give an empty string.
std::string QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// The members in the order of want; the last optional_tail of them may be
// left out.
bool Keys(const Json& j, std::initializer_list<const char*> want, std::size_t optional_tail = 0) {
  if (!j.is_object()) return false;
  // Only the last optional_tail names may be skipped. With message, timestamp, offset, sequence
  // and a tail of 2, an object without offset passes: at its third member w moves from offset to
  // sequence. An unknown name or a wrong order runs w to the end and fails.
  const std::size_t required = want.size() - optional_tail;
  std::size_t w = 0, i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    while (w < want.size() && w >= required && it.key() != *(want.begin() + w)) ++w;
    if (w == want.size() || it.key() != *(want.begin() + w)) return false;
    ++w;
  }
  // Names before the tail can't be skipped, so enough members means that all required ones were
  // there.
  return i >= required;
}

}  // namespace

FakeKro::FakeKro(std::map<std::string, std::string> secrets) {
  SetSecrets(std::move(secrets));
  server_.SetHandler([this](const Received& r) { return Handle(r); });
}

void FakeKro::SetSecrets(std::map<std::string, std::string> secrets) {
  {
    std::lock_guard lock(mu_);
    // Read before secrets is moved away below. With an empty map the server keeps its earlier
    // secrets, but Handle then ignores the signature result.
    signed_ = !secrets.empty();
  }
  if (signed_) server_.CheckSignatures(std::move(secrets));
}

void FakeKro::KeepRecords(bool keep) {
  {
    std::lock_guard lock(mu_);
    keep_ = keep;
  }
  // Turns off the server's own request log as well, so Requests() gains nothing from a benchmark
  // run.
  server_.RecordRequests(keep);
}

void FakeKro::Script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

std::vector<Stored> FakeKro::Accepted() const {
  std::lock_guard lock(mu_);
  return stored_;
}

std::size_t FakeKro::Records() const {
  std::lock_guard lock(mu_);
  // Adds both tallies, so the total stays right when KeepRecords is switched midway.
  std::size_t n = counted_;
  for (const auto& s : stored_) n += s.records.size();
  return n;
}

std::vector<std::string> FakeKro::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

// Builds an error reply for Script; unlike Refuse it leaves no entry in Refusals.
Reply FakeKro::ServiceError(int status, std::string code, std::string message) {
  Json j;
  j["code"] = std::move(code);
  j["message"] = std::move(message);
  j["requestId"] = "fake-" + std::to_string(status);
  return Reply::Status(status, j.dump());
}

// Takes mu_ itself, and the mutex is not recursive: Handle must not hold it when it calls this.
Reply FakeKro::Refuse(int status, std::string code, std::string why) {
  {
    std::lock_guard lock(mu_);
    refusals_.push_back(why);
  }
  Json j;
  j["code"] = std::move(code);
  j["message"] = std::move(why);
  return Reply::Status(status, j.dump());
}

Reply FakeKro::Handle(const Received& r) {
  static const std::regex kPath("^/v1/logstore/([^/]+)/logrecord$");
  std::smatch m;
  if (r.method != "POST" || !std::regex_match(r.path, m, kPath)) {
    return Refuse(404, "NotFound", r.method + " " + r.path);
  }
  if (r.HeaderCount("Content-Length") != 1) return Refuse(400, "InvalidHTTPRequest", "Content-Length count");
  if (r.Header("Content-Md5") != tvcsdk::util::ContentMD5(r.body)) {
    return Refuse(400, "InvalidHTTPRequest", "Content-Md5 mismatch");
  }
  if (r.Header("User-Agent") != "skerry") return Refuse(400, "InvalidHTTPRequest", "User-Agent " + r.Header("User-Agent"));
  if (r.Header("Host").empty()) return Refuse(400, "InvalidHTTPRequest", "no Host");
  if (r.Header("x-tvc-date").size() != 20) return Refuse(400, "InvalidHTTPRequest", "x-tvc-date " + r.Header("x-tvc-date"));
  if (r.Header("x-tvc-request-id").empty()) return Refuse(400, "InvalidHTTPRequest", "no x-tvc-request-id");
  bool must_sign;
  {
    std::lock_guard lock(mu_);
    must_sign = signed_;
  }
  // A request whose signature the server did not check counts as unchecked and is refused as well.
  if (must_sign && r.signature_error.value_or("unchecked") != "") {
    return Refuse(403, "SignatureDoesNotMatch", "signature: " + r.signature_error.value_or("unchecked"));
  }

  // With exceptions off, broken JSON gives a discarded value, which is no object, so Keys refuses
  // it. Keys must come first: operator[] on a missing name would add a null member to body.
  Json body = Json::parse(r.body, nullptr, false);
  if (!Keys(body, {"logStreamName", "type", "logRecords", "tags"}) || !body["logStreamName"].is_string() ||
      !body["type"].is_string() || !body["logRecords"].is_array() ||
      !(body["tags"].is_null() || body["tags"].is_array())) {
    return Refuse(400, "MalformedJSON", "body members");
  }
  Stored s;
  s.logstore = m[1];
  s.project = QueryParam(r.query, "project");
  s.stream = body["logStreamName"].get<std::string>();
  s.type = body["type"].get<std::string>();
  s.request_id = r.Header("x-tvc-request-id");
  s.body_size = r.body.size();
  for (const Json& rec : body["logRecords"]) {
    // Here rec is const, and operator[] on a missing name is undefined, so Keys has to pass before
    // the members are read. A negative offset is refused, as is a sequence above 4294967295.
    if (!Keys(rec, {"message", "timestamp", "offset", "sequence"}, 2) || !rec["message"].is_string() ||
        !rec["timestamp"].is_number_integer() || (rec.contains("offset") && !rec["offset"].is_number_unsigned()) ||
        (rec.contains("sequence") && !(rec["sequence"].is_number_unsigned() &&
                                       rec["sequence"].get<std::uint64_t>() <= UINT32_MAX))) {
      return Refuse(400, "MalformedJSON", "record members");
    }
    Record out{rec["message"].get<std::string>(), rec["timestamp"].get<std::int64_t>(), std::nullopt, std::nullopt};
    if (rec.contains("offset")) out.offset = rec["offset"].get<std::uint64_t>();
    if (rec.contains("sequence")) out.sequence = rec["sequence"].get<std::uint32_t>();
    s.records.push_back(std::move(out));
  }
  // A request whose events were all dropped by the sender would end here.
  if (s.records.empty()) return Refuse(400, "InvalidHTTPRequest", "no records");
  // A null leaves s.tags unset, so a test can tell it from an empty array.
  if (body["tags"].is_array()) {
    std::vector<std::pair<std::string, std::string>> tags;
    for (const Json& t : body["tags"]) {
      if (!Keys(t, {"k", "v"}) || !t["k"].is_string() || !t["v"].is_string()) {
        return Refuse(400, "MalformedJSON", "tag members");
      }
      tags.emplace_back(t["k"].get<std::string>(), t["v"].get<std::string>());
    }
    s.tags = std::move(tags);
  }

  std::lock_guard lock(mu_);
  if (!script_.empty()) {
    Reply reply = std::move(script_.front());
    script_.erase(script_.begin());
    // A scripted error or dropped connection stores nothing, so a resend of the same records is
    // not counted twice.
    if (reply.status < 300 && !reply.drop) stored_.push_back(std::move(s));
    return reply;
  }
  if (!keep_) {
    counted_ += s.records.size();
    return Reply::Status(200, "{}");
  }
  stored_.push_back(std::move(s));
  return Reply::Status(200, "{}");
}

}  // namespace keelson::outputs::kro::testing
