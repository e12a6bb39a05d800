// Frames from real senders: util-linux logger (both formats, over UDP to a
// loopback listener), a private rsyslogd forwarding in its traditional and
// RFC 5424 templates, and the event-log stand-in of the platform.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "keelson/common/cfgtype/timezone.h"
#include "marram/input/syslog/event.h"
#include "marram/input/syslog/parser.h"
#include "platform/eventlog.h"

// posix_spawnp takes this as the child's environment, so rsyslogd starts with the variables of the
// test process.
extern char** environ;

namespace marram::input::syslog {
namespace {

namespace fs = std::filesystem;
using keelson::common::cfgtype::UTCZone;

// A datagram socket bound to 127.0.0.1 on a port of the system's choice.
class UDPListener {
 public:
  // The zeroed sin_port makes the kernel pick a free port, which getsockname then reads back. If
  // socket or bind fails, port_ stays 0, so tests assert port() > 0 before they send anything.
  UDPListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UDPListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // The next datagram, or "" after the time-out.
  std::string Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) { return ReceiveFrom(fd_, timeout); }

  // Static and given the descriptor, so the event-log test can read its Unix socket with the same
  // time-out. A time-out, a poll error, a failed recv and an empty datagram all come back as "".
  static std::string ReceiveFrom(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // Without the poll, recv on this blocking socket would hang the test when the sender sends
    // nothing.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv does not cut such a
    // frame short.
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string; path_ then takes
    // its own copy of the result.
    std::string tmpl = (fs::temp_directory_path() / "skerry-syslog-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The TZ assignment holds for the first command of cmd and what that starts, so logger run through
// faketime sees it too. It makes local time stamps agree with UTCZone(). The result is the wait
// status; 0 means the command ran and exited with 0.
int Shell(const std::string& cmd) { return std::system(("TZ=UTC " + cmd).c_str()); }

std::string ShortHostname() {
  // Zero-filled and passed one byte short, so the text stays terminated even if the name is cut.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string h(buf);
  // Without a dot, find gives npos and the whole name is kept; "build.lan" becomes "build".
  return h.substr(0, h.find('.'));
}

Received ReceivedAtText(const std::string& utc) {
  // timegm reads the fields as UTC, where mktime would apply the zone of the test process.
  // "1970-01-01T00:01:00" gives 60 s, hence 60'000'000'000 ns.
  std::tm tm{};
  ::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return ReceivedAt(base::Timestamp{static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000'000, 0});
}

TEST(SyslogPeersTest, LoggerRFC3164WithASpacePaddedDay) {
  UDPListener l;
  ASSERT_GT(l.port(), 0);
  // faketime starts logger's clock at a day below 10, which the BSD format pads with a second
  // blank. BSDDate steps over that blank and hands "5" to SetDay.
  ASSERT_EQ(Shell("faketime '2024-03-05 10:11:12' logger --rfc3164 -n 127.0.0.1 -P " + std::to_string(l.port()) +
                " -d -t app --id=123 'hello from logger'"),
            0);
  const std::string frame = l.Receive();
  ASSERT_FALSE(frame.empty()) << "no datagram from logger";
  // The pinned clock runs on from its start.
  EXPECT_EQ(frame.find("<13>Mar  5 10:11:"), 0u) << frame;

  // The BSD stamp has no year, so the 2024 expected below has to come from this received time.
  event ev = newEvent(ReceivedAtText("2024-03-05T10:11:30"));
  ParserRFC3164(frame, ev);
  ASSERT_TRUE(ev.IsValid()) << frame;
  EXPECT_EQ(ev.Priority(), 13);
  EXPECT_EQ(ev.Month(), 3);
  EXPECT_EQ(ev.Day(), 5);
  EXPECT_EQ(ev.Hostname(), ShortHostname());
  EXPECT_EQ(ev.Program(), "app");
  EXPECT_EQ(ev.Pid(), 123);
  EXPECT_EQ(ev.Message(), "hello from logger");
  EXPECT_EQ(ev.Hour(), 10);
  EXPECT_EQ(ev.Minute(), 11);
  // 17 characters reach through the colon after the minutes; the seconds depend on how long logger
  // took to start.
  EXPECT_EQ(base::FormatUTCMillis(ev.Timestamp(*UTCZone())).substr(0, 17), "2024-03-05T10:11:");
}

TEST(SyslogPeersTest, LoggerRFC5424WithStructuredData) {
  UDPListener l;
  ASSERT_GT(l.port(), 0);
  // Inside the single quotes the shell leaves the backslash alone, so logger gets k="v\"q" and
  // sends the quote escaped. The parser has to drop the escape, which leaves v"q as the value.
  ASSERT_EQ(Shell("logger --rfc5424 --msgid M --sd-id x@32473 --sd-param 'k=\"v\\\"q\"' -n 127.0.0.1 -P " +
                std::to_string(l.port()) + " -d -t app 'hello 5424'"),
            0);
  const std::string frame = l.Receive();
  ASSERT_FALSE(frame.empty()) << "no datagram from logger";

  event ev = newEvent();
  ParserRFC5424(frame, ev);
  ASSERT_TRUE(ev.IsValid()) << frame;
  EXPECT_EQ(ev.Priority(), 13);
  EXPECT_EQ(ev.Version(), 1);
  // A six-digit fraction and "+00:00".
  ASSERT_TRUE(ev.Loc()) << frame;
  EXPECT_EQ(*ev.Loc(), 0);
  // Microseconds leave the last three digits of the nanoseconds at zero.
  EXPECT_EQ(ev.Nanosecond() % 1000, 0) << frame;
  EXPECT_EQ(ev.Hostname(), ShortHostname());
  EXPECT_EQ(ev.AppName(), "app");
  // The command passes no --id, so the field is nil, and the event keeps the "-" as text.
  EXPECT_EQ(ev.ProcID(), "-");
  EXPECT_EQ(ev.MsgID(), "M");
  ASSERT_TRUE(ev.Data());
  ASSERT_EQ(ev.Data()->count("x@32473"), 1u);
  EXPECT_EQ(ev.Data()->at("x@32473").at("k"), "v\"q");
  // logger adds this element unasked, so the frame also covers two data elements in a row.
  ASSERT_EQ(ev.Data()->count("timeQuality"), 1u) << frame;
  EXPECT_EQ(ev.Data()->at("timeQuality").at("tzKnown"), "1");
  EXPECT_EQ(ev.Message(), "hello 5424");

  // Its own time, close to now.
  const auto now = base::NowUTC().unix_nanos;
  // No clock is pinned here, so the stamp is held against the real time, with a minute of slack
  // for a slow machine.
  const auto t = ev.Timestamp(*UTCZone()).unix_nanos;
  EXPECT_LT(std::llabs(now - t), 60LL * 1'000'000'000) << frame;
}

// rsyslogd in a directory of its own, without the system socket, fed
// through its own local socket, forwarding every message to two loopback
// listeners, one per template.
class PrivateRsyslog {
 public:
  PrivateRsyslog(int traditional_port, int protocol23_port) {
    const std::string dir = tmp_.path();
    socket_ = dir + "/in.sock";
    const std::string conf = dir + "/rsyslog.conf";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before rsyslogd is spawned.
    std::ofstream(conf) << "global(workDirectory=\"" << dir << "\")\n"
                        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                        << "input(type=\"imuxsock\" Socket=\"" << socket_ << "\" CreatePath=\"on\")\n"
                        << "*.* action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" << traditional_port
                        << "\" protocol=\"udp\" template=\"RSYSLOG_TraditionalForwardFormat\")\n"
                        << "*.* action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" << protocol23_port
                        << "\" protocol=\"udp\" template=\"RSYSLOG_SyslogProtocol23Format\")\n";
    const std::string pidfile = dir + "/rsyslogd.pid";
    const std::string out = dir + "/rsyslogd.out";
    // With -n the daemon stays in the foreground, so pid_ is the daemon itself and the
    // destructor's signal and wait reach it. The pid file of its own keeps it apart from a system
    // rsyslogd.
    std::vector<std::string> args = {"rsyslogd", "-n", "-f", conf, "-i", pidfile};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to a file in the temporary directory; descriptor 1 must be opened before 2 is
    // made a copy of it.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawnp returns an error number. On failure started_ stays false, Ready() gives up at
    // once and the destructor has nothing to stop.
    started_ = ::posix_spawnp(&pid_, "rsyslogd", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~PrivateRsyslog() {
    // pid_ may still be -1 here, and kill with -1 would signal every process the user may signal.
    // After a real start, the wait lets the daemon finish before tmp_, destroyed after this body,
    // removes its directory.
    if (!started_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Waits (bounded) for the input socket.
  bool Ready() const {
    // 200 rounds of 25 ms, about five seconds.
    for (int i = 0; started_ && i < 200; ++i) {
      struct stat st {};
      if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  const std::string& socket() const { return socket_; }

 private:
  TempDir tmp_;
  std::string socket_;
  pid_t pid_ = -1;
  bool started_ = false;
};

TEST(SyslogPeersTest, RsyslogForwardsBothTemplates) {
  // Both sockets are bound before the daemon starts and outlive it, so a datagram forwarded early
  // waits in the socket buffer until Receive.
  UDPListener traditional;
  UDPListener protocol23;
  ASSERT_GT(traditional.port(), 0);
  ASSERT_GT(protocol23.port(), 0);
  PrivateRsyslog rsyslogd(traditional.port(), protocol23.port());
  ASSERT_TRUE(rsyslogd.Ready()) << "rsyslogd did not create its socket";
  ASSERT_EQ(Shell("logger -u " + rsyslogd.socket() + " -p local3.warning -t app --id=77 'hello rsyslog'"), 0);

  const std::string bsd = traditional.Receive();
  ASSERT_FALSE(bsd.empty()) << "nothing forwarded in the traditional format";
  event a = newEvent();
  ParserRFC3164(bsd, a);
  ASSERT_TRUE(a.IsValid()) << bsd;
  // Priority is facility times 8 plus severity: local3 is 19 and warning is 4, so 156.
  EXPECT_EQ(a.Priority(), 19 * 8 + 4);
  EXPECT_EQ(a.Hostname(), ShortHostname());
  EXPECT_EQ(a.Program(), "app");
  EXPECT_EQ(a.Pid(), 77);
  EXPECT_EQ(a.Message(), "hello rsyslog");

  const std::string iso = protocol23.Receive();
  ASSERT_FALSE(iso.empty()) << "nothing forwarded in the RFC 5424 format";
  event b = newEvent();
  ParserRFC5424(iso, b);
  ASSERT_TRUE(b.IsValid()) << iso;
  EXPECT_EQ(b.Priority(), 19 * 8 + 4);
  EXPECT_EQ(b.Version(), 1);
  EXPECT_EQ(b.Hostname(), ShortHostname());
  EXPECT_EQ(b.AppName(), "app");
  EXPECT_EQ(b.ProcID(), "77");
  EXPECT_EQ(b.MsgID(), "-");
  EXPECT_TRUE(b.IsDataEmpty());
  ASSERT_TRUE(b.Loc()) << iso;
  // The template puts a blank before the message and ends the frame with a
  // line feed, which the event's "message" drops.
  EXPECT_EQ(b.Message(), " hello rsyslog\n");
  // The event is moved away here, so every check on b has to come before.
  auto e = createEvent(std::move(b), {}, *UTCZone(), keelson::logp::NewLogger("syslog"));
  EXPECT_EQ(*e.fields.GetValue("message"), base::Value(" hello rsyslog"));
  EXPECT_EQ(*e.fields.GetValue("syslog.facility_label"), base::Value("local3"));
  EXPECT_EQ(*e.fields.GetValue("syslog.severity_label"), base::Value("Warning"));
}

TEST(SyslogPeersTest, EventLogStandInDatagrams) {
  TempDir tmp;
  const std::string path = tmp.path() + "/eventlog.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The last byte of the zeroed sun_path is left untouched and terminates the path.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto log = platform::OpenEventLog("skerrytest", path);
  ASSERT_TRUE(log) << log.error().Text();
  struct Case {
    platform::EventType type;
    std::int64_t priority;
    std::string severity_label;
  };
  // User-level is facility 1, so the priorities are 8 plus severity 6, 4 and 3.
  const Case cases[] = {
      {platform::EventType::kInformation, 14, "Informational"},
      {platform::EventType::kWarning, 12, "Warning"},
      {platform::EventType::kError, 11, "Error"},
  };
  // The test process does the reporting itself, so its own pid stands in the tag.
  const std::string tag = "skerrytest[" + std::to_string(::getpid()) + "]: ";
  for (const auto& c : cases) {
    ASSERT_TRUE((*log)->Report(c.type, 1, "service started"));
    // Reading one frame per report keeps the cases from seeing each other's datagrams.
    const std::string frame = UDPListener::ReceiveFrom(fd, std::chrono::seconds(5));
    ASSERT_FALSE(frame.empty());
    event ev = newEvent();
    ParserRFC3164(frame, ev);
    ASSERT_TRUE(ev.IsValid()) << frame;
    EXPECT_EQ(ev.Priority(), c.priority) << frame;
    // Datagrams of the local socket carry no host name, so the tag, read
    // as one and refused for its bracket, opens the message.
    EXPECT_EQ(ev.Hostname(), "") << frame;
    EXPECT_EQ(ev.Message(), tag + "service started") << frame;
    auto e = createEvent(std::move(ev), {}, *UTCZone(), keelson::logp::NewLogger("syslog"));
    EXPECT_EQ(*e.fields.GetValue("syslog.facility_label"), base::Value("user-level"));
    EXPECT_EQ(*e.fields.GetValue("syslog.severity_label"), base::Value(c.severity_label));
  }
  ::close(fd);
}

}  // namespace
}  // namespace marram::input::syslog
