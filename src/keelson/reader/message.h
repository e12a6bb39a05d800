#pragma once

// What travels through the reader chain below a harvester: messages, the
// Reader operation every stage implements, and the error values with which
// stages tell their consumer to skip a line.

#include "base/inline_any.h"
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/timeline.h"
#include "keelson/common/streambuf/block.h"
#include "keelson/drift/event.h"

namespace keelson::reader {

const base::Error& ErrLineUnparsable();  // "line is unparsable"
const base::Error& ErrLineFiltered();    // "line has been filtered"
const base::Error& ErrExecLineFilter();  // "execute line filter error"

// One line, or one joined or decoded record. Copies share the content bytes
// and the maps. Fields and Meta are absent until the first write.
struct Message {
  base::Timestamp ts;
  // UTF-8 after decoding; may share storage with the buffers below.
  common::streambuf::View content;
  // Raw source bytes behind the message, terminators and dropped bytes
  // included: the consumer advances its read offset by exactly this much.
  std::int64_t bytes = 0;
  common::MapStr fields{nullptr};
  std::int64_t offset = 0;
  common::MapStr meta{nullptr};
  base::InlineAny private_data;

  // Sets every key of f in Fields (values shared); absent f changes nothing.
  void AddFields(const common::MapStr& f);
  // Appends the flags under the dotted key; no flags changes nothing.
  base::Status AddFlagsWithKey(std::string_view key, std::initializer_list<std::string_view> flags);
  // Records now under key in Meta's "timeline", when tracing is on.
  void AddTimeline(std::string_view key) {
    if (common::EnableTimeline()) addTimeline(key);
  }
  bool IsEmpty() const;
  // Puts a non-empty Content under "message" and gives an event sharing the
  // maps.
  drift::Event ToEvent();

 private:
  void addTimeline(std::string_view key);
};

// A stage of the chain. Next fills msg and returns the error that goes with
// it; a message travels with ErrLineUnparsable and ErrLineFiltered so that
// the consumer can step over its bytes. Close releases what the stage holds
// (the timeout stage's thread) and closes the stages below; the harvester
// closes its source first, so a stage blocked on it wakes.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Status Next(Message& msg) = 0;
  virtual void Close() {}
};

}  // namespace keelson::reader
