#pragma once

// The small routines every layer of the cloud client shares: the URI
// encoding of the v1 signature, HMAC and MD5 texts, request ids and the date
// text of the maker's services.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace tvcsdk::util {

// Every byte except A-Z a-z 0-9 - _ . ~ as "%XX" (upper-case hex), each byte
// of a multi-byte character on its own; "/" stays unless encode_slash.
std::string UriEncode(std::string_view text, bool encode_slash);
void AppendUriEncoded(std::string& out, std::string_view text, bool encode_slash);

// Whether a and b are equal when ASCII letters are folded to one case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// HMAC-SHA256 of text under key, as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view text);

// Standard base64 (with padding) of the MD5 of exactly size bytes read from
// reader; fewer bytes or a failed read give "calculate content-md5 occurs
// error: <read failure>".
base::Result<std::string> CalculateContentMD5(base::ByteSource& reader, std::int64_t size);
// The same over bytes in memory, which cannot fail.
std::string ContentMD5(std::string_view bytes);
// MD5 as 32 lower-case hex digits.
std::string MD5Hex(std::string_view bytes);

// A version 4 UUID in lower case from the system's cryptographic source; a
// failed read of the source is repeated until it succeeds.
std::string NewUUID();
// The id of every request: a new UUID.
std::string NewRequestId();

std::int64_t NowUTCSeconds();
// "2024-01-02T03:04:05Z" in UTC; years outside 0..9999 keep all their digits.
std::string FormatISO8601Date(std::int64_t seconds);

}  // namespace tvcsdk::util
