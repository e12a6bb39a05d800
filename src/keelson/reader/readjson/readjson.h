#pragma once

// Structured decoding of lines: the text of each line becomes a map of named
// values under the message field "json", by one of four decoders ("json",
// "separator", "regex", "kv"). The syslog input runs the same decoders
// directly on message texts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/mapstr.h"
#include "keelson/drift/event.h"
#include "keelson/reader/logline.h"
#include "keelson/reader/message.h"

namespace keelson::reader::readjson {

// The "json" section of a log input or of the syslog input.
struct Config {
  std::string MessageKey;
  bool KeysUnderRoot = false;
  bool OverwriteKeys = false;
  bool AddErrorKey = false;
  bool IgnoreDecodingError = false;
  std::string ParseType;
  std::string InnerKeys;
  std::string InnerDataType;
  std::string Separator;
  std::string RegexPattern;
  std::int64_t KVKeyIndex = 0;
  std::int64_t KVValueIndex = 0;
  bool DiscardOnFailure = false;
  bool KeepOriginal = false;
  std::string Quote;

  // Filled by Validate.
  std::vector<std::string> keys;
  std::map<std::string, std::size_t, std::less<>> MapKeys;
  std::vector<std::string> types;
  std::shared_ptr<const RE2> regexp;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("MessageKey", &Config::MessageKey).Config("message_key"),
        base::Field("KeysUnderRoot", &Config::KeysUnderRoot).Config("keys_under_root"),
        base::Field("OverwriteKeys", &Config::OverwriteKeys).Config("overwrite_keys"),
        base::Field("AddErrorKey", &Config::AddErrorKey).Config("add_error_key"),
        base::Field("IgnoreDecodingError", &Config::IgnoreDecodingError).Config("ignore_decoding_error"),
        base::Field("ParseType", &Config::ParseType).Config("parse_type"),
        base::Field("InnerKeys", &Config::InnerKeys).Config("inner_keys"),
        base::Field("InnerDataType", &Config::InnerDataType).Config("inner_data_type"),
        base::Field("Separator", &Config::Separator).Config("separator"),
        base::Field("RegexPattern", &Config::RegexPattern).Config("regex_pattern"),
        base::Field("KVKeyIndex", &Config::KVKeyIndex).Config("kv_key_index"),
        base::Field("KVValueIndex", &Config::KVValueIndex).Config("kv_value_index"),
        base::Field("DiscardOnFailure", &Config::DiscardOnFailure).Config("discard_on_failure"),
        base::Field("KeepOriginal", &Config::KeepOriginal).Config("keep_original"),
        base::Field("Quote", &Config::Quote).Config("quote"),
    };
  }
  // Derives keys, types and the pattern for "separator", "regex" and "kv".
  base::Status Validate();
};

// "the quote need close neighbour the separator or appear at the boundary of the string"
const base::Error& quotePosErr();
// "the quote should appear in pairs"
const base::Error& quoteCupErr();

base::Result<std::vector<std::string>> splitWithQuote(std::string_view text, std::string_view quote,
                                                      std::string_view separator);
// "int", "float", "bool" (exact names); any other name keeps the text.
base::Result<base::Value> stringConvert(std::string_view type, std::string_view text);

// Text in, map out; a failure is ErrLineUnparsable, possibly with a map (the
// JSON decoder's error map).
struct Decoded {
  common::MapStr fields{nullptr};
  base::Status err;
};
using parserFunc = std::function<Decoded(std::string_view)>;

class JSONReader final : public Reader {
 public:
  // reader may be absent (the syslog input decodes texts itself); config is
  // shared and must outlive the reader. A parse_type other than the four
  // decoders is refused.
  static base::Result<std::shared_ptr<JSONReader>> New(std::shared_ptr<Reader> reader, const Config& config);

  base::Status Next(Message& msg) override;
  void Close() override {
    if (reader_) reader_->Close();
  }
  Decoded Parser(std::string_view text) const { return parser_(text); }

 private:
  JSONReader(std::shared_ptr<Reader> r, const Config& c) : reader_(std::move(r)), cfg_(c) {}
  Decoded jsonDecode(std::string_view text) const;
  Decoded separatorDecode(std::string_view text) const;
  Decoded regexDecode(std::string_view text) const;
  Decoded kvDecode(std::string_view text) const;
  template <class... A>
  void Warn(std::string_view format, const A&... args) const;

  std::shared_ptr<Reader> reader_;
  const Config& cfg_;
  parserFunc parser_;
  mutable LogThrottle throttle_;
};

// Moves a decoded map into an event's fields and files the text under
// "@raw" (an earlier "@raw" moves to "@@raw"). config may be absent.
// "@timestamp" and "@metadata" are never fields: with overwrite_keys they
// set the event's time and metadata as decode_json_fields does (or leave
// the JSON error record under "error"), without it they are dropped.
void MergeJSONFields(drift::Event& event, const common::MapStr& jsonFields, std::string_view text,
                     const Config* config);

}  // namespace keelson::reader::readjson
