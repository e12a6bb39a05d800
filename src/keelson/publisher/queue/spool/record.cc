/*
 * Turns queue events into self-describing byte records and back. On the write side a folder walks
 * the event's maps and drives a format visitor, which appends to one string behind the codec byte.
 * On the read side the caller fills the decoder's buffer, and the leading byte picks one of three
 * parsers that share a single unfolder and so fill the same target struct. Both directions keep
 * their machinery between records and rebuild it when a document fails midway, since leftover
 * nesting state would spoil the next record.
 */
#include "keelson/publisher/queue/spool/record.h"

#include <time.h>

#include <cstring>
#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "base/value.h"
#include "keelson/outputs/codec/codec.h"
#include "shapewire/cborl/parser.h"
#include "shapewire/cborl/writer.h"
#include "shapewire/json/parser.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/engine.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/unfold.h"
#include "shapewire/ubjson/parser.h"
#include "shapewire/ubjson/writer.h"

namespace keelson::publisher::queue::spool {

namespace nt = shapewire::nativetype;

namespace {

// Folded from the event's own maps, without copying them.
struct entryOut {
  std::int64_t timestamp = 0;
  std::uint8_t flags = 0;
  const base::ValueMap* meta = nullptr;
  const base::ValueMap* fields = nullptr;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Timestamp", &entryOut::timestamp), base::Field("Flags", &entryOut::flags),
                      base::Field("Meta", &entryOut::meta), base::Field("Fields", &entryOut::fields)};
  }
};

struct entryIn {
  std::int64_t timestamp = 0;
  std::uint8_t flags = 0;
  base::ValueMap meta;
  base::ValueMap fields;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Timestamp", &entryIn::timestamp), base::Field("Flags", &entryIn::flags),
                      base::Field("Meta", &entryIn::meta), base::Field("Fields", &entryIn::fields)};
  }
};

// Stands in for a null map, so the record still carries an empty map there. Never freed, so the
// reference stays good during program exit.
const base::ValueMap& emptyMap() {
  static const base::ValueMap* m = new base::ValueMap();
  return *m;
}

base::Error unknownCodec(unsigned id) { return base::Errorf("unknown codec type '%v'", id); }

}  // namespace

// ---- encoder ----

base::Result<std::unique_ptr<encoder>> encoder::New(codecID codec) {
  // Compared as a number because an enum variable can hold a value outside its enumerators, such
  // as 4.
  const auto id = static_cast<unsigned>(codec);
  if (id < 1 || id > 3) return base::Unexpected(unknownCodec(id));
  return std::unique_ptr<encoder>(new encoder(codec));
}

encoder::encoder(codecID codec) : codec_(codec) { reset(); }
encoder::~encoder() = default;

void encoder::reset() {
  // The iterator was built on the old visitor, so it goes before the visitor is replaced.
  it_.reset();
  switch (codec_) {
    case codecID::json:
      visitor_ = std::make_unique<shapewire::json::Visitor>(sink_);
      break;
    case codecID::ubjson:
      visitor_ = std::make_unique<shapewire::ubjson::Visitor>(sink_);
      break;
    // Only id 3 gets here, as New refuses ids outside 1 to 3.
    default:
      visitor_ = std::make_unique<shapewire::cborl::Visitor>(sink_);
      break;
  }
  auto it = nt::NewIterator(*visitor_, nt::Folders(outputs::codec::MakeTimestampEncoder(),
                                                   outputs::codec::MakeBCTimestampEncoder()));
  if (!it) base::Panic("spool: building the record folder failed: " + it.error().Text());
  it_ = std::make_unique<nt::Iterator>(std::move(*it));
}

base::Result<std::span<const std::byte>> encoder::encode(const Event& event) {
  buf_.clear();
  buf_.push_back(static_cast<char>(codec_));
  const drift::Event& c = event.content;
  // Holds bare pointers into event, so event must stay unchanged until Fold returns. Other flag
  // bits are masked off and not stored.
  const entryOut e{c.timestamp.unix_nanos, static_cast<std::uint8_t>(event.flags & GuaranteedSend),
                   c.meta.IsNull() ? &emptyMap() : &c.meta.Map(), c.fields.IsNull() ? &emptyMap() : &c.fields.Map()};
  if (auto st = it_->Fold(e); !st) {
    // The writer may sit inside the unfinished document.
    reset();
    return base::Unexpected(st.error());
  }
  return std::span<const std::byte>(reinterpret_cast<const std::byte*>(buf_.data()), buf_.size());
}

// ---- decoder ----

decoder::decoder() { reset(); }
decoder::~decoder() = default;

// Parsers hold a reference to the unfolder, hence they are destroyed before it is replaced and
// made again after.
void decoder::reset() {
  json_.reset();
  cbor_.reset();
  ubjson_.reset();
  auto u = nt::Unfolder::New({});
  if (!u) base::Panic("spool: building the record unfolder failed: " + u.error().Text());
  unfolder_ = std::move(*u);
  json_ = std::make_unique<shapewire::json::Parser>(*unfolder_);
  cbor_ = std::make_unique<shapewire::cborl::Parser>(*unfolder_);
  ubjson_ = std::make_unique<shapewire::ubjson::Parser>(*unfolder_);
}

// The storage never shrinks, so len_ marks where the current record ends: after a 500-byte record,
// a 20-byte one leaves 480 stale bytes that Decode must not read.
std::span<std::byte> decoder::Buffer(std::size_t n) {
  if (buf_.size() < n) buf_.resize(n);
  len_ = n;
  return std::span<std::byte>(buf_.data(), n);
}

std::int32_t decoder::localOffset(std::int64_t unixSeconds) {
  // Events within the same second skip the zone lookup. The initial INT64_MIN matches no real
  // event, because int64 nanoseconds give seconds of only about 9.2 billion either way.
  if (unixSeconds == offsetSecond_) return offset_;
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  offset_ = localtime_r(&t, &tm) != nullptr ? static_cast<std::int32_t>(tm.tm_gmtoff) : 0;
  offsetSecond_ = unixSeconds;
  return offset_;
}

base::Result<Event> decoder::Decode() {
  if (len_ == 0) return base::Unexpected("empty spool record");
  entryIn e;
  if (auto st = unfolder_->SetTarget(&e); !st) {
    unfolder_->Reset();
    return base::Unexpected(st.error());
  }
  const std::string_view doc(reinterpret_cast<const char*>(buf_.data()) + 1, len_ - 1);
  const auto id = static_cast<unsigned>(buf_[0]);
  base::Status st;
  switch (id) {
    case 1:
      st = json_->Parse(doc);
      break;
    case 2:
      st = ubjson_->Parse(doc);
      break;
    case 3:
      st = cbor_->Parse(doc);
      break;
    default:
      // No parser has seen input yet, so dropping the target is enough and the parsers can stay.
      unfolder_->Reset();
      return base::Unexpected(unknownCodec(id));
  }
  // A document cut short, or anything after the record, is damage: a
  // half-filled record must not pass as an event.
  if (st && !unfolder_->Complete()) st = base::Unexpected(base::Error("spool record is incomplete"));
  if (!st) {
    reset();
    return base::Unexpected(st.error());
  }
  unfolder_->Reset();

  Event out;
  const std::int64_t ns = e.timestamp;
  std::int64_t sec = ns / 1000000000;
  // Division truncates toward zero, but the second must be the one containing the instant: -1 ns
  // gives 0 with remainder -1, corrected to -1, while -2000000000 ns gives exactly -2 and stays.
  if (ns % 1000000000 < 0) --sec;
  out.content.timestamp = base::Timestamp{ns, localOffset(sec)};
  // Null and empty metadata are stored alike, so both come back as null.
  if (!e.meta.empty()) out.content.meta = common::MapStr(std::move(e.meta));
  out.content.fields = common::MapStr(std::move(e.fields));
  // Masked again on reading, since the record may come from another writer.
  out.flags = (e.flags & GuaranteedSend) ? GuaranteedSend : 0;
  return out;
}

}  // namespace keelson::publisher::queue::spool
