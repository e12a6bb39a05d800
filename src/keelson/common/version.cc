/*
 * Parses version texts and orders the results. NewVersion cuts off the meta at the first dash and
 * reads three integers from the rest; MustNewVersion and UnmarshalJSON both go through it, so they
 * accept the same texts.
 */
#include "keelson/common/version.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace keelson::common {

namespace {

// Keeps empty pieces, so "1..2" yields three, and empty text yields one. The views point into s,
// which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// from_chars does not take a plus sign, so one is removed here; a second sign after it is refused.
bool ParseInt(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

base::Result<Version> NewVersion(std::string_view text) {
  Version v;
  v.version_ = std::string(text);
  std::string_view numeric = text;
  if (text.find('-') != std::string_view::npos) {
    const auto parts = Split(text, '-');
    numeric = parts[0];
    // Only the piece up to the next dash is kept: "1.2.3-rc1-x" has meta "rc1", while String still
    // returns the full text.
    v.Meta = std::string(parts[1]);
  }
  const auto nums = Split(numeric, '.');
  if (nums.size() != 3) return base::Unexpected(base::Errorf("Passed version is not semver: %s", numeric));
  static constexpr const char* kNames[] = {"major", "minor", "bugfix"};
  std::int64_t* fields[] = {&v.Major, &v.Minor, &v.Bugfix};
  for (int i = 0; i < 3; ++i) {
    if (!ParseInt(nums[i], *fields[i])) {
      return base::Unexpected(base::Errorf("Could not convert %s to integer: %s", kNames[i], nums[i]));
    }
  }
  return v;
}

Version MustNewVersion(std::string_view text) {
  auto v = NewVersion(text);
  if (!v) base::Panic(v.error().Text());
  return std::move(*v);
}

bool Version::LessThan(const Version& other) const {
  if (Major != other.Major) return Major < other.Major;
  if (Minor != other.Minor) return Minor < other.Minor;
  return Bugfix < other.Bugfix;
}

bool Version::LessThanOrEqual(bool withMeta, const Version& other) const {
  // Identical texts are equal at once, including any part that Meta leaves out.
  if (withMeta && version_ == other.version_) return true;
  if (Major != other.Major) return Major < other.Major;
  if (Minor != other.Minor) return Minor < other.Minor;
  if (Bugfix != other.Bugfix) return Bugfix < other.Bugfix;
  if (!withMeta) return true;
  // From here the numbers are equal. Without meta this version is the greater one, unless the
  // other has none either.
  if (Meta.empty()) return other.Meta.empty();
  if (other.Meta.empty()) return true;
  // Bytes, not numbers, decide: "rc10" comes before "rc9".
  return Meta <= other.Meta;
}

base::Status Version::UnmarshalJSON(std::string_view data) {
  // The false turns exceptions off; bad input gives a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) return base::Unexpected(base::Errorf("invalid JSON text %s", base::Quote(data)));
  if (!j.is_string()) return base::Unexpected(base::Errorf("cannot read a version from the JSON value %s", data));
  auto v = NewVersion(j.get<std::string>());
  // Returning before the assignment leaves this version as it was when the text does not parse.
  if (!v) return base::Unexpected(std::move(v.error()));
  *this = std::move(*v);
  return {};
}

}  // namespace keelson::common
