#pragma once

// Log lines about failing input lines: input can be long, can carry line
// breaks that forge log lines, and a bad source fails on every line. Texts
// from input are clipped and escaped, and each source writes at most a few
// such lines a minute.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace keelson::reader {

// At most 256 bytes of text, then "..."; control characters escaped.
std::string Clip(std::string_view text);

class LogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Lines admitted per window.
  static constexpr int kPerMinute = 10;

  // window: how long per_window lines are admitted for (one minute unless
  // a caller wants a shorter one); per_window 1 gives one line per window.
  explicit LogThrottle(Clock now = {}, std::chrono::nanoseconds window = std::chrono::minutes(1),
                       int per_window = kPerMinute);
  // Nothing when the line is to be dropped; otherwise the suffix to append,
  // " (N suppressed)" after dropped lines, else empty. Safe across threads.
  std::optional<std::string> Admit();

 private:
  Clock now_;
  std::chrono::nanoseconds window_length_;
  int per_window_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_{};
  bool started_ = false;
  int written_ = 0;
  std::int64_t suppressed_ = 0;
};

}  // namespace keelson::reader
