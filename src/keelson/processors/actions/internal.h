#pragma once

// Pieces the processors of this package share; not for other packages.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/config.h"
#include "keelson/processors/processors.h"

namespace keelson::processors::actions {

// One from/to pair of dotted keys.
struct FromTo {
  std::string from;
  std::string to;
  static constexpr auto Fields() {
    return std::tuple{base::Field("From", &FromTo::from).Config("from"), base::Field("To", &FromTo::to).Config("to")};
  }
};

// "{From:a To:b}", and "[{From:a To:b} {From:c To:d}]".
std::string FormatFromTo(const FromTo& p);
std::string FormatFromTo(const std::vector<FromTo>& pairs);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The registered constructors that have no bare caller outside.
base::Result<ProcessorPtr> CreateAddLabels(const common::Config& section);
base::Result<ProcessorPtr> CreateAddTags(const common::Config& section);
base::Result<ProcessorPtr> NewDropEvent(const common::Config& section);
base::Result<ProcessorPtr> NewDropFields(const common::Config& section);
base::Result<ProcessorPtr> NewIncludeFields(const common::Config& section);
base::Result<ProcessorPtr> NewDecompressGzipFields(const common::Config& section);

}  // namespace keelson::processors::actions
