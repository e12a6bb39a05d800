#pragma once

// Small stages of the chain: LimitReader cuts content to the byte limit at
// the top of every chain; TimeoutReader reads the stage below as a fiber of
// its own so that its consumer can stop waiting for a line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "keelson/common/fiber/fiber.h"
#include "keelson/reader/message.h"

namespace keelson::reader::readfile {

class LimitReader final : public Reader {
 public:
  LimitReader(std::shared_ptr<Reader> reader, std::int64_t max_bytes)
      : reader_(std::move(reader)), max_bytes_(max_bytes) {}
  // Content longer than the limit is cut (by bytes, so a character may be
  // split) and flagged "truncated"; Bytes stays.
  base::Status Next(Message& msg) override;
  void Close() override { reader_->Close(); }

 private:
  std::shared_ptr<Reader> reader_;
  std::int64_t max_bytes_;
};

inline std::shared_ptr<LimitReader> NewLimitReader(std::shared_ptr<Reader> r, std::int64_t max_bytes) {
  return std::make_shared<LimitReader>(std::move(r), max_bytes);
}

// "timeout": the signal when none is given.
const base::Error& ErrTimeout();

class TimeoutReader final : public Reader {
 public:
  TimeoutReader(std::shared_ptr<Reader> reader, std::optional<base::Error> signal,
                std::chrono::nanoseconds timeout);
  ~TimeoutReader() override;

  // The next message of the stage below, or an empty message and the signal
  // when none arrives within the timeout; that message is returned by a
  // later call. The stage below reads as a fiber of its own, which waits
  // for its source through fiber::SleepUntil: a wait given up here stays
  // where it was and goes on at the next call, on the caller's thread.
  base::Status Next(Message& msg) override;
  // Lets the read in progress below end (a message it hands over is
  // dropped), then closes the stage below. The read may be waiting for the
  // source, so the source is to be closed first.
  void Close() override;

 private:
  struct LineMessage {
    Message line;
    base::Status err;
  };
  void readBelow();
  void finishBelow();

  std::shared_ptr<Reader> reader_;
  std::chrono::nanoseconds timeout_;
  base::Error signal_;
  std::unique_ptr<common::fiber::Fiber> below_;
  // The wait the stage below is in, when it is in one.
  std::optional<common::fiber::Suspension> waiting_;
  std::optional<LineMessage> out_;
  bool closing_ = false;
};

inline std::shared_ptr<TimeoutReader> NewTimeoutReader(std::shared_ptr<Reader> r, std::optional<base::Error> signal,
                                                       std::chrono::nanoseconds timeout) {
  return std::make_shared<TimeoutReader>(std::move(r), std::move(signal), timeout);
}

}  // namespace keelson::reader::readfile
