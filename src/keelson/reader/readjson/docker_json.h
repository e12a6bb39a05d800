#pragma once

// Unwraps container log lines (the docker JSON-file format and the CRI
// format): the log text becomes the content, the written time stamp the
// message time, the stream name a field; pieces of a split line are joined
// and only lines of the chosen stream pass.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "keelson/reader/logline.h"
#include "keelson/reader/message.h"

namespace keelson::reader::readjson {

// RFC 3339: date "T" time, an optional fraction (kept to the nanosecond) and
// a zone, "Z" or a numeric offset, which is kept.
base::Result<base::Timestamp> ParseRFC3339(std::string_view text);

struct logLine {
  bool Partial = false;
  std::string Time;
  std::string Stream;
  std::string Log;
  std::map<std::string, std::string> Attrs;
};

class DockerJSONReader final : public Reader {
 public:
  // stream: "all", or empty, passes every line; format (letters lowered):
  // "cri", "docker" or "json-file", anything else detects per line. A joined
  // line keeps at most max_bytes of content (negative: no limit), flagged
  // "truncated", while Bytes counts every piece.
  DockerJSONReader(std::shared_ptr<Reader> reader, std::string stream, bool partial, std::string_view format,
                   bool criFlags, std::int64_t maxBytes = -1);

  base::Status Next(Message& msg) override;
  void Close() override { reader_->Close(); }

 private:
  enum class Format { cri, docker, automatic };
  base::Status parseLine(Message& msg, logLine& line);
  base::Status parseCRILog(Message& msg, logLine& line);
  base::Status parseDockerJSONLog(Message& msg, logLine& line);
  void LogParseError(const base::Error& err);

  std::shared_ptr<Reader> reader_;
  std::string stream_;
  bool partial_;
  bool criflags_;
  Format format_;
  std::int64_t max_bytes_;
  LogThrottle throttle_;
};

// Removes every CR and LF at the end of the content.
void stripNewLineWin(Message& msg);

}  // namespace keelson::reader::readjson
