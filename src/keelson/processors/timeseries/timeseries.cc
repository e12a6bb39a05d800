#include "keelson/processors/timeseries/timeseries.h"

#include <cstdint>
#include <set>
#include <string>

#include "base/format.h"

namespace keelson::processors::timeseries {

namespace {

class processor final : public Processor {
 public:
  processor(std::set<std::string, std::less<>> dims, std::set<std::string, std::less<>> prefixes)
      : dims_(std::move(dims)), prefixes_(std::move(prefixes)) {}

  RunResult Run(drift::Event* event) override {
    if (!event->time_series) return RunResult::Ok(event);
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a over key=value pairs in key order
    auto mix = [&h](std::string_view s) {
      for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
      }
    };
    if (!event->fields.IsNull()) {
      for (const auto& [key, value] : event->fields.Flatten()) {
        if (!isDimension(key)) continue;
        mix(key);
        mix("=");
        mix(base::Sprintf("%v", value));
        mix(";");
      }
    } else {
      event->fields = common::MapStr();
    }
    (void)event->fields.Put("timeseries.instance", base::Value(h));
    return RunResult::Ok(event);
  }
  std::string String() const override { return "timeseries"; }

 private:
  bool isDimension(std::string_view key) const {
    if (dims_.contains(key)) return true;
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
      if (prefixes_.contains(key.substr(0, dot))) return true;
    }
    return false;
  }

  std::set<std::string, std::less<>> dims_;
  std::set<std::string, std::less<>> prefixes_;
};

void collect(const mapping::Fields& fields, const std::string& prefix, std::set<std::string, std::less<>>& dims,
             std::set<std::string, std::less<>>& prefixes) {
  for (const mapping::Field& f : fields) {
    const std::string name = prefix.empty() ? f.Name : prefix + "." + f.Name;
    if (f.Type == "object") prefixes.insert(name);
    if (f.Dimension.value_or(f.Type == "keyword")) dims.insert(name);
    collect(f.Fields, name, dims, prefixes);
  }
}

}  // namespace

ProcessorPtr NewTimeSeriesProcessor(const mapping::Fields& fields) {
  std::set<std::string, std::less<>> dims, prefixes;
  collect(fields, "", dims, prefixes);
  return std::make_shared<processor>(std::move(dims), std::move(prefixes));
}

}  // namespace keelson::processors::timeseries
