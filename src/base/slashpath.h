#pragma once

// Lexical rules for "/"-separated paths, as paths inside a container and
// paths on a Linux node are written: no file system is consulted.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::slashpath {

// The shortest equivalent path: repeated separators collapse, "." elements
// drop, ".." elements resolve against their parent (above "/" they vanish),
// no trailing separator; "" gives ".".
std::string Clean(std::string_view path);

// Everything but the last element, cleaned ("/a/b/c" → "/a/b", "c" → ".").
std::string Dir(std::string_view path);

// (directory with its trailing "/", last element); the last element is
// carried unchanged.
std::pair<std::string, std::string> Split(std::string_view path);

// The non-empty elements joined with "/" and cleaned.
std::string Join(const std::vector<std::string_view>& elems);

// Whether the written path holds a ".." element.
bool HasDotDot(std::string_view path);

// Whether the clean path lies below the clean directory dir on an element
// boundary; or_equal admits dir itself.
bool Within(std::string_view path, std::string_view dir, bool or_equal);

}  // namespace base::slashpath
