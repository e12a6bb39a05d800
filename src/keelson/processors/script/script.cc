/*
 * Picks the script language from the section's lang and hands the whole section to that language's
 * constructor, so lang is read here and the other settings there. Register wires up the JavaScript
 * built-ins and the modules a script can require, then files New under "script" in the processor
 * registry.
 */
#include "keelson/processors/script/script.h"

#include <cctype>
#include <mutex>
#include <string>
#include <tuple>

#include "base/record.h"
#include "keelson/processors/script/console/console.h"
#include "keelson/processors/script/javascript/javascript.h"
#include "keelson/processors/script/path/path.h"
#include "keelson/processors/script/processor/processor.h"

namespace keelson::processors::script {

namespace {

struct Settings {
  std::string Lang;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Lang", &Settings::Lang).Config("lang").Validate("required")};
  }
};

}  // namespace

base::Result<ProcessorPtr> New(const common::Config& section) {
  Settings s;
  if (auto st = section.Unpack(&s); !st) return base::Unexpected(st.error());
  std::string lang = s.Lang;
  // The cast to unsigned char keeps tolower defined for bytes above 127; JS becomes js before the
  // comparison.
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lang == "javascript" || lang == "js") return javascript::New(section);
  return base::Unexpected("script type must be declared (e.g. type: javascript)");
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    javascript::RegisterBuiltins();
    javascript::RegisterModule("console", &console::Require);
    javascript::RegisterModule("path", &path::Require);
    processor::Register();
    RegisterPlugin("script", &New);
  });
}

}  // namespace keelson::processors::script
