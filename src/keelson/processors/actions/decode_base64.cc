// decode_base64_field and decompress_gzip_field: one field decoded into
// another (or into itself), the field map restored when fail_on_error is on.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/record.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/actions/internal.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::actions {

namespace {

// Decompressed data beyond this is refused rather than held.
constexpr std::size_t kMaxDecompressed = 16 * 1024 * 1024;

// Both processors here read this one shape, so the two factories can share unpackField. With the
// defaults, an absent source is a failure and a failure rolls the event back.
struct fieldConfig {
  FromTo field;
  bool ignore_missing = false;
  bool fail_on_error = true;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Field", &fieldConfig::field).Config("field"),
                      base::Field("IgnoreMissing", &fieldConfig::ignore_missing).Config("ignore_missing"),
                      base::Field("FailOnError", &fieldConfig::fail_on_error).Config("fail_on_error")};
  }
};

// Standard Base64 with its padding; line breaks inside are skipped.
base::Result<std::string> decodeBase64(std::string_view text) {
  // Built at compile time: each of the 256 byte values maps to its sextet, or to -1 when it is
  // outside the alphabet. Indexing goes through unsigned char, because a plain char may be
  // negative for bytes from 128 up.
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  std::string out;
  // Only a hint: 8 characters reserve 6 bytes, 7 reserve 3, and the string grows if that falls
  // short.
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int have = 0;     // sextets in the group
  int padding = 0;  // '=' seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a group of two or three sextets.
      if (have + padding < 2) return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", i));
      ++padding;
      // The padding may fill the group to four and no further, so "aGk=" passes and "aGk==" fails
      // at byte 4.
      if (have + padding > 4) return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", i));
      continue;
    }
    const std::int8_t d = kTable[c];
    // Once a '=' was seen no more data may follow, so "aGk=aGk=" fails at byte 4 and joined
    // encodings are refused. Line breaks were skipped before this point and stay allowed after the
    // padding.
    if (d < 0 || padding > 0) return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", i));
    group = (group << 6) | static_cast<std::uint32_t>(d);
    // Four sextets make 24 bits, which are three bytes, highest first. "aGVs" gives 26, 6, 21, 44,
    // so group is 0x68656C and the bytes are "hel"; each cast keeps the low eight bits.
    if (++have == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
      have = 0;
    }
  }
  // The last group must be empty or filled up to four by its padding. "aGVsbG8" ends with three
  // sextets and no '=', so it fails with its length, 7, as the position.
  if (have + padding != 0 && have + padding != 4) {
    return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", text.size()));
  }
  // A padded group holds 12 or 18 bits, and the shifts drop the 4 or 2 bits left over without
  // looking at them. "bG8=" has group 111036: shifted by 10 it is 108, 'l', and shifted by 2 its
  // low byte is 111, 'o'.
  if (have == 2) {
    out += static_cast<char>(group >> 4);
  } else if (have == 3) {
    out += static_cast<char>(group >> 10);
    out += static_cast<char>(group >> 2);
  } else if (have == 1) {
    return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", text.size()));
  }
  return out;
}

// One or more gzip members in a row, at most kMaxDecompressed bytes of them.
// A failure before the first member's header is complete is a header
// failure.
struct gunzipError {
  // Chooses between the two messages decompressGzipField reports: true for a header failure, false
  // for one in the data.
  bool header;
  base::Error error;
};

// Appends to out as it goes, so after a failure out may hold part of the data; the caller puts it
// into the event only on success.
std::optional<gunzipError> gunzip(std::string_view in, std::string& out) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper alone. This return comes
  // before ender exists, so inflateEnd runs only on a stream that was set up.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return gunzipError{true, base::Error("cannot start the inflater")};
  gz_header head{};
  // zlib sets head.done to 1 once the header has been read in full, which the failure branch below
  // relies on.
  inflateGetHeader(&zs, &head);
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};
  // next_in is not const in zlib's usual declaration, hence the cast; inflate only reads the
  // input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  bool first = true;
  std::array<unsigned char, 64 * 1024> chunk;
  for (;;) {
    zs.next_out = chunk.data();
    zs.avail_out = chunk.size();
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - zs.avail_out;
    // Checked before the append, so out never grows past the cap. Exactly 16777216 bytes still
    // pass, which is 256 full chunks; one byte more is refused.
    if (out.size() + produced > kMaxDecompressed) {
      return gunzipError{false, base::Errorf("decompressed data exceeds %d bytes", kMaxDecompressed)};
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    // End of a member. With no input left the work is complete; otherwise the remaining bytes must
    // be another gzip member, so stray trailing bytes fail as a data error, first being false by
    // then.
    if (rc == Z_STREAM_END) {
      first = false;
      if (zs.avail_in == 0) return std::nullopt;
      // The next member of a concatenation.
      if (inflateReset(&zs) != Z_OK) return gunzipError{false, base::Error("cannot restart the inflater")};
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && produced > 0) continue;
    // Z_BUF_ERROR means no progress was possible: the input ended before the member did. Empty
    // input gets here on the first call with the header unread and counts as a header failure.
    const bool header = first && head.done != 1;
    if (rc == Z_BUF_ERROR) return gunzipError{header, base::Error("unexpected end of gzip data")};
    return gunzipError{header, base::Error(zs.msg != nullptr ? zs.msg : "invalid gzip data")};
  }
}

// The shared frame of both: backup, the inner step, and the failure rule.
class fieldDecoder : public Processor {
 public:
  // outer is kept as a view, so it must outlive the processor; both subclasses pass a literal. It
  // is a format with one verb, which receives the inner error.
  fieldDecoder(fieldConfig cfg, std::string_view outer, const char* logger)
      : cfg_(std::move(cfg)), outer_(outer), log_(logp::NewLogger(logger)) {}

  // The journal takes notes only when fail_on_error is on, as only then is it rolled back. With it
  // off, a failure is logged at debug level and the event is passed on as a success.
  RunResult Run(drift::Event* event) override {
    edit::Journal journal(event, cfg_.fail_on_error);
    std::optional<base::Error> err = decode(journal);
    if (!err) return RunResult::Ok(event);
    const std::string text = base::Sprintf(outer_, *err);
    log_.Debugf("%s", text);
    if (!cfg_.fail_on_error) return RunResult::Ok(event);
    // The rollback comes before error.message is written, so that the message survives it. The
    // event's message carries the outer text, while the returned error is the inner one alone.
    journal.Rollback();
    (void)event->PutValue("error.message", base::Value(text));
    return RunResult::Fail(event, *err);
  }

 protected:
  // Returns nullopt on success and also for a missing source that ignore_missing forgives. All
  // changes must go through the journal, or Run cannot undo them.
  virtual std::optional<base::Error> decode(edit::Journal& journal) const = 0;

  fieldConfig cfg_;

 private:
  std::string_view outer_;
  logp::Logger log_;
};

class decodeBase64Field final : public fieldDecoder {
 public:
  explicit decodeBase64Field(fieldConfig cfg)
      : fieldDecoder(std::move(cfg), "failed to decode base64 fields in processor: %v", "decode_base64_field") {}

  std::string String() const override { return "decode_base64_field=" + FormatFromTo(cfg_.field); }

 private:
  std::optional<base::Error> decode(edit::Journal& journal) const override {
    const FromTo& f = cfg_.field;
    auto v = journal.Event().GetValue(f.from);
    if (!v) {
      if (cfg_.ignore_missing && edit::IsKeyNotFound(v.error())) return std::nullopt;
      return base::Errorf("could not fetch base64 value for key: %s, Error: %v", f.from, v.error());
    }
    auto text = v->IfString();
    if (text == nullptr) return base::Errorf("invalid type for `from`, expecting a string received %T", *v);
    auto decoded = decodeBase64(*text);
    if (!decoded) return base::Errorf("error trying to decode %s: %v", *text, decoded.error());
    // Without a target the source is replaced. The decoded bytes are a string of their own, so
    // overwriting the field they came from does no harm.
    const std::string& target = f.to.empty() ? f.from : f.to;
    base::Value out(std::move(*decoded));
    if (auto st = journal.Put(target, out); !st) {
      return base::Errorf("could not put value: %s: %v, %v", out, target, st.error());
    }
    return std::nullopt;
  }
};

// Works like the Base64 decoder, except that a missing target does not fall back to the source.
class decompressGzipField final : public fieldDecoder {
 public:
  explicit decompressGzipField(fieldConfig cfg)
      : fieldDecoder(std::move(cfg), "Failed to decompress field in decompress_gzip_field processor: %v",
                     "decompress_gzip_field") {}

  std::string String() const override { return "decompress_gzip_fields=" + FormatFromTo(cfg_.field); }

 private:
  std::optional<base::Error> decode(edit::Journal& journal) const override {
    const FromTo& f = cfg_.field;
    auto v = journal.Event().GetValue(f.from);
    if (!v) {
      if (cfg_.ignore_missing && edit::IsKeyNotFound(v.error())) return std::nullopt;
      return base::Errorf("could not fetch value for key: %s, Error: %v", f.from, v.error());
    }
    auto data = v->IfString();
    if (data == nullptr) return base::Errorf("cannot decompress type %v", *v);
    std::string out;
    if (auto err = gunzip(*data, out)) {
      if (err->header) return base::Error(base::Sprintf("error decompressing field %s", f.from), err->error);
      return base::Errorf("error while decompressing field: %v", err->error);
    }
    // The target as configured: an empty one names an empty top-level key.
    if (auto st = journal.Put(f.to, base::Value(std::move(out))); !st) {
      return base::Errorf("could not put decompressed data: %v", st.error());
    }
    return std::nullopt;
  }
};

// Checking the target here makes a refused one fail when the processor is built, not on each
// event.
base::Status unpackField(const common::Config& section, fieldConfig& cfg) {
  if (auto st = section.Unpack(&cfg); !st) return st;
  return common::CheckTargetSetting(cfg.field.to, "field.to");
}

}  // namespace

base::Result<ProcessorPtr> NewDecodeBase64Field(const common::Config& section) {
  fieldConfig cfg;
  if (auto st = unpackField(section, cfg); !st) {
    return base::Unexpected(base::Errorf("fail to unpack the %s configuration: %s", "decode_base64_field", st.error()));
  }
  return std::make_shared<decodeBase64Field>(std::move(cfg));
}

base::Result<ProcessorPtr> NewDecompressGzipFields(const common::Config& section) {
  fieldConfig cfg;
  if (auto st = unpackField(section, cfg); !st) {
    return base::Unexpected(base::Errorf("failed to unpack the decompress_gzip_fields configuration: %v", st.error()));
  }
  return std::make_shared<decompressGzipField>(std::move(cfg));
}

}  // namespace keelson::processors::actions
