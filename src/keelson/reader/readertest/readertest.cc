/*
 * Serves queued lines in order and counts the calls. Content and bytes are filled in before a
 * line's error is returned, so a failing line still delivers its data.
 */
#include "keelson/reader/readertest/readertest.h"

namespace keelson::reader::readertest {

const base::Error& ErrTestEOF() {
  static const base::Error err("EOF");
  return err;
}

base::Status Lines::Next(Message& msg) {
  ++calls;
  msg = Message{};
  if (queue.empty()) return base::Unexpected(ErrTestEOF());
  Line l = std::move(queue.front());
  queue.pop_front();
  msg.content = common::streambuf::View::Copy(l.content);
  msg.bytes = l.bytes >= 0 ? l.bytes : static_cast<std::int64_t>(l.content.size()) + 1;
  if (l.err) return base::Unexpected(*l.err);
  return {};
}

}  // namespace keelson::reader::readertest
