#pragma once

// A batch for tests of output clients: it holds its events and counts how
// it was finished.

#include <string>
#include <utility>
#include <vector>

#include "keelson/outputs/observer.h"
#include "keelson/publisher/event.h"

namespace keelson::outputs {

class testBatch final : public publisher::Batch {
 public:
  testBatch() = default;
  explicit testBatch(std::vector<publisher::Event> events) : events_(std::move(events)) {}

  void ACK() override { ++acks; }
  void Cancelled() override { ++cancels; }
  void CancelledEvents(std::vector<publisher::Event>) override { ++cancels; }
  void Drop() override { ++drops; }
  std::span<publisher::Event> Events() override { return events_; }
  void FreeFD() override {}
  void Retry() override { ++retries; }
  void RetryEvents(std::vector<publisher::Event> events) override {
    ++retries;
    retried = std::move(events);
  }
  // Times the batch was finished in any way.
  int finished() const { return acks + cancels + drops + retries; }

  int acks = 0, cancels = 0, drops = 0, retries = 0;
  std::vector<publisher::Event> retried;

 private:
  std::vector<publisher::Event> events_;
};

// Counts what a client reports.
class countingObserver final : public emptyObserver {
 public:
  void Acked(std::int64_t n) override { acked += n; }
  void Dropped(std::int64_t n) override { dropped += n; }
  void NewBatch(std::int64_t n) override { events += n; }
  void WriteBytes(std::uint64_t n) override {
    bytes += n;
    ++byteReports;
  }
  void WriteError(const base::Error&) override { ++writeErrors; }
  void Cleanup() override { ++cleanups; }
  std::int64_t acked = 0, dropped = 0, events = 0, writeErrors = 0, cleanups = 0, byteReports = 0;
  std::uint64_t bytes = 0;
};

// An event with the given fields, stamped at unix_nanos in the zone offset.
inline publisher::Event testEvent(common::MapStr fields, std::int64_t unix_nanos = 0, std::int32_t offset = 0,
                                  bool guaranteed = false) {
  publisher::Event e;
  e.content.timestamp = base::Timestamp{unix_nanos, offset};
  e.content.fields = std::move(fields);
  e.flags = guaranteed ? publisher::GuaranteedSend : 0;
  return e;
}

}  // namespace keelson::outputs
