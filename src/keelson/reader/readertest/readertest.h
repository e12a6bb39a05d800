#pragma once

// Test support: a stage that hands out prepared messages.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keelson/reader/message.h"

namespace keelson::reader::readertest {

// Hands out the queued lines (content, raw bytes, optional error); then an
// empty message with "EOF" for ever.
class Lines final : public Reader {
 public:
  struct Line {
    std::string content;
    std::int64_t bytes = -1;  // -1: content plus one terminator byte
    std::optional<base::Error> err;
  };
  Lines() = default;
  Lines(std::initializer_list<std::string_view> contents) {
    for (auto c : contents) Add(c);
  }
  Lines& Add(std::string_view content, std::optional<base::Error> err = std::nullopt, std::int64_t bytes = -1) {
    queue.push_back({std::string(content), bytes, std::move(err)});
    return *this;
  }
  base::Status Next(Message& msg) override;

  std::deque<Line> queue;
  int calls = 0;
};

const base::Error& ErrTestEOF();  // "EOF"

}  // namespace keelson::reader::readertest
