/*
 * Carries times through the conversion engine as two unsigned numbers and keeps converters for
 * reuse. Converter::Init registers FoldTimestamp and UnfoldTimestamp, so folding a Time emits a
 * two-number array, which TimeState collects and BitsToTimestamp decodes; a text goes through
 * ParseRFC3339 instead. Both decoders choose the local zone when its offset at that instant
 * matches. Idle converters wait in a pool shared between threads and guarded by pool_mu, which is
 * held for taking and returning but not for converting.
 */
#include "keelson/common/typeconv/typeconv.h"

#include <time.h>

#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/timefmt.h"
#include "shapewire/nativetype/convert.h"

namespace keelson::common::typeconv {

namespace nt = shapewire::nativetype;

namespace {

// Read as a signed 16-bit number this is -1, so an offset of -1 minute has no encoding of its own.
constexpr std::uint64_t kZoneUTC = 0xFFFF;
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Seconds east of UTC divided into whole minutes toward zero, as carried in
// the 16 zone bits; 0 when it cannot be carried (or would read as UTC).
std::uint64_t ZoneBits(std::int32_t offset_seconds) {
  const std::int32_t minutes = offset_seconds / 60;
  // -90 seconds truncates to -1 minute, whose bits would equal kZoneUTC, so 0 is sent instead.
  // -18000 seconds gives -300, carried as 0xFED4.
  if (minutes < -32768 || minutes > 32767 || minutes == -1) return 0;
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(minutes));
}

// Folds and unfolds the pair's numbers, whatever numeric kind they came as.
class TimeState final : public nt::BaseUnfoldState {
 public:
  explicit TimeState(Time* to) : to_(to) {}

  base::Status OnArrayStart(nt::UnfoldCtx&, std::int64_t len, shapewire::BaseType) override {
    if (st_ != State::kInit) return base::Unexpected(base::Error("unexpected array"));
    // A negative length passes as unknown; the states then enforce the count, refusing a third
    // number and an early close.
    if (len >= 0 && len != 2) return base::Unexpected(base::Errorf("%v is no valid encoded timestamp length", len));
    st_ = State::kWaitA;
    return {};
  }
  base::Status OnUint(nt::UnfoldCtx&, std::uint64_t v) override { return Number(v); }
  // Seconds before 1970 keep their bit pattern through the cast and turn negative again in
  // BitsToTimestamp.
  base::Status OnInt(nt::UnfoldCtx&, std::int64_t v) override { return Number(static_cast<std::uint64_t>(v)); }
  base::Status OnFloat(nt::UnfoldCtx&, double v) override { return Number(nt::TruncU64(v)); }
  base::Status OnArrayFinished(nt::UnfoldCtx& ctx) override {
    // Must be read before st_ is overwritten. The target stays untouched unless both numbers
    // arrived and decoded, whereas a text that fails to parse zeroes it.
    const bool complete = st_ == State::kWaitDone;
    st_ = State::kDone;
    ctx.Done();
    if (!complete) return base::Unexpected(base::Error("unexpected timestamp array closed"));
    auto t = BitsToTimestamp(a_, b_);
    if (!t) return base::Unexpected(t.error());
    *to_ = *t;
    return {};
  }
  base::Status OnString(nt::UnfoldCtx& ctx, const std::string& s) override {
    if (st_ != State::kInit) {
      return base::Unexpected(base::Errorf("Unexpected string '%v' when trying to unfold a timestamp", s));
    }
    auto t = ParseRFC3339(s);
    *to_ = t ? *t : Time{};
    st_ = State::kDone;
    ctx.Done();
    if (!t) return base::Unexpected(t.error());
    return {};
  }

 private:
  enum class State : std::uint8_t { kInit, kDone, kWaitA, kWaitB, kWaitDone };

  base::Status Number(std::uint64_t v) {
    switch (st_) {
      case State::kWaitA:
        a_ = v;
        st_ = State::kWaitB;
        return {};
      case State::kWaitB:
        b_ = v;
        st_ = State::kWaitDone;
        return {};
      default:
        return base::Unexpected(base::Errorf("unexpected number '%v' in timestamp array", v));
    }
  }

  Time* to_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  State st_ = State::kInit;
};

std::mutex pool_mu;
// Allocated once and not deleted, so no static destructor can take it from a thread still
// converting at exit.
std::vector<std::unique_ptr<Converter>>& Pool() {
  static auto* pool = new std::vector<std::unique_ptr<Converter>>();
  return *pool;
}

}  // namespace

std::int32_t LocalOffset(std::int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::int32_t Time::OffsetSeconds() const {
  switch (zone) {
    case Zone::kUTC:
      return 0;
    case Zone::kLocal:
      return LocalOffset(sec);
    case Zone::kFixed:
      return offset;
  }
  return 0;
}

std::pair<std::uint64_t, std::uint64_t> TimestampToBits(const Time& t) {
  std::uint64_t extra = t.nsec & 0xFFFFFFFFu;
  const std::uint64_t zone = t.zone == Zone::kUTC ? kZoneUTC : ZoneBits(t.OffsetSeconds());
  extra |= zone << 32;
  return {extra, static_cast<std::uint64_t>(t.sec)};
}

base::Result<Time> BitsToTimestamp(std::uint64_t extra, std::uint64_t sec) {
  if ((extra >> 56) != 0) return base::Unexpected(base::Errorf("invalid timestamp [%x, %x]", extra, sec));
  // 32 bits reach 4,294,967,295, so up to 4 whole seconds may carry: 2,500,000,000 adds 2 and
  // leaves 500,000,000.
  const std::uint64_t nanos = extra & 0xFFFFFFFFu;
  Time t;
  // Carried whole seconds wrap like the unsigned field they are added to.
  t.sec = static_cast<std::int64_t>(sec + nanos / kNanosPerSec);
  t.nsec = static_cast<std::uint32_t>(nanos % kNanosPerSec);
  const std::uint64_t zone = (extra >> 32) & 0xFFFF;
  if (zone == kZoneUTC) {
    t.zone = Zone::kUTC;
  } else if (zone == 0 || ZoneBits(LocalOffset(t.sec)) == zone) {
    t.zone = Zone::kLocal;
  } else {
    t.zone = Zone::kFixed;
    // The signed 16-bit step restores the sign: 0xFED4 becomes -300 minutes, then -18000 seconds.
    t.offset = static_cast<std::int32_t>(static_cast<std::int16_t>(static_cast<std::uint16_t>(zone))) * 60;
  }
  return t;
}

base::Result<Time> ParseRFC3339(std::string_view text) {
  auto ts = base::ParseRFC3339(text);
  if (!ts) return base::Unexpected(ts.error());
  Time t;
  std::int64_t sec = ts->unix_nanos / kNanosPerSec;
  std::int64_t ns = ts->unix_nanos % kNanosPerSec;
  // Division truncates toward zero, so -1,500,000,000 gives -1 and -500,000,000; borrowing a
  // second makes it -2 and 500,000,000, which keeps nsec in range.
  if (ns < 0) {
    ns += kNanosPerSec;
    --sec;
  }
  t.sec = sec;
  t.nsec = static_cast<std::uint32_t>(ns);
  // "Z" and "+00:00" both mean offset 0, so only the text tells UTC from a zone that happens to
  // sit there.
  const char last = text.empty() ? '\0' : text.back();
  if (last == 'Z' || last == 'z') {
    t.zone = Zone::kUTC;
  } else if (ts->offset_seconds == LocalOffset(sec)) {
    t.zone = Zone::kLocal;
  } else {
    t.zone = Zone::kFixed;
    t.offset = ts->offset_seconds;
  }
  return t;
}

base::Status FoldTimestamp(const Time* t, shapewire::ExtVisitor& v) {
  const auto [extra, sec] = TimestampToBits(*t);
  if (auto st = v.OnArrayStart(2, shapewire::BaseType::Uint64Type); !st) return st;
  if (auto st = v.OnUint64(extra); !st) return st;
  if (auto st = v.OnUint64(sec); !st) return st;
  return v.OnArrayFinished();
}

std::shared_ptr<nt::UnfoldState> UnfoldTimestamp(Time* to) { return std::make_shared<TimeState>(to); }

base::Status Converter::Init() {
  auto u = nt::Unfolder::New({nt::Unfolders(&UnfoldTimestamp)});
  if (!u) return base::Unexpected(u.error());
  unfold_ = std::move(*u);
  // The iterator feeds *unfold_, so the unfolder must exist first and outlive it; Empty resets
  // them in the reverse order.
  auto it = nt::NewIterator(*unfold_, nt::Folders(&FoldTimestamp));
  if (!it) base::Panic("typeconv: building the folder failed: " + it.error().Text());
  fold_.emplace(std::move(*it));
  return {};
}

void Converter::Empty() {
  fold_.reset();
  unfold_.reset();
}

namespace detail {

std::unique_ptr<Converter> TakeConverter() {
  {
    std::lock_guard lock(pool_mu);
    auto& pool = Pool();
    if (!pool.empty()) {
      auto c = std::move(pool.back());
      pool.pop_back();
      return c;
    }
  }
  // Built outside the lock; the engine parts wait for Init on the first Convert.
  return std::make_unique<Converter>();
}

void PutConverter(std::unique_ptr<Converter> c) {
  std::lock_guard lock(pool_mu);
  Pool().push_back(std::move(c));
}

}  // namespace detail

}  // namespace keelson::common::typeconv
