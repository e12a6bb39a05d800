// The wire forms: the reply decoder, its redaction for logs, and the
// snapshot's YAML.

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "shapewire/input_error.h"
#include "shapewire/json/parser.h"
#include "keelson/common/config.h"
#include "keelson/common/jsonvalue.h"
#include "vine/yaml/emit.h"
#include "marram/management/management.h"
#include "tvcsdk/util/json.h"

namespace marram::management {

using tvcsdk::util::Json;

namespace {

int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with its padding.
base::Result<std::string> DecodeBase64(std::string_view in, std::string_view field) {
  auto bad = [&] { return base::Unexpected(base::Error(base::Sprintf("illegal base64 data in field %s", field))); };
  if (in.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad();
      d[k] = Base64Digit(c);
      if (d[k] < 0) return bad();
    }
    const std::uint32_t v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// nlohmann's names of the JSON types, as a record decoder's messages give them.
constexpr std::string_view kObject = "object", kArray = "array", kString = "string", kNumber = "number",
                           kBoolean = "boolean";

base::Error TypeError(std::string_view got, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot read %s into field %s of type %s", got, field, want);
}

constexpr std::array<std::string_view, 5> kTop = {"agent_config_version", "command", "task_configs", "session_tokens",
                                                  "kafka_certs"};
enum Top { kVersion, kCommand, kTasks, kTokens, kCerts };
constexpr std::array<std::string_view, 3> kTaskFields = {"task_id", "input", "output"};
constexpr std::array<std::string_view, 5> kTokenFields = {"task_id", "access_key", "secret_access_key",
                                                          "session_token", "kro_token"};
constexpr std::array<std::string_view, 4> kCertFields = {"task_id", "kafka_ca_pem", "kafka_client_pem",
                                                         "kafka_client_key"};

std::span<const std::string_view> FieldsOf(int list) {
  if (list == kTasks) return kTaskFields;
  if (list == kTokens) return kTokenFields;
  return kCertFields;
}

// The field a member lands on: the one of exactly its name, else one whose
// name matches ignoring ASCII case; -1 for none.
int Land(std::span<const std::string_view> fields, std::string_view key) {
  int hit = -1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return static_cast<int>(i);
    if (hit < 0 && tvcsdk::util::EqualFoldASCII(fields[i], key)) hit = static_cast<int>(i);
  }
  return hit;
}

// Decodes the reply from its text as the push parser's events come, with
// no parsed tree in between: texts arrive as views into the answer (where
// they hold no escape), so the only copy made is the reply itself, whose
// task settings are built as values at once. Members land on fields as a
// record decoder puts them (the last of several wins, so a member resets
// its field), and the failure reported is the one that decoder would
// report first: fields in their order, entries in theirs.
class ReplyReader final : public shapewire::Visitor, public shapewire::StringRefVisitor {
 public:
  static constexpr std::size_t kMaxReason = 200;

  explicit ReplyReader(HeartbeatReply& out) : out_(out) {}

  // The reply's failure, given the parser's outcome.
  base::Status Result(const base::Status& parsed) const {
    if (failure_) return base::Unexpected(*failure_);
    if (!parsed) {
      // The parser names a bad number by its text, which may be long.
      std::string why = parsed.error().Text();
      if (why.size() > kMaxReason) {
        const auto at = shapewire::OffsetOf(parsed.error());
        why = why.substr(0, kMaxReason) + "..." + (at ? base::Sprintf(" at byte %d", *at) : std::string());
      }
      return base::Unexpected(base::Error("json: " + why));
    }
    for (const auto& e : errors_) {
      if (e) return base::Unexpected(*e);
    }
    return {};
  }

  base::Status OnNil() override { return Scalar(Kind::kNull, {}); }
  base::Status OnBool(bool v) override { return Scalar(Kind::kOther, base::Value(v), kBoolean); }
  base::Status OnInt64(std::int64_t v) override {
    return Scalar(v >= 0 ? Kind::kCount : Kind::kOther, base::Value(v), kNumber);
  }
  base::Status OnUint64(std::uint64_t v) override {
    // As values keep them: signed where they fit.
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return OnInt64(static_cast<std::int64_t>(v));
    return Scalar(Kind::kCount, base::Value(v), kNumber);
  }
  base::Status OnFloat64(double v) override { return Scalar(Kind::kOther, base::Value(v), kNumber); }
  base::Status OnStringRef(std::string_view v) override {
    if (!ValidText(v)) return Invalid();
    text_ = v;
    return Scalar(Kind::kText, {}, kString);
  }
  base::Status OnString(const std::string& v) override { return OnStringRef(v); }
  base::Status OnKeyRef(std::string_view k) override {
    if (!ValidText(k)) return Invalid();
    return Key(k);
  }
  base::Status OnKey(const std::string& k) override { return OnKeyRef(k); }
  base::Status OnObjectStart(std::int64_t, shapewire::BaseType) override { return Open(true); }
  base::Status OnArrayStart(std::int64_t, shapewire::BaseType) override { return Open(false); }
  base::Status OnObjectFinished() override { return Close(); }
  base::Status OnArrayFinished() override { return Close(); }
  // The JSON parser makes none of these.
  base::Status OnByte(std::uint8_t v) override { return OnInt64(v); }
  base::Status OnInt8(std::int8_t v) override { return OnInt64(v); }
  base::Status OnInt16(std::int16_t v) override { return OnInt64(v); }
  base::Status OnInt32(std::int32_t v) override { return OnInt64(v); }
  base::Status OnInt(shapewire::Int v) override { return OnInt64(v); }
  base::Status OnUint8(std::uint8_t v) override { return OnInt64(v); }
  base::Status OnUint16(std::uint16_t v) override { return OnInt64(v); }
  base::Status OnUint32(std::uint32_t v) override { return OnInt64(v); }
  base::Status OnUint(shapewire::Uint v) override { return OnUint64(v); }
  base::Status OnFloat32(float v) override { return OnFloat64(v); }

 private:
  enum class At { kReply, kList, kEntry, kValue };
  enum class Kind { kNull, kText, kCount, kOther };

  // The answer's JSON is UTF-8.
  static bool ValidText(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t n = base::DecodeRune(s, i);
      if (n == 0) return false;
      i += n;
    }
    return true;
  }
  base::Status Invalid() { return Fail(base::Error("json: invalid string: ill-formed UTF-8 byte")); }
  base::Status Fail(base::Error e) {
    failure_ = std::move(e);
    return base::Unexpected(*failure_);
  }

  base::Status Key(std::string_view k) {
    if (skip_ > 0 || frames_.empty()) return {};
    switch (frames_.back()) {
      case At::kReply:
        field_ = Land(kTop, k);
        if (field_ >= 0) Reset(field_);
        break;
      case At::kEntry:
        sub_ = Land(FieldsOf(list_), k);
        if (sub_ >= 0) ResetSub();
        break;
      case At::kValue:
        pending_key_.assign(k);
        break;
      case At::kList:
        break;
    }
    return {};
  }

  // A value that is no container, where it lands.
  base::Status Scalar(Kind kind, base::Value v, std::string_view type = {}) {
    if (skip_ > 0) return {};
    if (frames_.empty()) {
      // The whole answer: null is an empty reply.
      if (kind != Kind::kNull) return Fail(base::Errorf("json: cannot read %s into the heartbeat reply", type));
      return {};
    }
    switch (frames_.back()) {
      case At::kReply:
        if (field_ < 0 || kind == Kind::kNull) return {};
        if (field_ == kVersion) {
          if (kind == Kind::kCount) {
            out_.ConfigVersion = v.IfUint() != nullptr ? *v.IfUint() : static_cast<std::uint64_t>(*v.IfInt());
          } else {
            errors_[kVersion] = TypeError(type, kTop[kVersion], "uint64");
          }
        } else if (field_ == kCommand) {
          if (kind == Kind::kText) {
            out_.Command.assign(text_);
          } else {
            errors_[kCommand] = TypeError(type, kTop[kCommand], "string");
          }
        } else {
          errors_[field_] = base::Errorf("json: cannot read %s into field %s", type, kTop[field_]);
        }
        return {};
      case At::kList:
        // A null entry is an empty one.
        if (kind == Kind::kNull) {
          StartEntry();
          EndEntry();
        } else {
          EntryError(base::Errorf("json: cannot read %s into an entry of field %s", type, kTop[list_]));
        }
        return {};
      case At::kEntry:
        if (sub_ < 0 || kind == Kind::kNull) return {};
        if (list_ == kTasks && sub_ > 0) {
          sub_errors_[sub_] = TypeError(type, kTaskFields[sub_], "map");
        } else if (kind == Kind::kText) {
          EntryText(sub_)->assign(text_);
        } else {
          sub_errors_[sub_] = TypeError(type, FieldsOf(list_)[sub_], "string");
        }
        return {};
      case At::kValue:
        Add(kind == Kind::kText ? base::Value(std::string(text_)) : std::move(v));
        return {};
    }
    return {};
  }

  base::Status Open(bool object) {
    if (++depth_ > tvcsdk::util::kMaxJSONDepth + 1) {
      return Fail(base::Errorf("json: nesting exceeds %d levels", tvcsdk::util::kMaxJSONDepth));
    }
    if (skip_ > 0) {
      ++skip_;
      return {};
    }
    const std::string_view got = object ? kObject : kArray;
    if (frames_.empty()) {
      if (!object) return Fail(base::Error("json: cannot read array into the heartbeat reply"));
      frames_.push_back(At::kReply);
      return {};
    }
    switch (frames_.back()) {
      case At::kReply:
        if (field_ >= kTasks && !object) {
          list_ = field_;
          frames_.push_back(At::kList);
          return {};
        }
        if (field_ >= kTasks) {
          errors_[field_] = base::Errorf("json: cannot read %s into field %s", got, kTop[field_]);
        } else if (field_ >= 0) {
          errors_[field_] = TypeError(got, kTop[field_], field_ == kVersion ? "uint64" : "string");
        }
        ++skip_;
        return {};
      case At::kList:
        if (!object) {
          EntryError(base::Errorf("json: cannot read array into an entry of field %s", kTop[list_]));
          ++skip_;
          return {};
        }
        StartEntry();
        frames_.push_back(At::kEntry);
        return {};
      case At::kEntry:
        if (list_ == kTasks && sub_ > 0 && object) {
          values_.clear();
          values_.emplace_back(base::ValueMap{});
          frames_.push_back(At::kValue);
          return {};
        }
        if (sub_ >= 0) {
          sub_errors_[sub_] = TypeError(got, FieldsOf(list_)[sub_], list_ == kTasks && sub_ > 0 ? "map" : "string");
        }
        ++skip_;
        return {};
      case At::kValue: {
        base::Value v = object ? base::Value(base::ValueMap{}) : base::Value(base::ValueList{});
        Add(v);  // containers are shared handles: the one added fills in place
        values_.push_back(std::move(v));
        frames_.push_back(At::kValue);
        return {};
      }
    }
    return {};
  }

  base::Status Close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return {};
    }
    const At at = frames_.back();
    frames_.pop_back();
    if (at == At::kEntry) {
      EndEntry();
    } else if (at == At::kValue) {
      base::Value v = std::move(values_.back());
      values_.pop_back();
      if (values_.empty()) (sub_ == 1 ? task_.Input : task_.Output) = std::move(v);
    }
    return {};
  }

  void Add(base::Value v) {
    base::Value& top = values_.back();
    if (base::ValueMap* m = top.IfMap()) {
      m->insert_or_assign(pending_key_, std::move(v));
    } else {
      top.AsList().push_back(std::move(v));
    }
  }

  void Reset(int field) {
    errors_[field].reset();
    switch (field) {
      case kVersion: out_.ConfigVersion = 0; break;
      case kCommand: out_.Command.clear(); break;
      case kTasks: out_.TaskConfigs.clear(); break;
      case kTokens: out_.SessionTokens.clear(); break;
      default: out_.KafkaCerts.clear(); break;
    }
  }

  void StartEntry() {
    task_ = {};
    token_ = {};
    cert_ = {};
    for (auto& e : sub_errors_) e.reset();
    sub_ = -1;
  }
  void ResetSub() {
    sub_errors_[sub_].reset();
    if (list_ == kTasks && sub_ == 1) {
      task_.Input = base::Value();
    } else if (list_ == kTasks && sub_ == 2) {
      task_.Output = base::Value();
    } else {
      EntryText(sub_)->clear();
    }
  }
  std::string* EntryText(int sub) {
    if (list_ == kTasks) return &task_.TaskID;
    if (list_ == kTokens) {
      std::string* out[] = {&token_.TaskID, &token_.AccessKey, &token_.SecretAccessKey, &token_.SessionToken,
                            &token_.KROToken};
      return out[sub];
    }
    std::string* out[] = {&cert_.TaskID, &cert_.KafkaCaPem, &cert_.KafkaClientPem, &cert_.KafkaClientKey};
    return out[sub];
  }
  // The first failure of a list ends its reading, as it would a decoder's.
  void EntryError(base::Error e) {
    if (!errors_[list_]) errors_[list_] = std::move(e);
  }
  void EndEntry() {
    if (errors_[list_]) return;
    const std::size_t n = FieldsOf(list_).size();
    for (std::size_t i = 0; i < n; ++i) {
      if (sub_errors_[i]) return EntryError(*sub_errors_[i]);
      if (list_ == kCerts && i > 0) {
        auto bytes = DecodeBase64(*EntryText(static_cast<int>(i)), kCertFields[i]);
        if (!bytes) return EntryError(bytes.error());
        *EntryText(static_cast<int>(i)) = std::move(*bytes);
      }
    }
    if (list_ == kTasks) out_.TaskConfigs.push_back(std::move(task_));
    if (list_ == kTokens) out_.SessionTokens.push_back(std::move(token_));
    if (list_ == kCerts) out_.KafkaCerts.push_back(std::move(cert_));
  }

  HeartbeatReply& out_;
  std::optional<base::Error> failure_;                // ends the reading
  std::array<std::optional<base::Error>, 5> errors_;  // per field of the reply
  std::vector<At> frames_;
  int depth_ = 0;
  int skip_ = 0;  // open containers of a member that lands nowhere or fails
  int field_ = -1;
  int list_ = -1;
  int sub_ = -1;
  std::array<std::optional<base::Error>, 5> sub_errors_;
  TaskConfig task_;
  SessionToken token_;
  KafkaCert cert_;
  std::vector<base::Value> values_;
  std::string pending_key_;
  std::string_view text_;
};

}  // namespace

base::Result<HeartbeatReply> DecodeHeartbeatReply(std::string_view body) {
  HeartbeatReply r;
  ReplyReader reader(r);
  shapewire::json::Parser parser(reader);
  const base::Status parsed = parser.Parse(body);
  if (auto st = reader.Result(parsed); !st) return base::Unexpected(st.error());
  return r;
}

namespace {

// From the opening quote at i, the index after the closing one (or the end
// of a cut-off text).
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted key with its escapes undone, so that a key spelt with escapes is
// judged as the decoder reads it.
std::string KeyText(std::string_view quoted) {
  std::string out;
  const std::size_t end = quoted.size() >= 2 && quoted.back() == '"' ? quoted.size() - 1 : quoted.size();
  for (std::size_t i = 1; i < end; ++i) {
    if (quoted[i] != '\\' || i + 1 >= end) {
      out.push_back(quoted[i]);
      continue;
    }
    const char e = quoted[++i];
    if (e == 'u' && i + 4 < end) {
      char32_t cp = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 4; ++k) {
        const int d = HexDigit(quoted[i + k]);
        ok = ok && d >= 0;
        cp = cp * 16 + static_cast<char32_t>(d < 0 ? 0 : d);
      }
      if (ok) {
        base::AppendRune(out, cp);
        i += 4;
        continue;
      }
    }
    out.push_back(e);
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// true, false, null and numbers are never secrets; any other bare word in
// a malformed answer may be one.
bool IsLiteral(std::string_view w) {
  if (w == "true" || w == "false" || w == "null") return true;
  if (w.empty() || !(w[0] == '-' || (w[0] >= '0' && w[0] <= '9'))) return false;
  return w.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
}

}  // namespace

std::string RedactReply(std::string_view body) {
  std::string out;
  out.reserve(std::min(body.size(), kShownReply) + 32);
  // Per open object or list: whether it lies under a secret key.
  std::vector<bool> under;
  // The value that follows a key (or an element) is masked.
  bool masked_value = false;
  std::size_t i = 0;
  while (i < body.size() && out.size() < kShownReply) {
    const bool inherited = !under.empty() && under.back();
    const char c = body[i];
    if (c == '"') {
      const std::size_t end = StringEnd(body, i);
      const std::string_view token = body.substr(i, end - i);
      std::size_t j = end;
      while (j < body.size() && IsSpace(body[j])) ++j;
      if (j < body.size() && body[j] == ':') {
        masked_value = inherited || keelson::common::IsSecretPath(KeyText(token));
        // A long text is cut where the prefix ends, never copied whole.
        out.append(token.substr(0, kShownReply - out.size()));
      } else {
        out.append(masked_value || inherited ? std::string_view("\"xxxxx\"")
                                             : token.substr(0, kShownReply - out.size()));
        masked_value = false;
      }
      i = end;
    } else if (c == '{' || c == '[') {
      under.push_back(masked_value || inherited);
      masked_value = false;
      out.push_back(c);
      ++i;
    } else if (c == '}' || c == ']' || c == ',') {
      if (c != ',' && !under.empty()) under.pop_back();
      masked_value = false;
      out.push_back(c);
      ++i;
    } else if (IsSpace(c) || c == ':') {
      out.push_back(c);
      ++i;
    } else {
      std::size_t j = i;
      while (j < body.size() && !IsSpace(body[j]) && std::string_view(",:{}[]\"").find(body[j]) == std::string_view::npos) {
        ++j;
      }
      const std::string_view word = body.substr(i, j - i);
      out.append((masked_value || inherited) && !IsLiteral(word) ? keelson::common::kMask : word);
      masked_value = false;
      i = j;
    }
  }
  if (i < body.size()) {
    if (out.size() > kShownReply) out.resize(kShownReply);
    out += base::Sprintf("... (%d bytes in all)", body.size());
  }
  return out;
}

namespace {

// A block under a key at indent columns; an empty map stays inline.
void AppendBlock(std::string& out, const base::Value& v, std::string_view indent) {
  const base::Value shown = v.IsNull() ? base::Value(base::ValueMap{}) : v;
  const std::string text = vine::yaml::ToYAML(shown);
  if (text.find('\n') == text.size() - 1 && (text == "{}\n" || text == "[]\n" || !shown.IsMap())) {
    out += " " + text;
    return;
  }
  out += "\n";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out += indent;
    out.append(text, pos, end - pos);
    pos = end;
  }
  if (out.back() != '\n') out += "\n";
}

}  // namespace

std::string SnapshotYAML(const std::vector<TaskConfig>& tasks) {
  if (tasks.empty()) return "tasks: []\n";
  std::string out = "tasks:\n";
  for (const TaskConfig& t : tasks) {
    out += "- task_id: " + vine::yaml::ToYAML(base::Value(t.TaskID));
    if (out.back() != '\n') out += "\n";
    out += "  input:";
    AppendBlock(out, t.Input, "    ");
    out += "  output:";
    AppendBlock(out, t.Output, "    ");
  }
  return out;
}

}  // namespace marram::management
