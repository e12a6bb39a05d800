/*
 * Builds event selectors from configuration and evaluates them. BuildSelectorFromConfig turns each
 * rule section into a tree of small immutable rules, and Selector passes each event to the root of
 * that tree. Throughout, an empty text means "no result" and lets a list go on to its next rule,
 * while an error ends the evaluation. Rules exist in two forms, sel and selInto, which must give
 * the same answer. The shared nilSelector is recognised by its address, so a rule that can never
 * yield text has to be that very object.
 */
#include "keelson/outputs/outil/selector.h"

#include "base/format.h"

namespace keelson::outputs::outil {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Adds the setting's path to a format error, so the message tells which setting to correct.
base::Error In(const base::Error& err, const std::string& path) {
  return base::Error(base::Sprintf("%v in %v", err, path));
}

// A constant format needs no event.
base::Result<std::string> EvalConst(const common::fmtstr::EventFormatString& f) {
  static const drift::Event none;
  return f.Run(none);
}

base::Result<common::fmtstr::EventFormatString> CompileAt(const common::Config& section, const std::string& key) {
  auto text = section.String(key, -1);
  if (!text) return base::Unexpected(text.error());
  auto f = common::fmtstr::CompileEvent(*text);
  if (!f) return base::Unexpected(In(f.error(), section.PathOf(key)));
  return f;
}

// Builds the rule of one section: the format under key is required, while "default", "mappings"
// and "when" are optional. A present but unreadable option fails the build and is not ignored.
base::Result<SelectorExprPtr> buildSingle(const common::Config& section, const std::string& key) {
  auto has = section.Has(key, -1);
  if (!has || !*has) return base::Unexpected(base::Sprintf("missing %v", section.PathOf(key)));
  auto fmt = CompileAt(section, key);
  if (!fmt) return base::Unexpected(fmt.error());

  std::string otherwise;
  if (auto d = section.Has("default", -1); d && *d) {
    auto s = section.String("default", -1);
    if (!s) return base::Unexpected(s.error());
    otherwise = std::move(*s);
  }
  Table mappings;
  if (auto m = section.Has("mappings", -1); m && *m) {
    auto child = section.Child("mappings", -1);
    if (!child) return base::Unexpected(child.error());
    if (auto st = child->Unpack(&mappings); !st) return base::Unexpected(st.error());
  }
  conditions::ConditionPtr cond;
  if (auto w = section.Has("when", -1); w && *w) {
    auto child = section.Child("when", -1);
    if (!child) return base::Unexpected(child.error());
    conditions::Config cc;
    if (auto st = child->Unpack(&cc); !st) return base::Unexpected(st.error());
    auto c = conditions::NewCondition(&cc);
    if (!c) return base::Unexpected(c.error());
    cond = std::move(*c);
  }

  SelectorExprPtr rule;
  // A constant is looked up now, not per event. With key "a", mappings a: x and default "d", the
  // rule is the constant "x"; with key "b" it is "d". If nothing remains, the rule becomes
  // nilSelector.
  if (fmt->IsConst()) {
    auto s = EvalConst(*fmt);
    if (!s) return base::Unexpected(s.error());
    std::string text = std::move(*s);
    if (!mappings.empty()) {
      auto it = mappings.find(text);
      text = (it != mappings.end() && !it->second.empty()) ? it->second : otherwise;
    }
    rule = text.empty() ? nilSelector() : ConstSelectorExpr(std::move(text));
  } else if (!mappings.empty()) {
    // The inner format gets an empty fallback, so a failed format reaches the map as empty and
    // yields the default directly. Passing the default inside would send it through the mappings
    // as if it were an event's value.
    rule =
        std::make_shared<mapSelector>(FmtSelectorExpr(std::move(*fmt), ""), std::move(otherwise), std::move(mappings));
  } else {
    rule = FmtSelectorExpr(std::move(*fmt), std::move(otherwise));
  }
  // A condition around nilSelector would be a new object, which the address comparisons in
  // BuildSelectorFromConfig and IsEmpty would no longer recognise.
  if (cond && rule != nilSelector()) rule = ConditionalSelectorExpr(std::move(rule), std::move(cond));
  return rule;
}

}  // namespace

// A format that fails, for example on an event it cannot be applied to, is not an error here; it
// counts as empty and gives the fallback.
base::Result<std::string> fmtSelector::sel(const drift::Event& event) const {
  auto s = f.Run(event);
  if (!s || s->empty()) return otherwise;
  return s;
}

base::Status fmtSelector::selInto(std::string& out, const drift::Event& event) const {
  out.clear();
  // assign replaces whatever a failed Eval left in out.
  if (auto st = f.Eval(out, event); !st || out.empty()) out.assign(otherwise);
  return {};
}

base::Result<std::string> mapSelector::sel(const drift::Event& event) const {
  auto s = from->sel(event);
  if (!s) return s;
  if (!s->empty()) {
    auto it = to.find(*s);
    // A mapping to the empty text is treated like a missing one and gives the default.
    if (it != to.end() && !it->second.empty()) return it->second;
  }
  return otherwise;
}

// out first carries the value to look up and then the result. The lookup is finished before out is
// overwritten, and the new text comes from the map, not from out.
base::Status mapSelector::selInto(std::string& out, const drift::Event& event) const {
  if (auto st = from->selInto(out, event); !st) return st;
  if (!out.empty()) {
    auto it = to.find(out);
    if (it != to.end() && !it->second.empty()) {
      out.assign(it->second);
      return {};
    }
  }
  out.assign(otherwise);
  return {};
}

base::Result<std::string> condSelector::sel(const drift::Event& event) const {
  // An unmet condition answers empty, not an error, so a surrounding list moves on to the next
  // rule.
  if (!cond->Check(conditions::EventValues(event))) return std::string();
  return s->sel(event);
}

base::Status condSelector::selInto(std::string& out, const drift::Event& event) const {
  if (!cond->Check(conditions::EventValues(event))) {
    out.clear();
    return {};
  }
  return s->selInto(out, event);
}

base::Result<std::string> listSelector::sel(const drift::Event& event) const {
  for (const auto& s : selectors) {
    auto r = s->sel(event);
    // An error is returned at once; later rules are not tried as a fallback for it.
    if (!r) return r;
    if (!r->empty()) return r;
  }
  return std::string();
}

base::Status listSelector::selInto(std::string& out, const drift::Event& event) const {
  for (const auto& s : selectors) {
    if (auto st = s->selInto(out, event); !st) return st;
    if (!out.empty()) return {};
  }
  // Matters for a list without rules, where out would otherwise keep the caller's old text.
  out.clear();
  return {};
}

const SelectorExprPtr& nilSelector() {
  static const SelectorExprPtr s = std::make_shared<emptySelector>();
  return s;
}

SelectorExprPtr ConstSelectorExpr(std::string s) { return std::make_shared<constSelector>(std::move(s)); }
SelectorExprPtr FmtSelectorExpr(common::fmtstr::EventFormatString fmt, std::string otherwise) {
  return std::make_shared<fmtSelector>(std::move(fmt), std::move(otherwise));
}
SelectorExprPtr ConditionalSelectorExpr(SelectorExprPtr s, conditions::ConditionPtr cond) {
  return std::make_shared<condSelector>(std::move(s), std::move(cond));
}
SelectorExprPtr ConcatSelectorExpr(std::vector<SelectorExprPtr> selectors) {
  return std::make_shared<listSelector>(std::move(selectors));
}

// A single rule is stored without a list around it; IsConst inspects only the outermost rule and
// would not see a constant inside a list.
Selector MakeSelector(std::vector<SelectorExprPtr> rules) {
  if (rules.empty()) return Selector(nilSelector());
  if (rules.size() == 1) return Selector(std::move(rules.front()));
  return Selector(ConcatSelectorExpr(std::move(rules)));
}

base::Result<std::string> Selector::Select(const drift::Event& event) const {
  if (!sel_) return std::string();
  return sel_->sel(event);
}

base::Status Selector::SelectInto(std::string& out, const drift::Event& event) const {
  if (!sel_) {
    out.clear();
    return {};
  }
  return sel_->selInto(out, event);
}

// A default-constructed Selector holds no rule and counts as empty, just like one holding
// nilSelector.
bool Selector::IsEmpty() const { return !sel_ || sel_ == nilSelector(); }

bool Selector::IsConst() const {
  if (IsEmpty()) return true;
  return dynamic_cast<const constSelector*>(sel_.get()) != nullptr;
}

// Collects the rules of MultiKey in their configured order, then the format under Key. With two
// conditional entries and the Key "logs", the result is a list of three that answers "logs" when
// neither entry gives a text. The first faulty entry fails the whole build.
base::Result<Selector> BuildSelectorFromConfig(const common::Config& section, const Settings& settings) {
  std::vector<SelectorExprPtr> rules;
  bool found = false;

  if (section.HasField(settings.MultiKey)) {
    // found records that a setting is present, not that it gave a rule: a list whose entries all
    // reduce to nilSelector passes the FailEmpty check and builds an empty selector.
    found = true;
    auto list = section.Child(settings.MultiKey, -1);
    if (!list) return base::Unexpected(list.error());
    std::vector<vine::ConfigPtr> entries;
    if (auto st = list->Unpack(&entries); !st) return base::Unexpected(st.error());
    for (const auto& entry : entries) {
      auto rule = buildSingle(common::Config(entry), settings.Key);
      if (!rule) return base::Unexpected(rule.error());
      if (*rule != nilSelector()) rules.push_back(std::move(*rule));
    }
  }

  // Runs after the list, because position decides precedence: a constant placed earlier would
  // always win and hide the rules behind it.
  if (settings.EnableSingleOnly && section.HasField(settings.Key)) {
    auto fmt = CompileAt(section, settings.Key);
    if (!fmt) return base::Unexpected(fmt.error());
    if (fmt->IsConst()) {
      auto s = EvalConst(*fmt);
      if (!s) return base::Unexpected(s.error());
      if (!s->empty()) rules.push_back(ConstSelectorExpr(std::move(*s)));
    } else {
      rules.push_back(FmtSelectorExpr(std::move(*fmt), ""));
    }
    found = true;
  }

  if (settings.FailEmpty && !found) {
    // Key is named in the message only where it would have been accepted.
    if (settings.EnableSingleOnly) {
      return base::Unexpected(
          base::Sprintf("missing required '%v' or '%v' in %v", settings.Key, settings.MultiKey, section.Path()));
    }
    return base::Unexpected(base::Sprintf("missing required '%v' in %v", settings.MultiKey, section.Path()));
  }
  return MakeSelector(std::move(rules));
}

}  // namespace keelson::outputs::outil
