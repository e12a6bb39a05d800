/*
 * Builds literal values and trees for tests and turns trees back into values or text for
 * comparison.
 */
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "base/strconv.h"
#include "vine/vine.h"

namespace vine::testing {

inline base::Value M(std::initializer_list<base::ValueMap::Entry> items) {
  return base::Value(base::ValueMap(items));
}
inline base::Value L(std::initializer_list<base::Value> items) { return base::Value(base::ValueList(items)); }

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller still
// gets an empty tree, not a null pointer.
template <class T>
ConfigPtr Tree(const T& v, const OptionList& opts = {PathSep(".")}) {
  auto c = Config::NewFrom(v, opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : Config::New();
}

inline base::Value Reified(const ConfigPtr& c) {
  auto v = c->Reify();
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
  return v ? *v : base::Value();
}

inline std::string Text(const base::Value& v) { return base::ToText(v); }

}  // namespace vine::testing
