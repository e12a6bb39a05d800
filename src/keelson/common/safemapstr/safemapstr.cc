/*
 * Walks a dotted key down nested maps, creating missing levels on the way. At each level the whole
 * remaining key is tried before it is split at its first dot, so an existing literal "a.b" wins
 * over a path through "a".
 */
#include "keelson/common/safemapstr/safemapstr.h"

#include <string>

namespace keelson::common::safemapstr {

base::Status Put(MapStr& m, std::string_view key, base::Value value, int depth) {
  // Must come before the loop, which creates maps as it goes and could not undo them on a refusal.
  if (auto st = base::CheckStorable(value, key, depth + LandingDepth(&std::as_const(m).Map(), key, true)); !st) return st;
  base::ValueMap* cur = &m.Map();
  for (;;) {
    if (auto it = cur->find(key); it != cur->end()) {
      if (base::ValueMap* inner = it->second.IfMap()) {
        (*inner)["value"] = std::move(value);
      } else {
        it->second = std::move(value);
      }
      return {};
    }
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) {
      cur->emplace(std::string(key), std::move(value));
      return {};
    }
    const std::string_view head = key.substr(0, dot);
    auto it = cur->find(head);
    if (it == cur->end()) {
      it = cur->emplace(std::string(head), base::Value::Map()).first;
    } else if (!it->second.IfMap()) {
      // With io = 5 and the key io.k8s, the 5 moves under "value" of a new map, which k8s then
      // joins.
      base::Value old = std::move(it->second);
      it->second = base::Value(base::ValueMap{{"value", std::move(old)}});
    }
    cur = it->second.IfMap();
    key = key.substr(dot + 1);
  }
}

}  // namespace keelson::common::safemapstr
