/*
 * Sends redis commands and reads their replies over a transport client, using hiredis only to
 * format and parse. Send collects commands in wbuf_, Flush writes them in one go, and Receive
 * feeds the reader until one reply is complete; Do chains the three. Replies arrive in the order
 * of the commands, so several Sends before a Flush need as many calls to Receive.
 */
#include "keelson/outputs/redis/conn.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include "base/format.h"

namespace keelson::outputs::redis {

const base::Error& ErrServerReply() {
  static const base::Error e("redis error reply");
  return e;
}

Conn::Conn(std::shared_ptr<transport::Client> client, std::chrono::nanoseconds timeout)
    : client_(std::move(client)), timeout_(timeout), reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw base::ProgrammingError("redis reader cannot be allocated");
}

Conn::~Conn() { redisReaderFree(reader_); }

base::Status Conn::fail(base::Error err) {
  (void)client_->Close();
  return base::Unexpected(std::move(err));
}

base::Status Conn::Send(std::span<const std::string_view> args) {
  // The two vectors are kept between calls to reuse their memory. Their pointers refer to the
  // caller's arguments and are used only during this call.
  argv_.clear();
  lens_.clear();
  for (auto a : args) {
    argv_.push_back(a.data());
    lens_.push_back(a.size());
  }
  char* cmd = nullptr;
  const int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv_.size()), argv_.data(), lens_.data());
  if (n < 0 || cmd == nullptr) return base::Unexpected("redis: cannot format the command");
  wbuf_.append(cmd, static_cast<std::size_t>(n));
  redisFreeCommand(cmd);
  return {};
}

base::Status Conn::Flush() {
  if (wbuf_.empty()) return {};
  platform::net::Time deadline{};
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    deadline = platform::net::Clock::now() + std::chrono::duration_cast<platform::net::Clock::duration>(timeout_);
  }
  if (auto st = client_->SetWriteDeadline(deadline); !st) return fail(st.error());
  auto r = client_->Write(wbuf_);
  // Cleared before the result is checked, so commands of a failed write are not sent again by a
  // later Flush.
  wbuf_.clear();
  if (r.err) return fail(*r.err);
  return {};
}

base::Result<Reply> Conn::Receive() {
  platform::net::Time deadline{};
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    deadline = platform::net::Clock::now() + std::chrono::duration_cast<platform::net::Clock::duration>(timeout_);
  }
  // The deadline is set once, before the first read, and covers the whole reply, however many
  // reads it takes.
  bool deadlineSet = false;
  char buf[16384];
  for (;;) {
    void* raw = nullptr;
    // The reader is asked before the connection, because an earlier read may have brought more
    // than one reply. A null result means the reply is still incomplete.
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      // Copied because errstr belongs to the reader, which is freed next.
      const std::string text = reader_->errstr;
      // The reader is unusable after a protocol error.
      redisReaderFree(reader_);
      reader_ = redisReaderCreate();
      return base::Unexpected(fail(base::Error("redis protocol error: " + text)).error());
    }
    if (raw != nullptr) {
      auto* reply = static_cast<redisReply*>(raw);
      Reply out;
      out.type = reply->type;
      if (reply->str != nullptr) out.str.assign(reply->str, reply->len);
      out.integer = reply->integer;
      freeReplyObject(reply);
      // The server answered properly, so the connection stays open, unlike on the paths through
      // fail.
      if (out.type == REDIS_REPLY_ERROR) return base::Unexpected(base::Error::WithReason(out.str, ErrServerReply()));
      return out;
    }
    if (reader_->len - reader_->pos > kMaxPendingReply) {
      return base::Unexpected(fail(base::Error("redis reply too large")).error());
    }
    if (!deadlineSet) {
      if (auto st = client_->SetReadDeadline(deadline); !st) return base::Unexpected(fail(st.error()).error());
      deadlineSet = true;
    }
    auto r = client_->Read(buf);
    if (r.n > 0 && redisReaderFeed(reader_, buf, r.n) != REDIS_OK) {
      return base::Unexpected(fail(base::Error("redis: cannot buffer the reply")).error());
    }
    if (r.err) return base::Unexpected(fail(*r.err).error());
  }
}

base::Result<Reply> Conn::Do(std::span<const std::string_view> args) {
  if (auto st = Send(args); !st) return base::Unexpected(st.error());
  if (auto st = Flush(); !st) return base::Unexpected(st.error());
  return Receive();
}

base::Status Conn::Close() {
  // Commands not yet flushed are dropped with the connection.
  wbuf_.clear();
  return client_->Close();
}

}  // namespace keelson::outputs::redis
