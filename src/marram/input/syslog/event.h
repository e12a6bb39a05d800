#pragma once

// The syslog record both parsers fill in for one frame through its setters,
// its validity test and time stamp, and its mapping into an event: the
// "message", "hostname", "process", "syslog" and "event" fields, and
// "truncated" in the metadata.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/cfgtype/timezone.h"
#include "keelson/common/frozen.h"
#include "keelson/common/mapstr.h"
#include "keelson/drift/event.h"
#include "keelson/logp/logp.h"
#include "marram/inputsource/network.h"

namespace marram::input::syslog {

// Parameter name to value, for one SD-ID.
using EventParams = std::map<std::string, std::string, std::less<>>;
// SD-ID to its parameters.
using EventData = std::map<std::string, EventParams, std::less<>>;

// When a frame arrived: the instant and the calendar year of the local
// clock then, which a time stamp without a year starts from.
struct Received {
  base::Timestamp now;
  std::int64_t year = 0;
};
// The current time; each thread looks the local year up once per second.
Received ReceiveNow();
// t with its year on the local clock.
Received ReceivedAt(base::Timestamp t);

// A list of labels indexed by number.
class mapper {
 public:
  template <std::size_t N>
  constexpr explicit mapper(const std::array<std::string_view, N>& labels) : labels_(labels) {}
  // "value out of bound: %d" for a number without label.
  base::Result<std::string_view> Get(std::int64_t i) const;

 private:
  std::span<const std::string_view> labels_;
};

extern const mapper severityLabels;
extern const mapper facilityLabels;

class event {
 public:
  explicit event(const Received& received);
  // The record of a new frame received then, as a fresh one is; the
  // message's storage stays for the next frame (unless a long frame left
  // much of it), so a thread that reuses one record allocates nothing.
  void Reset(const Received& received);
  // Gives back, once the event is made, what Reset would drop only at the
  // next frame (the structured data, a long message's storage): a thread may
  // wait long before that one.
  void DropScratch();

  const std::string& Message() const { return message_; }
  const std::string& Hostname() const { return hostname_; }
  std::int64_t Priority() const { return priority_; }
  const std::string& Program() const { return program_; }
  std::int64_t Pid() const { return pid_; }
  std::int64_t Month() const { return month_; }
  std::int64_t Day() const { return day_; }
  std::int64_t Hour() const { return hour_; }
  std::int64_t Minute() const { return minute_; }
  std::int64_t Second() const { return second_; }
  std::int64_t Nanosecond() const { return nanosecond_; }
  std::int64_t Year() const { return year_; }
  // The frame's own zone as an offset east of UTC, if it gave one.
  const std::optional<std::int32_t>& Loc() const { return loc_; }
  std::int64_t Sequence() const { return sequence_; }
  std::int64_t Version() const { return version_; }
  const std::string& AppName() const { return app_name_; }
  const std::string& MsgID() const { return msg_id_; }
  const std::string& ProcID() const { return process_id_; }
  const std::optional<EventData>& Data() const { return data_; }
  // The frame's time stamp was the RFC 5424 NILVALUE.
  bool TimeNil() const { return time_nil_; }
  const Received& ReceivedTime() const { return received_; }

  bool HasPriority() const { return priority_ >= 0; }
  bool HasPid() const { return pid_ > 0; }
  std::int64_t Severity() const { return priority_ < 0 ? -1 : (priority_ & 7); }
  std::int64_t Facility() const { return priority_ < 0 ? -1 : (priority_ >> 3); }
  bool IsDataEmpty() const { return !data_ || data_->empty(); }

  // A time (all of day, hour, minute and second, the month within 1-12 and
  // the day within 1-31, or the nil time stamp) and a message or
  // structured data.
  bool IsValid() const;
  // The frame's time in its own zone, else in zone, as an instant in UTC.
  // Without a year in the frame, the year of the receive year -1, 0 or +1
  // that lies nearest the receive time; the nil time stamp gives the
  // receive time.
  base::Timestamp Timestamp(const keelson::common::cfgtype::Zone& zone) const;

  // The setters take the bytes a parser accepted; numbers accumulate their
  // digits in unsigned 64 bits, so overlong digit runs wrap rather than
  // overflow.
  void SetMessage(std::string_view b);  // without a leading UTF-8 byte-order mark
  void SetHostname(std::string_view b) { hostname_.assign(b); }
  void SetProgram(std::string_view b) { program_.assign(b); }
  void SetAppName(std::string_view b) { app_name_.assign(b); }
  void SetMsgID(std::string_view b) { msg_id_.assign(b); }
  void SetProcID(std::string_view b) { process_id_.assign(b); }
  void SetPriority(std::string_view b) { priority_ = Decimal(b); }
  void SetPid(std::string_view b) { pid_ = Decimal(b); }
  void SetSequence(std::string_view b) { sequence_ = Decimal(b); }
  void SetVersion(std::string_view b) { version_ = Decimal(b); }
  void SetYear(std::string_view b) {
    year_ = Decimal(b);
    year_set_ = true;
  }
  void SetDay(std::string_view b) { day_ = Decimal(b); }
  void SetHour(std::string_view b) { hour_ = Decimal(b); }
  void SetMinute(std::string_view b) { minute_ = Decimal(b); }
  void SetSecond(std::string_view b) { second_ = Decimal(b); }
  // "Jan" ... "Dec" on the first three bytes; anything else leaves the month.
  void SetMonth(std::string_view b);
  // 0 to 12; a larger number leaves the month.
  void SetMonthNumeric(std::string_view b);
  // The digits of the fraction; only the first nine count.
  void SetNanosecond(std::string_view b);
  // "Z"..., or a sign with "hh", "hhmm" or "hh:mm"; other lengths change
  // nothing.
  void SetTimeZone(std::string_view b);
  // The RFC 5424 NILVALUE time stamp.
  void SetTimeNil() { time_nil_ = true; }
  // The bytes of data between start and end, without those at the
  // positions in bs (escaping backslashes), under id and key, when the
  // SD-ID id is known.
  void SetData(std::string_view id, std::string_view key, std::string_view data, std::size_t start, std::size_t end,
               std::span<const std::size_t> bs);

  // Structured data as the RFC 5424 parser builds it: a fresh map at the
  // first element, an empty parameter map per new SD-ID.
  void InitData() { data_.emplace(); }
  bool HasDataID(std::string_view id) const { return data_ && data_->find(id) != data_->end(); }
  void AddDataID(std::string_view id) {
    if (data_) data_->emplace(std::string(id), EventParams{});
  }

  static std::int64_t Decimal(std::string_view b) {
    std::uint64_t v = 0;
    for (char c : b) v = v * 10 + (static_cast<std::uint64_t>(static_cast<unsigned char>(c)) - '0');
    return static_cast<std::int64_t>(v);
  }

 private:
  friend keelson::drift::Event createEvent(event&& ev, const inputsource::NetworkMetadata& metadata,
                                           const keelson::common::cfgtype::Zone& zone,
                                           const keelson::logp::Logger& log);

  std::string message_;
  std::string hostname_;
  std::int64_t priority_ = -1;
  std::string program_;
  std::int64_t pid_ = -1;
  std::int64_t month_ = -1;
  std::int64_t day_ = -1;
  std::int64_t hour_ = -1;
  std::int64_t minute_ = -1;
  std::int64_t second_ = -1;
  std::int64_t nanosecond_ = 0;
  std::int64_t year_;
  std::optional<std::int32_t> loc_;
  std::int64_t sequence_ = -1;
  std::int64_t version_ = -1;
  std::string app_name_;
  std::string msg_id_;
  std::string process_id_;
  std::optional<EventData> data_;
  bool year_set_ = false;
  bool time_nil_ = false;
  Received received_;
};

// A fresh record for a frame received now.
event newEvent();
event newEvent(const Received& received);

// The event of a valid record: its fields, the time stamp in zone (for
// frames without their own), and the metadata of newDriftEvent.
keelson::drift::Event createEvent(event&& ev, const inputsource::NetworkMetadata& metadata,
                                  const keelson::common::cfgtype::Zone& zone, const keelson::logp::Logger& log);

// The "syslog" and "event" maps of a frame whose priority has its labels and
// that adds nothing to them (every RFC 3164 frame): one pair per priority,
// made at its first use and shared frozen, uncounted, by all events after.
struct PriorityMaps {
  keelson::common::FrozenCopies syslog;
  keelson::common::FrozenCopies severity;
};

class PriorityMapTable {
 public:
  static constexpr std::int64_t kPriorities = 192;

  // The pair of priority (0 to 191), or null while another thread makes it:
  // a pair is kept for the life of the process, so only the thread that
  // claims the slot makes one, and the others build their own event's maps.
  const PriorityMaps* Get(std::int64_t priority, const keelson::logp::Logger& log);

 private:
  struct Slot {
    std::atomic<const PriorityMaps*> maps{nullptr};
    std::atomic_flag claimed;
  };
  std::array<Slot, kPriorities> slots_{};
};

// An event with metadata {"truncated": ...} and, when the peer is known,
// "log.source.address" in the fields.
keelson::drift::Event newDriftEvent(base::Timestamp time, const inputsource::NetworkMetadata& metadata,
                                    keelson::common::MapStr fields);

}  // namespace marram::input::syslog
