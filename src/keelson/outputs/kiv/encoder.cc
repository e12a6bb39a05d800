/*
 * Maps a compression name to an encoder that forwards its output to a target sink. The gzip and
 * bzip2 encoders drive their C libraries directly: Write feeds input through Run, which empties
 * the shared Stream buffer when it is full, and Close finishes the stream and sends the rest. The
 * snappy and lzop encoders delegate to their own writers, and nilEncoder passes bytes straight on.
 * ResetWriter has to come before the first Write, which throws otherwise. Stream keeps the target
 * by pointer, so the target must live until Close.
 */
#include "keelson/outputs/kiv/encoder.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/format.h"
#include "keelson/outputs/kiv/compress/lzo/lzo.h"
#include "keelson/outputs/kiv/compress/snappy/snappy.h"

namespace keelson::outputs::kiv {
namespace {

// A name that is not in the table gives "", which is how nilEncoder comes to have no suffix.
std::string_view SuffixOf(std::string_view codec) {
  for (const auto& [name, ext] : suffix) {
    if (name == codec) return ext;
  }
  return "";
}

// Compressed bytes gather here and go to the target when it is full and at
// the end of the stream, so a section reaches the target in few writes.
constexpr std::size_t kOutBuffer = 64 * 1024;
// The libraries count input in unsigned int.
constexpr std::size_t kMaxFeed = 1u << 30;

base::ByteSink& Target(base::ByteSink* w) {
  if (w == nullptr) throw base::ProgrammingError("kiv: body encoder used before ResetWriter");
  return *w;
}

// What the two stream compressors share: the output buffer, the target and
// the first failure, which sticks.
class Stream {
 public:
  // Clearing the failure and the closed flag lets an encoder that broke on one target start again
  // on the next. After the first call resize changes nothing, so the buffer is reused.
  void Reset(base::ByteSink& w) {
    w_ = &w;
    err_.reset();
    closed = false;
    out_.resize(kOutBuffer);
  }
  char* Out() { return out_.data(); }
  std::size_t Size() const { return out_.size(); }
  // Sends the first n bytes of the buffer.
  base::Status Send(std::size_t n) {
    // With nothing to send the target is not called at all, so it sees no empty write from here.
    if (n == 0) return {};
    const base::IoResult r = Target(w_).Write(std::string_view(out_.data(), n));
    if (r.err) {
      err_ = *r.err;
    } else if (r.n != n) {
      err_ = base::Error("short write");
    }
    // A short count is a failure even without an error from the target, because the encoders
    // refill the buffer from its start after Send, and the unsent bytes would be lost.
    if (err_) return base::Unexpected(*err_);
    return {};
  }
  // Stores the error for later calls and returns it as well, so that a caller can record and
  // report it in one expression.
  base::Status Fail(base::Error e) {
    err_ = e;
    return base::Unexpected(std::move(e));
  }
  const std::optional<base::Error>& Err() const { return err_; }
  bool closed = false;

 private:
  base::ByteSink* w_ = nullptr;
  std::optional<base::Error> err_;
  std::vector<char> out_;
};

// Keeps no failure state: each Write returns the target's own result, and a later Write tries the
// target again.
class nilEncoder final : public bodyEncoder {
 public:
  base::IoResult Write(std::string_view p) override { return Target(writer_).Write(p); }
  base::Status Close() override { return {}; }
  std::string_view GetCodec() const override { return SuffixOf(""); }
  void ResetWriter(base::ByteSink& w) override { writer_ = &w; }

 private:
  base::ByteSink* writer_ = nullptr;
};

// RFC 1952 at zlib's default level; the member header carries no name,
// comment or extra field, time 0 and operating system 255 ("unknown"), so
// the same section always gives the same object.
class gzipEncoder final : public bodyEncoder {
 public:
  ~gzipEncoder() override {
    // ready_ becomes true only after deflateInit2 has succeeded, so deflateEnd gets a stream that
    // was set up.
    if (ready_) deflateEnd(&gzip_);
  }

  void ResetWriter(base::ByteSink& w) override {
    stream_.Reset(w);
    // The first call allocates zlib's state and later calls reuse it. Adding 16 to the window bits
    // of 15 makes zlib write a gzip header and trailer instead of its own.
    const int rc = ready_ ? deflateReset(&gzip_)
                          : deflateInit2(&gzip_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      stream_.Fail(base::Errorf("gzip: cannot start a stream: %s", zError(rc)));
      return;
    }
    ready_ = true;
    header_ = gz_header{};
    header_.time = 0;
    header_.os = 255;
    // zlib keeps this pointer and reads the header while deflate writes it out. That is why
    // header_ is a member and not a local, and why the call comes before the stream's first
    // deflate.
    deflateSetHeader(&gzip_, &header_);
    gzip_.next_out = reinterpret_cast<Bytef*>(stream_.Out());
    gzip_.avail_out = static_cast<uInt>(stream_.Size());
  }

  base::IoResult Write(std::string_view p) override {
    // A failure gives a count of 0 even if zlib has already taken part of p. The stream cannot go
    // on then anyway, since the error sticks.
    if (auto st = Ready(); !st) return {0, st.error()};
    for (std::size_t at = 0; at < p.size();) {
      const std::size_t n = std::min(p.size() - at, kMaxFeed);
      gzip_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data() + at));
      gzip_.avail_in = static_cast<uInt>(n);
      // deflate may stop with input left because the output is full. The next Run empties the
      // buffer and goes on from where next_in now points.
      while (gzip_.avail_in > 0) {
        if (auto st = Run(Z_NO_FLUSH); !st) return {0, st.error()};
      }
      at += n;
    }
    return {p.size(), std::nullopt};
  }

  base::Status Close() override {
    // The stored failure is checked before closed. If the last Drain fails, closed is already
    // true, and a second Close would otherwise report success.
    if (stream_.Err()) return base::Unexpected(*stream_.Err());
    if (!ready_) throw base::ProgrammingError("kiv: body encoder used before ResetWriter");
    if (stream_.closed) return {};
    int rc;
    do {
      auto r = Run(Z_FINISH);
      if (!r) return base::Unexpected(r.error());
      rc = *r;
    } while (rc != Z_STREAM_END);
    stream_.closed = true;
    return Drain(true);
  }

  std::string_view GetCodec() const override { return SuffixOf("gzip"); }

 private:
  base::Status Ready() {
    if (stream_.Err()) return base::Unexpected(*stream_.Err());
    if (!ready_) throw base::ProgrammingError("kiv: body encoder used before ResetWriter");
    if (stream_.closed) return base::Unexpected(base::Error("gzip: write to a closed stream"));
    return {};
  }
  // Sends the buffer when it is full (or always, at the end).
  base::Status Drain(bool all) {
    if (gzip_.avail_out > 0 && !all) return {};
    // avail_out is the free space: with 65000 of the 65536 bytes free, 536 are sent.
    const std::size_t n = stream_.Size() - gzip_.avail_out;
    if (auto st = stream_.Send(n); !st) return st;
    gzip_.next_out = reinterpret_cast<Bytef*>(stream_.Out());
    gzip_.avail_out = static_cast<uInt>(stream_.Size());
    return {};
  }
  base::Result<int> Run(int flush) {
    // Draining first means that deflate has room for output on each call.
    if (auto st = Drain(false); !st) return base::Unexpected(st.error());
    const int rc = deflate(&gzip_, flush);
    // Z_BUF_ERROR only says that this call could make no progress; the stream remains usable, so
    // it is not recorded as a failure.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return base::Unexpected(stream_.Fail(base::Errorf("gzip: %s", zError(rc))).error());
    }
    return rc;
  }

  z_stream gzip_{};
  gz_header header_{};
  bool ready_ = false;
  Stream stream_;
};

// bzip2 with 600 KB blocks (level 6).
class bzip2Encoder final : public bodyEncoder {
 public:
  ~bzip2Encoder() override {
    if (ready_) BZ2_bzCompressEnd(&writer_);
  }

  void ResetWriter(base::ByteSink& w) override {
    stream_.Reset(w);
    // libbz2 has no counterpart to deflateReset, so the old state is freed and a new one built.
    // The freeing must come before writer_ is overwritten, which would lose the pointer to that
    // state.
    if (ready_) BZ2_bzCompressEnd(&writer_);
    writer_ = bz_stream{};
    const int rc = BZ2_bzCompressInit(&writer_, 6, 0, 0);
    // If the start fails, ready_ is false and neither the destructor nor the next reset frees
    // anything. Write and Close then return the stored failure, since they check it before ready_.
    ready_ = rc == BZ_OK;
    if (!ready_) {
      stream_.Fail(base::Errorf("bzip2: cannot start a stream: %d", rc));
      return;
    }
    writer_.next_out = stream_.Out();
    writer_.avail_out = static_cast<unsigned>(stream_.Size());
  }

  base::IoResult Write(std::string_view p) override {
    if (auto st = Ready(); !st) return {0, st.error()};
    for (std::size_t at = 0; at < p.size();) {
      const std::size_t n = std::min(p.size() - at, kMaxFeed);
      writer_.next_in = const_cast<char*>(p.data() + at);
      writer_.avail_in = static_cast<unsigned>(n);
      // The condition also keeps Run from being called without input, which BZ2_bzCompress rejects
      // for BZ_RUN.
      while (writer_.avail_in > 0) {
        if (auto r = Run(BZ_RUN); !r) return {0, r.error()};
      }
      at += n;
    }
    return {p.size(), std::nullopt};
  }

  base::Status Close() override {
    if (stream_.Err()) return base::Unexpected(*stream_.Err());
    if (!ready_) throw base::ProgrammingError("kiv: body encoder used before ResetWriter");
    if (stream_.closed) return {};
    int rc;
    // Each turn fills at most one buffer. BZ_FINISH_OK means that output is still pending, so the
    // same action is repeated until the end of the stream is reported.
    do {
      auto r = Run(BZ_FINISH);
      if (!r) return base::Unexpected(r.error());
      rc = *r;
    } while (rc != BZ_STREAM_END);
    stream_.closed = true;
    return Drain(true);
  }

  std::string_view GetCodec() const override { return SuffixOf("bzip2"); }

 private:
  base::Status Ready() {
    if (stream_.Err()) return base::Unexpected(*stream_.Err());
    if (!ready_) throw base::ProgrammingError("kiv: body encoder used before ResetWriter");
    if (stream_.closed) return base::Unexpected(base::Error("bzip2: write to a closed stream"));
    return {};
  }
  base::Status Drain(bool all) {
    if (writer_.avail_out > 0 && !all) return {};
    const std::size_t n = stream_.Size() - writer_.avail_out;
    if (auto st = stream_.Send(n); !st) return st;
    writer_.next_out = stream_.Out();
    writer_.avail_out = static_cast<unsigned>(stream_.Size());
    return {};
  }
  base::Result<int> Run(int action) {
    // Besides making room, this avoids a false failure: unlike zlib, libbz2 reports a call that
    // can make no progress as an error.
    if (auto st = Drain(false); !st) return base::Unexpected(st.error());
    const int rc = BZ2_bzCompress(&writer_, action);
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
      return base::Unexpected(stream_.Fail(base::Errorf("bzip2: compression failed: %d", rc)).error());
    }
    return rc;
  }

  bz_stream writer_{};
  bool ready_ = false;
  Stream stream_;
};

// Failures do not stick here, as the Writer stores none. Each reset builds a new Writer, so its
// block buffer starts empty again.
class snappyEncoder final : public bodyEncoder {
 public:
  base::IoResult Write(std::string_view p) override { return Get().Write(p); }
  base::Status Close() override { return Get().Close(); }
  std::string_view GetCodec() const override { return SuffixOf("snappy"); }
  void ResetWriter(base::ByteSink& w) override { writer_.emplace(w); }

 private:
  compress::snappy::Writer& Get() {
    if (!writer_) throw base::ProgrammingError("kiv: body encoder used before ResetWriter");
    return *writer_;
  }
  std::optional<compress::snappy::Writer> writer_;
};

// lzop at level −1: every piece one LZO1X-1 block.
class lzopEncoder final : public bodyEncoder {
 public:
  base::IoResult Write(std::string_view p) override { return Get().Write(p); }
  base::Status Close() override { return Get().Close(); }
  std::string_view GetCodec() const override { return SuffixOf("lzop"); }
  void ResetWriter(base::ByteSink& w) override {
    // The same as a new writer, keeping the block buffer.
    if (writer_) {
      writer_->Reset(w);
    } else {
      writer_.emplace(*compress::lzo::NewWriterLevel(w, -1));
    }
  }

 private:
  compress::lzo::Writer& Get() {
    if (!writer_) throw base::ProgrammingError("kiv: body encoder used before ResetWriter");
    return *writer_;
  }
  // Empty until the first ResetWriter, which is how Get detects use without a target.
  std::optional<compress::lzo::Writer> writer_;
};

}  // namespace

// The match is exact and case-sensitive, so "GZIP" falls through to nilEncoder. The encoder
// returned has no target yet.
std::unique_ptr<bodyEncoder> NewBodyEncoder(std::string_view compression) {
  if (compression == "gzip") return std::make_unique<gzipEncoder>();
  if (compression == "lzop") return std::make_unique<lzopEncoder>();
  if (compression == "bzip2") return std::make_unique<bzip2Encoder>();
  if (compression == "snappy") return std::make_unique<snappyEncoder>();
  return std::make_unique<nilEncoder>();
}

std::string appendObjectCodec(const bodyEncoder* encoder, std::string key) {
  if (encoder == nullptr) return key;
  const std::string_view ext = encoder->GetCodec();
  if (ext.empty()) return key;
  key += '.';
  key += ext;
  return key;
}

}  // namespace keelson::outputs::kiv
