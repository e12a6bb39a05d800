/*
 * Decides when the files of a marker directory have stopped advancing, and then runs a stop
 * function once. The watch thread lists the directory, goes on to read inotify events, and passes
 * the names to Follow; the monitor thread sleeps until the tracker's next due tick and lets
 * AliveTracker::Check read the files. Both threads share the tracker and the pending_ count under
 * mu_, and cv_ tells the monitor of new files. AliveTracker does no locking of its own, so Watcher
 * calls it with mu_ held.
 */
#include "keelson/sidecar/sidecar.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/format.h"
#include "platform/thread.h"

namespace keelson::sidecar {
namespace {

constexpr std::size_t kMaxTimestampBytes = 64;

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::int64_t> ReadTimestamp(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::Sprintf("open %s: %s", path, ::strerror(errno)));
  // One byte more than allowed, so that a 65th byte shows the file is too long without reading all
  // of it.
  char buf[kMaxTimestampBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Unexpected(base::Sprintf("read %s: %s", path, ::strerror(err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxTimestampBytes) {
    return base::Unexpected(base::Sprintf("read %s: a timestamp file holds at most %d bytes", path, kMaxTimestampBytes));
  }
  const std::string_view text = Trim(std::string_view(buf, got));
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // from_chars stops at the first character it can't use: "12x" gives 12 with end at the x, so the
  // whole text must have been consumed.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Unexpected(base::Sprintf("strconv.ParseInt: parsing %q: %s", text,
                                          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return v;
}

AliveTracker::AliveTracker(Options opts, logp::Logger log) : opts_(std::move(opts)), log_(std::move(log)) {
  if (!opts_.unix_now) opts_.unix_now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

bool AliveTracker::Follow(const std::string& path, TimePoint now) {
  // One monitor per name: a writer that replaces its file by renaming
  // announces it again on every refresh.
  if (files_.contains(path)) return false;
  log_.Infof("start watching file: %s", path);
  // Counting last_good from now gives a file that is not readable yet the full limit before it is
  // stale.
  files_.emplace(path, File{now + opts_.poll_period, now, std::nullopt});
  return true;
}

std::vector<std::string> AliveTracker::Check(TimePoint now) {
  std::vector<std::string> stale;
  const double limit_s = std::chrono::duration<double>(opts_.limit).count();
  for (auto it = files_.begin(); it != files_.end();) {
    auto& [path, f] = *it;
    // A late call checks a file once, not once per missed tick: due at 10 s and checked at 35 s
    // with a 10 s period, next_check moves to 40 s. The period must be above zero for that loop to
    // end.
    if (f.next_check > now) {
      ++it;
      continue;
    }
    while (f.next_check <= now) f.next_check += opts_.poll_period;
    bool gone = false;
    auto ts = ReadTimestamp(path);
    if (!ts) {
      log_.Errorf("read timestamp file err: %s", ts.error().Text());
      // A file that vanished or never holds a number must not keep the
      // agent alive for ever.
      gone = now - f.last_good > opts_.limit;
    } else {
      f.last_good = now;
      // The first lag is the baseline, so a constant offset between the two clocks cancels out. A
      // writer 1000 s ahead has a lag near -1000 on each check and shows no growth.
      const std::int64_t lag = opts_.unix_now() - *ts;
      if (!f.baseline) {
        f.baseline = lag;
      } else {
        // Compared as fractions of a second because the limit may be below one: with 200 ms, a
        // growth of 1 s is already stale.
        gone = static_cast<double>(lag - *f.baseline) > limit_s;
      }
    }
    if (gone) {
      log_.Infof("file %s %ds unmodified, stop monitor", path,
                 std::chrono::duration_cast<std::chrono::seconds>(opts_.limit).count());
      // The path is copied before the erase, because it refers to the key inside the map node.
      stale.push_back(path);
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  return stale;
}

std::optional<AliveTracker::TimePoint> AliveTracker::NextCheck() const {
  std::optional<TimePoint> next;
  for (const auto& [path, f] : files_) {
    if (!next || f.next_check < *next) next = f.next_check;
  }
  return next;
}

// Starts both threads in the body, after the members they use have been built. The options are
// copied into opts_ before the tracker takes them by move.
Watcher::Watcher(std::string dir, std::function<void()> stop, Options opts)
    : dir_(std::move(dir)),
      stop_(std::move(stop)),
      opts_(opts),
      log_(logp::NewLogger("sidecar")),
      tracker_(std::move(opts), log_),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  monitor_ = std::jthread([this](std::stop_token st) {
    platform::SetThreadName("sidecar-monitor");
    Monitor(st);
  });
  watch_ = std::jthread([this](std::stop_token st) {
    platform::SetThreadName("sidecar-watch");
    Watch(st);
  });
}

Watcher::~Watcher() {
  // The watch thread polls wake_fd_, so it must be joined before the descriptor is closed.
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Ends the watch thread first, so no new file arrives while the monitor winds down. Its poll has
// no timeout and does not see the stop token, hence the eventfd write; the monitor's waits take
// the token and wake by themselves. A second call finds nothing to join. The stop function runs on
// the monitor thread, which would here be joining itself.
void Watcher::Stop() {
  watch_.request_stop();
  if (wake_fd_ >= 0) {
    // An eventfd takes writes of eight bytes.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (watch_.joinable()) watch_.join();
  monitor_.request_stop();
  if (monitor_.joinable()) monitor_.join();
}

bool Watcher::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Watcher::Follow(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!tracker_.Follow(path, std::chrono::steady_clock::now())) return;
  if (!waiting_) {
    waiting_ = true;
    log_.Infof("watch waiting...");
  }
  // Counted just for a newly followed name; a repeated announcement returned above, or pending_
  // could not get back to zero.
  ++pending_;
  cv_.notify_all();
}

void Watcher::Monitor(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    const auto next = tracker_.NextCheck();
    if (!next) {
      // Nothing to check yet: sleeps until Follow adds a file or a stop is requested.
      cv_.wait(lock, st, [&] { return tracker_.NextCheck().has_value(); });
      continue;
    }
    // True means an earlier tick has turned up, so the wait is computed again. False means the
    // tick is due or a stop was requested, which the next line tells apart.
    if (cv_.wait_until(lock, st, *next, [&] { return tracker_.NextCheck() < next; })) continue;
    if (st.stop_requested()) break;
    const auto stale = tracker_.Check(std::chrono::steady_clock::now());
    pending_ -= static_cast<std::int64_t>(stale.size());
    // waiting_ keeps an empty directory from counting as finished, and fired_ keeps files followed
    // later from running the stop function again.
    if (!stale.empty() && waiting_ && pending_ == 0 && !fired_) {
      fired_ = true;
      log_.Infof("watch over, process exit!");
      // Released during the callback, so that it may call Fired, which takes the same mutex.
      lock.unlock();
      stop_();
      lock.lock();
    }
  }
}

void Watcher::Watch(std::stop_token st) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    log_.Errorf("failed new fs watcher, %v", std::string(::strerror(errno)));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Added before the directory is listed: a file created in between shows up in the listing, as an
  // event or as both, and Follow ignores the repeat. IN_MOVED_TO catches files put in place by
  // renaming.
  if (::inotify_add_watch(fd, dir_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    log_.Errorf("watch %s error: %s", dir_, std::string(::strerror(errno)));
    return;
  }
  log_.Infof("start watching %s", dir_);

  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    log_.Errorf("read %s error: %s", dir_, std::string(::strerror(errno)));
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat sb{};
    if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the order of following and logging repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) Follow(dir_ + "/" + n);

  // Aligned for the cast to inotify_event below, and large enough for an event with the longest
  // file name.
  alignas(inotify_event) char buf[4096];
  while (!st.stop_requested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_.Errorf("watch fs error: %v", std::string(::strerror(errno)));
      return;
    }
    if (st.stop_requested() || (fds[1].revents & POLLIN) != 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // The descriptor is non-blocking, so an empty queue gives EAGAIN and the loop polls again.
      if (errno == EAGAIN || errno == EINTR) continue;
      log_.Errorf("watch fs error: %v", std::string(::strerror(errno)));
      continue;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Events vary in length: len covers the padded name that follows the fixed header.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        log_.Errorf("watch fs error: %v", std::string("event queue overflow"));
        continue;
      }
      // The directory itself went away: nothing more will come.
      if ((ev->mask & IN_IGNORED) != 0) return;
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && ev->len > 0) {
        Follow(dir_ + "/" + ev->name);
      }
    }
  }
}

// A null Watcher is thus a success that callers must test for. Failures after the stat, such as a
// refused inotify watch, happen on the watch thread, which logs them and ends while the caller
// still holds a Watcher.
base::Result<std::unique_ptr<Watcher>> ContainerAliveWatch(const std::string& dir, std::function<void()> stop,
                                                           Options opts) {
  struct stat sb{};
  if (::stat(dir.c_str(), &sb) != 0) {
    if (errno == ENOENT) {
      logp::NewLogger("sidecar").Infof("%s not exist, container alive watcher exit", dir);
      return std::unique_ptr<Watcher>();
    }
    return base::Unexpected(base::Error("container alive watcher err", base::Error(base::Sprintf("stat %s: %s", dir, ::strerror(errno)))));
  }
  logp::NewLogger("sidecar").Infof("%s is exist, try to start container alive watching", dir);
  return std::make_unique<Watcher>(dir, std::move(stop), opts);
}

}  // namespace keelson::sidecar
