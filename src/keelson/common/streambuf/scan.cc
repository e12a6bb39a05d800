// Text scanning, network-order integers and the byte-source operations.

#include <cstring>
#include <limits>

#include "keelson/common/streambuf/streambuf.h"

namespace keelson::common::streambuf {

// Returns the bytes from the mark up to CR LF and consumes the pair as well. With "ab\r\ncd" and
// the mark at 0, cr is 2, the view is "ab" and 4 bytes are consumed. When no pair is found the
// mark stays put and offset_ records how far the search got, so a retry after an append does not
// rescan the line.
base::Result<View> Buffer::UntilCRLF() {
  if (err_) return base::Unexpected(*err_);
  std::size_t i = static_cast<std::size_t>(offset_);
  while (i < total_) {
    const void* p = std::memchr(At(i), '\r', total_ - i);
    if (p == nullptr) break;
    const std::size_t cr = static_cast<std::size_t>(static_cast<const char*>(p) - At(0));
    if (cr + 1 == total_) {
      // The line feed may still come: look at this byte again next time.
      offset_ = static_cast<std::int64_t>(cr);
      return base::Unexpected(StoreEnd());
    }
    if (*At(cr + 1) == '\n') {
      View v = ViewAt(static_cast<std::size_t>(mark_), cr - static_cast<std::size_t>(mark_));
      Consumed(static_cast<std::int64_t>(cr + 2) - mark_);
      return v;
    }
    // A CR without a line feed belongs to the line; the search goes on behind it.
    i = cr + 1;
  }
  offset_ = static_cast<std::int64_t>(total_);
  return base::Unexpected(StoreEnd());
}

// Skips bytes found in syms and leaves the first other byte unread. If only such bytes are left,
// the mark does not move yet; a retry after an append resumes at offset_ and then consumes the
// whole run at once.
base::Status Buffer::IgnoreSymbols(std::string_view syms) {
  if (err_) return base::Unexpected(*err_);
  for (std::size_t i = static_cast<std::size_t>(offset_); i < total_; ++i) {
    if (syms.find(*At(i)) == std::string_view::npos) {
      Consumed(static_cast<std::int64_t>(i) - mark_);
      return {};
    }
  }
  offset_ = static_cast<std::int64_t>(total_);
  return base::Unexpected(StoreEnd());
}

base::Status Buffer::IgnoreSymbol(char s) { return IgnoreSymbols(std::string_view(&s, 1)); }

// The symbol itself stays unread: on "a,b" a search for ',' returns "a" and leaves ",b". A second
// call would return an empty view, so the caller has to step over the symbol. Without a match,
// err_on_end chooses between an end error and returning all unread bytes.
base::Result<View> Buffer::UntilSymbol(char s, bool err_on_end) {
  if (err_) return base::Unexpected(*err_);
  const std::size_t from = static_cast<std::size_t>(offset_);
  const void* p = from < total_ ? std::memchr(At(from), s, total_ - from) : nullptr;
  if (p == nullptr) {
    if (err_on_end) {
      offset_ = static_cast<std::int64_t>(total_);
      return base::Unexpected(StoreEnd());
    }
    return Collect(available_);
  }
  const std::int64_t q = static_cast<const char*>(p) - At(0);
  View v = ViewAt(static_cast<std::size_t>(mark_), static_cast<std::size_t>(q - mark_));
  Consumed(q - mark_);
  return v;
}

// Both start and the result count from the start of the held data, as offset_ does, not from the
// mark. With err_on_end, digits that reach the end of the data are an error, because more digits
// may follow; otherwise the end closes the number.
base::Result<std::int64_t> Buffer::FindNumberEnd(std::int64_t start, bool err_on_end) {
  for (auto i = static_cast<std::size_t>(start); i < total_; ++i) {
    const char c = *At(i);
    if (c < '0' || c > '9') return static_cast<std::int64_t>(i);
  }
  if (err_on_end) return base::Unexpected(StoreEnd());
  return static_cast<std::int64_t>(total_);
}

namespace {

// Folds decimal digits; false when the value exceeds limit.
bool ParseDigits(const char* p, std::size_t n, std::uint64_t limit, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<std::uint64_t>(p[i] - '0');
    // Tests before multiplying, so v cannot wrap. With the 64-bit maximum as limit and v =
    // 1844674407370955161, a digit 5 gives (limit - 5) / 10 = v and passes, while a digit 6 gives
    // one less and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

// Parses from the mark and leaves the byte after the last digit unread: "123 " gives 123 and keeps
// the space. A missing digit or an overflow is returned without being stored in err_ and consumes
// nothing, so the caller can still try another parse at the same place.
base::Result<std::uint64_t> Buffer::UintASCII(bool err_on_end) {
  if (err_) return base::Unexpected(*err_);
  if (mark_ == static_cast<std::int64_t>(total_)) return base::Unexpected(StoreEnd());
  auto end = FindNumberEnd(offset_, err_on_end);
  if (!end) return base::Unexpected(end.error());
  if (*end == mark_) return base::Unexpected(ErrExpectedDigit());
  std::uint64_t v;
  if (!ParseDigits(At(static_cast<std::size_t>(mark_)), static_cast<std::size_t>(*end - mark_),
                   std::numeric_limits<std::uint64_t>::max(), v)) {
    return base::Unexpected(ErrNumberOverflow());
  }
  Consumed(*end - mark_);
  return v;
}

base::Result<std::int64_t> Buffer::IntASCII(bool err_on_end) {
  if (err_) return base::Unexpected(*err_);
  if (mark_ == static_cast<std::int64_t>(total_)) return base::Unexpected(StoreEnd());
  const char first = *At(static_cast<std::size_t>(mark_));
  const bool neg = first == '-';
  std::int64_t digits = mark_;
  if (neg || first == '+') {
    // A sign with nothing after it counts as incomplete data, whatever err_on_end says.
    if (mark_ + 1 == static_cast<std::int64_t>(total_)) return base::Unexpected(StoreEnd());
    ++digits;
  }
  // offset_ equal to mark_ means no earlier scan got past this point, so the scan starts behind
  // the sign; otherwise it resumes where the last one stopped.
  auto end = FindNumberEnd(offset_ == mark_ ? digits : offset_, err_on_end);
  if (!end) return base::Unexpected(end.error());
  if (*end <= digits) return base::Unexpected(ErrExpectedDigit());
  // The negative range reaches one further: -9223372036854775808 is accepted, the same digits
  // without the minus overflow.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  std::uint64_t mag;
  if (!ParseDigits(At(static_cast<std::size_t>(digits)), static_cast<std::size_t>(*end - digits), limit,
                   mag)) {
    return base::Unexpected(ErrNumberOverflow());
  }
  Consumed(*end - mark_);
  // Negates in unsigned arithmetic, since a magnitude of 2^63 has no positive signed form.
  return neg ? static_cast<std::int64_t>(~mag + 1) : static_cast<std::int64_t>(mag);
}

// Only compares, so the prefix stays unread. Fewer bytes than the prefix store an end error, even
// if those present already differ.
base::Result<bool> Buffer::MatchASCII(std::string_view prefix) {
  if (err_) return base::Unexpected(*err_);
  if (available_ < static_cast<std::int64_t>(prefix.size())) return base::Unexpected(StoreEnd());
  return std::memcmp(At(static_cast<std::size_t>(mark_)), prefix.data(), prefix.size()) == 0;
}

// Reads sizeof(T) bytes, highest first, at index bytes past the mark: 01 02 gives (1 << 8) | 2 =
// 258. Consuming moves the mark by the width alone, so it goes together with index 0. The unsigned
// char pointer keeps bytes from 0x80 up from being sign-extended.
template <class T>
base::Result<T> Buffer::ReadNetAt(std::int64_t index, bool consume) {
  if (Failed()) return base::Unexpected(*err_);
  constexpr auto width = static_cast<std::int64_t>(sizeof(T));
  if (available_ < index + width) return base::Unexpected(StoreEnd());
  const auto* p = reinterpret_cast<const unsigned char*>(At(static_cast<std::size_t>(mark_ + index)));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | p[i];
  if (consume) Consumed(width);
  return static_cast<T>(v);
}

base::Result<std::uint8_t> Buffer::ReadNetUint8() { return ReadNetAt<std::uint8_t>(0, true); }
base::Result<std::uint16_t> Buffer::ReadNetUint16() { return ReadNetAt<std::uint16_t>(0, true); }
base::Result<std::uint32_t> Buffer::ReadNetUint32() { return ReadNetAt<std::uint32_t>(0, true); }
base::Result<std::uint64_t> Buffer::ReadNetUint64() { return ReadNetAt<std::uint64_t>(0, true); }
base::Result<std::uint8_t> Buffer::ReadNetUint8At(std::int64_t i) { return ReadNetAt<std::uint8_t>(i, false); }
base::Result<std::uint16_t> Buffer::ReadNetUint16At(std::int64_t i) { return ReadNetAt<std::uint16_t>(i, false); }
base::Result<std::uint32_t> Buffer::ReadNetUint32At(std::int64_t i) { return ReadNetAt<std::uint32_t>(i, false); }
base::Result<std::uint64_t> Buffer::ReadNetUint64At(std::int64_t i) { return ReadNetAt<std::uint64_t>(i, false); }

// Makes the unread part at least n bytes long and zero-fills what it adds; it never shortens. With
// mark_ 4, total_ 6 and n = 6, grow is 4 and the new total 10. A larger block replaces the old one
// if needed, while views keep the old one alive.
void Buffer::EnsureLen(std::int64_t n) {
  if (n <= available_) return;
  const auto grow = static_cast<std::size_t>(n - available_);
  const std::size_t new_total = total_ + grow;
  if (!block_ || block_->capacity() - start_ < new_total) {
    BlockRef nb = BlockRef::Make(new_total);
    if (total_ != 0) std::memcpy(nb->data(), At(0), total_);
    block_ = std::move(nb);
    start_ = 0;
  }
  std::memset(block_->data() + start_ + total_, 0, grow);
  total_ = new_total;
  available_ = n;
}

// Stores u highest byte first, index bytes past the mark, without moving the mark. For a 16-bit
// 0x0102 the shifts are 8 and 0, giving 01 02. An index equal to available_ appends.
template <class T>
base::Status Buffer::WriteNetAt(T u, std::int64_t index) {
  if (err_) return base::Unexpected(*err_);
  EnsureLen(index + static_cast<std::int64_t>(sizeof(T)));
  auto* p = reinterpret_cast<unsigned char*>(block_->data() + start_ + static_cast<std::size_t>(mark_ + index));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(u) >> (8 * (sizeof(T) - 1 - i)));
  }
  return {};
}

base::Status Buffer::WriteNetUint8At(std::uint8_t u, std::int64_t i) { return WriteNetAt(u, i); }
base::Status Buffer::WriteNetUint16At(std::uint16_t u, std::int64_t i) { return WriteNetAt(u, i); }
base::Status Buffer::WriteNetUint32At(std::uint32_t u, std::int64_t i) { return WriteNetAt(u, i); }
base::Status Buffer::WriteNetUint64At(std::uint64_t u, std::int64_t i) { return WriteNetAt(u, i); }
base::Status Buffer::WriteNetUint16(std::uint16_t u) { return WriteNetAt(u, available_); }
base::Status Buffer::WriteNetUint32(std::uint32_t u) { return WriteNetAt(u, available_); }
base::Status Buffer::WriteNetUint64(std::uint64_t u) { return WriteNetAt(u, available_); }
base::Status Buffer::WriteNetUint8(std::uint8_t u) {
  const char c = static_cast<char>(u);
  return Append(std::string_view(&c, 1));
}

// This and the stream-style operations below report either end-of-buffer error as ErrEOF, while
// err_ keeps the buffer's own error.
base::Result<std::uint8_t> Buffer::ReadByte() {
  if (Failed()) return base::Unexpected(*IoErr());
  if (available_ > 0) {
    const auto c = static_cast<std::uint8_t>(*At(static_cast<std::size_t>(mark_)));
    Consumed(1);
    return c;
  }
  return base::Unexpected(IoBufferEndError());
}

// Gives back one consumed byte, also after an end of data. It fails with mark_ at 0, for instance
// right after Reset.
base::Status Buffer::UnreadByte() {
  if (auto e = IoErr(); e && !e->SameAs(base::ErrEOF())) return base::Unexpected(*e);
  if (mark_ == 0) return base::Unexpected(ErrOutOfRange());
  // offset_ has to follow, or the next search would start behind the byte just given back.
  if (offset_ == mark_) --offset_;
  --mark_;
  ++available_;
  return {};
}

// A short read is no error; ErrEOF comes only when nothing is unread at the start of the call.
base::IoResult Buffer::Read(std::span<char> p) {
  if (Failed()) return {0, IoErr()};
  if (available_ != 0) {
    const auto n = std::min(p.size(), static_cast<std::size_t>(available_));
    if (n != 0) std::memcpy(p.data(), At(static_cast<std::size_t>(mark_)), n);
    Consumed(static_cast<std::int64_t>(n));
    return {n, std::nullopt};
  }
  return {0, IoBufferEndError()};
}

// Decodes one UTF-8 character. C3 A9 gives v = 3, then (3 << 6) | 0x29 = 0xE9 with size 2. A
// malformed sequence, or one cut off by the end of the data, yields U+FFFD and consumes a single
// byte, so decoding resumes at the next one.
base::Result<Rune> Buffer::ReadRune() {
  if (auto e = IoErr()) return base::Unexpected(*e);
  if (available_ == 0) return base::Unexpected(IoBufferEndError());
  const auto* p = reinterpret_cast<const unsigned char*>(At(static_cast<std::size_t>(mark_)));
  const auto n = static_cast<std::size_t>(available_);
  Rune r{0xFFFD, 1};
  const unsigned char c = p[0];
  if (c < 0x80) {
    r = {c, 1};
  } else {
    std::size_t len = 0;
    char32_t v = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, v = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, v = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, v = c & 0x07, min = 0x10000;
    bool ok = len != 0 && len <= n;
    for (std::size_t i = 1; ok && i < len; ++i) {
      ok = (p[i] & 0xC0) == 0x80;
      v = (v << 6) | (p[i] & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and
    // values above 0x10FFFF are refused too.
    if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
      r = {v, static_cast<int>(len)};
    }
  }
  Consumed(r.size);
  return r;
}

// off counts from the mark and nothing is consumed. With 5 bytes unread, off 3 and room for 4, it
// returns 2 bytes together with ErrEOF; an off at or past the end gives ErrOutOfRange instead.
base::IoResult Buffer::ReadAt(std::span<char> p, std::int64_t off) {
  if (auto e = IoErr()) return {0, e};
  if (off < 0 || mark_ + off >= static_cast<std::int64_t>(total_)) return {0, ErrOutOfRange()};
  const auto start = static_cast<std::size_t>(mark_ + off);
  const std::size_t n = std::min(p.size(), total_ - start);
  if (n != 0) std::memcpy(p.data(), At(start), n);
  if (n < p.size()) return {n, base::ErrEOF()};
  return {n, std::nullopt};
}

// Overwrites or extends from the mark. With 2 bytes unread, one byte written at off 4 leaves two
// zero bytes between.
base::IoResult Buffer::WriteAt(std::string_view p, std::int64_t off) {
  if (auto e = IoErr()) return {0, e};
  if (off < 0) return {0, ErrOutOfRange()};
  EnsureLen(off + static_cast<std::int64_t>(p.size()));
  if (!p.empty()) {
    std::memcpy(block_->data() + start_ + static_cast<std::size_t>(mark_ + off), p.data(), p.size());
  }
  return {p.size(), std::nullopt};
}

base::IoResult Buffer::ReadFrom(base::ByteSource& r) {
  // ErrNoMoreBytes is let through because the next successful append lifts it.
  if (err_ && !err_->SameAs(ErrNoMoreBytes())) return {0, IoErr()};
  if (fixed_) return {0, ErrOperationNotAllowed()};
  char scratch[4096];
  std::size_t total = 0;
  for (;;) {
    base::IoResult got = r.Read(std::span<char>(scratch, sizeof scratch));
    // A larger count would make the view below reach past scratch.
    if (got.n > sizeof scratch) base::Panic("streambuf: source reported more bytes than its block holds");
    if (got.n != 0) {
      // Bytes are stored before the error is looked at, since a source may deliver its last bytes
      // together with the end.
      if (auto w = Write(std::string_view(scratch, got.n)); w.err) return {total, w.err};
      total += got.n;
    }
    if (got.err) {
      if (got.err->SameAs(base::ErrEOF())) return {total, std::nullopt};
      return {total, got.err};
    }
  }
}

}  // namespace keelson::common::streambuf
