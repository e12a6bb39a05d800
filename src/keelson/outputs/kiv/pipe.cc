/*
 * Couples one writer and one reader through a shared pipeState, guarded by its mutex and a single
 * condition variable. Write publishes a view of the caller's bytes and sleeps; Read copies out of
 * that view, shrinks it and wakes the writer. Closing either side wakes the other as well.
 */
#include "keelson/outputs/kiv/pipe.h"

#include <algorithm>
#include <cstring>

namespace keelson::outputs::kiv {

const base::Error& ErrClosedPipe() {
  static const auto* e = new base::Error("io: read/write on closed pipe");
  return *e;
}

Pipe NewPipe() {
  auto s = std::make_shared<pipeState>();
  return Pipe{std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

base::IoResult PipeReader::Read(std::span<char> block) {
  std::unique_lock lock(s_->mu);
  if (s_->rclosed) return {0, ErrClosedPipe()};
  s_->cv.wait(lock, [&] { return !s_->pending.empty() || s_->wclosed || s_->rclosed; });
  if (s_->rclosed) return {0, ErrClosedPipe()};
  if (s_->pending.empty()) return {0, s_->werr ? *s_->werr : base::ErrEOF()};
  const std::size_t n = std::min(block.size(), s_->pending.size());
  std::memcpy(block.data(), s_->pending.data(), n);
  // A 10-byte write read in blocks of 4 gives 4, 4 and 2; the writer goes on only after the last.
  s_->pending.remove_prefix(n);
  s_->cv.notify_all();
  return {n, std::nullopt};
}

void PipeReader::Close(std::optional<base::Error> err) {
  std::lock_guard lock(s_->mu);
  if (s_->rclosed) return;
  s_->rclosed = true;
  // Set together with rclosed, so Write can dereference rerr unchecked.
  s_->rerr = err ? std::move(err) : std::optional<base::Error>(ErrClosedPipe());
  s_->cv.notify_all();
}

base::IoResult PipeWriter::Write(std::string_view bytes) {
  std::unique_lock lock(s_->mu);
  if (s_->wclosed) return {0, ErrClosedPipe()};
  if (s_->rclosed) return {0, *s_->rerr};
  if (bytes.empty()) return {0, std::nullopt};
  s_->pending = bytes;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->rclosed; });
  const std::size_t n = bytes.size() - s_->pending.size();
  // The view points into the caller's memory, so it must not outlive this call.
  s_->pending = {};
  if (n < bytes.size()) return {n, *s_->rerr};
  return {n, std::nullopt};
}

void PipeWriter::Close(std::optional<base::Error> err) {
  std::lock_guard lock(s_->mu);
  if (s_->wclosed) return;
  s_->wclosed = true;
  s_->werr = std::move(err);
  s_->cv.notify_all();
}

}  // namespace keelson::outputs::kiv
