#include "keelson/reader/readfile/limit_reader.h"

#include "keelson/reader/readfile/line_reader.h"
#include "platform/thread.h"

namespace keelson::reader::readfile {

base::Status LimitReader::Next(Message& msg) {
  base::Status st = reader_->Next(msg);
  if (max_bytes_ >= 0 && msg.content.size() > static_cast<std::size_t>(max_bytes_)) {
    // A copy, so the cut line pins no larger buffer of the stages below.
    msg.content = common::streambuf::View::Copy(msg.content.str().substr(0, static_cast<std::size_t>(max_bytes_)));
    (void)msg.AddFlagsWithKey("log.flags", {"truncated"});
  }
  msg.AddTimeline("limitReader");
  return st;
}

const base::Error& ErrTimeout() {
  static const base::Error err("timeout");
  return err;
}

namespace {

bool IsSkip(const base::Status& st) {
  return !st && (st.error().Is(ErrLineUnparsable()) || st.error().Is(ErrLineFiltered()));
}

}  // namespace

TimeoutReader::TimeoutReader(std::shared_ptr<Reader> reader, std::optional<base::Error> signal,
                             std::chrono::nanoseconds timeout)
    : reader_(std::move(reader)), timeout_(timeout), signal_(signal.value_or(ErrTimeout())), ch_(1) {}

TimeoutReader::~TimeoutReader() { Stop(); }

void TimeoutReader::Run(std::stop_token st) {
  while (!st.stop_requested()) {
    LineMessage lm;
    lm.err = reader_->Next(lm.line);
    // The content may be a view into the line buffer below, whose blocks
    // are counted without atomics and reused by this thread: hand over a
    // copy of its own.
    if (!lm.line.content.empty()) lm.line.content = common::streambuf::View::Copy(lm.line.content.str());
    const bool ends = !lm.err && !IsSkip(lm.err);
    if (ch_.Send(std::move(lm), st) != common::chan::Status::kOk) return;
    if (ends) return;
  }
}

void TimeoutReader::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  (void)ch_.TryRecv();  // a pair nobody will take
  running_ = false;
}

base::Status TimeoutReader::Next(Message& msg) {
  if (!running_) {
    // The previous thread handed over its error and has ended or is ending.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this](std::stop_token st) {
      platform::SetThreadName("line-timeout");
      Run(std::move(st));
    });
  }
  auto got = ch_.TryRecv();
  if (!got) got = ch_.Recv({}, common::chan::After(timeout_));
  if (!got) {
    msg = Message{};
    return base::Unexpected(signal_);
  }
  LineMessage& lm = *got.value;
  if (!lm.err && !IsSkip(lm.err)) running_ = false;
  msg = std::move(lm.line);
  return std::move(lm.err);
}

void TimeoutReader::Close() {
  Stop();
  reader_->Close();
}

}  // namespace keelson::reader::readfile
