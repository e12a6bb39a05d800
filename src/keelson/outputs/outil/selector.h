#pragma once

// Selectors: a rule, built once from an output's settings, that picks one
// text per event (a topic, a key, a pipeline, an index name). A list of rule
// sections under MultiKey is tried in order, the first non-empty result
// wins, and a format string under Key is the last fallback.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "keelson/common/config.h"
#include "keelson/common/fmtstr/fmtstr.h"
#include "keelson/conditions/conditions.h"
#include "keelson/drift/event.h"

namespace keelson::outputs::outil {

class SelectorExpr {
 public:
  virtual ~SelectorExpr() = default;
  virtual base::Result<std::string> sel(const drift::Event& event) const = 0;
  // sel into out, which it replaces; the rules override it to reuse out's
  // storage. After an error out holds no defined text.
  virtual base::Status selInto(std::string& out, const drift::Event& event) const {
    auto s = sel(event);
    if (!s) return base::Unexpected(s.error());
    out = std::move(*s);
    return {};
  }
};

using SelectorExprPtr = std::shared_ptr<const SelectorExpr>;

class emptySelector final : public SelectorExpr {
 public:
  base::Result<std::string> sel(const drift::Event&) const override { return std::string(); }
  base::Status selInto(std::string& out, const drift::Event&) const override {
    out.clear();
    return {};
  }
};

class constSelector final : public SelectorExpr {
 public:
  explicit constSelector(std::string s) : s(std::move(s)) {}
  base::Result<std::string> sel(const drift::Event&) const override { return s; }
  base::Status selInto(std::string& out, const drift::Event&) const override {
    out.assign(s);
    return {};
  }
  std::string s;
};

// The format's text; otherwise when it fails or is empty.
class fmtSelector final : public SelectorExpr {
 public:
  fmtSelector(common::fmtstr::EventFormatString f, std::string otherwise)
      : f(std::move(f)), otherwise(std::move(otherwise)) {}
  base::Result<std::string> sel(const drift::Event& event) const override;
  base::Status selInto(std::string& out, const drift::Event& event) const override;
  common::fmtstr::EventFormatString f;
  std::string otherwise;
};

class mapSelector final : public SelectorExpr {
 public:
  mapSelector(SelectorExprPtr from, std::string otherwise, std::map<std::string, std::string, std::less<>> to)
      : from(std::move(from)), otherwise(std::move(otherwise)), to(std::move(to)) {}
  base::Result<std::string> sel(const drift::Event& event) const override;
  base::Status selInto(std::string& out, const drift::Event& event) const override;
  SelectorExprPtr from;
  std::string otherwise;
  std::map<std::string, std::string, std::less<>> to;
};

class condSelector final : public SelectorExpr {
 public:
  condSelector(SelectorExprPtr s, conditions::ConditionPtr cond) : s(std::move(s)), cond(std::move(cond)) {}
  base::Result<std::string> sel(const drift::Event& event) const override;
  base::Status selInto(std::string& out, const drift::Event& event) const override;
  SelectorExprPtr s;
  conditions::ConditionPtr cond;
};

class listSelector final : public SelectorExpr {
 public:
  explicit listSelector(std::vector<SelectorExprPtr> selectors) : selectors(std::move(selectors)) {}
  base::Result<std::string> sel(const drift::Event& event) const override;
  base::Status selInto(std::string& out, const drift::Event& event) const override;
  std::vector<SelectorExprPtr> selectors;
};

// The shared rule that stands for no rule at all.
const SelectorExprPtr& nilSelector();

SelectorExprPtr ConstSelectorExpr(std::string s);
SelectorExprPtr FmtSelectorExpr(common::fmtstr::EventFormatString fmt, std::string otherwise);
SelectorExprPtr ConditionalSelectorExpr(SelectorExprPtr s, conditions::ConditionPtr cond);
SelectorExprPtr ConcatSelectorExpr(std::vector<SelectorExprPtr> selectors);

class Selector {
 public:
  Selector() = default;
  explicit Selector(SelectorExprPtr sel) : sel_(std::move(sel)) {}

  // Empty text: no rule gave a result.
  base::Result<std::string> Select(const drift::Event& event) const;
  // Select into out, which it replaces.
  base::Status SelectInto(std::string& out, const drift::Event& event) const;
  bool IsEmpty() const;
  // Only the empty rule and a constant count; lists and conditions never do.
  bool IsConst() const;
  const SelectorExprPtr& expr() const { return sel_; }

 private:
  SelectorExprPtr sel_;
};

Selector MakeSelector(std::vector<SelectorExprPtr> rules);

struct Settings {
  std::string Key;
  std::string MultiKey;
  bool EnableSingleOnly = false;
  bool FailEmpty = false;
};

base::Result<Selector> BuildSelectorFromConfig(const common::Config& section, const Settings& settings);

}  // namespace keelson::outputs::outil
