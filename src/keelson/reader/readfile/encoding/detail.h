#pragma once

// Building blocks of the encodings; internal to the package.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "keelson/reader/readfile/encoding/encoding.h"

namespace keelson::reader::readfile::encoding::detail {

// Writes the UTF-8 form of r at dst[*n]; false when it does not fit.
bool PutUtf8(std::span<char> dst, std::size_t& n, char32_t r);
// Decodes one UTF-8 character; len 0 means src ends inside a character that
// may still be completed, r = U+FFFD with len 1 an invalid byte.
struct Decoded {
  char32_t r;
  std::size_t len;
};
Decoded DecodeUtf8(std::string_view src);

// A glibc converter; the factory reports when this system lacks it.
base::Result<EncodingPtr> IconvEncoding(const std::string& name);

// A stateless single-byte encoding from a 256-entry table (U+FFFD: unmapped).
EncodingPtr TableEncoding(const std::array<char32_t, 256>& table);
// The table glibc gives for a single-byte code page, byte by byte.
base::Result<std::array<char32_t, 256>> IconvTable(const std::string& name);

EncodingPtr ReplacementEncoding();
EncodingPtr XUserDefinedEncoding();

// The encoding of a WHATWG label (ASCII white space trimmed, case ignored).
std::optional<EncodingPtr> FindWhatwg(std::string_view label);

}  // namespace keelson::reader::readfile::encoding::detail
