#pragma once

// What travels through the reader chain below a harvester: messages, the
// Reader operation every stage implements, and the error values with which
// stages tell their consumer to skip a line.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/streambuf/block.h"

namespace keelson::reader {

const base::Error& ErrLineUnparsable();  // "line is unparsable"
const base::Error& ErrLineFiltered();    // "line has been filtered"
const base::Error& ErrExecLineFilter();  // "execute line filter error"

// Whether stages record timeline stamps (the flag timeline.enabled).
std::atomic<bool>& EnableTimeline();

// One line, or one joined or decoded record. Copies share the content bytes
// and the maps. Fields and Meta are created on first write.
struct Message {
  base::Timestamp ts;
  // UTF-8 after decoding; may share storage with the buffers below.
  common::streambuf::View content;
  // Raw source bytes behind the message, terminators and dropped bytes
  // included: the consumer advances its read offset by exactly this much.
  std::int64_t bytes = 0;
  std::shared_ptr<base::ValueMap> fields;
  std::int64_t offset = 0;
  std::shared_ptr<base::ValueMap> meta;
  base::Value private_value;

  // Sets every key of f in Fields (values shared); absent f changes nothing.
  void AddFields(const std::shared_ptr<base::ValueMap>& f);
  // Appends the flags under the dotted key; no flags changes nothing.
  base::Status AddFlagsWithKey(std::string_view key, std::initializer_list<std::string_view> flags);
  // Records now under key in Meta's "timeline", when tracing is on.
  void AddTimeline(std::string_view key);
  bool IsEmpty() const;
};

// A stage of the chain. Next fills msg and returns the error that goes with
// it; a message travels with ErrLineUnparsable and ErrLineFiltered so that
// the consumer can step over its bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Status Next(Message& msg) = 0;
};

// Appends tags as texts to the list at the dotted key of fields, creating
// missing maps; a missing key becomes the list of tags.
base::Status AddTagsWithKey(base::ValueMap& fields, std::string_view key,
                            std::initializer_list<std::string_view> tags);

}  // namespace keelson::reader
