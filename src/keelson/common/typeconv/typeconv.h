#pragma once

// Converts a value of one type into another without an encoded form in
// between: the source is folded into visitor events that go straight into an
// unfolder over the target. Times travel as the pair [extra, sec] of unsigned
// 64-bit numbers; a time target also takes an RFC 3339 text.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "shapewire/nativetype/engine.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/unfold.h"

namespace keelson::common::typeconv {

// The zone of a time: UTC itself, the process's local zone, or a fixed
// offset (which may be 0 without being UTC).
enum class Zone : std::uint8_t { kUTC, kLocal, kFixed };

// An instant with its zone. The value-initialised Time is the zero time.
struct Time {
  std::int64_t sec = 0;    // since 1970-01-01 00:00:00 UTC
  std::uint32_t nsec = 0;  // 0 to 999,999,999
  Zone zone = Zone::kUTC;
  std::int32_t offset = 0;  // seconds east of UTC, for kFixed

  // The zone's offset from UTC at this instant, in seconds.
  std::int32_t OffsetSeconds() const;
  friend bool operator==(const Time&, const Time&) = default;
};

// The local zone's offset from UTC at the instant sec, in seconds.
std::int32_t LocalOffset(std::int64_t sec);

// The time pair: nanoseconds in bits 0-31 of extra, the zone in bits 32-47.
std::pair<std::uint64_t, std::uint64_t> TimestampToBits(const Time& t);
base::Result<Time> BitsToTimestamp(std::uint64_t extra, std::uint64_t sec);

// RFC 3339 with seconds, an optional fraction and "Z" or a numeric offset.
base::Result<Time> ParseRFC3339(std::string_view text);

base::Status FoldTimestamp(const Time* t, shapewire::ExtVisitor& v);
std::shared_ptr<shapewire::nativetype::UnfoldState> UnfoldTimestamp(Time* to);

// One folder and unfolder pair, built on first use; serves one conversion
// at a time.
class Converter {
 public:
  template <class To, class From>
  base::Status Convert(To* to, const From& from) {
    if (!unfold_ || !fold_) {
      if (auto st = Init(); !st) return st;
    }
    if (auto st = unfold_->SetTarget(to); !st) {
      Empty();
      return st;
    }
    auto st = fold_->Fold(from);
    // The unfolder must keep no reference to the caller's target.
    unfold_->Reset();
    if (!st) Empty();
    return st;
  }

 private:
  base::Status Init();
  void Empty();

  std::unique_ptr<shapewire::nativetype::Unfolder> unfold_;
  std::optional<shapewire::nativetype::Iterator> fold_;
};

namespace detail {
std::unique_ptr<Converter> TakeConverter();
void PutConverter(std::unique_ptr<Converter> c);
}  // namespace detail

// Converts from into *to with a pooled converter; any thread may call it.
template <class To, class From>
base::Status Convert(To* to, const From& from) {
  std::unique_ptr<Converter> c = detail::TakeConverter();
  auto st = c->Convert(to, from);
  detail::PutConverter(std::move(c));
  return st;
}

}  // namespace keelson::common::typeconv
