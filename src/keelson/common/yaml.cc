/*
 * Parses YAML text into a Config through the vine library, with ConfigOpts as the shared options
 * and the parser's error handed back unchanged.
 */
#include "keelson/common/config.h"
#include "vine/yaml/yaml.h"

namespace keelson::common {

base::Result<Config> NewConfigWithYAML(std::string_view yaml, std::string_view source) {
  vine::OptionList opts{vine::MetaData(vine::Meta{std::string(source)})};
  const auto& fw = ConfigOpts();
  opts.insert(opts.end(), fw.begin(), fw.end());
  auto c = vine::yaml::NewConfig(yaml, opts);
  if (!c) return base::Unexpected(c.error());
  return Config(*c);
}

namespace detail {
// Takes the same path as NewConfigWithYAML but attaches no source name to the result's options.
base::Result<Config> ConfigFromYAML(std::string_view text) {
  auto c = vine::yaml::NewConfig(text, ConfigOpts());
  if (!c) return base::Unexpected(c.error());
  return Config(*c);
}
}  // namespace detail

}  // namespace keelson::common
