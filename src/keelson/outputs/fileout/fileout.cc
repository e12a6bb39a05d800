#include "keelson/outputs/fileout/fileout.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "keelson/common/procs.h"
#include "keelson/logp/logp.h"
#include "keelson/logp/task.h"
#include "keelson/outputs/codec/format/format.h"
#include "keelson/outputs/codec/json/json.h"
#include "keelson/outputs/codec/prefetch.h"

namespace keelson::outputs::fileout {

namespace {
const bool kRegistered = (RegisterType("file", makeFileout), true);
}  // namespace

bool Registered() { return kRegistered && codec::json::Registered() && codec::format::Registered(); }

base::Status config::Validate() const {
  if (NumberOfFiles < 2 || NumberOfFiles > common::file::MaxBackupsLimit) {
    return base::Unexpected(
        base::Sprintf("The number_of_files to keep should be between 2 and %v", common::file::MaxBackupsLimit));
  }
  return {};
}

std::string SymbolicMode(std::uint32_t mode) {
  std::string s = "-rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if ((mode & (1u << (8 - i))) == 0) s[static_cast<std::size_t>(i) + 1] = '-';
  }
  return s;
}

fileOutput::fileOutput(std::string filePath, drift::Info info, std::shared_ptr<Observer> observer,
                       std::unique_ptr<common::file::Rotator> rotator, std::shared_ptr<codec::Codec> codec,
                       std::shared_ptr<common::workpool::Pool> pool, CodecFactory newCodec)
    : filePath_(std::move(filePath)),
      drift_(std::move(info)),
      observer_(std::move(observer)),
      rotator_(std::move(rotator)),
      codec_(std::move(codec)),
      pool_(std::move(pool)),
      newCodec_(std::move(newCodec)) {}

namespace {

// Below this many events per part, a batch is encoded on the output's own
// thread: the hand-over would cost more than it saves.
constexpr std::int64_t kMinPart = 256;

}  // namespace

void fileOutput::encodeParts(std::span<publisher::Event> events, int parts) {
  const auto n = static_cast<std::int64_t>(events.size());
  const auto m = static_cast<std::int64_t>(spent_.size());
  pool_->Run(parts, [&](int p) {
    for (std::int64_t i = m * p / parts; i < m * (p + 1) / parts; ++i) spent_[static_cast<std::size_t>(i)] = {};
    part& pt = parts_[static_cast<std::size_t>(p)];
    pt.bytes.clear();
    pt.ends.clear();
    pt.errors.clear();
    const std::int64_t from = n * p / parts;
    const std::int64_t to = n * (p + 1) / parts;
    for (std::int64_t i = from; i < to; ++i) {
      auto encoded = pt.codec->Encode(drift_.drift, events[static_cast<std::size_t>(i)].content);
      if (!encoded) {
        pt.ends.push_back(-1);
        pt.errors.push_back(encoded.error());
        continue;
      }
      pt.bytes.append(*encoded);
      pt.bytes += '\n';
      pt.ends.push_back(static_cast<std::int64_t>(pt.bytes.size()));
    }
  });
  spent_.clear();
}

void fileOutput::freeSpent() {
  const auto m = static_cast<std::int64_t>(spent_.size());
  const int parts = static_cast<int>(std::clamp<std::int64_t>(m / kMinPart, 1, pool_->Helpers() + 1));
  pool_->Run(parts, [&](int p) {
    for (std::int64_t i = m * p / parts; i < m * (p + 1) / parts; ++i) spent_[static_cast<std::size_t>(i)] = {};
  });
  spent_.clear();
}

void fileOutput::encodeFailed(const publisher::Event& e, const base::Error& err, std::int64_t& dropped,
                              std::optional<base::Error>& last) {
  if (e.Guaranteed()) {
    log_.Errorf("Failed to serialize the event: %v", err);
  } else {
    log_.Warnf("Failed to serialize the event: %v", err);
  }
  debug_.Debugf("Failed event: %v", e.content.fields);
  ++dropped;
  last = err;
}

bool fileOutput::writeOne(common::file::Rotator::Run& run, const publisher::Event& e, std::string_view line,
                          std::uint64_t& taken, std::optional<base::Error>& last) {
  // A line larger than a file may grow gets a file of its own.
  auto w = line.size() > maxSize_ ? run.WriteAlone(line) : run.Write(line);
  if (!w) {
    observer_->WriteError(w.error());
    if (e.Guaranteed()) {
      log_.Errorf("Writing event to file failed with: %v", w.error());
    } else {
      log_.Warnf("Writing event to file failed with: %v", w.error());
    }
    last = w.error();
    return false;
  }
  taken += line.size();
  ends_.push_back(taken);
  return true;
}

base::Status fileOutput::Close() {
  // A pause in progress ends at once, and none follows.
  done_.request_stop();
  auto st = rotator_->Close();
  observer_->Cleanup();
  return st;
}

base::Status fileOutput::Connect() {
  auto st = rotator_->Open();
  pause(st);
  return st;
}

void fileOutput::pause(const base::Status& st) {
  if (!backoff_) return;
  if (st) {
    backoff_->Reset();
  } else {
    (void)backoff_->Wait();
  }
}

std::size_t fileOutput::writeBatch(std::span<publisher::Event> events, int parts, std::int64_t& dropped,
                                   std::optional<base::Error>& last) {
  std::uint64_t taken = 0;
  ends_.clear();
  taken_.clear();
  // The first event a write refused: it and every event after it are tried
  // again, in order, once the file can be written.
  std::size_t stop = events.size();
  if (parts > 1) {
    // Encoded in parts beside this thread; each event still goes to the
    // rotator in one write, in order, so rotation and sizes stay per event.
    encodeParts(events, parts);
    auto run = rotator_->Begin();
    std::size_t k = 0;
    for (int p = 0; p < parts && stop == events.size(); ++p) {
      const part& pt = parts_[static_cast<std::size_t>(p)];
      std::int64_t from = 0;
      std::size_t failed = 0;
      for (const std::int64_t end : pt.ends) {
        const std::size_t i = k++;
        const publisher::Event& e = events[i];
        if (end < 0) {
          encodeFailed(e, pt.errors[failed++], dropped, last);
          continue;
        }
        if (!writeOne(run, e, std::string_view(pt.bytes).substr(static_cast<std::size_t>(from),
                                                           static_cast<std::size_t>(end - from)),
                      taken, last)) {
          stop = i;
          break;
        }
        taken_.push_back(i);
        from = end;
      }
    }
    return stop;
  }
  auto run = rotator_->Begin();
  for (std::size_t i = 0; i < events.size(); ++i) {
    codec::PrefetchAhead(events, i);
    const publisher::Event& e = events[i];
    auto encoded = codec_->Encode(drift_.drift, e.content);
    if (!encoded) {
      encodeFailed(e, encoded.error(), dropped, last);
      continue;
    }
    line_.assign(*encoded);
    line_ += '\n';
    if (!writeOne(run, e, line_, taken, last)) return i;
    taken_.push_back(i);
  }
  return stop;
}

base::Status fileOutput::Publish(publisher::Batch& batch) {
  auto events = batch.Events();
  const auto count = static_cast<std::int64_t>(events.size());
  observer_->NewBatch(count);
  const auto began = std::chrono::steady_clock::now();
  int parts = 1;
  bool chose = false;
  if (pool_ && newCodec_) {
    parts = static_cast<int>(std::min<std::int64_t>(pool_->Helpers() + 1, count / kMinPart));
    if (parts > 1) {
      chose = true;
      if (!spread_.Spread()) parts = 1;
    }
    while (static_cast<int>(parts_.size()) < parts) {
      auto c = newCodec_();
      if (!c) {
        parts = static_cast<int>(parts_.size());
        break;
      }
      parts_.push_back(part{std::move(*c), {}, {}, {}});
    }
  }
  if (parts <= 1 && !spent_.empty()) freeSpent();
  std::int64_t dropped = 0;
  std::optional<base::Error> last;
  std::size_t stop = 0;
  std::uint64_t reached = 0;
  for (int attempt = 0;; ++attempt) {
    dropped = 0;
    last.reset();
    // The buffer is empty between batches, so what reaches the file from
    // here on is this batch's, in order.
    const std::uint64_t start = rotator_->Written();
    stop = writeBatch(events, parts, dropped, last);
    auto flushed = rotator_->Flush();
    if (!flushed) {
      observer_->WriteError(flushed.error());
      log_.Errorf("Writing events to file failed with: %v", flushed.error());
      last = flushed.error();
    }
    reached = rotator_->Written() - start;
    if (reached > 0) observer_->WriteBytes(reached);
    // Once per batch, not per event: a file removed under the output (or
    // its directory) took the lines written to it since, so the batch is
    // written again to the file made anew before it is acknowledged.
    auto removed = rotator_->ActiveRemoved();
    if (!removed || !*removed || reached == 0) break;
    reached = 0;
    if (attempt > 0) {
      last = base::Error(base::Sprintf("%v was removed again while the batch was written to it", filePath_));
      log_.Errorf("Writing events to file failed with: %v", *last);
      break;
    }
    log_.Warnf("The file %v was removed while it was written to: it is made anew and the batch of %v events "
               "written again",
               filePath_, count);
    if (auto st = rotator_->Reopen(); !st) {
      observer_->WriteError(st.error());
      log_.Errorf("Writing events to file failed with: %v", st.error());
      last = st.error();
      break;
    }
  }
  // A failed write loses the last bytes taken: the events that end past what
  // reached the file are tried again with those the writes refused.
  const auto delivered = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), reached) - ends_.begin());
  observer_->Dropped(dropped);
  std::vector<std::size_t> again(taken_.begin() + static_cast<std::ptrdiff_t>(delivered), taken_.end());
  for (std::size_t i = stop; i < events.size(); ++i) again.push_back(i);
  if (again.empty()) {
    observer_->Acked(count - dropped);
    if (parts > 1) {
      // Freed beside the next batch's encoding, not on the queue's thread.
      spent_.reserve(events.size());
      for (publisher::Event& e : events) spent_.push_back(std::move(e.content));
    } else {
      // Freed here, the blocks of the events ahead fetched while each is,
      // rather than by the batch in one pass that waits on every block.
      for (std::size_t i = 0; i < events.size(); ++i) {
        codec::PrefetchAhead(events, i);
        events[i].content = drift::Event{};
      }
    }
    batch.ACK();
    if (chose) {
      spread_.Took(parts > 1, count,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
    }
  } else {
    // Like a network output that lost its connection: the worker opens the
    // file again, after a pause, and the events are written then.
    observer_->Acked(static_cast<std::int64_t>(delivered));
    observer_->Failed(static_cast<std::int64_t>(again.size()));
    std::vector<publisher::Event> retry;
    retry.reserve(again.size());
    for (const std::size_t i : again) retry.push_back(std::move(events[i]));
    batch.RetryEvents(std::move(retry));
    pause(base::Unexpected(*last));
  }
  // An event that could not be encoded is no reason to wait.
  if (last) return base::Unexpected(*last);
  return {};
}

base::Result<Group> makeFileout(const std::shared_ptr<IndexManager>&, const drift::Info& info,
                                const std::shared_ptr<Observer>& observer, const common::Config& section,
                                const std::string& taskID) {
  config cfg = defaultConfig();
  common::Config out = section ? section : common::NewConfig();
  if (auto st = out.Unpack(&cfg); !st) return base::Unexpected(st.error());
  if (auto st = out.SetInt("bulk_max_size", -1, -1); !st) return base::Unexpected(st.error());

  const std::string name = cfg.Filename.empty() ? info.drift : cfg.Filename;
  const std::string path = cfg.Path.empty() ? name : (std::filesystem::path(cfg.Path) / name).string();
  const std::uint64_t maxSize = cfg.RotateEveryKb * 1024;
  auto rotator = common::file::NewFileRotator(
      path,
      {common::file::MaxSizeBytes(maxSize), common::file::MaxBackups(cfg.NumberOfFiles),
       common::file::Permissions(cfg.Permissions), common::file::BufferWrites(),
       common::file::WithLogger(logp::RotatorLogger(logp::NewLogger("rotator").With(logp::Namespace("rotator"))))});
  if (!rotator) return base::Unexpected(rotator.error());
  auto enc = codec::CreateEncoder(cfg.Codec, info);
  if (!enc) return base::Unexpected(enc.error());
  logp::TaskLog(taskID).Infof("Initialized file output. path=%v max_size_bytes=%v max_backups=%v permissions=%v", path, maxSize,
                  cfg.NumberOfFiles, SymbolicMode(common::file::CreatedFileMode(cfg.Permissions)));

  // The encoding of large batches is shared out over the agent's worker
  // pool (max_procs), beside the output's own thread.
  std::shared_ptr<common::workpool::Pool> pool;
  fileOutput::CodecFactory newCodec;
  if (const int helpers = std::min(common::MaxProcs(), 64) - 1; helpers > 0) {
    pool = std::make_shared<common::workpool::Pool>(helpers, "file-encode");
    newCodec = [codecCfg = cfg.Codec, info] { return codec::CreateEncoder(codecCfg, info); };
  }
  auto client = std::make_shared<fileOutput>(path, info, observer ? observer : nilObserver(), std::move(*rotator),
                                             std::move(*enc), std::move(pool), std::move(newCodec));
  client->maxSize_ = maxSize;
  client->log_ = logp::TaskLog(taskID);
  client->debug_ = logp::TaskLog(taskID, "file");
  client->backoff_.emplace(client->done_.get_token(), cfg.Backoff.Init, cfg.Backoff.Max);
  Group g;
  g.Clients.push_back(std::move(client));
  g.BatchSize = -1;
  g.Retry = -1;
  return g;
}

}  // namespace keelson::outputs::fileout
