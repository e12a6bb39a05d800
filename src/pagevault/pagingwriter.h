#pragma once

// Writes a chain of list pages (free lists, the write-ahead mapping) whose
// page ids were allocated beforehand: each page's header names the next id
// (0 on the last) and counts its entries; no entry spans two pages.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "pagevault/errors.h"

namespace pagevault {

// Receives each finished page; the bytes stay valid as long as the writer's
// buffer (see TakeBuffer).
using pageCallback = std::function<base::Status(PageID, std::span<const std::byte>)>;

class pagingWriter {
 public:
  // With no ids the writer writes nothing, and Write and Flush succeed.
  pagingWriter(std::vector<PageID> ids, std::size_t pageSize, std::size_t extraHeader, pageCallback onPage);

  // Appends one entry, moving to the next page when it does not fit the rest
  // of this one; "Not enough pages pre-allocated" when no page is left.
  base::Status Write(std::span<const std::byte> entry);
  // Finishes the current page and writes every remaining page, with count 0.
  base::Status Flush();

  // The pages' bytes, for a caller whose page callback queues them for a
  // later write: moving the buffer out keeps the bytes where they are.
  std::vector<std::byte> TakeBuffer() && { return std::move(buf_); }

 private:
  base::Status prepareNext(const char* op);
  base::Status finalizePage();
  std::span<std::byte> page(std::size_t i) { return std::span(buf_).subspan(i * pageSize_, pageSize_); }

  std::vector<PageID> ids_;
  std::size_t pageSize_;
  std::size_t extraHeader_;
  pageCallback onPage_;
  std::vector<std::byte> buf_;
  std::size_t i_ = 0;    // current page
  std::size_t pos_ = 0;  // next entry's offset in the current page
  std::uint32_t count_ = 0;
};

}  // namespace pagevault
