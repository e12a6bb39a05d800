// extract_field: one part of a split text.

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/record.h"
#include "base/utf8.h"
#include "keelson/processors/actions/actions.h"

namespace keelson::processors::actions {

namespace {

struct extractFieldConfig {
  std::string field;
  std::string separator;
  std::int64_t index = 0;
  std::string target;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Field", &extractFieldConfig::field).Config("field"),
                      base::Field("Separator", &extractFieldConfig::separator).Config("separator"),
                      base::Field("Index", &extractFieldConfig::index).Config("index"),
                      base::Field("Target", &extractFieldConfig::target).Config("target")};
  }
};

class extractField final : public Processor {
 public:
  explicit extractField(extractFieldConfig cfg) : cfg_(std::move(cfg)) {}

  RunResult Run(drift::Event* event) override {
    auto v = event->GetValue(cfg_.field);
    if (!v) return RunResult::Fail(event, base::Errorf("error getting field '%s' from event", cfg_.field));
    auto text = v->IfString();
    if (text == nullptr) return RunResult::Fail(event, base::Errorf("could not get a string from field '%s'", cfg_.field));
    std::string_view part;
    if (!nth(*text, part)) return RunResult::Fail(event, base::Errorf("index is out of range for field '%s'", cfg_.field));
    if (auto put = event->PutValue(cfg_.target, base::Value(part)); !put) return RunResult::Fail(event, put.error());
    return RunResult::Ok(event);
  }
  std::string String() const override { return "extract_field=" + cfg_.target; }

 private:
  // The part at index among the non-empty parts; an empty separator splits
  // into single characters.
  bool nth(std::string_view text, std::string_view& out) const {
    if (cfg_.index < 0) return false;
    std::int64_t seen = 0;
    const std::string_view sep = cfg_.separator;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t n;
      std::size_t next;
      if (sep.empty()) {
        const std::size_t r = base::DecodeRune(text, i);
        n = r == 0 ? 1 : r;
        next = i + n;
      } else {
        const std::size_t at = text.find(sep, i);
        n = (at == std::string_view::npos ? text.size() : at) - i;
        next = at == std::string_view::npos ? text.size() : at + sep.size();
      }
      if (n > 0) {
        if (seen == cfg_.index) {
          out = text.substr(i, n);
          return true;
        }
        ++seen;
      }
      i = next;
    }
    return false;
  }

  extractFieldConfig cfg_;
};

}  // namespace

base::Result<ProcessorPtr> NewExtractField(const common::Config& section) {
  extractFieldConfig cfg;
  if (auto st = section.Unpack(&cfg); !st) {
    return base::Unexpected(base::Error("fail to unpack the extract_field configuration", st.error()));
  }
  const auto& readOnly = MandatoryExportedFields();
  if (std::find(readOnly.begin(), readOnly.end(), cfg.target) != readOnly.end()) {
    return base::Unexpected(base::Errorf("%s is a read only field, cannot override", cfg.target));
  }
  return std::make_shared<extractField>(std::move(cfg));
}

}  // namespace keelson::processors::actions
