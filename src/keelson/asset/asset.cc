#include "keelson/asset/asset.h"

#include <map>
#include <mutex>
#include <tuple>

namespace keelson::asset {

namespace {

struct Registry {
  std::mutex mu;
  // (agent name, priority, name) -> text
  std::map<std::tuple<std::string, int, std::string>, std::string, std::less<>> texts;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

}  // namespace

void SetFields(std::string_view agent_name, std::string_view name, int priority, std::string text) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.texts[{std::string(agent_name), priority, std::string(name)}] = std::move(text);
}

base::Result<std::string> GetFields(std::string_view agent_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::string out;
  for (const auto& [key, text] : r.texts) {
    if (std::get<0>(key) != agent_name) continue;
    out += text;
    if (!text.empty() && text.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace keelson::asset
