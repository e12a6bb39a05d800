/*
 * Reads lines, answers and passwords from a descriptor with plain read calls, and hides typing
 * while a password is entered. ReadPassword holds an EchoOff around ReadInput; the guard and the
 * signal handler share the saved settings and previous actions through globals, because a handler
 * gets no object. Whichever of them takes g_fd first restores the terminal. The settings must be
 * in g_saved before g_fd is set, and g_fd must be set before the handlers go in.
 */
#include "keelson/common/terminal/terminal.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/format.h"

namespace keelson::common::terminal {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The state the signal handler reads; written before the handlers go in.
std::atomic<int> g_fd{-1};
termios g_saved{};
struct sigaction g_previous[kSignalCount];

void RestoreTerminal() {
  // The exchange hands the descriptor to one caller, so a second call finds -1 and leaves the
  // terminal alone.
  const int fd = g_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved);
}

void PutBackHandlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

extern "C" void OnInterrupt(int sig) {
  const int saved = errno;
  RestoreTerminal();
  // The old actions must be back before raise: the signal is blocked while its handler runs, so
  // the raised one is delivered on return and meets the previous action.
  PutBackHandlers();
  ::raise(sig);  // the previous action, usually the end of the process
  errno = saved;
}

}  // namespace

EchoOff::EchoOff(int fd) {
  if (::tcgetattr(fd, &g_saved) != 0) return;
  termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still shows the line feed, so later output starts on a fresh line after the hidden
  // text.
  quiet.c_lflag |= ECHONL;
  g_fd.store(fd);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
  if (!active_) {
    g_fd.store(-1);
    PutBackHandlers();
  }
}

EchoOff::~EchoOff() {
  if (!active_) return;
  RestoreTerminal();
  PutBackHandlers();
}

base::Result<std::string> Terminal::ReadInput() {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(in_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Sprintf("read: %s", ::strerror(errno)));
    // A partial line is dropped here: "rest" followed by the end of input gives the error, not
    // "rest".
    if (n == 0) return base::Unexpected("EOF");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

base::Result<bool> Terminal::PromptYesNo(std::string_view prompt, bool default_answer) {
  out_ << base::Sprintf("%s %s: ", prompt, default_answer ? "[Y/n]" : "[y/N]") << std::flush;
  for (;;) {
    auto line = ReadInput();
    if (!line) return base::Unexpected("could not read from input");
    std::string answer(TrimSpace(*line));
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (answer.empty()) return default_answer;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    out_ << base::Sprintf("Did not understand the answer '%s'\n", *line) << std::flush;
  }
}

base::Result<std::string> Terminal::ReadPassword() {
  if (::isatty(in_) == 0) return ReadInput();
  EchoOff guard(in_);
  // The result is built before guard is destroyed, so echo stays off for the whole read.
  return ReadInput();
}

base::Result<std::string> Terminal::ReadAll() {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Sprintf("read: %s", ::strerror(errno)));
    if (n == 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace keelson::common::terminal
