/*
 * Keeps the process-wide registry of dictionaries in two tables: one from map ID to mapping, the
 * other from pipeline to the IDs it registered. RegisterMap fills both and UnRegister uses the
 * second to clear the first, so the two must change together under map_lock. GetMapValue needs
 * just the ID and does not check which pipeline asks.
 */
#include "dsl/resource/resource.h"

#include <map>
#include <mutex>

#include "base/unicase.h"
#include "keelson/common/util.h"

namespace dsl::resource {

namespace {

struct MapIndex {
  std::string id;
  std::shared_ptr<const ast::PlainMap> mapping;
};

enum class Source { kMap };

struct Resource {
  std::string pipeline_id;
  std::string resource_id;
  Source source = Source::kMap;
};

// map_lock guards both tables and the random source. The transparent comparator std::less<> lets a
// string_view be looked up without building a std::string.
struct Registry {
  std::mutex map_lock;
  std::map<std::string, MapIndex, std::less<>> map_indexes;
  std::map<std::string, std::vector<Resource>, std::less<>> id_resource_map;
  RandomSource random;
};

// Allocated once and not deleted, so the registry stays usable while other static objects are
// destroyed at exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Reads 16 bytes, so the caller checks the size first. The dash goes in before bytes 4, 6, 8 and
// 10; two digits per byte give the groups 8-4-4-4-12, 36 characters in all.
std::string formatID(const std::vector<std::uint8_t>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

// The mapping with the lower-cased twins of its text keys.
std::shared_ptr<const ast::PlainMap> withTwins(const ast::PlainMap& mapping) {
  auto out = std::make_shared<ast::PlainMap>(mapping.entries());
  // Entries iterate in byte order, so the first variant of a twin is the
  // first one met; a key present in lower case is never replaced.
  for (const auto& [key, value] : mapping.entries()) {
    auto text = key.IfString();
    if (!text) continue;
    std::string lower = base::UnicodeLower(*text);
    // The search runs on the copy, which already holds all original keys, so a lower-case key
    // blocks a twin even when it comes later in the order. With "POST" and "Post", "POST" adds
    // "post" and "Post" then finds it taken.
    if (lower == *text || out->FindText(lower)) continue;
    out->Set(base::Value(std::move(lower)), value);
  }
  return out;
}

}  // namespace

void SetRandomSource(RandomSource source) {
  Registry& r = registry();
  std::lock_guard lock(r.map_lock);
  r.random = std::move(source);
}

base::Result<std::string> RegisterMap(std::string_view pipeline_id, const ast::PlainMap& mapping) {
  // The copying and lower-casing happen before the lock is taken, so a large dictionary does not
  // hold up lookups.
  auto twins = withTwins(mapping);
  Registry& r = registry();
  std::lock_guard lock(r.map_lock);
  // The source runs with map_lock held and must not call back into this registry, or it would
  // deadlock. Both failure checks come before either table is touched.
  auto bytes = r.random ? r.random(16) : keelson::common::RandomBytes(16);
  if (!bytes) return base::Unexpected(std::move(bytes.error()));
  if (bytes->size() < 16) return base::Unexpected("random source gave too few bytes");
  std::string id = formatID(*bytes);
  r.map_indexes.insert_or_assign(id, MapIndex{id, std::move(twins)});
  auto it = r.id_resource_map.find(pipeline_id);
  if (it == r.id_resource_map.end()) it = r.id_resource_map.emplace(std::string(pipeline_id), std::vector<Resource>{}).first;
  it->second.push_back(Resource{std::string(pipeline_id), id, Source::kMap});
  return id;
}

void UnRegister(std::string_view pipeline_id) {
  Registry& r = registry();
  std::lock_guard lock(r.map_lock);
  auto it = r.id_resource_map.find(pipeline_id);
  if (it == r.id_resource_map.end()) return;
  for (const Resource& res : it->second) {
    if (res.source == Source::kMap) {
      // An ID can be listed twice if the random source repeats itself, so an entry that is already
      // gone is passed over.
      if (auto m = r.map_indexes.find(res.resource_id); m != r.map_indexes.end()) r.map_indexes.erase(m);
    }
  }
  r.id_resource_map.erase(it);
}

std::optional<base::Value> GetMapValue(std::string_view id, std::string_view key) {
  Registry& r = registry();
  std::lock_guard lock(r.map_lock);
  auto it = r.map_indexes.find(id);
  if (it == r.map_indexes.end()) return std::nullopt;
  const base::Value* v = it->second.mapping->FindText(key);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<std::string> Registered(std::string_view pipeline_id) {
  Registry& r = registry();
  std::lock_guard lock(r.map_lock);
  std::vector<std::string> out;
  auto it = r.id_resource_map.find(pipeline_id);
  if (it == r.id_resource_map.end()) return out;
  for (const Resource& res : it->second) out.push_back(res.resource_id);
  return out;
}

}  // namespace dsl::resource
