#include "keelson/outputs/fileout/fileout.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/codec/format/format.h"
#include "keelson/outputs/codec/json/json.h"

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
                       std::unique_ptr<common::file::Rotator> rotator, std::shared_ptr<codec::Codec> codec)
    : filePath_(std::move(filePath)),
      drift_(std::move(info)),
      observer_(std::move(observer)),
      rotator_(std::move(rotator)),
      codec_(std::move(codec)) {}

base::Status fileOutput::Close() {
  auto st = rotator_->Close();
  observer_->Cleanup();
  return st;
}

base::Status fileOutput::Publish(publisher::Batch& batch) {
  auto events = batch.Events();
  const int count = static_cast<int>(events.size());
  observer_->NewBatch(count);
  int dropped = 0;
  std::optional<base::Error> last;
  // The buffer is empty between batches, so what reaches the file from here
  // on is this batch's, in order.
  const std::uint64_t start = rotator_->Written();
  std::uint64_t taken = 0;
  ends_.clear();
  for (const publisher::Event& e : events) {
    auto encoded = codec_->Encode(drift_.drift, e.content);
    if (!encoded) {
      if (e.Guaranteed()) {
        logp::L().Errorf("Failed to serialize the event: %v", encoded.error());
      } else {
        logp::L().Warnf("Failed to serialize the event: %v", encoded.error());
      }
      logp::Debug("file", "Failed event: %v", e.content.fields);
      ++dropped;
      last = encoded.error();
      continue;
    }
    line_.assign(*encoded);
    line_ += '\n';
    if (auto w = rotator_->Write(line_); !w) {
      observer_->WriteError(w.error());
      if (e.Guaranteed()) {
        logp::L().Errorf("Writing event to file failed with: %v", w.error());
      } else {
        logp::L().Warnf("Writing event to file failed with: %v", w.error());
      }
      ++dropped;
      last = w.error();
      continue;
    }
    taken += line_.size();
    ends_.push_back(taken);
  }
  auto flushed = rotator_->Flush();
  if (!flushed) {
    observer_->WriteError(flushed.error());
    logp::L().Errorf("Writing events to file failed with: %v", flushed.error());
    last = flushed.error();
  }
  // A failed write loses the last bytes taken: the events that end past what
  // reached the file are dropped.
  const std::uint64_t reached = rotator_->Written() - start;
  dropped += static_cast<int>(ends_.end() - std::upper_bound(ends_.begin(), ends_.end(), reached));
  for (std::uint64_t left = reached; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, std::numeric_limits<int>::max());
    observer_->WriteBytes(static_cast<int>(n));
    left -= n;
  }
  observer_->Dropped(dropped);
  observer_->Acked(count - dropped);
  batch.ACK();
  if (last) return base::Unexpected(*last);
  return {};
}

base::Result<Group> makeFileout(const std::shared_ptr<IndexManager>&, const drift::Info& info,
                                const std::shared_ptr<Observer>& observer, const common::Config& section,
                                const std::string&) {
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
  logp::L().Infof("Initialized file output. path=%v max_size_bytes=%v max_backups=%v permissions=%v", path, maxSize,
                  cfg.NumberOfFiles, SymbolicMode(common::file::CreatedFileMode(cfg.Permissions)));

  Group g;
  g.Clients.push_back(std::make_shared<fileOutput>(path, info, observer ? observer : nilObserver(), std::move(*rotator),
                                                   std::move(*enc)));
  g.BatchSize = -1;
  g.Retry = 0;
  return g;
}

}  // namespace keelson::outputs::fileout
