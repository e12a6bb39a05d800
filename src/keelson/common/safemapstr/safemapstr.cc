#include "keelson/common/safemapstr/safemapstr.h"

#include <algorithm>
#include <string>

namespace keelson::common::safemapstr {

namespace {

// The maps from m down to the one Put stores in, m counted: a map at the
// whole key takes the value one level down, under "value".
int landingDepth(const base::ValueMap* m, std::string_view key) {
  for (int depth = 1;; ++depth) {
    if (auto it = m->find(key); it != m->end()) return it->second.IsMap() ? depth + 1 : depth;
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return depth;
    auto it = m->find(key.substr(0, dot));
    key = key.substr(dot + 1);
    if (it == m->end() || !it->second.IsMap()) {
      return depth + 1 + static_cast<int>(std::count(key.begin(), key.end(), '.'));
    }
    m = it->second.IfMap();
  }
}

}  // namespace

base::Status Put(MapStr& m, std::string_view key, base::Value value, int depth) {
  if (auto st = base::CheckStorable(value, key, depth + landingDepth(&std::as_const(m).Map(), key)); !st) return st;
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
      base::Value old = std::move(it->second);
      it->second = base::Value(base::ValueMap{{"value", std::move(old)}});
    }
    cur = it->second.IfMap();
    key = key.substr(dot + 1);
  }
}

}  // namespace keelson::common::safemapstr
