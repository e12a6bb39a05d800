#include "keelson/outputs/console/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/logp/logp.h"
#include "keelson/outputs/codec/json/json.h"

namespace keelson::outputs::console {

namespace {

class fdSink final : public base::ByteSink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}
  base::IoResult Write(std::string_view b) override {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::Error(std::string("write /dev/stdout: ") + std::strerror(errno))};
      }
      done += static_cast<std::size_t>(n);
    }
    return {done, std::nullopt};
  }

 private:
  int fd_;
};

base::Result<Group> makeConsole(const std::shared_ptr<IndexManager>&, const drift::Info& info,
                                const std::shared_ptr<Observer>& observer, const common::Config& section,
                                const std::string&) {
  return makeConsoleTo(Stdout(), info, observer, section);
}

const bool kRegistered = (RegisterType("console", makeConsole), true);

}  // namespace

bool Registered() { return kRegistered && codec::json::Registered(); }

base::ByteSink& Stdout() {
  static fdSink s(STDOUT_FILENO);
  return s;
}

console::console(base::ByteSink& out, std::shared_ptr<Observer> observer, std::shared_ptr<codec::Codec> codec,
                 std::string index)
    : out_(&out),
      observer_(std::move(observer)),
      writer_(out, kBufferLimit),
      codec_(std::move(codec)),
      index_(std::move(index)) {}

base::Status console::Close() {
  observer_->Cleanup();
  return {};
}

base::Status console::Publish(publisher::Batch& batch) {
  auto events = batch.Events();
  const auto count = static_cast<std::int64_t>(events.size());
  observer_->NewBatch(count);
  std::int64_t dropped = 0;
  // The buffer is empty between batches, so what reaches the stream from
  // here on is this batch's, in order.
  const std::uint64_t written = writer_.Written();
  // A line that a failed write cut off was dropped with its batch; ending
  // it keeps this batch's first line from running on from it. The newline
  // is no event's byte and is not counted.
  std::uint64_t separator = 0;
  if (lineOpen_ && writer_.Write("\n")) separator = 1;
  const std::uint64_t taken = writer_.Taken();
  bytes_ = 0;
  ends_.clear();
  for (const publisher::Event& e : events) {
    if (publishEvent(e)) {
      ends_.push_back(writer_.Taken() - taken);
    } else {
      ++dropped;
    }
  }
  if (auto st = writer_.Flush(); !st) {
    observer_->WriteError(st.error());
    logp::L().Errorf("Unable to publish events to console: %v", st.error());
    const std::uint64_t reached_all = writer_.Written() - written;
    if (reached_all >= separator) {
      // Events whose bytes did not all reach the stream are lost; the stream
      // now ends inside a line unless it ends where an event does.
      const std::uint64_t reached = reached_all - separator;
      bool at_line_end = reached == 0;
      for (auto end : ends_) {
        if (end > reached) ++dropped;
        if (end == reached) at_line_end = true;
      }
      lineOpen_ = !at_line_end;
    } else {
      dropped += static_cast<std::int64_t>(ends_.size());
    }
    writer_.Reset();
  } else {
    lineOpen_ = false;
  }
  // One report per batch: counting stays off the road of each event.
  if (bytes_ > 0) observer_->WriteBytes(bytes_);
  batch.ACK();
  observer_->Dropped(dropped);
  observer_->Acked(count - dropped);
  return {};
}

bool console::publishEvent(const publisher::Event& event) {
  auto encoded = codec_->Encode(index_, event.content);
  if (!encoded) {
    if (event.Guaranteed()) {
      logp::L().Errorf("Unable to encode event: %v", encoded.error());
      logp::Debug("console", "Failed event: %v", event.content.fields);
    }
    return false;
  }
  if (auto st = writer_.Write(*encoded); !st) {
    observer_->WriteError(st.error());
    logp::L().Errorf("Unable to publish events to console: %v", st.error());
    return false;
  }
  if (auto st = writer_.Write("\n"); !st) {
    observer_->WriteError(st.error());
    logp::L().Errorf("Error when appending newline to event: %v", st.error());
    return false;
  }
  bytes_ += encoded->size() + 1;
  return true;
}

base::Result<Group> makeConsoleTo(base::ByteSink& out, const drift::Info& info,
                                  const std::shared_ptr<Observer>& observer, const common::Config& section) {
  Config cfg;
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  std::shared_ptr<codec::Codec> enc;
  if (cfg.Codec.Namespace.IsSet()) {
    auto c = codec::CreateEncoder(cfg.Codec, info);
    if (!c) return base::Unexpected(c.error());
    enc = std::move(*c);
  } else {
    codec::json::Config jc;
    jc.Pretty = cfg.Pretty;
    enc = codec::json::New(info.version, jc);
  }
  Group g;
  g.Clients.push_back(std::make_shared<console>(out, observer ? observer : nilObserver(), std::move(enc), info.drift));
  g.BatchSize = cfg.BatchSize;
  g.Retry = 0;
  return g;
}

}  // namespace keelson::outputs::console
