#pragma once

// Processors built as users give them: a YAML `processors:` list through the
// configuration library and the registry.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "keelson/common/config.h"
#include "keelson/drift/event.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/processors.h"
#include "vine/vine.h"

namespace keelson::processors::actions::testing {

// The list under "processors" of yaml, or the build failure.
inline base::Result<std::shared_ptr<Processors>> Build(std::string_view yaml) {
  Register();
  // Sections know their parents weakly; the roots stay for the paths.
  static std::vector<common::Config> roots;
  auto root = common::NewConfigFrom(yaml);
  if (!root) return base::Unexpected(root.error());
  roots.push_back(*root);
  auto child = root->Child("processors", -1);
  if (!child) return base::Unexpected(child.error());
  std::vector<vine::ConfigPtr> list;
  if (auto st = child->Unpack(&list); !st) return base::Unexpected(st.error());
  return New(PluginConfig(list.begin(), list.end()));
}

inline std::shared_ptr<Processors> MustBuild(std::string_view yaml) {
  auto p = Build(yaml);
  EXPECT_TRUE(p) << yaml << ": " << p.error().Text();
  return p ? *p : std::make_shared<Processors>();
}

// The error text of a build that must fail.
inline std::string BuildError(std::string_view yaml) {
  auto p = Build(yaml);
  EXPECT_FALSE(p) << yaml;
  return p ? std::string() : p.error().Text();
}

// A settings tree of its own, for the bare constructors.
inline common::Config Settings(std::string_view yaml) {
  auto c = common::NewConfigFrom(yaml);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : common::Config();
}

// An event whose fields are the YAML map fields (YAML 1.1: y and n are
// booleans).
inline drift::Event EventOf(std::string_view fields) {
  drift::Event e;
  auto c = common::NewConfigFrom(fields);
  EXPECT_TRUE(c) << c.error().Text();
  base::ValueMap m;
  if (c) {
    auto st = c->Unpack(&m);
    EXPECT_TRUE(st) << st.error().Text();
  }
  e.fields = common::MapStr(std::move(m));
  return e;
}

inline std::string Fields(const drift::Event& e) { return e.fields.String(); }

}  // namespace keelson::processors::actions::testing
