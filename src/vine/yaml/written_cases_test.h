#pragma once

// Values the writer must quote or spell so that a YAML 1.1 reader takes
// them back unchanged: texts that start with an indicator, hold a blank
// after one, are reserved words or numbers, or hold characters a reader
// refuses or folds; and floats, which both readers type only with a point.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/value.h"

namespace vine::yaml {

inline std::vector<std::string> HostileTexts() {
  return {
      "@raw", "@metadata", "`cmd`", "%TAG", "&anchor", "*alias", "!tag", "|block", ">folded", "'single", "\"double",
      "#comment", "- item", "-", "--", "? key", "?", ": value", ":", "a: b", "a #b", "a:b", "a#b", "[list]",
      "{map}", "}", "]", ",", "yes", "No", "ON", "off", "y", "N", "true", "False", "~", "null", "NULL", "", "1",
      "-1", "+1", "1.5", ".5", "-.5", "0x1F", "0o17", "010", "1_000", "1e3", "1:30", ".inf", "-.Inf", ".nan",
      "2024-01-02", "<<", "=", "a\nb", "tab\there", " lead", "trail ", "a  b", "del\x7f", "bell\x07",
      "nel\xc2\x85x", "c1\xc2\x80", "ls\xe2\x80\xa8x", "ps\xe2\x80\xa9x", "bom\xef\xbb\xbf", "nonchar\xef\xbf\xbe",
      "back\\slash", "\xc3\xa9t\xc3\xa9", "plain/a.b-c_d", "${path.home}/x", "a@b", "a{b}c", "x+y",
  };
}

inline std::vector<base::Value> WrittenNumbers() {
  return {
      base::Value(2.0),
      base::Value(1e6),
      base::Value(-0.5),
      base::Value(1e-7),
      base::Value(6.02e23),
      base::Value(std::numeric_limits<double>::infinity()),
      base::Value(-std::numeric_limits<double>::infinity()),
      base::Value(std::int64_t{-4}),
      base::Value(std::numeric_limits<std::uint64_t>::max()),
      base::Value(true),
  };
}

}  // namespace vine::yaml
