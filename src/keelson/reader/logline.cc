/*
 * Makes input text fit for a log line and limits how many such lines are written, counting the
 * dropped ones until the next admitted line reports them.
 */
#include "keelson/reader/logline.h"

#include <fmt/format.h>

namespace keelson::reader {

std::string Clip(std::string_view text) {
  constexpr std::size_t kMax = 256;
  const bool cut = text.size() > kMax;
  // The cut counts input bytes before escaping, so the result can exceed 256: a newline grows to
  // two bytes, 0x01 to four.
  if (cut) text = text.substr(0, kMax);
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be escaped as control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  if (cut) out += "...";
  return out;
}

LogThrottle::LogThrottle(Clock now, std::chrono::nanoseconds window, int per_window)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      window_length_(window),
      per_window_(per_window) {}

std::optional<std::string> LogThrottle::Admit() {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // A window opens at the first call after the old one ends. suppressed_ is kept here.
  if (!started_ || now - window_ >= window_length_) {
    started_ = true;
    window_ = now;
    written_ = 0;
  }
  if (written_ >= per_window_) {
    ++suppressed_;
    return std::nullopt;
  }
  ++written_;
  std::string suffix;
  if (suppressed_ > 0) suffix = fmt::format(" ({} suppressed)", suppressed_);
  suppressed_ = 0;
  return suffix;
}

}  // namespace keelson::reader
