#pragma once

// The compression stage of an upload: one body encoder per client, chosen by
// the setting `compression`, restarted on a new target for every section.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"

namespace keelson::outputs::kiv {

// Receives the raw section in pieces through Write and is closed at its end,
// so that it can write its trailer. Used by one thread at a time.
class bodyEncoder : public base::ByteSink {
 public:
  // Ends the compressed stream.
  virtual base::Status Close() = 0;
  // The object-key suffix of the codec, "" for none.
  virtual std::string_view GetCodec() const = 0;
  // Starts a fresh compressed stream into w; the previous one is dropped,
  // and so is a failure of its target.
  virtual void ResetWriter(base::ByteSink& w) = 0;
};

// Object-key suffix by codec name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> suffix = {{
    {"gzip", "gz"},
    {"snappy", "snappy"},
    {"bzip2", "bz2"},
    {"lzop", "lzo"},
}};

// "gzip", "bzip2", "snappy" or "lzop"; any other value, "" included, passes
// the bytes through unchanged.
std::unique_ptr<bodyEncoder> NewBodyEncoder(std::string_view compression);

// key + "." + the encoder's suffix, or key when it has none.
std::string appendObjectCodec(const bodyEncoder* encoder, std::string key);

}  // namespace keelson::outputs::kiv
