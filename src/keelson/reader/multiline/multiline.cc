/*
 * Joins lines from the stage below into records with a state machine driven by Next(). readFirst()
 * waits for a line that opens a record, readNext() adds lines until a boundary, a flush match, a
 * timeout or an error closes it, and readFailed() delivers an error kept back while the record
 * went out first. The open record lives in message_, buf_, last_ and the counters; load() and
 * addLine() fill them, and finalize() hands out the result and resets them.
 */
#include "keelson/reader/multiline/multiline.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/readfile/limit_reader.h"

namespace keelson::reader::multiline {

namespace sb = common::streambuf;

base::Status Config::Validate() const {
  if (!Match.empty() && Match != "after" && Match != "before") {
    return base::Unexpected(base::Errorf("unknown matcher type: %s", Match));
  }
  return {};
}

const base::Error& sigMultilineTimeout() {
  static const base::Error err("multiline timeout");
  return err;
}

base::Result<std::shared_ptr<Reader>> New(std::shared_ptr<reader::Reader> reader, std::string_view separator,
                                          std::int64_t max_bytes, const Config& config) {
  const std::string kind = config.Match.empty() ? "after" : config.Match;
  if (kind != "after" && kind != "before") return base::Unexpected(base::Errorf("unknown matcher type: %s", kind));
  // A missing pattern ends in a panic, not in an error result, so a caller has to check for it
  // before asking for this stage.
  if (config.Pattern.Empty()) base::Panic("multiline: no pattern");
  const common::match::Matcher pattern = config.Pattern.matcher;
  const bool negate = config.Negate;
  Reader::matcher pred;
  if (kind == "after") {
    // With the pattern "^[0-9]" and negate true, "cccc1" gives false != true and continues the
    // record; "1ab" gives true != true and starts a new one.
    pred = [pattern, negate](std::string_view, std::string_view cur) { return pattern.MatchString(cur) != negate; };
  } else {
    pred = [pattern, negate](std::string_view last, std::string_view) { return pattern.MatchString(last) != negate; };
  }
  const auto timeout = config.Timeout;
  if (timeout < std::chrono::nanoseconds::zero()) {
    return base::Unexpected(base::Errorf("timeout %v must not be negative", timeout));
  }
  auto r = std::shared_ptr<Reader>(new Reader());
  r->reader_ = timeout > std::chrono::nanoseconds::zero()
                   ? readfile::NewTimeoutReader(std::move(reader), sigMultilineTimeout(), timeout)
                   : std::move(reader);
  r->pred_ = std::move(pred);
  if (!config.FlushPattern.Empty()) r->flushMatcher_ = config.FlushPattern.matcher;
  r->maxBytes_ = max_bytes;
  r->maxLines_ = config.MaxLines;
  r->separator_ = std::string(separator);
  return r;
}

base::Status Reader::Next(Message& msg) {
  switch (state_) {
    case State::readFirst:
      return readFirst(msg);
    case State::readNext:
      return readNext(msg);
    case State::readFailed:
      return readFailed(msg);
  }
  return {};
}

base::Status Reader::readFirst(Message& out) {
  // The held line goes out before the stage below is read again, which keeps the input order.
  if (held_) {
    out = std::move(held_->first);
    base::Error err = std::move(held_->second);
    held_.reset();
    return base::Unexpected(std::move(err));
  }
  for (;;) {
    Message m;
    base::Status st = reader_->Next(m);
    if (!st) {
      // No record is open, so a timeout has nothing to flush and the wait goes on.
      if (st.error().Is(sigMultilineTimeout())) continue;
      out = std::move(m);
      return st;
    }
    if (m.bytes == 0) continue;
    clear();
    // The opening line is not tested against the flush pattern: with "^1" as that pattern, "1ab"
    // still gathers the lines after it.
    load(m);
    state_ = State::readNext;
    return readNext(out);
  }
}

base::Status Reader::readNext(Message& out) {
  for (;;) {
    Message m;
    base::Status st = reader_->Next(m);
    if (!st) {
      const base::Error& err = st.error();
      if (err.Is(sigMultilineTimeout())) {
        if (numLines_ == 0) continue;
        logp::Debug("multiline", "Multiline event flushed because timeout reached.");
        out = finalize();
        state_ = State::readFirst;
        return {};
      }
      if (err.Is(ErrLineUnparsable()) || err.Is(ErrLineFiltered())) {
        // The consumer steps over this line: it must not join the record.
        out = finalize();
        held_.emplace(std::move(m), err);
        state_ = State::readFirst;
        return {};
      }
      if (m.bytes == 0) {
        if (numLines_ == 0) {
          out = Message{};
          return st;
        }
        out = finalize();
        // finalize() resets err_ through clear(), so the error can only be stored afterwards.
        err_ = err;
        state_ = State::readFailed;
        return {};
      }
      if (message_.bytes > 0 && !pred_(last_, m.content.str())) {
        out = finalize();
        // The line that closed one record opens the next, so the state stays readNext. Loading it
        // before finalize() would mix it into the old record.
        load(m);
        return {};
      }
      addLine(m);
      out = finalize();
      err_ = err;
      state_ = State::readFailed;
      return {};
    }
    // Tested before the predicate: a matching line becomes the last line of the open record even
    // where the predicate would have started a new one with it.
    if (flushMatcher_ && flushMatcher_->MatchString(m.content.str())) {
      addLine(m);
      out = finalize();
      state_ = State::readFirst;
      return {};
    }
    if (message_.bytes > 0 && !pred_(last_, m.content.str())) {
      out = finalize();
      load(m);
      return {};
    }
    addLine(m);
  }
}

base::Status Reader::readFailed(Message& out) {
  out = Message{};
  // readNext() sets err_ whenever it enters readFailed, so a value is present here. It is handed
  // out once; the next call reads from below again.
  base::Error err = std::move(*err_);
  err_.reset();
  state_ = State::readFirst;
  return base::Unexpected(std::move(err));
}

void Reader::clear() {
  message_ = Message{};
  // Letting go of the block, rather than rewinding it, keeps later lines from overwriting the
  // content of a record already handed out.
  buf_ = sb::BlockRef();
  len_ = 0;
  last_.clear();
  numLines_ = 0;
  truncated_ = 0;
  err_.reset();
}

void Reader::load(const Message& m) {
  addLine(m);
  message_.ts = m.ts;
  message_.AddFields(m.fields);
  Message line = m;
  line.AddTimeline("multiLineFirstLine");
  message_.meta = line.meta;
}

void Reader::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t cap = buf_ ? buf_->capacity() : 0;
  if (len_ + bytes.size() > cap) {
    std::size_t want = std::max({cap * 2, len_ + bytes.size(), std::size_t{256}});
    // Growth is capped at the byte limit, but never below what is needed now: with a limit of 6,
    // the first 3 bytes ask for 6 and not 256.
    if (maxBytes_ > 0) want = std::min(want, std::max(len_ + bytes.size(), static_cast<std::size_t>(maxBytes_)));
    buf_ = sb::BlockRef::Copy(buf_ ? std::string_view(buf_->data(), len_) : std::string_view(), want);
  }
  std::memcpy(buf_->data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void Reader::addLine(const Message& m) {
  if (m.bytes <= 0) return;
  const std::string_view content = m.content.str();
  std::int64_t size = static_cast<std::int64_t>(len_);
  const bool sep = len_ > 0 && !separator_.empty();
  if (sep) size += static_cast<std::int64_t>(separator_.size());
  // With a limit of 6 and "1ab" stored, 6 - (3 + 1) leaves 2, so "cccc1" adds "\ncc" and 3 bytes
  // count as truncated. A limit of 0 gives space 0 and stores no content; a negative limit makes
  // space negative, which below stands for the whole line.
  std::int64_t space = maxBytes_ - size;
  const bool fits = (maxBytes_ <= 0 || space > 0) && (maxLines_ <= 0 || numLines_ < maxLines_);
  if (fits) {
    const auto clen = static_cast<std::int64_t>(content.size());
    if (space > clen || space < 0) space = clen;
    if (sep) append(separator_);
    append(content.substr(0, static_cast<std::size_t>(space)));
    ++numLines_;
    truncated_ += clen - space;
  } else {
    truncated_ += static_cast<std::int64_t>(content.size());
  }
  // Kept whole even when the stored content was cut, because the "before" predicate matches
  // against it.
  last_.assign(content);
  message_.bytes += m.bytes;
  message_.AddFields(m.fields);
}

Message Reader::finalize() {
  // Must happen before message_ is moved out. If the fields cannot take the flag, the record still
  // goes out.
  if (truncated_ > 0) (void)message_.AddFlagsWithKey("log.flags", {"truncated"});
  Message out = std::move(message_);
  if (len_ > 0) out.content = sb::View(buf_, buf_->data(), len_);
  clear();
  return out;
}

}  // namespace keelson::reader::multiline
