/*
 * Lists of states received on channel_ are merged into an in-memory table, which one writer thread
 * stores whole as JSON through a temporary file, fsync and rotation. New prepares the directory
 * and file, Start loads the table before the thread exists, and Run then alternates between
 * OnEvents and FlushRegistry until it is told to end. The cleanup flags and the count of buffered
 * updates have no lock: Init touches them before the thread starts, and after that only the writer
 * thread does.
 */
#include "marram/registrar/registrar.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/timefmt.h"
#include "keelson/common/file/file.h"
#include "keelson/logp/logp.h"
#include "keelson/monitoring/vars.h"
#include "keelson/paths/paths.h"
#include "platform/fs.h"
#include "platform/syserror.h"
#include "platform/thread.h"

namespace marram::registrar {

namespace chan = keelson::common::chan;
namespace logp = keelson::logp;
namespace monitoring = keelson::monitoring;
using input::file::State;

namespace {

// Shared by the registrars of all tasks.
struct Metrics {
  std::shared_ptr<monitoring::Uint> states_update = monitoring::NewUint(nullptr, "registrar.states.update");
  std::shared_ptr<monitoring::Uint> states_cleanup = monitoring::NewUint(nullptr, "registrar.states.cleanup");
  std::shared_ptr<monitoring::Int> states_current = monitoring::NewInt(nullptr, "registrar.states.current");
  // Each call of WriteRegistry raises writes_total and then exactly one of writes_fail and
  // writes_success.
  std::shared_ptr<monitoring::Uint> writes_total = monitoring::NewUint(nullptr, "registrar.writes.total");
  std::shared_ptr<monitoring::Uint> writes_fail = monitoring::NewUint(nullptr, "registrar.writes.fail");
  std::shared_ptr<monitoring::Uint> writes_success = monitoring::NewUint(nullptr, "registrar.writes.success");
};

// Built on first use, which the language makes thread-safe. The Registrar constructor calls it so
// that the variables exist before anything is counted.
Metrics& M() {
  static Metrics m;
  return m;
}

// Puts one slash between the parts unless a is empty or already ends in one: "d" and "d/" joined
// with "x" both give "d/x". A leading slash in b gets no special treatment.
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// "/a/data.json" gives "/a", "/data.json" gives "/" and a bare "data.json" gives ".", so the
// result is never empty for these forms.
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One write call may take only part of the data, so the loop drops what was taken and goes on with
// the rest. An interrupted call is repeated; empty data succeeds without a call.
base::Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(platform::SysError("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Merges other into st; the newer of the two (by time stamp) gives path,
// time, TTL and identity, the larger offset wins.
void MergeState(State& st, const State& other) {
  st.Finished = st.Finished || other.Finished;
  // The offset is chosen apart from the time stamp: offset 100 merged with a newer state at offset
  // 40 stays 100, though path and TTL come from the newer one.
  if (other.Offset > st.Offset) st.Offset = other.Offset;
  const input::file::Meta* newer = &st.Meta;
  const input::file::Meta* older = &other.Meta;
  input::file::Meta st_meta = st.Meta;
  if (st.Timestamp.unix_nanos < other.Timestamp.unix_nanos) {
    st.Source = other.Source;
    st.Timestamp = other.Timestamp;
    st.TTL = other.TTL;
    st.FileStateOS = other.FileStateOS;
    newer = &other.Meta;
    older = &st_meta;
  }
  input::file::Meta result;
  if (!*older || (*older)->empty()) {
    result = *newer;
  } else if (!*newer || (*newer)->empty()) {
    result = *older;
  } else {
    // Works on a copy of the older map and lays the newer keys over it: {a:1, b:2} under {b:3}
    // gives {a:1, b:3}. Keys found only in the older state survive.
    input::file::MetaMap m = **older;
    for (const auto& [k, v] : **newer) m[k] = v;
    result = input::file::MakeMeta(std::move(m));
  }
  st.Meta = (result && !result->empty()) ? result : nullptr;
}

// Keeps the order of first appearance; a later state with the same ID is folded into the earlier
// entry, so A, B, A becomes A, B. Fields that MergeState leaves alone, such as Type, keep the
// first entry's value.
StateList FixDuplicates(StateList states) {
  if (states.empty()) return states;
  std::map<std::string, std::size_t> seen;
  StateList out;
  out.reserve(states.size());
  for (State& s : states) {
    // An empty map becomes null before ID() is called, so both forms of "no metadata" reach it
    // alike. Clearing Id keeps an id the state arrived with out of the comparison.
    if (s.Meta && s.Meta->empty()) s.Meta = nullptr;
    s.Id.clear();
    const std::string id = s.ID();
    if (auto it = seen.find(id); it != seen.end()) {
      MergeState(out[it->second], s);
      continue;
    }
    // The size is taken before the push, so it is the index the state is about to get.
    seen.emplace(id, out.size());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string EncodeStates(const StateList& states) {
  std::string out;
  // Only a size guess to save reallocations; longer states still fit because the string grows.
  out.reserve(64 + states.size() * 192);
  out += '[';
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) out += ',';
    input::file::AppendJSON(out, states[i]);
  }
  out += "]\n";
  return out;
}

base::Result<StateList> DecodeStates(std::string_view content) {
  nlohmann::json j;
  try {
    // Extraction reads one JSON value from the stream, so the final line feed written by
    // EncodeStates does no harm. Empty or malformed input throws, which becomes the returned
    // error.
    std::istringstream in{std::string(content)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return base::Unexpected(std::string(e.what()));
  }
  StateList out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Unexpected(base::Sprintf("expected an array of states, found %s", j.type_name()));
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto s = input::file::StateFromJSON(j[i]);
    // One bad entry fails the whole decoding, and the entries read so far are dropped. The index
    // in the message counts from 0.
    if (!s) return base::Unexpected(base::Error(base::Sprintf("state %d", i), s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Registrar::Registrar(std::string registry_file, const Config& cfg, SuccessLogger* out, Options opts)
    : out_(out),
      registry_file_(std::move(registry_file)),
      // Never group- or world-writable.
      file_mode_(platform::FileMode(cfg.Permissions)),
      flush_timeout_(cfg.FlushTimeout),
      opts_(std::move(opts)),
      replace_log_(logp::RotatorLogger(logp::NewLogger("registrar"))) {
  // A missing clock is filled in here, while a missing timer function stays empty: Run tests for
  // it and uses a deadline instead.
  if (!opts_.now) opts_.now = [] { return base::NowLocal(); };
  M();
}

base::Result<std::unique_ptr<Registrar>> Registrar::New(const Config& cfg, std::string_view task_id,
                                                        SuccessLogger* out, Options opts) {
  // An absolute configured path overrides data_dir. With data_dir "/d", Path "registry" and task
  // "t1" the file is "/d/registry/t1/data.json".
  const std::string dir = opts.data_dir.empty() || (!cfg.Path.empty() && cfg.Path.front() == '/')
                              ? keelson::paths::Resolve("data", cfg.Path)
                              : Join(opts.data_dir, cfg.Path);
  std::string file = Join(Join(dir, task_id), "data.json");
  std::unique_ptr<Registrar> r(new Registrar(std::move(file), cfg, out, std::move(opts)));
  // The loggers must be set before Init, which already writes to them.
  r->tlog_ = logp::TaskLog(std::string(task_id));
  r->debug_ = logp::TaskLog(std::string(task_id), "registrar");
  if (auto st = r->Init(); !st) return base::Unexpected(st.error());
  return r;
}

// A std::thread destroyed while joinable ends the process, so the writer has to be joined before
// the members go.
Registrar::~Registrar() { Stop(); }

base::Status Registrar::Init() {
  const std::string dir = DirOf(registry_file_);
  if (auto made = platform::MakeDirs(dir, 0750); !made) {
    return base::Unexpected(base::Sprintf("Failed to created registry file dir %s: %v", dir, made.error()));
  }
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused below even when its target is a
  // regular file.
  if (::lstat(registry_file_.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      tlog_.Infof("No registry file found under: %s. Creating a new registry file.", registry_file_);
      // The table is still empty here, so this stores "[]" and a following Start finds a file to
      // load.
      return WriteRegistry();
    }
    return base::Unexpected(platform::SysError("lstat", registry_file_, err));
  }
  if (S_ISREG(st.st_mode)) {
    debug_.Debugf("Registry file set to: %s", registry_file_);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Unexpected(base::Sprintf("Registry file path must be a file. %s is a directory.", registry_file_));
  }
  return base::Unexpected(base::Sprintf("Registry file path is not a regular file: %s", registry_file_));
}

base::Status Registrar::LoadStates() {
  const int fd = ::open(registry_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(platform::SysError("open", registry_file_, errno));
  tlog_.Infof("Loading registrar data from %s", registry_file_);
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once because close may change errno.
      const int err = errno;
      ::close(fd);
      return base::Unexpected(platform::SysError("read", registry_file_, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto decoded = DecodeStates(content);
  if (!decoded) {
    return base::Unexpected(
        base::Sprintf("Error decoding states: %s", base::Sprintf("%s: %v", registry_file_, decoded.error())));
  }
  StateList states = FixDuplicates(std::move(*decoded));
  // Whatever the file said, a loaded state comes out finished and with this TTL; a stored TTL of
  // 5, for instance, is overwritten.
  for (State& s : states) {
    s.Finished = true;
    s.TTL = std::chrono::nanoseconds(-2);
  }
  const std::size_t n = states.size();
  states_.SetStates(std::move(states));
  tlog_.Infof("States Loaded from registrar: %+v", n);
  return {};
}

base::Status Registrar::Start() {
  // A second Start on a running registrar succeeds without loading again, which would replace the
  // table under the writer.
  if (writer_.joinable()) return {};
  // Loading comes before the thread starts. If it fails there is no thread, and so no final write
  // that could replace an unreadable file with an empty table.
  if (auto st = LoadStates(); !st) return base::Unexpected(base::Sprintf("Error loading state: %v", st.error()));
  writer_ = std::thread([this] {
    platform::SetThreadName("registrar");
    Run();
  });
  return {};
}

void Registrar::Stop() {
  if (!writer_.joinable()) return;
  tlog_.Infof("Stopping Registrar");
  // Closing done_ wakes the select in Run; the join then waits for the final write. A writer that
  // has already ended by itself is still joinable and is joined here too.
  done_.Close();
  writer_.join();
}

base::Status Registrar::Reload() {
  tlog_.Infof("Reload Registrar");
  Stop();
  // A closed channel would end the new writer at once, so it needs a fresh one. The swap must wait
  // for Stop, since the old writer selects on done_ until it is joined.
  done_ = chan::Chan<bool>(0);
  return Start();
}

void Registrar::Run() {
  debug_.Debugf("Starting Registrar");
  bool armed = false;
  chan::Deadline deadline;
  chan::Chan<Tick> timer;
  // Exactly one mechanism is used: the injected timer channel or the deadline. The loop relies on
  // a default-made timer channel never becoming ready while nothing is armed.
  auto arm = [&](std::chrono::nanoseconds d) {
    armed = true;
    if (opts_.after) {
      timer = opts_.after(d);
    } else {
      deadline = chan::Clock::now() + d;
    }
  };
  for (;;) {
    std::optional<StateUpdates> list;
    std::optional<bool> done_value;
    std::optional<Tick> tick;
    chan::Select sel;
    const int list_case = sel.Recv(channel_, list);
    const int done_case = sel.Recv(done_, done_value);
    const int timer_case = sel.Recv(timer, tick);
    const chan::Select::Selected r = sel.Wait({}, armed && !opts_.after ? deadline : std::nullopt);
    // A closed input channel ends the loop just as done_ does.
    if (r.index == done_case || (r.index == list_case && !r.ok)) {
      tlog_.Infof("Ending Registrar");
      break;
    }
    if (r.index == list_case) {
      OnEvents(*list);
      if (flush_timeout_.count() > 0) {
        // Later lists do not restart the timer, so the delay runs from the first unsaved list.
        // With a flush of 5s, lists arriving at 0s, 2s and 4s are stored together at about 5s.
        if (!armed) arm(flush_timeout_);
        continue;
      }
      // This write covers everything a pending retry would have stored, so the retry is called off
      // first; a failure arms a new one.
      armed = false;
      timer = {};
      if (!FlushRegistry()) arm(opts_.retry_after);
      continue;
    }
    if (r.index == timer_case || r.index == chan::Select::kTimedOut) {
      armed = false;
      timer = {};
      // A failed timed write is retried after the flush interval, or after retry_after when no
      // interval is set.
      if (!FlushRegistry()) arm(flush_timeout_.count() > 0 ? flush_timeout_ : opts_.retry_after);
    }
  }
  // The final write: its outcome is not reported.
  static_cast<void>(WriteRegistry());
}

void Registrar::OnEvents(const StateUpdates& updates) {
  const StateList& states = updates.states;
  debug_.Debugf("Processing %d events", updates.updates);
  // Taken once, so all states of a list get the same time stamp.
  const base::Timestamp now = opts_.now();
  for (const State& s : states) states_.UpdateWithTs(s, now);
  M().states_update->Add(static_cast<std::uint64_t>(updates.updates));
  buffered_state_updates_ += updates.updates;
  // One state that is finished or has a TTL of zero or more turns cleanup on. It then stays on for
  // later lists until WriteRegistry finds nothing pending.
  if (!gc_enabled_) {
    for (const State& s : states) {
      if (s.TTL.count() >= 0 || s.Finished) {
        gc_enabled_ = true;
        break;
      }
    }
  }
  debug_.Debugf("Registrar state updates processed. Count: %v", updates.updates);
  gc_required_ = gc_enabled_;
}

// Counts add up across failures: 3 updates whose write fails, followed by 2 more and a good write,
// are reported as 5. Without a success logger the count is still reset.
bool Registrar::FlushRegistry() {
  if (auto st = WriteRegistry(); !st) {
    // The updates stay buffered: they are reported done only once a write
    // has stored them.
    tlog_.Errorf("Writing of registry returned error: %v. Continuing...", st.error());
    return false;
  }
  if (out_ != nullptr) out_->Published(static_cast<int>(buffered_state_updates_));
  buffered_state_updates_ = 0;
  return true;
}

base::Status Registrar::WriteTempFile(const std::string& tmp, const StateList& states) {
  // A leftover from an interrupted run would make the O_EXCL open below fail, so it is removed
  // first. ENOENT is the normal case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    tlog_.Errorf("Failed to create tempfile (%s) for writing: %s", tmp, platform::ErrnoText(err));
    return base::Unexpected(platform::SysError("unlink", tmp, err));
  }
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode_);
  if (fd < 0) {
    const int err = errno;
    tlog_.Errorf("Failed to create tempfile (%s) for writing: %s", tmp, platform::ErrnoText(err));
    return base::Unexpected(platform::SysError("open", tmp, err));
  }
  base::Status st = WriteAll(fd, EncodeStates(states), tmp);
  if (!st) {
    tlog_.Errorf("Error when encoding the states: %s", st.error());
  } else if (::fsync(fd) != 0) {
    const int err = errno;
    st = base::Unexpected(platform::SysError("fsync", tmp, err));
    tlog_.Errorf("Error when syncing new registry file contents: %s", st.error());
  }
  // The descriptor is closed on every path, but a close error is reported only if nothing failed
  // earlier.
  if (::close(fd) != 0 && st) st = base::Unexpected(platform::SysError("close", tmp, errno));
  return st;
}

base::Status Registrar::WriteRegistry() {
  if (gc_required_) {
    const int before = states_.Count();
    const auto [removed, pending] = states_.Cleanup();
    M().states_cleanup->Add(static_cast<std::uint64_t>(removed));
    debug_.Debugf("Registrar states cleaned up. Before: %d, After: %d, Pending: %d", before,
                before - removed, pending);
    // Cleared even if the write below fails, so a retry does not clean up again unless OnEvents
    // has asked for it. States still pending keep cleanup enabled for the next list.
    gc_required_ = false;
    gc_enabled_ = pending > 0;
  }
  const StateList states = states_.GetStates();
  M().states_current->Set(static_cast<std::int64_t>(states.size()));
  M().writes_total->Inc();

  debug_.Debugf("Write registry file: %s (%v)", registry_file_, states.size());
  const std::string tmp = registry_file_ + ".new";
  base::Status st = WriteTempFile(tmp, states);
  // The registry file is touched only once the temporary file is complete, so a failure before
  // this leaves the former content in place.
  if (st) {
    st = keelson::common::file::SafeFileRotate(registry_file_, tmp, keelson::common::file::KeepOld::kYes,
                                               replace_log_.get());
  }
  if (!st) {
    M().writes_fail->Inc();
    return st;
  }
  debug_.Debugf("Registry file updated. %d states written.", states.size());
  M().writes_success->Inc();
  return {};
}

}  // namespace marram::registrar
