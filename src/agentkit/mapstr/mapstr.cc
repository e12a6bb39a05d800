/*
 * Merges, lists and renders nested maps by recursing through their entries. Both log renderings go
 * through maskedClone, so the caller's map keeps its real values. A merge may store a nested map
 * of the source by handle, after which both sides share it.
 */
#include "agentkit/mapstr/mapstr.h"

#include "agentkit/config/config.h"

namespace agentkit::mapstr {

const base::Error& ErrKeyNotFound() { return keelson::common::ErrKeyNotFound(); }

namespace {

void deepUpdateMap(base::ValueMap& into, const base::ValueMap& from, bool overwrite) {
  for (const auto& [k, v] : from) {
    auto it = into.find(k);
    if (v.IsMap()) {
      // Two handles to the same map are not merged, as that would walk a map while writing to it.
      // Otherwise {a: {b: 2}} merged with {a: {b: 1, d: 4}} without overwrite gives {a: {b: 2, d:
      // 4}}.
      if (it != into.end() && it->second.IsMap() && it->second.MapHandle() != v.MapHandle()) {
        deepUpdateMap(it->second.AsMap(), v.AsMap(), overwrite);
      } else {
        into.insert_or_assign(k, v);
      }
    } else if (overwrite || it == into.end()) {
      into.insert_or_assign(k, v);
    }
  }
}

void flattenKeys(const base::ValueMap& m, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : m) {
    std::string path = prefix.empty() ? std::string(k) : prefix + "." + k;
    if (const base::ValueMap* inner = v.IfMap()) flattenKeys(*inner, path, out);
    out.push_back(std::move(path));
  }
}

void marshal(keelson::common::ObjectEncoder& enc, const base::ValueMap& m) {
  for (const auto& [k, v] : m) {
    if (const base::ValueMap* inner = v.IfMap()) {
      enc.OpenObject(k);
      marshal(enc, *inner);
      enc.CloseObject();
    } else {
      // Lists go to the encoder whole, including any maps inside them.
      enc.AddAny(k, v);
    }
  }
}

// The mask works in place, hence the clone.
base::Value maskedClone(const M& m) {
  base::Value v = m.Clone().AsValue();
  config::ApplyLoggingMask(v);
  return v;
}

}  // namespace

void M::DeepUpdateNoOverwrite(const MapStr& other) {
  if (other.Empty()) return;
  deepUpdateMap(Map(), other.Map(), false);
}

std::vector<std::string> M::FlattenKeys() const {
  std::vector<std::string> out;
  if (!IsNull()) flattenKeys(Map(), "", out);
  return out;
}

base::Status M::MarshalLogObject(keelson::common::ObjectEncoder& enc) const {
  if (Empty()) return {};
  // ValueMap keeps its keys in byte order already.
  const base::Value masked = maskedClone(*this);
  marshal(enc, masked.AsMap());
  return {};
}

std::string M::MaskedString() const {
  if (IsNull()) return MapStr::String();
  return MapStr(maskedClone(*this).MapHandle()).String();
}

}  // namespace agentkit::mapstr
