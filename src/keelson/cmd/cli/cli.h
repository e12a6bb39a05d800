#pragma once

// Helpers of the command bodies: the wrapper that turns a body's error or
// fault into a message and exit code 1, and the sources a password can be
// read from.

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keelson::cmd {
class Command;
}

namespace keelson::cmd::cli {

using Body = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;
using RunFunc = std::function<int(Command& cmd, const std::vector<std::string>& args)>;

// A command body whose error is printed to standard error with a line feed
// (exit code 1); a fault inside it prints "panic: ..." and the stack, also
// with 1.
RunFunc RunWith(Body body);

// Reads a password given the method's parameter.
using PasswordReader = std::function<base::Result<std::string>(std::string_view param)>;

// "stdin": asks "Enter password: " on standard output and reads one line of
// standard input with echo off; "env": the value of the environment
// variable the parameter names.
const std::map<std::string, PasswordReader, std::less<>>& PasswordSources();

// One line from in_fd without its line feed, echo switched off while it is
// read when in_fd is a terminal (and restored on every way out); prompt and
// the closing line feed go to out.
base::Result<std::string> ReadPassword(int in_fd, std::FILE* out, std::string_view prompt);

}  // namespace keelson::cmd::cli
