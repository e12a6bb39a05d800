/*
 * Fills a chain of equally sized pages inside one zeroed buffer. The constructor links the pages
 * up front; Write then packs entries into the current page. A page is finished, its count stored
 * and the callback run, when the next entry does not fit or Flush is called. Flush has to come
 * last, because the page being filled is otherwise not handed over.
 */
#include "pagevault/pagingwriter.h"

#include <algorithm>
#include <cstring>

#include "pagevault/layout.h"

namespace pagevault {

pagingWriter::pagingWriter(std::vector<PageID> ids, std::size_t pageSize, std::size_t extraHeader,
                           pageCallback onPage)
    : ids_(std::move(ids)), pageSize_(pageSize), extraHeader_(extraHeader), onPage_(std::move(onPage)) {
  if (ids_.empty()) return;
  buf_.assign(ids_.size() * pageSize_, std::byte{0});
  // The last page keeps the zero of the fill as its link, which ends the chain: ids {7, 9} store 9
  // in the first page and 0 in the second.
  for (std::size_t i = 0; i + 1 < ids_.size(); ++i) U64le::Store(page(i).subspan(0, 8), ids_[i + 1]);
  pos_ = listPageHeaderSize + extraHeader_;
}

base::Status pagingWriter::prepareNext(const char* op) {
  if (i_ >= ids_.size()) {
    return base::Unexpected(
        MakeError({.op = op, .kind = ErrKind::InternalError, .msg = "Not enough pages pre-allocated"}));
  }
  pos_ = listPageHeaderSize + extraHeader_;
  count_ = 0;
  return {};
}

base::Status pagingWriter::finalizePage() {
  std::span<std::byte> p = page(i_);
  U32le::Store(p.subspan(8, 4), count_);
  const PageID id = ids_[i_];
  // The writer moves on before the callback runs, so after a callback error a later Flush does not
  // hand over the same page again.
  count_ = 0;
  ++i_;
  if (onPage_) {
    if (auto st = onPage_(id, p); !st) return st;
  }
  return {};
}

base::Status pagingWriter::Write(std::span<const std::byte> entry) {
  if (ids_.empty()) return {};
  if (i_ >= ids_.size() || pageSize_ - pos_ < entry.size()) {
    if (i_ < ids_.size()) {
      if (auto st = finalizePage(); !st) return st;
    }
    if (auto st = prepareNext("pagevault/write-meta-list"); !st) return st;
  }
  const std::size_t n = std::min(entry.size(), pageSize_ - pos_);
  std::memcpy(page(i_).data() + pos_, entry.data(), n);
  pos_ += n;
  ++count_;
  return {};
}

base::Status pagingWriter::Flush() {
  if (ids_.empty() || i_ >= ids_.size()) return {};
  if (auto st = finalizePage(); !st) return st;
  while (i_ < ids_.size()) {
    if (auto st = prepareNext("pagevault/flush-meta-list"); !st) return st;
    if (auto st = finalizePage(); !st) return st;
  }
  return {};
}

}  // namespace pagevault
