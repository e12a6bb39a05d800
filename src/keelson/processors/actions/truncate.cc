// truncate_fields.

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/record.h"
#include "base/utf8.h"
#include "keelson/logp/logp.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/actions/internal.h"
#include "keelson/processors/edit/edit.h"

namespace keelson::processors::actions {

namespace {

struct truncateConfig {
  std::vector<std::string> fields;
  std::int64_t max_bytes = 0;
  std::int64_t max_characters = 0;
  bool ignore_missing = false;
  bool fail_on_error = false;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Fields", &truncateConfig::fields).Config("fields"),
        base::Field("MaxBytes", &truncateConfig::max_bytes).Config("max_bytes").Validate("min=0"),
        base::Field("MaxChars", &truncateConfig::max_characters).Config("max_characters").Validate("min=0"),
        base::Field("IgnoreMissing", &truncateConfig::ignore_missing).Config("ignore_missing"),
        base::Field("FailOnError", &truncateConfig::fail_on_error).Config("fail_on_error"),
    };
  }
};

// Whether text is longer than max: the first max bytes.
bool truncateBytes(std::string_view text, std::int64_t max, std::string& out) {
  if (static_cast<std::uint64_t>(max) >= text.size()) return false;
  out.assign(text.substr(0, static_cast<std::size_t>(max)));
  return true;
}

// Whether text has more than max characters (an invalid byte counts as one):
// the first max characters, an invalid byte among them written as U+FFFD.
bool truncateCharacters(std::string_view text, std::int64_t max, std::string& out) {
  const auto limit = static_cast<std::uint64_t>(max);
  std::uint64_t count = 0;
  std::size_t cut = text.size();
  bool invalid = false;  // an invalid byte before the cut
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (count == limit) {
      cut = i;
      break;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = base::DecodeRune(text, i);
    invalid |= n == 0;
    i += n == 0 ? 1 : n;
  }
  if (cut == text.size()) return false;
  if (!invalid) {
    out.assign(text.substr(0, cut));
    return true;
  }
  out.clear();
  out.reserve(cut + 8);
  for (std::size_t i = 0; i < cut;) {
    const std::size_t n = base::DecodeRune(text, i);
    if (n == 0) {
      base::AppendRune(out, base::kReplacementChar);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return true;
}

class truncateFields final : public Processor {
 public:
  explicit truncateFields(truncateConfig cfg) : cfg_(std::move(cfg)) {}

  RunResult Run(drift::Event* event) override {
    edit::Journal journal(event, cfg_.fail_on_error);
    for (const std::string& key : cfg_.fields) {
      std::optional<base::Error> err = truncateSingleField(key, journal);
      if (!err) continue;
      logp::Debug("truncate_fields", "Failed to truncate fields: %s", *err);
      if (cfg_.fail_on_error) {
        journal.Rollback();
        return RunResult::Fail(event, *err);
      }
    }
    return RunResult::Ok(event);
  }

  std::string String() const override {
    std::string out = "truncate_fields=" + Join(cfg_.fields, ", ");
    if (cfg_.max_bytes > 0) return out + base::Sprintf("max_bytes=%d", cfg_.max_bytes);
    return out + base::Sprintf("max_characters=%d", cfg_.max_characters);
  }

 private:
  std::optional<base::Error> truncateSingleField(const std::string& key, edit::Journal& journal) const {
    auto v = journal.Event().GetValue(key);
    if (!v) {
      if (cfg_.ignore_missing && edit::IsKeyNotFound(v.error())) return std::nullopt;
      return base::Error(base::Sprintf("could not fetch value for key: %s", key), v.error());
    }
    auto text = v->IfString();
    if (text == nullptr) return base::Errorf("value cannot be truncated: %v", *v);
    std::string cut;
    const bool truncated = cfg_.max_bytes > 0 ? truncateBytes(*text, cfg_.max_bytes, cut)
                                              : truncateCharacters(*text, cfg_.max_characters, cut);
    // An untouched value would be put back as it is.
    if (!truncated) return std::nullopt;
    if (auto st = journal.Put(key, base::Value(std::move(cut))); !st) {
      return base::Errorf("could not add truncated string value for key: %s, Error: %v", key, st.error());
    }
    (void)journal.AddTag("log.flags", "truncated");
    return std::nullopt;
  }

  truncateConfig cfg_;
};

}  // namespace

base::Result<ProcessorPtr> NewTruncateFields(const common::Config& section) {
  truncateConfig cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("fail to unpack the truncate_fields configuration", st.error()));
  }
  return std::make_shared<truncateFields>(std::move(cfg));
}

}  // namespace keelson::processors::actions
