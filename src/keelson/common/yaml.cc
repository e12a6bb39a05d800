#include "keelson/common/config.h"

namespace keelson::common {

base::Result<Config> NewConfigWithYAML(std::string_view yaml, std::string_view source) {
  (void)yaml;
  (void)source;
  return base::Unexpected(base::Error("YAML front end not built"));
}

namespace detail {
base::Result<Config> ConfigFromYAML(std::string_view text) {
  (void)text;
  return base::Unexpected(base::Error("YAML front end not built"));
}
}  // namespace detail

}  // namespace keelson::common
