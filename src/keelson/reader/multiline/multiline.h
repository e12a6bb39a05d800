#pragma once

// Joins consecutive lines into one record (a stack trace with the line it
// belongs to): a pattern on the current or the previous line decides whether
// a line continues the record; a flush pattern ends one; byte and line
// limits cap its content; a timeout hands it out when no line follows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/match/matcher.h"
#include "keelson/common/streambuf/block.h"
#include "keelson/reader/message.h"

namespace keelson::reader::multiline {

inline constexpr std::int64_t defaultMaxLines = 500;
inline constexpr std::chrono::nanoseconds defaultMultilineTimeout = std::chrono::seconds(5);

// A regular expression setting, compiled when unpacked; empty when the key
// is absent.
struct MatcherSetting {
  common::match::Matcher matcher;
  bool Empty() const { return matcher.Empty(); }
  base::Status Unpack(const std::string& text) { return matcher.Unpack(text); }
};

// The `multiline` section of a log input.
struct Config {
  bool Negate = true;
  std::string Match;  // "after" (also when empty) or "before"
  // 0 or less: no limit.
  std::int64_t MaxLines = defaultMaxLines;
  // Without a pattern there is no multiline stage.
  MatcherSetting Pattern;
  // 0: no timeout stage.
  std::chrono::nanoseconds Timeout = defaultMultilineTimeout;
  MatcherSetting FlushPattern;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Negate", &Config::Negate).Config("negate"),
        base::Field("Match", &Config::Match).Config("match"),
        base::Field("MaxLines", &Config::MaxLines).Config("max_lines"),
        base::Field("Pattern", &Config::Pattern).Config("pattern"),
        base::Field("Timeout", &Config::Timeout).Config("timeout").Validate("positive"),
        base::Field("FlushPattern", &Config::FlushPattern).Config("flush_pattern"),
    };
  }
  // "unknown matcher type: %s" for a Match other than "", "after", "before".
  base::Status Validate() const;
};

// "multiline timeout": what the timeout stage below returns when no line
// arrived in time.
const base::Error& sigMultilineTimeout();

class Reader;

// reader: the stage below (lines without terminators); separator: put
// between joined lines; max_bytes: limit of a record's content (0 leaves no
// room, negative means none). A positive timeout puts a timeout stage below.
base::Result<std::shared_ptr<Reader>> New(std::shared_ptr<reader::Reader> reader, std::string_view separator,
                                          std::int64_t max_bytes, const Config& config);

class Reader final : public reader::Reader {
 public:
  using matcher = std::function<bool(std::string_view last, std::string_view current)>;

  base::Status Next(Message& msg) override;
  void Close() override { reader_->Close(); }

 private:
  friend base::Result<std::shared_ptr<Reader>> New(std::shared_ptr<reader::Reader>, std::string_view, std::int64_t,
                                                   const Config&);
  enum class State { readFirst, readNext, readFailed };

  base::Status readFirst(Message& out);
  base::Status readNext(Message& out);
  base::Status readFailed(Message& out);
  void clear();
  void load(const Message& m);
  void addLine(const Message& m);
  Message finalize();
  void append(std::string_view bytes);

  std::shared_ptr<reader::Reader> reader_;
  matcher pred_;
  std::optional<common::match::Matcher> flushMatcher_;
  std::int64_t maxBytes_ = 0;
  std::int64_t maxLines_ = 0;
  std::string separator_;
  std::string last_;
  std::int64_t numLines_ = 0;
  std::int64_t truncated_ = 0;
  std::optional<base::Error> err_;
  State state_ = State::readFirst;
  Message message_;
  // The record's content, in storage of its own.
  common::streambuf::BlockRef buf_;
  std::size_t len_ = 0;
  // A line that came with a skip error while a record was open: it joins no
  // record and is handed up, with its error, after the record.
  std::optional<std::pair<Message, base::Error>> held_;
};

}  // namespace keelson::reader::multiline
