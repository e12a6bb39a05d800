/*
 * Walks an expression tree recursively and turns it into a value, passing the event to library
 * functions on the way. ResolveProcessExpression is the entry for whole statements and
 * ResolveExpression for a single expression; both build a short-lived Evaluator whose one piece of
 * state is a reference to the event. An error stops the walk and travels up as a Result without
 * undoing what earlier calls did. Comparison, arithmetic and literal parsing are free functions
 * that don't touch the event.
 */
#include "dsl/executor/executor.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "base/format.h"
#include "dsl/functions/register.h"
#include "dsl/model/errors.h"
#include "dsl/ast/parser.h"

namespace dsl::executor {

namespace {

using ast::Value;

// A Bool holding true is the one value that counts as true: 5, 'true' and null are all false here.
// Conditions, "not", "and", "or" and the "is true" family share this rule.
bool isTrue(const Value& v) {
  const bool* b = v.IfBool();
  return b && *b;
}

bool isNumeric(const Value& v) { return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kFloat; }

// Callers test isNumeric first, because the float is read without a check. Integers beyond 2^53 in
// magnitude may be rounded.
double asDouble(const Value& v) {
  if (const std::int64_t* i = v.IfInt()) return static_cast<double>(*i);
  return *v.IfFloat();
}

base::Result<Value> fail(std::string message) { return base::Unexpected(base::Error(std::move(message))); }

base::Error unsupportedKey(const ast::Expr& key) {
  return base::Error(base::Sprintf("unsupported map key: %s", ast::PrintAstNode(key)));
}

// Arguments of most calls fit on the stack.
constexpr std::size_t kInlineArgs = 8;

class Evaluator {
 public:
  explicit Evaluator(model::Event& event) : event_(event) {}

  base::Result<Value> eval(const ast::Expr& e) {
    switch (e.kind()) {
      case ast::NodeKind::kFuncExpr: return function(*e.As<ast::FuncExpr>());
      case ast::NodeKind::kBoolVal: return Value::Bool(e.As<ast::BoolVal>()->value);
      // An identifier yields its own name and reads no event field, which lets a bare name on the
      // left of "=" serve as an argument name.
      case ast::NodeKind::kColIdent: return Value::String(e.As<ast::ColIdent>()->String());
      case ast::NodeKind::kNullVal: return Value::Null();
      case ast::NodeKind::kValTuple: return tuple(*e.As<ast::ValTuple>());
      case ast::NodeKind::kValMap: return map(*e.As<ast::ValMap>());
      case ast::NodeKind::kValMapIndex: return Value::MapID(e.As<ast::ValMapIndex>()->id);
      case ast::NodeKind::kSQLVal: return literal(*e.As<ast::SQLVal>());
      case ast::NodeKind::kAndExpr: {
        const auto& x = *e.As<ast::AndExpr>();
        return logicPair(*x.left, *x.right, true);
      }
      case ast::NodeKind::kOrExpr: {
        const auto& x = *e.As<ast::OrExpr>();
        return logicPair(*x.left, *x.right, false);
      }
      case ast::NodeKind::kNotExpr: {
        auto v = eval(*e.As<ast::NotExpr>()->expr);
        if (!v) return v;
        return Value::Bool(!isTrue(*v));
      }
      case ast::NodeKind::kIsExpr: return is(*e.As<ast::IsExpr>());
      case ast::NodeKind::kComparisonExpr: return comparison(*e.As<ast::ComparisonExpr>());
      case ast::NodeKind::kBinaryExpr: return binary(*e.As<ast::BinaryExpr>());
      case ast::NodeKind::kParenExpr: return eval(*e.As<ast::ParenExpr>()->expr);
      case ast::NodeKind::kProcess: break;
    }
    return base::Unexpected(model::ExprTypeNotSupport{ast::PrintAstNode(e)}.Err());
  }

 private:
  base::Result<Value> function(const ast::FuncExpr& call) {
    const std::string& name = call.name.String();
    const model::FunctionMeta* meta = functions::Get(name);
    if (!meta) return base::Unexpected(model::FunctionNotFoundError{name}.Err());
    const auto& args = call.exprs;
    // This branch has to come before arguments are evaluated: e_if(false, e_set('c', 1)) would
    // otherwise run e_set.
    if (meta->type == model::FunctionType::kCondition) {
      if (name == "e_if") return ifPairs(args);
      if (name == "e_if_else") return ifElse(args);
      if (name == "e_switch") return switchPairs(args);
      if (name == "e_compose") return compose(args);
      return fail(base::Sprintf("function[%s] is not support", name));
    }
    // A function may be registered with descriptors but no body; it is reported as not found
    // before its arguments run.
    if (!meta->function) return base::Unexpected(model::FunctionNotFoundError{name}.Err());
    if (args.size() <= kInlineArgs) {
      std::array<Value, kInlineArgs> values;
      for (std::size_t i = 0; i < args.size(); ++i) {
        auto v = eval(*args[i]);
        if (!v) return v;
        values[i] = std::move(*v);
      }
      // The span covers args.size() slots, so with three arguments the body doesn't see the five
      // unused ones. It points into this frame and is valid just for the call.
      return meta->function(event_, std::span<const Value>(values.data(), args.size()));
    }
    std::vector<Value> values;
    values.reserve(args.size());
    for (const ast::ExprPtr& a : args) {
      auto v = eval(*a);
      if (!v) return v;
      values.push_back(std::move(*v));
    }
    return meta->function(event_, values);
  }

  // Keeps a failed evaluation apart from a false one, so callers must test the Result before the
  // bool inside it.
  base::Result<bool> condition(const ast::Expr& e) {
    auto v = eval(e);
    if (!v) return base::Unexpected(std::move(v.error()));
    return isTrue(*v);
  }

  // Unlike switchPairs this doesn't stop at a match. A condition is evaluated after the actions
  // before it, so e_if(v('a') == 1, e_set('a', 2), v('a') == 2, ...) runs both pairs when a starts
  // as 1.
  base::Result<Value> ifPairs(const std::vector<ast::ExprPtr>& args) {
    const std::size_t n = args.size();
    // The count is tested before anything runs, so a refused call leaves no effects.
    if (n % 2 != 0 || n < 2 || n > 100) return base::Unexpected(functions::CountError("e_if", 2, 100, n));
    for (std::size_t i = 0; i < n; i += 2) {
      auto holds = condition(*args[i]);
      if (!holds) return base::Unexpected(std::move(holds.error()));
      if (!*holds) continue;
      if (auto v = eval(*args[i + 1]); !v) return v;
    }
    return Value();
  }

  base::Result<Value> ifElse(const std::vector<ast::ExprPtr>& args) {
    if (args.size() != 3) return base::Unexpected(functions::CountError("e_if_else", 3, 3, args.size()));
    auto holds = condition(*args[0]);
    if (!holds) return base::Unexpected(std::move(holds.error()));
    return eval(*args[*holds ? 1 : 2]);
  }

  // Returns the result of the first pair whose condition holds and leaves the rest unevaluated. An
  // odd count makes the last argument the fallback.
  base::Result<Value> switchPairs(const std::vector<ast::ExprPtr>& args) {
    const std::size_t n = args.size();
    // The count error names 2 as its minimum though one argument passes.
    if (n < 1 || n > 101) return base::Unexpected(functions::CountError("e_switch", 2, 101, n));
    // The bound i + 1 < n keeps an unpaired last argument out of the loop: with n = 3 just i = 0
    // runs, and index 2 is left for the fallback.
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      auto holds = condition(*args[i]);
      if (!holds) return base::Unexpected(std::move(holds.error()));
      if (*holds) return eval(*args[i + 1]);
    }
    if (n % 2 == 0) return Value();
    auto last = eval(*args[n - 1]);
    if (!last) return last;
    // A fallback written default=e_set(...) evaluates to a DefaultArgs, and its action has run by
    // then. Unwrapping makes both spellings return the action's own result.
    if (const ast::DefaultArgs* d = last->IfDefaultArgs()) return d->default_value;
    return last;
  }

  base::Result<Value> compose(const std::vector<ast::ExprPtr>& args) {
    if (args.empty() || args.size() > 101) return base::Unexpected(functions::CountError("e_compose", 1, 101, args.size()));
    for (const ast::ExprPtr& a : args) {
      auto v = eval(*a);
      if (!v) return v;
      // An argument is evaluated before its result can be judged, so effects of the refused call
      // and of those before it remain.
      if (!ast::IsNull(*v)) return fail("e_compose function args must be global function");
    }
    return Value();
  }

  base::Result<Value> tuple(const ast::ValTuple& t) {
    base::ValueList items;
    items.reserve(t.items.size());
    for (const ast::ExprPtr& item : t.items) {
      auto v = eval(*item);
      if (!v) return v;
      items.push_back(ast::GetValue(*v));
    }
    return Value::Tuple(std::move(items));
  }

  base::Result<Value> map(const ast::ValMap& m) {
    // A frozen map is shared as it stands, without evaluating the entries.
    if (m.frozen) return Value::Map(m.frozen);
    auto out = std::make_shared<ast::PlainMap>();
    // Source order: of equal keys the later entry wins.
    for (const auto& [key_expr, value_expr] : m.entries) {
      auto key = eval(*key_expr);
      if (!key) return key;
      // Tested before the value expression is evaluated, so a refused key keeps its value from
      // running.
      if (key->kind() == Value::Kind::kTuple || key->kind() == Value::Kind::kMap) {
        return base::Unexpected(unsupportedKey(*key_expr));
      }
      auto value = eval(*value_expr);
      if (!value) return value;
      out->Set(ast::GetValue(*key), ast::GetValue(*value));
    }
    return Value::Map(std::move(out));
  }

  base::Result<Value> literal(const ast::SQLVal& v) {
    switch (v.type) {
      case ast::ValType::kStrVal: return Value::String(v.val);
      case ast::ValType::kIntVal: {
        auto i = ParseIntLiteral(v.val);
        if (!i) return base::Unexpected(std::move(i.error()));
        return Value::Int(*i);
      }
      case ast::ValType::kFloatVal: {
        auto f = ParseFloatLiteral(v.val);
        if (!f) return base::Unexpected(std::move(f.error()));
        return Value::Float(*f);
      }
      default: return fail(base::Sprintf("unsupported literal value %s", ast::PrintAstNode(v)));
    }
  }

  // Both operands are always evaluated, the left one first.
  base::Result<Value> logicPair(const ast::Expr& left, const ast::Expr& right, bool is_and) {
    auto l = eval(left);
    if (!l) return l;
    auto r = eval(right);
    if (!r) return r;
    // The result is a Bool whatever the operand kinds: "true and 1" is false, since 1 isn't a
    // Bool. An error on the right is reported even when the left alone would decide.
    return Value::Bool(is_and ? isTrue(*l) && isTrue(*r) : isTrue(*l) || isTrue(*r));
  }

  // Answers are two-valued. Whatever isn't a Bool true counts as false, so "5 is false" holds and
  // "5 is not false" doesn't; null satisfies "is false" too.
  base::Result<Value> is(const ast::IsExpr& e) {
    auto v = eval(*e.expr);
    if (!v) return v;
    const std::string_view op = e.op;
    bool result = false;
    if (op == "is null") {
      result = ast::IsNull(*v);
    } else if (op == "is not null") {
      result = !ast::IsNull(*v);
    } else if (op == "is true" || op == "is not false") {
      result = isTrue(*v);
    } else if (op == "is not true" || op == "is false") {
      result = !isTrue(*v);
    }
    return Value::Bool(result);
  }

  base::Result<Value> comparison(const ast::ComparisonExpr& e) {
    auto l = eval(*e.left);
    if (!l) return l;
    auto r = eval(*e.right);
    if (!r) return r;
    // "=" doesn't compare: it builds a named argument from the left text and the right value. The
    // value is moved into it, so r mustn't be read afterwards.
    if (e.op == "=") {
      auto name = l->IfString();
      if (!name) return fail("default arg key must string type");
      return Value::DefaultArgs(*name, std::move(*r));
    }
    auto c = CompareValues(*l, *r, e.op);
    if (!c) return base::Unexpected(std::move(c.error()));
    return Value::Bool(*c);
  }

  base::Result<Value> binary(const ast::BinaryExpr& e) {
    auto l = eval(*e.left);
    if (!l) return l;
    auto r = eval(*e.right);
    if (!r) return r;
    return BinaryValues(*l, *r, e.op);
  }

  // Borrowed, so the event must outlive the evaluator.
  model::Event& event_;
};

template <class T>
base::Result<bool> compareOrdered(const T& a, const T& b, std::string_view op) {
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  if (op == ">=") return a >= b;
  if (op == "==") return a == b;
  if (op == "!=" || op == "<>") return a != b;
  return base::Unexpected(base::Error(base::Sprintf("comparion operator is not support with: %s", op)));
}

const base::Error& divideByZero() {
  static const base::Error e("integer divide by zero");
  return e;
}

// Wrapping two's-complement arithmetic, "/" truncating and "%" with the
// dividend's sign; MIN / -1 is MIN and MIN % -1 is 0.
base::Result<std::int64_t> intOp(std::int64_t a, std::int64_t b, char op) {
  // Signed overflow is undefined in C++, so these operations run on unsigned copies, which wrap:
  // 9223372036854775807 + 1 becomes 2^63, and that bit pattern read as signed is MIN.
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  switch (op) {
    case '+': return static_cast<std::int64_t>(ua + ub);
    case '-': return static_cast<std::int64_t>(ua - ub);
    case '*': return static_cast<std::int64_t>(ua * ub);
    case '/':
      if (b == 0) return base::Unexpected(divideByZero());
      // MIN / -1 has no int64 result, and the plain division would be undefined. 0 - ua negates by
      // wrapping instead.
      if (b == -1) return static_cast<std::int64_t>(0 - ua);
      return a / b;
    case '%':
      if (b == 0) return base::Unexpected(divideByZero());
      // The built-in % is undefined for MIN % -1 as well; with divisor -1 the remainder is 0 for
      // any dividend.
      if (b == -1) return 0;
      return a % b;
  }
  return 0;
}

// A float operand of "%" as an integer: truncated, within int64.
base::Result<std::int64_t> truncOperand(const Value& v) {
  if (const std::int64_t* i = v.IfInt()) return *i;
  // The range test below is negated so that NaN, for which both comparisons are false, is refused
  // too.
  const double d = *v.IfFloat();
  // [-2^63, 2^63): beyond it the conversion would be undefined.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return base::Unexpected(base::Error("remainder operand out of int64 range"));
  }
  return static_cast<std::int64_t>(d);
}

}  // namespace

base::Result<bool> CompareValues(const Value& left, const Value& right, std::string_view op) {
  const bool ln = ast::IsNull(left);
  const bool rn = ast::IsNull(right);
  // The null rules come before op is looked at, so "null != null" and "null < null" are true and
  // "1 != null" is false.
  if (ln && rn) return true;
  if (ln || rn) return false;
  // Two integers are compared as doubles as well, so 9007199254740993 == 9007199254740992 holds:
  // the first is 2^53 + 1 and rounds to 2^53.
  if (isNumeric(left) && isNumeric(right)) return compareOrdered(asDouble(left), asDouble(right), op);
  if (auto ls = left.IfString()) {
    if (auto rs = right.IfString()) return compareOrdered(std::string_view(*ls), std::string_view(*rs), op);
  }
  // Other pairings are compared by printed text, so 5 == '5' holds. Lists and maps end up here as
  // well.
  return compareOrdered(left.String(), right.String(), op);
}

base::Result<Value> BinaryValues(const Value& left, const Value& right, std::string_view op) {
  if (!isNumeric(left) || !isNumeric(right)) {
    return fail(base::Sprintf("binary expression type error with: %v %v %s", functions::KindName(left),
                              functions::KindName(right), op));
  }
  if (op.size() != 1 || std::string_view("+-*/%").find(op[0]) == std::string_view::npos) {
    return fail(base::Sprintf("binary operator is not support with: %s", op));
  }
  const char o = op[0];
  // Two integers stay integers: 7 / 2 is 3, while 7 / 2.0 takes the float path below and gives
  // 3.5.
  if (left.kind() == Value::Kind::kInt && right.kind() == Value::Kind::kInt) {
    auto r = intOp(*left.IfInt(), *right.IfInt(), o);
    if (!r) return base::Unexpected(std::move(r.error()));
    return Value::Int(*r);
  }
  // With a float on either side both operands are truncated first and the result is an integer:
  // 7.9 % 2 is 7 % 2 = 1, and 7.9 % 0.5 becomes 7 % 0 and fails.
  if (o == '%') {
    auto a = truncOperand(left);
    if (!a) return base::Unexpected(std::move(a.error()));
    auto b = truncOperand(right);
    if (!b) return base::Unexpected(std::move(b.error()));
    auto r = intOp(*a, *b, '%');
    if (!r) return base::Unexpected(std::move(r.error()));
    return Value::Int(*r);
  }
  const double a = asDouble(left);
  const double b = asDouble(right);
  switch (o) {
    case '+': return Value::Float(a + b);
    case '-': return Value::Float(a - b);
    case '*': return Value::Float(a * b);
    // "/" is the operator left over, as "%" returned above. Division by zero follows IEEE rules,
    // so 1.0 / 0 gives infinity, not an error.
    default: return Value::Float(a / b);
  }
}

// Accepts a leading minus but no plus sign or leading blanks, as from_chars does. Comparing ptr
// with the end refuses trailing text such as 12x, whose 12 alone would parse.
base::Result<std::int64_t> ParseIntLiteral(std::string_view text) {
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Unexpected(base::Errorf("number %s out of range", text));
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return base::Unexpected(base::Errorf("invalid number %s", text));
  }
  return v;
}

base::Result<double> ParseFloatLiteral(std::string_view text) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A magnitude no double can hold, such as 1e999, fails here instead of turning into infinity.
  if (ec == std::errc::result_out_of_range) return base::Unexpected(base::Errorf("number %s out of range", text));
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return base::Unexpected(base::Errorf("invalid number %s", text));
  }
  return v;
}

base::Result<Value> ResolveExpression(model::Event& event, const ast::Expr& expr) {
  return Evaluator(event).eval(expr);
}

base::Status ResolveProcessExpression(model::Event& event, const ast::Statement& statement) {
  const auto* process = statement.As<ast::Process>();
  if (!process || !process->func_expr) return base::Unexpected("ast type isn't Process");
  // Evaluation recurses once per level; hand-built trees are held to the
  // parser's bound.
  if (statement.depth() > ast::kMaxNodeDepth) return base::Unexpected("max nesting level reached");
  try {
    auto v = Evaluator(event).eval(*process->func_expr);
    if (!v) return base::Unexpected(std::move(v.error()));
    // By now the call has run, so a statement refused here may already have changed the event.
    if (!ast::IsNull(*v)) return base::Unexpected("first function must be global function in any row");
    return {};
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error(e.what()));
  } catch (...) {
    return base::Unexpected("unknown failure");
  }
}

}  // namespace dsl::executor
