/*
 * Turns events into the JSON bodies of log-record requests and keeps the records within a byte
 * budget. build sorts a batch into groups by stream and tags and may fill several requests per
 * group; getLogRecords makes one request from a run of neighbouring events and tells through End
 * where the next run starts. Both use tagsOf, streamOf, message, checkRecordSize and offsetOf
 * before a record is appended. They share msg_, rec_, reqs_ and the tag cache, so a requestBuilder
 * serves one call at a time, and a result lasts only until the next call.
 */
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/jsontext.h"
#include "keelson/outputs/kro/kro.h"
#include "tvcsdk/util/util.h"

namespace keelson::outputs::kro {

namespace {

constexpr std::size_t kMaxLoggedMessage = 1024;
// The first factor is 64-bit, so the product, 1,296,000 seconds in nanoseconds, is not computed in
// int, where it would overflow.
constexpr std::int64_t kTooOldNanos = std::int64_t{15} * 24 * 3600 * 1000000000;
// Negative because DropInvalidEvents takes age as now minus timestamp: an event two hours ahead
// has an age of minus two hours.
constexpr std::int64_t kTooNewNanos = std::int64_t{-2} * 3600 * 1000000000;

const base::JSONOptions kMessageJSON{.escape_html = true, .nonfinite_as_null = true};

void AppendUint(std::string& out, std::uint64_t v) {
  // The longest 64-bit number takes 20 characters, so to_chars has room for every value. It writes
  // no terminating zero, hence the append by length.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Leaves the logRecords array open. Records are appended behind it, and AppendTail closes both the
// array and the object.
void AppendHead(std::string& out, std::string_view stream, std::string_view type) {
  out += R"({"logStreamName":)";
  base::AppendJSONString(out, stream);
  out += R"(,"type":)";
  base::AppendJSONString(out, type);
  out += R"(,"logRecords":[)";
}

// The tag list, null without tags.
void AppendTags(std::string& out, const std::vector<logTag>* tags) {
  if (tags == nullptr) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < tags->size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"k":)";
    base::AppendJSONString(out, (*tags)[i].k);
    out += R"(,"v":)";
    base::AppendJSONString(out, (*tags)[i].v);
    out += '}';
  }
  out += ']';
}

void AppendTail(std::string& out, const std::vector<logTag>* tags) {
  out += R"(],"tags":)";
  AppendTags(out, tags);
  out += '}';
}

std::string TagText(const base::Value& v) {
  if (auto s = v.IfString()) return std::string(*s);
  return base::Sprintf("%v", v);
}

// A number a processor may have put there; anything else gets a new offset.
std::uint64_t StoredOffset(const drift::Event& e) {
  if (e.meta.IsNull()) return 0;
  auto v = e.meta.Find("kro.offset");
  if (!v || *v == nullptr) return 0;
  if (const std::uint64_t* u = (*v)->IfUint()) return *u;
  // A negative number would turn into a huge unsigned one, so it counts as no offset, like zero.
  if (const std::int64_t* i = (*v)->IfInt(); i && *i > 0) return static_cast<std::uint64_t>(*i);
  return 0;
}

}  // namespace

std::size_t reqBodyEmptySize() {
  static const std::size_t n = [] {
    std::string s;
    AppendHead(s, "", "JSON");
    // An empty list and not a null pointer, so the tags count as the two bytes of [] instead of
    // the four of null.
    const std::vector<logTag> none;
    AppendTail(s, &none);
    return s.size();
  }();
  return n;
}

std::size_t recordMarshalSize() {
  static const std::size_t n = [] {
    std::string s = R"({"message":)";
    base::AppendJSONString(s, "");
    s += R"(,"timestamp":0})";
    return s.size();
  }();
  return n;
}

std::vector<logTag> constructLogTags(const common::MapStr& meta, management::SystemType system) {
  std::vector<logTag> tags;
  if (meta.IsNull() || meta.Empty()) return tags;
  auto it = meta.Map().find("meta_tags");
  if (it == meta.Map().end() || !it->second.IsMap()) return tags;
  for (const auto& [k, v] : it->second.AsMap()) {
    std::string text = TagText(v);
    // The mount prefix is cut from the file_path tag alone, and only for a daemon set; a path that
    // does not begin with it stays whole.
    if (system == management::SystemType::SystemDaemonSet && k == "file_path" && text.starts_with(kHostMount)) {
      text.erase(0, kHostMount.size());
    }
    tags.push_back({k, std::move(text)});
  }
  return tags;
}

eventTags constructLogTagsAndMD5(const common::MapStr& meta, management::SystemType system) {
  eventTags out;
  out.tags = constructLogTags(meta, system);
  // Without tags the key stays empty, so in build the untagged events of one stream share a group.
  if (out.tags.empty()) return out;
  // The map's order is the keys' byte order.
  std::string concat;
  for (const logTag& t : out.tags) {
    concat += t.k;
    concat += t.v;
  }
  out.key = tvcsdk::util::MD5Hex(concat);
  return out;
}

std::atomic<std::uint32_t> seq{0};

std::uint32_t nextSequence() {
  // fetch_add returns the value before the addition, hence the + 1: the first caller gets 1.
  // Relaxed order is enough, as the addition is atomic and the counter publishes no other data.
  std::uint32_t n = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  // 0 would leave the field out: past the last number it starts at 1.
  while (n == 0) n = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  return n;
}

// Zero means absent for offset and sequence, and that member is then left out; the timestamp is
// written even when it is 0. Commas between records are the caller's work.
void appendLogRecord(std::string& out, std::string_view message, std::int64_t millis, std::uint64_t offset,
                     std::uint32_t sequence) {
  out += R"({"message":)";
  base::AppendJSONString(out, message);
  out += R"(,"timestamp":)";
  AppendInt(out, millis);
  if (offset != 0) {
    out += R"(,"offset":)";
    AppendUint(out, offset);
  }
  if (sequence != 0) {
    out += R"(,"sequence":)";
    AppendUint(out, sequence);
  }
  out += '}';
}

// Leaves the text of the event in msg_ for the steps that follow. A text_only event without a
// string under @raw gives an empty message and still counts as a success; false is returned only
// when the fields can't be encoded, and the callers then count the event as dropped.
bool requestBuilder::message(const drift::Event& e, const logp::Logger& log) {
  msg_.clear();
  if (e.text_only) {
    if (!e.fields.IsNull()) {
      auto it = e.fields.Map().find("@raw");
      if (it != e.fields.Map().end() && it->second.IsString()) msg_ = it->second.AsString();
    }
    return true;
  }
  if (e.fields.IsNull()) {
    msg_ = "{}";
    return true;
  }
  if (auto st = base::AppendJSON(msg_, e.fields.AsValue(), kMessageJSON); !st) {
    log.Warnf("Drop event that can not be encoded: %v", st.error());
    return false;
  }
  return true;
}

// Takes the next slot of reqs_ and makes it the group's open request. Slots from earlier calls are
// reused, so each field must be reset here or old data would leak into the new request.
// emplace_back may move the whole vector: references to other requests are invalid after this
// call.
bulkLogRecordsReq& requestBuilder::begin(const std::string& stream, const eventTags& tags, group& g) {
  if (used_ == reqs_.size()) reqs_.emplace_back();
  bulkLogRecordsReq& r = reqs_[used_];
  g.open = used_++;
  r.LogStream = stream;
  r.LogTags = tags.tags;
  r.Body.clear();
  AppendHead(r.Body, stream, s_.presetType.empty() ? std::string_view("JSON") : std::string_view(s_.presetType));
  r.Records = 0;
  r.WriteBytes = 0;
  r.Dropped = 0;
  r.CurEvents.clear();
  r.FirstOffset = r.LastOffset = 0;
  r.Budget = s_.budget;
  r.Finished = false;
  return r;
}

// Must run once per request, after its last record, since it closes the body. An empty tag list is
// sent as null.
void requestBuilder::finish(bulkLogRecordsReq& r) const {
  AppendTail(r.Body, r.LogTags.empty() ? nullptr : &r.LogTags);
  r.Finished = true;
}

// Per event, inlined into the loops: a call each costs about 2% of a
// record.
[[gnu::always_inline]] inline void requestBuilder::tagsOf(const drift::Event& e) {
  // The tags of the events of one input share their meta_tags map.
  base::Ref<base::ValueMap> tagsMap;
  if (!e.meta.IsNull()) {
    auto it = e.meta.Map().find("meta_tags");
    if (it != e.meta.Map().end() && it->second.IsMap()) tagsMap = it->second.MapHandle();
  }
  // Comparing map handles spares building the tags and their MD5 again for neighbouring events
  // with the same map. lastHadTags_ says that the cache is filled, not that there are tags:
  // without it a first event with no tags would match the empty handle and skip the computation.
  if (!lastHadTags_ || tagsMap != lastTagsMap_) {
    lastTags_ = constructLogTagsAndMD5(e.meta, s_.system);
    lastTagsMap_ = std::move(tagsMap);
    lastHadTags_ = true;
  }
}

[[gnu::always_inline]] inline void requestBuilder::streamOf(const drift::Event& e, bool daemonSet, std::string& stream) const {
  // Without a placeholder to fill, stream keeps the configured value the caller gave it.
  if (!daemonSet) return;
  std::string name = e.meta.IsNull() ? std::string() : outil::GetLogStreamInDaemonSet(e.meta);
  if (name.empty()) name = s_.hostname;
  // Starts from the template again, because stream still holds the name of the previous event. The
  // search goes on behind the inserted name, so a name that contains the placeholder can't make
  // the loop endless.
  stream = s_.logStream;
  for (auto p = stream.find(kHostnamePlaceholder); p != std::string::npos;
       p = stream.find(kHostnamePlaceholder, p + name.size())) {
    stream.replace(p, kHostnamePlaceholder.size(), name);
  }
}

[[gnu::always_inline]] inline bool requestBuilder::checkRecordSize(const logp::Logger& log) {
  // Measures the raw message, before JSON escaping and the record's other members are added; the
  // budget checks in build and getLogRecords cover the encoded size. A message of exactly
  // maxRecordBytes passes.
  if (static_cast<std::int64_t>(msg_.size()) <= s_.maxRecordBytes) return true;
  if (!s_.keepOversizeLog) {
    log.Warnf("Drop too big event! event: %s size: %d", std::string_view(msg_).substr(0, kMaxLoggedMessage),
              msg_.size());
    return false;
  }
  log.Warnf("a log was truncated, origin length:%d, length after truncation:%d", msg_.size(), s_.maxRecordBytes);
  msg_.resize(static_cast<std::size_t>(s_.maxRecordBytes));
  return true;
}

[[gnu::always_inline]] inline std::uint64_t requestBuilder::offsetOf(drift::Event& e, offsetHandler& offsets) {
  if (!offsets.enabled()) return 0;
  std::uint64_t offset = StoredOffset(e);
  if (offset == 0) {
    // The new number is written back to the event under kro.offset, the key StoredOffset looks
    // for.
    offset = offsets.inc();
    (void)e.PutValue("@metadata.kro.offset", base::Value(offset));
  }
  return offset;
}

// Finds by binary search the longest start of msg_ whose encoded record fits the budget; escaping
// makes the encoded length differ from the raw one, so each try is encoded. On success msg_ is cut
// and rec_ holds the record. npos means that even an empty message is too big; that case is logged
// here, so callers must not log it again.
std::size_t requestBuilder::cutToFit(std::int64_t budget, std::int64_t millis, std::uint64_t offset,
                                     std::uint32_t sequence, const logp::Logger& log) {
  rec_.clear();
  appendLogRecord(rec_, {}, millis, offset, sequence);
  if (static_cast<std::int64_t>(rec_.size()) > budget) {
    log.Warnf("Drop too big event! event: %s size: %d", std::string_view(msg_).substr(0, kMaxLoggedMessage),
              msg_.size());
    return std::string::npos;
  }
  std::size_t lo = 0, hi = msg_.size();
  while (lo < hi) {
    // Rounds up, so that lo = mid makes progress when hi is lo + 1. Example: 8 plain letters, 40
    // bytes of record around them and a budget of 45. mid 4 fits (44), 6 does not (46), 5 does
    // (45), and lo ends at 5.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    rec_.clear();
    appendLogRecord(rec_, std::string_view(msg_).substr(0, mid), millis, offset, sequence);
    if (static_cast<std::int64_t>(rec_.size()) <= budget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  log.Warnf("a log was truncated, origin length:%d, length after truncation:%d", msg_.size(), lo);
  msg_.resize(lo);
  // The last try may have been one that did not fit, so the record is encoded once more from the
  // cut message.
  rec_.clear();
  appendLogRecord(rec_, msg_, millis, offset, sequence);
  return lo;
}

// Fills used_ requests from the whole batch. Groups may alternate in the batch; each keeps its own
// open request, and events keep their order within a group. A group whose events were all dropped
// still yields a request, with Records 0.
std::span<bulkLogRecordsReq> requestBuilder::build(std::span<publisher::Event> events, offsetHandler& offsets,
                                                   const logp::Logger& log) {
  used_ = 0;
  groups_.clear();
  lastTagsMap_.reset();
  lastHadTags_ = false;
  const bool daemonSet = s_.system == management::SystemType::SystemDaemonSet &&
                         s_.logStream.find(kHostnamePlaceholder) != std::string::npos;
  std::string stream = s_.logStream;
  std::size_t lastGroup = 0;

  for (std::size_t i = 0; i < events.size(); ++i) {
    drift::Event& e = events[i].content;
    e.AddTimeline("beforeParseLogRecord");
    tagsOf(e);
    streamOf(e, daemonSet, stream);

    group* g = nullptr;
    // Neighbouring events tend to share a group, so the last one is tried before the linear
    // search.
    if (lastGroup < groups_.size() && groups_[lastGroup].key == lastTags_.key && groups_[lastGroup].stream == stream) {
      g = &groups_[lastGroup];
    } else {
      for (std::size_t j = 0; j < groups_.size(); ++j) {
        if (groups_[j].key == lastTags_.key && groups_[j].stream == stream) {
          g = &groups_[j];
          lastGroup = j;
          break;
        }
      }
    }
    if (g == nullptr) {
      groups_.push_back({stream, lastTags_.key, 0});
      lastGroup = groups_.size() - 1;
      g = &groups_.back();
      begin(stream, lastTags_, *g);
    }

    if (!message(e, log) || !checkRecordSize(log)) {
      ++reqs_[g->open].Dropped;
      continue;
    }
    const std::uint64_t offset = offsetOf(e, offsets);
    // Whole milliseconds: 1,999,999 ns gives 1.
    const std::int64_t millis = e.timestamp.unix_nanos / 1000000;

    // The record goes straight into the open request; a record that does
    // not fit is moved to a new one.
    bulkLogRecordsReq* open = &reqs_[g->open];
    std::string& body = open->Body;
    // Resizing back to mark removes the record together with its comma; start lies behind the
    // comma, so cost is the record alone.
    const std::size_t mark = body.size();
    if (open->Records > 0) body += ',';
    const std::size_t start = body.size();
    appendLogRecord(body, msg_, millis, offset);
    std::int64_t cost = static_cast<std::int64_t>(body.size() - start);
    // Larger than the budget of a fresh request, so a new one would not help: the record is cut or
    // dropped.
    if (cost > s_.budget) {
      body.resize(mark);
      if (!s_.keepOversizeLog || cutToFit(s_.budget, millis, offset, 0, log) == std::string::npos) {
        if (!s_.keepOversizeLog) {
          log.Warnf("Drop too big event! event: %s size: %d", std::string_view(msg_).substr(0, kMaxLoggedMessage),
                    msg_.size());
        }
        ++open->Dropped;
        continue;
      }
      cost = static_cast<std::int64_t>(rec_.size());
      // The cut record is at most s_.budget, so it surely fits a request that was just begun.
      if (cost > open->Budget) open = &begin(stream, lastTags_, *g);
      if (open->Records > 0) open->Body += ',';
      open->Body += rec_;
    } else if (cost > open->Budget) {
      // The record must be saved and the body restored before begin, which may move reqs_ and
      // leave body dangling. The request left behind has at least one record, because an empty one
      // still has its full budget.
      rec_.assign(body, start, body.size() - start);
      body.resize(mark);
      open = &begin(stream, lastTags_, *g);
      open->Body += rec_;
    }
    open->Budget -= cost;
    if (open->Records == 0) open->FirstOffset = offset;
    open->LastOffset = offset;
    ++open->Records;
    // Counts raw message bytes after any cut, not the encoded size.
    open->WriteBytes += static_cast<std::int64_t>(msg_.size());
    open->CurEvents.push_back(i);
    e.AddTimeline("afterParseLogRecord");
    // One byte for the comma: a record of 100 bytes takes 101 from the budget. After an exact fit
    // Budget is -1, and the next record opens a new request.
    open->Budget -= 1;
  }

  // In the order they were begun, so each group's requests keep theirs.
  for (std::size_t j = 0; j < used_; ++j) finish(reqs_[j]);
  return {reqs_.data(), used_};
}

// Builds one request in reqs_[0] from the events that start at index and share stream and tags. To
// walk a batch, pass the returned End as the next index. index must lie inside events, because the
// head is written when the first event is reached.
bulkLogRecordsReq& requestBuilder::getLogRecords(std::span<publisher::Event> events, std::size_t index,
                                                 offsetHandler& offsets, const logp::Logger& log) {
  used_ = 0;
  groups_.clear();
  lastTagsMap_.reset();
  lastHadTags_ = false;
  const bool daemonSet = s_.system == management::SystemType::SystemDaemonSet &&
                         s_.logStream.find(kHostnamePlaceholder) != std::string::npos;
  std::string stream = s_.logStream;

  if (reqs_.empty()) reqs_.emplace_back();
  bulkLogRecordsReq& r = reqs_[0];
  used_ = 1;
  r.Index = r.End = index;
  r.Records = 0;
  r.WriteBytes = 0;
  r.Dropped = 0;
  r.CurEvents.clear();
  r.FirstOffset = r.LastOffset = 0;
  r.Finished = false;
  r.Body.clear();
  // The run's whole budget: the tags are not covered by the margin here.
  std::int64_t whole = s_.budget;

  for (std::size_t i = index; i < events.size(); ++i) {
    drift::Event& e = events[i].content;
    tagsOf(e);
    streamOf(e, daemonSet, stream);
    // The first event sets stream and tags for the run, and the size of the encoded tags comes off
    // the budget: 4 bytes for null. Later events are compared with these values, and the first
    // that differs ends the run.
    if (i == index) {
      r.LogStream = stream;
      r.LogTags = lastTags_.tags;
      AppendHead(r.Body, stream, "JSON");
      std::string tagsJSON;
      AppendTags(tagsJSON, r.LogTags.empty() ? nullptr : &r.LogTags);
      whole -= static_cast<std::int64_t>(tagsJSON.size());
      r.Budget = whole;
    } else if (stream != r.LogStream || lastTags_.tags != r.LogTags) {
      break;
    }
    e.AddTimeline("beforeParseLogRecord");

    if (!message(e, log) || !checkRecordSize(log)) {
      ++r.Dropped;
      // A dropped event is consumed too, or the next run would meet it again.
      r.End = i + 1;
      continue;
    }
    const std::uint64_t offset = offsetOf(e, offsets);
    const std::int64_t millis = e.timestamp.unix_nanos / 1000000;
    // Taken before the size check, so an event put off to the next run gets another number there
    // and the sequence can have gaps.
    const std::uint32_t sequence = nextSequence();

    const std::size_t mark = r.Body.size();
    if (r.Records > 0) r.Body += ',';
    const std::size_t start = r.Body.size();
    appendLogRecord(r.Body, msg_, millis, offset, sequence);
    std::int64_t cost = static_cast<std::int64_t>(r.Body.size() - start);
    // Dropped events take nothing from Budget, so with no record stored yet it still equals whole,
    // and a record that fails here can't fit any request with these tags.
    if (cost > r.Budget) {
      r.Body.resize(mark);
      if (r.Records > 0) break;  // the next run begins with this event
      // Alone over the whole budget: oversize.
      r.End = i + 1;
      if (!s_.keepOversizeLog || cutToFit(whole, millis, offset, sequence, log) == std::string::npos) {
        if (!s_.keepOversizeLog) {
          log.Warnf("Drop too big event! event: %s size: %d", std::string_view(msg_).substr(0, kMaxLoggedMessage),
                    msg_.size());
        }
        ++r.Dropped;
        continue;
      }
      cost = static_cast<std::int64_t>(rec_.size());
      r.Body += rec_;
    }
    r.End = i + 1;
    r.Budget -= cost;
    if (r.Records == 0) r.FirstOffset = offset;
    r.LastOffset = offset;
    ++r.Records;
    r.WriteBytes += static_cast<std::int64_t>(msg_.size());
    r.CurEvents.push_back(i);
    e.AddTimeline("afterParseLogRecord");
    r.Budget -= 1;
  }
  finish(r);
  return r;
}

// Returns copies of the events within the limit that flag names, in their order, and logs the
// others. Any flag but tooOld and tooNew gives an empty list.
std::vector<publisher::Event> DropInvalidEvents(std::span<const publisher::Event> events, std::string_view flag,
                                                base::Timestamp now, const logp::Logger& log) {
  std::vector<publisher::Event> kept;
  const bool tooOld = flag == "tooOld";
  if (!tooOld && flag != "tooNew") return kept;
  for (const publisher::Event& ev : events) {
    const std::int64_t age = now.unix_nanos - ev.content.timestamp.unix_nanos;
    // Both limits are exclusive: an age of exactly 15 days is dropped. An event stamped three
    // hours ahead has an age of minus three hours, which is below minus two, so tooNew drops it.
    if (tooOld ? age < kTooOldNanos : age > kTooNewNanos) {
      kept.push_back(ev);
    } else {
      log.Warnf(tooOld ? "Drop too old event: %v" : "Drop too new event: %v", ev.content.fields);
    }
  }
  return kept;
}

}  // namespace keelson::outputs::kro
