#pragma once

// The reporting driver of connection tests; NullDriver discards everything,
// for when no test is running.
//
// Tests written inside namespace keelson that include this header must name
// the test framework's namespace as ::testing.

#include <functional>
#include <string_view>

#include "base/error.h"

namespace keelson::testing {

class Driver {
 public:
  virtual ~Driver() = default;
  virtual void Error(std::string_view field, const base::Error& err) = 0;
  virtual void Fatal(std::string_view field, const base::Error& err) = 0;
  virtual void Info(std::string_view field, std::string_view value) = 0;
  virtual void Result(std::string_view data) = 0;
  virtual void Run(std::string_view name, const std::function<void(Driver&)>& step) = 0;
  virtual void Warn(std::string_view field, std::string_view reason) = 0;
};

class Testable {
 public:
  virtual ~Testable() = default;
  virtual void Test(Driver& d) = 0;
};

// Ignores its arguments; Run runs the step at once with the null driver.
Driver& NullDriver();

}  // namespace keelson::testing
