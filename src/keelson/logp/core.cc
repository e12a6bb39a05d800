/*
 * Turns log entries into lines of text and passes them to standard error, another sink or the
 * system event log. A core decides by level, and in one case also by logger name, whether an entry
 * is wanted; Write does not test this again, so callers ask first. A writing core has its shared
 * encoder append the line to a buffer, its own context fields ahead of the entry's, and then hands
 * the buffer to the destination. With leaves a core as it was and returns a new one over the same
 * encoder and destination.
 */
#include "keelson/logp/core.h"

#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/timefmt.h"
#include "platform/eventlog.h"

namespace keelson::logp {
namespace {

// Digits come out lowest first, so they are collected in buf and copied backwards. The width is a
// minimum and counts digits without the sign: -5 at width 2 gives "-05", while 2024 at width 2
// stays whole.
void AppendInt(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  // The magnitude is taken in unsigned arithmetic because the lowest int64 has no positive
  // counterpart. Even the 20 digits of the largest uint64 fit buf.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Field values in the shared JSON form, with what a log line needs besides:
// no HTML escapes, the log's own time stamps, and a text for values that
// have no JSON form, since a log line never fails.
base::JSONOptions ValueOptions(bool spaced) {
  base::JSONOptions o;
  o.escape_html = false;
  o.spaced = spaced;
  o.nonfinite_as_text = true;
  o.objects_by_type_name = true;
  o.time = &AppendTime;
  return o;
}

void AppendJSONString(std::string& out, std::string_view s) { base::AppendJSONString(out, s, false); }

void AppendJSONValue(std::string& out, const base::Value& v, bool spaced) {
  // Both option sets are built on the first call and then only read; the initialisation of local
  // statics is thread-safe.
  static const base::JSONOptions kCompact = ValueOptions(false);
  static const base::JSONOptions kSpaced = ValueOptions(true);
  (void)base::AppendJSON(out, v, spaced ? kSpaced : kCompact);
}

// Writes the members of both field lists (without braces); returns the
// number of namespaces left open.
int AppendFields(std::string& out, std::span<const Field> a, std::span<const Field> b, bool spaced, bool first) {
  // A namespace field writes its key and an opening brace but no closing one, so what follows
  // nests inside it, b's fields included when the namespace stands in a. In compact form with
  // first true, x=1, namespace n, y=2 gives "x":1,"n":{"y":2 and returns 1; the caller must append
  // that many braces.
  int open = 0;
  auto one = [&](const Field& f) {
    if (!first) out += spaced ? ", " : ",";
    AppendJSONString(out, f.key);
    out += spaced ? ": " : ":";
    if (f.kind == Field::Kind::kNamespace) {
      out += '{';
      ++open;
      // The object just opened is empty, so its first member must not get a comma.
      first = true;
      return;
    }
    first = false;
    AppendJSONValue(out, f.value, spaced);
  };
  for (const auto& f : a) one(f);
  for (const auto& f : b) one(f);
  return open;
}

void AppendCaller(std::string& out, const Entry& e) {
  std::string_view file = e.file;
  // The last directory and the file name.
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos && slash > 0) {
    const auto prev = file.rfind('/', slash - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out += file;
  out += ':';
  AppendInt(out, e.line, 0);
}

class ConsoleEncoder final : public Encoder {
 public:
  explicit ConsoleEncoder(bool with_time) : with_time_(with_time) {}
  void Encode(std::string& out, const Entry& e, std::span<const Field> context,
              std::span<const Field> fields) const override {
    if (with_time_) {
      AppendTime(out, e.time);
      out += '\t';
    }
    out += CapitalName(e.level);
    if (!e.logger_name.empty()) {
      out += "\t[";
      out += e.logger_name;
      out += ']';
    }
    if (!e.file.empty()) {
      out += '\t';
      AppendCaller(out, e);
    }
    out += '\t';
    out += e.message;
    if (!context.empty() || !fields.empty()) {
      out += "\t{";
      const int open = AppendFields(out, context, fields, true, true);
      // Open namespaces end before the brace that closes the field object itself.
      out.append(static_cast<std::size_t>(open), '}');
      out += '}';
    }
    if (!e.stack.empty()) {
      out += '\n';
      out += e.stack;
    }
    out += '\n';
  }

 private:
  bool with_time_;
};

class JSONEncoder final : public Encoder {
 public:
  void Encode(std::string& out, const Entry& e, std::span<const Field> context,
              std::span<const Field> fields) const override {
    out += "{\"level\":\"";
    out += LowerName(e.level);
    out += "\",\"timestamp\":\"";
    AppendTime(out, e.time);
    out += '"';
    if (!e.logger_name.empty()) {
      out += ",\"logger\":";
      AppendJSONString(out, e.logger_name);
    }
    if (!e.file.empty()) {
      out += ",\"caller\":\"";
      const std::size_t start = out.size();
      AppendCaller(out, e);
      // Source paths hardly ever need escaping; redo the rare one that does.
      if (std::any_of(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b >= 0x80 || c == '"' || c == '\\';
          })) {
        const std::string caller = out.substr(start);
        // Cutting one character more also removes the opening quote, since AppendJSONString writes
        // both quotes itself. The copy in caller has to be taken before the cut.
        out.resize(start - 1);
        AppendJSONString(out, caller);
      } else {
        out += '"';
      }
    }
    out += ",\"message\":";
    AppendJSONString(out, e.message);
    // Here first is false: the level already stands in the object, so even the first field needs a
    // comma.
    const int open = AppendFields(out, context, fields, false, false);
    // Closing the namespaces at this point keeps the stack trace a member of the outer object
    // rather than of the last namespace.
    out.append(static_cast<std::size_t>(open), '}');
    if (!e.stack.empty()) {
      out += ",\"stacktrace\":";
      AppendJSONString(out, e.stack);
    }
    out += "}\n";
  }
};

class StderrSinkImpl final : public Sink {
 public:
  base::Status Write(std::string_view line) override {
    // The lock is held until the whole line is out, so a line that takes several writes is not
    // mixed with another thread's line from this sink.
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Errorf("write stderr: errno %d", errno));
      }
      // A write may take only part of the line: after 60 of 100 bytes the loop goes on with the
      // other 40.
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  base::Status Sync() override { return {}; }

 private:
  std::mutex mu_;
};

// Refuses every level, so a logger built over it gets kNoLevel as its minimum.
class NopCore final : public Core {
 public:
  bool Enabled(CoreLevel) const override { return false; }
  std::shared_ptr<Core> With(std::vector<Field>) const override { return std::make_shared<NopCore>(); }
  base::Status Write(const Entry&, std::span<const Field>) override { return {}; }
  base::Status Sync() override { return {}; }
};

class IOCore final : public Core {
 public:
  IOCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<Sink> sink, CoreLevel min, std::vector<Field> ctx)
      : enc_(std::move(enc)), sink_(std::move(sink)), min_(min), ctx_(std::move(ctx)) {}

  bool Enabled(CoreLevel level) const override { return level >= min_; }
  std::shared_ptr<Core> With(std::vector<Field> fields) const override {
    std::vector<Field> ctx = ctx_;
    // New fields go behind the old ones, so they land inside a namespace that the old context left
    // open.
    ctx.insert(ctx.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    return std::make_shared<IOCore>(enc_, sink_, min_, std::move(ctx));
  }
  base::Status Write(const Entry& e, std::span<const Field> fields) override {
    // One buffer per thread spares an allocation per entry; a sink that logs
    // while writing (re-entry on this thread) gets a buffer of its own.
    thread_local std::string tls_buf;
    // The buffer and this flag are shared by all IOCore objects on the thread, so a sink that logs
    // through a different core is covered too. Without the flag, the nested call would clear the
    // text that the outer sink is still reading.
    thread_local bool tls_busy = false;
    std::string local;
    const bool reuse = !tls_busy;
    std::string& buf = reuse ? tls_buf : local;
    buf.clear();
    enc_->Encode(buf, e, ctx_, fields);
    if (reuse) tls_busy = true;
    auto st = sink_->Write(buf);
    if (reuse) tls_busy = false;
    // DPanic, Panic and Fatal entries are flushed at once, as the program may end right after
    // them. A failed flush is returned only when the write succeeded, so the earlier error is the
    // one reported.
    if (e.level > CoreLevel::kError) {
      if (auto s = sink_->Sync(); !s && st) st = s;
    }
    return st;
  }
  base::Status Sync() override { return sink_->Sync(); }

 private:
  std::shared_ptr<const Encoder> enc_;
  std::shared_ptr<Sink> sink_;
  CoreLevel min_;
  std::vector<Field> ctx_;
};

// Narrows debug entries by logger name. Only Check sees the name: Enabled answers for the level
// alone and Write passes everything on, so the filter works just for callers that ask Check. Names
// must match exactly: with the selector "harvester", debug entries from "harvester" pass and those
// from "harvester.file" do not.
class SelectiveCore final : public Core {
 public:
  SelectiveCore(std::shared_ptr<Core> inner, std::shared_ptr<const std::set<std::string, std::less<>>> selectors)
      : inner_(std::move(inner)), selectors_(std::move(selectors)), all_(selectors_->contains("*")) {}

  bool Enabled(CoreLevel level) const override { return inner_->Enabled(level); }
  std::shared_ptr<Core> With(std::vector<Field> fields) const override {
    return std::make_shared<SelectiveCore>(inner_->With(std::move(fields)), selectors_);
  }
  bool Check(CoreLevel level, std::string_view name) const override {
    if (!inner_->Check(level, name)) return false;
    if (level != CoreLevel::kDebug) return true;
    return all_ || selectors_->contains(name);
  }
  base::Status Write(const Entry& e, std::span<const Field> fields) override { return inner_->Write(e, fields); }
  base::Status Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<Core> inner_;
  std::shared_ptr<const std::set<std::string, std::less<>>> selectors_;
  // Must stay declared after selectors_, from which the constructor computes it.
  bool all_;
};

class EventLogCore final : public Core {
 public:
  // Entries of all levels carry this one id; their severity travels in the event type.
  static constexpr std::uint32_t eventID = 100;

  EventLogCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<platform::EventLog> log, CoreLevel min,
               std::vector<Field> ctx)
      : enc_(std::move(enc)), log_(std::move(log)), min_(min), ctx_(std::move(ctx)) {}

  bool Enabled(CoreLevel level) const override { return level >= min_; }
  std::shared_ptr<Core> With(std::vector<Field> fields) const override {
    std::vector<Field> ctx = ctx_;
    ctx.insert(ctx.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    return std::make_shared<EventLogCore>(enc_, log_, min_, std::move(ctx));
  }
  base::Status Write(const Entry& e, std::span<const Field> fields) override {
    std::string buf;
    enc_->Encode(buf, e, ctx_, fields);
    // The encoders end their text with a line break, which an event, being a record of its own,
    // does not need.
    if (!buf.empty() && buf.back() == '\n') buf.pop_back();
    platform::EventType type;
    switch (e.level) {
      case CoreLevel::kDebug:
      case CoreLevel::kInfo: type = platform::EventType::kInformation; break;
      case CoreLevel::kWarn: type = platform::EventType::kWarning; break;
      case CoreLevel::kError:
      case CoreLevel::kDPanic:
      case CoreLevel::kPanic:
      case CoreLevel::kFatal: type = platform::EventType::kError; break;
      // A level outside the named ones is returned as an error, and nothing is reported.
      default: return base::Unexpected(base::Errorf("unhandled log level: %v", static_cast<int>(e.level)));
    }
    return log_->Report(type, eventID, buf);
  }
  // Nothing is held back here: Write passes its entry to Report before it returns.
  base::Status Sync() override { return {}; }

 private:
  std::shared_ptr<const Encoder> enc_;
  std::shared_ptr<platform::EventLog> log_;
  CoreLevel min_;
  std::vector<Field> ctx_;
};

}  // namespace

void AppendTime(std::string& out, const base::Timestamp& t) {
  const base::CivilTime c = base::ToCivil(t.unix_nanos, t.offset_seconds);
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += 'T';
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
  out += '.';
  // The division truncates, so 123,999,999 ns is written as 123. Rounding up could reach 1000 and
  // spoil the three-digit field.
  AppendInt(out, c.nanos / 1'000'000, 3);
  if (t.offset_seconds == 0) {
    out += 'Z';
    return;
  }
  // The sign is written apart from the numbers because the hour part can be zero: -1800 gives
  // hours 0 and minutes 30, thus "-0030". An offset of 28800 gives "+0800".
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  out += t.offset_seconds < 0 ? '-' : '+';
  AppendInt(out, off / 3600, 2);
  AppendInt(out, off % 3600 / 60, 2);
}

std::string FormatTime(const base::Timestamp& t) {
  std::string s;
  AppendTime(s, t);
  return s;
}

std::shared_ptr<const Encoder> NewEncoder(EncoderOptions opts) {
  if (opts.json) return std::make_shared<JSONEncoder>();
  return std::make_shared<ConsoleEncoder>(opts.with_time);
}

std::shared_ptr<Sink> StderrSink() {
  // One instance serves the whole process, so all its users take the same lock.
  static const auto sink = std::make_shared<StderrSinkImpl>();
  return sink;
}

std::shared_ptr<Core> NewNopCore() { return std::make_shared<NopCore>(); }

std::shared_ptr<Core> NewIOCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<Sink> sink, CoreLevel min) {
  return std::make_shared<IOCore>(std::move(enc), std::move(sink), min, std::vector<Field>{});
}

std::shared_ptr<Core> NewSelectiveCore(std::shared_ptr<Core> inner, std::set<std::string, std::less<>> selectors) {
  // An empty set means no filter at all, not a filter that matches nothing: debug entries then
  // depend on inner alone.
  if (selectors.empty()) return inner;
  return std::make_shared<SelectiveCore>(std::move(inner),
                                         std::make_shared<const std::set<std::string, std::less<>>>(std::move(selectors)));
}

std::shared_ptr<Core> NewEventLogCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<platform::EventLog> log,
                                      CoreLevel min) {
  return std::make_shared<EventLogCore>(std::move(enc), std::move(log), min, std::vector<Field>{});
}

}  // namespace keelson::logp
