/*
 * Turns the text of log messages into structured fields and merges such fields into events. For
 * the separator, regex and kv types Config::Validate has to run first: it splits the key and type
 * lists and compiles the pattern that the decoders read. JSONReader::New binds one decoder by
 * ParseType; Next then pulls a message from the reader below, decodes its content and stores the
 * result under "json" in the message's fields. MergeJSONFields removes that entry from an event
 * and spreads decoded keys over its fields. The three non-JSON decoders share stringConvert and
 * fail a line when none of its fields could be converted.
 */
#include "keelson/reader/readjson/readjson.h"

#include <charconv>
#include <type_traits>

#include "base/format.h"
#include "base/strconv.h"
#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/readjson/jsonline.h"

namespace keelson::reader::readjson {

namespace {

// Gives at least one piece: "a,,b" is a, an empty piece and b, and an empty s is one empty piece.
// An empty separator is handled apart because find would match it at 0 without end.
std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  for (;;) {
    const std::size_t p = s.find(sep);
    if (p == std::string_view::npos) {
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, p));
    s.remove_prefix(p + sep.size());
  }
}

void AppendSplit(std::vector<std::string>& out, std::string_view s, std::string_view sep) {
  for (auto& piece : SplitAll(s, sep)) out.push_back(std::move(piece));
}

// The first quote at or after from that no backslash byte precedes.
std::size_t FindQuote(std::string_view s, std::string_view quote, std::size_t from) {
  for (;;) {
    const std::size_t p = s.find(quote, from);
    if (p == std::string_view::npos) return p;
    if (p == 0 || s[p - 1] != '\\') return p;
    from = p + 1;
  }
}

template <class T>
auto Clipped(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Clip(std::string_view(v));
  } else {
    return v;
  }
}

}  // namespace

const base::Error& quotePosErr() {
  static const base::Error err("the quote need close neighbour the separator or appear at the boundary of the string");
  return err;
}
const base::Error& quoteCupErr() {
  static const base::Error err("the quote should appear in pairs");
  return err;
}

// Derives keys, types, MapKeys and regexp from the option strings. An unknown ParseType passes
// here and is rejected by JSONReader::New.
base::Status Config::Validate() {
  if (ParseType != "kv" && ParseType != "regex" && ParseType != "separator") return {};
  keys = SplitAll(InnerKeys, ",");
  types = SplitAll(InnerDataType, ",");
  // keys[i] and types[i] belong together by position, and the decoders index types without a check
  // of their own.
  if (keys.size() != types.size()) {
    return base::Unexpected(
        base::Errorf("the len of keys %s is not equals to the len of types %s", InnerKeys, InnerDataType));
  }
  // Gives kvDecode the position of a key: "a,b" maps a to 0 and b to 1. Cleared first so that a
  // second call leaves no old keys; of equal keys the last position wins.
  MapKeys.clear();
  for (std::size_t i = 0; i < keys.size(); ++i) MapKeys.insert_or_assign(keys[i], i);
  if (ParseType == "separator") return {};
  RE2::Options opts;
  // RE2 would log a bad pattern itself; here the error goes back to the caller instead.
  opts.set_log_errors(false);
  auto re = std::make_shared<RE2>(RegexPattern, opts);
  if (!re->ok()) {
    const base::Error cause(re->error());
    return base::Unexpected(
        base::Error::WithReason(base::Sprintf("compile regex %s err, %s", RegexPattern, cause.Text()), cause));
  }
  regexp = std::move(re);
  // Group 0 is the whole match, so captures count from 1. The upper bound is checked in kvDecode,
  // against the groups of the pattern.
  if (ParseType == "kv" && (KVKeyIndex <= 0 || KVValueIndex <= 0)) {
    return base::Unexpected(base::Error("key or value index must greater than zero in KV parser"));
  }
  return {};
}

// Splits on separator but keeps quoted stretches whole: a,"b,c",d gives a, then b,c, then d. Empty
// text gives no pieces when a quote is set and one empty piece when it is not.
base::Result<std::vector<std::string>> splitWithQuote(std::string_view text, std::string_view quote,
                                                      std::string_view separator) {
  std::vector<std::string> out;
  if (quote.empty()) return SplitAll(text, separator);
  while (!text.empty()) {
    const std::size_t q = FindQuote(text, quote, 0);
    if (q == std::string_view::npos) {
      AppendSplit(out, text, separator);
      break;
    }
    if (q > 0) {
      // What stands right before an opening quote must be the separator: a"b" gives quotePosErr.
      // The size test comes first because the subtraction would wrap around.
      if (q < separator.size() || text.substr(q - separator.size(), separator.size()) != separator) {
        return base::Unexpected(quotePosErr());
      }
      // The separator next to the quote is left out, or the split would add an empty piece after a
      // in a,"b".
      AppendSplit(out, text.substr(0, q - separator.size()), separator);
    }
    const std::size_t open = q + quote.size();
    const std::size_t close = FindQuote(text, quote, open);
    if (close == std::string_view::npos) return base::Unexpected(quoteCupErr());
    // Taken as it stands: separators inside do not split it, and a backslash before an inner quote
    // stays in the piece.
    out.emplace_back(text.substr(open, close - open));
    std::string_view rest = text.substr(close + quote.size());
    if (rest.empty()) break;
    if (!rest.starts_with(separator)) return base::Unexpected(quotePosErr());
    text = rest.substr(separator.size());
  }
  return out;
}

base::Result<std::int64_t> ParseDecimalInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes no leading +, so one is removed. That alone would let +-5 through as -5,
  // hence the next test; ++5 fails in from_chars.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.starts_with('-') && s.starts_with('+')) return base::Unexpected(base::Errorf("invalid integer %v", base::Quote(s)));
  std::int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  if (ec == std::errc::result_out_of_range) return base::Unexpected(base::Errorf("integer %v out of range", base::Quote(s)));
  // p != end rejects trailing text, so 12x is invalid and does not read as 12.
  if (digits.empty() || ec != std::errc() || p != end) return base::Unexpected(base::Errorf("invalid integer %v", base::Quote(s)));
  return v;
}

base::Result<double> ParseDecimalFloat(std::string_view s) {
  std::string_view t = s;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.starts_with('-') && s.starts_with('+')) return base::Unexpected(base::Errorf("invalid float %v", base::Quote(s)));
  double v = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, v);
  // Syntax is judged before range: 1e999x is invalid, 1e999 is out of range.
  if (t.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) || p != end) {
    return base::Unexpected(base::Errorf("invalid float %v", base::Quote(s)));
  }
  if (ec == std::errc::result_out_of_range) return base::Unexpected(base::Errorf("float %v out of range", base::Quote(s)));
  return v;
}

// Type names other than int, float and bool leave the text as a string, which cannot fail.
base::Result<base::Value> stringConvert(std::string_view type, std::string_view text) {
  if (type == "int") {
    auto v = ParseDecimalInt(text);
    if (!v) return base::Unexpected(v.error());
    return base::Value(*v);
  }
  if (type == "float") {
    auto f = ParseDecimalFloat(text);
    if (!f) return base::Unexpected(f.error());
    // "inf" and "nan" read as numbers that no output encodes: a failed
    // conversion, as "1e999" is.
    base::Value v(*f);
    if (auto st = base::CheckStorable(v, {}); !st) return base::Unexpected(base::Error(base::Quote(text), st.error()));
    return v;
  }
  if (type == "bool") {
    auto v = base::ParseBool(text);
    if (!v) return base::Unexpected(v.error());
    return base::Value(*v);
  }
  return base::Value(text);
}

template <class... A>
void JSONReader::Warn(std::string_view format, const A&... args) const {
  // Debug gets the arguments as they are on each call. The warning goes out when throttle_ admits
  // it, with string arguments passed through Clip and the returned suffix appended.
  logp::Debug("json", format, args...);
  if (auto suffix = throttle_.Admit()) logp::Warn("%s", base::Sprintf(format, Clipped(args)...) + *suffix);
}

base::Result<std::shared_ptr<JSONReader>> JSONReader::New(std::shared_ptr<Reader> reader, const Config& config) {
  auto r = std::shared_ptr<JSONReader>(new JSONReader(std::move(reader), config));
  // The parser is stored in the reader it points to, so a plain pointer is enough; a shared_ptr in
  // the capture would be a cycle and keep the reader alive for good.
  const JSONReader* self = r.get();
  const std::string& type = config.ParseType;
  if (type == "json" || type.empty()) {
    r->parser_ = [self](std::string_view t) { return self->jsonDecode(t); };
  } else if (type == "separator") {
    r->parser_ = [self](std::string_view t) { return self->separatorDecode(t); };
  } else if (type == "regex") {
    r->parser_ = [self](std::string_view t) { return self->regexDecode(t); };
  } else if (type == "kv") {
    r->parser_ = [self](std::string_view t) { return self->kvDecode(t); };
  } else {
    return base::Unexpected(base::Errorf("unknown parse_type: %s", type));
  }
  // regexDecode and kvDecode dereference regexp without a test, so a config that skipped Validate
  // stops here and not at the first line.
  if (type != "json" && !type.empty() && type != "separator" && !config.regexp) {
    base::Panic("readjson: config used before Validate");
  }
  return r;
}

base::Status JSONReader::Next(Message& msg) {
  if (auto st = reader_->Next(msg); !st) return st;
  // The decoder reads the text out of msg.content, so the content may be cleared only after this
  // call.
  Decoded d = parser_(msg.content.str());
  if (!d.err) {
    // Without DiscardOnFailure a failed line goes on with its text and fields as they were;
    // d.fields is not used on this path.
    if (cfg_.DiscardOnFailure) return d.err;
    return {};
  }
  if (!cfg_.KeepOriginal) msg.content = common::streambuf::View();
  if (msg.fields.IsNull()) msg.fields = common::MapStr();
  msg.fields.Map().insert_or_assign("json", d.fields.AsValue());
  return {};
}

Decoded JSONReader::jsonDecode(std::string_view text) const {
  // No end offset is asked for, so text after the first value is ignored: {"a":1} tail decodes as
  // {"a":1}.
  auto v = DecodeFirst(text);
  std::optional<base::Error> err;
  if (!v) {
    err = v.error();
  } else if (!v->IsMap()) {
    // Valid JSON such as 5 or [1] counts as a failure too, since fields need an object.
    err = base::Error(v->IsNull() ? "JSON value is null, not an object" : "JSON value is not an object");
  }
  if (err) {
    const std::string text_err = base::Sprintf("Error decoding JSON: %v", *err);
    if (!cfg_.IgnoreDecodingError) Warn("Error decoding JSON: %v", *err);
    Decoded d;
    if (cfg_.AddErrorKey) {
      d.fields = common::MapStr{{"error", base::Value(base::ValueMap{{"message", text_err}, {"type", "json"}})}};
    }
    d.err = base::Unexpected(ErrLineUnparsable());
    return d;
  }
  Decoded d;
  d.fields = common::MapStr(v->MapHandle());
  common::jsontransform::TransformNumbers(d.fields);
  return d;
}

Decoded JSONReader::separatorDecode(std::string_view text) const {
  Decoded fail{common::MapStr(nullptr), base::Unexpected(ErrLineUnparsable())};
  auto pieces = splitWithQuote(text, cfg_.Quote, cfg_.Separator);
  if (!pieces) {
    Warn("split message failed: %v, error: %s", text, pieces.error());
    return fail;
  }
  if (pieces->size() != cfg_.keys.size()) {
    Warn("Separator Decoding message failed: %v", text);
    return fail;
  }
  common::MapStr m;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    auto v = stringConvert(cfg_.types[i], (*pieces)[i]);
    if (!v) {
      Warn("Separator convert field failed: %v, type-%v", (*pieces)[i], cfg_.types[i]);
      // One bad field does not lose the line: with types int,int and separator "," the text 1,x
      // gives the first key 1 and leaves the second out.
      continue;
    }
    m.Map().insert_or_assign(cfg_.keys[i], std::move(*v));
  }
  if (m.Empty()) return fail;
  return {m, {}};
}

Decoded JSONReader::regexDecode(std::string_view text) const {
  Decoded fail{common::MapStr(nullptr), base::Unexpected(ErrLineUnparsable())};
  const RE2& re = *cfg_.regexp;
  // One slot for the whole match, then one per capture. Captures go to keys by position, so the
  // pattern needs as many groups as there are keys.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  const bool matched = re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups.data(), n);
  if (!matched || static_cast<std::size_t>(n) != cfg_.keys.size() + 1) {
    Warn("Regex Decoding message failed: %v", text);
    return fail;
  }
  common::MapStr m;
  for (std::size_t i = 1; i < groups.size(); ++i) {
    // A group that took no part in the match has null data. It reads as empty text, which int and
    // float reject and a string type keeps.
    const std::string_view g = groups[i].data() ? std::string_view(groups[i].data(), groups[i].size()) : std::string_view();
    auto v = stringConvert(cfg_.types[i - 1], g);
    if (!v) {
      Warn("regex convert field failed: %v, type-%v", g, cfg_.types[i - 1]);
      continue;
    }
    m.Map().insert_or_assign(cfg_.keys[i - 1], std::move(*v));
  }
  if (m.Empty()) return fail;
  return {m, {}};
}

Decoded JSONReader::kvDecode(std::string_view text) const {
  Decoded fail{common::MapStr(nullptr), base::Unexpected(ErrLineUnparsable())};
  const RE2& re = *cfg_.regexp;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  common::MapStr m;
  std::size_t pos = 0;
  // Walks the matches from left to right: with (\w+)=(\w+) on "a=1 b=2" the first ends at 3, the
  // search from 3 finds 4 to 7, and the search from 7 finds nothing.
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    // Match is given the whole text and a start position, so the group pointers lie in text and
    // their distance from its beginning is an offset.
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    // Without the extra step an empty match would be found at the same place again and again. At
    // the end of the text the step takes pos beyond text.size() and ends the loop.
    pos = end > start ? end : end + 1;  // past an empty match
    if (cfg_.KVKeyIndex >= n || cfg_.KVValueIndex >= n) {
      Warn("kv parser failed, len(groups) %v le to index of KV:%v, %v", n, cfg_.KVKeyIndex, cfg_.KVValueIndex);
      return fail;
    }
    const re2::StringPiece kp = groups[static_cast<std::size_t>(cfg_.KVKeyIndex)];
    const std::string_view key(kp.data(), kp.size());
    const auto it = cfg_.MapKeys.find(key);
    // Keys that are not configured are skipped without a warning. pos has already moved, so the
    // loop goes on with the next match.
    if (it == cfg_.MapKeys.end()) continue;
    const re2::StringPiece raw = groups[static_cast<std::size_t>(cfg_.KVValueIndex)];
    const std::string_view value = raw.data() ? std::string_view(raw.data(), raw.size()) : std::string_view();
    const std::string& type = cfg_.types[it->second];
    auto v = stringConvert(type, value);
    if (!v) {
      Warn("kv parser failed: value %v, type-%v", value, type);
      continue;
    }
    // A key that occurs more than once keeps its last value that converted.
    m.Map().insert_or_assign(std::string(key), std::move(*v));
  }
  if (m.Empty()) return fail;
  return {m, {}};
}

// A null config means that existing keys are kept; empty text leaves @raw as it is.
void MergeJSONFields(drift::Event& event, const common::MapStr& jsonFields, std::string_view text,
                     const Config* config) {
  if (event.fields.IsNull()) event.fields = common::MapStr();
  base::ValueMap& d = event.fields.Map();
  // Goes before the merge: with overwrite off, a decoded key named json would otherwise lose to
  // the map still stored there.
  if (const auto j = d.find(std::string_view("json")); j != d.end()) d.erase(j);
  // A map whose only key is "error" is merged like any other: it is a
  // decoded line, never the decoder's error map (which the stage drops).
  const bool overwrite = config != nullptr && config->OverwriteKeys;
  if (!jsonFields.IsNull()) {
    for (const auto& [k, v] : jsonFields) {
      // The time and the metadata are no fields: written as fields they
      // would reach the outputs beside the event's own.
      if (common::jsontransform::WriteJSONEventKey(event, k, v, overwrite)) continue;
      if (overwrite) {
        d.insert_or_assign(k, v);
      } else {
        d.try_emplace(k, v);
      }
    }
  }
  if (!text.empty()) {
    const auto raw = d.find(std::string_view("@raw"));
    // An earlier @raw that is not null moves to @@raw, replacing what was there, before the new
    // text takes its place.
    if (raw != d.end() && !raw->second.IsNull()) d.insert_or_assign("@@raw", raw->second);
    d.insert_or_assign("@raw", base::Value(text));
  }
}

}  // namespace keelson::reader::readjson
