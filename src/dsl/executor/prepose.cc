/*
 * Type-checks parsed DSL statements before any event is processed and rewrites parts of them in
 * place. ParseDSLWithOptimized cuts the text at the separator, parses each piece and passes it to
 * CheckAndRewriteProcessExpression, which walks the tree with a Checker. The walk goes bottom up:
 * a node's descriptor (a name plus a kind, or absent) comes from its children's, and the first
 * error ends it. On the way, constant map literals are built once and dictionary arguments may be
 * swapped for a registered index. Type matching goes through CheckArgsReturnValueTypeEqual, where
 * the order of the two arguments matters.
 */
#include "dsl/executor/prepose.h"

#include <exception>
#include <set>

#include "base/format.h"
#include "base/utf8.h"
#include "dsl/ast/parser.h"
#include "dsl/executor/executor.h"
#include "dsl/functions/register.h"
#include "dsl/model/errors.h"
#include "dsl/resource/resource.h"

namespace dsl::executor {

namespace {

using ast::ArgsReturnValueType;
using ast::ValueType;

// An absent descriptor counts as the null kind, in line with CheckArgsReturnValueTypeEqual, which
// matches it with an unnamed null.
ValueType kindOf(const Descriptor& d) { return d ? d->Type() : ValueType::kNullType; }

bool isNumericKind(ValueType t) { return t == ValueType::kIntType || t == ValueType::kFloatType; }

bool isTupleDescriptor(const Descriptor& d) { return d && d->Name() == ast::kTupleArgName; }

// The position is one-based; callers add 1 to their argument index.
base::Error typeError(std::string_view name, std::size_t position, std::string expected, const Descriptor& actual) {
  return model::FunctionArgsTypeError{std::string(name), static_cast<std::int64_t>(position), std::move(expected),
                                      DescriptorText(actual)}
      .Err();
}

base::Result<Descriptor> fail(std::string message) { return base::Unexpected(base::Error(std::move(message))); }

// Recursive walker whose node methods call back into check for their children. Apart from the
// borrowed context it holds no state, so results travel only through return values and edits to
// the tree.
class Checker {
 public:
  explicit Checker(const model::DSLContext* context) : context_(context) {}

  // Returns the descriptor of the expression or the first error found below it. A kind without a
  // return in the switch, and kProcess by its break, ends in the unsupported-type error at the
  // bottom.
  base::Result<Descriptor> check(ast::Expr& e) {
    switch (e.kind()) {
      case ast::NodeKind::kFuncExpr: return function(*e.As<ast::FuncExpr>());
      case ast::NodeKind::kBoolVal: return Descriptor(ast::BoolArgsReturnValueType);
      case ast::NodeKind::kColIdent: return Descriptor(ast::StringArgsReturnValueType);
      case ast::NodeKind::kNullVal: return Descriptor(ast::NullArgsReturnValueType);
      case ast::NodeKind::kValTuple: return tuple(*e.As<ast::ValTuple>());
      case ast::NodeKind::kValMap: return map(*e.As<ast::ValMap>());
      case ast::NodeKind::kValMapIndex: return Descriptor(ast::MapArgsReturnValueType);
      case ast::NodeKind::kSQLVal: return literal(*e.As<ast::SQLVal>());
      case ast::NodeKind::kAndExpr: {
        auto& x = *e.As<ast::AndExpr>();
        return logicPair(*x.left, *x.right, "and");
      }
      case ast::NodeKind::kOrExpr: {
        auto& x = *e.As<ast::OrExpr>();
        return logicPair(*x.left, *x.right, "or");
      }
      case ast::NodeKind::kNotExpr: {
        auto d = check(*e.As<ast::NotExpr>()->expr);
        if (!d) return d;
        if (!CheckArgsReturnValueTypeEqual(ast::BoolArgsReturnValueType, *d)) {
          return fail(base::Sprintf("check not logic expression arg type: %v error", DescriptorText(*d)));
        }
        return Descriptor(ast::BoolArgsReturnValueType);
      }
      // The operand is checked for errors alone; its type does not matter because the test yields
      // a bool for whatever it is given.
      case ast::NodeKind::kIsExpr: {
        auto d = check(*e.As<ast::IsExpr>()->expr);
        if (!d) return d;
        return Descriptor(ast::BoolArgsReturnValueType);
      }
      case ast::NodeKind::kComparisonExpr: return comparison(*e.As<ast::ComparisonExpr>());
      case ast::NodeKind::kBinaryExpr: return binary(*e.As<ast::BinaryExpr>());
      case ast::NodeKind::kParenExpr: return check(*e.As<ast::ParenExpr>()->expr);
      case ast::NodeKind::kProcess: break;
    }
    return base::Unexpected(model::ExprTypeNotSupport{ast::PrintAstNode(e)}.Err());
  }

 private:
  // The first item sets the kind for the whole tuple and is the left side of each comparison.
  // Since int and float match each other, (1, 2.5) passes and is described as a tuple of int. An
  // empty tuple leaves first absent and so gets the null kind.
  base::Result<Descriptor> tuple(ast::ValTuple& t) {
    Descriptor first;
    for (std::size_t i = 0; i < t.items.size(); ++i) {
      auto d = check(*t.items[i]);
      if (!d) return d;
      if (i == 0) {
        first = *d;
      } else if (!CheckArgsReturnValueTypeEqual(first, *d)) {
        return fail("tuple item type must be same");
      }
    }
    return Descriptor(ArgsReturnValueType(ast::kTupleArgName, kindOf(first)));
  }

  base::Result<Descriptor> map(ast::ValMap& m) {
    for (auto& [key, value] : m.entries) {
      auto k = check(*key);
      if (!k) return k;
      // Lists and maps are no keys: as plain values they compare by identity.
      if (isTupleDescriptor(*k) || kindOf(*k) == ValueType::kMapType) {
        return fail(base::Sprintf("unsupported map key: %s", ast::PrintAstNode(*key)));
      }
      // Values may be of differing kinds; they are walked to find errors and to let nested maps be
      // frozen first.
      auto v = check(*value);
      if (!v) return v;
    }
    // Runs after the loop, so that a bad key or value is reported as an error here, whereas freeze
    // gives up silently.
    freeze(m);
    return Descriptor(ast::MapArgsReturnValueType);
  }

  // A map whose entries call no function is the same for every event:
  // built here once. One that fails to build is left to fail per event.
  static void freeze(ast::ValMap& m) {
    // An already frozen map is left alone, which makes a second check of the same tree harmless.
    if (m.frozen || !isConstant(m)) return;
    model::EmptyEvent empty;
    auto v = ResolveExpression(empty, m);
    if (!v) return;
    const std::shared_ptr<const ast::PlainMap>* handle = v->MapHandle();
    if (!handle || !*handle) return;
    // The resolved map is held through a pointer to const, so a copy is taken to have something
    // IndexFolded can modify before it is published as frozen.
    auto map = std::make_shared<ast::PlainMap>(**handle);
    map->IndexFolded();
    m.frozen = std::move(map);
  }

  // Walks the subtree with an explicit stack instead of recursion and stops at the first function
  // call, however deeply it is nested.
  static bool isConstant(const ast::Expr& root) {
    std::vector<const ast::Expr*> pending{&root};
    while (!pending.empty()) {
      const ast::Expr* e = pending.back();
      pending.pop_back();
      if (e->kind() == ast::NodeKind::kFuncExpr) return false;
      e->Children(pending);
    }
    return true;
  }

  base::Result<Descriptor> literal(const ast::SQLVal& v) {
    switch (v.type) {
      case ast::ValType::kStrVal: return Descriptor(ast::StringArgsReturnValueType);
      // The parsed number is dropped. Parsing serves to reject a malformed or unrepresentable
      // literal now instead of when the statement runs.
      case ast::ValType::kIntVal: {
        auto i = ParseIntLiteral(v.val);
        if (!i) return base::Unexpected(std::move(i.error()));
        return Descriptor(ast::IntArgsReturnValueType);
      }
      case ast::ValType::kFloatVal: {
        auto f = ParseFloatLiteral(v.val);
        if (!f) return base::Unexpected(std::move(f.error()));
        return Descriptor(ast::FloatArgsReturnValueType);
      }
      default: return fail(base::Sprintf("unsupported literal value %s", ast::PrintAstNode(v)));
    }
  }

  // Both sides are checked whatever the left one is, so an error on the right is found even where
  // evaluation might skip it. The bool type is passed on the left of the comparison, the side on
  // which it accepts other non-null kinds too.
  base::Result<Descriptor> logicPair(ast::Expr& left, ast::Expr& right, std::string_view op) {
    auto l = check(left);
    if (!l) return l;
    if (!CheckArgsReturnValueTypeEqual(ast::BoolArgsReturnValueType, *l)) {
      return fail(base::Sprintf("check %s logic expression left arg type: %v error", op, DescriptorText(*l)));
    }
    auto r = check(right);
    if (!r) return r;
    if (!CheckArgsReturnValueTypeEqual(ast::BoolArgsReturnValueType, *r)) {
      return fail(base::Sprintf("check %s logic expression right arg type: %v error", op, DescriptorText(*r)));
    }
    return Descriptor(ast::BoolArgsReturnValueType);
  }

  base::Result<Descriptor> comparison(ast::ComparisonExpr& e) {
    auto r = check(*e.right);
    if (!r) return r;
    // Here "=" marks a named argument, not a test for equality. For limit = 10 the result is a
    // descriptor named limit of kind int, which function later matches against the optional
    // parameters. The left identifier supplies the name and is not checked as an expression.
    if (e.op == "=") {
      const auto* name = e.left->As<ast::ColIdent>();
      if (!name) return fail("default arg key must ColIdent type");
      // A tuple keeps its own descriptor: the written name is dropped.
      if (isTupleDescriptor(*r)) return *r;
      return Descriptor(ArgsReturnValueType(name->String(), kindOf(*r)));
    }
    // For the other operators both operands are walked for errors, but their kinds are not
    // compared with each other.
    auto l = check(*e.left);
    if (!l) return l;
    return Descriptor(ast::BoolArgsReturnValueType);
  }

  base::Result<Descriptor> binary(ast::BinaryExpr& e) {
    auto numeric = [](const Descriptor& d) {
      for (const auto& want : ast::ExpectedNumericArgsReturnValueTypes) {
        if (CheckArgsReturnValueTypeEqual(want, d)) return true;
      }
      return false;
    };
    // The left operand is checked and judged before the right one is looked at, so when both are
    // bad the left is reported.
    auto l = check(*e.left);
    if (!l) return l;
    if (!numeric(*l)) {
      return fail(base::Sprintf("binary left expression type: %v error with expected: %v", DescriptorText(*l),
                                DescriptorListText(ast::ExpectedNumericArgsReturnValueTypes)));
    }
    auto r = check(*e.right);
    if (!r) return r;
    if (!numeric(*r)) {
      return fail(base::Sprintf("binary right expression type: %v error with expected: %v", DescriptorText(*r),
                                DescriptorListText(ast::ExpectedNumericArgsReturnValueTypes)));
    }
    if (CheckArgsReturnValueTypeEqual(*l, ast::IntArgsReturnValueType) &&
        CheckArgsReturnValueTypeEqual(*r, ast::IntArgsReturnValueType)) {
      return Descriptor(ast::IntArgsReturnValueType);
    }
    return Descriptor(ast::FloatArgsReturnValueType);
  }

  // Matches arguments in four stages: required ones by position, whole variadic groups, optional
  // ones by position, then optional ones by name. The function is looked up first, so an unknown
  // name is reported ahead of errors in its arguments.
  base::Result<Descriptor> function(ast::FuncExpr& call) {
    const std::string& name = call.name.String();
    const model::FunctionMeta* meta = functions::Get(name);
    if (!meta) return base::Unexpected(model::FunctionNotFoundError{name}.Err());

    std::vector<Descriptor> args;
    args.reserve(call.exprs.size());
    for (ast::ExprPtr& a : call.exprs) {
      auto d = check(*a);
      if (!d) return d;
      args.push_back(*d);
    }
    const std::size_t n = args.size();
    const std::size_t required = meta->required_args_type.size();
    if (n < required) return base::Unexpected(functions::CountError(name, static_cast<std::int64_t>(required), 0, n));
    for (std::size_t p = 0; p < required; ++p) {
      bool ok = false;
      for (const auto& accepted : meta->required_args_type[p]) {
        if (CheckArgsReturnValueTypeEqual(accepted, args[p])) {
          ok = true;
          break;
        }
      }
      if (!ok) return base::Unexpected(typeError(name, p + 1, DescriptorListText(meta->required_args_type[p]), args[p]));
    }

    // Whole groups of the variadic part; a short or mismatching group ends it.
    std::size_t end = required;
    const auto& group = meta->variadic_args_type;
    // Groups are taken greedily, before optional parameters get a turn. With 1 required argument,
    // a group of 2 and 6 arguments that all fit, end goes 1, 3, 5 and one argument is left for the
    // optional part. The test for an empty group is needed because end would otherwise never
    // advance.
    while (!group.empty() && end + group.size() <= n) {
      bool ok = true;
      for (std::size_t g = 0; g < group.size() && ok; ++g) ok = CheckArgsReturnValueTypeEqual(args[end + g], group[g]);
      if (!ok) break;
      end += group.size();
    }

    const auto& optional = meta->default_args_type;
    // Cannot wrap around: n is at least required, and the loop above keeps end within n.
    const std::size_t rest = n - end;
    if (rest > optional.size()) {
      return base::Unexpected(functions::CountError(name, static_cast<std::int64_t>(end + optional.size()), 0, n));
    }
    std::size_t first_named = rest;
    for (std::size_t g = 0; g < rest; ++g) {
      if (args[end + g] && !args[end + g]->Name().empty()) {
        first_named = g;
        break;
      }
    }
    for (std::size_t g = 0; g < first_named; ++g) {
      // Built from the kind alone, because names must match in the comparison and a positional
      // argument has none.
      const ArgsReturnValueType want(optional[g].Type());
      if (!CheckArgsReturnValueTypeEqual(want, args[end + g])) {
        return base::Unexpected(typeError(name, end + g + 1, want.String(), args[end + g]));
      }
    }
    if (first_named < rest) {
      // Parameters already filled by position are cut off, so naming one of them again is a
      // mismatch. Take f(x, 1, c=2, q=3) with one required argument, no variadic group and options
      // a, b, c: end is 1, first_named is 1, and c and q are matched against b and c. Then q fails
      // at index 1, at becomes 2 and the reported position is 4.
      const std::span<const ArgsReturnValueType> expected(optional.data() + first_named, optional.size() - first_named);
      const std::span<const Descriptor> actual(args.data() + end + first_named, rest - first_named);
      if (auto bad = CheckDefaultArgsReturnValueTypeEqual(expected, actual)) {
        const std::size_t at = first_named + *bad;
        std::string want = at < optional.size() ? optional[at].String() : std::string();
        return base::Unexpected(typeError(name, end + at + 1, std::move(want), args[end + at]));
      }
    }

    // Comes last, so that a call whose arguments were rejected registers nothing.
    rewrite(call);
    return Descriptor(meta->return_type);
  }

  // Registers the literal dictionary of e_dict_map once for the pipeline;
  // any failure leaves the literal in place.
  void rewrite(ast::FuncExpr& call) {
    if (!context_ || !context_->is_rewritten || call.name.String() != "e_dict_map") return;
    if (call.exprs.empty() || !call.exprs[0]->As<ast::ValMap>()) return;
    model::EmptyEvent empty;
    auto v = ResolveExpression(empty, *call.exprs[0]);
    if (!v || !v->IfMap()) return;
    auto id = resource::RegisterMap(context_->pipeline_id, *v->IfMap());
    if (!id) return;
    // The index node is described as a map, just like the literal it replaces, so checking the
    // rewritten call again gives the same argument type.
    call.exprs[0] = ast::MakeNode<ast::ValMapIndex>(std::move(*id));
  }

  // Not owned and may be null, in which case checking works as usual and rewrite does nothing. It
  // must outlive the checker.
  const model::DSLContext* context_;
};

// White space as Unicode defines it (the ASCII blanks, NEL, NBSP and the
// space separators).
bool isSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Records the start of the first non-space character and the end of the last one, so " a b " gives
// 1 and 4 and returns "a b". Text of nothing but space leaves begin past end and returns an empty
// view. The result points into the input.
std::string_view trim(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = base::DecodeRune(s, i, &cp);
    const bool space = n > 0 && isSpace(cp);
    // A byte that does not decode still has to advance the loop; it counts as text, not as space.
    if (n == 0) n = 1;
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// The pieces of text between separators; an empty separator gives every
// character (a UTF-8 sequence, or a single byte that is none).
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = std::max<std::size_t>(1, base::DecodeRune(text, i));
      out.push_back(text.substr(i, n));
      i += n;
    }
    return out;
  }
  // Empty pieces are kept: "a;;b" cut at ";" gives "a", "" and "b", and a trailing separator adds
  // an empty last piece. It is a plain text search that ignores quoting, so the separator must not
  // occur inside a statement.
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

std::string DescriptorText(const Descriptor& d) { return d ? d->String() : std::string("<nil>"); }

std::string DescriptorListText(std::span<const ast::ArgsReturnValueType> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i].String();
  }
  out += ']';
  return out;
}

// Not symmetric: a bool on the left matches every non-null kind under the same name, while on the
// right it needs a bool or any on the left. So (bool, int) is true and (int, bool) is false, and
// swapping arguments at a call site changes what is accepted.
bool CheckArgsReturnValueTypeEqual(const Descriptor& left, const Descriptor& right) {
  if (!left && !right) return true;
  // An absent descriptor equals just an unnamed null, so a named argument set to null does not
  // match it.
  if (!left || !right) {
    const ArgsReturnValueType& other = left ? *left : *right;
    return other.Name().empty() && other.Type() == ValueType::kNullType;
  }
  if (left->Name() != right->Name()) return false;
  const ValueType l = left->Type();
  const ValueType r = right->Type();
  // Null is settled before any and bool, so neither of those wildcards accepts it.
  if (l == ValueType::kNullType) return r == ValueType::kNullType;
  if (r == ValueType::kNullType) return false;
  if (l == ValueType::kAnyType || r == ValueType::kAnyType) return true;
  if (l == ValueType::kBoolType) return true;
  if (isNumericKind(l) && isNumericKind(r)) return true;
  return l == r;
}

// Returns the index of the first argument that repeats a name or fits no expected entry, or
// nothing when all fit. Order is free, since each argument is compared with the whole list. Too
// many arguments give expected.size(), the index of the first surplus one.
std::optional<std::size_t> CheckDefaultArgsReturnValueTypeEqual(std::span<const ast::ArgsReturnValueType> expected,
                                                                std::span<const Descriptor> actual) {
  if (actual.size() > expected.size()) return expected.size();
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const std::string_view name = actual[i] ? actual[i]->Name() : std::string_view();
    if (!seen.insert(name).second) return i;
    bool ok = false;
    for (const auto& e : expected) {
      if (CheckArgsReturnValueTypeEqual(actual[i], e)) {
        ok = true;
        break;
      }
    }
    if (!ok) return i;
  }
  return std::nullopt;
}

// The depth limit and exception handling of CheckAndRewriteProcessExpression do not apply on this
// path.
base::Result<Descriptor> CheckAndRewriteExpression(const model::DSLContext* context, ast::Expr& expr) {
  return Checker(context).check(expr);
}

// Nodes rewritten before an error stay rewritten, so a statement that fails should be dropped, as
// ParseDSLWithOptimized does.
base::Status CheckAndRewriteProcessExpression(const model::DSLContext* context, ast::Statement& statement) {
  auto* process = statement.As<ast::Process>();
  if (!process || !process->func_expr) return base::Unexpected("ast type isn't Process");
  // Has to precede the walk, whose recursion goes as deep as the tree.
  if (statement.depth() > ast::kMaxNodeDepth) return base::Unexpected("max nesting level reached");
  // Checking also resolves map literals and registers dictionaries, so exceptions from that work
  // are turned into an error status here.
  try {
    auto d = Checker(context).check(*process->func_expr);
    if (!d) return base::Unexpected(std::move(d.error()));
    // A statement must yield no value: the descriptor is either absent or an unnamed null.
    if (*d && (!(*d)->Name().empty() || (*d)->Type() != ValueType::kNullType)) {
      return base::Unexpected("first function must be global function in any row");
    }
    return {};
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error(e.what()));
  } catch (...) {
    return base::Unexpected("unknown failure");
  }
}

// All or nothing: the first piece that fails to parse or check ends the call with its error, and
// the statements collected so far are discarded. Blank pieces are skipped, so blank input gives an
// empty list and no error.
base::Result<Statements> ParseDSLWithOptimized(const model::DSLContext* context, std::string_view dsl,
                                               std::string_view separator) {
  Statements out;
  for (std::string_view piece : split(dsl, separator)) {
    piece = trim(piece);
    if (piece.empty()) continue;
    auto parsed = ast::Parse(piece);
    if (!parsed) {
      if (parsed.error().Is(ast::ErrEmpty())) continue;
      // The parser's error appears in the message and is also attached as the reason.
      return base::Unexpected(base::Error::WithReason(
          base::Sprintf("parse dsl failed with dsl: %s, error: %v", piece, parsed.error()), parsed.error()));
    }
    if (auto st = CheckAndRewriteProcessExpression(context, **parsed); !st) return base::Unexpected(st.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace dsl::executor
