/*
 * Keeps the table of file read positions and turns single states into registry JSON and back. A
 * state is identified by its file identity plus a hash of its meta; that ID is cached in the state
 * and is the key of an index into a vector. Updates replace or append at the indexed slot, and
 * cleanup fills gaps from the end, so vector and index must change together under the one mutex.
 * Time stamps have their own text form, with a sentinel standing for "no time".
 */
#include "marram/input/file/state.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/timefmt.h"
#include "keelson/logp/logp.h"

namespace marram::input::file {

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

// FNV-1a over the sorted entries; a map's order is its key order, so equal
// maps hash equally whatever order they were built in.
std::uint64_t HashMeta(const MetaMap& m) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // Length as separator, so ("ab","c") and ("a","bc") differ.
    for (std::size_t n = s.size(), i = 0; i < 8; ++i, n >>= 8) {
      // The length goes in as eight bytes, lowest first, so the hash does not depend on the
      // machine's byte order.
      h ^= static_cast<unsigned char>(n & 0xff);
      h *= 1099511628211ull;
    }
  };
  for (const auto& [k, v] : m) {
    mix(k);
    mix(v);
  }
  return h;
}

// Computes afresh and ignores any cached Id; both ID methods fall back on it.
std::string ComputeID(const State& s) { return StateID(s.FileStateOS, s.Meta.get()); }

// Reads exactly n decimal digits at pos, so "07" gives 7. ok is cleared on failure and never set
// again, which lets a caller chain several calls and test it once. The length check comes first,
// so a short input is not read past its end.
int Digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// Null and empty meta give the same ID, the bare identity such as "1-2-7". Otherwise the hash goes
// in front in hex, so one file read under different meta gets separate states.
std::string StateID(const keelson::common::file::StateOS& os, const MetaMap* meta) {
  if (meta == nullptr || meta->empty()) return os.String();
  return fmt::format("{:x}-{}", HashMeta(*meta), os.String());
}

// Once cached, the ID no longer follows changes to FileStateOS or Meta; clear Id if it must be
// computed again.
const std::string& State::ID() {
  if (Id.empty()) Id = ComputeID(*this);
  return Id;
}

// Writes nothing to the state, so it also works on a shared const state, at the price of computing
// again on each call while Id is empty.
std::string State::ID() const { return Id.empty() ? ComputeID(*this) : Id; }

// Offset, TTL, Type and Finished are not looked at. A default State, which FindPrevious returns
// for an unknown ID, counts as empty.
bool State::IsEmpty() const {
  return FileStateOS == keelson::common::file::StateOS{} && Source.empty() && (!Meta || Meta->empty()) &&
         IsZeroTime(Timestamp);
}

Meta MakeMeta(MetaMap entries) {
  if (entries.empty()) return nullptr;
  return std::make_shared<const MetaMap>(std::move(entries));
}

// info and meta are copied into objects the state shares with its later copies, so the caller's
// originals may go away. Offset stays 0, Finished stays false, and Id is left for the first ID()
// call.
State NewState(const FileInfo& info, std::string path, std::string type, const MetaMap* meta) {
  State s;
  s.FileInfo = std::make_shared<const FileInfo>(info);
  s.Source = std::move(path);
  s.Type = std::move(type);
  s.FileStateOS = keelson::common::file::GetOSState(info.stat);
  s.Timestamp = base::NowLocal();
  s.TTL = std::chrono::nanoseconds(-1);
  if (meta != nullptr && !meta->empty()) s.Meta = std::make_shared<const MetaMap>(*meta);
  return s;
}

std::string FormatRFC3339Nano(const base::Timestamp& t) {
  // The sentinel is the smallest 64-bit count, which as nanoseconds lies in the 17th century, so
  // it must be caught before the calendar conversion.
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  const base::CivilTime c = base::ToCivil(t.unix_nanos, t.offset_seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 120000000 becomes "12", while 1 stays
    // "000000001". As c.nanos is not 0 here, the trimming stops before the text is empty.
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is split off first, so that the division works on a positive number: 5400 gives
    // "+01:30" and -18000 gives "-05:00".
    const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    out += fmt::format("{}{:02d}:{:02d}", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

// Reads the date and time from fixed columns, then walks over the optional fraction and the
// required zone. The result keeps the zone offset beside the UTC instant, so formatting it again
// shows the same local time.
base::Result<base::Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return base::Unexpected(base::Sprintf("parsing time %q: not an RFC 3339 time", s)); };
  bool ok = true;
  const int year = Digits(s, 0, 4, ok);
  const int month = Digits(s, 5, 2, ok);
  const int day = Digits(s, 8, 2, ok);
  const int hour = Digits(s, 11, 2, ok);
  const int minute = Digits(s, 14, 2, ok);
  const int second = Digits(s, 17, 2, ok);
  // ok must be tested first: it proves that at least 19 characters are there, which makes the
  // separator lookups valid.
  if (!ok || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so a finer fraction is cut off and not
      // rounded.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" is read as 5 with n = 1, and eight more factors
    // of ten give 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = Digits(s, pos + 1, 2, ok);
    const int om = Digits(s, pos + 4, 2, ok);
    // With ok set, both minute digits exist, so the colon position before them is within the text.
    if (!ok || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The day is left to ymd.ok() below, which knows month lengths and leap years. A leap second,
  // written as 60, is refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return bad();
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return bad();
  // This text stands for the sentinel and must be recognised before the range check, which would
  // refuse year 1.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 &&
      offset == 0) {
    return kZeroTime;
  }
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 23:43:20 at +01:30 is 22:13:20Z.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Nanoseconds since the epoch must fit 64 bits (years 1678 to 2262).
  if (secs < std::numeric_limits<std::int64_t>::min() / kNanos + 1 ||
      secs > std::numeric_limits<std::int64_t>::max() / kNanos - 1) {
    return base::Unexpected(base::Sprintf("parsing time %q: year out of range", s));
  }
  // The limits above stop one second short of the full range, so adding up to 999999999
  // nanoseconds cannot overflow.
  return base::Timestamp{secs * kNanos + nanos, offset};
}

// Adds to out without clearing it, so several states can be written into one buffer. Id, Finished,
// SourceUsed and FileInfo are not written and have their defaults after reading back.
void AppendJSON(std::string& out, const State& s) {
  out += "{\"source\":";
  base::AppendJSONString(out, s.Source);
  out += ",\"offset\":";
  out += fmt::format("{}", s.Offset);
  out += ",\"timestamp\":\"";
  out += FormatRFC3339Nano(s.Timestamp);
  out += "\",\"ttl\":";
  out += fmt::format("{}", s.TTL.count());
  out += ",\"type\":";
  base::AppendJSONString(out, s.Type);
  out += ",\"meta\":";
  if (!s.Meta) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *s.Meta) {
      if (!first) out += ',';
      first = false;
      base::AppendJSONString(out, k);
      out += ':';
      base::AppendJSONString(out, v);
    }
    out += '}';
  }
  // Doubled braces print as single ones; the last two pairs close "FileStateOS" and the state
  // object itself.
  out += fmt::format(",\"FileStateOS\":{{\"idxhi\":{},\"idxlo\":{},\"vol\":{}}}}}", s.FileStateOS.IdxHi,
                     s.FileStateOS.IdxLo, s.FileStateOS.Vol);
}

// A null value counts as a missing key and leaves the default. The first value of a wrong type
// ends the reading with an error, so no half-read state is returned.
base::Result<State> StateFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Unexpected(base::Sprintf("a state must be an object, not %s", j.type_name()));
  State s;
  auto uint_of = [](const nlohmann::json& v, std::string_view key) -> base::Result<std::uint64_t> {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_null()) return 0;
    return base::Unexpected(base::Sprintf("%q must be an unsigned number", key));
  };
  auto int_of = [](const nlohmann::json& v, std::string_view key) -> base::Result<std::int64_t> {
    // The parser marks non-negative integers as unsigned, so these are accepted up to the signed
    // maximum; a larger one is an error instead of wrapping to a negative number.
    if (v.is_number_integer() &&
        (!v.is_number_unsigned() || v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())) {
      return v.get<std::int64_t>();
    }
    if (v.is_null()) return 0;
    return base::Unexpected(base::Sprintf("%q must be an integer", key));
  };
  auto str_of = [](const nlohmann::json& v, std::string_view key) -> base::Result<std::string> {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string();
    return base::Unexpected(base::Sprintf("%q must be a string", key));
  };
  for (const auto& [key, v] : j.items()) {
    if (key == "source") {
      auto r = str_of(v, key);
      if (!r) return base::Unexpected(r.error());
      s.Source = std::move(*r);
    } else if (key == "offset") {
      auto r = int_of(v, key);
      if (!r) return base::Unexpected(r.error());
      s.Offset = *r;
    } else if (key == "timestamp") {
      if (v.is_null()) continue;
      if (!v.is_string()) return base::Unexpected(std::string("\"timestamp\" must be a string"));
      auto t = ParseRFC3339(v.get_ref<const std::string&>());
      if (!t) return base::Unexpected(t.error());
      s.Timestamp = *t;
    } else if (key == "ttl") {
      auto r = int_of(v, key);
      if (!r) return base::Unexpected(r.error());
      s.TTL = std::chrono::nanoseconds(*r);
    } else if (key == "type") {
      auto r = str_of(v, key);
      if (!r) return base::Unexpected(r.error());
      s.Type = std::move(*r);
    } else if (key == "meta") {
      if (v.is_null()) continue;
      if (!v.is_object()) return base::Unexpected(std::string("\"meta\" must be an object of strings"));
      MetaMap m;
      for (const auto& [mk, mv] : v.items()) {
        if (!mv.is_string()) return base::Unexpected(base::Sprintf("meta value %q must be a string", mk));
        m.emplace(mk, mv.get<std::string>());
      }
      // An empty object gives an empty map and not null; StateID treats the two alike.
      s.Meta = std::make_shared<const MetaMap>(std::move(m));
    } else if (key == "FileStateOS") {
      if (v.is_null()) continue;
      if (!v.is_object()) return base::Unexpected(std::string("\"FileStateOS\" must be an object"));
      for (const auto& [ik, iv] : v.items()) {
        std::uint64_t* field = ik == "idxhi"   ? &s.FileStateOS.IdxHi
                               : ik == "idxlo" ? &s.FileStateOS.IdxLo
                               : ik == "vol"   ? &s.FileStateOS.Vol
                                               : nullptr;
        if (field == nullptr) continue;
        auto r = uint_of(iv, ik);
        if (!r) return base::Unexpected(r.error());
        *field = *r;
      }
    }
  }
  return s;
}

void States::Update(State s) { UpdateWithTs(std::move(s), base::NowLocal()); }

// ts replaces whatever time s carried. Calling ID() here also fills the cache, so the stored state
// has its Id set.
void States::UpdateWithTs(State s, base::Timestamp ts) {
  std::lock_guard lock(mu_);
  s.Timestamp = ts;
  const std::string& id = s.ID();
  if (auto it = idx_.find(id); it != idx_.end()) {
    states_[it->second] = std::move(s);
    return;
  }
  keelson::logp::Debug("input", "New state added for %s", s.Source);
  // id refers to the string inside s, so the index entry must be made before s is moved away. The
  // size before the push is the slot the new state will take.
  idx_.emplace(id, states_.size());
  states_.push_back(std::move(s));
}

void States::UpdateOffset(const State& s, std::int64_t offset, base::Timestamp ts) {
  // s is const and cannot take the cache, so a missing Id is computed into a local string, before
  // the lock is held.
  const std::string computed = s.Id.empty() ? s.ID() : std::string();
  const std::string& id = s.Id.empty() ? computed : s.Id;
  {
    std::lock_guard lock(mu_);
    if (auto it = idx_.find(id); it != idx_.end()) {
      State& stored = states_[it->second];
      // Someone else changed the stored state: it is replaced whole, as
      // Update would.
      const bool same = stored.Finished == s.Finished && stored.FileInfo == s.FileInfo &&
                        stored.SourceUsed == s.SourceUsed && stored.TTL == s.TTL && stored.Meta == s.Meta &&
                        stored.FileStateOS == s.FileStateOS && stored.Source == s.Source && stored.Type == s.Type;
      // FileInfo and Meta were compared as pointers, which is cheap for a call made per line.
      // Equal contents in separate objects therefore count as a change and lead to a full copy.
      if (!same) {
        stored = s;
        if (stored.Id.empty()) stored.Id = id;
      }
      stored.Offset = offset;
      stored.Timestamp = ts;
      return;
    }
  }
  // The lock was released with the block above; UpdateWithTs takes it again, and the mutex is not
  // recursive.
  State whole = s;
  whole.Offset = offset;
  UpdateWithTs(std::move(whole), ts);
}

// May fill the caller's Id cache, which happens before the lock because s is not part of the
// table.
State States::FindPrevious(State& s) const {
  const std::string& id = s.ID();
  std::lock_guard lock(mu_);
  if (auto it = idx_.find(id); it != idx_.end()) return states_[it->second];
  return State{};
}

std::pair<int, int> States::Cleanup() { return CleanupImpl(false, nullptr); }

std::pair<int, int> States::CleanupWith(const std::function<void(const std::string&)>& callback) {
  return CleanupImpl(true, &callback);
}

// One pass over the vector, where len marks the end of the states still kept. A removed state is
// replaced by the last one, and i then stays put so that the moved state is examined too. This
// avoids shifting the rest but changes their order.
std::pair<int, int> States::CleanupImpl(bool by_cached_id,
                                        const std::function<void(const std::string&)>* callback) {
  std::lock_guard lock(mu_);
  const base::Timestamp now = base::NowLocal();
  const std::size_t before = states_.size();
  std::size_t len = before;
  int pending = 0;
  for (std::size_t i = 0; i < len;) {
    State& s = states_[i];
    const bool can_expire = s.TTL.count() > 0;
    // A state without a time stamp is older than any TTL.
    const bool expired = can_expire && (IsZeroTime(s.Timestamp) ||
                                        std::chrono::nanoseconds(now.unix_nanos - s.Timestamp.unix_nanos) > s.TTL);
    // TTL 0 is due at once, a negative TTL never is, and a positive one is compared with the age:
    // with one minute, 30 seconds is pending and two minutes is expired.
    if (s.TTL.count() != 0 && !expired) {
      if (can_expire) ++pending;
      ++i;
      continue;
    }
    // An unfinished state is still being read, and dropping it would lose its offset. It stays
    // without being counted as pending.
    if (!s.Finished) {
      keelson::logp::Err("State for %s should have been dropped, but couldn't as state is not finished.",
                         s.Source);
      ++i;
      continue;
    }
    const std::string id = by_cached_id ? s.Id : s.ID();
    idx_.erase(id);
    // Runs with the table locked, so the callback must not call into this table.
    if (callback != nullptr && *callback) (*callback)(id);
    keelson::logp::Debug("state", "State removed for %v because of older: %v", s.Source, s.TTL);
    --len;
    // When the removed state was the last one there is nothing to move, and writing the index here
    // would bring back the entry just erased.
    if (i != len) {
      states_[i] = std::move(states_[len]);
      idx_[states_[i].ID()] = i;
    }
  }
  // Cuts off the removed and moved-from states at the end; until here the vector keeps its old
  // size.
  states_.resize(len);
  return {static_cast<int>(before - len), pending};
}

int States::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(states_.size());
}

std::vector<State> States::GetStates() const {
  std::lock_guard lock(mu_);
  return states_;
}

// The index is rebuilt from nothing, and ID() fills the cache of each stored state on the way.
void States::SetStates(std::vector<State> states) {
  std::lock_guard lock(mu_);
  states_ = std::move(states);
  idx_.clear();
  for (std::size_t i = 0; i < states_.size(); ++i) idx_[states_[i].ID()] = i;
}

// IDs do not change, so the index stays valid. With TTL -2 a later Cleanup keeps these states
// until an update gives them another TTL.
void States::ResetStates() {
  std::lock_guard lock(mu_);
  for (State& s : states_) {
    s.Finished = true;
    s.TTL = std::chrono::nanoseconds(-2);
  }
}

std::unique_ptr<States> States::Copy() const {
  auto c = std::make_unique<States>();
  // GetStates locks this table and SetStates the new one, one after the other, so the two locks
  // are never held together.
  c->SetStates(GetStates());
  return c;
}

}  // namespace marram::input::file
