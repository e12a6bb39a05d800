/*
 * Reads one source from opening to its final state. NewHarvester prepares the object, Setup opens
 * the source and builds the reader chain, and Run pulls messages from that chain, turns them into
 * events and sends them on, singly or in batches. Setup must succeed before Run. The offset in
 * state_ advances as events are taken or skipped lines are passed, so a later harvester can resume
 * from it. Stopping, by Stop, the close timeout or the end of Run, goes through closeDone, while
 * cleanup or release gives the resources back.
 */
#include "marram/input/log/harvester.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/arena.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "keelson/common/file/handle.h"
#include "keelson/common/procs.h"
#include "keelson/logp/logp.h"
#include "keelson/prom/metrics.h"
#include "keelson/reader/debug/debug.h"
#include "keelson/reader/filter/filter.h"
#include "keelson/reader/multiline/multiline.h"
#include "keelson/reader/readfile/limit_reader.h"
#include "keelson/reader/readfile/line_position_reader.h"
#include "keelson/reader/readfile/line_reader.h"
#include "keelson/reader/readjson/docker_json.h"
#include "keelson/reader/readjson/readjson.h"
#include "platform/syserror.h"
#include "platform/thread.h"

namespace marram::input::log {

namespace rd = keelson::reader;
namespace logp = keelson::logp;
using keelson::common::MapStr;

namespace {

// Run moves these keys out of the metadata when meta_container is set; prepareMeta can then put
// the requested ones back.
constexpr std::string_view kContainerKeys[] = {"container_image", "container_name", "pod_uid", "pod_name",
                                               "pod_namespace"};

bool ContainerOutType(std::string_view t) { return t == "KAFKA" || t == "ZEPH" || t == "KRO"; }

// How long a stopped harvester's last state may wait for room in the queue.
constexpr auto kLastStateWait = std::chrono::seconds(1);

const base::Key kRaw("@raw");

// A plain line's fields: only its text, the map filled in the block it
// stays in.
MapStr plainFields(std::string_view text) {
  auto m = base::ValueMap::ShareEmpty(1);
  m.Mutable().EmplaceBack(kRaw, base::Value(text));
  return MapStr(std::move(m));
}

// Counts lines the filter dropped; they are logged only at debug level.
keelson::monitoring::Int& FilteredLines() {
  static const auto c = keelson::monitoring::NewInt(
      keelson::monitoring::Default().GetOrNewRegistry("skerry.harvester").get(), "filtered_lines");
  return *c;
}

}  // namespace

// Writes a type prefix and nine permission letters, reading the bits from the owner's read bit
// down. A regular file with mode 0644 gives "-rw-r--r--", and a directory with 0755 gives
// "drwxr-xr-x".
std::string FileModeString(mode_t mode) {
  std::string out;
  if (S_ISDIR(mode)) {
    out += 'd';
  } else if (S_ISLNK(mode)) {
    out += 'L';
  } else if (S_ISFIFO(mode)) {
    out += 'p';
  } else if (S_ISSOCK(mode)) {
    out += 'S';
  } else if (S_ISCHR(mode)) {
    out += "Dc";
  } else if (S_ISBLK(mode)) {
    out += 'D';
  } else {
    out += '-';
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

// Opens nothing yet; it fails only when no id can be made or the encoding name is unknown. The
// states table is kept as a bare pointer, so it must outlive the harvester.
base::Result<std::shared_ptr<Harvester>> NewHarvester(std::string taskID, const config& cfg, file::State state,
                                                      file::States* states, PublishState publishState,
                                                      OutletFactory outletFactory) {
  std::shared_ptr<Harvester> h(new Harvester());
  auto id = keelson::common::UUID::NewV4();
  if (!id) return base::Unexpected(id.error());
  h->id_ = *id;
  h->tlog_ = logp::TaskLog(taskID);
  h->debug_ = logp::TaskLog(taskID, "harvester");
  h->taskID_ = std::move(taskID);
  h->config_ = cfg;
  h->state_ = std::move(state);
  h->states_ = states;
  h->publishState_ = std::move(publishState);
  h->outletFactory_ = std::move(outletFactory);
  auto enc = rd::readfile::encoding::FindEncoding(cfg.Encoding);
  if (!enc) return base::Unexpected(base::Errorf("unknown encoding('%v')", cfg.Encoding));
  h->encodingFactory_ = std::move(*enc);
  if (cfg.CleanInactive > Duration{0}) h->state_.TTL = cfg.CleanInactive;
  return h;
}

// The timer callbacks capture this, so both timers are cancelled before the members go. A
// harvester that was set up but never ran still has its source to give back, which release does.
Harvester::~Harvester() {
  closeDone();
  cancelTimers();
  if (!running_) release();
  closeReaders();
}

// Wakes whatever the run may be waiting in: the done signal, the reader and the outlet. The first
// caller does the work and later ones return at once, so Stop, the timeout and Run's own cleanup
// may all call it. The closing happens outside closeMu_, which covers only the flag, the outlet
// pointer and the timer ids.
void Harvester::closeDone() {
  std::shared_ptr<channel::Outleter> outlet;
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    outlet = runOutlet_;
    // timer_ is set once Run has begun. From this moment cleanup has one second to hand over the
    // last state before its wait is cancelled.
    if (timer_) {
      lastStateTimer_ = timer_->At(keelson::common::fiber::Clock::now() + kLastStateWait,
                                   [this] { lastStateCancel_.request_stop(); });
    }
  }
  done_.Close();
  if (log_) log_->Close();
  if (reverse_) reverse_->Close();
  if (outlet) static_cast<void>(outlet->Close());
}

// The ids are taken under closeMu_ but cancelled after it is released, because the timeout
// callback takes the same mutex in closeDone. Exchanging them for empty ids makes a second call do
// nothing.
void Harvester::cancelTimers() {
  keelson::common::fiber::Timer::Id ids[2];
  {
    std::lock_guard lock(closeMu_);
    ids[0] = std::exchange(closeTimer_, {});
    ids[1] = std::exchange(lastStateTimer_, {});
  }
  for (const auto id : ids) {
    if (id) timer_->Cancel(id);
  }
}

void Harvester::gauge(std::string_view name, int delta) const {
  auto& g = keelson::prom::HarvesterStatGauge().With({{"task_id", taskID_}, {"name", std::string(name)}});
  g.Add(delta);
}

// ---- set-up ----

base::Status Harvester::Setup() {
  base::Status st;
  const std::string& type = config_.Forwarder.Type;
  if (type == "log" || type == "docker" || type == "container") {
    st = openFile();
  } else if (type == "stdin") {
    source_ = std::make_unique<Pipe>(keelson::common::file::File(STDIN_FILENO, "/dev/stdin"));
    auto enc = encodingFactory_(source_->Bytes());
    if (enc) {
      encoding_ = *enc;
    } else {
      st = base::Unexpected(enc.error());
    }
  } else {
    st = base::Unexpected(base::Errorf("Invalid harvester type: %+v", type));
  }
  // Opening, identity and encoding failures all leave through here with source_ empty or without a
  // reader chain, so Run must not follow.
  if (!st) return base::Unexpected(base::Errorf("Harvester setup failed. Unexpected file opening error: %s", st.error()));

  // Undoes the opening when the chain cannot be built: readers first, since they read from the
  // source, then the source and its count. Resetting source_ keeps release from lowering the
  // open-file count a second time.
  if (auto chain = newLogFileReader(); !chain) {
    closeReaders();
    if (source_) {
      static_cast<void>(source_->Close());
      if (source_->HasState()) {
        metrics().harvesterOpenFiles->Dec();
        gauge("open_files", -1);
      }
      source_.reset();
    }
    return base::Unexpected(
        base::Errorf("Harvester setup failed. Unexpected encoding line reader error: %s", chain.error()));
  }
  debug_.Debugf("Harvester setup successful. Line terminator: %d",
              static_cast<int>(config_.LineTerminator.value));
  return {};
}

// The file is counted as soon as it is open, so a failed validation must close it and take the
// count back. source_ is set only after validation has passed.
base::Status Harvester::openFile() {
  auto f = keelson::common::file::ReadOpen(state_.Source);
  if (!f) return base::Unexpected(base::Errorf("Failed opening %s: %s", state_.Source, f.error()));
  metrics().harvesterOpenFiles->Inc();
  gauge("open_files", 1);
  auto src = std::make_unique<File>(std::move(*f));
  if (auto st = validateFile(*src); !st) {
    static_cast<void>(src->Close());
    metrics().harvesterOpenFiles->Dec();
    gauge("open_files", -1);
    return st;
  }
  source_ = std::move(src);
  return {};
}

base::Status Harvester::validateFile(File& f) {
  auto info = f.Stat();
  if (!info) return base::Unexpected(base::Errorf("Failed getting stats for file %s: %s", state_.Source, info.error()));
  if (!S_ISREG(info->st_mode)) {
    return base::Unexpected(
        base::Errorf("Tried to open non regular file: %q %s", FileModeString(info->st_mode), f.Name()));
  }
  // The identity recorded with the state comes from its file information when present, otherwise
  // from the stored FileStateOS.
  const keelson::common::file::StateOS want =
      state_.FileInfo ? keelson::common::file::GetOSState(state_.FileInfo->stat) : state_.FileStateOS;
  // The path may name another file by now. Reading on would apply the old file's offset to
  // different content, so set-up fails instead.
  if (!keelson::common::file::GetOSState(*info).IsSame(want)) {
    return base::Unexpected(base::Error(
        "file info is not identical with opened file. Aborting harvesting and retrying file later again"));
  }
  auto enc = encodingFactory_(f.Bytes());
  if (!enc) {
    // A file still too short for its encoding to be determined is an expected case and is logged
    // as information, but set-up fails for it all the same.
    if (enc.error().Text() == "transform: short source buffer") {
      tlog_.Infof("Initialising encoding for '%v' failed due to file being too short", f.Name());
    } else {
      tlog_.Errorf("Initialising encoding for '%v' failed: %v", f.Name(), enc.error());
    }
    return base::Unexpected(enc.error());
  }
  encoding_ = *enc;
  base::Result<std::int64_t> pos;
  if (state_.Offset > 0) {
    debug_.Debugf("Set previous offset for file: %s. Offset: %d ", state_.Source, state_.Offset);
    pos = f.Seek(state_.Offset, base::Whence::kStart);
  } else {
    debug_.Debugf("Setting offset for file based on seek: %s", state_.Source);
    // The encoding factory was given the file's bytes and may have read some of them. Seeking by 0
    // from the current position keeps its place and reports it, so the state starts at the true
    // offset.
    pos = f.Seek(0, base::Whence::kCurrent);
  }
  if (!pos) return base::Unexpected(pos.error());
  debug_.Debugf("Setting offset for file: %s. Offset: %d ", state_.Source, *pos);
  state_.Offset = *pos;
  return {};
}

// Builds the chain from the inside out, each stage taking over the one before: lines, decoding,
// newline stripping, container unwrapping, multiline, JSON, filter, limit. The order matters,
// because each stage sees only what the previous one produced. Object mode uses a short chain of
// its own and returns early.
base::Status Harvester::newLogFileReader() {
  const LogConfig& lc = config_.LogSettings;
  rd::readfile::Config lineCfg;
  lineCfg.Codec = encoding_;
  lineCfg.BufferSize = config_.BufferSize;
  lineCfg.Terminator = config_.LineTerminator.value;
  lineCfg.MaxBytes = config_.MaxBytes;

  if (objectMode()) {
    auto rev = NewReverseReader(*source_, lc, sleeper_);
    if (!rev) return base::Unexpected(rev.error());
    reverse_ = std::move(*rev);
    auto lp = rd::readfile::NewLinePositionReader(*reverse_, lineCfg);
    if (!lp) return base::Unexpected(lp.error());
    reader_ = std::shared_ptr<rd::Reader>(std::move(*lp));
    // A pattern that does not compile does not fail set-up. onObjectMessage checks it and reports
    // the error for each message.
    if (!config_.DateFormatRegex.empty()) dateRegex_.emplace(config_.DateFormatRegex, RE2::Quiet);
    return {};
  }

  auto l = NewLog(*source_, lc, sleeper_);
  if (!l) return base::Unexpected(l.error());
  log_ = std::move(*l);
  base::ByteSource& bytes = rd::debug::AppendReaders(*log_, nullCheck_);
  auto lines = rd::readfile::NewLineReader(bytes, lineCfg);
  if (!lines) return base::Unexpected(lines.error());
  std::shared_ptr<rd::Reader> r = rd::readfile::NewEncodeReader(std::move(*lines));
  r = rd::readfile::NewStripNewline(std::move(r), config_.LineTerminator.value);
  const bool multiline = !config_.Multiline.Pattern.Empty();
  // Container lines are unwrapped before joining, so that multiline sees
  // the logged text and not the container's framing.
  if (config_.DockerJSON) {
    const auto& d = *config_.DockerJSON;
    r = std::make_shared<rd::readjson::DockerJSONReader>(std::move(r), d.Stream, d.Partial, d.Format, d.CRIFlags,
                                                          config_.MaxBytes);
    // Text unwrapped from a container line can end in a newline of its own, which the earlier
    // stripping could not see inside the framing. It is removed before lines are joined.
    if (multiline) r = rd::readfile::NewStripNewline(std::move(r), rd::readfile::LineTerminator::AutoLineTerminator);
  }
  if (multiline) {
    auto m = rd::multiline::New(std::move(r), "\n", config_.MaxBytes, config_.Multiline);
    if (!m) return base::Unexpected(m.error());
    r = std::move(*m);
  }
  // After joining, so that a JSON document spread over several lines is decoded as one message.
  if (config_.JSON) {
    auto j = rd::readjson::JSONReader::New(std::move(r), *config_.JSON);
    if (!j) return base::Unexpected(j.error());
    r = std::move(*j);
  }
  // After JSON decoding, so the filter receives the decoded message.
  if (config_.Filter) {
    auto f = rd::filter::NewFilterReader(std::move(r), *config_.Filter);
    if (!f) return base::Unexpected(f.error());
    r = std::move(*f);
  }
  reader_ = rd::readfile::NewLimitReader(std::move(r), config_.MaxBytes);
  return {};
}

// Builds each stage only to learn whether its settings are accepted, then discards it. The stages
// get a null input here, so their New functions must not read from it.
base::Status checkReaderSettings(const config& cfg) {
  // The multiline stage's settings are checked when they are read.
  if (cfg.JSON) {
    if (auto j = rd::readjson::JSONReader::New(nullptr, *cfg.JSON); !j) return base::Unexpected(j.error());
  }
  if (cfg.Filter) {
    if (auto f = rd::filter::NewFilterReader(nullptr, *cfg.Filter); !f) return base::Unexpected(f.error());
  }
  return {};
}

// ---- run ----

file::State Harvester::getState() const {
  // Without a source that keeps state the result is an empty state. Otherwise it is a copy, which
  // sendObject can change without touching state_.
  if (!source_ || !source_->HasState()) return file::State{};
  file::State s = state_;
  if (s.FileInfo) s.FileStateOS = keelson::common::file::GetOSState(s.FileInfo->stat);
  return s;
}

// An empty include list admits every line. Exclusion is tested last and wins: with include "^ERR"
// and exclude "test", the line "ERR test" is dropped.
bool Harvester::shouldExportLine(std::string_view line) const {
  if (!config_.IncludeLines.empty()) {
    bool any = false;
    for (const auto& m : config_.IncludeLines) {
      if (m.matcher.MatchString(line)) {
        any = true;
        break;
      }
    }
    if (!any) {
      debug_.Debugf("Drop line as it does not match any of the include patterns %s", line);
      return false;
    }
  }
  for (const auto& m : config_.ExcludeLines) {
    if (m.matcher.MatchString(line)) {
      debug_.Debugf("Drop line as it does match one of the exclude patterns%s", line);
      return false;
    }
  }
  return true;
}

// Builds the metadata that the line events of this run share. It must follow the step in Run that
// fills kept_, since the requested container values are read from there.
void Harvester::prepareMeta() {
  if (meta_.IsNull()) meta_ = MapStr();
  if (ContainerOutType(config_.LogSettings.OutType) && config_.MetaContainer) {
    for (const auto& name : *config_.MetaContainer) {
      // A requested name that is not in kept_ still gets an entry, holding empty text.
      auto v = kept_.IsNull() ? base::Result<base::Value>(base::Unexpected(base::Error("none"))) : kept_.GetValue(name);
      meta_.Map().insert_or_assign(name, v ? *v : base::Value(std::string()));
    }
  }
  base::ValueMap fileMeta;
  fileMeta.insert_or_assign("file_path", base::Value(state_.Source));
  // Copied after file_path, so a metadata entry of that name replaces the path set above.
  for (const auto& [k, v] : meta_) fileMeta.insert_or_assign(k, v);
  runMeta_ = MapStr{{"meta_tags", base::Value(std::move(fileMeta))}};
}

util::Data Harvester::onMessage(rd::Message& msg) {
  const std::string_view text = msg.content.str();
  util::Data data;
  data.Event.timestamp = msg.ts;
  data.Event.text_only = config_.LogSettings.TextOnly;
  // A dropped or empty line still returns an event, without fields. Run attaches the offset and
  // sends it, so the recorded position moves past the line.
  if (msg.IsEmpty() || !shouldExportLine(text)) return data;

  // The events of a run share its file meta; a write through one of them
  // (a line's own "@metadata") copies it first.
  data.Event.meta = runMeta_;
  data.Event.meta_shared = true;
  // A plain line: the merge below would only store the text.
  data.Event.fields = msg.fields.IsNull() && !text.empty() ? plainFields(text) : MapStr();
  MapStr& fields = data.Event.fields;
  if (!msg.fields.IsNull()) {
    for (const auto& [k, v] : msg.fields) fields.Map().insert_or_assign(k, v);
    MapStr jsonFields(nullptr);
    // Only a map under "json" counts as decoded JSON; another kind of value there stays an
    // ordinary field.
    if (auto j = fields.Map().find(std::string_view("json")); j != fields.Map().end() && j->second.IsMap()) {
      jsonFields = MapStr(j->second.MapHandle());
    }
    // With neither decoded JSON nor text there is nothing to merge, and the event keeps just the
    // message's own fields.
    if (!jsonFields.IsNull() || !text.empty()) {
      rd::readjson::MergeJSONFields(data.Event, jsonFields, text, config_.JSON ? &*config_.JSON : nullptr);
    }
  }
  // Done after the merge, so metadata replaces a field of the same name that came from the line.
  if (config_.LogSettings.MetaToFields) {
    for (const auto& [k, v] : meta_) fields.Map().insert_or_assign(k, v);
  }

  msg.AddTimeline("harvesterRun");
  if (!msg.meta.IsNull()) {
    if (auto tl = msg.meta.GetValue("timeline")) static_cast<void>(data.Event.PutValue("@metadata.timeline", *tl));
  }
  return data;
}

// Describes a byte range of the file instead of carrying its text. msg.offset is the absolute end
// of the range: with the state at 1000 and msg.offset 5096, the event gets offset 1000 and length
// 4096. The caller's copy s is moved to the new end.
util::Data Harvester::onObjectMessage(const rd::Message& msg, file::State& s) {
  const std::int64_t start = s.Offset;
  s.Offset = msg.offset;
  util::Data data;
  data.Event.timestamp = msg.ts;
  data.Event.text_only = config_.LogSettings.TextOnly;

  // The event gets a handle of its own; when the path names another file by
  // now, the harvester's own handle goes instead and reading ends here.
  std::shared_ptr<const keelson::common::file::FileHandle> handle;
  {
    std::optional<base::Error> err;
    // Non-blocking, so that a FIFO put in the file's place holds up nothing;
    // it fails the identity check below.
    const int fd = ::open(s.Source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      err = base::Errorf("the file has been removed, %s", s.Source);
    } else {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        err = platform::SysError("stat", s.Source, errno);
      } else if (!keelson::common::file::GetOSState(st).IsSame(s.FileStateOS)) {
        err = base::Errorf("the file has been rotated, %s", s.Source);
      }
      if (err) {
        ::close(fd);
      } else {
        // The handle takes over fd, so this function must not close it from here on.
        handle = std::make_shared<keelson::common::file::FileHandle>(fd, s.Source);
      }
    }
    if (err) {
      tlog_.Errorf("get file handle failed, %v", *err);
      // A duplicate, so the event and the harvester each close their own.
      handle = std::make_shared<keelson::common::file::FileHandle>(::fcntl(source_->Fd(), F_DUPFD_CLOEXEC, 0),
                                                                    source_->Name());
      // sendObject sees this flag after the event has been sent and ends the run.
      s.SourceUsed = true;
    }
  }
  data.Event.meta = MapStr{{"file", base::Value(std::shared_ptr<const base::Object>(handle))},
                           {"path", base::Value(s.Source)},
                           {"offset", base::Value(start)},
                           {"length", base::Value(s.Offset - start)}};
  data.Event.fields = MapStr{{"out_type", base::Value(config_.LogSettings.OutType)}};

  // Tries to take the event's time from the date in the path. Each failure is only logged, and the
  // event keeps the message's own time.
  if (!config_.DateFormatRegex.empty()) {
    if (!dateRegex_ || !dateRegex_->ok()) {
      tlog_.Errorf("DateFormatRegex compile filed: %+v",
                dateRegex_ ? base::Sprintf("error parsing regexp: %s", dateRegex_->error()) : std::string());
      return data;
    }
    // One more than the capture groups, because the first entry receives the whole match.
    const int groups = dateRegex_->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
    if (!dateRegex_->Match(s.Source, 0, s.Source.size(), RE2::UNANCHORED, sub.data(), groups)) {
      tlog_.Errorf("can not find date from source: %s using %s", s.Source, config_.DateFormatRegex);
      return data;
    }
    std::string layout = config_.DateLayout;
    // An explicit layout wins over a named format. An unknown name leaves the layout empty, which
    // then fails to parse for a match that has any text.
    if (layout.empty()) {
      const auto& lm = layoutMap();
      if (auto it = lm.find(config_.DateFormat); it != lm.end()) layout = it->second;
    }
    // Parses the whole match, not a group. With the pattern "[0-9]{8}" and layout "yyyyMMdd", the
    // path "/logs/app-20240305.log" gives midnight UTC on 2024-03-05.
    auto ts = ParseDateLayout(layout, std::string_view(sub[0].data(), sub[0].size()));
    if (ts) {
      data.Event.timestamp = *ts;
    } else {
      std::vector<std::string> texts;
      // A group that took no part in the match has a null pointer, which must not be used to build
      // a string.
      for (const auto& p : sub) texts.emplace_back(p.data() ? std::string(p.data(), p.size()) : std::string());
      tlog_.Errorf("DateFormat parse failed: %v, %+v", texts, ts.error());
    }
  }
  return data;
}

// Used for object events, which bypass the batch. The table is updated before sending, and that
// update stands even if the send fails.
bool Harvester::sendEvent(harvester::Forwarder& forwarder, util::Data data) {
  if (source_->HasState()) states_->Update(data.GetState());
  return forwarder.Send(std::move(data)).has_value();
}

namespace {

// Rooms for batches that harvesters gave back, kept by their thread: the
// harvesters sharing a thread hand their batches over before they yield or
// wait, so a few rooms serve them all.
struct batchRoom {
  // Runs parallel to offsets: entry i of one belongs to entry i of the other, so the two are
  // swapped and cleared together.
  std::vector<util::Data> events;
  std::vector<std::int64_t> offsets;
};
// Bounds the memory each thread keeps; a batch given back beyond this number is freed.
constexpr std::size_t kSpareRooms = 4;
thread_local std::vector<batchRoom> t_spareRooms;

}  // namespace

// Queues one event and sends the batch once it is full. A true result therefore may mean only that
// the event is queued; a failure can surface at a later call. With a batch size of 1 each event
// goes out at once.
bool Harvester::sendEvent(util::Data data, std::int64_t offset, base::Timestamp ts) {
  if (pending_.capacity() < batch_) {
    // A spare room is taken only if it already holds a full batch, so filling it never
    // reallocates.
    if (batch_ > 1 && !t_spareRooms.empty() && t_spareRooms.back().events.capacity() >= batch_) {
      pending_.swap(t_spareRooms.back().events);
      pendingOffsets_.swap(t_spareRooms.back().offsets);
      t_spareRooms.pop_back();
    } else {
      pending_.reserve(batch_);
      pendingOffsets_.reserve(batch_);
    }
  }
  pending_.push_back(std::move(data));
  pendingOffsets_.push_back(offset);
  pendingTs_ = ts;
  if (pending_.size() < batch_) return true;
  return flushPending();
}

// Sends what is queued and moves state_ past the items taken. With nothing queued, or outside Run,
// it only reports whether an earlier send failed.
bool Harvester::flushPending() {
  if (pending_.empty() || forwarder_ == nullptr) return !sendFailed_;
  const std::size_t n = pending_.size();
  // The table first, as each line's own update would have done.
  if (source_->HasState()) states_->UpdateOffset(state_, pendingOffsets_.back(), pendingTs_);
  // The count covers items from the front of the batch, so the last taken item is at taken - 1.
  const std::size_t taken = forwarder_->SendAll(pending_);
  // All taken: lines passed over after the last item count as read too.
  if (taken == n) {
    state_.Offset = readOffset_;
  } else if (taken > 0) {
    // With queued offsets 100, 200 and 300 and two items taken, the state stops at 200, and the
    // third line can be read again later.
    state_.Offset = pendingOffsets_[taken - 1];
  }
  pending_.clear();
  pendingOffsets_.clear();
  // A short batch means the harvester is yielding, waiting or ending, so its room goes back to the
  // thread. A full batch keeps the room for the lines that follow.
  if (n < batch_) releaseRoom();
  // Stays set for the rest of the run, so a caller that ignores this result still ends at the
  // check in Run's loop.
  if (taken < n) sendFailed_ = true;
  return !sendFailed_;
}

// Reads until the chain ends, a send fails or the harvester is closed. The local guards are
// destroyed in reverse order, so cleanup runs first, then forwarder_ is cleared, and onTerminate_
// is called last, on the early return as well.
base::Status Harvester::Run() {
  struct Terminate {
    Harvester* h;
    ~Terminate() {
      if (h->onTerminate_) h->onTerminate_();
    }
  } terminate{this};

  auto outlet = outletFactory_();
  bool closed = false;
  {
    std::lock_guard lock(closeMu_);
    timer_ = keelson::common::fiber::Timer::Shared();
    runOutlet_ = outlet;
    closed = closed_;
  }
  // closeDone may have run before runOutlet_ was stored and so had no outlet to close. Run then
  // closes it itself.
  if (closed) static_cast<void>(outlet->Close());
  harvester::Forwarder forwarder{outlet};
  forwarder_ = &forwarder;
  struct ForgetForwarder {
    Harvester* h;
    ~ForgetForwarder() { h->forwarder_ = nullptr; }
  } forgetForwarder{this};

  {
    // Stop closes done_ before taking this lock. Either Run sees the signal here and gives the
    // source back, or it registers with stopWg_ first and Stop waits for it.
    std::lock_guard lock(stopLock_);
    if (done_.IsClosed()) {
      release();
      return {};
    }
    stopWg_.Add(1);
    running_ = true;
  }
  struct Cleanup {
    Harvester* h;
    ~Cleanup() {
      h->closeDone();
      h->cleanup();
      metrics().harvesterRunning->Dec();
      h->gauge("running", -1);
      // Comes after the cleanup, so that Stop returns only once the final state has been
      // published.
      h->stopWg_.Done();
    }
  } cleanupGuard{this};
  metrics().harvesterStarted->Inc();
  metrics().harvesterRunning->Inc();
  gauge("running", 1);

  const std::string path = state_.Source;
  if (const Duration timeout = config_.LogSettings.CloseTimeout; timeout > Duration{0}) {
    const auto at = keelson::common::fiber::Clock::now() +
                    std::chrono::duration_cast<keelson::common::fiber::Clock::duration>(timeout);
    std::lock_guard lock(closeMu_);
    if (!closed_) {
      closeTimer_ = timer_->At(at, [this, path] {
        if (done_.IsClosed()) return;
        tlog_.Infof("Closing harvester because close_timeout was reached: %s", path);
        closeDone();
      });
    }
  }
  tlog_.Infof("Harvester started for file: %s", path);

  // Moves the container values out of the metadata into kept_, so they appear in events only on
  // request. With meta_container [pod_name], pod_name can return through prepareMeta while pod_uid
  // stays out.
  if (config_.MetaContainer) {
    kept_ = MapStr();
    if (meta_.IsNull()) meta_ = MapStr();
    for (const auto key : kContainerKeys) {
      auto it = meta_.Map().find(key);
      // A missing or non-text value is kept as empty text.
      std::string v;
      if (it != meta_.Map().end()) {
        if (it->second.IsString()) v = it->second.AsString();
        meta_.Map().erase(it);
      }
      kept_.Map().insert_or_assign(std::string(key), base::Value(std::move(v)));
    }
  }
  prepareMeta();
  // Larger batches are limited to files read line by line. Object mode, standard input and
  // multiline keep the batch size they started with.
  if (!objectMode() && log_ && config_.Forwarder.Type != "stdin" && config_.Multiline.Pattern.Empty()) {
    batch_ = keelson::common::MaxProcs() > 1 ? kBatch : kBatchOneThread;
  }
  // readOffset_ runs ahead of state_.Offset: it counts what has been read, while the state counts
  // what has been taken.
  readOffset_ = state_.Offset;
  if (source_->HasState()) {
    if (state_.FileInfo) state_.FileStateOS = keelson::common::file::GetOSState(state_.FileInfo->stat);
    static_cast<void>(state_.ID());
    // Events share this one copy of the state and carry their own offset beside it, which saves a
    // state copy per line.
    runState_ = std::make_shared<const file::State>(state_);
  }
  if (log_) {
    runThread_ = std::this_thread::get_id();
    runFiber_ = keelson::common::fiber::Current();
    log_->SetIdle([this] { onIdle(); });
  }

  for (;;) {
    // Other harvesters of this reading thread get their turn; what is read
    // so far goes out first.
    if (keelson::common::fiber::ShouldYield()) {
      // The result can be ignored because a failure is remembered in sendFailed_, which is checked
      // after the next message.
      flushPending();
      keelson::common::fiber::Yield();
    }
    // A line's message and event come from the thread's arena (each fiber
    // has its own scope).
    base::ArenaScope arena;
    rd::Message msg;
    auto st = reader_->Next(msg);
    if (!st) {
      const base::Error& err = st.error();
      // These three errors concern a single line. The reading position moves past it and the loop
      // goes on, while any other error ends the run.
      const bool skipLine = err.Is(rd::ErrLineUnparsable()) || err.Is(rd::ErrLineFiltered()) ||
                            err.Is(rd::ErrExecLineFilter());
      if (skipLine) {
        logSkip(err, msg, path);
        readOffset_ += msg.bytes;
        skipEnd_ = readOffset_;
        // Nothing queued ahead of it: the state moves on at once.
        if (pending_.empty()) state_.Offset = readOffset_;
        continue;
      }
      // The lines read so far go out before the harvester ends; lines passed
      // over after them count as read once those are taken.
      if (flushPending()) state_.Offset = readOffset_;
      // Must follow the flush: a truncation sets the offset back to 0, and flushing afterwards
      // would overwrite that with the old position.
      logEnd(err, path);
      return {};
    }

    // A flush before yielding or while idle may have failed. The line just read is given up
    // without moving the state, so it is still ahead of the recorded offset.
    if (sendFailed_) return {};
    if (!objectMode()) {
      // The shared values are renewed now and then: the reference counts of
      // one pair then see this thread's increments and the releasing thread's
      // decrements at different times, instead of trading a cache line per
      // event.
      if (++shareUses_ == kShareRenewal) {
        shareUses_ = 0;
        // These copies outlive the current line, so they are made on the heap and not in the
        // line's arena.
        base::HeapScope heap;
        runMeta_ = runMeta_.Clone();
        if (runState_) runState_ = std::make_shared<const file::State>(*runState_);
      }
      // The recorded offset is the end of the line: from 100, a message of 20 bytes gives 120,
      // where the next line starts.
      readOffset_ += msg.bytes;
      const std::int64_t offset = readOffset_;
      util::Data data = onMessage(msg);
      if (runState_) data.SetState(runState_, offset);
      // The line was read just now: its time stamp serves as the update's.
      if (!sendEvent(std::move(data), offset, msg.ts)) return {};
      continue;
    }

    if (!sendObject(forwarder, msg, path)) return {};
  }
}

// Reports a skipped line according to its cause. Only filtered lines are counted, and a filter
// that could not be evaluated is logged as an error.
void Harvester::logSkip(const base::Error& err, const keelson::reader::Message& msg, const std::string& path) {
  if (err.Is(rd::ErrLineUnparsable())) {
    tlog_.Infof("Skipping unparsable line in file: %v", path);
  } else if (err.Is(rd::ErrLineFiltered())) {
    FilteredLines().Inc();
    debug_.Debugf("Skipping filtered line in file: %v message: %v", path, msg.fields);
  } else {
    // Stepping over the line keeps the file from stalling on it.
    if (auto suffix = filterErrLog_.Admit()) {
      tlog_.Errorf("Skipping line whose filter could not be evaluated in file: %v: %v%s", path, err, *suffix);
    }
    // Called for every such line, including those that Admit kept out of the log.
    if (callbackErr_) callbackErr_(base::Sprintf("%v: %v", path, err));
  }
}

void Harvester::logEnd(const base::Error& err, const std::string& path) {
  if (err.Is(ErrFileTruncate())) {
    tlog_.Infof("File was truncated. Begin reading file from offset 0: %s", path);
    // Published by cleanup, so the next harvester of this file starts from the beginning.
    state_.Offset = 0;
    metrics().filesTruncated->Inc();
  } else if (err.Is(ErrRemoved())) {
    tlog_.Infof("File was removed: %s. Closing because close_removed is enabled.", path);
  } else if (err.Is(ErrRenamed())) {
    tlog_.Infof("File was renamed: %s. Closing because close_renamed is enabled.", path);
  } else if (err.Is(ErrClosed())) {
    tlog_.Infof("Reader was closed: %s. Closing.", path);
  } else if (err.Is(base::ErrEOF())) {
    tlog_.Infof("End of file reached: %s. Closing.", path);
  } else if (err.Is(ErrInactive())) {
    tlog_.Infof("File is inactive: %s. Closing because close_inactive of %v reached.", path,
               config_.LogSettings.CloseInactive);
  } else if (err.Is(ErrNotFindNL())) {
    tlog_.Infof("Can not find new line: %s. Closing.", path);
  } else {
    tlog_.Errorf("Read error: %v; File: %v", err, path);
  }
}

// Works on a copy of the state and stores it back only after the event was taken. After a failed
// send, the range is therefore still unread as far as state_ is concerned. A false result ends the
// run.
bool Harvester::sendObject(harvester::Forwarder& forwarder, const keelson::reader::Message& msg,
                           const std::string& path) {
  file::State s = getState();
  util::Data data = onObjectMessage(msg, s);
  if (source_->HasState()) data.SetState(s);
  base::Value fileValue;
  // Fetched before the event is moved away, since the handle must still be reachable for closing
  // if the send fails.
  if (auto f = data.Event.meta.GetValue("file")) fileValue = *f;
  if (!sendEvent(forwarder, std::move(data))) {
    if (const auto* h = keelson::common::file::AsFileHandle(fileValue)) {
      tlog_.Warnf("fd close in harvester send error, %s", h->Name());
      h->Close();
    }
    return false;
  }
  state_ = s;
  readOffset_ = state_.Offset;
  // The event was taken, but the path no longer leads to the open file, so the run ends here.
  if (state_.SourceUsed) {
    tlog_.Infof("File was renamed or removed %s. Closing ", path);
    return false;
  }
  return true;
}

// Called by the log reader while it waits for more input, so that queued lines do not sit until
// the batch fills.
void Harvester::onIdle() {
  // Only while the chain reads on Run's own fiber: a stage that reads ahead
  // in a fiber of its own leaves the run to the next event or the stop.
  if (std::this_thread::get_id() != runThread_ || keelson::common::fiber::Current() != runFiber_) return;
  if (flushPending() && skipPending()) {
    // Skipped lines produce no event, so an otherwise empty one carries the offset past them.
    // skipSent_ advances only when it has been taken; otherwise the position remains to be
    // reported.
    util::Data d;
    d.SetState(runState_, state_.Offset);
    if (sendEvent(std::move(d), state_.Offset, base::NowLocal()) && flushPending()) skipSent_ = skipEnd_;
  }
  // A harvester waiting for its file keeps no room for a batch.
  releaseRoom();
}

// Does nothing while events are queued. Both vectors must have room for a full batch before the
// pair is kept for reuse.
void Harvester::releaseRoom() {
  if (!pending_.empty() || pending_.capacity() == 0) return;
  if (batch_ > 1 && pending_.capacity() >= batch_ && pendingOffsets_.capacity() >= batch_ &&
      t_spareRooms.size() < kSpareRooms) {
    t_spareRooms.push_back({std::move(pending_), std::move(pendingOffsets_)});
  }
  // Swapped out: assigning {} would keep the storage.
  std::vector<util::Data>().swap(pending_);
  std::vector<std::int64_t>().swap(pendingOffsets_);
}

// Reached from set-up failure, cleanup, release and the destructor, so one harvester can close its
// readers several times.
void Harvester::closeReaders() {
  if (log_) log_->Close();
  if (reverse_) reverse_->Close();
  // Joins a timeout stage's thread before its descriptor goes.
  if (reader_) reader_->Close();
}

// Runs at the end of a started run. Finished is set before the state is published, so the last
// update carries it.
void Harvester::cleanup() {
  state_.Finished = true;
  debug_.Debugf("Stopping harvester for file: %s", state_.Source);
  closeReaders();
  if (source_) {
    if (!state_.SourceUsed) static_cast<void>(source_->Close());
    debug_.Debugf("Closing file: %s", state_.Source);
    if (source_->HasState()) {
      metrics().harvesterOpenFiles->Dec();
      gauge("open_files", -1);
    }
    // Asked before publishing: it tells whether skipped lines still lie beyond the last offset
    // sent.
    const bool lagging = skipPending();
    if (!publishState() && lagging && stopOutlet_) {
      // The task is stopping: the offset past the skipped lines goes the
      // way of the events, behind them.
      util::Data d;
      d.SetState(state_);
      // Waits for room until the one-second timer started in closeDone requests the stop.
      static_cast<void>(stopOutlet_->OnEventOrCancel(std::move(d), lastStateCancel_.get_token()));
    }
  } else {
    tlog_.Warnf("Stopping harvester, NOT closing file as file info not available: %s", state_.Source);
  }
  // Only now, because the last-state timer is what bounds the wait above; cancelling it earlier
  // could leave that wait without an end.
  cancelTimers();
  metrics().harvesterClosed->Inc();
  gauge("closed", 1);
  debug_.Debugf("harvester cleanup finished for file: %s", state_.Source);
}

// A harvester that never ran gives back what Setup took; no update is sent.
void Harvester::release() {
  // An early return from Run, Stop and the destructor can each get here; call_once keeps the
  // open-file count from dropping twice.
  std::call_once(releaseOnce_, [this] {
    closeReaders();
    if (!source_) return;
    static_cast<void>(source_->Close());
    if (source_->HasState()) {
      metrics().harvesterOpenFiles->Dec();
      gauge("open_files", -1);
      state_.Finished = true;
      if (states_) states_->Update(state_);
    }
  });
}

// Returns after a started run has finished its cleanup. It waits while holding stopLock_, so a Run
// that begins meanwhile finds done_ closed. Calling it from within the run would wait for itself.
void Harvester::Stop() {
  closeDone();
  bool ran = false;
  {
    std::lock_guard lock(stopLock_);
    stopWg_.Wait();
    ran = running_;
  }
  if (!ran) release();
}

void Harvester::SendStateUpdate() { static_cast<void>(publishState()); }

// Reports whether the state was taken, or true when there is none to publish. The table is updated
// even if the callback is absent or refuses the state.
bool Harvester::publishState() {
  if (!source_ || !source_->HasState()) return true;
  util::Data d;
  d.SetState(state_);
  const bool taken = publishState_ && publishState_(std::move(d));
  debug_.Debugf("Update state: %s, offset: %v", state_.Source, state_.Offset);
  if (states_) states_->Update(state_);
  return taken;
}

}  // namespace marram::input::log
