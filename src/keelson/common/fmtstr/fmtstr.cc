/*
 * Compiles templates over events and renders them. CompileEvent gives each distinct field path an
 * index and builds field evaluators that read by that index. At run time evalInto first puts the
 * text of each field, and the time stamp if needed, into a context, and then the formatter appends
 * its parts from there. ContextLease supplies the context and reuses one per thread, so the
 * compiled template, which threads may share, is not written during evaluation. Constant templates
 * need no context and give their text directly.
 */
#include "keelson/common/fmtstr/fmtstr.h"

#include <charconv>
#include <map>
#include <optional>

#include "base/format.h"
#include "keelson/common/dtfmt/dtfmt.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/time.h"
#include "keelson/logp/logp.h"
#include "vine/config.h"

namespace keelson::common::fmtstr {

const base::Error& ErrConvertString() {
  static const base::Error e("can not convert to string");
  return e;
}

namespace {

template <class T>
void appendInt(std::string& out, T v) {
  // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

base::Status AppendValueText(std::string& out, const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kString: out += v.AsString(); return {};
    // Texts ending in "Z" are in UTC, whatever zone the stamp was taken in.
    case base::Kind::kTime: out += Time(v.AsTime()).String(); return {};
    case base::Kind::kMap: out += MapStr(v.MapHandle()).String(); return {};
    case base::Kind::kObject:
      if (auto text = v.AsObject()->Text()) {
        out += *text;
        return {};
      }
      break;
    case base::Kind::kInt: appendInt(out, v.AsInt()); return {};
    case base::Kind::kUint: appendInt(out, v.AsUint()); return {};
    case base::Kind::kFloat: out += base::FormatFloat(v.AsFloat()); return {};
    case base::Kind::kBool: out += v.AsBool() ? "true" : "false"; return {};
    case base::Kind::kNull:
    case base::Kind::kList: break;
  }
  return base::Unexpected(ErrConvertString());
}

base::Result<std::string> TryConvString(const base::Value& v) {
  std::string out;
  if (auto st = AppendValueText(out, v); !st) return base::Unexpected(std::move(st.error()));
  return out;
}

namespace {

// One distinct path, stored in Compiled::fields at the index its evaluators use. required is true
// once some reference to the path lacks a default.
struct FieldInfo {
  std::string path;
  bool required;
};

// Per-evaluation state: the texts of the fields by index and the stamp.
struct EventEvalContext final : EvalContext {
  // May be longer than the current template needs and hold old texts past its field count;
  // evalInto refills the entries that the evaluators read.
  std::vector<std::string> keys;
  // Set just for templates with a time-stamp expansion, stale otherwise.
  base::Timestamp ts;
  std::string buf;  // Run's output
};

// The calling thread's context. A nested evaluation on the same thread (a
// warning written through a sink that formats again, say) gets a context of
// its own instead of the one in use.
class ContextLease {
 public:
  explicit ContextLease(std::size_t num_fields) : leased_(!in_use_) {
    if (leased_) {
      in_use_ = true;
      ctx_ = &pooled_;
    } else {
      ctx_ = &own_.emplace();
    }
    // Growing without ever shrinking keeps the strings' buffers for later evaluations on this
    // thread.
    if (ctx_->keys.size() < num_fields) ctx_->keys.resize(num_fields);
  }
  ~ContextLease() {
    // A nested lease must not clear the flag: the outer one still uses the pooled context.
    if (leased_) in_use_ = false;
  }
  // ctx_ may point into own_, inside this very object, and a copy would also release the flag a
  // second time.
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;

  EventEvalContext& ctx() { return *ctx_; }

 private:
  static thread_local EventEvalContext pooled_;
  static thread_local bool in_use_;

  bool leased_;
  std::optional<EventEvalContext> own_;
  EventEvalContext* ctx_;
};

thread_local EventEvalContext ContextLease::pooled_;
thread_local bool ContextLease::in_use_ = false;

// The cast is unchecked. It holds because these evaluators live in Compiled::formatter, which
// evalInto runs with an EventEvalContext.
const EventEvalContext& eventCtx(const EvalContext& ctx) { return static_cast<const EventEvalContext&>(ctx); }

class EventFieldEvaler final : public FormatEvaler {
 public:
  explicit EventFieldEvaler(std::size_t index) : index_(index) {}
  base::Status Eval(const EvalContext& ctx, std::string& out) const override {
    out += eventCtx(ctx).keys[index_];
    return {};
  }

 private:
  std::size_t index_;
};

class DefaultEventFieldEvaler final : public FormatEvaler {
 public:
  DefaultEventFieldEvaler(std::size_t index, std::string def) : index_(index), default_(std::move(def)) {}
  base::Status Eval(const EvalContext& ctx, std::string& out) const override {
    const std::string& text = eventCtx(ctx).keys[index_];
    // An empty text counts as no text: the default stands in for a field that is absent, has no
    // text form or is really "".
    out += text.empty() ? default_ : text;
    return {};
  }

 private:
  std::size_t index_;
  std::string default_;
};

class EventTimestampEvaler final : public FormatEvaler {
 public:
  explicit EventTimestampEvaler(dtfmt::Formatter f) : f_(std::move(f)) {}
  base::Status Eval(const EvalContext& ctx, std::string& out) const override {
    return f_.AppendTo(out, eventCtx(ctx).ts);
  }

 private:
  dtfmt::Formatter f_;
};

// "[a][b.c]" -> "a.b.c"; blanks around the selectors are trimmed, blanks
// inside them kept.
base::Result<std::string> parseEventPath(std::string_view field) {
  constexpr std::string_view kBlank = " \n\r\t";
  const std::size_t first = field.find_first_not_of(kBlank);
  field = first == std::string_view::npos ? std::string_view() : field.substr(first);
  // If nothing but blanks was given, find_last_not_of returns npos, and npos + 1 wraps to 0,
  // leaving an empty view.
  field = field.substr(0, field.find_last_not_of(kBlank) + 1);

  std::string path;
  // The body runs at least once, so an empty field gets an error rather than an empty path.
  do {
    if (field.empty() || field[0] != '[') {
      return base::Unexpected(base::Error("expected field extractor start with '['"));
    }
    const std::size_t close = field.find(']');
    if (close == std::string_view::npos) return base::Unexpected(base::Error("missing closing ']'"));
    if (close == 1) return base::Unexpected(base::Error("empty fields selector '[]'"));
    if (!path.empty()) path += '.';
    // For "[a][b.c]" the first pass finds ']' at 2, takes "a" and drops three characters; the
    // second takes "b.c" and joins it with a dot.
    path += field.substr(1, close - 1);
    field.remove_prefix(close + 1);
  } while (!field.empty());
  return path;
}

// The text of one field, appended to out.
base::Status fieldString(const drift::Event& event, const std::string& path, std::string& out) {
  const base::Value* v = nullptr;
  // Holds the value GetValue returns, since v points at it until the conversion below.
  base::Value routed;
  if (path.starts_with('@')) {
    // Time stamp and metadata routes.
    auto r = event.GetValue(path);
    if (!r) return base::Unexpected(std::move(r.error()));
    routed = std::move(*r);
    v = &routed;
  } else {
    // Plain field paths are read in place, without copying the value.
    auto r = event.fields.Find(path);
    if (!r) return base::Unexpected(std::move(r.error()));
    v = *r;
  }
  if (auto st = AppendValueText(out, *v); !st) {
    // Logged even when a default will cover the field; a field that is merely absent returns
    // earlier without a log line here.
    logp::Warn("Can not convert key '%v' value to string", path);
    return st;
  }
  return {};
}

}  // namespace

struct EventFormatString::Compiled {
  StringFormatter formatter;
  std::vector<FieldInfo> fields;
  bool timestamp = false;
  std::size_t estimate = 0;

  // keys must already have room for each field, which ContextLease sees to. A path is looked up
  // once per evaluation however many references it has.
  base::Status evalInto(EventEvalContext& ctx, std::string& out, const drift::Event& event) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::string& text = ctx.keys[i];
      text.clear();
      if (auto st = fieldString(event, fields[i].path, text); !st) {
        // An empty text is what makes DefaultEventFieldEvaler use its default. A required field
        // returns here before the formatter has written anything to out.
        text.clear();
        if (fields[i].required) return st;
      }
    }
    if (timestamp) ctx.ts = event.timestamp;
    return formatter.Eval(ctx, out);
  }
};

base::Result<EventFormatString> CompileEvent(std::string_view text) {
  struct KeyInfo {
    std::size_t index;
    bool required;
  };
  std::map<std::string, KeyInfo, std::less<>> keys;
  bool timestamp = false;
  std::size_t estimate = 0;

  auto compileField = [&](std::string_view field,
                          std::span<const VariableOp> ops) -> base::Result<std::shared_ptr<const FormatEvaler>> {
    if (ops.size() > 1) return base::Unexpected(base::Error("Too many format modifiers given"));
    // Tells "%{[x]}" (no default, so required) from "%{[x]:}" (an empty default).
    std::optional<std::string> def;
    if (ops.size() == 1) {
      if (ops[0].op != ":") return base::Unexpected(base::Errorf("unsupported format operator: %v", ops[0].op));
      def = ops[0].param;
    }
    auto path = parseEventPath(field);
    if (!path) return base::Unexpected(std::move(path.error()));
    auto it = keys.find(*path);
    if (it == keys.end()) {
      // keys.size() is evaluated before the insertion, so the first path gets index 0, the next 1.
      it = keys.emplace(std::move(*path), KeyInfo{keys.size(), !def}).first;
    } else if (!def) {
      // A single reference without a default makes the path required for the whole template,
      // whatever the order: "%{[x]:none}-%{[x]}" fails when x is absent.
      it->second.required = true;
    }
    estimate += 16;
    if (def) return std::make_shared<DefaultEventFieldEvaler>(it->second.index, std::move(*def));
    return std::make_shared<EventFieldEvaler>(it->second.index);
  };

  auto compileExpression = [&](std::string_view field,
                               std::span<const VariableOp> ops) -> base::Result<std::shared_ptr<const FormatEvaler>> {
    if (field.empty()) return base::Unexpected(base::Error("empty expression"));
    if (field[0] == '+') {
      // Operators of a time-stamp expansion are ignored: in %{+HH:mm} the
      // colon ends the pattern.
      auto f = dtfmt::NewFormatter(field.substr(1));
      if (!f) {
        return base::Unexpected(
            base::Error::WithReason(base::Sprintf("%v in timestamp expression", f.error()), f.error()));
      }
      timestamp = true;
      estimate += f->EstimateSize();
      return std::make_shared<EventTimestampEvaler>(std::move(*f));
    }
    // The first character decides before any trimming, so "%{ [a]}" ends in the error below.
    if (field[0] == '[') return compileField(field, ops);
    return base::Unexpected(base::Errorf("unsupported format expression \"%v\"", field));
  };

  auto formatter = Compile(text, compileExpression);
  if (!formatter) return base::Unexpected(std::move(formatter.error()));

  auto c = std::make_shared<EventFormatString::Compiled>();
  c->formatter = std::move(*formatter);
  c->fields.resize(keys.size());
  // The map runs in path order while fields needs index order: for "%{[b]}%{[a]}" it visits a
  // first and puts it at 1.
  for (auto& [path, info] : keys) c->fields[info.index] = FieldInfo{path, info.required};
  c->timestamp = timestamp;
  c->estimate = estimate + c->formatter.LiteralSize();

  EventFormatString fs;
  fs.c_ = std::move(c);
  return fs;
}

const EventFormatString::Compiled& EventFormatString::compiled() const {
  if (!c_) base::Panic("fmtstr: use of an EventFormatString that was never compiled");
  return *c_;
}

bool EventFormatString::IsConst() const { return compiled().formatter.IsConst(); }

std::size_t EventFormatString::NumFields() const { return compiled().fields.size(); }

std::vector<std::string> EventFormatString::Fields() const {
  std::vector<std::string> out;
  for (const FieldInfo& f : compiled().fields) {
    if (f.required) out.push_back(f.path);
  }
  return out;
}

base::Result<std::string> EventFormatString::Run(const drift::Event& event) const {
  const Compiled& c = compiled();
  if (c.formatter.IsConst()) return c.formatter.ConstText();
  ContextLease lease(c.fields.size());
  EventEvalContext& ctx = lease.ctx();
  ctx.buf.clear();
  if (auto st = c.evalInto(ctx, ctx.buf, event); !st) return base::Unexpected(std::move(st.error()));
  // Copied, not moved, so the pooled buffer keeps its capacity.
  return ctx.buf;
}

base::Result<std::string> EventFormatString::RunBytes(const drift::Event& event) const {
  const Compiled& c = compiled();
  if (c.formatter.IsConst()) return c.formatter.ConstText();
  std::string out;
  out.reserve(c.estimate);
  ContextLease lease(c.fields.size());
  if (auto st = c.evalInto(lease.ctx(), out, event); !st) return base::Unexpected(std::move(st.error()));
  return out;
}

base::Status EventFormatString::Eval(std::string& out, const drift::Event& event) const {
  const Compiled& c = compiled();
  if (c.formatter.IsConst()) {
    out += c.formatter.ConstText();
    return {};
  }
  // A failed field look-up leaves out untouched, because the formatter runs after the fields have
  // been read.
  ContextLease lease(c.fields.size());
  return c.evalInto(lease.ctx(), out, event);
}

base::Status EventFormatString::Unpack(const base::Value& value) {
  auto text = TryConvString(value);
  if (!text) return base::Unexpected(std::move(text.error()));
  return Unpack(std::string_view(*text));
}

base::Status EventFormatString::Unpack(std::string_view text) {
  auto fs = CompileEvent(text);
  if (!fs) return base::Unexpected(std::move(fs.error()));
  *this = std::move(*fs);
  return {};
}

base::Status EventFormatString::Unpack(vine::Node& node, vine::Options& opts) {
  auto value = node.Reify(opts);
  if (!value) return base::Unexpected(std::move(value.error()));
  return Unpack(*value);
}

}  // namespace keelson::common::fmtstr
