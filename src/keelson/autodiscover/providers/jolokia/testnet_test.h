/*
 * Gives discovery tests a private multicast network on one host, built with the ip command.
 * Namespaces creates the network and holds a descriptor for each side, and Inside and Responder
 * take such a descriptor to enter one. Failed set-up steps are reported through ok() and not
 * thrown, so it has to be checked before an object is relied on. Responder serves on its own
 * thread, so a mutex guards the queries and the reply time that the test reads meanwhile.
 */
#pragma once

// Two network namespaces made by the test and joined by a veth pair with
// MULTICAST up and a route for 239.0.0.0/8 on both ends; a responder in the
// second one joins the discovery group and answers by unicast as scripted.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "keelson/autodiscover/providers/jolokia/jolokia.h"
#include "platform/net/net.h"

namespace keelson::autodiscover::providers::jolokia::testnet {

// True only when the command exits with status 0. Its output is dropped, so a failed step leaves
// no text behind.
inline bool Run(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0;
}

class Namespaces {
 public:
  Namespaces() {
    // Process id 1234567 and counter 0 give the tag 2345670 and the link skj2345670x, 11
    // characters. Linux allows 15 in an interface name, and the modulo helps to stay within that.
    const std::string tag = std::to_string(::getpid() % 1000000) + std::to_string(counter()++);
    a_ = "skj" + tag + "a";
    b_ = "skj" + tag + "b";
    link_ = "skj" + tag + "x";
    peer_ = "skj" + tag + "y";
    // The steps build on each other, and && stops at the first failure. Moving a link to another
    // namespace drops its addresses, so they are set after the move; a route through a link is
    // refused until the link is up.
    ok_ = Run("ip netns add " + a_) && Run("ip netns add " + b_) &&
          Run("ip link add " + link_ + " type veth peer name " + peer_) &&
          Run("ip link set " + link_ + " netns " + a_) && Run("ip link set " + peer_ + " netns " + b_) &&
          Run("ip -n " + a_ + " addr add " + std::string(kIPA) + "/24 dev " + link_) &&
          Run("ip -n " + b_ + " addr add " + std::string(kIPB) + "/24 dev " + peer_) &&
          Run("ip -n " + a_ + " link set " + link_ + " multicast on up") &&
          Run("ip -n " + b_ + " link set " + peer_ + " multicast on up") &&
          Run("ip -n " + a_ + " route add 239.0.0.0/8 dev " + link_) &&
          Run("ip -n " + b_ + " route add 239.0.0.0/8 dev " + peer_);
    if (ok_) {
      fdA_ = ::open(("/var/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
      fdB_ = ::open(("/var/run/netns/" + b_).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = fdA_ >= 0 && fdB_ >= 0;
    }
  }
  ~Namespaces() {
    if (fdA_ >= 0) ::close(fdA_);
    if (fdB_ >= 0) ::close(fdB_);
    // Also run after a failed set-up, when a namespace may not exist; the result is ignored.
    Run("ip netns del " + a_);
    Run("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  const std::string& link() const { return link_; }
  int fdA() const { return fdA_; }
  int fdB() const { return fdB_; }

  static constexpr std::string_view kIPA = "10.77.0.1";
  static constexpr std::string_view kIPB = "10.77.0.2";

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  std::string a_, b_, link_, peer_;
  int fdA_ = -1, fdB_ = -1;
  bool ok_ = false;
};

// The calling thread in the namespace of fd while it lives; threads it
// starts meanwhile stay there.
class Inside {
 public:
  explicit Inside(int fd) {
    // A network namespace is a property of the thread, so the way back is opened for this very
    // thread, and before the switch. If that fails, setns is not tried. The object has to be
    // destroyed on the thread that made it.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  }
  ~Inside() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Answers each query with the script's replies for its index, sent in
// batches of `batch` with `pause` between them.
class Responder {
 public:
  using Script = std::function<std::vector<std::string>(int query)>;

  // Returns once the worker is listening or has failed. A batch must be at least 1, as it is used
  // as a divisor.
  Responder(int ns_fd, Script script, std::size_t batch = 1000, std::chrono::milliseconds pause = {})
      : script_(std::move(script)), batch_(batch), pause_(pause) {
    // 0 while the worker sets up, 1 once it has joined the group, -1 on failure. wait(0) blocks
    // until the value changes, so a query sent after a successful construction finds the socket
    // already in the group.
    std::atomic<int> state{0};
    thread_ = std::jthread([this, ns_fd, &state](std::stop_token st) {
      // Entered on the worker itself, which leaves the namespace of the constructing thread as it
      // was.
      if (::setns(ns_fd, CLONE_NEWNET) != 0) {
        state = -1;
        state.notify_one();
        return;
      }
      auto c = platform::net::PacketConn::Listen("udp4", "0.0.0.0:" + std::to_string(kPort));
      if (!c || !(*c)->JoinGroup(kGroup, Namespaces::kIPB)) {
        state = -1;
        state.notify_one();
        return;
      }
      state = 1;
      state.notify_one();
      serve(**c, st);
    });
    state.wait(0);
    ok_ = state == 1;
  }
  ~Responder() { Stop(); }
  // Can be called again: after the first join the thread is no longer joinable.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

  struct Query {
    std::string payload;
    std::string from;
  };
  std::vector<Query> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // When the last reply left.
  std::chrono::steady_clock::time_point LastReply() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve(platform::net::PacketConn& c, std::stop_token st) {
    char buf[2048];
    while (!st.stop_requested()) {
      // The short deadline lets an idle loop look at the stop token about every 20 ms, which
      // bounds how long Stop waits for it.
      auto d = c.ReadFrom(buf, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      if (!d || !d->from) continue;
      int index = 0;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(queries_.size());
        queries_.push_back({std::string(buf, d->n), d->from->address});
      }
      // Called without the lock, so a slow script does not block Queries or LastReply.
      const auto replies = script_(index);
      for (std::size_t i = 0; i < replies.size(); ++i) {
        // With a batch of 2 and five replies the pauses fall before replies 2 and 4, counted from
        // 0.
        if (i > 0 && i % batch_ == 0) std::this_thread::sleep_for(pause_);
        (void)c.WriteTo(std::span<const char>(replies[i].data(), replies[i].size()), d->from->address);
      }
      if (!replies.empty()) {
        std::lock_guard lock(mu_);
        last_ = std::chrono::steady_clock::now();
      }
    }
  }

  Script script_;
  std::size_t batch_;
  std::chrono::milliseconds pause_;
  mutable std::mutex mu_;
  std::vector<Query> queries_;
  std::chrono::steady_clock::time_point last_{};
  bool ok_ = false;
  std::jthread thread_;
};

// The id goes in unescaped, so it must not hold quotes or backslashes.
inline std::string Reply(const std::string& id, bool with_url = true) {
  std::string s = R"({"agent_id":")" + id + R"(","agent_version":"1.7.1","secured":false,)" +
                  R"("server_product":"servlet-box","server_vendor":"Example","server_version":"9.0.1")";
  if (with_url) s += R"(,"url":"http://10.77.0.2:8778/jolokia")";
  return s + "}";
}

}  // namespace keelson::autodiscover::providers::jolokia::testnet
