/*
 * Sends log events as syslog-style datagrams over a Unix socket. OpenEventLog connects once before
 * handing the log out, so a missing receiver shows up at open. After that, Report formats each
 * packet outside the lock, then sends it under mu_, which guards fd_ across a send and its
 * reconnect.
 */
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/eventlog.h"
#include "platform/syserror.h"

namespace platform {
namespace {

constexpr int kFacilityUser = 1;

int SeverityOf(EventType t) {
  switch (t) {
    case EventType::kInformation: return 6;
    case EventType::kWarning: return 4;
    case EventType::kError: return 3;
  }
  return 6;
}

class UnixEventLog final : public EventLog {
 public:
  UnixEventLog(std::string source, std::string path) : source_(std::move(source)), path_(std::move(path)) {}
  ~UnixEventLog() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Replaces any open socket. fd_ is set only once connect succeeds, so a failure leaves it at -1
  // and the next Report tries again. It takes no lock: Report calls it with mu_ held, OpenEventLog
  // before anyone else has the object.
  base::Status Connect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte must stay for the terminating NUL, which the zeroed addr supplies.
    if (path_.size() >= sizeof addr.sun_path) {
      return base::Unexpected(SysError("connect", path_, ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Unexpected(SysError("socket", "", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // close may overwrite errno, so it is kept first.
      const int err = errno;
      ::close(fd);
      return base::Unexpected(SysError("connect", path_, err));
    }
    fd_ = fd;
    return {};
  }

  base::Status Report(EventType type, std::uint32_t /*event_id*/, std::string_view msg) override {
    const time_t now = ::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    // The number in brackets is facility times 8 plus severity: an error gives 1 * 8 + 3, so
    // "<11>", and a warning "<12>".
    const std::string packet = fmt::format("<{}>{} {}[{}]: {}", kFacilityUser * 8 + SeverityOf(type), stamp,
                                           source_, ::getpid(), msg);
    std::lock_guard lock(mu_);
    // Ends by the second pass: only attempt 0 may continue, and a second failed send is returned.
    for (int attempt = 0;; ++attempt) {
      if (fd_ < 0) {
        if (auto st = Connect(); !st) return st;
      }
      if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) >= 0) return {};
      const int err = errno;
      // The receiver may have restarted: reconnect once.
      if (attempt == 0 && (err == ECONNREFUSED || err == ENOENT || err == ENOTCONN)) {
        ::close(fd_);
        fd_ = -1;
        continue;
      }
      return base::Unexpected(SysError("send", path_, err));
    }
  }

 private:
  std::string source_;
  std::string path_;
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace

base::Status RegisterEventSource(std::string_view, std::uint32_t) { return {}; }

base::Result<std::unique_ptr<EventLog>> OpenEventLog(std::string source, std::string socket_path) {
  if (socket_path.empty()) socket_path = kDefaultEventLogSocket;
  auto log = std::make_unique<UnixEventLog>(std::move(source), std::move(socket_path));
  if (auto st = log->Connect(); !st) return base::Unexpected(st.error());
  return std::unique_ptr<EventLog>(std::move(log));
}

}  // namespace platform
