/*
 * Lets a test run a parser machine, which is a template over its sink, and then look at two
 * results. Text setters append a line to calls before they pass the bytes on to ev, while SetData
 * logs afterwards, since it shows what ev kept. InitData, HasDataID and AddDataID go straight
 * through and leave no line. DataText and Concat help build the strings and lists to compare.
 */
#pragma once

// A record that writes down every setter call with its text, in order, and
// forwards it to a real event, so tests compare the exact call sequence
// and the record it builds.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marram/input/syslog/event.h"

namespace marram::input::syslog::testing {

class Recorder {
 public:
  explicit Recorder(const Received& received) : ev(received) {}

// The member name doubles as the logged text, so SetDay with "5" logs "SetDay(5)".
#define SKERRY_RECORD(Name)            \
  void Name(std::string_view b) {      \
    Add(#Name, b);                     \
    ev.Name(b);                        \
  }
  SKERRY_RECORD(SetMessage)
  SKERRY_RECORD(SetHostname)
  SKERRY_RECORD(SetProgram)
  SKERRY_RECORD(SetAppName)
  SKERRY_RECORD(SetMsgID)
  SKERRY_RECORD(SetProcID)
  SKERRY_RECORD(SetPriority)
  SKERRY_RECORD(SetPid)
  SKERRY_RECORD(SetSequence)
  SKERRY_RECORD(SetVersion)
  SKERRY_RECORD(SetYear)
  SKERRY_RECORD(SetDay)
  SKERRY_RECORD(SetHour)
  SKERRY_RECORD(SetMinute)
  SKERRY_RECORD(SetSecond)
  SKERRY_RECORD(SetMonth)
  SKERRY_RECORD(SetMonthNumeric)
  SKERRY_RECORD(SetNanosecond)
  SKERRY_RECORD(SetTimeZone)
#undef SKERRY_RECORD

  void SetTimeNil() {
    // Takes no text, so the line has no brackets.
    calls.push_back("SetTimeNil");
    ev.SetTimeNil();
  }
  void SetData(std::string_view id, std::string_view key, std::string_view data, std::size_t start,
               std::size_t end, std::span<const std::size_t> bs) {
    // Must run before the lookup below, which logs the value as stored, with any change the event
    // made to it, or "(not stored)" if the id or key is missing.
    ev.SetData(id, key, data, start, end, bs);
    std::string stored = "(not stored)";
    if (ev.Data()) {
      auto it = ev.Data()->find(id);
      if (it != ev.Data()->end()) {
        auto v = it->second.find(key);
        if (v != it->second.end()) stored = v->second;
      }
    }
    calls.push_back("SetData(" + std::string(id) + "," + std::string(key) + "=" + stored + ")");
  }
  void InitData() { ev.InitData(); }
  bool HasDataID(std::string_view id) const { return ev.HasDataID(id); }
  void AddDataID(std::string_view id) { ev.AddDataID(id); }

  event ev;
  std::vector<std::string> calls;

 private:
  void Add(const char* name, std::string_view text) {
    calls.push_back(std::string(name) + "(" + std::string(text) + ")");
  }
};

// "m{a=1,b=2} n{}" in key order, or "absent".
inline std::string DataText(const event& ev) {
  // Keeps a record without data apart from one whose data holds no elements, which gives "".
  if (!ev.Data()) return "absent";
  std::string out;
  for (const auto& [id, params] : *ev.Data()) {
    if (!out.empty()) out += ' ';
    out += id + "{";
    bool first = true;
    for (const auto& [k, v] : params) {
      if (!first) out += ',';
      first = false;
      out += k + "=" + v;
    }
    out += "}";
  }
  return out;
}

// Joins in argument order; an empty list adds nothing.
inline std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace marram::input::syslog::testing
