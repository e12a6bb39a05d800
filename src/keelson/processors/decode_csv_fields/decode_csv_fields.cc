/*
 * Reads CSV text from configured event fields and writes each one's first record to its target key
 * as a list of strings. The constructor function checks the settings once and reduces them to
 * source and target pairs plus reader options, so a run has no settings left to parse. Each run
 * sends its writes through a journal, which is what lets a failure at a later pair take back the
 * earlier ones.
 */
#include "keelson/processors/decode_csv_fields/decode_csv_fields.h"

#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/record.h"
#include "base/utf8.h"
#include "keelson/processors/checks/checks.h"
#include "keelson/processors/decode_csv_fields/csv.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::decode_csv_fields {

namespace {

// The initial values are the defaults, since the section is unpacked over them. A new setting also
// needs a place in Fields(), in String() and in the allowed names in Register().
struct csvConfig {
  base::Value fields;
  bool ignore_missing = false;
  bool trim_leading_space = false;
  bool overwrite_keys = false;
  bool fail_on_error = true;
  // Kept as a string so that the constructor function can count its characters, and so that
  // String() prints what was configured.
  std::string separator = ",";
  static constexpr auto Fields() {
    return std::tuple{base::Field("Fields", &csvConfig::fields).Config("fields"),
                      base::Field("IgnoreMissing", &csvConfig::ignore_missing).Config("ignore_missing"),
                      base::Field("TrimLeadingSpace", &csvConfig::trim_leading_space).Config("trim_leading_space"),
                      base::Field("OverwriteKeys", &csvConfig::overwrite_keys).Config("overwrite_keys"),
                      base::Field("FailOnError", &csvConfig::fail_on_error).Config("fail_on_error"),
                      base::Field("Separator", &csvConfig::separator).Config("separator")};
  }
};

std::string jsonBool(bool b) { return b ? "true" : "false"; }

class decodeCSVFields final : public Processor {
 public:
  // The trim flag is read from cfg_ because the parameter cfg has already been moved from.
  decodeCSVFields(csvConfig cfg, std::vector<std::pair<std::string, std::string>> fields, char32_t separator)
      : cfg_(std::move(cfg)), fields_(std::move(fields)) {
    opts_.separator = separator;
    opts_.trim_leading_space = cfg_.trim_leading_space;
  }

  // Pairs are decoded and written one after the other. With fail_on_error off, a failed pair is
  // dropped without a report and the next one still runs.
  RunResult Run(drift::Event* event) override {
    edit::Journal journal(event, cfg_.fail_on_error);
    for (const auto& [source, target] : fields_) {
      std::optional<base::Error> err = decodeCSVField(journal, source, target);
      if (err && cfg_.fail_on_error) {
        // Must come before the event is handed back. If the first pair was written and the second
        // source is missing, the first target is undone here.
        journal.Rollback();
        return RunResult::Fail(event, *err);
      }
    }
    return RunResult::Ok(event);
  }

  // Absent fields print as an empty map. The separator goes through JSON quoting, so a tab or a
  // quote in it keeps the text well formed.
  std::string String() const override {
    auto fields = base::ToJSON(cfg_.fields.IsNull() ? base::Value::Map() : cfg_.fields);
    std::string sep;
    base::AppendJSONString(sep, cfg_.separator);
    return "decode_csv_field={\"Fields\":" + (fields ? *fields : std::string("null")) +
           ",\"IgnoreMissing\":" + jsonBool(cfg_.ignore_missing) +
           ",\"TrimLeadingSpace\":" + jsonBool(cfg_.trim_leading_space) +
           ",\"OverwriteKeys\":" + jsonBool(cfg_.overwrite_keys) + ",\"FailOnError\":" + jsonBool(cfg_.fail_on_error) +
           ",\"Separator\":" + sep + "}";
  }

 private:
  // An empty result means either written or skipped as missing. The write is the last step, so any
  // earlier failure leaves the target alone.
  std::optional<base::Error> decodeCSVField(edit::Journal& journal, const std::string& source,
                                            const std::string& target) const {
    drift::Event& event = journal.Event();
    auto v = event.GetValue(source);
    if (!v) {
      // Excuses just an absent key. Any other failure to read the source is still an error.
      if (cfg_.ignore_missing && edit::IsKeyNotFound(v.error())) return std::nullopt;
      return base::Error(base::Sprintf("could not fetch value for field %s", source), v.error());
    }
    auto text = v->IfString();
    if (text == nullptr) return base::Errorf("field %s is not of string type", source);
    auto record = ReadRecord(*text, opts_);
    if (!record) return base::Error(base::Sprintf("error decoding CSV from field %s", source), record.error());
    // Decoding onto the source itself needs no overwrite_keys, since replacing the text is the
    // point of it. The check follows the decode, so malformed input is reported ahead of an
    // occupied target.
    if (target != source && !cfg_.overwrite_keys && event.GetValue(target)) {
      return base::Errorf(
          "target field %s already has a value. Set the overwrite_keys flag or drop/rename the field first", target);
    }
    base::ValueList list;
    list.reserve(record->size());
    for (std::string& f : *record) list.emplace_back(std::move(f));
    // Writing through the journal and not straight to the event is what makes Rollback able to
    // undo it.
    if (auto st = journal.Put(target, base::Value(std::move(list))); !st) {
      return base::Error(base::Sprintf("failed setting field %s", target), st.error());
    }
    return std::nullopt;
  }

  csvConfig cfg_;
  std::vector<std::pair<std::string, std::string>> fields_;  // flattened source key, target key
  CSVOptions opts_;
};

}  // namespace

base::Result<ProcessorPtr> NewDecodeCSVField(const common::Config& section) {
  csvConfig cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Errorf("failed to unpack the decode_csv_field configuration: %s", st.error()));
  }
  // Starts out empty, so absent `fields` and an empty map end in the same error.
  common::MapStr fields(nullptr);
  if (!cfg.fields.IsNull()) {
    auto m = common::toMapStr(cfg.fields);
    if (!m) return base::Unexpected(base::Errorf("failed to unpack the decode_csv_field configuration: %s", m.error()));
    fields = *m;
  }
  if (fields.Empty()) return base::Unexpected(base::Error("no fields to decode configured"));
  // No separator at all is allowed here; every decode then fails.
  char32_t separator = 0;
  std::size_t count = 0;
  // Counts characters, not bytes: "é" is two bytes but one character, while "ab" counts 2 and is
  // refused below. A byte that does not decode advances by one and becomes the replacement
  // character, which ReadRecord rejects as a separator.
  for (std::size_t i = 0; i < cfg.separator.size(); ++count) {
    char32_t r = 0;
    const std::size_t n = base::DecodeRune(cfg.separator, i, &r);
    separator = n == 0 ? base::kReplacementChar : r;
    i += n == 0 ? 1 : n;
  }
  if (count > 1) {
    return base::Unexpected(
        base::Errorf("separator must be a single character, got %d in string '%s'", count, cfg.separator));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // Nested settings become dotted keys, so {a: {b: out}} reads a.b and writes out. A target that
  // is a number or a list is refused here, before any event is seen.
  for (const auto& [source, target] : fields.Flatten()) {
    auto t = target.IfString();
    if (t == nullptr) {
      return base::Unexpected(base::Errorf(
          "bad destination mapping for %s: destination field must be string, not %T (got %v)", source, target, target));
    }
    if (auto st = common::CheckTargetSetting(*t, "fields." + std::string(source.view())); !st) {
      return base::Unexpected(base::Errorf("failed to unpack the decode_csv_field configuration: %s", st.error()));
    }
    pairs.emplace_back(source, *t);
  }
  // The pairs hold their own strings, so moving cfg away does not affect them.
  return std::make_shared<decodeCSVFields>(std::move(cfg), std::move(pairs), separator);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace checks;
    // AllowedFields has to list every setting of csvConfig, or a section using it is refused.
    // "when" is allowed although csvConfig has no member for it.
    RegisterPlugin("decode_csv_fields",
                   ConfigChecked(NewDecodeCSVField, RequireFields("fields"),
                                 AllowedFields("fields", "ignore_missing", "overwrite_keys", "separator",
                                               "trim_leading_space", "fail_on_error", "when")));
  });
}

}  // namespace keelson::processors::decode_csv_fields
