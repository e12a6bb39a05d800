#pragma once

// The stored form of one event: the codec byte, then one document with
// "timestamp" (int64 nanoseconds since the epoch), "flags" (uint8, only the
// guaranteed bit), "meta" and "fields". The encoder belongs to the in-broker,
// the decoder to the out-broker; each is reused for every record and rebuilt
// only after a failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/publisher/event.h"
#include "keelson/publisher/queue/spool/config.h"
#include "shapewire/visitor.h"

namespace shapewire::nativetype {
class Iterator;
class Unfolder;
}  // namespace shapewire::nativetype
namespace shapewire::json {
class Parser;
}
namespace shapewire::cborl {
class Parser;
}
namespace shapewire::ubjson {
class Parser;
}

namespace keelson::publisher::queue::spool {

class encoder {
 public:
  // "unknown codec type '%v'" for an id other than 1 to 3.
  static base::Result<std::unique_ptr<encoder>> New(codecID codec);
  ~encoder();

  // The record of event; the bytes stay valid until the next encode.
  base::Result<std::span<const std::byte>> encode(const Event& event);

 private:
  explicit encoder(codecID codec);
  void reset();

  codecID codec_;
  std::string buf_;
  shapewire::StringSink sink_{buf_};
  std::unique_ptr<shapewire::Visitor> visitor_;
  std::unique_ptr<shapewire::nativetype::Iterator> it_;
};

class decoder {
 public:
  decoder();
  ~decoder();

  // A buffer of n bytes for the next record, reused while large enough.
  std::span<std::byte> Buffer(std::size_t n);
  // The event in the buffer: exactly one whole document whose record is
  // complete, else an error (the decoder is rebuilt).
  base::Result<Event> Decode();

 private:
  void reset();
  std::int32_t localOffset(std::int64_t unixSeconds);

  std::vector<std::byte> buf_;
  std::size_t len_ = 0;
  std::unique_ptr<shapewire::nativetype::Unfolder> unfolder_;
  std::unique_ptr<shapewire::json::Parser> json_;
  std::unique_ptr<shapewire::cborl::Parser> cbor_;
  std::unique_ptr<shapewire::ubjson::Parser> ubjson_;
  std::int64_t offsetSecond_ = INT64_MIN;
  std::int32_t offset_ = 0;
};

}  // namespace keelson::publisher::queue::spool
