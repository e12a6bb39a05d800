#pragma once

// The top of every thread that must outlive a fault in the work it runs: a
// fault is logged and written to standard error, and the thread goes on to
// its end instead of ending the process.

#include <cstdio>
#include <exception>
#include <string>

#include "base/format.h"
#include "keelson/logp/field.h"
#include "keelson/logp/logp.h"

namespace marram::util {

template <class F>
void RunGuarded(const keelson::logp::Logger& log, F&& body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  const std::string text = base::Sprintf("Failed due to panic. %v\n%s\n", what, keelson::logp::StackTrace());
  log.Errorf("%s", text);
  std::fputs(text.c_str(), stderr);
}

}  // namespace marram::util
