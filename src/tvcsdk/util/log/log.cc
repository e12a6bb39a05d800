#include "tvcsdk/util/log/log.h"

#include <chrono>
#include <ctime>

namespace tvcsdk::util::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
    case Level::kPanic: return "PANIC";
  }
  return "UNKNOWN";
}

namespace {

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The bare name of the function: what std::source_location gives ends in
// the parameter list and may carry a return type and scopes.
std::string_view FunctionName(std::string_view f) {
  if (const auto paren = f.find('('); paren != std::string_view::npos) f = f.substr(0, paren);
  if (const auto scope = f.rfind("::"); scope != std::string_view::npos) f = f.substr(scope + 2);
  if (const auto blank = f.rfind(' '); blank != std::string_view::npos) f = f.substr(blank + 1);
  return f;
}

std::string LocalTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

void Logger::Write(Level l, const std::source_location& where, const std::string& msg) {
  const std::string record = base::Sprintf("[%s] %s %s:%d:%s: %s", LevelName(l), LocalTime(), BaseName(where.file_name()),
                                           where.line(), FunctionName(where.function_name()), msg);
  std::lock_guard lock(mu_);
  if ((handler_ & STDOUT) && out_) (void)out_->Write(record);
  if ((handler_ & STDERR) && err_) (void)err_->Write(record);
}

Logger& Default() {
  static Logger logger;
  return logger;
}

}  // namespace tvcsdk::util::log
