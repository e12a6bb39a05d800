#pragma once

// M: agentkit's map type. It is the framework's MapStr (the same shared
// ValueMap handle, the same dotted-key rules, so an event's fields are read
// as an M without copying) plus the no-overwrite merge, the list of dotted
// key paths, and log renderings that mask credentials.

#include <string>
#include <vector>

#include "base/format.h"
#include "keelson/common/mapstr.h"

namespace agentkit::mapstr {

// "key not found", the framework's own look-up failure.
const base::Error& ErrKeyNotFound();

class M : public keelson::common::MapStr {
 public:
  using MapStr::MapStr;
  // Shares m's entries.
  M(MapStr m) : MapStr(std::move(m)) {}

  M Clone() const { return M(MapStr::Clone()); }
  M Flatten() const { return M(MapStr::Flatten()); }

  // Recursive merge that keeps existing non-map values; a map of other still
  // replaces a non-map value here (by its own handle).
  void DeepUpdateNoOverwrite(const MapStr& other);

  // Every dotted key path: for each entry the paths inside its map value
  // first, then the entry's own; {a: {b: 1}} gives a.b, then a.
  std::vector<std::string> FlattenKeys() const;

  // The masked log form (agentkit::config::ApplyLoggingMask on a clone),
  // keys in byte order, nested maps as nested objects. The map itself stays
  // as it is.
  base::Status MarshalLogObject(keelson::common::ObjectEncoder& enc) const;

  // Compact JSON of a masked clone: what %v and every other verb print.
  std::string MaskedString() const;
};

}  // namespace agentkit::mapstr

template <>
struct base::Formatter<agentkit::mapstr::M> {
  static void Format(std::string& out, const FormatSpec&, const agentkit::mapstr::M& m) { out += m.MaskedString(); }
  static std::string TypeName(const agentkit::mapstr::M&) { return "mapstr.M"; }
};
