#include "keelson/outputs/sorvex/encoder.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "keelson/outputs/codec/codec.h"

namespace keelson::outputs::sorvex {

namespace {

constexpr std::string_view kContentType = "application/json; charset=UTF-8";
// Room the compressor gets at least per call.
constexpr std::size_t kMinOut = 64 << 10;

}  // namespace

bodyEncoder::bodyEncoder(std::string& line, bool escapeHTML) : line_(line), escapeHTML_(escapeHTML), sink_(line) {
  resetState();
}

bodyEncoder::~bodyEncoder() = default;

void bodyEncoder::resetState() {
  folder_.reset();
  visitor_ = std::make_unique<shapewire::json::Visitor>(sink_);
  visitor_->SetEscapeHTML(escapeHTML_);
  visitor_->SetNumberText(true);
  auto it = shapewire::nativetype::NewIterator(
      *visitor_, shapewire::nativetype::Folders(codec::MakeTimestampEncoder(), codec::MakeBCTimestampEncoder()));
  // Fixed inputs: building cannot fail.
  if (!it) base::Panic(it.error().Text());
  folder_.emplace(std::move(*it));
}

base::Status bodyEncoder::failed(std::size_t mark, base::Error err) {
  line_.resize(mark);
  // The writer may be left inside an unfinished object.
  resetState();
  return base::Unexpected(std::move(err));
}

jsonEncoder::jsonEncoder(bool escapeHTML) : bodyEncoder(buf_, escapeHTML) {}

void jsonEncoder::AddHeader(headerSet& headers) const { headers.emplace_back("Content-Type", kContentType); }

std::unique_ptr<bodyEncoder> newJSONEncoder(bool escapeHTML) { return std::make_unique<jsonEncoder>(escapeHTML); }

base::Result<std::unique_ptr<bodyEncoder>> newGzipEncoder(int level, bool escapeHTML) {
  std::unique_ptr<gzipEncoder> enc(new gzipEncoder(escapeHTML));
  const int rc = deflateInit2(&enc->z_, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return base::Unexpected(base::Sprintf("gzip: invalid compression level: %d", level));
  enc->ready_ = true;
  return std::unique_ptr<bodyEncoder>(std::move(enc));
}

gzipEncoder::~gzipEncoder() {
  if (ready_) deflateEnd(&z_);
}

void gzipEncoder::AddHeader(headerSet& headers) const {
  headers.emplace_back("Content-Type", kContentType);
  headers.emplace_back("Content-Encoding", "gzip");
}

void gzipEncoder::Reset() {
  scratch_.clear();
  len_ = 0;
  finished_ = false;
  err_.reset();
  deflateReset(&z_);
}

base::Status gzipEncoder::run(int flush) {
  for (;;) {
    if (out_.size() - len_ < kMinOut) out_.resize(std::max(out_.size() * 2, len_ + kMinOut));
    const std::size_t room = std::min<std::size_t>(out_.size() - len_, std::numeric_limits<uInt>::max());
    z_.next_out = reinterpret_cast<Bytef*>(out_.data() + len_);
    z_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z_, flush);
    len_ += room - z_.avail_out;
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = base::Error(base::Sprintf("gzip: %s", zError(rc)));
      return base::Unexpected(*err_);
    }
    // Without a flush, done once deflate took all the input; a finish runs
    // until the stream's end.
    if (flush == Z_NO_FLUSH && z_.avail_in == 0) return {};
  }
}

base::Status gzipEncoder::commit(std::size_t mark) {
  if (err_) return base::Unexpected(*err_);
  if (finished_) return base::Unexpected("gzip: body added to after it was read");
  const std::string_view lines = std::string_view(scratch_).substr(mark);
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(lines.data()));
  z_.avail_in = static_cast<uInt>(lines.size());
  auto st = run(Z_NO_FLUSH);
  scratch_.clear();
  return st;
}

std::string_view gzipEncoder::Reader() {
  if (!finished_ && !err_) {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    if (run(Z_FINISH)) finished_ = true;
  }
  return std::string_view(out_.data(), len_);
}

}  // namespace keelson::outputs::sorvex
