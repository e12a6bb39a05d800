#pragma once

// A lumberjack v2 server for tests: it reads windows plain or compressed,
// checks that their sequences run 1..count and that every payload is JSON,
// records each window, and answers with an ACK of the count, or as the next
// scripted reply says.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"

namespace windlass::testserver {

enum class Reply {
  kAck,          // "2A" count
  kAcks225,      // "2A" 2, 2, then count
  kAckBeyond,    // "2A" count + 2
  kBadCode,      // "2B" count
  kNoAck,        // nothing; the connection stays open
  kCloseMidway,  // closes the connection before the window's end was read
};

struct Window {
  int conn = 0;  // 1 for the first connection accepted, and so on
  std::uint32_t count = 0;
  bool compressed = false;
  std::string wire;    // the window's bytes as received
  std::string frames;  // its data frames, inflated when compressed
  std::vector<std::string> payloads;
};

class Server {
 public:
  // Listens on a free loopback port.
  Server();
  ~Server();

  int Port() const { return listener_->Port(); }
  std::string Address() const { return listener_->Address(); }

  // Replies for the next windows, one each, in order; after them every
  // window gets kAck.
  void Script(std::vector<Reply> replies);
  // The windows read completely, in arrival order.
  std::vector<Window> Windows() const;
  // What was wrong with the input: bad sequences, payloads that are not
  // JSON, frames other than those of a window.
  std::vector<std::string> Problems() const;
  int Connections() const { return accepted_.load(); }
  // Waits until at least n windows were read, or the time is up.
  bool WaitWindows(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const;
  // Waits until the events of the recorded windows add up to n.
  bool WaitEvents(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const;
  // Closes every open connection.
  void CloseAll();
  // Called with every window once it is recorded (the program prints it).
  std::function<void(const Window&)> onWindow;
  // Called with every problem as it is found.
  std::function<void(const std::string&)> onProblem;

 private:
  void acceptLoop();
  void serve(platform::net::ConnPtr conn, int index);
  Reply nextReply();
  void problem(std::string text);

  std::unique_ptr<platform::net::Listener> listener_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<Window> windows_;
  std::vector<std::string> problems_;
  std::vector<platform::net::ConnPtr> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Parses one window from the start of data: its size in bytes, 0 when more
// bytes are needed, or an error text. Bounds every count and length.
struct Parsed {
  std::size_t used = 0;
  Window window;
  std::string error;
};
Parsed ParseWindow(std::string_view data);

}  // namespace windlass::testserver
