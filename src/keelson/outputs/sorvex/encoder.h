#pragma once

// Request bodies of the sorvex output: newline-ended JSON lines folded
// through the serialisation framework, kept as they are (plain) or as one
// gzip stream. An event is written as its time under "@timestamp" and its
// fields inline.
//
// A value that cannot be folded leaves nothing in the body, in either kind:
// its lines are folded first into the encoder's own text and taken only when
// complete (for gzip only then compressed), so a bulk request never carries
// half an event.

#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/drift/event.h"
#include "keelson/outputs/codec/codec.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"

namespace keelson::outputs::sorvex {

// Request headers as name and value, in the order they are added.
using headerSet = std::vector<std::pair<std::string, std::string>>;

// The document of one event.
struct eventDoc {
  base::Timestamp timestamp;
  const base::ValueMap* fields = nullptr;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Timestamp", &eventDoc::timestamp).Wire("@timestamp"),
        base::Field("Fields", &eventDoc::fields).Wire(",inline"),
    };
  }
};

class bodyEncoder {
 public:
  virtual ~bodyEncoder();
  bodyEncoder(const bodyEncoder&) = delete;
  bodyEncoder& operator=(const bodyEncoder&) = delete;

  // An action line and its document, both or neither.
  template <class M, class D>
  base::Status Add(const M& meta, const D& doc) {
    const std::size_t mark = line_.size();
    auto st = fold(meta);
    if (st) st = fold(doc);
    if (!st) return failed(mark, st.error());
    return commit(mark);
  }
  // One line.
  template <class T>
  base::Status AddRaw(const T& value) {
    const std::size_t mark = line_.size();
    if (auto st = fold(value); !st) return failed(mark, st.error());
    return commit(mark);
  }
  // The body made of this one value.
  template <class T>
  base::Status Marshal(const T& value) {
    Reset();
    return AddRaw(value);
  }

  virtual void AddHeader(headerSet& headers) const = 0;
  // The body; for gzip this ends the stream, so nothing may be added until
  // the next Reset.
  virtual std::string_view Reader() = 0;
  virtual void Reset() = 0;

 protected:
  // line is where folded lines go: the body itself (plain) or a scratch
  // text (gzip).
  bodyEncoder(std::string& line, bool escapeHTML);
  // Takes the lines folded since mark.
  virtual base::Status commit(std::size_t mark) = 0;

  std::string& line_;

 private:
  template <class T>
  base::Status fold(const T& value) {
    base::Status st;
    if constexpr (std::is_same_v<T, drift::Event>) {
      const eventDoc doc{value.timestamp, codec::DocumentFields(value, stray_)};
      st = folder_->Fold(doc);
      if (doc.fields == &stray_.scratch) [[unlikely]] stray_.scratch.clear();
    } else {
      st = folder_->Fold(value);
    }
    if (!st) return st;
    line_.push_back('\n');
    return {};
  }
  base::Status failed(std::size_t mark, base::Error err);
  void resetState();

  bool escapeHTML_;
  // The fields less a stray "@timestamp" (codec::DocumentFields), while one
  // event is folded.
  codec::StrayFields stray_;
  shapewire::StringSink sink_;
  std::unique_ptr<shapewire::json::Visitor> visitor_;
  std::optional<shapewire::nativetype::Iterator> folder_;
};

class jsonEncoder final : public bodyEncoder {
 public:
  explicit jsonEncoder(bool escapeHTML);
  void AddHeader(headerSet& headers) const override;
  std::string_view Reader() override { return buf_; }
  void Reset() override { buf_.clear(); }

 private:
  base::Status commit(std::size_t) override { return {}; }
  std::string buf_;
};

class gzipEncoder final : public bodyEncoder {
 public:
  ~gzipEncoder() override;
  void AddHeader(headerSet& headers) const override;
  std::string_view Reader() override;
  void Reset() override;

 private:
  friend base::Result<std::unique_ptr<bodyEncoder>> newGzipEncoder(int level, bool escapeHTML);
  gzipEncoder(bool escapeHTML) : bodyEncoder(scratch_, escapeHTML) {}
  base::Status commit(std::size_t mark) override;
  // Runs deflate over the pending input with flush, growing out_.
  base::Status run(int flush);

  std::string scratch_;
  std::string out_;  // sized to its capacity; len_ bytes hold the stream
  std::size_t len_ = 0;
  z_stream z_{};
  bool ready_ = false;
  bool finished_ = false;
  std::optional<base::Error> err_;
};

std::unique_ptr<bodyEncoder> newJSONEncoder(bool escapeHTML);
// A gzip stream (windowBits 31) at level; zlib's refusal of a level is the
// error.
base::Result<std::unique_ptr<bodyEncoder>> newGzipEncoder(int level, bool escapeHTML);

}  // namespace keelson::outputs::sorvex
