/*
 * Turns errors and exceptions of command bodies into a message on standard error and exit status
 * 1, and reads passwords from standard input or the environment. PasswordSources maps a method
 * name to its reader. The stdin reader goes through ReadPassword, which prompts, switches echo off
 * and takes one line from ReadLine.
 */
#include "keelson/cmd/cli/cli.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "keelson/common/terminal/terminal.h"

namespace keelson::cmd::cli {

namespace {

// Reads single bytes so that input behind the line feed stays in the descriptor for the next
// reader.
base::Result<std::string> ReadLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Error(std::strerror(errno)));
    }
    if (n == 0) {
      // End of input before any byte is an error, but "abc" without a line feed counts as a line.
      // An empty line gives an empty string.
      if (line.empty()) return base::Unexpected(base::Error("EOF"));
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

RunFunc RunWith(Body body) {
  return [body = std::move(body)](Command& cmd, const std::vector<std::string>& args) {
    try {
      if (auto st = body(cmd, args); !st) {
        std::fputs((st.error().Text() + "\n").c_str(), stderr);
        return 1;
      }
      return 0;
    } catch (const std::exception& e) {
      std::fputs(base::Sprintf("panic: %s\n", e.what()).c_str(), stderr);
      void* frames[64];
      const int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, 2);
      return 1;
    }
  };
}

base::Result<std::string> ReadPassword(int in_fd, std::FILE* out, std::string_view prompt) {
  std::fputs(std::string(prompt).c_str(), out);
  // The prompt need not end in a line feed, so it could sit in the buffer while the read waits.
  std::fflush(out);
  base::Result<std::string> line;
  {
    // The scope restores echo before anything else is printed, also when the read fails.
    common::terminal::EchoOff quiet(in_fd);
    line = ReadLine(in_fd);
  }
  // With echo off the user's own line feed does not show, so one is printed.
  std::fputs("\n", out);
  std::fflush(out);
  if (!line) return base::Unexpected(base::Error("reading password input", line.error()));
  return line;
}

const std::map<std::string, PasswordReader, std::less<>>& PasswordSources() {
  static const auto* sources = new std::map<std::string, PasswordReader, std::less<>>{
      {"stdin", [](std::string_view) { return ReadPassword(STDIN_FILENO, stdout, "Enter password: "); }},
      {"env",
       [](std::string_view name) -> base::Result<std::string> {
         if (name.empty()) {
           return base::Unexpected("environment variable name is needed when using env: password method");
         }
         // getenv needs a terminated string, hence the copy. A variable that is set but empty
         // gives an empty password, not an error.
         const char* v = std::getenv(std::string(name).c_str());
         if (v == nullptr) return base::Unexpected(base::Sprintf("environment variable %s does not exist", name));
         return std::string(v);
       }},
  };
  return *sources;
}

}  // namespace keelson::cmd::cli
