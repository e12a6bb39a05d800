#pragma once

// A persistent first-in-first-out queue of byte events inside a paged file.
// The queue hands out its one writer, its one reader and the acknowledger;
// each is used by one thread at a time, and they meet only in the file,
// whose transactions order them. The queue itself has no lock.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "pq/layout.h"
#include "pq/reader.h"
#include "pq/writer.h"

namespace pq {

struct Settings {
  // Bytes the writer buffers before a Write forces a flush (at least 5
  // pages).
  std::uint64_t WriteBuffer = 0;
  // After every successful flush, with the events it made durable (also 0),
  // on the flushing thread.
  std::function<void(std::uint64_t events)> Flushed{};
  // After every successful acknowledgement, on the thread calling ACK.
  std::function<void(std::uint64_t events, std::uint64_t pages)> ACKed{};
  pq::Observer* Observer = nullptr;
};

class Queue {
 public:
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The queue over d, which must outlive it.
  static base::Result<std::unique_ptr<Queue>> New(Delegate* d, Settings settings);

  // The writer, created at the stored tail on first use.
  base::Result<std::shared_ptr<pq::Writer>> Writer();
  std::shared_ptr<pq::Reader> Reader();
  // Acknowledges the n oldest durable events not acknowledged yet.
  base::Status ACK(std::uint64_t n);
  // Acknowledges the n oldest events where the reader skipped damage (its
  // Skip: from is the oldest not acknowledged, to where reading went on).
  base::Status ACKSkip(std::uint64_t n, const position& to);
  // Durable events not acknowledged yet.
  base::Result<std::uint64_t> Active();
  base::Result<std::int64_t> Pending();
  // Ends the reader and the acknowledger and flushes the writer a last
  // time; all three are forgotten. The delegate and its file stay open.
  base::Status Close();

  queueID ID() const { return id_; }
  std::uint32_t Version() const { return version_; }
  std::uint64_t HdrOffset() const { return hdrOffset_; }
  // A copy of the root record.
  base::Result<queueRoot> ReadRoot() const { return accessor_.ReadRoot(); }
  const access& Accessor() const { return accessor_; }

 private:
  Queue() = default;
  acker& ack();

  access accessor_;
  queueID id_ = 0;
  std::uint32_t version_ = 0;
  std::uint64_t hdrOffset_ = 0;
  std::unique_ptr<pagePool> pool_;
  std::shared_ptr<pq::Reader> reader_;
  std::shared_ptr<pq::Writer> writer_;
  std::unique_ptr<acker> acker_;
  Settings settings_;
};

}  // namespace pq
