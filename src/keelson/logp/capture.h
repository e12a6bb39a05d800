#pragma once

// Test support: routes every log entry, debug included, into memory while it
// lives, then installs a quiet state again.
//
//   keelson::logp::Capture logs;
//   ... code that logs ...
//   EXPECT_THAT(logs.Messages(), Contains("Error decoding line: bad byte"));

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/logp/logp.h"

namespace keelson::logp {

class Capture {
 public:
  explicit Capture(std::vector<std::string> selectors = {"*"});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The written lines, as the console encoder renders them.
  std::vector<std::string> Lines() const;
  // Only the message column of each line.
  std::vector<std::string> Messages() const;

 private:
  class MemorySink;
  std::shared_ptr<MemorySink> sink_;
};

}  // namespace keelson::logp
