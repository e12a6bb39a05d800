#pragma once

// The RFC 3164 automaton, over any record with the setters of event (the
// parser tests run it over a recording one). One forward pass: every
// element is handed to its setter at the byte that ends it; at the first
// byte that does not fit, or at the end of the frame, the rest of the frame
// becomes the message. Nothing outside the frame is read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marram::input::syslog::detail {

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
inline bool IsAlnum(unsigned char c) { return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

template <class Sink>
class RFC3164Machine {
 public:
  RFC3164Machine(std::string_view data, Sink& e)
      : data_(data), s_(reinterpret_cast<const unsigned char*>(data.data())), n_(data.size()), e_(e) {}

  void Run() {
    if (n_ == 0) return;
    if (s_[0] == '<' && !Priority()) return;
    const Form form = Opening();
    if (form == Form::kStop) return;
    if (form == Form::kBSD) {
      if (!BSDDate()) return;
    } else if (!ISODate()) {
      return;
    }
    if (!TimeOfDay(form == Form::kISO)) return;
    if (!Hostname()) return;
    ProgramAndMessage();
  }

 private:
  enum class Form { kStop, kBSD, kISO };

  static constexpr std::array<std::string_view, 12> kShort{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 12> kLong{"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};

  static bool IsMarker(unsigned char c) { return c == ' ' || c == '*' || c == '.'; }
  static bool IsMonthInitial(unsigned char c) {
    return c == 'A' || c == 'D' || c == 'F' || c == 'J' || c == 'M' || c == 'N' || c == 'O' || c == 'S';
  }
  static bool IsHostByte(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == ':'; }

  bool End() const { return p_ == n_; }
  std::string_view Span(std::size_t from, std::size_t to) const { return data_.substr(from, to - from); }
  // Both end the parse; they return false so callers can `return FromMark();`.
  bool FromMark() {
    e_.SetMessage(data_.substr(tok_));
    return false;
  }
  bool FromHere() {
    e_.SetMessage(data_.substr(p_));
    return false;
  }
  // Consumes one byte that must satisfy pred; ends the parse otherwise.
  template <class Pred>
  bool Need(Pred pred) {
    if (End() || !pred(s_[p_])) return FromMark();
    ++p_;
    return true;
  }
  bool NeedDigit() { return Need(IsDigit); }
  bool NeedByte(unsigned char want) {
    return Need([want](unsigned char c) { return c == want; });
  }

  // "<", 1 to 5 digits, ">".
  bool Priority() {
    p_ = 1;
    if (End() || !IsDigit(s_[p_])) return FromMark();
    tok_ = p_;
    while (!End() && IsDigit(s_[p_]) && p_ - tok_ < 5) ++p_;
    if (End() || s_[p_] != '>') return FromMark();
    e_.SetPriority(Span(tok_, p_));
    ++p_;
    if (End()) return FromMark();
    return true;
  }

  // What may stand before the time stamp: a sequence number, a marker, or
  // the time stamp itself.
  Form Opening() {
    if (End()) return Stop(FromMark());
    const unsigned char c = s_[p_];
    if (IsDigit(c)) return SequenceOrYear();
    if (IsMarker(c)) {
      tok_ = p_++;
      return AfterMarker();
    }
    if (IsMonthInitial(c)) return Form::kBSD;
    return Stop(FromHere());
  }

  // For `return Stop(FromMark());`: the message is set, the parse ends.
  static Form Stop(bool) { return Form::kStop; }

  // Four digits and "-" begin the ISO year; other digit runs followed by
  // ":" and one blank are a sequence number.
  Form SequenceOrYear() {
    tok_ = p_;
    const std::size_t start = p_;
    while (!End() && IsDigit(s_[p_])) ++p_;
    if (End()) return Stop(FromMark());
    if (s_[p_] == '-' && p_ - start == 4) {
      e_.SetYear(Span(start, p_));
      ++p_;
      return Form::kISO;
    }
    if (s_[p_] != ':') return Stop(FromMark());
    const std::string_view seq = Span(start, p_);
    ++p_;
    if (End() || !IsSpace(s_[p_])) return Stop(FromMark());
    tok_ = p_++;
    if (End()) return Stop(FromMark());
    e_.SetSequence(seq);
    const unsigned char c = s_[p_];
    if (IsDigit(c)) return Year();
    if (IsMarker(c)) {
      tok_ = p_++;
      return AfterMarker();
    }
    if (IsMonthInitial(c)) return Form::kBSD;
    return Stop(FromHere());
  }

  Form AfterMarker() {
    if (End()) return Stop(FromMark());
    const unsigned char c = s_[p_];
    if (IsDigit(c)) return Year();
    if (IsMonthInitial(c)) return Form::kBSD;
    return Stop(FromMark());
  }

  // Exactly four digits and "-".
  Form Year() {
    tok_ = p_;
    for (int i = 0; i < 4; ++i) {
      if (!NeedDigit()) return Form::kStop;
    }
    if (End() || s_[p_] != '-') return Stop(FromMark());
    e_.SetYear(Span(tok_, p_));
    ++p_;
    return Form::kISO;
  }

  // A month name, then the day: a blank and 1-9, or 01-09, 1-31, 4-9.
  bool BSDDate() {
    tok_ = p_;
    if (n_ - p_ < 3) return FromMark();
    // The three bytes as one number against the names as numbers.
    constexpr auto three = [](unsigned char a, unsigned char b, unsigned char c) {
      return (static_cast<std::uint32_t>(a) << 16) | (static_cast<std::uint32_t>(b) << 8) | c;
    };
    const std::uint32_t got = three(s_[p_], s_[p_ + 1], s_[p_ + 2]);
    std::size_t month = kShort.size();
    for (std::size_t i = 0; i < kShort.size(); ++i) {
      const std::string_view m = kShort[i];
      if (got == three(static_cast<unsigned char>(m[0]), static_cast<unsigned char>(m[1]),
                       static_cast<unsigned char>(m[2]))) {
        month = i;
      }
    }
    if (month == kShort.size()) return FromMark();
    p_ += 3;
    if (End()) return FromMark();
    if (!IsSpace(s_[p_])) {
      const std::string_view full = kLong[month];
      for (std::size_t j = 3; j < full.size(); ++j) {
        if (!NeedByte(static_cast<unsigned char>(full[j]))) return false;
      }
      if (full.size() == 3 || End() || !IsSpace(s_[p_])) return FromMark();
    }
    e_.SetMonth(Span(tok_, p_));
    ++p_;

    if (End()) return FromMark();
    const unsigned char c = s_[p_];
    if (IsSpace(c)) {
      ++p_;
      if (End() || s_[p_] < '1' || s_[p_] > '9') return FromMark();
      tok_ = p_++;
    } else if (c == '0') {
      tok_ = p_++;
      if (!NeedDigit()) return false;
    } else if (c == '1' || c == '2') {
      tok_ = p_++;
      if (!End() && IsDigit(s_[p_])) ++p_;
    } else if (c == '3') {
      tok_ = p_++;
      if (!End() && (s_[p_] == '0' || s_[p_] == '1')) ++p_;
    } else if (c >= '4' && c <= '9') {
      tok_ = p_++;
    } else {
      return FromMark();
    }
    if (End() || !IsSpace(s_[p_])) return FromMark();
    e_.SetDay(Span(tok_, p_));
    ++p_;
    return true;
  }

  // After the year: "MM-DD" and "T", "t" or one blank.
  bool ISODate() {
    if (End() || !IsDigit(s_[p_])) return FromMark();
    tok_ = p_++;
    if (!NeedDigit()) return false;
    if (End() || s_[p_] != '-') return FromMark();
    e_.SetMonthNumeric(Span(tok_, p_));
    ++p_;
    if (End() || s_[p_] < '0' || s_[p_] > '3') return FromMark();
    tok_ = p_++;
    if (!NeedDigit()) return false;
    if (End() || !(s_[p_] == 'T' || s_[p_] == 't' || IsSpace(s_[p_]))) return FromMark();
    e_.SetDay(Span(tok_, p_));
    ++p_;
    return true;
  }

  // Two digits: the first up to first_max, the second up to second_max
  // (or any digit after a smaller first one), ended by end.
  template <class EndPred, class Setter>
  bool TwoDigitField(unsigned char first_max, unsigned char second_max_after_max, EndPred end, Setter set) {
    if (End() || s_[p_] < '0' || s_[p_] > first_max) return FromMark();
    const unsigned char first = s_[p_];
    tok_ = p_++;
    const unsigned char second_max = first == first_max ? second_max_after_max : '9';
    if (End() || s_[p_] < '0' || s_[p_] > second_max) return FromMark();
    ++p_;
    if (End() || !end(s_[p_])) return FromMark();
    set(Span(tok_, p_));
    return true;
  }

  // "hh:mm:ss", an optional fraction, in the ISO form an optional zone,
  // then an optional colon and exactly one blank.
  bool TimeOfDay(bool iso) {
    auto colon = [](unsigned char c) { return c == ':'; };
    if (!TwoDigitField('2', '3', colon, [this](std::string_view b) { e_.SetHour(b); })) return false;
    ++p_;
    if (!TwoDigitField('5', '9', colon, [this](std::string_view b) { e_.SetMinute(b); })) return false;
    ++p_;
    auto zone_start = [iso](unsigned char c) { return iso && (c == '+' || c == '-' || c == 'Z' || c == 'z'); };
    auto after_second = [&](unsigned char c) { return IsSpace(c) || c == '.' || c == ':' || zone_start(c); };
    if (!TwoDigitField('5', '9', after_second, [this](std::string_view b) { e_.SetSecond(b); })) return false;
    if (s_[p_] == '.') {
      ++p_;
      if (End() || !IsDigit(s_[p_])) return FromMark();
      tok_ = p_;
      while (!End() && IsDigit(s_[p_])) ++p_;
      if (End() || !(IsSpace(s_[p_]) || s_[p_] == ':' || zone_start(s_[p_]))) return FromMark();
      e_.SetNanosecond(Span(tok_, p_));
    }
    const unsigned char c = s_[p_];
    if (IsSpace(c)) {
      ++p_;
      return true;
    }
    if (c == ':') return Colon();
    if (c == 'Z' || c == 'z') {
      tok_ = p_++;
      if (End()) return FromMark();
      const unsigned char d = s_[p_];
      if (IsSpace(d)) {
        e_.SetTimeZone(Span(tok_, p_));
        ++p_;
        return true;
      }
      if (d == ':') {
        e_.SetTimeZone(Span(tok_, p_));
        return Colon();
      }
      if (d == '+' || d == '-') return Offset();
      return FromMark();
    }
    tok_ = p_;
    return Offset();
  }

  // At the sign: two digits of hours, then a blank, ":" with a blank or two
  // digits of minutes, or two digits of minutes directly. The zone text
  // runs from the mark, so an offset after "Z" keeps the "Z".
  bool Offset() {
    ++p_;
    if (!NeedDigit() || !NeedDigit()) return false;
    if (End()) return FromMark();
    unsigned char c = s_[p_];
    if (IsSpace(c)) {
      e_.SetTimeZone(Span(tok_, p_));
      ++p_;
      return true;
    }
    if (c == ':') {
      e_.SetTimeZone(Span(tok_, p_));
      ++p_;
      if (End()) return FromMark();
      if (IsSpace(s_[p_])) {
        ++p_;
        return true;
      }
    }
    if (!NeedDigit() || !NeedDigit()) return false;
    if (End()) return FromMark();
    c = s_[p_];
    if (IsSpace(c)) {
      e_.SetTimeZone(Span(tok_, p_));
      ++p_;
      return true;
    }
    if (c != ':') return FromMark();
    e_.SetTimeZone(Span(tok_, p_));
    return Colon();
  }

  // ":" and exactly one blank close the time stamp.
  bool Colon() {
    ++p_;
    if (End() || !IsSpace(s_[p_])) return FromMark();
    ++p_;
    return true;
  }

  // Letters, digits, "-", ".", "_" and ":", no "--" or "..", ended by a
  // blank after a letter or digit, after one ":" that follows one, or after
  // a run of two or more colons.
  bool Hostname() {
    if (End()) return FromMark();
    if (!IsHostByte(s_[p_])) return FromHere();
    tok_ = p_;
    std::size_t colons = 0;
    bool alnum_before_colons = false;
    for (;;) {
      if (End()) return FromMark();
      const unsigned char c = s_[p_];
      if (IsSpace(c)) break;
      if (!IsHostByte(c)) return FromMark();
      if (c == ':') {
        if (colons == 0) alnum_before_colons = p_ > tok_ && IsAlnum(s_[p_ - 1]);
        if ((colons == 0 && alnum_before_colons) || colons >= 2) e_.SetHostname(Span(tok_, p_));
        ++colons;
      } else {
        if ((c == '-' || c == '.') && p_ > tok_ && s_[p_ - 1] == c) return FromMark();
        colons = 0;
      }
      ++p_;
    }
    const unsigned char prev = s_[p_ - 1];
    if (IsAlnum(prev) || colons >= 2) {
      e_.SetHostname(Span(tok_, p_));
    } else if (!(colons == 1 && alnum_before_colons)) {
      return FromMark();
    }
    ++p_;
    return true;
  }

  // A word ended by ":" and a blank, or by "[pid]:" and a blank, then the
  // message; a word without them belongs to the message.
  bool ProgramAndMessage() {
    if (End()) return FromMark();
    unsigned char c = s_[p_];
    if (IsSpace(c) || c == '[' || c == ']') return FromHere();
    tok_ = p_++;
    for (;;) {
      if (End()) return FromMark();
      c = s_[p_];
      if (IsSpace(c) || c == ']') return FromMark();
      if (c == ':') {
        e_.SetProgram(Span(tok_, p_));
        ++p_;
        if (End()) return FromMark();
        c = s_[p_];
        if (IsSpace(c)) break;
        if (c == ']') return FromMark();
        continue;
      }
      if (c == '[') {
        e_.SetProgram(Span(tok_, p_));
        ++p_;
        if (End() || !IsDigit(s_[p_])) return FromMark();
        tok_ = p_;
        while (!End() && IsDigit(s_[p_])) ++p_;
        if (End() || s_[p_] != ']') return FromMark();
        e_.SetPid(Span(tok_, p_));
        ++p_;
        if (!NeedByte(':')) return false;
        if (End() || !IsSpace(s_[p_])) return FromMark();
        break;
      }
      ++p_;
    }
    ++p_;
    if (End()) return FromMark();
    e_.SetMessage(data_.substr(p_));
    return true;
  }

  std::string_view data_;
  const unsigned char* s_;
  std::size_t n_;
  Sink& e_;
  std::size_t p_ = 0;
  std::size_t tok_ = 0;
};

template <class Sink>
void ParseRFC3164(std::string_view data, Sink& e) {
  RFC3164Machine<Sink>(data, e).Run();
}

}  // namespace marram::input::syslog::detail
