#pragma once

// The RFC 5424 automaton, over any record with the setters of event. One
// forward pass: each field goes to its setter at the byte that ends it; the
// first byte that does not fit ends the parse with what was set so far; the
// message is set only when the frame reaches it. Setters get views into
// the frame; nothing outside the frame is read.

#include <cstddef>
#include <string_view>
#include <vector>

namespace marram::input::syslog::detail {

template <class Sink>
class RFC5424Machine {
 public:
  RFC5424Machine(std::string_view data, Sink& e)
      : data_(data), s_(reinterpret_cast<const unsigned char*>(data.data())), n_(data.size()), e_(e) {}

  void Run() {
    if (n_ == 0 || s_[0] != '<') return;
    p_ = 1;
    if (!Priority() || !Version() || !Time()) return;
    if (!Field(255, &Sink::SetHostname) || !Field(48, &Sink::SetAppName) || !Field(128, &Sink::SetProcID) ||
        !Field(32, &Sink::SetMsgID)) {
      return;
    }
    if (End()) return;
    if (s_[p_] == '-') {
      ++p_;
      if (End() || s_[p_] != ' ') return;
      ++p_;
    } else if (s_[p_] != '[' || !StructuredData()) {
      return;
    }
    e_.SetMessage(data_.substr(p_));
  }

 private:
  using Setter = void (Sink::*)(std::string_view);

  static bool IsPrint(unsigned char c) { return c >= 0x21 && c <= 0x7E; }
  static bool IsSDName(unsigned char c) { return IsPrint(c) && c != '=' && c != ']' && c != '"'; }

  bool End() const { return p_ == n_; }
  std::string_view Span(std::size_t from, std::size_t to) const { return data_.substr(from, to - from); }
  bool At(unsigned char c) const { return !End() && s_[p_] == c; }
  bool AtIn(unsigned char lo, unsigned char hi) const { return !End() && s_[p_] >= lo && s_[p_] <= hi; }

  // "0", or 1 to 191 without a leading zero, then ">".
  bool Priority() {
    tok_ = p_;
    if (At('0')) {
      ++p_;
    } else if (At('1')) {
      ++p_;
      if (AtIn('0', '9')) {
        const unsigned char second = s_[p_++];
        if (AtIn('0', second == '9' ? '1' : '9')) ++p_;
      }
    } else if (AtIn('2', '9')) {
      ++p_;
      if (AtIn('0', '9')) ++p_;
    } else {
      return false;
    }
    if (!At('>')) return false;
    e_.SetPriority(Span(tok_, p_));
    ++p_;
    return true;
  }

  // 1 to 999 without a leading zero, then a blank.
  bool Version() {
    if (!AtIn('1', '9')) return false;
    tok_ = p_++;
    for (int i = 0; i < 2 && AtIn('0', '9'); ++i) ++p_;
    if (!At(' ')) return false;
    e_.SetVersion(Span(tok_, p_));
    ++p_;
    return true;
  }

  // Two digits, the first within lo1-hi1; the second is at least
  // lo2_after_lo1 after lo1 and at most hi2_after_hi1 after hi1. Then one of
  // the end bytes, at which set (when given) receives the digits.
  bool Two(unsigned char lo1, unsigned char hi1, unsigned char lo2_after_lo1, unsigned char hi2_after_hi1,
           std::string_view ends, Setter set = nullptr) {
    if (!AtIn(lo1, hi1)) return false;
    const unsigned char first = s_[p_];
    tok_ = p_++;
    const unsigned char lo2 = first == lo1 ? lo2_after_lo1 : '0';
    const unsigned char hi2 = first == hi1 ? hi2_after_hi1 : '9';
    if (!AtIn(lo2, hi2)) return false;
    ++p_;
    if (End() || ends.find(static_cast<char>(s_[p_])) == std::string_view::npos) return false;
    if (set != nullptr) (e_.*set)(Span(tok_, p_));
    return true;
  }

  // "-", or YYYY-MM-DDThh:mm:ss[.f{1,6}](Z|±hh:mm), then a blank.
  bool Time() {
    if (At('-')) {
      ++p_;
      if (!At(' ')) return false;
      e_.SetTimeNil();
      ++p_;
      return true;
    }
    tok_ = p_;
    for (int i = 0; i < 4; ++i) {
      if (!AtIn('0', '9')) return false;
      ++p_;
    }
    if (!At('-')) return false;
    e_.SetYear(Span(tok_, p_));
    ++p_;
    if (!Two('0', '1', '1', '2', "-", &Sink::SetMonthNumeric)) return false;
    ++p_;
    // Day 01-31: "0" needs 1-9 after it, "3" needs 0 or 1.
    if (!AtIn('0', '3')) return false;
    {
      const unsigned char first = s_[p_];
      tok_ = p_++;
      const unsigned char lo = first == '0' ? '1' : '0';
      const unsigned char hi = first == '3' ? '1' : '9';
      if (!AtIn(lo, hi)) return false;
      ++p_;
      if (!At('T')) return false;
      e_.SetDay(Span(tok_, p_));
      ++p_;
    }
    if (!Two('0', '2', '0', '3', ":", &Sink::SetHour)) return false;
    ++p_;
    if (!Two('0', '5', '0', '9', ":", &Sink::SetMinute)) return false;
    ++p_;
    if (!Two('0', '5', '0', '9', ".Z+-", &Sink::SetSecond)) return false;
    if (At('.')) {
      ++p_;
      tok_ = p_;
      while (p_ - tok_ < 6 && AtIn('0', '9')) ++p_;
      if (p_ == tok_ || !(At('Z') || At('+') || At('-'))) return false;
      e_.SetNanosecond(Span(tok_, p_));
    }
    tok_ = p_;
    if (At('Z')) {
      ++p_;
    } else {
      ++p_;  // the sign
      if (!Two('0', '5', '0', '9', ":")) return false;
      ++p_;
      if (!Two('0', '5', '0', '9', " ")) return false;
      tok_ = p_ - 6;
    }
    if (!At(' ')) return false;
    e_.SetTimeZone(Span(tok_, p_));
    ++p_;
    return true;
  }

  // 1 to max printable bytes, then a blank.
  bool Field(std::size_t max, Setter set) {
    tok_ = p_;
    while (!End() && IsPrint(s_[p_]) && p_ - tok_ < max) ++p_;
    if (p_ == tok_ || !At(' ')) return false;
    (e_.*set)(Span(tok_, p_));
    ++p_;
    return true;
  }

  // 1 to 32 SD-NAME bytes.
  bool Name() {
    tok_ = p_;
    while (!End() && IsSDName(s_[p_]) && p_ - tok_ < 32) ++p_;
    return p_ > tok_;
  }

  // SD-ELEMENTs back to back; true when a blank after the last one opens
  // the message.
  bool StructuredData() {
    e_.InitData();
    for (;;) {
      ++p_;  // "["
      if (!Name() || !(At(' ') || At(']'))) return false;
      const std::string_view id = Span(tok_, p_);
      if (e_.HasDataID(id)) return false;
      e_.AddDataID(id);
      if (At(' ')) {
        ++p_;
        if (!Params(id)) return false;
      }
      ++p_;  // "]"
      if (At('[')) continue;
      if (!At(' ')) return false;
      ++p_;
      return true;
    }
  }

  // PARAM-NAME="PARAM-VALUE", separated by one blank or none, up to "]".
  bool Params(std::string_view id) {
    for (;;) {
      if (!Name() || !At('=')) return false;
      const std::string_view name = Span(tok_, p_);
      ++p_;
      if (!At('"')) return false;
      ++p_;
      const std::size_t start = p_;
      bs_.clear();
      for (;;) {
        if (End()) return false;
        const unsigned char c = s_[p_];
        if (c == '"') break;
        if (c == ']') return false;
        if (c == '\\') {
          bs_.push_back(p_);
          ++p_;
          if (!(At('"') || At('\\') || At(']'))) return false;
        }
        ++p_;
      }
      e_.SetData(id, name, data_, start, p_, bs_);
      bs_.clear();
      ++p_;
      if (At(']')) return true;
      if (At(' ')) {
        ++p_;
        continue;
      }
      if (End() || !IsSDName(s_[p_])) return false;
    }
  }

  std::string_view data_;
  const unsigned char* s_;
  std::size_t n_;
  Sink& e_;
  std::size_t p_ = 0;
  std::size_t tok_ = 0;
  std::vector<std::size_t> bs_;
};

template <class Sink>
void ParseRFC5424(std::string_view data, Sink& e) {
  RFC5424Machine<Sink>(data, e).Run();
}

}  // namespace marram::input::syslog::detail
