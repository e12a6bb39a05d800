// decode_json_fields.

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/nesting.h"
#include "base/record.h"
#include "keelson/common/jsontransform/jsontransform.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/actions/internal.h"
#include "keelson/processors/edit/edit.h"
#include "keelson/reader/readjson/jsonline.h"

namespace keelson::processors::actions {

namespace {

// Decodes JSON held as text in event fields and writes the result back to the field, to a target
// key or into the event's root. The run handles the configured fields in order: unmarshal decodes
// the text through decodeJSON and, while depth remains, calls itself on member texts that look
// like objects or lists. Two limits travel down together, the number of decoding rounds and the
// nesting budget. A field that fails adds to one joined error and the next field is still tried;
// nothing already written is undone.
const base::Error& errProcessingSkipped() {
  static const base::Error e("processing skipped");
  return e;
}

// A max_depth of 1 decodes the field's own text only, and each further level also decodes texts
// found among the members. The minimum of 1 matters: unmarshal counts down and stops at exactly 1.
struct decodeJSONConfig {
  std::vector<std::string> fields;
  std::int64_t max_depth = 1;
  bool overwrite_keys = false;
  bool process_array = false;
  std::optional<std::string> target;  // absent: each field's own key; empty: the root
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Fields", &decodeJSONConfig::fields).Config("fields"),
        base::Field("MaxDepth", &decodeJSONConfig::max_depth).Config("max_depth").Validate("min=1"),
        base::Field("OverwriteKeys", &decodeJSONConfig::overwrite_keys).Config("overwrite_keys"),
        base::Field("ProcessArray", &decodeJSONConfig::process_array).Config("process_array"),
        base::Field("Target", &decodeJSONConfig::target).Config("target"),
    };
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first JSON value of text, numbers kept as their literals (and given
// their kinds inside an object), nesting at most maxNesting deep. Only
// blanks may follow it.
base::Result<base::Value> decodeJSON(std::string_view text, int maxNesting) {
  // DecodeFirst stops after one value and leaves in end where it stopped, so whatever follows has
  // to be judged here.
  std::size_t end = 0;
  auto v = reader::readjson::DecodeFirst(text, maxNesting, &end);
  if (!v) return v;
  while (end < text.size() && isBlank(text[end])) ++end;
  if (end < text.size()) {
    // A stray closing bracket is reported as an invalid character, as in {"a":1}}, and anything
    // else as a second element, as in {"a":1} {"b":2}.
    if (text[end] != ']' && text[end] != '}') return base::Unexpected(base::Error("multiple json elements found"));
    return base::Unexpected(base::Errorf("invalid character %v after top-level value", base::Quote(text.substr(end, 1))));
  }
  // Only an object at the top has its numbers converted. A top-level list or number keeps its
  // literals, so 2.50 is later written out as 2.50.
  if (base::ValueMap* m = v->IfMap()) common::jsontransform::TransformNumbers(*m);
  return v;
}

// Looks only at the outer characters; the decoder decides whether the text is valid. Scalar texts
// such as "7" or "true" do not pass and so stay strings at every depth.
bool isStructured(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s.size() >= 2 && ((s.front() == '{' && s.back() == '}') || (s.front() == '[' && s.back() == ']'));
}

// Texts decoded inside decoded members share one nesting budget, so that
// the whole value stays within what every output can encode.
base::Result<base::Value> unmarshal(std::int64_t maxDepth, std::string_view text, bool processArray,
                                    int maxNesting = base::kMaxValueNesting) {
  auto v = decodeJSON(text, maxNesting);
  // Returning here at depth 1 also skips the list check below, so a list is accepted in the last
  // round whatever process_array says.
  if (!v || maxDepth == 1) return v;
  auto decodeMember = [&](base::Value& member) {
    auto s = member.IfString();
    // Only direct members are looked at: in {"a":{"b":"{}"}} the value of a is no string, so the
    // text under b stays. The budget check keeps the nested call at 1 or more.
    if (s == nullptr || !isStructured(*s) || maxNesting <= 1) return;
    // A member that does not decode stays the text it was.
    if (auto d = unmarshal(maxDepth - 1, *s, processArray, maxNesting - 1)) member = std::move(*d);
  };
  if (base::ValueMap* m = v->IfMap()) {
    for (auto& [k, member] : *m) decodeMember(member);
  } else if (base::ValueList* l = v->IfList()) {
    // In a nested call this error just leaves the member as text. With max_depth 3 and
    // process_array off, a member "[1]" is decoded with depth 2 and stays text; with max_depth 2
    // it is decoded with depth 1 and becomes a list.
    if (!processArray) return base::Unexpected(errProcessingSkipped());
    for (base::Value& member : *l) decodeMember(member);
  }
  return v;
}

class decodeJSONFields final : public Processor {
 public:
  explicit decodeJSONFields(decodeJSONConfig cfg) : cfg_(std::move(cfg)) {}

  RunResult Run(drift::Event* event) override {
    std::string failures;
    auto fail = [&](const base::Error& e) {
      if (!failures.empty()) failures += ", ";
      failures += e.Text();
    };
    for (const std::string& key : cfg_.fields) {
      auto v = event->GetValue(key);
      if (!v) {
        // An absent field is passed over without an error, and so is a value that is no string.
        if (!edit::IsKeyNotFound(v.error())) {
          logp::Debug("filters", "Error trying to GetValue for field : %s in event : %v", key, event->fields);
          fail(v.error());
        }
        continue;
      }
      auto text = v->IfString();
      if (text == nullptr) continue;
      const std::string& target = cfg_.target ? *cfg_.target : key;
      // The levels of the target's path come out of the budget: a member
      // text that would nest past the bound there stays a text.
      const int path = target.empty() ? 0 : 1 + static_cast<int>(std::count(target.begin(), target.end(), '.'));
      // For the target "o.u.t" path is 3, which leaves 509 of 512 levels; for the root all 512
      // remain. The lower limit of 1 covers very long paths.
      auto decoded = unmarshal(cfg_.max_depth, *text, cfg_.process_array, std::max(base::kMaxValueNesting - path, 1));
      if (!decoded) {
        logp::Debug("filters", "Error trying to unmarshal %s", *text);
        fail(decoded.error());
        continue;
      }
      if (!target.empty()) {
        if (auto put = event->PutValue(target, *decoded); !put) {
          logp::Debug("filters", "Error trying to Put value %v for field : %s", *decoded, key);
          fail(put.error());
        }
        continue;
      }
      const base::ValueMap* object = decoded->IfMap();
      // The root is itself a map, so only an object can be merged into it.
      if (object == nullptr) {
        fail(base::Error("failed to add target to root"));
        continue;
      }
      // Keys refused during the merge are reported in the event's own error field and are not
      // added to failures.
      common::jsontransform::WriteJSONKeys(*event, *object, cfg_.overwrite_keys);
    }
    if (failures.empty()) return RunResult::Ok(event);
    return RunResult::Fail(event, base::Error(std::move(failures)));
  }

  std::string String() const override { return "decode_json_fields=" + Join(cfg_.fields, ", "); }

 private:
  decodeJSONConfig cfg_;
};

}  // namespace

base::Result<ProcessorPtr> NewDecodeJSONFields(const common::Config& section) {
  decodeJSONConfig cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    logp::Warn("Error unpacking config for decode_json_fields");
    return base::Unexpected(base::Error("fail to unpack the decode_json_fields configuration", st.error()));
  }
  // An absent target is checked as an empty one, since then each field's own key is used.
  if (auto st = common::CheckTargetSetting(cfg.target.value_or(""), "target"); !st) {
    return base::Unexpected(base::Error("fail to unpack the decode_json_fields configuration", st.error()));
  }
  return std::make_shared<decodeJSONFields>(std::move(cfg));
}

}  // namespace keelson::processors::actions
