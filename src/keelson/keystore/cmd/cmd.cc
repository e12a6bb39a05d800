/*
 * Turns command arguments and the operator's answers into calls on a Keystore. Create and Add ask
 * before they replace something, unless force is set. Add and Remove change the secrets in memory
 * and then call Save, so a change counts only once Save has succeeded. Failures come back in the
 * returned status, ordinary messages go to t.Out() and the pass phrase warning goes to t.Err().
 */
#include "keelson/keystore/cmd/cmd.h"

#include <cctype>

#include "base/format.h"

namespace keelson::keystore::cmd {
namespace {

// "  K " becomes "K", and text of blanks alone becomes empty. The casts matter because
// std::isspace is undefined for negative char values.
std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Said on the console too: the log may not be where the operator looks.
void WarnIfOpen(Keystore& ks, common::terminal::Terminal& t) {
  // EmptyPassword is not part of the Keystore interface, so another implementation gives null here
  // and no warning.
  const auto* f = dynamic_cast<const FileKeystore*>(&ks);
  if (f != nullptr && f->EmptyPassword()) {
    t.Err() << "WARNING: the keystore has no pass phrase (keystore.password): anyone who has the file can read "
               "its secrets.\n";
  }
}

}  // namespace

base::Status Create(Keystore& ks, bool force, std::string_view program, common::terminal::Terminal& t) {
  if (!ks.IsPersisted() || force) {
    if (auto st = ks.Create(true); !st) return base::Unexpected(base::Sprintf("Error creating the keystore: %s", st.error()));
  } else {
    auto yes = t.PromptYesNo("A keystore already exists, Overwrite?", false);
    if (!yes) return base::Unexpected(yes.error());
    // Declining is a success: the existing keystore stays as it was.
    if (!*yes) {
      t.Out() << "Exiting without creating keystore.\n";
      return {};
    }
    if (auto st = ks.Create(true); !st) return base::Unexpected(base::Sprintf("error creating the keystore: %s", st.error()));
  }
  WarnIfOpen(ks, t);
  t.Out() << base::Sprintf("Created %s keystore\n", program);
  return {};
}

base::Status Add(Keystore& ks, std::span<const std::string> args, bool from_stdin, bool force,
                 common::terminal::Terminal& t) {
  if (args.empty()) return base::Unexpected("failed to create the secret: no key provided");
  if (args.size() > 1) {
    return base::Unexpected(base::Sprintf(
        "could not create secret for: %s, you can only provide one key per invocation",
        std::vector<std::string>(args.begin(), args.end())));
  }
  if (!ks.IsPersisted()) {
    bool create = force;
    if (!create) {
      auto yes = t.PromptYesNo("The keystore does not exist. Do you want to create it?", false);
      if (!yes) return base::Unexpected(yes.error());
      create = *yes;
    }
    // Declining is an error here, unlike the overwrite question below, because there is no
    // keystore to take the key.
    if (!create) return base::Unexpected("exiting without creating keystore");
    // This writes an empty keystore file at once; it stays behind if reading the value fails
    // later.
    if (auto st = ks.Create(true); !st) {
      return base::Unexpected(base::Sprintf("could not create keystore, error: %s", st.error()));
    }
    t.Out() << "Created keystore\n";
  }
  const std::string key = TrimSpace(args[0]);
  if (ks.Retrieve(key) && !force) {
    // Standard input carries the secret itself, so it cannot also answer a question; only force
    // replaces a key here.
    if (from_stdin) {
      return base::Unexpected(
          base::Sprintf("the settings %s already exist in the keystore use `--force` to replace it", key));
    }
    auto yes = t.PromptYesNo(base::Sprintf("Setting %s already exists, Overwrite?", key), false);
    if (!yes) return base::Unexpected(yes.error());
    if (!*yes) {
      t.Out() << "Exiting without modifying keystore.\n";
      return {};
    }
  }
  std::string value;
  if (from_stdin) {
    // Takes the input up to its end and trims nothing: "secret\n" is stored with its line break.
    auto all = t.ReadAll();
    if (!all) return base::Unexpected("could not read input from stdin");
    value = std::move(*all);
  } else {
    t.Out() << base::Sprintf("Enter value for %s: ", key) << std::flush;
    auto line = t.ReadPassword();
    // Ends the prompt's line before the error check, so a failure message also starts on a line of
    // its own.
    t.Out() << "\n";
    if (!line) return base::Unexpected(base::Sprintf("could not read value from the input, error: %s", line.error()));
    value = std::move(*line);
  }
  if (auto st = ks.Store(key, std::move(value)); !st) {
    return base::Unexpected(base::Sprintf("could not add the key in the keystore, error: %s", st.error()));
  }
  // Store changed only the memory; this call writes the file.
  if (auto st = ks.Save(); !st) return base::Unexpected(base::Sprintf("fail to save the keystore: %s", st.error()));
  WarnIfOpen(ks, t);
  t.Out() << "Successfully updated the keystore\n";
  return {};
}

base::Status Remove(Keystore& ks, std::span<const std::string> args, common::terminal::Terminal& t) {
  if (args.empty()) return base::Unexpected("you must supply at least one key to remove");
  if (!ks.IsPersisted()) {
    return base::Unexpected("the keystore doesn't exist. Use the 'create' command to create one");
  }
  // Each key is saved before the next is looked up. With "a", "missing", "b" the call fails at
  // "missing": "a" is already gone from the file and "b" is untouched.
  for (const auto& arg : args) {
    const std::string key = TrimSpace(arg);
    // FileKeystore's Delete also succeeds for an absent key, so this lookup is what reports an
    // unknown one.
    if (!ks.Retrieve(key)) return base::Unexpected(base::Sprintf("could not find key '%v' in the keystore", key));
    (void)ks.Delete(key);
    if (auto st = ks.Save(); !st) {
      return base::Unexpected(
          base::Sprintf("could not update the keystore with the changes, key: %s, error: %v", key, st.error()));
    }
    WarnIfOpen(ks, t);
    t.Out() << base::Sprintf("successfully removed key: %s\n", key);
  }
  return {};
}

base::Status List(Keystore& ks, common::terminal::Terminal& t) {
  // A keystore without a file yields no keys, so nothing is printed and the command succeeds.
  auto keys = ks.List();
  if (!keys) return base::Unexpected(base::Sprintf("could not read values from the keystore, error: %s", keys.error()));
  for (const auto& k : *keys) t.Out() << k << "\n";
  return {};
}

}  // namespace keelson::keystore::cmd
