#pragma once

// Event codecs: how outputs that write one document per event turn the
// event into bytes, chosen by the output's "codec" sub-section.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/time.h"
#include "keelson/drift/event.h"
#include "keelson/drift/info.h"
#include "shapewire/nativetype/fold.h"

namespace keelson::outputs::codec {

// One encoder belongs to one output client; it is not used by two threads
// at once.
class Codec {
 public:
  virtual ~Codec() = default;
  // The bytes of the event; valid until the next Encode on this codec.
  virtual base::Result<std::string_view> Encode(std::string_view index, const drift::Event& event) = 0;
};

// settings is none when the codec names no settings.
using Factory =
    std::function<base::Result<std::shared_ptr<Codec>>(const drift::Info& info, const common::Config& settings)>;

// Adds a codec while the program starts; a used name is a programming error
// ("output codec '%v' already registered ").
void RegisterType(std::string_view name, Factory factory);

// The codec section of an output: at most one codec, named by its only key.
struct Config {
  common::ConfigNamespace Namespace;

  base::Status Unpack(const vine::ConfigPtr& tree) { return Namespace.Unpack(tree); }
};

// The codec the section names ("json" when none); "'%v' output codec is not
// available" for a name nobody registered.
base::Result<std::shared_ptr<Codec>> CreateEncoder(const Config& cfg, const drift::Info& info);

// How a plug-in offers a codec to the loader "keelson.output.codec".
struct codecPlugin {
  std::string name;
  Factory factory;
};

// Fold functions writing time stamps as "2006-01-02T15:04:05.000Z" in UTC,
// through a buffer the function keeps. Install both with Folders().
using TimestampFold = std::function<base::Status(const base::Timestamp*, shapewire::ExtVisitor&)>;
using TimeFold = std::function<base::Status(const common::Time*, shapewire::ExtVisitor&)>;
TimestampFold MakeTimestampEncoder();
TimeFold MakeBCTimestampEncoder();

// What one writer keeps for DocumentFields: the copy of the fields that
// leaves a stray out, and its reports.
struct StrayFields {
  base::ValueMap scratch;
  // Steady-clock nanoseconds of the last report; strays left out since.
  std::int64_t reported_at = std::numeric_limits<std::int64_t>::min();
  std::uint64_t left_out = 0;
};

// The fields a document writes beside the event's time under "@timestamp":
// the event's fields less a field of that very name, so that no document
// ever carries two "@timestamp" members (a strict reader refuses such a
// document). Every writer of the key routes it to the time or refuses it,
// so a field of that name is a fault somewhere: it is left out through a
// copy made in stray.scratch and reported as an error, at most once a minute
// per writer. Null when the event has no fields.
const base::ValueMap* WithoutTimestampField(const base::ValueMap& fields, StrayFields& stray);
inline const base::ValueMap* DocumentFields(const drift::Event& e, StrayFields& stray) {
  if (e.fields.IsNull()) return nullptr;
  const base::ValueMap& m = e.fields.Map();
  // Keys are in byte order: the walk ends at the first key that begins
  // after "@", mostly the first one; the few "@" keys are told by length.
  for (const auto& entry : m) {
    const std::string_view key = entry.first.view();
    if (key.empty() || key[0] < '@') continue;
    if (key[0] > '@') break;
    if (key.size() == 10 && key == "@timestamp") [[unlikely]] return WithoutTimestampField(m, stray);
  }
  return &m;
}

}  // namespace keelson::outputs::codec
