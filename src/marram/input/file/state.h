#pragma once

// File states: how far one log file has been read, and the lock-protected
// table of them keyed by state ID. The input, its harvesters and the
// registrar all trade in these.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/file/file.h"

namespace marram::input::file {

using MetaMap = std::map<std::string, std::string, std::less<>>;
// Meta maps are shared and never changed once made, so copying a state (done
// for every line read) copies a pointer.
using Meta = std::shared_ptr<const MetaMap>;

// The zero time: earlier than every real time stamp; "0001-01-01T00:00:00Z"
// in JSON.
inline constexpr base::Timestamp kZeroTime{std::numeric_limits<std::int64_t>::min(), 0};
inline bool IsZeroTime(const base::Timestamp& t) { return t.unix_nanos == kZeroTime.unix_nanos; }

// What a scan learnt about a file.
struct FileInfo {
  std::string name;
  struct stat stat {};
  // Nanoseconds since the epoch, where the filesystem records a birth time:
  // it tells a file apart from an earlier one that had the same identity.
  std::optional<std::int64_t> birth = std::nullopt;
};

struct State {
  // Cached state ID; empty until first asked for.
  std::string Id;
  bool Finished = false;
  std::shared_ptr<const file::FileInfo> FileInfo;
  bool SourceUsed = false;
  std::string Source;
  std::int64_t Offset = 0;
  base::Timestamp Timestamp = kZeroTime;
  std::chrono::nanoseconds TTL{0};
  std::string Type;
  // Absent (null) or with at least one entry once normalised.
  file::Meta Meta;
  keelson::common::file::StateOS FileStateOS;

  // Computes the ID on first use and caches it; later calls return the cache.
  const std::string& ID();
  // The ID without caching: the cache when set, otherwise computed.
  std::string ID() const;
  bool IsEqual(State& other) { return ID() == other.ID(); }
  bool IsEmpty() const;
};

// The state that travels with one event: the harvester's state of the run,
// shared by all its events, and the offset this event reaches. Only the
// offset changes from line to line, so an event carries no copy of the rest.
struct EventState {
  std::shared_ptr<const State> base;
  std::int64_t offset = 0;

  // base with this event's offset.
  State Get() const {
    State s = *base;
    s.Offset = offset;
    return s;
  }
};

// The ID of a state with this identity and meta (null or empty for none),
// without a state to hold it.
std::string StateID(const keelson::common::file::StateOS& os, const MetaMap* meta);

// A new state: TTL -1 (never expires), now as time stamp; meta is kept only
// when it has entries.
State NewState(const FileInfo& info, std::string path, std::string type, const MetaMap* meta = nullptr);

// The meta map of entries, or null when it has none.
Meta MakeMeta(MetaMap entries);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the
// zone offset ("Z" for UTC).
std::string FormatRFC3339Nano(const base::Timestamp& t);
base::Result<base::Timestamp> ParseRFC3339(std::string_view text);

// Appends the state's registry-file object: keys "source", "offset",
// "timestamp", "ttl", "type", "meta", "FileStateOS" in this order, with
// "<", ">" and "&" escaped.
void AppendJSON(std::string& out, const State& s);
// Reads one registry-file object; unknown keys are ignored and missing keys
// leave their fields empty.
base::Result<State> StateFromJSON(const nlohmann::json& j);

class States {
 public:
  States() = default;
  States(const States&) = delete;
  States& operator=(const States&) = delete;

  void Update(State s);
  void UpdateWithTs(State s, base::Timestamp ts);
  // Update(s at offset), for a caller whose state changed only in its
  // offset since its last update: the stored state takes the offset and the
  // time stamp, and no copy is made. A state not in the table is added whole.
  void UpdateOffset(const State& s, std::int64_t offset, base::Timestamp ts);
  // A copy of the stored state with the same ID, or an empty state.
  State FindPrevious(State& s) const;
  // f(the stored state with this ID, or null), under the table's lock: a
  // look without a copy. f must not call into the table.
  template <class F>
  decltype(auto) Peek(const std::string& id, F&& f) const {
    std::lock_guard lock(mu_);
    const auto it = idx_.find(id);
    return std::forward<F>(f)(it == idx_.end() ? static_cast<const State*>(nullptr) : &states_[it->second]);
  }
  // f(state) for every stored state in order, under the table's lock; f
  // must not call into the table.
  template <class F>
  void ForEach(F&& f) const {
    std::lock_guard lock(mu_);
    for (const State& s : states_) f(s);
  }
  // (removed, kept states that can still expire).
  std::pair<int, int> Cleanup();
  // The same, finding the index entry through the cached Id and telling
  // callback each removed Id.
  std::pair<int, int> CleanupWith(const std::function<void(const std::string&)>& callback);
  int Count() const;
  std::vector<State> GetStates() const;
  void SetStates(std::vector<State> states);
  // Every state finished with TTL -2.
  void ResetStates();
  std::unique_ptr<States> Copy() const;

 private:
  std::pair<int, int> CleanupImpl(bool by_cached_id, const std::function<void(const std::string&)>* callback);

  // A plain mutex: every harvester updates its state once per line, and
  // readers are rare.
  mutable std::mutex mu_;
  std::vector<State> states_;
  std::unordered_map<std::string, std::size_t> idx_;
};

}  // namespace marram::input::file
