#pragma once

// Buffer: a growable byte buffer with a parse position, for parsing byte
// streams piece by piece. A producer appends bytes as they arrive; a parser
// peeks at, searches and collects them. Running out of bytes mid-operation
// stores "No more bytes" and leaves the positions so that the caller can
// append and repeat (a scan remembers how far it got); the append clears the
// error. A fixed buffer holds all the bytes there will ever be: it refuses
// appends and reports running out as "unexpected end of buffer", which stays
// until Reset.
//
// Positions, counts and indexes are counted from the mark (the first byte not
// yet collected). Results are views that share storage with the buffer and
// stay valid whatever the buffer does afterwards; only the positional writes
// rewrite held bytes in place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "keelson/common/streambuf/block.h"

namespace keelson::common::streambuf {

const base::Error& ErrExpectedByteSequenceMismatch();  // "expected byte sequence did not match"
const base::Error& ErrExpectedDigit();                 // "Expected digit"
const base::Error& ErrNoMoreBytes();                   // "No more bytes"
const base::Error& ErrOperationNotAllowed();           // "Operation not allowed"
const base::Error& ErrOutOfRange();                    // "Data access out of range"
const base::Error& ErrUnexpectedEOB();                 // "unexpected end of buffer"
const base::Error& ErrNumberOverflow();                // "Number overflow"

struct Rune {
  char32_t r;
  int size;
};

class Buffer {
 public:
  Buffer() = default;

  void Init(BlockRef block, std::size_t len, bool fixed);

  // Part one: appending, state, search, peek and collect.
  base::Status Advance(std::int64_t count);
  // Adopts block when the buffer holds no bytes, else copies its bytes.
  base::Status Append(BlockRef block, std::size_t len);
  base::Status Append(std::string_view bytes);  // copies
  base::Status AppendWithCapLimits(BlockRef block, std::size_t len, std::int64_t new_cap);
  // Room for n bytes after the held ones, for a producer that reads straight
  // into the buffer; Commit(count) then holds the first count of them. The
  // block is reused while no view shares it and it is not far larger than
  // held plus n (the held bytes move to its front); otherwise the held bytes
  // go to a new block. A reader that keeps one buffer so holds one block,
  // sized to what it asks for.
  std::span<char> Reserve(std::size_t n);
  base::Status Commit(std::size_t count);
  bool Avail(std::int64_t count) const { return available_ >= count; }
  std::int64_t BufferConsumed() const { return mark_; }
  View BufferedBytes() const { return ViewAt(0, total_); }
  View Bytes() const { return ViewAt(static_cast<std::size_t>(mark_), static_cast<std::size_t>(available_)); }
  std::int64_t Cap() const;
  base::Result<View> Collect(std::int64_t count);
  base::Result<View> CollectUntil(std::string_view delim);
  base::Result<View> CollectUntilByte(char delim);
  base::Result<View> CollectWhile(const std::function<bool(char)>& pred);
  base::Result<View> CollectWithSuffix(std::int64_t count, std::string_view delim);
  base::Result<View> Consume(std::int64_t n);
  const std::optional<base::Error>& Err() const { return err_; }
  bool Failed() const;
  void Fix() { fixed_ = true; }
  std::int64_t Index(std::string_view seq) const { return IndexFrom(0, seq); }
  std::int64_t IndexByte(char b) const { return IndexByteFrom(0, b); }
  std::int64_t IndexByteFrom(std::int64_t off, char b) const;
  std::int64_t IndexFrom(std::int64_t from, std::string_view seq) const;
  std::int64_t LeftBehind() const { return offset_ - mark_; }
  std::int64_t Len() const { return available_; }
  base::Result<char> PeekByte();
  base::Result<char> PeekByteFrom(std::int64_t off);
  void Reset();
  void Restore(const Buffer& snapshot);
  std::optional<base::Error> SetError(std::optional<base::Error> err);
  Buffer Snapshot() const { return *this; }
  std::int64_t Total() const { return static_cast<std::int64_t>(total_); }
  base::IoResult Write(std::string_view p);
  base::Status WriteByte(char c);

  // Part two: text scanning, network-order integers, byte-source operations.
  base::Status IgnoreSymbol(char s);
  base::Status IgnoreSymbols(std::string_view syms);
  base::Result<std::int64_t> IntASCII(bool err_on_end);
  base::Result<bool> MatchASCII(std::string_view prefix);
  base::IoResult Read(std::span<char> p);
  base::IoResult ReadAt(std::span<char> p, std::int64_t off);
  base::Result<std::uint8_t> ReadByte();
  base::IoResult ReadFrom(base::ByteSource& r);
  base::Result<std::uint8_t> ReadNetUint8();
  base::Result<std::uint16_t> ReadNetUint16();
  base::Result<std::uint32_t> ReadNetUint32();
  base::Result<std::uint64_t> ReadNetUint64();
  base::Result<std::uint8_t> ReadNetUint8At(std::int64_t index);
  base::Result<std::uint16_t> ReadNetUint16At(std::int64_t index);
  base::Result<std::uint32_t> ReadNetUint32At(std::int64_t index);
  base::Result<std::uint64_t> ReadNetUint64At(std::int64_t index);
  base::Result<Rune> ReadRune();
  base::Result<std::uint64_t> UintASCII(bool err_on_end);
  base::Status UnreadByte();
  base::Result<View> UntilCRLF();
  base::Result<View> UntilSymbol(char s, bool err_on_end);
  base::IoResult WriteAt(std::string_view p, std::int64_t off);
  base::Status WriteNetUint8(std::uint8_t u);
  base::Status WriteNetUint16(std::uint16_t u);
  base::Status WriteNetUint32(std::uint32_t u);
  base::Status WriteNetUint64(std::uint64_t u);
  base::Status WriteNetUint8At(std::uint8_t u, std::int64_t index);
  base::Status WriteNetUint16At(std::uint16_t u, std::int64_t index);
  base::Status WriteNetUint32At(std::uint32_t u, std::int64_t index);
  base::Status WriteNetUint64At(std::uint64_t u, std::int64_t index);

  bool fixed() const { return fixed_; }
  std::int64_t SearchPos() const { return offset_; }

 private:
  const char* At(std::size_t pos) const { return block_ ? block_->data() + start_ + pos : nullptr; }
  View ViewAt(std::size_t pos, std::size_t n) const;
  const base::Error& BufferEndError() const;
  base::Error StoreEnd();
  base::Error IoBufferEndError();
  std::optional<base::Error> IoErr() const;
  base::Status DoAppend(BlockRef* block, std::string_view bytes, bool retainable, std::int64_t new_cap);
  void Consumed(std::int64_t count);  // mark += count, offset = mark
  base::Result<std::int64_t> FindNumberEnd(std::int64_t start, bool err_on_end);
  void EnsureLen(std::int64_t n);
  template <class T>
  base::Result<T> ReadNetAt(std::int64_t index, bool consume);
  template <class T>
  base::Status WriteNetAt(T u, std::int64_t index);

  BlockRef block_;
  std::size_t start_ = 0;  // window start within the block
  std::size_t total_ = 0;  // window length
  std::optional<base::Error> err_;
  bool fixed_ = false;
  std::int64_t mark_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t available_ = 0;
};

// A stream buffer over the first len bytes of block (adopted, not copied).
Buffer New(BlockRef block = {}, std::size_t len = 0);
Buffer New(std::string_view bytes);  // copies
// The same with all the bytes there will ever be.
Buffer NewFixed(BlockRef block, std::size_t len);
Buffer NewFixed(std::string_view bytes);  // copies

}  // namespace keelson::common::streambuf
