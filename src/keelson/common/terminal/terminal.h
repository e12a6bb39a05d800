#pragma once

// Console input for the interactive commands: a line, a yes/no question and
// a line read with echo switched off. Reads go byte by byte to the
// descriptor, so nothing beyond the line is taken from a shared input.

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::common::terminal {

// Switches echo off on a terminal for its lifetime. The settings come back
// on every path: when it ends, and when an interrupting signal (Ctrl+C,
// SIGTERM, SIGHUP, SIGQUIT) arrives meanwhile, whose previous action then
// runs. One at a time per process.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
};

class Terminal {
 public:
  // in: the input descriptor; out: where prompts go; err: where warnings
  // go (out when not given).
  Terminal(int in, std::ostream& out) : in_(in), out_(out), err_(out) {}
  Terminal(int in, std::ostream& out, std::ostream& err) : in_(in), out_(out), err_(err) {}

  // The next line without its line feed (a carriage return before it
  // stays); input that ends before a line feed is an error.
  base::Result<std::string> ReadInput();
  // Prints "<prompt> [Y/n]: " or "... [y/N]: " and reads answers until one
  // is understood: empty for the default, y/yes, n/no in any case and with
  // blanks around. Fails with "could not read from input".
  base::Result<bool> PromptYesNo(std::string_view prompt, bool default_answer);
  // A line read with echo off when the input is a terminal (restored on
  // every path), read plainly otherwise.
  base::Result<std::string> ReadPassword();
  // Everything up to the end of the input, byte for byte.
  base::Result<std::string> ReadAll();

  std::ostream& Out() { return out_; }
  std::ostream& Err() { return err_; }

 private:
  int in_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace keelson::common::terminal
