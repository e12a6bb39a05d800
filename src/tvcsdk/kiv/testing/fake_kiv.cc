/*
 * Answers kiv requests from maps in memory that one mutex guards. A request first picks up a
 * fault, then passes the signature and digest checks; error faults answer right there, before any
 * state changes. Otherwise the path is split into bucket and key, and the query and method choose
 * the operation, which builds a reply under the lock. Faults that only spoil or delay the answer
 * are applied last, after the lock is released, so the effect of the request stays.
 */
#include "tvcsdk/kiv/testing/fake_kiv.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>

#include "tvcsdk/util/util.h"

namespace tvcsdk::kiv::testing {

namespace {

using nlohmann::json;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2F" into 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits after it is
// kept as it stands, and "+" is not turned into a blank.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before unescaping, so an escaped "&" or "=" stays inside its value. A name without "=",
// such as "uploads", maps to an empty string and is found with contains; of a repeated name the
// last value wins.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    out[Unescape(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

Reply Error(int status, std::string code, std::string message) {
  return Reply::Status(status, json{{"code", code}, {"message", message}, {"requestId", "fake-request"}}.dump());
}

Reply JSON(const json& j) { return Reply::Status(200, j.dump()); }

// ETags travel in quotes in headers but bare in the JSON answers.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The headers of a write that describe the object.
tvcsdk::testing::HeaderLines MetaOf(const Received& r) {
  tvcsdk::testing::HeaderLines out;
  for (const auto& [n, v] : r.headers) {
    // Header names are compared in lower case, as HTTP ignores their case, but kept as sent. The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    std::string lower(n);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type" || lower == "cache-control" || lower == "content-disposition" || lower == "expires" ||
        lower == "x-tvc-storage-class" || lower.starts_with("x-tvc-meta-")) {
      out.emplace_back(n, v);
    }
  }
  return out;
}

// "bytes=a-b" or "bytes=a-" within size; false when malformed or outside.
bool ParseRange(std::string_view h, std::size_t size, std::size_t& start, std::size_t& end) {
  if (h.substr(0, 6) != "bytes=") return false;
  h.remove_prefix(6);
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  // Without a second number the range runs to the last byte. The test for size 0 keeps size - 1
  // from wrapping round.
  std::uint64_t a = 0, b = size == 0 ? 0 : size - 1;
  const std::string_view sa = h.substr(0, dash), sb = h.substr(dash + 1);
  if (std::from_chars(sa.data(), sa.data() + sa.size(), a).ec != std::errc()) return false;
  if (!sb.empty() && std::from_chars(sb.data(), sb.data() + sb.size(), b).ec != std::errc()) return false;
  // An empty object has no valid range, since a >= 0 always holds. An end past the object is cut
  // back: "bytes=5-99" of 10 bytes gives 5 to 9. Both ends are inclusive, so callers take end -
  // start + 1 bytes. The suffix form "bytes=-5" has already failed, as its first number is empty.
  if (a >= size || b < a) return false;
  start = a;
  end = std::min<std::uint64_t>(b, size - 1);
  return true;
}

}  // namespace

// The strings are moved into the closure, so the matcher does not depend on the caller's
// arguments. The text is a plain substring: "partNumber=2" would also pick part 20.
Matcher Match(std::string method, std::string query_part) {
  return [method = std::move(method), query_part = std::move(query_part)](const Received& r) {
    return r.method == method && (query_part.empty() || r.query.find(query_part) != std::string::npos);
  };
}

FakeKiv::FakeKiv(tvcsdk::testing::FakeServer::Scheme scheme) : server_(scheme) {
  // The handler keeps this pointer, so the object must stay at its address while the server runs.
  server_.SetHandler([this](const Received& r) { return Handle(r); });
}

void FakeKiv::Inject(Matcher match, Fault fault, int times) {
  std::lock_guard lock(mu_);
  faults_.push_back(Injected{std::move(match), fault, times});
}

void FakeKiv::SetBucketStatus(const std::string& bucket, int status) {
  // The status matters to HEAD of the bucket only; objects can be stored and read in a bucket that
  // was never made.
  std::lock_guard lock(mu_);
  buckets_[bucket] = status;
}

void FakeKiv::SetObject(const std::string& bucket, const std::string& key, std::string data) {
  std::lock_guard lock(mu_);
  // Leaves meta_ alone: a new object has no metadata, and one that replaces an earlier write keeps
  // what that write set.
  objects_[bucket + "/" + key] = std::move(data);
}

std::optional<std::string> FakeKiv::Object(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(bucket + "/" + key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeKiv::OpenUploads() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

std::optional<Fault> FakeKiv::TakeFault(const Received& r) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    // A spent fault stays in the list with 0 times and is passed over; a negative count is never
    // lowered. The matcher runs with mu_ held, so it must not call methods of this object that
    // lock it.
    if (f.times == 0 || !f.match(r)) continue;
    if (f.times > 0) --f.times;
    return f.fault;
  }
  return std::nullopt;
}

Reply FakeKiv::Handle(const Received& r) {
  // Must come before mu_ is taken below, since TakeFault locks it too and the mutex is not
  // recursive. A request then refused for its signature or digest has still used up one turn of
  // its fault.
  const std::optional<Fault> fault = TakeFault(r);
  if (r.signature_error && !r.signature_error->empty()) {
    return Error(403, "SignatureDoesNotMatch", *r.signature_error);
  }
  if (const std::string md5 = r.Header("Content-Md5"); !md5.empty() && md5 != util::ContentMD5(r.body)) {
    return Error(400, "BadDigest", "the Content-Md5 does not match the body");
  }
  if (fault && fault->kind == FaultKind::kStatus) return Error(fault->status, "Injected" + std::to_string(fault->status), "injected");
  if (fault && fault->kind == FaultKind::kHttp400) return Error(400, "Http400", "injected");

  const std::string path = Unescape(r.path);
  const auto q = ParseQuery(r.query);
  // The search starts after the leading slash: "/b/dir/o" gives bucket "b" and key "dir/o", so
  // later slashes belong to the key. "/b" and "/b/" both give an empty key and are bucket
  // requests.
  const auto slash = path.find('/', 1);
  const std::string bucket = path.size() > 1 ? path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1) : "";
  const std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
  const std::string id = bucket + "/" + key;

  Reply reply;
  std::unique_lock lock(mu_);
  if (key.empty()) {
    if (r.method == "HEAD") {
      const auto it = buckets_.find(bucket);
      const int status = it == buckets_.end() ? 404 : it->second;
      reply = status < 300 ? Reply::Status(status) : Error(status, "Bucket" + std::to_string(status), "bucket");
    } else if (r.method == "PUT" && q.empty()) {
      buckets_[bucket] = 200;
      reply = Reply::Status(200).Header("Location", "/" + bucket);
    } else if (r.method == "POST" && q.contains("delete")) {
      // With exceptions turned off, bad JSON yields a discarded value that is not an object, and
      // so ends in the 400 below.
      auto body = json::parse(r.body, nullptr, false);
      json errors = json::array();
      if (body.is_object() && body.contains("objects") && body["objects"].is_array()) {
        for (const auto& o : body["objects"]) {
          const std::string k = o.value("key", "");
          if (objects_.erase(bucket + "/" + k) == 0) {
            errors.push_back({{"key", k}, {"code", "NoSuchKey"}, {"message", "no such key"}});
          }
        }
        reply = JSON({{"errors", errors}});
      } else {
        reply = Error(400, "MalformedJSON", "bad object list");
      }
    } else {
      reply = JSON(json::object());
    }
  } else if (r.method == "POST" && q.contains("uploads")) {
    const std::string upload = "upload-" + std::to_string(++next_upload_);
    // The metadata comes with the request that begins the upload and waits here; the object itself
    // does not change until completion.
    uploads_[upload] = Upload{bucket, key, {}, MetaOf(r)};
    reply = JSON({{"bucket", bucket}, {"key", key}, {"uploadId", upload}});
  } else if (q.contains("uploadId")) {
    const auto up = uploads_.find(q.at("uploadId"));
    if (up == uploads_.end()) {
      reply = Error(404, "NoSuchUpload", "no such upload");
    } else if (r.method == "PUT") {
      std::int64_t number = 0;
      // One arm is a temporary, so the expression yields a copy, whose life the reference extends.
      // A missing or non-numeric part number leaves number at 0.
      const std::string& pn = q.contains("partNumber") ? q.at("partNumber") : std::string();
      std::from_chars(pn.data(), pn.data() + pn.size(), number);
      if (const std::string src = r.Header("x-tvc-copy-source"); !src.empty()) {
        // The source header "/src/obj" loses its leading slash and becomes "src/obj", the form of
        // the keys in objects_.
        const auto so = objects_.find(Unescape(src).substr(1));
        std::size_t a = 0, b = 0;
        if (so == objects_.end()) {
          reply = Error(404, "NoSuchKey", "no such source");
        } else if (const std::string m = r.Header("x-tvc-copy-source-if-match");
                   !m.empty() && m != util::MD5Hex(so->second)) {
          reply = Error(412, "PreconditionFailed", "source changed");
        } else if (!ParseRange(r.Header("x-tvc-copy-source-range"), so->second.size(), a, b)) {
          reply = Error(400, "InvalidRange", "bad copy range");
        } else {
          // From 0 to 12582911 this takes 12582912 bytes. A part sent again under the same number
          // replaces the earlier one.
          std::string part = so->second.substr(a, b - a + 1);
          const std::string etag = util::MD5Hex(part);
          up->second.parts[number] = std::move(part);
          reply = JSON({{"eTag", etag}, {"lastModified", "2024-01-02T03:04:05Z"}});
        }
      } else {
        const std::string etag = util::MD5Hex(r.body);
        up->second.parts[number] = r.body;
        reply = Reply::Status(200).Header("Etag", Quoted(etag));
      }
    } else if (r.method == "POST") {
      auto body = json::parse(r.body, nullptr, false);
      std::string whole;
      bool ok = body.is_object() && body.contains("parts") && body["parts"].is_array();
      if (ok) {
        // The object is joined in the order of the list, not by part number, so a client that
        // lists parts out of order stores different content. A listed part must exist and its ETag
        // must be the MD5 of its data. An empty list passes and makes an empty object.
        for (const auto& p : body["parts"]) {
          const auto it = up->second.parts.find(p.value("partNumber", std::int64_t{0}));
          if (it == up->second.parts.end() || util::MD5Hex(it->second) != p.value("eTag", "")) {
            ok = false;
            break;
          }
          whole += it->second;
        }
      }
      if (!ok) {
        // The upload stays open after a refused list, so the client can still abort it.
        reply = Error(400, "InvalidPart", "the part list does not match the parts");
      } else {
        // Must precede the move of whole on the next line. In the same way the metadata is copied
        // before the erase, which ends the life of up.
        const std::string etag = util::MD5Hex(whole);
        objects_[id] = std::move(whole);
        meta_[id] = up->second.meta;
        uploads_.erase(up);
        reply = JSON({{"location", "/" + id}, {"bucket", bucket}, {"key", key}, {"eTag", etag}})
                    .Header("X-Tvc-Content-Crc32", "12345");
      }
    } else if (r.method == "DELETE") {
      uploads_.erase(up);
      reply = Reply::Status(200);
    } else {
      reply = JSON({{"bucket", bucket}, {"key", key}, {"uploadId", up->first}, {"parts", json::array()}});
    }
  } else if (r.method == "PUT") {
    if (const std::string src = r.Header("x-tvc-copy-source"); !src.empty()) {
      const auto so = objects_.find(Unescape(src).substr(1));
      if (so == objects_.end()) {
        reply = Error(404, "NoSuchKey", "no such source");
      } else {
        objects_[id] = so->second;
        // A copy takes the source's metadata along and replaces what the target had; the headers
        // of the copy request are not stored.
        meta_[id] = meta_[so->first];
        reply = JSON({{"eTag", util::MD5Hex(so->second)}, {"lastModified", "2024-01-02T03:04:05Z"}});
      }
    } else {
      objects_[id] = r.body;
      meta_[id] = MetaOf(r);
      reply = Reply::Status(200).Header("Etag", Quoted(util::MD5Hex(r.body)));
    }
  } else if (r.method == "GET" || r.method == "HEAD") {
    const auto it = objects_.find(id);
    if (it == objects_.end()) {
      reply = Error(404, "NoSuchKey", "no such key");
    } else {
      const std::string& data = it->second;
      const std::string range = r.Header("Range");
      std::size_t a = 0, b = 0;
      // HEAD ignores a Range header. With the kIgnoreRange fault a ranged GET takes the other
      // branch and is answered 200 with all the data.
      if (r.method == "GET" && !range.empty() && !(fault && fault->kind == FaultKind::kIgnoreRange)) {
        if (!ParseRange(range, data.size(), a, b)) {
          reply = Error(416, "InvalidRange", "range outside the object");
        } else {
          std::size_t n = b - a + 1;
          // Only the body loses a byte: Content-Range below still names the full range, so the
          // client has to count what arrived.
          if (fault && fault->kind == FaultKind::kShortRange) --n;
          reply = Reply::Status(206, data.substr(a, n))
                      .Header("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                   std::to_string(data.size()));
        }
      } else {
        reply = Reply::Status(200, data);
      }
      reply.Type("application/octet-stream").Header("Etag", Quoted(util::MD5Hex(data)));
      for (const auto& [n, v] : meta_[id]) {
        if (n == "Content-Type" || n == "content-type") {
          reply.Type(v);
        } else {
          reply.Header(n, v);
        }
      }
      reply.Header("Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT");
    }
  } else if (r.method == "DELETE") {
    // Deleting a key that is not there also answers 200.
    objects_.erase(id);
    meta_.erase(id);
    reply = Reply::Status(200);
  } else {
    reply = JSON(json::object());
  }
  // The reply holds its own data by now and the rest touches no shared state, so other requests
  // need not wait.
  lock.unlock();

  if (!fault) return reply;
  // These apply to whatever reply was built, an error answer included. The range faults have done
  // their work above and fall to the default.
  switch (fault->kind) {
    case FaultKind::kSlow:
      reply.Delay(fault->delay);
      break;
    case FaultKind::kStall:
      reply.Stall(0, fault->delay);
      break;
    case FaultKind::kBadJSON:
      reply.body = "{not json";
      break;
    case FaultKind::kEmptyBody:
      reply.body.clear();
      break;
    case FaultKind::kCutBody:
      // Only ever lengthens: with size 200 and after 5, a 40-byte body is padded to 200 and 5
      // bytes of it are sent, while a 300-byte body keeps its length.
      if (reply.body.size() < fault->size) reply.body.resize(fault->size, ' ');
      reply.Cut(fault->after);
      break;
    case FaultKind::kTrickle:
      if (reply.body.size() < fault->size) reply.body.resize(fault->size, ' ');
      reply.Trickle(fault->delay);
      break;
    default:
      break;
  }
  return reply;
}

}  // namespace tvcsdk::kiv::testing
