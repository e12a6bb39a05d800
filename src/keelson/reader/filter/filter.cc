/*
 * Decides whether a decoded line passes an expression such as $level = "ERROR" && $code >= 500.
 * Construction runs four steps in a fixed order, because each works on what an earlier one left in
 * the members: the text becomes tokens, the tokens a postfix list, the list is checked for operand
 * types, and its literals are compiled as patterns. After that Next takes a message from the
 * reader below, and Evaluate runs the postfix list over its json field with a stack. A false
 * result and a failed evaluation come back as different errors.
 */
#include "keelson/reader/filter/filter.h"

#include <cstdio>
#include <functional>
#include <string_view>

#include "base/format.h"
#include "base/strconv.h"
#include "keelson/logp/logp.h"

namespace keelson::reader::filter {

namespace {

using common::MapStr;

// '!' ranks with the comparisons and is output before one that follows it, so !$a = 1 becomes $a !
// 1 = and is refused by the validation; !($a = 1) is the accepted form. Parentheses rank lowest,
// so no operator pops past an open one.
int Priority(std::string_view op) {
  if (op == "(" || op == ")") return 0;
  if (op == "||") return 1;
  if (op == "&&") return 2;
  return 3;
}

bool IsOperator(std::string_view t) {
  return t == "(" || t == ")" || t == "||" || t == "&&" || t == "=" || t == "!=" || t == ">" || t == ">=" ||
         t == "<" || t == "<=" || t == "!";
}

bool IsKey(const Operand& o) {
  const auto* s = o ? std::get_if<std::string>(&*o) : nullptr;
  return s && s->starts_with('$');
}

std::unexpected<base::Error> Fail(base::Error e) { return base::Unexpected(std::move(e)); }

base::Result<std::int64_t> ParseDecimalInt(std::string_view s) {
  // Only signs and digits get as far as ParseInt, so forms such as 0x1F or 1_000 are refused here.
  if (s.empty() || s.find_first_not_of("+-0123456789") != std::string_view::npos) {
    return base::Unexpected(base::Errorf("invalid integer %v", base::Quote(s)));
  }
  auto v = base::ParseInt(s);
  if (!v) {
    return base::Unexpected(base::Errorf(v.error().Is(base::ErrRange) ? "integer %v out of range" : "invalid integer %v",
                                         base::Quote(s)));
  }
  return v;
}

base::Result<double> ParseNumber(std::string_view s) {
  auto v = base::ParseFloat(s);
  if (!v || s.find_first_of("xX_pP") != std::string_view::npos) {
    return base::Unexpected(base::Errorf("invalid number %v", base::Quote(s)));
  }
  return v;
}

bool Numeric(std::string_view s) { return ParseDecimalInt(s).has_value() || ParseNumber(s).has_value(); }

// The kind names of the bool checks of logical operators.
std::string_view KindText(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kString:
      return "string";
    case base::Kind::kInt:
      return "int64";
    case base::Kind::kUint:
      return "uint64";
    case base::Kind::kFloat:
      return "float64";
    default:
      return "";
  }
}

// ---- validators ----

base::Status ValidateLogical(const Operand& o1, const Operand& o2) {
  if (!o1) return Fail(base::Errorf("operand 1 has wrong type for logical operate: %v", ""));
  // A bool on the stack stands for the result of an inner expression and is accepted. Text must be
  // a key, so a bare literal cannot be an operand of && or ||.
  if (const auto* s = std::get_if<std::string>(&*o1); s && !s->starts_with('$')) {
    return Fail(base::Errorf("logical operand 1 must a key of json has prefix $: %v", *s));
  }
  // '!' comes with an empty second operand.
  if (!o2) return {};
  if (const auto* s = std::get_if<std::string>(&*o2); s && !s->starts_with('$')) {
    return Fail(base::Errorf("logical operand 2 must a key of json has prefix $: %v", *s));
  }
  return {};
}

base::Status BothTexts(const Operand& o1, const Operand& o2) {
  if (!o1 || !std::holds_alternative<std::string>(*o1)) return Fail(base::Error("operand 1 should be a string"));
  if (!o2 || !std::holds_alternative<std::string>(*o2)) return Fail(base::Error("operand 2 should be a string"));
  return {};
}

// A comparison relates one key to one literal.
base::Status OneKey(const Operand& o1, const Operand& o2) {
  const auto& a = std::get<std::string>(*o1);
  const auto& b = std::get<std::string>(*o2);
  if (IsKey(o1) && IsKey(o2)) {
    return Fail(base::Errorf("only one of operands (%v, %v) may be a key of json has prefix $", a, b));
  }
  if (!IsKey(o1) && !IsKey(o2)) {
    return Fail(base::Errorf("one of operands (%v, %v) must be a key of json has prefix $", a, b));
  }
  return {};
}

base::Status ValidateEqual(const Operand& o1, const Operand& o2) {
  if (auto st = BothTexts(o1, o2); !st) return st;
  return OneKey(o1, o2);
}

// Operand 1 is the right-hand side, since it is popped first: $code >= 500 arrives with o1 = 500
// and o2 = $code. A quoted "500" still has its quotes here and does not count as numeric.
base::Status ValidateNumeric(const Operand& o1, const Operand& o2) {
  if (auto st = BothTexts(o1, o2); !st) return st;
  const auto& a = std::get<std::string>(*o1);
  const auto& b = std::get<std::string>(*o2);
  if (!a.starts_with('$') && !Numeric(a)) return Fail(base::Errorf("operand 1 should be a numeric: %v", a));
  if (!b.starts_with('$') && !Numeric(b)) return Fail(base::Errorf("operand 2 should be a numeric: %v", b));
  return OneKey(o1, o2);
}

base::Status Validate(std::string_view op, const Operand& o1, const Operand& o2) {
  if (op == "&&" || op == "||" || op == "!") return ValidateLogical(o1, o2);
  if (op == "=" || op == "!=") return ValidateEqual(o1, o2);
  return ValidateNumeric(o1, o2);
}

// ---- evaluation ----

base::Result<bool> ResolveBool(const Operand& o, const MapStr& fields, std::string_view what) {
  // An absent operand counts as false, and a bool is the result of an earlier operator. Text is a
  // key whose field must exist and hold a bool: a missing field is an error, not false.
  if (!o) return false;
  if (const bool* b = std::get_if<bool>(&*o)) return *b;
  const std::string& s = std::get<std::string>(*o);
  const std::string key = s.substr(std::min<std::size_t>(1, s.size()));
  auto v = fields.GetValue(key);
  if (!v) return Fail(base::Errorf("$%s: %s", key, v.error()));
  if (const bool* b = v->IfBool()) return *b;
  return Fail(base::Errorf("%s must be type bool, not %v", what, KindText(*v)));
}

struct KeyLiteral {
  std::string key;
  std::string literal;
  bool mirrored = false;  // the key stood on the right-hand side
};

KeyLiteral Split(const Operand& o1, const Operand& o2) {
  const auto& a = std::get<std::string>(*o1);
  const auto& b = std::get<std::string>(*o2);
  // For 500 <= $code the key is popped first and arrives as o1, giving key code, literal 500 and
  // mirrored true.
  if (a.starts_with('$')) return {a.substr(1), b, true};
  return {b.substr(std::min<std::size_t>(1, b.size())), a, false};
}

template <class T>
bool Order(std::string_view op, T v, T lit) {
  if (op == ">") return v > lit;
  if (op == ">=") return v >= lit;
  if (op == "<") return v < lit;
  return v <= lit;
}

// Swaps the sides of the relation, which is not the same as negating it: 500 <= $code is read as
// code >= 500.
std::string_view Mirror(std::string_view op) {
  if (op == ">") return "<";
  if (op == ">=") return "<=";
  if (op == "<") return ">";
  return ">=";
}

}  // namespace

base::Result<std::shared_ptr<FilterReader>> FilterReader::NewFilterReader(std::shared_ptr<Reader> reader,
                                                                          const Config& config) {
  auto r = std::shared_ptr<FilterReader>(new FilterReader(std::move(reader), config));
  if (auto st = r->Tokenizer(); !st) {
    return Fail(base::Errorf("init filter reader error while tokenizer: %s", st.error()));
  }
  if (auto st = r->GetPostfixExp(); !st) {
    return Fail(base::Errorf("init filter reader error while validate exp: %s", st.error()));
  }
  if (auto st = r->ValidatePostfixExp(); !st) {
    return Fail(base::Errorf("init filter reader error while validate postfix exp: %s", st.error()));
  }
  // This step reports no status, so a pattern that does not compile does not stop construction;
  // Traversal checks the result of Pattern when a comparison needs it.
  r->CompilePatterns();
  return r;
}

base::Result<std::shared_ptr<FilterReader>> NewFilterReader(std::shared_ptr<Reader> reader, const Config& config) {
  return FilterReader::NewFilterReader(std::move(reader), config);
}

base::Status FilterReader::Tokenizer() {
  tokenList_.clear();
  const std::string& e = config_.Expr;
  const std::size_t n = e.size();
  auto err = [&](std::string_view format) { return Fail(base::Errorf(format, e)); };
  for (std::size_t i = 0; i < n;) {
    const char c = e[i];
    const bool last = i + 1 == n;
    const char next = last ? '\0' : e[i + 1];
    switch (c) {
      case ' ':
        ++i;
        break;
      case '!':
        if (last) return err("wrong expr end at ! : %s");
        if (next == '=') {
          tokenList_.emplace_back("!=");
          i += 2;
        } else {
          tokenList_.emplace_back("!");
          ++i;
        }
        break;
      case '"': {
        std::size_t j = i + 1;
        while (j < n && !(e[j] == '"' && e[j - 1] != '\\')) ++j;
        if (j >= n) return err("missing \" in expr: %s");
        // The closing quote is the first one without a backslash before it. The quotes stay in the
        // token, which keeps a quoted "&&" from being read as an operator and a quoted "$a" from
        // being read as a key.
        tokenList_.push_back(e.substr(i, j - i + 1));
        i = j + 1;
        break;
      }
      case '&':
        if (last) return err("wrong expr end at & : %s");
        if (next != '&') return err("wrong logical operator &, should be &&: %s");
        tokenList_.emplace_back("&&");
        i += 2;
        break;
      case '|':
        if (last) return err("wrong expr end at | : %s");
        if (next != '|') return err("wrong logical operator |, should be ||: %s");
        tokenList_.emplace_back("||");
        i += 2;
        break;
      case '(':
      case ')':
        tokenList_.emplace_back(1, c);
        ++i;
        break;
      case '<':
      case '>':
        if (last) return Fail(base::Errorf(c == '<' ? "wrong expr end at < : %s" : "wrong expr end at > : %s", e));
        if (next == '=') {
          tokenList_.push_back(std::string(1, c) + "=");
          i += 2;
        } else {
          tokenList_.emplace_back(1, c);
          ++i;
        }
        break;
      case '=':
        if (last) return err("wrong expr end at = :%s");
        if (next == '!' || next == '<' || next == '=' || next == '>') {
          return Fail(base::Errorf("invalid operator: =%s", std::string(1, next)));
        }
        tokenList_.emplace_back("=");
        ++i;
        break;
      default: {
        std::size_t j = i;
        while (j < n && e[j] != ' ' && std::string_view("()>=<&|!").find(e[j]) == std::string_view::npos) ++j;
        // A key, number or bare word runs up to a space or an operator character. The characters
        // that end it all have their own case above, so the token has at least one character and
        // the loop moves on.
        tokenList_.push_back(e.substr(i, j - i));
        i = j;
      }
    }
  }
  return {};
}

// Reorders the tokens so that each operator follows its operands; ops holds the operators still
// waiting for their right-hand side. $level = "ERROR" && $code >= 500 becomes $level "ERROR" =
// $code 500 >= &&.
base::Status FilterReader::GetPostfixExp() {
  postfixList_.clear();
  std::vector<std::string> ops;
  for (const std::string& t : tokenList_) {
    if (!IsOperator(t)) {
      postfixList_.push_back(t);
    } else if (t == "(") {
      ops.push_back(t);
    } else if (t == ")") {
      for (;;) {
        if (ops.empty()) return Fail(base::Error("the number of '(' is less than ')'"));
        std::string top = std::move(ops.back());
        ops.pop_back();
        if (top == "(") break;
        postfixList_.push_back(std::move(top));
      }
    } else {
      // Equal priority pops as well, so operators of one rank group from the left: $a || $b || $c
      // becomes $a $b || $c ||.
      while (!ops.empty() && Priority(ops.back()) >= Priority(t) && ops.back() != "(") {
        postfixList_.push_back(std::move(ops.back()));
        ops.pop_back();
      }
      ops.push_back(t);
    }
  }
  while (!ops.empty()) {
    if (ops.back() == "(") return Fail(base::Error("the number of '(' is more than ')'"));
    postfixList_.push_back(std::move(ops.back()));
    ops.pop_back();
  }
  return {};
}

// A dry run of Traversal on operand types alone: each operator is checked and true stands in for
// its result, so a misplaced operand shows at construction and not on the first line read.
base::Status FilterReader::ValidatePostfixExp() {
  Stack st;
  for (const std::string& t : postfixList_) {
    if (!IsOperator(t)) {
      st.Push(t);
      continue;
    }
    Operand o1 = st.Pop();
    Operand o2 = t == "!" ? Operand() : st.Pop();
    if (auto v = Validate(t, o1, o2); !v) return v;
    st.Push(true);
  }
  Operand top = st.Pop();
  // Exactly one bool must be left at the end. A lone key such as $ok leaves text and is refused,
  // and so are leftover operands.
  if (!top || !std::holds_alternative<bool>(*top) || !st.Empty()) {
    return Fail(base::Errorf("wrong postfix expression: %v", postfixList_));
  }
  return {};
}

void FilterReader::CompilePatterns() {
  for (std::size_t i = 0; i < postfixList_.size(); ++i) {
    const std::string& t = postfixList_[i];
    // The type of the field is not known yet, so number literals are compiled as well: $code = 500
    // is matched as a pattern if code turns out to hold text.
    if (IsOperator(t) || t.starts_with('$')) continue;
    std::string lit = t;
    if (lit.size() >= 2 && lit.front() == '"' && lit.back() == '"') lit = lit.substr(1, lit.size() - 2);
    if (!patterns_.contains(lit)) patterns_.emplace(lit, common::match::Compile(lit));
  }
}

base::Result<common::match::Matcher> FilterReader::Pattern(const std::string& literal) const {
  // The literal must have lost its quotes in the same way as in CompilePatterns, or the lookup
  // misses and the pattern is compiled again on each such call.
  if (auto it = patterns_.find(literal); it != patterns_.end()) return it->second;
  return common::match::Compile(literal);
}

base::Result<bool> FilterReader::Traversal(const MapStr& fields) const {
  // Parse failures of literals go to the log as they happen.
  auto logged = [this](base::Error e) {
    if (auto suffix = throttle_.Admit()) logp::Err("%s", Clip(e.Text()) + *suffix);
    return base::Unexpected(std::move(e));
  };
  Stack st;
  for (const std::string& t : postfixList_) {
    if (!IsOperator(t)) {
      st.Push(t);
      continue;
    }
    Operand o1 = st.Pop();
    Operand o2 = t == "!" ? Operand() : st.Pop();
    bool result = false;
    if (t == "&&" || t == "||") {
      // Both sides are resolved before they are combined, so there is no short circuit: a missing
      // field on one side is an error even if the other side would decide the result.
      auto a = ResolveBool(o1, fields, "value");
      if (!a) return a;
      auto b = ResolveBool(o2, fields, "value");
      if (!b) return b;
      result = t == "&&" ? (*a && *b) : (*a || *b);
    } else if (t == "!") {
      if (!o1) {
        result = false;
      } else {
        auto a = ResolveBool(o1, fields, "NOT value");
        if (!a) return a;
        result = !*a;
      }
    } else {
      if (!o1 || !o2 || !std::holds_alternative<std::string>(*o1) || !std::holds_alternative<std::string>(*o2)) {
        return Fail(base::Errorf("wrong postfix expression: %v", postfixList_));
      }
      const KeyLiteral kl = Split(o1, o2);
      auto v = fields.GetValue(kl.key);
      if (!v) return Fail(base::Errorf("$%s: %s", kl.key, v.error()));
      if (t == "=" || t == "!=") {
        const bool eq_op = t == "=";
        bool eq = false;
        // The type of the field picks how the literal is read. Text is matched against a pattern,
        // not compared for equality.
        if (auto s = v->IfString()) {
          std::string lit = kl.literal;
          if (lit.size() >= 2 && lit.front() == '"' && lit.back() == '"') lit = lit.substr(1, lit.size() - 2);
          auto m = Pattern(lit);
          if (!m) return logged(m.error());
          eq = m->MatchString(*s);
        } else if (const double* f = v->IfFloat()) {
          auto lit = ParseNumber(kl.literal);
          if (!lit) return logged(lit.error());
          eq = *f == *lit;
        } else if (v->IfInt() || v->IfUint()) {
          auto lit = ParseDecimalInt(kl.literal);
          if (!lit) return logged(lit.error());
          // Without the sign test a literal of -1 would turn into 18446744073709551615 and could
          // equal an unsigned field.
          eq = v->IfInt() ? *v->IfInt() == *lit : (*lit >= 0 && *v->IfUint() == static_cast<std::uint64_t>(*lit));
        } else if (const bool* b = v->IfBool()) {
          auto lit = base::ParseBool(kl.literal);
          if (!lit) return logged(base::Errorf("invalid boolean %v", base::Quote(kl.literal)));
          eq = *b == *lit;
        } else {
          return Fail(base::Errorf(eq_op ? "wrong type for equal operate: %v" : "wrong type for not equal operate: %v", ""));
        }
        result = eq_op ? eq : !eq;
      } else {
        // With the key on the right the relation is read from the literal's side.
        const std::string_view op = kl.mirrored ? Mirror(t) : std::string_view(t);
        if (const double* f = v->IfFloat()) {
          auto lit = ParseNumber(kl.literal);
          if (!lit) return logged(lit.error());
          result = Order(op, *f, *lit);
        } else if (const std::int64_t* i = v->IfInt()) {
          auto lit = ParseDecimalInt(kl.literal);
          if (!lit) return logged(lit.error());
          result = Order(op, *i, *lit);
        } else if (const std::uint64_t* u = v->IfUint()) {
          auto lit = ParseDecimalInt(kl.literal);
          if (!lit) return logged(lit.error());
          // 128 bits hold both ranges, so an unsigned 5 compares as greater than -1, and values
          // above the int64 maximum keep their order.
          result = Order<__int128>(op, static_cast<__int128>(*u), static_cast<__int128>(*lit));
        } else {
          // Text, bools and other kinds have no order here: the comparison is false and not an
          // error, unlike = on a kind it cannot compare.
          result = false;
        }
      }
    }
    st.Push(result);
  }
  Operand top = st.Pop();
  if (top) {
    if (const bool* b = std::get_if<bool>(&*top)) return *b;
  }
  return false;
}

// Reduces the outcome to a status: success for true, ErrLineFiltered for false, ErrExecLineFilter
// for a failed traversal. The cause of a failure goes to the logs, and the caller sees just the
// general error.
base::Status FilterReader::Evaluate(const MapStr& fields) const {
  auto r = Traversal(fields);
  if (!r) {
    logp::Debug("filter", "traversal postfix expression error: %s", r.error());
    if (auto suffix = throttle_.Admit()) {
      logp::Err("%s", "traversal postfix expression error: " + Clip(r.error().Text()) + *suffix);
    }
    return Fail(ErrExecLineFilter());
  }
  if (!*r) return Fail(ErrLineFiltered());
  return {};
}

std::pair<MapStr, base::Status> FilterReader::Filter(const MapStr& fields) const {
  return {fields, Evaluate(fields)};
}

base::Status FilterReader::Next(Message& msg) {
  // Errors from below pass through untouched. When Evaluate fails, msg stays filled in, so the
  // caller can still count its bytes.
  if (auto st = reader_->Next(msg); !st) return st;
  auto json = msg.fields.Find("json");
  // A message without a json field is not filtered and passes.
  if (!json) return {};
  auto m = common::toMapStr(**json);
  // A json field that is not a map is evaluated against a null map instead of being let through.
  return Evaluate(m ? *m : MapStr(nullptr));
}

void FilterReader::PrintList(std::string_view which) const {
  // A name other than token or postfix prints nothing.
  const std::vector<std::string>* list = which == "token" ? &tokenList_ : which == "postfix" ? &postfixList_ : nullptr;
  if (!list) return;
  for (const auto& t : *list) std::printf("%s\n", t.c_str());
}

}  // namespace keelson::reader::filter
