#pragma once

// The "console" output: every event of a task, encoded, one per line on
// the process's standard output, through an 8192-byte buffer flushed once
// per batch.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/io.h"
#include "base/record.h"
#include "keelson/outputs/codec/codec.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/registry.h"

namespace keelson::outputs::console {

struct Config {
  codec::Config Codec;
  bool Pretty = false;
  int BatchSize = 0;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Codec", &Config::Codec).Config("codec"),
        base::Field("Pretty", &Config::Pretty).Config("pretty"),
        base::Field("BatchSize", &Config::BatchSize).Config("batchsize"),
    };
  }
};

inline constexpr std::size_t kBufferSize = 8192;

// A buffered writer that knows how many of its bytes reached the stream, so
// that a failed flush tells which events were lost. A failure sticks until
// Reset.
class bufferedWriter {
 public:
  bufferedWriter(base::ByteSink& out, std::size_t size) : out_(&out), size_(size) { buf_.reserve(size); }
  base::Status Write(std::string_view b);
  base::Status Flush();
  // Drops what is buffered and forgets a failure.
  void Reset();
  // Bytes taken by Write, and bytes that reached the stream, since creation.
  std::uint64_t Taken() const { return taken_; }
  std::uint64_t Written() const { return written_; }

 private:
  base::Status WriteOut(std::string_view b);

  base::ByteSink* out_;
  std::size_t size_;
  std::string buf_;
  std::uint64_t taken_ = 0;
  std::uint64_t written_ = 0;
  std::optional<base::Error> err_;
};

class console final : public Client {
 public:
  console(base::ByteSink& out, std::shared_ptr<Observer> observer, std::shared_ptr<codec::Codec> codec,
          std::string index);

  // Ends the observer; the standard output stays open.
  base::Status Close() override;
  // Every batch is acknowledged; events that could not be encoded or whose
  // bytes did not reach the stream count as dropped.
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override { return "console"; }

 private:
  bool publishEvent(const publisher::Event& event);

  base::ByteSink* out_;
  std::shared_ptr<Observer> observer_;
  bufferedWriter writer_;
  std::shared_ptr<codec::Codec> codec_;
  std::string index_;
  std::vector<std::uint64_t> ends_;  // stream offsets at which written events end
};

// The process's standard output.
base::ByteSink& Stdout();

// The factory registered as "console"; out is where the client writes.
base::Result<Group> makeConsoleTo(base::ByteSink& out, const drift::Info& info,
                                  const std::shared_ptr<Observer>& observer, const common::Config& section);

// True once "console" is in the output registry.
bool Registered();

}  // namespace keelson::outputs::console
