/*
 * Keeps each named store as a table in memory and makes it durable with numbered full data files
 * plus a log of the changes since. Registry::AccessStore loads the highest-numbered data file,
 * replays log.json on top and hands table and DiskStore to a Store. Set and Remove change the
 * table first and then pass the change to DiskStore, which appends a record or writes the whole
 * table as a new data file. Records and data files draw their ids from one sequence, which the
 * replay relies on. DiskStore does no locking; Store's mutex covers both it and the table.
 */
#include "keelson/statestore/backend/memlog/memlog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "keelson/common/file/file.h"
#include "platform/fs.h"
#include "platform/syserror.h"
#include "shapewire/json/parser.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/engine.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/unfold.h"

namespace keelson::statestore::backend::memlog {

namespace nt = shapewire::nativetype;
using base::Field;

// Each error is a function-local static, built at its first use, so it does not depend on the
// order in which globals are initialised.
#define MEMLOG_ERR(Name, Text)          \
  const base::Error& Name() {           \
    static const base::Error e(Text);   \
    return e;                           \
  }
MEMLOG_ERR(ErrRegClosed, "registry has been closed")
MEMLOG_ERR(ErrCorruptStore, "corrupted data file")
MEMLOG_ERR(ErrTxIDInvalid, "invalid update sequence number")
MEMLOG_ERR(ErrLogInvalid, "can not add operation to log file, a checkpoint is required")
MEMLOG_ERR(ErrKeyUnknown, "key unknown")
#undef MEMLOG_ERR

namespace {

constexpr mode_t kDirMode = 0700;
constexpr std::size_t kMaxMetaBytes = 64 * 1024;

// What the files hold.
struct LogAction {
  std::string op;
  // Taken from the sequence shared with the data files; the replay accepts no gap in it.
  std::uint64_t id = 0;
  static constexpr auto Fields() { return std::tuple{Field("Op", &LogAction::op), Field("ID", &LogAction::id)}; }
};
struct OpSet {
  std::string k;
  base::ValueMap v;
  static constexpr auto Fields() { return std::tuple{Field("K", &OpSet::k), Field("V", &OpSet::v)}; }
};
struct OpRemove {
  std::string k;
  static constexpr auto Fields() { return std::tuple{Field("K", &OpRemove::k)}; }
};
struct StoreMeta {
  std::string version;
  static constexpr auto Fields() { return std::tuple{Field("Version", &StoreMeta::version)}; }
};

// Compact JSON without HTML escaping, appended to a caller's string.
class JsonEncoder {
 public:
  explicit JsonEncoder(std::string* out) : sink_(*out), vis_(sink_) { Reset(); }

  template <class T>
  base::Status Encode(const T& v) {
    auto st = it_->Fold(v);
    // Without the reset, the next document would start inside the containers this one left open.
    if (!st) Reset();
    return st;
  }
  // The two documents of a record's second line.
  base::Status EncodeSet(std::string_view key, const base::ValueMap& v) {
    base::Status st = vis_.OnObjectStart(2, shapewire::BaseType::AnyType);
    if (st) st = vis_.OnKeyRef("k");
    if (st) st = vis_.OnStringRef(key);
    if (st) st = vis_.OnKeyRef("v");
    if (st) st = it_->Fold(v);
    if (st) st = vis_.OnObjectFinished();
    if (!st) Reset();
    return st;
  }
  // Puts the key among the value's own fields: key a with {"n":1} becomes {"_key":"a","n":1}. A
  // field of the value that is itself called _key is left out, because LoadDataFile takes that
  // name for the key. The member count is passed as -1, unknown, since that field may be skipped.
  base::Status EncodeEntry(std::string_view key, const base::ValueMap& fields) {
    base::Status st = vis_.OnObjectStart(-1, shapewire::BaseType::AnyType);
    if (st) st = vis_.OnKeyRef("_key");
    if (st) st = vis_.OnStringRef(key);
    for (auto it = fields.begin(); st && it != fields.end(); ++it) {
      if (it->first == "_key") continue;
      st = vis_.OnKeyRef(it->first);
      if (st) st = it_->Fold(it->second);
    }
    if (st) st = vis_.OnObjectFinished();
    if (!st) Reset();
    return st;
  }

 private:
  // After a failure the writer's open containers are forgotten.
  void Reset() {
    // The visitor is rebuilt in the same storage, and the folder has to be made anew after it
    // because it works on that visitor.
    vis_.~Visitor();
    new (&vis_) shapewire::json::Visitor(sink_);
    vis_.SetEscapeHTML(false);
    auto it = nt::NewIterator(vis_);
    if (!it) base::Panic("memlog: building the JSON folder failed: " + it.error().Text());
    it_.emplace(std::move(*it));
  }
  // Declared in order of dependence: the visitor writes to the sink, the folder to the visitor.
  shapewire::StringSink sink_;
  shapewire::json::Visitor vis_;
  std::optional<nt::Iterator> it_;
};

// Parses one JSON document into *to.
template <class T>
base::Status ParseInto(std::string_view text, T* to) {
  auto u = nt::Unfolder::New({});
  if (!u) return base::Unexpected(u.error());
  if (auto st = (*u)->SetTarget(to); !st) return st;
  shapewire::json::Parser p(**u);
  auto st = p.Parse(text);
  (*u)->Reset();
  return st;
}

// Writes every byte. An interrupted call is retried at once, a resource
// momentarily unavailable after a back-off of at most 1 s in all; a write
// that makes no progress is an I/O error.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // The pauses double from 1 ms up to 64 ms and then stay at 100 ms. The time waited adds up over
  // the whole call and is not reset by progress.
  auto wait = std::chrono::milliseconds(1);
  std::chrono::milliseconds waited{0};
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = n == 0 ? EIO : errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waited < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(wait);
      waited += wait;
      wait = std::min(wait * 2, std::chrono::milliseconds(100));
      continue;
    }
    return base::Unexpected(platform::SysError("write", path, err));
  }
  return {};
}

// Opens a new temporary file with the final mode; a stale one goes first.
base::Result<int> CreateTemp(const std::string& path, mode_t mode) {
  // The O_EXCL open below refuses an existing name, so a leftover of an interrupted run would
  // otherwise block each later write.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(platform::SysError("remove", path, errno));
  }
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return base::Unexpected(platform::SysError("open", path, errno));
  return fd;
}

// Writes content to path through a temporary file that takes its place.
base::Status ReplaceFile(const std::string& path, const std::string& tmp, std::string_view content, mode_t mode) {
  auto fd = CreateTemp(tmp, mode);
  if (!fd) return base::Unexpected(fd.error());
  auto st = WriteAll(*fd, content, tmp);
  ::close(*fd);
  // The rotation is tried after a complete write, so a failed write leaves path as it was. Any
  // failure also removes the temporary file.
  if (st) st = keelson::common::file::SafeFileRotate(path, tmp, keelson::common::file::KeepOld::kNo);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// An fsync on a directory makes renames and removals in it durable. The result is a hint: the
// callers here go on without it.
bool TrySyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Opens an existing file for reading and writing and closes it again; an
// absent file is fine. Permissions stay as they are.
base::Status PathEnsurePermissions(const std::string& path) {
  // O_RDWR without O_CREAT tests both permissions without creating anything. O_NOFOLLOW makes a
  // symbolic link an error, and O_NONBLOCK keeps a FIFO from stalling the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::Unexpected(platform::SysError("open", path, errno));
  }
  ::close(fd);
  return {};
}

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The version written here must be the one CheckMeta accepts, or a new store could not be opened.
base::Status WriteMetaFile(const std::string& home, mode_t mode) {
  std::string out;
  JsonEncoder enc(&out);
  if (auto st = enc.Encode(StoreMeta{"1"}); !st) return st;
  return ReplaceFile(Join(home, "meta.json"), Join(home, "meta.json.new"), out, mode);
}

// Turns an absent file into an ENOENT error for callers that need the file. LoadLogFile, for which
// a missing log is normal, calls ReadRegularFile directly.
base::Result<std::string> ReadWhole(const std::string& path, std::size_t max) {
  auto r = keelson::common::file::ReadRegularFile(path, max);
  if (!r) return base::Unexpected(r.error());
  if (!*r) return base::Unexpected(platform::SysError("open", path, ENOENT));
  return std::move(**r);
}

base::Status CheckMeta(const std::string& home) {
  auto text = ReadWhole(Join(home, "meta.json"), kMaxMetaBytes);
  if (!text) return base::Unexpected(text.error());
  StoreMeta meta;
  if (auto st = ParseInto(*text, &meta); !st) {
    return base::Unexpected(base::Error("can not read store meta file", st.error()));
  }
  if (meta.version != "1") return base::Unexpected(base::Errorf("store version %v not supported", meta.version));
  return {};
}

// The directory holds nothing but, perhaps, a meta file that was never put
// in place: it is set up afresh.
base::Result<bool> IsFreshDir(const std::string& home) {
  DIR* d = ::opendir(home.c_str());
  if (d == nullptr) return base::Unexpected(platform::SysError("open", home, errno));
  bool fresh = true;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == ".." || n == "meta.json.new") continue;
    fresh = false;
    break;
  }
  ::closedir(d);
  return fresh;
}

// Expects an array of objects as EncodeEntry writes them, and moves _key out of the fields to
// become the table key. Elements that are no object or lack a string _key are skipped, and of two
// with the same key the later wins. Malformed content carries ErrCorruptStore as its reason, by
// which AccessStore tells it from a failed read.
base::Status LoadDataFile(const std::string& path, Table& table) {
  auto text = ReadWhole(path, kMaxReadBytes);
  if (!text) return base::Unexpected(text.error());
  base::Value doc;
  if (auto st = ParseInto(*text, &doc); !st) {
    return base::Unexpected(
        base::Error::WithReason(base::Sprintf("%v: %v", ErrCorruptStore(), st.error()), ErrCorruptStore()));
  }
  const base::ValueList* list = doc.IfList();
  if (list == nullptr) {
    return base::Unexpected(base::Error::WithReason(
        base::Sprintf("%v: %v", ErrCorruptStore(), "the data file holds no array"), ErrCorruptStore()));
  }
  for (const base::Value& v : *list) {
    const base::ValueMap* obj = v.IfMap();
    if (obj == nullptr) continue;
    auto k = obj->find("_key");
    if (k == obj->end() || !k->second.IsString()) continue;
    std::string key(k->second.AsString());
    base::ValueMap fields = *obj;
    fields.erase("_key");
    table.insert_or_assign(std::move(key), std::move(fields));
  }
  return {};
}

struct Replay {
  // Id of the last record applied, or the starting id when none was.
  std::uint64_t txid = 0;
  // Records applied, without those skipped as already contained in the data file.
  std::size_t count = 0;
  // Why the replay stopped early; empty after a clean end.
  std::optional<base::Error> err;
};

// Compares by signed distance, so the order survives a wrap of the counter. For 5 and 7 the
// difference is -2, hence true; for 2 and the largest 64-bit value it is 3, hence false, and 2
// counts as the later one.
bool IsTxIDLessEqual(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b) <= 0; }

// Applies the log records after txid, in order, up to the first bad one.
Replay LoadLogFile(const std::string& path, std::uint64_t txid, Table& table) {
  Replay r{txid, 0, std::nullopt};
  auto text = keelson::common::file::ReadRegularFile(path, kMaxReadBytes);
  if (!text || !*text) return r;  // nothing to replay
  std::string_view rest = **text;
  // Yields the next non-blank line. Each document must therefore stand on a line of its own, which
  // the compact encoder and the line feeds of LogOperation provide.
  const auto next_doc = [&rest]() -> std::optional<std::string_view> {
    while (true) {
      const std::size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(start);
      std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) end = rest.size();
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end);
      return line;
    }
  };
  while (true) {
    auto line = next_doc();
    if (!line || line->front() == ']' || line->front() == '}') return r;
    LogAction action;
    if (auto st = ParseInto(*line, &action); !st) {
      r.err = st.error();
      return r;
    }
    // A record is two lines, the action and its operation. A write cut short between them ends the
    // replay here, with the records before it kept.
    auto body = next_doc();
    if (!body) {
      r.err = base::Error("log record without its operation");
      return r;
    }
    OpSet set;
    OpRemove remove;
    if (action.op == "set") {
      if (auto st = ParseInto(*body, &set); !st) {
        r.err = st.error();
        return r;
      }
    } else if (action.op == "remove") {
      if (auto st = ParseInto(*body, &remove); !st) {
        r.err = st.error();
        return r;
      }
    } else {
      r.err = base::Errorf("unknown operation '%v' in log record %v", action.op, action.id);
      return r;
    }
    // With data file 7, log ids 5, 6 and 8 mean that 5 and 6 are skipped and 8 is applied. A 10
    // after that would be a gap: a change is missing, so nothing from there on may be applied.
    if (IsTxIDLessEqual(action.id, r.txid)) continue;  // already in the data file
    if (action.id != r.txid + 1) {
      r.err = ErrTxIDInvalid();
      return r;
    }
    r.txid = action.id;
    if (action.op == "set") {
      table.insert_or_assign(std::move(set.k), std::move(set.v));
    } else {
      table.erase(remove.k);
    }
    ++r.count;
  }
}

class Entry final : public ValueDecoder {
 public:
  // Refers to the table's value without copying it, so it is valid just for the callback during
  // which Each holds the lock.
  explicit Entry(const base::ValueMap& v) : v_(v) {}
  base::Status Decode(const To& to) const override { return to(v_); }

 private:
  const base::ValueMap& v_;
};

}  // namespace

// ---------------------------------------------------------------------------

base::Result<std::vector<DataFileInfo>> ListDataFiles(const std::string& home) {
  DIR* d = ::opendir(home.c_str());
  if (d == nullptr) return base::Unexpected(platform::SysError("open", home, errno));
  std::vector<DataFileInfo> out;
  std::optional<base::Error> err;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string_view stem = name.substr(0, name.size() - 5);
    std::uint64_t n = 0;
    const auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), n);
    // The whole stem must be a number: 12.json is a data file, while log.json, meta.json and
    // 12a.json are passed over.
    if (ec != std::errc() || p != stem.data() + stem.size()) continue;
    const std::string path = Join(home, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Fails the whole listing, because leaving out one file could make an older one look active.
      err = platform::SysError("lstat", path, errno);
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(DataFileInfo{path, n});
  }
  ::closedir(d);
  if (err) return base::Unexpected(*err);
  // Plain unsigned order: the highest number is the active file.
  std::sort(out.begin(), out.end(), [](const DataFileInfo& a, const DataFileInfo& b) { return a.txid < b.txid; });
  return out;
}

// ---------------------------------------------------------------------------

DiskStore::DiskStore(Params p)
    : log_(p.log.With("path", p.home)),
      pred_(std::move(p.checkpoint)),
      file_mode_(p.file_mode),
      buffer_size_(p.buffer_size == 0 ? kDefaultBufferSize : p.buffer_size),
      home_(std::move(p.home)),
      log_path_(Join(home_, "log.json")),
      next_txid_(p.txid + 1),
      log_entries_(p.log_entries),
      log_invalid_(p.log_invalid) {
  if (!pred_) pred_ = [](std::uint64_t n) { return n >= kCheckpointLogSize; };
  // The list is sorted by id, so the last file is the active one and the rest wait for
  // RemoveOldDataFiles.
  if (!p.data_files.empty()) {
    active_ = p.data_files.back();
    p.data_files.pop_back();
    old_files_ = std::move(p.data_files);
  }
}

base::Result<std::unique_ptr<DiskStore>> DiskStore::New(Params p) {
  std::unique_ptr<DiskStore> d(new DiskStore(std::move(p)));
  // Temporary files that an interrupted checkpoint or marker update may have left behind.
  for (const char* name : {"checkpoint.new", "active.dat.new"}) {
    const std::string path = Join(d->home_, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Unexpected(platform::SysError("remove", path, errno));
    }
  }
  (void)d->TryOpenLog();  // the next change opens it when this failed
  return d;
}

DiskStore::~DiskStore() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

// An invalid log takes no more records, so the next change has to be saved by writing out the full
// table, whatever the predicate says about the size.
bool DiskStore::MustCheckpoint() const { return log_invalid_ || pred_(log_file_size_); }

base::Status DiskStore::TryOpenLog() {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // Set when ClearLog could not empty the file itself; its old records are dropped here, before
  // the first new one.
  if (log_needs_truncate_) flags |= O_TRUNC;
  const int fd = ::open(log_path_.c_str(), flags, file_mode_);
  if (fd < 0) {
    auto err = platform::SysError("open", log_path_, errno);
    log_.Errorf("Failed to open file %v: %v", log_path_, err);
    return base::Unexpected(err);
  }
  // The seek gives the current size and also places later writes after the existing records, as
  // the file is not opened with O_APPEND.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    auto err = platform::SysError("seek", log_path_, errno);
    ::close(fd);
    return base::Unexpected(err);
  }
  if (log_needs_truncate_) {
    log_file_size_ = 0;
    log_entries_ = 0;
  } else {
    log_file_size_ = static_cast<std::uint64_t>(end);
  }
  log_needs_truncate_ = false;
  log_fd_ = fd;
  log_buf_.clear();
  log_buf_.reserve(buffer_size_);
  return {};
}

// Appends one record under next_txid_ and advances the id after the write has succeeded. Any
// failure marks the log invalid, since a torn record may now be at its end and the replay would
// not get past it; MustCheckpoint then sends the next change into a full data file.
base::Status DiskStore::LogOperation(const Op& op) {
  if (log_invalid_) return base::Unexpected(ErrLogInvalid());
  if (log_fd_ < 0) {
    if (auto st = TryOpenLog(); !st) {
      log_invalid_ = true;
      return st;
    }
  }
  log_buf_.clear();
  // The record is built completely in memory, so a value that can't be encoded leaves the file
  // untouched.
  JsonEncoder enc(&log_buf_);
  base::Status st = enc.Encode(LogAction{std::string(op.Name()), next_txid_});
  std::size_t json_bytes = log_buf_.size();
  if (st) {
    log_buf_.push_back('\n');
    const std::size_t before = log_buf_.size();
    st = op.kind == Op::Kind::kSet ? enc.EncodeSet(op.key, *op.value) : enc.Encode(OpRemove{op.key});
    json_bytes += log_buf_.size() - before;
    if (st) log_buf_.push_back('\n');
  }
  // The line feeds are not counted: the predicate sees the documents' bytes.
  log_file_size_ += json_bytes;
  if (st) st = WriteAll(log_fd_, log_buf_, log_path_);
  log_buf_.clear();
  if (!st) {
    log_invalid_ = true;
    return st;
  }
  ++log_entries_;
  ++next_txid_;
  return {};
}

// Writes the table as a JSON array, one entry to a line, and flushes the buffer whenever it
// reaches buffer_size_, so the text is not held in memory as a whole. After a failure the partial
// file stays; CreateTemp removes it at the next checkpoint, or New at the next start.
base::Result<std::string> DiskStore::WriteTmpCheckpoint(const Table& table) {
  const std::string path = Join(home_, "checkpoint.new");
  auto fd = CreateTemp(path, file_mode_);
  if (!fd) return base::Unexpected(fd.error());
  std::string buf;
  buf.reserve(buffer_size_ + 256);
  JsonEncoder enc(&buf);
  base::Status st;
  buf += "[\n";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) buf += ",\n";
    first = false;
    if (st = enc.EncodeEntry(key, value); !st) break;
    if (buf.size() >= buffer_size_) {
      if (st = WriteAll(*fd, buf, path); !st) break;
      buf.clear();
    }
  }
  if (st) {
    // An empty table gives an opening bracket, a line feed and the closing bracket, which loads as
    // an empty array.
    buf += first ? "]" : "\n]";
    st = WriteAll(*fd, buf, path);
  }
  ::close(*fd);
  if (!st) return base::Unexpected(st.error());
  return path;
}

// The data file takes the next id for itself. With next_txid_ at 8 the table goes to 8.json and
// the following log record gets 9, which is one above the file's id, as the replay demands.
base::Status DiskStore::WriteCheckpoint(const Table& table) {
  auto tmp = WriteTmpCheckpoint(table);
  if (!tmp) return base::Unexpected(tmp.error());
  const std::uint64_t txid = next_txid_;
  const std::string data_path = Join(home_, base::Sprintf("%v.json", txid));
  bool dir_synced = true;
  if (auto st = keelson::common::file::SafeFileRotate(data_path, *tmp, keelson::common::file::KeepOld::kNo); !st) {
    struct stat s {};
    // Whether the temporary file still exists tells if the rename took place before the failure.
    if (::lstat(tmp->c_str(), &s) == 0) {
      // Not renamed: the previous state stays as it was.
      ::unlink(tmp->c_str());
      return st;
    }
    // In place, but the directory may not be durable yet: the log keeps its
    // records (the replay skips those the new file holds).
    dir_synced = false;
  }
  // Comes after the new file is in place: emptying the log any earlier could lose the changes that
  // only it holds.
  if (dir_synced) ClearLog();
  ++next_txid_;
  if (!active_.path.empty()) old_files_.push_back(active_);
  active_ = DataFileInfo{data_path, txid};
  UpdateActiveMarker(data_path);
  RemoveOldDataFiles();
  TrySyncPath(home_);
  return {};
}

void DiskStore::ClearLog() {
  if (log_fd_ >= 0) {
    // Both calls are needed: after truncation alone the next write would land at the old offset
    // and leave a run of zero bytes in front of it.
    if (::ftruncate(log_fd_, 0) != 0 || ::lseek(log_fd_, 0, SEEK_SET) != 0) {
      ::close(log_fd_);
      log_fd_ = -1;
      log_buf_.clear();
      // The next change now becomes a checkpoint, whose ClearLog finds no open descriptor and
      // lifts the mark. The record after that reopens the file with O_TRUNC.
      log_invalid_ = true;
      log_needs_truncate_ = true;
    } else {
      log_invalid_ = false;
    }
  } else {
    log_needs_truncate_ = true;
    log_invalid_ = false;
  }
  log_file_size_ = 0;
  log_entries_ = 0;
}

// Records the path of the current data file in active.dat, by way of a temporary file. Failures
// are logged and not returned, because loading picks the data file by the highest number and does
// not read this marker.
void DiskStore::UpdateActiveMarker(const std::string& data_path) {
  const std::string tmp = Join(home_, "active.dat.new");
  const std::string link = Join(home_, "active.dat");
  const auto log = log_.With("temporary", tmp, "data_file", data_path, "link_file", link);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    log.Errorf("Failed to remove old temporary active.dat.tmp file: %v", platform::SysError("remove", tmp, errno));
    return;
  }
  auto fd = CreateTemp(tmp, 0600);
  base::Status st = fd ? WriteAll(*fd, data_path, tmp) : base::Status(base::Unexpected(fd.error()));
  if (fd) ::close(*fd);
  if (!st) {
    ::unlink(tmp.c_str());
    log.Errorf("Failed to write temporary pointer file: %v", st.error());
    return;
  }
  if (auto rot = keelson::common::file::SafeFileRotate(link, tmp, keelson::common::file::KeepOld::kNo); !rot) {
    ::unlink(tmp.c_str());
    log.Errorf("Failed to replace link file: %v", rot.error());
    return;
  }
  TrySyncPath(home_);
}

// Deletes from the oldest on and stops at the first failure, keeping the rest for the next
// checkpoint. If the second of three can't be removed, i is 1 and two remain listed. A file
// already gone counts as removed.
void DiskStore::RemoveOldDataFiles() {
  std::size_t i = 0;
  for (; i < old_files_.size(); ++i) {
    const std::string& path = old_files_[i].path;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log_.With("file", path).Errorf("Failed to delete old data file: %v", platform::SysError("remove", path, errno));
      break;
    }
  }
  old_files_.erase(old_files_.begin(), old_files_.begin() + static_cast<std::ptrdiff_t>(i));
}

// LogOperation writes without syncing, so this fsync is what makes the appended records durable.
// Closing again, or with no log open, succeeds at once.
base::Status DiskStore::Close() {
  if (log_fd_ < 0) return {};
  base::Status st;
  if (!log_buf_.empty()) st = WriteAll(log_fd_, log_buf_, log_path_);
  if (st && ::fsync(log_fd_) != 0) st = base::Unexpected(platform::SysError("fsync", log_path_, errno));
  ::close(log_fd_);
  log_fd_ = -1;
  log_buf_.clear();
  return st;
}

// ---------------------------------------------------------------------------

base::Status Store::Close() {
  std::unique_lock lock(mu_);
  table_.clear();
  return disk_->Close();
}

base::Status Store::Each(const EachFn& fn) {
  // Held in shared mode while fn runs, so fn must not call Set, Remove, Checkpoint or Close on
  // this store: they wait for the exclusive lock and would never get it.
  std::shared_lock lock(mu_);
  for (const auto& [key, value] : table_) {
    Entry e(value);
    auto r = fn(key, e);
    if (!r) return base::Unexpected(r.error());
    if (!*r) break;
  }
  return {};
}

base::Status Store::Get(std::string_view key, const To& to) {
  std::shared_lock lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return base::Unexpected(ErrKeyUnknown());
  // The target is filled under the shared lock, straight from the table's value.
  return to(it->second);
}

base::Result<bool> Store::Has(std::string_view key) {
  std::shared_lock lock(mu_);
  return table_.find(key) != table_.end();
}

base::Status Store::Set(std::string_view key, const From& from) {
  base::ValueMap value;
  // Converted before the lock is taken: a failed conversion leaves the table unchanged, and a slow
  // one holds up nobody.
  if (auto st = from(&value); !st) return st;
  std::unique_lock lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) {
    it = table_.emplace(std::string(key), std::move(value)).first;
  } else {
    it->second = std::move(value);
  }
  // The Op points into the table, which is valid because the exclusive lock is held until the
  // record is written. If that write fails, the caller gets the error but the table keeps the new
  // value, and a later checkpoint includes it.
  return LogOperation(Op{Op::Kind::kSet, it->first, &it->second});
}

// An unknown key is no error and is logged all the same; replaying such a record erases nothing.
base::Status Store::Remove(std::string_view key) {
  std::unique_lock lock(mu_);
  if (auto it = table_.find(key); it != table_.end()) table_.erase(it);
  return LogOperation(Op{Op::Kind::kRemove, std::string(key), nullptr});
}

base::Status Store::Checkpoint() {
  std::unique_lock lock(mu_);
  return disk_->WriteCheckpoint(table_);
}

// Callers must have changed table_ already: when a checkpoint is due, the table written out
// contains the change and no record is made for it.
base::Status Store::LogOperation(const Op& op) {
  if (disk_->MustCheckpoint()) {
    auto st = disk_->WriteCheckpoint(table_);
    // The change is still offered to the log, which refuses it if it is invalid; the caller learns
    // of the failed checkpoint either way.
    if (!st) {
      (void)disk_->LogOperation(op);
      return st;
    }
    return {};
  }
  return disk_->LogOperation(op);
}

// ---------------------------------------------------------------------------

base::Result<std::shared_ptr<Registry>> Registry::New(keelson::logp::Logger log, Settings settings) {
  if (settings.FileMode == 0) settings.FileMode = kDefaultFileMode;
  if (settings.BufferSize == 0) settings.BufferSize = kDefaultBufferSize;
  if (!settings.Checkpoint) settings.Checkpoint = [](std::uint64_t n) { return n >= kCheckpointLogSize; };
  std::error_code ec;
  // Made absolute once, so a later change of the working directory does not move the stores.
  // Trailing slashes go because Join adds its own.
  auto abs = std::filesystem::absolute(settings.Root, ec);
  if (ec) return base::Unexpected(base::Errorf("%v: %v", settings.Root, ec.message()));
  settings.Root = abs.lexically_normal().string();
  while (settings.Root.size() > 1 && settings.Root.back() == '/') settings.Root.pop_back();
  return std::shared_ptr<Registry>(new Registry(std::move(log), std::move(settings)));
}

// Bars further access; stores already handed out stay open and are closed by their holders.
base::Status Registry::Close() {
  std::lock_guard lock(mu_);
  active_ = false;
  return {};
}

base::Result<std::shared_ptr<backend::Store>> Registry::Access(std::string_view name) {
  auto s = AccessStore(name);
  if (!s) return base::Unexpected(s.error());
  return std::shared_ptr<backend::Store>(std::move(*s));
}

// Prepares the directory, checks it, loads the data file and replays the log, in that order. It
// builds a new Store on each call and remembers none, and holds the registry's lock throughout, so
// stores are opened one at a time.
base::Result<std::shared_ptr<Store>> Registry::AccessStore(std::string_view name) {
  std::lock_guard lock(mu_);
  if (!active_) return base::Unexpected(ErrRegClosed());
  const auto log = log_.With("store", std::string(name));
  const std::string home = Join(settings_.Root, name);
  const mode_t mode = settings_.FileMode;

  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Unexpected(platform::SysError("stat", home, errno));
    // The meta file is written right after the directory is made. If the process ends in between,
    // the next access finds a fresh directory and completes the set-up below.
    if (auto made = platform::MakeDirs(home, kDirMode); !made) return base::Unexpected(made.error());
    if (auto w = WriteMetaFile(home, mode); !w) return base::Unexpected(w.error());
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Unexpected(base::Errorf("'%v' is not a directory", home));
  } else {
    auto fresh = IsFreshDir(home);
    if (!fresh) return base::Unexpected(fresh.error());
    if (*fresh) {
      // A set-up cut short leaves the directory without entries.
      if (auto w = WriteMetaFile(home, mode); !w) return base::Unexpected(w.error());
    } else if (auto p = PathEnsurePermissions(Join(home, "meta.json")); !p) {
      return base::Unexpected(base::Error("failed to update meta file permissions", p.error()));
    }
  }

  if (!settings_.IgnoreVersionCheck) {
    if (auto m = CheckMeta(home); !m) return base::Unexpected(m.error());
  }
  // Files that can't be opened for reading and writing are reported from here on, before anything
  // is loaded, and not at the first change.
  if (auto p = PathEnsurePermissions(Join(home, "active.dat")); !p) {
    return base::Unexpected(base::Error("failed to update active file permissions", p.error()));
  }
  auto files = ListDataFiles(home);
  if (!files) return base::Unexpected(files.error());
  for (const DataFileInfo& f : *files) {
    if (auto p = PathEnsurePermissions(f.path); !p) {
      return base::Unexpected(base::Error("failed to update data file permissions", p.error()));
    }
  }
  if (auto p = PathEnsurePermissions(Join(home, "log.json")); !p) {
    return base::Unexpected(base::Error("failed to update log file permissions", p.error()));
  }

  Table table;
  std::uint64_t txid = 0;
  if (!files->empty()) {
    const DataFileInfo& active = files->back();
    // Taken from the file's name, so it holds even if the content turns out corrupt and the log
    // still replays from the right id.
    txid = active.txid;
    auto loaded = LoadDataFile(active.path, table);
    if (loaded) {
      keelson::logp::Info("Loading data file of '%v' succeeded. Active transaction id=%v", home, txid);
    } else if (loaded.error().Is(ErrCorruptStore())) {
      table.clear();
      // With this ending ListDataFiles passes the file over from now on. The list in hand still
      // names the old path, which is harmless because RemoveOldDataFiles accepts a missing file.
      const std::string aside = active.path + ".corrupted";
      if (::rename(active.path.c_str(), aside.c_str()) != 0) {
        keelson::logp::Debug("memlog", "Failed to backup corrupt data file '%s': %+v", active.path,
                             platform::SysError("rename", active.path, errno));
      }
      keelson::logp::Warn(
          "Data file is corrupt. It has been renamed to %s. Attempting to restore partial state from log file.",
          aside);
    } else {
      // A failed read says nothing about the content, so the file is not set aside and the store
      // does not open.
      return base::Unexpected(loaded.error());
    }
  }

  Replay replay = LoadLogFile(Join(home, "log.json"), txid, table);
  keelson::logp::Info("Finished loading transaction log file for '%v'. Active transaction id=%v", home, replay.txid);
  if (replay.err) {
    keelson::logp::Warn(
        "Incomplete or corrupted log file in %v. Continue with last known complete and consistent state. Reason: %v",
        home, *replay.err);
  }

  // A replay that ended in an error starts the store with its log invalid. The first change then
  // writes a full data file; a record appended behind the bad one would be out of reach of the
  // next replay.
  auto disk = DiskStore::New(DiskStore::Params{
      .log = log,
      .home = home,
      .data_files = std::move(*files),
      .txid = replay.txid,
      .file_mode = mode,
      .log_entries = replay.count,
      .log_invalid = replay.err.has_value(),
      .buffer_size = settings_.BufferSize,
      .checkpoint = settings_.Checkpoint,
  });
  if (!disk) return base::Unexpected(disk.error());
  return std::make_shared<Store>(std::move(*disk), std::move(table));
}

}  // namespace keelson::statestore::backend::memlog
