/*
 * Implements a byte buffer that is appended to at one end and parsed from the other, sharing its
 * storage block with the views it hands out. Positions count from start_: mark_ is the first
 * unread byte, offset_ how far a search has looked, and available_ is total_ minus mark_. Running
 * out of data stores an error that stops further parsing. On a growable buffer a later append
 * lifts it and the parse can be retried; a fixed buffer refuses appends. Reset and Consume drop
 * consumed bytes by moving start_.
 */
#include "keelson/common/streambuf/streambuf.h"

#include <algorithm>
#include <cstring>

#include "keelson/logp/logp.h"

namespace keelson::common::streambuf {

// Each accessor returns one static error built on first use; stored errors are recognised by
// SameAs against it.
#define SKERRY_STREAMBUF_ERROR(name, text) \
  const base::Error& name() {              \
    static const base::Error err(text);    \
    return err;                            \
  }
SKERRY_STREAMBUF_ERROR(ErrExpectedByteSequenceMismatch, "expected byte sequence did not match")
SKERRY_STREAMBUF_ERROR(ErrExpectedDigit, "Expected digit")
SKERRY_STREAMBUF_ERROR(ErrNoMoreBytes, "No more bytes")
SKERRY_STREAMBUF_ERROR(ErrOperationNotAllowed, "Operation not allowed")
SKERRY_STREAMBUF_ERROR(ErrOutOfRange, "Data access out of range")
SKERRY_STREAMBUF_ERROR(ErrUnexpectedEOB, "unexpected end of buffer")
SKERRY_STREAMBUF_ERROR(ErrNumberOverflow, "Number overflow")
#undef SKERRY_STREAMBUF_ERROR

Buffer New(BlockRef block, std::size_t len) {
  Buffer b;
  b.Init(std::move(block), len, false);
  return b;
}

Buffer New(std::string_view bytes) { return New(BlockRef::Copy(bytes, bytes.size()), bytes.size()); }

Buffer NewFixed(BlockRef block, std::size_t len) {
  Buffer b;
  b.Init(std::move(block), len, true);
  return b;
}

Buffer NewFixed(std::string_view bytes) {
  return NewFixed(BlockRef::Copy(bytes, bytes.size()), bytes.size());
}

// The first len bytes of the block count as content already written and still unread. A null block
// goes only with length 0.
void Buffer::Init(BlockRef block, std::size_t len, bool fixed) {
  if (block && len > block->capacity()) base::Panic("streambuf: length beyond the block's capacity");
  if (!block && len != 0) base::Panic("streambuf: length without a block");
  block_ = std::move(block);
  start_ = 0;
  total_ = len;
  err_.reset();
  fixed_ = fixed;
  mark_ = offset_ = 0;
  available_ = static_cast<std::int64_t>(len);
}

View Buffer::ViewAt(std::size_t pos, std::size_t n) const {
  if (!block_) return {};
  return View(block_, At(pos), n);
}

std::int64_t Buffer::Cap() const {
  return block_ ? static_cast<std::int64_t>(block_->capacity() - start_) : 0;
}

// A growable buffer may still receive the missing bytes, a fixed one cannot, so callers can tell
// "retry later" from "truncated".
const base::Error& Buffer::BufferEndError() const {
  return fixed_ ? ErrUnexpectedEOB() : ErrNoMoreBytes();
}

base::Error Buffer::StoreEnd() {
  err_ = BufferEndError();
  return *err_;
}

// For stream-style callers both end errors become ErrEOF; other stored errors pass unchanged.
std::optional<base::Error> Buffer::IoErr() const {
  if (!err_) return std::nullopt;
  if (err_->SameAs(ErrNoMoreBytes()) || err_->SameAs(ErrUnexpectedEOB())) return base::ErrEOF();
  return err_;
}

base::Error Buffer::IoBufferEndError() {
  StoreEnd();
  return base::ErrEOF();
}

// Does no range check, so callers compare with available_ first. offset_ falls back to the mark,
// which forgets the progress of an earlier search.
void Buffer::Consumed(std::int64_t count) {
  mark_ += count;
  offset_ = mark_;
  available_ -= count;
}

bool Buffer::Failed() const {
  if (!err_) return false;
  logp::Debug("streambuf", "buf parser already failed with: %s", *err_);
  return true;
}

std::optional<base::Error> Buffer::SetError(std::optional<base::Error> err) {
  err_ = std::move(err);
  return err_;
}

// Common path of the appends. An empty buffer may adopt the given block or reuse its own;
// otherwise the bytes are copied behind the present data, moving to a larger block when room is
// short. A new_cap of -1 means no capacity wish.
base::Status Buffer::DoAppend(BlockRef* block, std::string_view bytes, bool retainable,
                              std::int64_t new_cap) {
  if (fixed_) {
    err_ = ErrOperationNotAllowed();
    return base::Unexpected(*err_);
  }
  if (err_ && !err_->SameAs(ErrNoMoreBytes())) return base::Unexpected(*err_);
  const std::size_t n = bytes.size();
  if (total_ == 0 && n == 0 && !(retainable && block != nullptr && *block)) {
    // Nothing to hold: keep the current block for later appends.
  } else if (total_ == 0) {
    // The block is taken over only if its capacity exceeds new_cap: with 8 for both, the bytes are
    // copied. With -1 every block qualifies.
    if (retainable && block != nullptr && *block &&
        static_cast<std::int64_t>((*block)->capacity()) > new_cap) {
      block_ = std::move(*block);
    } else {
      // A new_cap smaller than n is ignored, so the bytes always fit.
      const std::size_t cap = new_cap >= 0 && static_cast<std::size_t>(new_cap) >= n
                                  ? static_cast<std::size_t>(new_cap)
                                  : n;
      // Overwriting a shared block would change the bytes under its views, hence the test. memmove
      // allows bytes to lie in the block itself.
      if (block_.unique() && block_->capacity() >= cap) {
        // No view or snapshot refers to the block: reuse it from its start.
        std::memmove(block_->data(), bytes.data(), n);
      } else {
        block_ = BlockRef::Copy(bytes, cap);
      }
    }
    start_ = 0;
    total_ = n;
  } else {
    // Moves to new_cap when the room behind offset_ is too small and new_cap is above capacity
    // plus n. Capacity 10, offset_ 8, n 4 and new_cap 32 give a block of 32, after which the next
    // test finds enough room.
    if (new_cap > 0 && Cap() - offset_ < static_cast<std::int64_t>(n) && Cap() + static_cast<std::int64_t>(n) < new_cap) {
      BlockRef nb = BlockRef::Copy(std::string_view(At(0), total_), static_cast<std::size_t>(new_cap));
      block_ = std::move(nb);
      start_ = 0;
    }
    if (static_cast<std::size_t>(Cap()) - total_ < n) {
      // At least doubles, so many small appends do not copy each time. Capacity 100, total_ 90 and
      // n 20 give max(110, 200, 64) = 200.
      const std::size_t want = std::max<std::size_t>({total_ + n, 2 * static_cast<std::size_t>(Cap()), 64});
      BlockRef nb = BlockRef::Copy(std::string_view(At(0), total_), want);
      block_ = std::move(nb);
      start_ = 0;
    }
    if (n != 0) std::memmove(block_->data() + start_ + total_, bytes.data(), n);
    total_ += n;
  }
  available_ += static_cast<std::int64_t>(n);
  // Even an empty append lifts ErrNoMoreBytes.
  if (err_ && err_->SameAs(ErrNoMoreBytes())) err_.reset();
  return {};
}

base::Status Buffer::Append(BlockRef block, std::size_t len) {
  if (block && len > block->capacity()) base::Panic("streambuf: length beyond the block's capacity");
  const std::string_view bytes = block ? std::string_view(block->data(), len) : std::string_view();
  return DoAppend(&block, bytes, true, -1);
}

base::Status Buffer::Append(std::string_view bytes) { return DoAppend(nullptr, bytes, false, -1); }

base::Status Buffer::AppendWithCapLimits(BlockRef block, std::size_t len, std::int64_t new_cap) {
  if (block && len > block->capacity()) base::Panic("streambuf: length beyond the block's capacity");
  const std::string_view bytes = block ? std::string_view(block->data(), len) : std::string_view();
  return DoAppend(&block, bytes, true, new_cap);
}

// Returns n writable bytes behind the data; they do not count as content until Commit.
std::span<char> Buffer::Reserve(std::size_t n) {
  const std::size_t need = total_ + n;
  const std::size_t cap = block_ ? block_->capacity() : 0;
  // The block is kept only if no view shares it, it is large enough, and its capacity is not more
  // than about twice the need, so a small remainder does not hold on to a huge block.
  if (block_.unique() && cap >= need && cap / 2 <= need) {
    if (start_ + need > cap) {
      // Sliding the data to the front reclaims dropped bytes. The positions stay right because
      // they count from start_.
      std::memmove(block_->data(), block_->data() + start_, total_);
      start_ = 0;
    }
  } else {
    // Room for a short remainder beside a full read; a growing line doubles
    // the block so that holding it stays linear.
    std::size_t want = need + n / 8;
    // Capacity 100 with total_ 90 and n 40 gives need 130, want 135, then max(135, min(200, 260))
    // = 200.
    if (cap < need) want = std::max(want, std::min(2 * cap, 2 * need));
    BlockRef nb = BlockRef::Copy(std::string_view(At(0), total_), want);
    block_ = std::move(nb);
    start_ = 0;
  }
  return std::span<char>(block_->data() + start_ + total_, n);
}

// Turns the first count bytes of the reserved room into unread content; count may be less than was
// reserved.
base::Status Buffer::Commit(std::size_t count) {
  if (fixed_) {
    err_ = ErrOperationNotAllowed();
    return base::Unexpected(*err_);
  }
  if (err_ && !err_->SameAs(ErrNoMoreBytes())) return base::Unexpected(*err_);
  if (!block_ || start_ + total_ + count > block_->capacity()) {
    base::Panic("streambuf: commit beyond the reserved room");
  }
  total_ += count;
  available_ += static_cast<std::int64_t>(count);
  // Only ErrNoMoreBytes can be stored at this point, and the new bytes lift it.
  if (err_) err_.reset();
  return {};
}

base::IoResult Buffer::Write(std::string_view p) {
  if (auto st = DoAppend(nullptr, p, false, -1); !st) return {0, IoErr()};
  return {p.size(), std::nullopt};
}

base::Status Buffer::WriteByte(char c) {
  if (auto r = Write(std::string_view(&c, 1)); r.err) return base::Unexpected(*r.err);
  return {};
}

// Moves by the full count or not at all; too few bytes store an end error.
base::Status Buffer::Advance(std::int64_t count) {
  if (count > available_) return base::Unexpected(StoreEnd());
  Consumed(count);
  return {};
}

// Forgets consumed bytes without copying and keeps unread ones. With mark_ 4, offset_ 6 and total_
// 10, the result is 0, 2 and 6, so search progress survives. A stored error is cleared.
void Buffer::Reset() {
  start_ += static_cast<std::size_t>(mark_);
  total_ -= static_cast<std::size_t>(mark_);
  offset_ -= mark_;
  mark_ = 0;
  available_ = static_cast<std::int64_t>(total_);
  err_.reset();
}

// n counts from the start of the held data and may not pass the mark, so available_ stays as it
// is. The dropped bytes come back as a view; unlike Reset, a stored error remains.
base::Result<View> Buffer::Consume(std::int64_t n) {
  if (n > static_cast<std::int64_t>(total_) || n > mark_) return base::Unexpected(ErrOutOfRange());
  View dropped = ViewAt(0, static_cast<std::size_t>(n));
  start_ += static_cast<std::size_t>(n);
  total_ -= static_cast<std::size_t>(n);
  mark_ -= n;
  offset_ -= n;
  return dropped;
}

// Puts back positions, error and the fixed flag, but not block_, start_ or total_. It therefore
// fits undoing a parse, with no append, Reset or Consume since the snapshot.
void Buffer::Restore(const Buffer& snapshot) {
  err_ = snapshot.err_;
  fixed_ = snapshot.fixed_;
  mark_ = snapshot.mark_;
  offset_ = snapshot.offset_;
  available_ = snapshot.available_;
}

// from and the result both count from the mark. With mark_ 3 and from 2 the search begins at 5; a
// hit at 7 returns 4. It neither moves offset_ nor stores an error, so the caller decides what a
// miss means.
std::int64_t Buffer::IndexFrom(std::int64_t from, std::string_view seq) const {
  if (err_) return -1;
  const std::size_t begin = static_cast<std::size_t>(mark_ + from);
  if (begin > total_) return -1;
  if (seq.empty()) return from;
  if (total_ == begin) return -1;
  const std::string_view hay(At(begin), total_ - begin);
  std::size_t pos;
  if (seq.size() == 1) {
    const void* p = std::memchr(hay.data(), seq[0], hay.size());
    pos = p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
  } else {
    pos = hay.find(seq);
  }
  if (pos == std::string_view::npos) return -1;
  return from + static_cast<std::int64_t>(pos);
}

// The search starts off bytes past offset_, but the result counts from the mark: mark_ 2, offset_
// 5 and a hit at 7 return 5.
std::int64_t Buffer::IndexByteFrom(std::int64_t off, char b) const {
  if (err_) return -1;
  const std::size_t begin = static_cast<std::size_t>(offset_ + off);
  if (begin >= total_) return -1;
  const void* p = std::memchr(At(begin), b, total_ - begin);
  if (p == nullptr) return -1;
  return static_cast<const char*>(p) - At(static_cast<std::size_t>(mark_));
}

base::Result<char> Buffer::PeekByte() {
  if (err_) return base::Unexpected(*err_);
  if (available_ <= 0) return base::Unexpected(StoreEnd());
  return *At(static_cast<std::size_t>(mark_));
}

base::Result<char> Buffer::PeekByteFrom(std::int64_t off) {
  if (err_) return base::Unexpected(*err_);
  if (available_ < off + 1) return base::Unexpected(StoreEnd());
  return *At(static_cast<std::size_t>(mark_ + off));
}

// Takes exactly count bytes or none; the view shares the block, so nothing is copied.
base::Result<View> Buffer::Collect(std::int64_t count) {
  if (err_) return base::Unexpected(*err_);
  if (available_ < count) return base::Unexpected(StoreEnd());
  View v = ViewAt(static_cast<std::size_t>(mark_), static_cast<std::size_t>(count));
  Consumed(count);
  return v;
}

// Returns count bytes and also consumes the delimiter behind them. Length is checked first, so a
// cut-off delimiter is an end error, not a mismatch. A mismatch is stored and stops later parsing.
base::Result<View> Buffer::CollectWithSuffix(std::int64_t count, std::string_view delim) {
  if (err_) return base::Unexpected(*err_);
  const auto dl = static_cast<std::int64_t>(delim.size());
  if (available_ < count + dl) return base::Unexpected(StoreEnd());
  if (std::string_view(At(static_cast<std::size_t>(mark_ + count)), delim.size()) != delim) {
    err_ = ErrExpectedByteSequenceMismatch();
    return base::Unexpected(*err_);
  }
  View v = ViewAt(static_cast<std::size_t>(mark_), static_cast<std::size_t>(count));
  Consumed(count + dl);
  return v;
}

base::Result<View> Buffer::CollectUntil(std::string_view delim) {
  if (err_) return base::Unexpected(*err_);
  const std::int64_t p = IndexFrom(0, delim);
  if (p < 0) return base::Unexpected(StoreEnd());
  // The delimiter is part of the result: "ab;;c" with ";;" gives p = 2 and collects 4 bytes.
  return Collect(p + static_cast<std::int64_t>(delim.size()));
}

base::Result<View> Buffer::CollectUntilByte(char delim) {
  if (err_) return base::Unexpected(*err_);
  const std::int64_t p = IndexByteFrom(0, delim);
  if (p < 0) {
    // Marks all bytes as searched, so a retry after an append looks only at the new ones.
    offset_ = static_cast<std::int64_t>(total_);
    return base::Unexpected(StoreEnd());
  }
  return Collect(p + 1);
}

base::Result<View> Buffer::CollectWhile(const std::function<bool(char)>& pred) {
  if (err_) return base::Unexpected(*err_);
  for (std::size_t i = static_cast<std::size_t>(offset_); i < total_; ++i) {
    // The + 1 includes the first byte that pred refuses: with a digit test, "12;x" gives "12;".
    if (!pred(*At(i))) return Collect(static_cast<std::int64_t>(i) - mark_ + 1);
  }
  offset_ = static_cast<std::int64_t>(total_);
  return base::Unexpected(StoreEnd());
}

}  // namespace keelson::common::streambuf
