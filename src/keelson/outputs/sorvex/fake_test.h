/*
 * Answers a client over a real local port and keeps what it received for later checks. Tests set
 * the version, the script and the expected credentials, let the client run, then read copies of
 * the recorded bulks. Serve does the work on the server's side: it checks credentials, picks the
 * route, unpacks and splits the body, records it, and builds the reply from the next scripted
 * answer. A malformed bulk is still answered as scripted, so a test has to look at the problems of
 * each Bulk to notice it. One mutex guards the state shared between the test and the server's
 * handler.
 */
#pragma once

// A fake sorvex bulk API for the tests: GET / answers a scripted version,
// POST /_bulk (and the monitoring paths) is read as "\n"-ended line pairs,
// checked and answered with scripted item statuses. Every bulk request is
// recorded with what was wrong with it.

#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "keelson/outputs/sorvex/encoder.h"
#include "tvcsdk/testing/fake_server.h"

namespace keelson::outputs::sorvex::fake {

using tvcsdk::testing::Received;
using tvcsdk::testing::Reply;

// Reports through ok instead of failing the test, so that Serve can record the problem. If the
// setup fails the loop is skipped and the text is empty.
inline std::string Inflate(std::string_view gz, bool& ok) {
  z_stream z{};
  ok = inflateInit2(&z, 31) == Z_OK;
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (ok && rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  // All input must be used up as well: bytes left after the end of the gzip stream make the body
  // bad.
  ok = ok && rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

// How one bulk request is answered.
struct BulkAnswer {
  // The HTTP status of the whole reply; it is independent of the item statuses, so a 200 may carry
  // failed items.
  int status = 200;
  // Per item; missing entries answer 201. An error object goes with every
  // status of 300 and above.
  std::vector<int> items;
  // Answer only this many items (too few).
  std::optional<std::size_t> count;
  bool preamble = true;  // "took" and "errors" before "items"
  // With this set, items, count and preamble have no effect, while status, delay and drop still
  // apply.
  std::optional<std::string> body;  // replaces the generated answer
  std::chrono::milliseconds delay{0};
  bool drop = false;
};

// For /_bulk, actions[i] and docs[i] belong together. For the monitoring paths actions stays empty
// and docs holds every line.
struct Bulk {
  Received request;
  std::string body;  // inflated when it came gzipped
  bool gzipped = false;
  std::size_t wireSize = 0;  // body bytes as sent
  std::vector<nlohmann::json> actions, docs;
  std::vector<std::string> problems;
};

class FakeSorvex {
 public:
  explicit FakeSorvex(tvcsdk::testing::FakeServer::Scheme scheme = tvcsdk::testing::FakeServer::Scheme::kHTTP)
      : server_(scheme) {
    // The handler keeps this, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving.
    server_.SetHandler([this](const Received& r) { return Serve(r); });
  }

  int Port() const { return server_.Port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  // The number is pasted into the JSON text as it is, so it must not contain quotes or
  // backslashes.
  void Version(std::string number) {
    std::lock_guard lock(mu_);
    version_ = Reply::Status(200, "{\"version\":{\"number\":\"" + number + "\"}}");
  }
  void VersionReply(Reply r) {
    std::lock_guard lock(mu_);
    version_ = std::move(r);
  }
  // Replaces the answers still waiting rather than adding to them. Each bulk request uses up one,
  // and once they are gone the default answer applies.
  void Script(std::vector<BulkAnswer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Basic authentication every request must carry ("" for none at all).
  void ExpectAuth(std::string header) {
    std::lock_guard lock(mu_);
    auth_ = std::move(header);
  }

  std::vector<Bulk> Bulks() const {
    std::lock_guard lock(mu_);
    return bulks_;
  }
  std::vector<Received> Requests() const { return server_.Requests(); }
  std::size_t Connections() const { return server_.Connections(); }

 private:
  Reply Serve(const Received& r) {
    // Held for the whole call, so that recording a bulk and taking its scripted answer stay in
    // step when requests come in on several connections.
    std::lock_guard lock(mu_);
    // Comes before the routing, so the version request needs the credentials too. A refused
    // request is not recorded in bulks_. An unset auth_ skips the check, which is not the same as
    // an empty one.
    if (auth_ && r.Header("Authorization") != *auth_) {
      return Reply::Status(401, "{\"error\":\"bad credentials: " + r.Header("Authorization") + "\"}");
    }
    if (r.method == "GET" && r.path == "/") return version_;
    if (r.method != "POST" ||
        (r.path != "/_bulk" && r.path != "/_monitoring/bulk" && r.path != "/_qsuite/monitoring/_bulk")) {
      return Reply::Status(404, "{\"error\":\"no route\"}");
    }
    Bulk b;
    b.request = r;
    auto problem = [&](std::string p) { b.problems.push_back(std::move(p)); };
    if (r.Header("Accept") != "application/json") problem("Accept: " + r.Header("Accept"));
    if (r.Header("Content-Type") != "application/json; charset=UTF-8") {
      problem("Content-Type: " + r.Header("Content-Type"));
    }
    // Exactly one of each is required, so a repeated header is a problem just like an absent one.
    if (r.HeaderCount("Hostname") != 1 || r.HeaderCount("Ip") != 1) problem("identification headers missing");
    if (r.HeaderCount("Expect") != 0) problem("Expect sent");
    b.gzipped = r.Header("Content-Encoding") == "gzip";
    // The first two bytes of each gzip stream are 1f 8b, which tells a body still compressed from
    // one already inflated.
    const bool magic = r.body.size() >= 2 && r.body[0] == '\x1f' && r.body[1] == '\x8b';
    if (b.gzipped && !magic) {
      // The server library inflated it already; the announced length is
      // what came over the wire.
      b.body = r.body;
      b.wireSize = std::stoul(r.Header("Content-Length"));
    } else if (b.gzipped) {
      bool ok = false;
      b.body = Inflate(r.body, ok);
      if (!ok) problem("body is no gzip stream");
    } else {
      b.body = r.body;
    }
    // Zero means no announced length was taken above; the body then still has the size it was sent
    // with.
    if (b.wireSize == 0) b.wireSize = r.body.size();
    const bool pairs = r.path == "/_bulk";
    std::size_t at = 0;
    std::vector<nlohmann::json> lines;
    while (at < b.body.size()) {
      const auto nl = b.body.find('\n', at);
      if (nl == std::string::npos) {
        problem("a line without newline");
        break;
      }
      // With exceptions turned off a bad line gives a discarded value. It is still added to lines,
      // so the pairs after it do not shift.
      auto j = nlohmann::json::parse(b.body.substr(at, nl - at), nullptr, false);
      if (j.is_discarded()) problem("no JSON: " + b.body.substr(at, nl - at));
      lines.push_back(std::move(j));
      at = nl + 1;
    }
    if (pairs) {
      if (lines.size() % 2 != 0) problem("odd number of lines");
      // Comparing i + 1 leaves out an unpaired last line and is right for an empty list too: three
      // lines give one pair.
      for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        const auto& a = lines[i];
        if (!a.is_object() || a.size() != 1 || (!a.contains("index") && !a.contains("create"))) {
          problem("bad action " + a.dump());
        } else {
          const auto& m = a.begin().value();
          if (!m.contains("_index")) problem("action without _index " + a.dump());
          for (const char* k : {"_type", "pipeline", "_id"}) {
            // The member is looked up only after contains, because operator[] on a const object
            // requires the key to exist.
            if (m.contains(k) && m[k] == "") problem(std::string("empty ") + k);
          }
          // Fires in both directions: for a create that lacks an _id and for an index that carries
          // one.
          if (a.contains("create") != m.contains("_id")) problem("create without _id " + a.dump());
        }
        b.actions.push_back(a);
        b.docs.push_back(lines[i + 1]);
      }
    } else {
      b.docs = lines;
    }
    BulkAnswer ans;
    if (!script_.empty()) {
      ans = script_.front();
      script_.pop_front();
    }
    // Recorded before the reply is made, so a request whose reply is dropped or delayed shows up
    // as well. It is a copy because b.actions is read again below.
    bulks_.push_back(b);
    Reply reply;
    reply.delay = ans.delay;
    reply.drop = ans.drop;
    reply.status = ans.status;
    if (ans.body) {
      reply.body = *ans.body;
      return reply;
    }
    // count can only shorten the answer: 10 for three actions still gives three items. A
    // monitoring request has no actions and so gets an empty list.
    const std::size_t n = std::min(ans.count.value_or(b.actions.size()), b.actions.size());
    nlohmann::json items = nlohmann::json::array();
    bool errors = false;
    for (std::size_t i = 0; i < n; ++i) {
      // With items {429} and three actions the statuses are 429, 201 and 201, and "errors" is
      // true.
      const int status = i < ans.items.size() ? ans.items[i] : 201;
      nlohmann::json inner = {{"_index", b.actions[i].begin().value().value("_index", "")}, {"status", status}};
      if (status >= 300) {
        errors = true;
        inner["error"] = {{"type", "e" + std::to_string(status)}, {"reason", "r" + std::to_string(status)}};
      }
      items.push_back({{b.actions[i].begin().key(), inner}});
    }
    nlohmann::json out = nlohmann::json::object();
    if (ans.preamble) {
      out["took"] = 3;
      out["errors"] = errors;
    }
    out["items"] = items;
    reply.body = out.dump();
    return reply;
  }

  // Mutable so that the const Bulks can lock it.
  mutable std::mutex mu_;
  Reply version_ = Reply::Status(200, "{\"version\":{\"number\":\"7.10.2\"}}");
  std::deque<BulkAnswer> script_;
  std::optional<std::string> auth_;
  std::vector<Bulk> bulks_;
  // Last, so that its threads end before the state they use goes.
  tvcsdk::testing::FakeServer server_;
};

}  // namespace keelson::outputs::sorvex::fake
