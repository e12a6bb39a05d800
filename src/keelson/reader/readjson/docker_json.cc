/*
 * Turns container log records into plain messages. Next pulls a message from the wrapped reader,
 * parseLine picks the CRI or the docker JSON parser, and the parser replaces content, time and
 * stream field in place and notes in a logLine whether the text goes on in the next record. Next
 * then joins such pieces up to the size limit, and only after that applies the stream filter.
 * Bytes of every record read, filtered ones included, add up in the message returned.
 */
#include "keelson/reader/readjson/docker_json.h"

#include <cctype>

#include "base/format.h"
#include "base/timefmt.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/readjson/jsonline.h"

namespace keelson::reader::readjson {

namespace sb = common::streambuf;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for a negative char, which a byte from 0x80 up can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<base::Timestamp> ParseRFC3339(std::string_view text) { return base::ParseRFC3339(text); }

void stripNewLineWin(Message& msg) {
  std::string_view c = msg.content.str();
  std::size_t n = c.size();
  while (n > 0 && (c[n - 1] == '\n' || c[n - 1] == '\r')) --n;
  // Only the length changes: "ab\r\n" keeps its first 2 bytes.
  msg.content = msg.content.prefix(n);
}

DockerJSONReader::DockerJSONReader(std::shared_ptr<Reader> reader, std::string stream, bool partial,
                                   std::string_view format, bool criFlags, std::int64_t maxBytes)
    : reader_(std::move(reader)),
      // Left out, the setting would pass only lines without a stream name.
      stream_(stream.empty() ? "all" : std::move(stream)),
      partial_(partial),
      criflags_(criFlags),
      max_bytes_(maxBytes) {
  const std::string f = Lower(format);
  // An unknown format is no error; it falls back to detection per line.
  format_ = f == "cri" ? Format::cri : (f == "docker" || f == "json-file") ? Format::docker : Format::automatic;
}

base::Status DockerJSONReader::parseLine(Message& msg, logLine& line) {
  switch (format_) {
    case Format::cri:
      return parseCRILog(msg, line);
    case Format::docker:
      return parseDockerJSONLog(msg, line);
    case Format::automatic:
      break;
  }
  // Docker records are JSON objects and start with a brace, while a CRI line starts with its time.
  // Empty content goes to the CRI parser, which rejects it for having too few pieces.
  if (!msg.content.empty() && msg.content[0] == '{') return parseDockerJSONLog(msg, line);
  return parseCRILog(msg, line);
}

base::Status DockerJSONReader::parseCRILog(Message& msg, logLine& line) {
  // Time, stream and text, with a tag piece before the text when flags are on. With flags off,
  // tags would stay part of the text.
  const std::size_t want = criflags_ ? 4 : 3;
  const std::string_view c = msg.content.str();
  std::size_t starts[4] = {0, 0, 0, 0};
  std::size_t ends[4] = {0, 0, 0, 0};
  std::size_t got = 0, pos = 0;
  while (got < want) {
    starts[got] = pos;
    // The last piece takes the whole rest, spaces included: with flags on, "T stdout F a b" gives
    // the text "a b".
    if (got + 1 == want) {
      ends[got++] = c.size();
      break;
    }
    const std::size_t sp = c.find(' ', pos);
    // No further space means that pieces are missing: "T stdout F" yields three of four and is
    // rejected, while a space after the "F" makes it a valid empty text.
    if (sp == std::string_view::npos) {
      ends[got++] = c.size();
      break;
    }
    ends[got++] = sp;
    pos = sp + 1;
  }
  if (got < want) return base::Unexpected(base::Error("invalid CRI log format"));
  auto piece = [&](std::size_t k) { return c.substr(starts[k], ends[k] - starts[k]); };
  auto ts = ParseRFC3339(piece(0));
  if (!ts) return base::Unexpected(base::Error("parsing CRI timestamp: " + ts.error().Text()));
  msg.ts = *ts;
  line.Stream = std::string(piece(1));
  // Next passes the same logLine for each further piece, so an old true would keep its join loop
  // running.
  line.Partial = false;
  std::size_t text = 2;
  if (criflags_) {
    std::string_view tags = piece(2);
    for (;;) {
      const std::size_t colon = tags.find(':');
      // Tags are separated by colons and "P" may be any of them. For the last tag the colon is
      // npos, and substr then takes the whole rest.
      if (tags.substr(0, colon) == "P") line.Partial = true;
      if (colon == std::string_view::npos) break;
      tags.remove_prefix(colon + 1);
    }
    text = 3;
  }
  if (msg.fields.IsNull()) msg.fields = common::MapStr();
  msg.fields.Map().insert_or_assign("stream", base::Value(line.Stream));
  // The pieces are views into the old content, so the time and stream have to be taken out before
  // it is replaced.
  msg.content = msg.content.sub(starts[text], ends[text] - starts[text]);
  // The line end after a partial piece belongs to the file, not the text; left in, it would break
  // the joined line.
  if (line.Partial) stripNewLineWin(msg);
  return {};
}

base::Status DockerJSONReader::parseDockerJSONLog(Message& msg, logLine& line) {
  auto v = DecodeFirst(msg.content.str());
  // Turned into an error here so that it gets the same prefix as a decoding failure.
  if (v && !v->IsMap()) v = base::Unexpected(base::Error("value is not a JSON object"));
  if (!v) return base::Unexpected(base::Error("decoding docker JSON: " + v.error().Text()));
  for (const auto& [k, val] : v->AsMap()) {
    auto text = [&](std::string& out) -> base::Status {
      // A null member leaves the field as it was; another type than text fails the record.
      if (val.IsNull()) return {};
      if (!val.IsString()) return base::Unexpected(base::Errorf("decoding docker JSON: member %v is no text", base::Quote(k)));
      out = val.AsString();
      return {};
    };
    base::Status st;
    if (EqualFold(k, "log")) {
      st = text(line.Log);
    } else if (EqualFold(k, "stream")) {
      st = text(line.Stream);
    } else if (EqualFold(k, "time")) {
      st = text(line.Time);
    } else if (EqualFold(k, "attrs") && !val.IsNull()) {
      if (!val.IsMap()) return base::Unexpected(base::Error("decoding docker JSON: member \"attrs\" is no object"));
      for (const auto& [ak, av] : val.AsMap()) {
        if (!av.IsString()) return base::Unexpected(base::Errorf("decoding docker JSON: attribute %v is no text", base::Quote(ak)));
        line.Attrs.insert_or_assign(ak, av.AsString());
      }
    }
    if (!st) return st;
  }
  auto ts = ParseRFC3339(line.Time);
  if (!ts) return base::Unexpected(base::Error("parsing docker timestamp: " + ts.error().Text()));
  msg.ts = *ts;
  if (msg.fields.IsNull()) msg.fields = common::MapStr();
  msg.fields.Map().insert_or_assign("stream", base::Value(line.Stream));
  if (!line.Attrs.empty()) {
    base::ValueMap attrs;
    for (const auto& [ak, av] : line.Attrs) attrs.emplace(ak, base::Value(av));
    msg.fields.Map().insert_or_assign("docker", base::Value(base::ValueMap{{"attrs", base::Value(std::move(attrs))}}));
  }
  msg.content = sb::View::Copy(line.Log);
  // Docker keeps the line feed in the text of a finished line: "ab\n" is whole, "ab" goes on in
  // the next record. Empty text counts as unfinished.
  line.Partial = line.Log.empty() || line.Log.back() != '\n';
  return {};
}

void DockerJSONReader::LogParseError(const base::Error& err) {
  logp::Debug("docker-json", "Parse line error: %v", err);
  // The debug line above is written each time, this one only when the throttle admits it. The text
  // goes in as an argument, so percent signs in it are not read as format codes.
  if (auto suffix = throttle_.Admit()) logp::Err("%s", "Parse line error: " + Clip(err.Text()) + *suffix);
}

base::Status DockerJSONReader::Next(Message& msg) {
  std::int64_t bytes = 0;
  for (;;) {
    base::Status st = reader_->Next(msg);
    // Carries the bytes of filtered lines forward: a skipped record of 10 bytes and a passed one
    // of 20 give 30. The total is set even when the read fails.
    bytes += msg.bytes;
    msg.bytes = bytes;
    if (!st) return st;
    logLine line;
    if (auto pst = parseLine(msg, line); !pst) {
      LogParseError(pst.error());
      return base::Unexpected(ErrLineUnparsable());
    }
    if (partial_ && line.Partial) {
      std::string joined(msg.content.str());
      bool truncated = false;
      auto add = [&](std::string_view piece) {
        // With a limit of 5, "abc" and the piece "defg" make 7, so only "de" is added. The min
        // keeps the unsigned subtraction from wrapping.
        if (max_bytes_ >= 0 && joined.size() + piece.size() > static_cast<std::size_t>(max_bytes_)) {
          piece = piece.substr(0, static_cast<std::size_t>(max_bytes_) - std::min(joined.size(), static_cast<std::size_t>(max_bytes_)));
          truncated = true;
        }
        joined.append(piece);
      };
      // The first piece alone may exceed the limit. Only split lines are cut here; a line that
      // came whole passes at its full length.
      if (max_bytes_ >= 0 && joined.size() > static_cast<std::size_t>(max_bytes_)) {
        joined.resize(static_cast<std::size_t>(max_bytes_));
        truncated = true;
      }
      // Keeps reading past the limit, as the remaining pieces must still be used up and counted.
      // The message keeps the time and fields of the first piece.
      while (line.Partial) {
        Message next;
        base::Status nst = reader_->Next(next);
        bytes += next.bytes;
        msg.bytes = bytes;
        if (!nst) {
          // The text joined so far goes out together with the error.
          msg.content = sb::View::Copy(joined);
          return nst;
        }
        if (auto pst = parseLine(next, line); !pst) {
          LogParseError(pst.error());
          msg.content = sb::View::Copy(joined);
          return base::Unexpected(ErrLineUnparsable());
        }
        add(next.content.str());
      }
      msg.content = sb::View::Copy(joined);
      if (truncated) (void)msg.AddFlagsWithKey("log.flags", {"truncated"});
    }
    // A line of another stream is dropped only after its pieces are joined, and the loop then
    // reads the next one.
    if (stream_ == "all" || stream_ == line.Stream) return {};
  }
}

}  // namespace keelson::reader::readjson
