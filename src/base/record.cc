/*
 * Lower-cases ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters pass
 * unchanged.
 */
#include "base/record.h"

namespace base {

std::string LowerName(std::string_view member_name) {
  std::string s(member_name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace base
