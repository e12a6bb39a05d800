#pragma once

// Redis commands over one of our transport clients: commands are formatted
// by hiredis (every argument a bulk string) into a write buffer, replies
// parsed by hiredis's reader from what the connection reads. Every read and
// write has the command timeout as its deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/outputs/transport/transport.h"

struct redisReader;

namespace keelson::outputs::redis {

// The reason of every error reply of the server ("WRONGTYPE ...",
// "WRONGPASS ..."), so err.Is(ErrServerReply()) tells such a reply from an
// I/O or protocol failure.
const base::Error& ErrServerReply();

// The parts of a reply the output looks at.
struct Reply {
  int type = 0;  // REDIS_REPLY_*
  std::string str;
  long long integer = 0;
};

class Conn {
 public:
  Conn(std::shared_ptr<transport::Client> client, std::chrono::nanoseconds timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes the command with what is buffered and waits for its reply.
  base::Result<Reply> Do(std::span<const std::string_view> args);
  // Appends the command to the write buffer.
  base::Status Send(std::span<const std::string_view> args);
  base::Status Flush();
  // The next reply; an error reply is an error with ErrServerReply() as
  // its reason. An I/O or protocol failure closes the connection.
  base::Result<Reply> Receive();
  base::Status Close();

 private:
  base::Status fail(base::Error err);

  std::shared_ptr<transport::Client> client_;
  std::chrono::nanoseconds timeout_;
  redisReader* reader_;
  std::string wbuf_;
  std::vector<const char*> argv_;
  std::vector<std::size_t> lens_;
};

// Replies are bounded: a server that announces more unread bytes than this
// is refused.
inline constexpr std::size_t kMaxPendingReply = 512u << 20;

}  // namespace keelson::outputs::redis
