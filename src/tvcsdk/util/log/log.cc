/*
 * Turns a log call into one text record and sends it to the outputs the handler flags select.
 * Write holds the mutex throughout: it builds the record from the format list, passes it to the
 * streams and, under FILE, to WriteFile, which gets a name from LogFileName and keeps the
 * descriptor open between records. The setters defined here take the same mutex, so a change falls
 * between two records, not inside one. CloseFile and WriteFile take no lock themselves; their
 * callers hold it, except the destructor, which must not overlap any other call.
 */
#include "tvcsdk/util/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// The shifts drop the remainder instead of rounding: 1536 >> 10 is 1, so 1536 bytes read "1kB".
std::string SizeText(std::int64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%dB", bytes);
  if (bytes < (std::int64_t{1} << 20)) return base::Sprintf("%dkB", bytes >> 10);
  if (bytes < (std::int64_t{1} << 30)) return base::Sprintf("%dMB", bytes >> 20);
  if (bytes < (std::int64_t{1} << 40)) return base::Sprintf("%dGB", bytes >> 30);
  return "SUPER-LARGE";
}

std::string LogFileName(RotateStrategy r, const std::tm& t, std::int64_t rotateSize, std::uint64_t index) {
  // std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is 2024-01.
  const int year = t.tm_year + 1900, month = t.tm_mon + 1;
  switch (r) {
    case ROTATE_NONE: return "default.log";
    case ROTATE_DAY: return base::Sprintf("%04d-%02d-%02d.log", year, month, t.tm_mday);
    case ROTATE_HOUR: return base::Sprintf("%04d-%02d-%02d_%02d.log", year, month, t.tm_mday, t.tm_hour);
    case ROTATE_MINUTE:
      return base::Sprintf("%04d-%02d-%02d_%02d-%02d.log", year, month, t.tm_mday, t.tm_hour, t.tm_min);
    case ROTATE_SIZE: return base::Sprintf("%s-%s.%d.log", "rotating", SizeText(rotateSize), index);
  }
  // Reached for a value without a case above. The second call ends at once because
  // DEFAULT_ROTATE_TYPE has its own case.
  return LogFileName(DEFAULT_ROTATE_TYPE, t, rotateSize, index);
}

namespace {

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The bare name of the function: what std::source_location gives ends in
// the parameter list and may carry a return type and scopes.
std::string_view FunctionName(std::string_view f) {
  // The parameter list goes first because its types may hold "::" or blanks, which the searches
  // from the end would hit. "void a::B::Run(const c::D&)" becomes "void a::B::Run", then "Run";
  // "int main()" becomes "int main", then "main".
  if (const auto paren = f.find('('); paren != std::string_view::npos) f = f.substr(0, paren);
  if (const auto scope = f.rfind("::"); scope != std::string_view::npos) f = f.substr(scope + 2);
  if (const auto blank = f.rfind(' '); blank != std::string_view::npos) f = f.substr(blank + 1);
  return f;
}

// A write may take just part of the bytes, so the rest is offered again. An interrupted call is
// repeated; a result of 0 counts as failure, or the loop could spin without progress.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void WriteStream(base::ByteSink* sink, int fd, std::string_view record) {
  if (sink != nullptr) {
    (void)sink->Write(record);
  } else {
    (void)WriteAll(fd, record);
  }
}

}  // namespace

Logger::~Logger() { CloseFile(); }

void Logger::SetLogFormat(std::vector<std::string> fields) {
  std::lock_guard lock(mu_);
  format_ = std::move(fields);
}

void Logger::SetLogDir(std::string dir) {
  std::lock_guard lock(mu_);
  dir_ = std::move(dir);
  // The search in WriteFile starts again at file 0; a kept index would pass over files of the new
  // directory that still have room.
  index_ = 0;
}

void Logger::SetRotateType(std::uint8_t rotate) {
  std::lock_guard lock(mu_);
  rotate_ = rotate;
  index_ = 0;
}

void Logger::SetRotateSize(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  rotateSize_ = bytes;
  index_ = 0;
}

void Logger::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// May be called with no file open. path_ and written_ describe fd_, so the three are reset
// together.
void Logger::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  written_ = 0;
}

bool Logger::WriteFile(std::string_view record, const std::tm& local) {
  const std::string dir = dir_.empty() ? std::string("/tmp") : dir_;
  const auto rotate = rotate_ > ROTATE_SIZE ? DEFAULT_ROTATE_TYPE : static_cast<RotateStrategy>(rotate_);
  const std::int64_t size = rotateSize_ > 0 ? rotateSize_ : DEFAULT_ROTATE_SIZE;
  const auto length = static_cast<std::int64_t>(record.size());

  std::string path;
  if (rotate == ROTATE_SIZE) {
    // On past the files that have no room left for the record.
    for (;; ++index_) {
      // index_ stays where the search stops, so the next record starts there and does not probe
      // the full files again.
      path = dir + "/" + LogFileName(rotate, local, size, index_);
      std::int64_t have = 0;
      if (fd_ >= 0 && path == path_) {
        have = written_;
      } else {
        struct stat st {};
        // A name that cannot be examined, normally because it does not exist yet, ends the search;
        // other trouble with it shows when it is opened.
        if (::stat(path.c_str(), &st) != 0) break;
        have = static_cast<std::int64_t>(st.st_size);
      }
      // An exact fit counts: at size 10, a 5-byte record joins a file holding 5 bytes but not one
      // holding 6. A record longer than size passes over existing files, even empty ones, and gets
      // a new one.
      if (have + length <= size) break;
    }
  } else {
    path = dir + "/" + LogFileName(rotate, local, size, 0);
  }

  // Rotation by time happens here: the first record of a new hour yields another path, and the old
  // file is closed before the new one is opened.
  if (fd_ < 0 || path != path_) {
    CloseFile();
    // Appended to, never emptied: a file of the same name from an earlier
    // run keeps its records. No link is followed ("/tmp" is shared).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return false;
    struct stat st {};
    // Asking the descriptor, not the path, judges the very file that was opened. Devices and pipes
    // are refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    path_ = path;
    // Bytes from an earlier run count toward the size limit.
    written_ = static_cast<std::int64_t>(st.st_size);
  }
  // After a partial write written_ no longer matches the file; closing makes the next record open
  // it anew and read its real size.
  if (!WriteAll(fd_, record)) {
    CloseFile();
    return false;
  }
  written_ += length;
  return true;
}

void Logger::Write(Level l, const std::source_location& where, const std::string& msg) {
  std::lock_guard lock(mu_);
  // The clock function runs with mu_ held, and the mutex is not recursive, so it must not log
  // through this logger or call its locking setters.
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // The record text and the file name use this one local time, so a record at an hour's edge lands
  // in the file of the hour it shows.
  localtime_r(&secs, &tm);

  std::string record;
  bool first = true;
  for (const std::string& field : format_) {
    std::string text;
    if (field == "level") {
      text = base::Sprintf("[%s]", LevelName(l));
    } else if (field == "ltime" || field == "time") {
      text = base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                           tm.tm_min, tm.tm_sec);
      if (field == "ltime") text += base::Sprintf(".%06d", micros);
    } else if (field == "location") {
      text = base::Sprintf("%s:%d:%s:", BaseName(where.file_name()), where.line(), FunctionName(where.function_name()));
    } else if (field == "msg") {
      // The text already ends in the newline added by Logf or Log, so a record ends its line here
      // and not after the last field.
      text = msg;
    } else {
      // Skipped before the separator is added, so an unknown name leaves no stray blank.
      continue;
    }
    if (!first) record += ' ';
    first = false;
    record += text;
  }

  // Loaded once, so the three tests below agree even if SetHandler runs meanwhile.
  const std::uint8_t h = handler_.load(std::memory_order_relaxed);
  if (h & STDOUT) WriteStream(out_, STDOUT_FILENO, record);
  if (h & STDERR) WriteStream(err_, STDERR_FILENO, record);
  if (h & FILE) {
    if (!WriteFile(record, tm)) WriteStream(err_, STDERR_FILENO, record);
  } else {
    // Once FILE is switched off, the next record written closes the file left open.
    CloseFile();
  }
}

Logger& Default() {
  static Logger logger;
  return logger;
}

}  // namespace tvcsdk::util::log
