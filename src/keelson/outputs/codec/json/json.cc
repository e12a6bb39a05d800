/*
 * Turns an event into one JSON object by folding a small record, the time and then the fields,
 * through an iterator into a writer that fills buf_. The iterator, writer and buffer live across
 * events, and reset rebuilds the first two after a failed fold. With Pretty set, the compact text
 * then goes through Indent into a second buffer, so the returned view points into one or the
 * other.
 */
#include "keelson/outputs/codec/json/json.h"

namespace keelson::outputs::codec::json {

namespace {

// The document of one event: the time first, the fields inline.
struct event {
  base::Timestamp timestamp;
  const base::ValueMap* fields = nullptr;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Timestamp", &event::timestamp).Wire("@timestamp"),
        base::Field("Fields", &event::fields).Wire(",inline"),
    };
  }
};

base::Result<std::shared_ptr<Codec>> makeJSONCodec(const drift::Info& info, const common::Config& settings) {
  Config cfg = defaultConfig();
  if (settings) {
    if (auto st = settings.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  return std::shared_ptr<Codec>(New(info.version, cfg));
}

const bool kRegistered = (RegisterType("json", makeJSONCodec), true);

}  // namespace

bool Registered() { return kRegistered; }

Encoder::Encoder(std::string version, Config config) : version_(std::move(version)), config_(config) { reset(); }

std::shared_ptr<Encoder> New(std::string version, Config config) {
  return std::make_shared<Encoder>(std::move(version), config);
}

void Encoder::reset() {
  // The iterator is built on the visitor, so it goes first, before the visitor is replaced.
  folder_.reset();
  visitor_ = std::make_unique<shapewire::json::Visitor>(sink_);
  visitor_->SetEscapeHTML(config_.EscapeHTML);
  // Numbers decoded from JSON go out as they were written.
  visitor_->SetNumberText(true);
  auto it = shapewire::nativetype::NewIterator(
      *visitor_, shapewire::nativetype::Folders(MakeTimestampEncoder(), MakeBCTimestampEncoder()));
  // Fixed inputs: building cannot fail.
  if (!it) base::Panic(it.error().Text());
  folder_.emplace(std::move(*it));
}

base::Result<std::string_view> Encoder::Encode(std::string_view, const drift::Event& e) {
  buf_.clear();
  const event doc{e.timestamp, DocumentFields(e, stray_)};
  auto st = folder_->Fold(doc);
  // The pointer tells whether a stray was left out; the copy is then dropped once the fold has
  // read it, on failure too.
  if (doc.fields == &stray_.scratch) [[unlikely]] stray_.scratch.clear();
  if (!st) {
    // The writer is left inside the unfinished object.
    reset();
    return base::Unexpected(st.error());
  }
  if (!config_.Pretty) return std::string_view(buf_);
  pretty_.clear();
  if (auto st = Indent(pretty_, buf_); !st) return base::Unexpected(st.error());
  return std::string_view(pretty_);
}

base::Status Indent(std::string& out, std::string_view in) {
  int depth = 0;
  bool in_string = false;
  const auto newline = [&out](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied with it, so the quote in \" does not end the
      // string.
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty pair is copied whole and leaves depth alone, so [] stays on its line.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // A closing bracket goes on its own line one level out; with nothing open, as in a lone
        // "}", depth falls to -1 and the text is refused.
        if (--depth < 0) return base::Unexpected("invalid character '" + std::string(1, c) + "' in JSON text");
        newline(depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  if (in_string || depth != 0) return base::Unexpected("unexpected end of JSON input");
  return {};
}

}  // namespace keelson::outputs::codec::json
