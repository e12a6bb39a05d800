#pragma once

// What the module, fileset and fields generators share: directories made
// 0750 with their parents, template files copied or appended 0644 with
// "{name}" placeholders replaced. Paths are joined with "/" and cleaned.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marram::generator {

using Replacements = std::map<std::string, std::string>;

// The parts joined with "/", with doubled separators, "." and ".." resolved.
std::string JoinClean(std::initializer_list<std::string_view> parts);

// False only when the system says the path does not exist.
bool DirExists(const std::string& dir);
// base/name for each name, in order, 0750 with missing parents.
base::Status CreateDirectories(const std::string& base, const std::vector<std::string>& names);
// The template with every "{key}" replaced by its value.
base::Result<std::string> ReadTemplate(const std::string& path, const Replacements& replace);
// src/t into dest/t for each t, in order; dest's directories must exist.
base::Status CopyTemplates(const std::string& src, const std::string& dest, const std::vector<std::string>& templates,
                           const Replacements& replace);
// The rendered template appended to dest, which must exist.
base::Status AppendTemplate(const std::string& path, const std::string& dest, const Replacements& replace);
// modules/module/<module>/<fileset>/config/config.yml becomes <fileset>.yml.
base::Status RenameConfigYml(const std::string& modules, const std::string& module, const std::string& fileset);

// Writes data to path (created or truncated, mode 0644 within the umask).
base::Status WriteFile(const std::string& path, std::string_view data);

}  // namespace marram::generator
