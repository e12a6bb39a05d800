#pragma once

// Version: "major.minor.bugfix" with an optional "-meta" suffix, ordered by
// its numbers (and, where asked, its meta text).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keelson::common {

class Version {
 public:
  Version() = default;

  // Invalid (empty) for a default-constructed version.
  bool IsValid() const { return !version_.empty(); }
  bool IsMajor(std::int64_t major) const { return Major == major; }
  // By the numbers only; meta plays no part.
  bool LessThan(const Version& other) const;
  // With withMeta, equal numbers are ordered by meta: a version without meta
  // is greater than one with it, two metas compare by bytes.
  bool LessThanOrEqual(bool withMeta, const Version& other) const;
  // The text as given.
  const std::string& String() const { return version_; }
  // A JSON string holding a version text.
  base::Status UnmarshalJSON(std::string_view data);

  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Bugfix = 0;
  std::string Meta;

 private:
  friend base::Result<Version> NewVersion(std::string_view text);
  std::string version_;
};

base::Result<Version> NewVersion(std::string_view text);
// For built-in constants: a text that does not parse is a programming error.
Version MustNewVersion(std::string_view text);

}  // namespace keelson::common
