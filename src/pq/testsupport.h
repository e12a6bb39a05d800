#pragma once

// Helpers of the queue's tests: a queue over an in-memory paged file that
// can be reopened from its bytes, events whose bytes follow from their id,
// and reading a whole queue.

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "pagevault/file.h"
#include "pagevault/vfs/memfile.h"
#include "pq/queue.h"

namespace pq::testing {

// Bytes of event id: its id in the first 8 (when it has them), then a
// pattern of both.
inline void FillEvent(std::span<std::byte> out, std::uint64_t id) {
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<std::byte>(id * 131 + j * 7 + (id >> 8));
  if (out.size() >= 8) std::memcpy(out.data(), &id, 8);
}
inline std::vector<std::byte> Event(std::uint64_t id, std::size_t size) {
  std::vector<std::byte> b(size);
  FillEvent(b, id);
  return b;
}

// A queue over an in-memory file; Reopen starts over from the file's bytes
// as a restart would.
class MemQueue {
 public:
  explicit MemQueue(pagevault::Options opts = {.PageSize = 4096}, Settings s = {}, std::size_t capacity = 64 << 20)
      : opts_(opts), settings_(std::move(s)), capacity_(capacity) {
    open({});
  }
  ~MemQueue() { close(); }

  void Reopen() {
    std::vector<std::byte> bytes = Bytes();
    close();
    open(std::move(bytes));
  }
  std::vector<std::byte> Bytes() const { return mem_->Bytes(); }

  pagevault::File& File() { return *file_; }
  Delegate& Deleg() { return *delegate_; }
  Queue& Q() { return *queue_; }
  Writer& W() {
    if (!writer_) {
      auto w = queue_->Writer();
      EXPECT_TRUE(w) << w.error().Message();
      writer_ = *w;
    }
    return *writer_;
  }
  Settings& S() { return settings_; }

 private:
  void open(std::vector<std::byte> initial) {
    auto mem = std::make_unique<pagevault::vfs::MemFile>("q.dat", capacity_, std::move(initial));
    mem_ = mem.get();
    auto f = pagevault::OpenFile(std::move(mem), opts_);
    ASSERT_TRUE(f) << f.error().Message();
    file_ = std::move(*f);
    auto d = NewStandaloneDelegate(*file_);
    ASSERT_TRUE(d) << d.error().Message();
    delegate_ = std::move(*d);
    auto q = Queue::New(delegate_.get(), settings_);
    ASSERT_TRUE(q) << q.error().Message();
    queue_ = std::move(*q);
  }
  void close() {
    writer_.reset();
    if (queue_) (void)queue_->Close();
    queue_.reset();
    delegate_.reset();
    if (file_) {
      last_ = mem_->Bytes();
      (void)file_->Close();
    }
    file_.reset();
  }

  pagevault::Options opts_;
  Settings settings_;
  std::size_t capacity_;
  pagevault::vfs::MemFile* mem_ = nullptr;
  std::vector<std::byte> last_;
  std::unique_ptr<pagevault::File> file_;
  std::unique_ptr<Delegate> delegate_;
  std::unique_ptr<Queue> queue_;
  std::shared_ptr<Writer> writer_;
};

inline void WriteEvent(Writer& w, std::span<const std::byte> ev) {
  if (!ev.empty()) {
    auto n = w.Write(ev);
    ASSERT_TRUE(n) << n.error().Message();
  }
  auto st = w.Next();
  ASSERT_TRUE(st) << st.error().Message();
}

// Every event from the reader's position to the end, in one read pass.
inline std::vector<std::vector<std::byte>> ReadAll(Reader& r, std::size_t max = SIZE_MAX) {
  std::vector<std::vector<std::byte>> out;
  auto st = r.Begin();
  EXPECT_TRUE(st) << st.error().Message();
  while (out.size() < max) {
    auto sz = r.Next();
    if (!sz) {
      ADD_FAILURE() << sz.error().Message();
      break;
    }
    if (!sz->has_value()) break;
    std::vector<std::byte>& ev = out.emplace_back(**sz);
    base::IoResult got = r.Read(ev);
    EXPECT_FALSE(got.err) << (got.err ? got.err->Message() : "");
    EXPECT_EQ(got.n, ev.size());
  }
  r.Done();
  return out;
}

inline std::uint64_t IDOf(const std::vector<std::byte>& ev) {
  std::uint64_t id = 0;
  if (ev.size() >= 8) std::memcpy(&id, ev.data(), 8);
  return id;
}

}  // namespace pq::testing
