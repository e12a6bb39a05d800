#include "keelson/common/terminal/terminal.h"

#include <errno.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"

namespace keelson::common::terminal {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Switches echo off for its lifetime.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSANOW, &t) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

base::Result<std::string> Terminal::ReadInput() {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(in_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Sprintf("read: %s", ::strerror(errno)));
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
