#pragma once

// The queue's writer: event bytes go once into a chain of page buffers that
// already hold the disk layout (page header, event headers, events crossing
// page ends); a flush writes every closed event in one writable transaction
// and moves the root's tail. Only then do the events exist for readers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "pq/layout.h"

namespace pq {

inline constexpr std::uint64_t defaultMinPages = 5;

struct pageMeta {
  PageID ID = 0;  // 0: not allocated yet
  std::uint64_t FirstID = 0;
  std::uint64_t LastID = 0;
  std::uint32_t FirstOff = 0;
  std::uint32_t EndOff = 0;  // first free byte of Data
  bool Dirty = false;        // closed events not yet durable, or a next link to rewrite
};

// One page buffer: the complete image of the page on disk.
struct page {
  page* Next = nullptr;
  pageMeta Meta;
  std::unique_ptr<std::byte[]> data;
  std::uint32_t size = 0;

  std::span<std::byte> Data() { return {data.get(), size}; }
  std::span<const std::byte> Data() const { return {data.get(), size}; }
  bool Assigned() const { return Meta.ID != 0; }
  void SetNext(PageID id) { storeU64(Data(), pageField::next, id); }
  // Writes FirstID, LastID and FirstOff into the header; next untouched.
  void UpdateHeader();
  // Clears the link, the record and the header bytes.
  void Clear();
};

// Page buffers of one size, recycled; safe for concurrent use.
class pagePool {
 public:
  explicit pagePool(std::uint32_t pageSize, std::size_t maxIdle = 1024) : pageSize_(pageSize), maxIdle_(maxIdle) {}
  std::uint32_t PageSize() const { return pageSize_; }
  // A zeroed or released buffer.
  std::unique_ptr<page> NewPage();
  // A buffer holding contents, its record taken from the header in it.
  std::unique_ptr<page> NewPageWith(PageID id, std::span<const std::byte> contents);
  void Release(std::unique_ptr<page> p);

 private:
  std::uint32_t pageSize_;
  std::size_t maxIdle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<page>> idle_;
};

// The chain of page buffers of a writer. It owns its pages and gives them
// back to the pool.
class buffer {
 public:
  buffer(pagePool& pool, std::unique_ptr<page> tail, std::uint64_t budgetPages, std::uint32_t pageSize);
  ~buffer();
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;

  void Append(std::span<const std::byte> bytes);
  void ReserveHdr(std::uint32_t n = szEventHeader);
  void CommitEvent(std::uint64_t id);
  // The dirty range: first page, the page after the range (null: to the
  // end), page count; first is null when there is nothing to write.
  struct pageRange {
    page* first = nullptr;
    page* end = nullptr;
    std::uint64_t count = 0;
  };
  pageRange Pages() const;
  // Gives back every page before the one the writer keeps filling.
  void Reset(page* last);

  std::int64_t avail = 0;
  page* head = nullptr;
  page* tail = nullptr;
  page* cur = nullptr;
  page* eventHdrPage = nullptr;
  std::int64_t eventHdrOffset = -1;
  std::int64_t eventHdrSize = -1;
  std::uint64_t countPages = 0;

 private:
  std::uint32_t payloadLeft() const { return cur == nullptr ? 0 : pageSize_ - cur->Meta.EndOff; }
  void advancePage();

  pagePool& pool_;
  std::uint32_t pageSize_;
};

class Writer {
 public:
  using FlushedFn = std::function<void(std::uint64_t events)>;

  // Appends bytes to the open event; a block that reaches the budget
  // flushes the closed events first, and a failed flush appends nothing.
  base::Result<std::size_t> Write(std::span<const std::byte> bytes);
  // Closes the open event and opens the next; may flush.
  base::Status Next();
  // Makes every closed event durable in one transaction, then Flushed.
  base::Status Flush();
  // The id the open event gets when closed.
  std::uint64_t NextID() const { return state_.eventID; }
  // The closed events no flush made durable yet, oldest first: each one's
  // bytes are put into scratch and handed to fn. For a writer whose file is
  // given up, so that they can go to another queue.
  void Unflushed(std::vector<std::byte>& scratch,
                 const std::function<void(std::span<const std::byte>)>& fn) const;
  // Ends the writer without a last flush: what it buffered is dropped and
  // nothing more is written to the file.
  void Discard();
  bool Active() const { return active_; }

 private:
  friend class Queue;
  Writer() = default;

  static base::Result<std::shared_ptr<Writer>> create(const access* a, std::uint64_t hdrOffset, Observer* obs,
                                                      pagePool& pool, std::uint64_t writeBuffer, position tail,
                                                      FlushedFn flushed);
  base::Status close();
  base::Status flushBuffer();
  void markUnflushed();
  struct flushResult {
    std::uint64_t pages = 0;
    std::uint64_t allocated = 0;
  };
  base::Result<flushResult> doFlush();

  struct writeState {
    std::unique_ptr<buffer> buf;
    std::uint64_t activeEventCount = 0;
    std::uint64_t totalEventCount = 0;
    std::uint64_t totalAllocPages = 0;
    std::uint64_t eventID = 0;
    std::uint64_t eventBytes = 0;
    std::uint64_t activeEventBytes = 0;
    std::uint64_t minEventSize = 0;
    std::uint64_t maxEventSize = 0;
    std::chrono::system_clock::time_point tsOldest{};
    std::chrono::system_clock::time_point tsNewest{};
  };

  bool active_ = false;
  std::uint64_t hdrOffset_ = 0;
  Observer* observer_ = nullptr;
  const access* accessor_ = nullptr;
  queueID quID_ = 0;  // for the errors of a writer its queue has dropped
  FlushedFn flushCB_;
  writeState state_;
  // Where the first closed event no flush took has its header.
  page* unflushedPage_ = nullptr;
  std::uint32_t unflushedOff_ = 0;
};

}  // namespace pq
