/*
 * Parses length-prefixed windows from loopback TCP connections, records them and writes scripted
 * replies. One thread accepts connections and starts a worker for each; the worker appends what it
 * reads to a buffer and calls ParseWindow on it until no complete window is left. A finished
 * window is recorded, passed to onWindow and then answered, while a malformed one is reported and
 * ends its connection. Script, windows, problems, connections and workers are shared under mu_,
 * and cv_ wakes the waiting calls when a window is recorded.
 */
#include "windlass/testserver/server.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "platform/thread.h"

namespace windlass::testserver {

namespace {

// These caps are tested before a length is used. They also keep 32-bit sums such as 10 + len from
// wrapping, since len is at most 64 MiB there.
constexpr std::uint32_t kMaxCount = 1u << 20;
constexpr std::uint32_t kMaxPayload = 64u << 20;
constexpr std::uint32_t kMaxCompressed = 256u << 20;
constexpr std::size_t kMaxInflated = 512u << 20;

// Reads four bytes, most significant first; the caller must have checked that they exist. Going
// through unsigned char keeps bytes of 0x80 and above from being sign-extended.
std::uint32_t u32(std::string_view d, std::size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(d.data() + at);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
}

// Builds a six-byte frame with seq in big-endian order: ack('A', 300) gives '2', 'A', 0, 0, 1,
// 0x2C.
std::string ack(char code, std::uint32_t seq) {
  std::string f{'2', code};
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(seq >> s));
  return f;
}

// Inflates one zlib stream (windowBits 15: header and Adler-32 trailer).
bool inflateAll(std::string_view in, std::string& out, std::string& error) {
  z_stream zs{};
  if (inflateInit2(&zs, 15) != Z_OK) {
    error = "inflateInit failed";
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk of at most 64 KiB, so a small input that expands hugely stops soon
    // after the cap. The error code set here makes ok false below, even if the stream had just
    // ended.
    if (out.size() > kMaxInflated) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Input left over after the stream's end is refused as well as a truncated stream.
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  if (!ok) error = "compressed frame is not one complete zlib stream";
  inflateEnd(&zs);
  return ok;
}

// Reads count data frames from frames; false with error on a bad frame.
bool readFrames(std::string_view frames, Window& w, std::string& error) {
  std::size_t at = 0;
  for (std::uint32_t i = 1; i <= w.count; ++i) {
    if (frames.size() - at < 10) {
      error = "data frame cut short";
      return false;
    }
    if (frames[at] != '2' || frames[at + 1] != 'J') {
      error = "expected a 2J data frame";
      return false;
    }
    const std::uint32_t seq = u32(frames, at + 2);
    const std::uint32_t len = u32(frames, at + 6);
    if (seq != i) {
      error = "sequence " + std::to_string(seq) + " where " + std::to_string(i) + " was due";
      return false;
    }
    // The subtraction cannot wrap, because at least 10 bytes past at were confirmed above.
    if (len > kMaxPayload || frames.size() - at - 10 < len) {
      error = "payload length out of bounds";
      return false;
    }
    w.payloads.emplace_back(frames.substr(at + 10, len));
    at += 10 + len;
  }
  // Matters for inflated data, which may hold more than count frames; the plain path passes
  // exactly the bytes it walked.
  if (at != frames.size()) {
    error = "bytes after the window's data frames";
    return false;
  }
  return true;
}

}  // namespace

// Keeps no state between calls: an incomplete window returns used 0 with an empty error, and the
// caller retries from the first byte once more has arrived. For a plain window with count 1 and
// payload {}, used is 6 + 10 + 2 = 18.
Parsed ParseWindow(std::string_view d) {
  Parsed p;
  if (d.size() < 6) return p;
  if (d[0] != '2' || d[1] != 'W') {
    p.error = "expected a 2W window frame";
    return p;
  }
  Window& w = p.window;
  w.count = u32(d, 2);
  if (w.count > kMaxCount) {
    p.error = "window count out of bounds";
    return p;
  }
  std::size_t at = 6;
  if (w.count == 0) {
    p.error = "empty window";
    return p;
  }
  if (d.size() < at + 2) return p;
  if (d[at] == '2' && d[at + 1] == 'C') {
    if (d.size() < at + 6) return p;
    const std::uint32_t len = u32(d, at + 2);
    if (len > kMaxCompressed) {
      p.error = "compressed length out of bounds";
      return p;
    }
    if (d.size() < at + 6 + len) return p;
    w.compressed = true;
    // On failure inflateAll has already filled p.error, and used stays 0.
    if (!inflateAll(d.substr(at + 6, len), w.frames, p.error)) return p;
    at += 6 + len;
  } else {
    // Plain frames: walk them to find the window's end.
    std::size_t end = at;
    for (std::uint32_t i = 0; i < w.count; ++i) {
      if (d.size() < end + 10) return p;
      if (d[end] != '2' || d[end + 1] != 'J') {
        p.error = "expected a 2J data frame";
        return p;
      }
      const std::uint32_t len = u32(d, end + 6);
      if (len > kMaxPayload) {
        p.error = "payload length out of bounds";
        return p;
      }
      if (d.size() < end + 10 + len) return p;
      end += 10 + len;
    }
    w.frames.assign(d.substr(at, end - at));
    at = end;
  }
  if (!readFrames(w.frames, w, p.error)) return p;
  for (const auto& pl : w.payloads) {
    if (!nlohmann::json::accept(pl)) {
      p.error = "payload is not JSON: " + pl.substr(0, 80);
      return p;
    }
  }
  w.wire.assign(d.substr(0, at));
  // Set only after all checks have passed, so a nonzero used means a complete, valid window.
  p.used = at;
  return p;
}

Server::Server() : listener_(std::move(*platform::net::Listener::Listen("127.0.0.1:0"))) {
  // Started in the constructor body, when the members that the thread uses have been initialised.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: once the acceptor is joined, no connection or worker can be added, so
// CloseAll reaches all of them. The workers are joined without holding mu_, because they may need
// it to finish.
Server::~Server() {
  listener_->Close();
  acceptor_.join();
  CloseAll();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void Server::acceptLoop() {
  platform::SetThreadName("lj-test-accept");
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;
    // Incremented before use, so the first connection has index 1.
    const int index = ++accepted_;
    std::lock_guard lock(mu_);
    // Keeps a handle here so that CloseAll can close the connection from another thread while its
    // worker is reading.
    conns_.push_back(*c);
    workers_.emplace_back([this, conn = *c, index] { serve(conn, index); });
  }
}

void Server::Script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  script_.assign(replies.begin(), replies.end());
}

// The script is shared by all connections, so its replies go out in the order in which windows
// begin, whichever connection they arrive on.
Reply Server::nextReply() {
  std::lock_guard lock(mu_);
  if (script_.empty()) return Reply::kAck;
  Reply r = script_.front();
  script_.pop_front();
  return r;
}

void Server::problem(std::string text) {
  // Called without mu_ held, so the callback can use the locking accessors.
  if (onProblem) onProblem(text);
  std::lock_guard lock(mu_);
  problems_.push_back(std::move(text));
  cv_.notify_all();
}

// peeked means that a reply has already been drawn for the window at the start of in, so a window
// arriving over several reads uses up just one script entry.
void Server::serve(platform::net::ConnPtr conn, int index) {
  platform::SetThreadName("lj-test-conn");
  std::string in;
  char buf[65536];
  bool peeked = false;
  Reply reply = Reply::kAck;
  for (;;) {
    auto r = conn->Read(buf);
    in.append(buf, r.n);
    // The reply of a window is chosen when its first bytes arrive, so a
    // window can be cut off before its end.
    if (!in.empty() && !peeked) {
      reply = nextReply();
      peeked = true;
      if (reply == Reply::kCloseMidway) {
        (void)conn->Close();
        return;
      }
    }
    while (peeked) {
      Parsed p = ParseWindow(in);
      if (!p.error.empty()) {
        problem(p.error);
        (void)conn->Close();
        return;
      }
      if (p.used == 0) break;
      in.erase(0, p.used);
      p.window.conn = index;
      {
        std::lock_guard lock(mu_);
        windows_.push_back(p.window);
        cv_.notify_all();
      }
      // Runs after recording and before the reply is written, outside mu_.
      if (onWindow) onWindow(p.window);
      const std::uint32_t n = p.window.count;
      std::string out;
      switch (reply) {
        case Reply::kAck: out = ack('A', n); break;
        // For a window of 5 this sends acknowledgements of 2, 2 and 5 in a single write.
        case Reply::kAcks225: out = ack('A', 2) + ack('A', 2) + ack('A', n); break;
        case Reply::kAckBeyond: out = ack('A', n + 2); break;
        case Reply::kBadCode: out = ack('B', n); break;
        case Reply::kNoAck:
        case Reply::kCloseMidway: break;
      }
      if (!out.empty() && conn->Write(out).err) return;
      // Leftover bytes belong to the next window, which draws its own reply now.
      peeked = !in.empty();
      if (peeked) {
        reply = nextReply();
        if (reply == Reply::kCloseMidway) {
          (void)conn->Close();
          return;
        }
      }
    }
    // Tested last, so bytes delivered together with a read error are still parsed and answered.
    if (r.err) return;
  }
}

std::vector<Window> Server::Windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

std::vector<std::string> Server::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

bool Server::WaitWindows(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  // Returns the predicate's final value, so a count reached right at the timeout still yields
  // true.
  return cv_.wait_for(lock, within, [&] { return windows_.size() >= n; });
}

bool Server::WaitEvents(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] {
    std::size_t total = 0;
    for (const auto& w : windows_) total += w.count;
    // Windows of 2 and 3 events satisfy any n up to 5.
    return total >= n;
  });
}

void Server::CloseAll() {
  std::lock_guard lock(mu_);
  // Entries are not removed when a worker ends, so this also calls Close on connections that have
  // already finished.
  for (auto& c : conns_) (void)c->Close();
}

}  // namespace windlass::testserver
