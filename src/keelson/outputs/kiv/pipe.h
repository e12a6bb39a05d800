#pragma once

// An in-memory synchronous byte stream between two threads: a write returns
// once the reader has taken all its bytes (or a side was closed), so the
// writer runs ahead of the reader by nothing but the write in hand.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace keelson::outputs::kiv {

// "io: read/write on closed pipe": what a write gets once the reader closed.
const base::Error& ErrClosedPipe();

class pipeState;

class PipeReader final : public base::ByteSource {
 public:
  explicit PipeReader(std::shared_ptr<pipeState> s) : s_(std::move(s)) {}
  // Blocks until bytes arrive; EOF (or the writer's error) once the writer
  // closed and nothing is left.
  base::IoResult Read(std::span<char> block) override;
  // Later writes fail with err, or ErrClosedPipe.
  void Close(std::optional<base::Error> err = std::nullopt);

 private:
  std::shared_ptr<pipeState> s_;
};

class PipeWriter final : public base::ByteSink {
 public:
  explicit PipeWriter(std::shared_ptr<pipeState> s) : s_(std::move(s)) {}
  base::IoResult Write(std::string_view bytes) override;
  // The reader sees err after the bytes written, or EOF without one.
  void Close(std::optional<base::Error> err = std::nullopt);

 private:
  std::shared_ptr<pipeState> s_;
};

struct Pipe {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};
Pipe NewPipe();

class pipeState {
 private:
  friend class PipeReader;
  friend class PipeWriter;
  std::mutex mu;
  std::condition_variable cv;
  std::string_view pending;  // the writer's bytes not yet taken
  bool wclosed = false, rclosed = false;
  std::optional<base::Error> werr, rerr;
};

}  // namespace keelson::outputs::kiv
