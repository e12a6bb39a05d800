#pragma once

// Character encodings of harvested sources: a name from the `encoding`
// setting gives a factory that, per opened source, yields the decoder into
// UTF-8 and the encoder back (for line terminators).
//
// Names are looked up in our table of 54 names first, then among the labels
// of the WHATWG Encoding Standard. Besides the code pages, three behaviours
// are our own: pass-through ("plain", "nop"), UTF-8 that replaces invalid
// bytes with U+FFFD, and UTF-16 whose byte order comes from a byte-order mark
// at the start of a seekable source.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "keelson/reader/readfile/encoding/transform.h"

namespace keelson::reader::readfile::encoding {

class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual std::unique_ptr<Transformer> NewDecoder() const = 0;
  virtual std::unique_ptr<Transformer> NewEncoder() const = 0;
  // Bytes per code unit: a line terminator found in the raw bytes counts only
  // at a multiple of it from a line start (2 for UTF-16).
  virtual int CodeUnit() const { return 1; }
};

using EncodingPtr = std::shared_ptr<const Encoding>;
using EncodingFactory = std::function<base::Result<EncodingPtr>(base::ByteSource& source)>;

enum class Endianness : std::int8_t { kUnknown = 0, kBig = 1, kLittle = 2 };

const base::Error& ErrUnsupportedSourceTypeBOM();  // "source type not support by BOM based encoding"
const base::Error& ErrMissingBOM();                // "encoding: missing byte order mark"

// The factory of the empty name: bytes pass unchanged.
const EncodingFactory& Plain();

// Not found: std::nullopt (the harvester reports "unknown encoding('x')").
std::optional<EncodingFactory> FindEncoding(std::string_view name);

// The factory that reads the byte-order mark of a seekable source; without a
// mark it falls back to `configured`, or fails for kUnknown.
EncodingFactory utf16BOM(Endianness configured);

// The fixed encodings behind the table, for direct use.
EncodingPtr PlainEncoding();
EncodingPtr ReplacingUTF8();
EncodingPtr UTF16(Endianness e);  // kBig or kLittle; marks in the data decode to U+FEFF

}  // namespace keelson::reader::readfile::encoding
