/*
 * Encodes events as CBOR bytes and hands them to the sink. Integers, string lengths and container
 * counts go through Header, which builds the initial byte and its big-endian argument in scratch_.
 * Start and Finish share the lengths_ stack, so containers have to be finished innermost first.
 */
#include "shapewire/cborl/writer.h"

#include <bit>
#include <cstring>

namespace shapewire::cborl {

Visitor::Visitor(ByteSink& out) : out_(&out) { lengths_.reserve(32); }

// Picks the shortest form that holds n: 23 fits into the initial byte, 24 takes one more byte, 256
// takes two. The low five bits of major must be clear; major 0x40 with n = 300 gives 59 01 2C.
Status Visitor::Header(std::uint8_t major, std::uint64_t n) {
  char* s = scratch_.data();
  std::size_t len;
  if (n < 24) {
    s[0] = static_cast<char>(major | n);
    len = 1;
  } else {
    int bytes;
    std::uint8_t info;
    if (n < 0x100) {
      bytes = 1, info = 24;
    } else if (n < 0x10000) {
      bytes = 2, info = 25;
    } else if (n < 0x100000000) {
      bytes = 4, info = 26;
    } else {
      bytes = 8, info = 27;
    }
    s[0] = static_cast<char>(major | info);
    for (int i = 0; i < bytes; ++i) s[1 + i] = static_cast<char>(n >> (8 * (bytes - 1 - i)));
    len = 1 + static_cast<std::size_t>(bytes);
  }
  return out_->Write(std::string_view(s, len));
}

Status Visitor::Signed(std::int64_t v) {
  if (v >= 0) return Header(0x00, static_cast<std::uint64_t>(v));
  // The complement avoids signed overflow at the smallest int64; -500 gives 499, written 39 01 F3.
  return Header(0x20, ~static_cast<std::uint64_t>(v));  // -1 - v
}

Status Visitor::Bytes(std::uint8_t major, std::string_view data) {
  if (auto st = Header(major, data.size()); !st) return st;
  if (data.empty()) return {};
  return out_->Write(data);
}

Status Visitor::OnBytes(std::span<const std::uint8_t> v) {
  return Bytes(0x40, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

Status Visitor::Start(std::uint8_t major, std::int64_t len) {
  Status st;
  if (len < 0) {
    const char b = static_cast<char>(major | 31);
    st = out_->Write(std::string_view(&b, 1));
  } else {
    st = Header(major, static_cast<std::uint64_t>(len));
  }
  // Pushed after a successful write, so a failed start leaves no level for Finish to pop.
  if (st) lengths_.push_back(len);
  return st;
}

Status Visitor::Finish() {
  std::int64_t len = -1;
  if (!lengths_.empty()) {
    len = lengths_.back();
    lengths_.pop_back();
  }
  if (len >= 0) return {};
  return out_->Write("\xff");
}

Status Visitor::OnBool(bool v) { return out_->Write(v ? "\xf5" : "\xf4"); }
Status Visitor::OnNil() { return out_->Write("\xf6"); }

Status Visitor::OnFloat32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  char* s = scratch_.data();
  s[0] = static_cast<char>(0xFA);
  for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<char>(bits >> (8 * (3 - i)));
  return out_->Write(std::string_view(s, 5));
}

Status Visitor::OnFloat64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  char* s = scratch_.data();
  s[0] = static_cast<char>(0xFB);
  for (int i = 0; i < 8; ++i) s[1 + i] = static_cast<char>(bits >> (8 * (7 - i)));
  return out_->Write(std::string_view(s, 9));
}

}  // namespace shapewire::cborl
