#pragma once

// The "console" output: every event of a task, encoded, one per line on
// the process's standard output, through a buffer of up to 1 MiB flushed
// once per batch, so a batch is one write.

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

inline constexpr std::size_t kBufferLimit = base::kWriteBufferLimit;

class console final : public Client {
 public:
  console(base::ByteSink& out, std::shared_ptr<Observer> observer, std::shared_ptr<codec::Codec> codec,
          std::string index);

  // Ends the observer; the standard output stays open.
  base::Status Close() override;
  // Every batch is acknowledged; events that could not be encoded or whose
  // bytes did not reach the stream count as dropped. A line that a failed
  // write cut off is ended before the next batch, which starts on a line of
  // its own.
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override { return "console"; }

 private:
  bool publishEvent(const publisher::Event& event);

  base::ByteSink* out_;
  std::shared_ptr<Observer> observer_;
  base::BufferedSink writer_;
  std::shared_ptr<codec::Codec> codec_;
  std::string index_;
  std::vector<std::uint64_t> ends_;  // where the batch's written events end, counted from its first byte
  std::uint64_t bytes_ = 0;          // the batch's bytes taken by the buffer
  bool lineOpen_ = false;            // the stream ends inside a line that a failed write cut off
};

// The process's standard output.
base::ByteSink& Stdout();

// The factory registered as "console"; out is where the client writes.
base::Result<Group> makeConsoleTo(base::ByteSink& out, const drift::Info& info,
                                  const std::shared_ptr<Observer>& observer, const common::Config& section);

// True once "console" is in the output registry.
bool Registered();

}  // namespace keelson::outputs::console
