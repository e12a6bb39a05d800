/*
 * Caps line content at a byte limit, and puts a deadline on a stage that may wait long by running
 * it in a fiber that the consumer resumes. The fiber leaves each message in out_ and yields; if it
 * suspends to wait instead, that wait is kept in waiting_, which outlives a call that times out.
 * Next and finishBelow both drive this one fiber.
 */
#include "keelson/reader/readfile/limit_reader.h"

#include "keelson/reader/readfile/line_reader.h"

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

TimeoutReader::TimeoutReader(std::shared_ptr<Reader> reader, std::optional<base::Error> signal,
                             std::chrono::nanoseconds timeout)
    : reader_(std::move(reader)), timeout_(timeout), signal_(signal.value_or(ErrTimeout())) {}

TimeoutReader::~TimeoutReader() { finishBelow(); }

void TimeoutReader::readBelow() {
  while (!closing_) {
    LineMessage lm;
    lm.err = reader_->Next(lm.line);
    out_ = std::move(lm);
    common::fiber::Yield();
  }
}

base::Status TimeoutReader::Next(Message& msg) {
  namespace fiber = common::fiber;
  using Kind = fiber::Suspension::Kind;
  const auto deadline = fiber::Clock::now() + timeout_;
  if (!below_) below_ = std::make_unique<fiber::Fiber>([this] { readBelow(); });
  for (;;) {
    if (waiting_) {
      const fiber::Suspension& w = *waiting_;
      if (!w.stop.stop_requested() && fiber::Clock::now() < w.until) {
        if (fiber::Clock::now() >= deadline) {
          msg = Message{};
          return base::Unexpected(signal_);
        }
        // Sleeps to whichever comes first, then checks again. With a 20 ms timeout and a 50 ms
        // wait, two back-to-back calls return the signal and a third resumes the fiber after the
        // last 10 ms.
        fiber::SleepUntil(std::min(w.until, deadline), w.stop);
        continue;
      }
      waiting_.reset();
    }
    if (below_->Done()) {
      msg = Message{};
      return base::Unexpected(signal_);
    }
    const fiber::Suspension s = below_->Resume();
    // Tested before s.kind, since a hand-over also suspends by a yield and would otherwise be
    // passed on as one.
    if (out_) {
      LineMessage lm = std::move(*out_);
      out_.reset();
      msg = std::move(lm.line);
      return std::move(lm.err);
    }
    if (s.kind == Kind::kWait) {
      waiting_ = s;
    } else if (s.kind == Kind::kYield) {
      fiber::Yield();  // a yield from further down is passed on
    }
  }
}

void TimeoutReader::finishBelow() {
  namespace fiber = common::fiber;
  closing_ = true;
  while (below_ && !below_->Done()) {
    if (waiting_) {
      // No deadline applies here: the wait runs to its own end or its stop, and Close blocks for
      // that long.
      fiber::SleepUntil(waiting_->until, waiting_->stop);
      waiting_.reset();
    }
    const fiber::Suspension s = below_->Resume();
    out_.reset();
    if (s.kind == fiber::Suspension::Kind::kWait) waiting_ = s;
  }
  below_.reset();
}

void TimeoutReader::Close() {
  finishBelow();
  reader_->Close();
}

}  // namespace keelson::reader::readfile
