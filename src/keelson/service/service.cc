/*
 * Gives the process two ways to be stopped, a signal or a console control event. A handler writes
 * the signal number to a pipe, a thread waiting on that pipe reads it, and both that thread and
 * the console thread call one stop function guarded to run once. The StopPaths returned by
 * HandleSignals owns the two threads, so it must be kept for as long as stops are to be handled.
 * Execute is separate and answers control requests from a channel until told to stop or the
 * channel ends.
 */
#include "keelson/service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>

#include "keelson/logp/logp.h"
#include "platform/service/service.h"
#include "platform/thread.h"

namespace keelson::service {

namespace {

// The self-pipe the handlers write the signal number to. Made once: the
// handlers stay installed until the process ends.
std::atomic<int> g_signal_write_fd{-1};
// Plain int, since the handlers do not touch it: InstallHandlers sets it before the signal thread
// starts, and it stays unchanged after that.
int g_signal_read_fd = -1;

// May interrupt any code, so it only loads an atomic and calls write, which is allowed in a
// handler. errno is put back because the interrupted code may be about to read it.
extern "C" void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    // Non-blocking: when the pipe is full the signal is dropped, which is
    // what later signals deserve anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

base::Status InstallHandlers() {
  static std::once_flag once;
  static base::Status result;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      result = base::Unexpected(base::Sprintf("signal pipe: %s", std::strerror(errno)));
      return;
    }
    g_signal_read_fd = fds[0];
    // The pipe has to be in place before sigaction, or a signal arriving at once would find -1 and
    // be lost.
    g_signal_write_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (::sigaction(sig, &sa, nullptr) != 0) {
        result = base::Unexpected(base::Sprintf("sigaction %d: %s", sig, std::strerror(errno)));
        return;
      }
    }
  });
  return result;
}

// Waits for one signal or the stop request; nullopt when stopped.
std::optional<int> WaitSignal(const std::stop_token& st) {
  // The stop request wakes the wait through a descriptor of its own, so an
  // agent with nothing to do is not woken ten times a second; without one,
  // the stop is looked at every 100 ms.
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{stop_fd};
  // Declared after closer and so destroyed before it: the destructor of a stop_callback waits for
  // a callback running on another thread, so the write cannot reach a closed descriptor.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop_fd >= 0) {
    on_stop.emplace(st, std::function<void()>([stop_fd] {
                      const std::uint64_t one = 1;
                      [[maybe_unused]] const ssize_t n = ::write(stop_fd, &one, sizeof one);
                    }));
  }
  while (!st.stop_requested()) {
    pollfd p[2] = {{g_signal_read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(p, stop_fd >= 0 ? 2 : 1, stop_fd >= 0 ? -1 : 100);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
    unsigned char b = 0;
    // The pipe does not block, so if the byte is already gone the loop waits again.
    if (::read(g_signal_read_fd, &b, 1) == 1) return static_cast<int>(b);
  }
  return std::nullopt;
}

}  // namespace

StopPaths::~StopPaths() {
  // Both stops are requested before the jthread destructors join, so neither thread waits for the
  // other to end first.
  signal_thread_.request_stop();
  console_thread_.request_stop();
}

std::unique_ptr<StopPaths> HandleSignals(std::function<void()> stop, const std::string& program) {
  // The flag is shared because each thread holds its own copy of guarded; with a flag per copy, a
  // signal and a console event could both run stop.
  auto once = std::make_shared<std::once_flag>();
  auto guarded = [once, stop = std::move(stop)] { std::call_once(*once, stop); };
  std::unique_ptr<StopPaths> paths(new StopPaths());
  const logp::Logger log = logp::NewLogger("service");

  if (auto st = InstallHandlers(); !st) {
    log.Errorf("%v", st.error());
  } else {
    paths->signal_thread_ = std::jthread([guarded, log](std::stop_token tok) {
      platform::SetThreadName("signals");
      const auto sig = WaitSignal(tok);
      if (!sig) return;
      if (*sig == SIGHUP) {
        log.Infof("Received sighup, stopping");
      } else {
        log.Infof("Received sigterm/sigint, stopping");
      }
      guarded();
    });
  }
  // The console path is started even when the handlers could not be installed.
  paths->console_thread_ = std::jthread([guarded, log, program] {
    platform::SetThreadName("console-ctl");
    ProcessWindowsControlEvents(
        [guarded, log] {
          log.Infof("Received svc stop/shutdown request");
          guarded();
        },
        program);
  });
  return paths;
}

void ProcessWindowsControlEvents(const std::function<void()>& callback, const std::string& program) {
  const logp::Logger log = logp::NewLogger("service");
  auto interactive = platform::service::IsAnInteractiveSession();
  if (!interactive) {
    log.Errorf("IsAnInteractiveSession: %v", interactive.error());
    return;
  }
  logp::Debug("service", "Windows is interactive: %v", *interactive);
  if (!*interactive) return;
  // A harness that returns without error counts as a stop request.
  auto st = platform::service::RunConsoleHarness(program);
  if (st) {
    callback();
  } else if (st.error().Is(platform::service::ErrNotAService())) {
    log.Infof(
        "Attempted to register Windows service handlers, but this is not a service. No action necessary");
  } else {
    log.Errorf("Windows service setup failed: %+v", st.error());
  }
}

std::pair<bool, std::uint32_t> Execute(ControlChannel& ch) {
  ch.report(StatusReport{State::kStartPending, 0});
  ch.report(StatusReport{State::kRunning, kAcceptStop | kAcceptShutdown});
  // Ends on a stop or shutdown request, or when next has nothing more to give; both ways report
  // kStopPending.
  while (auto req = ch.next()) {
    switch (req->cmd) {
      case static_cast<std::uint32_t>(Cmd::kStop):
      case static_cast<std::uint32_t>(Cmd::kShutdown):
        ch.report(StatusReport{State::kStopPending, 0});
        return {false, 0};
      case static_cast<std::uint32_t>(Cmd::kInterrogate):
        ch.report(req->current);
        ch.sleep(std::chrono::milliseconds(100));
        ch.report(req->current);
        break;
      default:
        logp::Err("Unexpected control request: $%d. Ignored.", req->cmd);
        break;
    }
  }
  ch.report(StatusReport{State::kStopPending, 0});
  return {false, 0};
}

}  // namespace keelson::service
