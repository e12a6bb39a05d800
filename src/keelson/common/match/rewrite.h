#pragma once

// The rewrite that Compile applies before it picks a matcher: simplification,
// removal of capture groups and of a surrounding ".*", and the merging of
// adjacent equal parts into repetitions, repeated until nothing changes.

#include "keelson/common/match/syntax.h"

namespace keelson::common::match {

// The reference trees the rewrite and the classification compare with.
struct ReferenceTrees {
  Node dot_star;        // .*
  Node begin_dot_star;  // ^.*
  Node dot_star_end;    // .*$
  Node empty_text;      // ^$
  Node empty_white;     // ^\s*$
  Node any_begin_end;   // ^.*$
  Node digit;           // \d
};

// Parsed once; a reference pattern that fails to parse is a programming error.
const ReferenceTrees& References();

Node Optimize(Node re);

}  // namespace keelson::common::match
