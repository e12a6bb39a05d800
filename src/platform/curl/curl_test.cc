/*
 * Drives Handle against a loopback server inside the test process. Peer accepts on one thread,
 * reads each connection on another and counts requests under a mutex, so a case can wait for a
 * request to arrive before it acts. Configure points a handle at a peer and collects the response
 * body in the caller's string. The cases cover connection reuse, a stop before and during a
 * transfer, and the returns from Run for a deadline and for the caller's condition.
 */
#include "platform/curl/curl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::curl {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP peer: answers each request with "ok" on a kept-alive
// connection, or, when hanging, reads the request and never answers.
class Peer {
 public:
  explicit Peer(bool hang) : hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 here, so the kernel picks a free one, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the sockets down unblocks accept4 and read while their descriptor numbers stay taken.
  // thread_ is joined first because Serve appends to handlers_, and the descriptors are closed
  // only after the joins, so no thread reads from a reused number.
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    thread_.join();
    for (auto& t : handlers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Waits until n requests have arrived.
  bool AwaitRequests(int n) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so a request counted earlier is not missed;
    // after 30 s without enough of them the result is false.
    return cv_.wait_for(lock, 30s, [&] { return requests_ >= n; });
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      handlers_.emplace_back([this, c] { Handle(c); });
    }
  }
  void Handle(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      std::size_t end;
      // A request here ends at its blank line. The rest stays in the buffer, so one split over two
      // reads counts once and two arriving in one read count twice.
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        {
          std::lock_guard lock(mu_);
          ++requests_;
        }
        cv_.notify_all();
        if (!hang_) {
          const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          // With MSG_NOSIGNAL a client that has gone gives an error here, not a SIGPIPE that would
          // end the test process.
          if (::send(c, ok.data(), ok.size(), MSG_NOSIGNAL) < 0) return;
        }
      }
    }
  }

  bool hang_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> handlers_;
  int requests_ = 0;
};

// libcurl ends the transfer with a write error when the returned count differs from the bytes it
// passed.
std::size_t Keep(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

void Configure(Handle& h, const std::string& url, std::string& body) {
  // libcurl copies the URL, so a temporary will do, but it keeps the address of body, which must
  // outlive the transfer.
  curl_easy_setopt(h.Easy(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.Easy(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.Easy(), CURLOPT_NOSIGNAL, 1L);
  // Far beyond what any case below may take.
  curl_easy_setopt(h.Easy(), CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h.Easy(), CURLOPT_WRITEFUNCTION, &Keep);
  curl_easy_setopt(h.Easy(), CURLOPT_WRITEDATA, &body);
}

TEST(HandleTest, PerformsAndKeepsTheConnectionForTheNextRequest) {
  Peer peer(false);
  Handle h;
  ASSERT_TRUE(h);
  std::stop_source never;
  for (int i = 0; i < 2; ++i) {
    std::string body;
    Configure(h, peer.URL(), body);
    EXPECT_EQ(h.Perform(never.get_token()), CURLE_OK);
    EXPECT_EQ(body, "ok");
    long status = 0;
    curl_easy_getinfo(h.Easy(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
  }
  // Both requests went over one connection, as the multi handle outlives each Perform and keeps it
  // open.
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(HandleTest, AStopEndsATransferThePeerNeverAnswers) {
  struct Case {
    const char* name;
    bool stopFirst;
  };
  for (const Case& c : {Case{"raised during the transfer", false}, Case{"raised before it", true}}) {
    SCOPED_TRACE(c.name);
    Peer peer(true);
    Handle h;
    std::string body;
    Configure(h, peer.URL(), body);
    std::stop_source stop;
    // Run tests the token before its first step, so this case ends without sending a request.
    if (c.stopFirst) stop.request_stop();
    const auto start = Clock::now();
    auto done = std::async(std::launch::async, [&] { return h.Perform(stop.get_token()); });
    if (!c.stopFirst) {
      // Once the request has arrived, the stop is sure to fall within a transfer waiting for its
      // answer.
      ASSERT_TRUE(peer.AwaitRequests(1));
      stop.request_stop();
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(body, "");
  }
}

TEST(HandleTest, RunComesBackAtTheDeadlineAndWhenTheCallerIsReady) {
  Peer peer(true);
  Handle h;
  std::string body;
  Configure(h, peer.URL(), body);
  std::stop_source stop;
  h.Start();
  EXPECT_EQ(h.Run(stop.get_token(), Clock::now() + 200ms), Progress::kDeadline);
  ASSERT_TRUE(peer.AwaitRequests(1));
  int calls = 0;
  // The deadline left the transfer attached, so this Run goes on with it. ready is called after
  // each step and answers false, false, then true; the silent peer does not hold this up, since
  // each wait lasts a second at most.
  EXPECT_EQ(h.Run(stop.get_token(), Clock::time_point::max(), [&] { return ++calls == 3; }), Progress::kReady);
  EXPECT_EQ(calls, 3);
  h.Detach();
  EXPECT_FALSE(h.Started());

  // The same handle serves a fresh transfer after one that was cut off.
  Peer answering(false);
  Configure(h, answering.URL(), body);
  EXPECT_EQ(h.Perform(stop.get_token(), Clock::now() + 200ms + 30s), CURLE_OK);
  EXPECT_EQ(body, "ok");
  // A deadline already passed ends a transfer that has not ended by its
  // first step (one to a live peer may well have, on the kept connection).
  Configure(h, peer.URL(), body);
  EXPECT_EQ(h.Perform(stop.get_token(), Clock::now() - 1s), CURLE_OPERATION_TIMEDOUT);
}

}  // namespace
}  // namespace platform::curl
