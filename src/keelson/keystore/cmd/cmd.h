#pragma once

// What the `keystore create/add/remove/list` commands do with an opened
// keystore; the command tree only opens the keystore and maps the returned
// error to the exit status.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/terminal/terminal.h"
#include "keelson/keystore/keystore.h"

namespace keelson::keystore::cmd {

struct KeystoreCommand {
  std::string_view name;
  std::string_view short_help;
};
inline constexpr KeystoreCommand kKeystore{"keystore", "Manage secrets keystore"};
inline constexpr KeystoreCommand kCreate{"create", "Create keystore"};
inline constexpr KeystoreCommand kAdd{"add", "Add secret"};
inline constexpr KeystoreCommand kRemove{"remove", "Remove secret"};
inline constexpr KeystoreCommand kList{"list", "List keystore"};
inline constexpr std::string_view kForceCreateUsage = "override the existing keystore";
inline constexpr std::string_view kStdinUsage = "Use the stdin as the source of the secret";
inline constexpr std::string_view kForceAddUsage = "Override the existing key";

base::Status Create(Keystore& ks, bool force, std::string_view program, common::terminal::Terminal& t);
base::Status Add(Keystore& ks, std::span<const std::string> args, bool from_stdin, bool force,
                 common::terminal::Terminal& t);
base::Status Remove(Keystore& ks, std::span<const std::string> args, common::terminal::Terminal& t);
base::Status List(Keystore& ks, common::terminal::Terminal& t);

}  // namespace keelson::keystore::cmd
