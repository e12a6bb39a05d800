// The wire forms: the reply decoder, its redaction for logs, and the
// snapshot's YAML.

#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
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

base::Status ReadText(const Json* m, std::string_view field, std::string& out) {
  return tvcsdk::util::ReadString(m, field, out);
}

template <class T, class F>
base::Status ReadList(const Json* m, std::string_view field, std::vector<T>& out, F each) {
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return base::Unexpected(base::Error(base::Sprintf("json: cannot read %s into field %s", m->type_name(), field)));
  for (const Json& e : *m) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return base::Unexpected(base::Error(base::Sprintf("json: cannot read %s into an entry of field %s", e.type_name(), field)));
    T t;
    if (auto st = each(e, t); !st) return st;
    out.push_back(std::move(t));
  }
  return {};
}

base::Status ReadObject(const Json* m, std::string_view field, base::Value& out) {
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_object()) return base::Unexpected(base::Error(base::Sprintf("json: cannot read %s into field %s of type map", m->type_name(), field)));
  out = keelson::common::ValueFromJSON(*m);
  return {};
}

}  // namespace

base::Result<HeartbeatReply> DecodeHeartbeatReply(std::string_view body) {
  auto j = tvcsdk::util::ParseJSON(body);
  if (!j) return base::Unexpected(j.error());
  HeartbeatReply r;
  if (j->is_null()) return r;
  if (!j->is_object()) return base::Unexpected(base::Error(base::Sprintf("json: cannot read %s into the heartbeat reply", j->type_name())));
  static constexpr std::array<std::string_view, 5> kTop = {"agent_config_version", "command", "task_configs",
                                                          "session_tokens", "kafka_certs"};
  auto m = tvcsdk::util::MatchFields(*j, kTop);
  if (m[0] != nullptr && !m[0]->is_null()) {
    if (!m[0]->is_number_unsigned() && !(m[0]->is_number_integer() && m[0]->get<std::int64_t>() >= 0)) {
      return base::Unexpected(base::Error(base::Sprintf("json: cannot read %s into field agent_config_version of type uint64", m[0]->type_name())));
    }
    r.ConfigVersion = m[0]->get<std::uint64_t>();
  }
  if (auto st = ReadText(m[1], "command", r.Command); !st) return base::Unexpected(st.error());
  auto st = ReadList(m[2], "task_configs", r.TaskConfigs, [](const Json& e, TaskConfig& t) -> base::Status {
    static constexpr std::array<std::string_view, 3> kF = {"task_id", "input", "output"};
    auto f = tvcsdk::util::MatchFields(e, kF);
    if (auto s = ReadText(f[0], "task_id", t.TaskID); !s) return s;
    if (auto s = ReadObject(f[1], "input", t.Input); !s) return s;
    return ReadObject(f[2], "output", t.Output);
  });
  if (!st) return base::Unexpected(st.error());
  st = ReadList(m[3], "session_tokens", r.SessionTokens, [](const Json& e, SessionToken& t) -> base::Status {
    static constexpr std::array<std::string_view, 5> kF = {"task_id", "access_key", "secret_access_key",
                                                          "session_token", "kro_token"};
    auto f = tvcsdk::util::MatchFields(e, kF);
    std::string* out[] = {&t.TaskID, &t.AccessKey, &t.SecretAccessKey, &t.SessionToken, &t.KROToken};
    for (std::size_t i = 0; i < kF.size(); ++i) {
      if (auto s = ReadText(f[i], kF[i], *out[i]); !s) return s;
    }
    return {};
  });
  if (!st) return base::Unexpected(st.error());
  st = ReadList(m[4], "kafka_certs", r.KafkaCerts, [](const Json& e, KafkaCert& c) -> base::Status {
    static constexpr std::array<std::string_view, 4> kF = {"task_id", "kafka_ca_pem", "kafka_client_pem",
                                                          "kafka_client_key"};
    auto f = tvcsdk::util::MatchFields(e, kF);
    if (auto s = ReadText(f[0], "task_id", c.TaskID); !s) return s;
    std::string* out[] = {&c.KafkaCaPem, &c.KafkaClientPem, &c.KafkaClientKey};
    for (std::size_t i = 1; i < kF.size(); ++i) {
      std::string text;
      if (auto s = ReadText(f[i], kF[i], text); !s) return s;
      auto bytes = DecodeBase64(text, kF[i]);
      if (!bytes) return base::Unexpected(bytes.error());
      *out[i - 1] = std::move(*bytes);
    }
    return {};
  });
  if (!st) return base::Unexpected(st.error());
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
        masked_value = inherited || keelson::common::IsSecretKey(KeyText(token));
        out.append(token);
      } else {
        out.append(masked_value || inherited ? std::string_view("\"xxxxx\"") : token);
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
