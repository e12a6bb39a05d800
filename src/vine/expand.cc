/*
 * Parses texts with ${...} expansions into expressions and evaluates them against a configuration
 * tree. ParseSplice runs Lex over the text and assembles expressions on a stack of ParseStates;
 * MakeDynValue wraps the result as a value that is computed when asked for. Evaluation looks names
 * up through Reference, first in the trees and then in the resolvers. Text that a dynamic value
 * yields goes through ParseValue to become a typed node. Nested lookups share opts.active_fields,
 * which is how cycles are noticed.
 */
#include "vine/expand.h"

#include <vector>

#include "base/format.h"
#include "vine/internal/parse/parse.h"
#include "vine/merge.h"

namespace vine {

namespace {

// ---- expressions ----

class ConstExp final : public VarEvaler {
 public:
  // Literal text: evaluation ignores the tree and the options and can not fail.
  explicit ConstExp(std::string s) : s(std::move(s)) {}
  base::Result<std::string> Eval(const ConfigPtr&, Options&) const override { return s; }
  std::string String() const override { return s; }
  std::string s;
};

// Joins the texts of its pieces in order; the first piece that fails ends the evaluation with its
// error. Without pieces the result is the empty string.
class Splice final : public VarEvaler {
 public:
  explicit Splice(std::vector<ExprPtr> pieces) : pieces(std::move(pieces)) {}
  base::Result<std::string> Eval(const ConfigPtr& tree, Options& opts) const override {
    std::string out;
    for (const auto& p : pieces) {
      auto s = p->Eval(tree, opts);
      if (!s) return s;
      out += *s;
      // Checked after each piece, so references that multiply each other's text are stopped before
      // the result grows far. A length of exactly kMaxExpandedLength still passes.
      if (out.size() > kMaxExpandedLength) {
        return base::Unexpected(base::Sprintf("expanded value longer than %v bytes", kMaxExpandedLength));
      }
    }
    return out;
  }
  std::string String() const override {
    std::vector<std::string> parts;
    for (const auto& p : pieces) parts.push_back(p->String());
    return base::ToText(parts);
  }
  std::vector<ExprPtr> pieces;
};

// Has three states: a node, an error, or neither. Neither means that the path was followed but its
// last component is absent.
struct RefResult {
  NodePtr node;                     // found
  std::optional<base::Error> err;  // failure
};

class Reference final : public VarEvaler {
 public:
  explicit Reference(CfgPath p) : path(std::move(p)) {}

  std::string Text() const { return path.String(); }

  // Looks the name up in the trees alone and resolves a dynamic node it finds, so a node returned
  // from here is not the unresolved expression.
  RefResult ResolveRef(const ConfigPtr& tree, Options& opts) const {
    const std::string key = Text();
    // Returns before Add and Remove, because the mark belongs to the outer lookup that is still
    // running and must stay in place for it.
    if (opts.active_fields->Has(key)) return RefResult{nullptr, RaiseCyclicErr(key)};
    opts.active_fields->Add(key);
    RefResult r = Search(tree, opts);
    // A name stays active only while its value resolves, so a name used twice
    // in one value is no cycle; a sub-tree keeps it, as its entries may lead
    // back to it while it is in use.
    if (r.node && r.node->Kind() == NodeKind::kDynamic) {
      // Done while key is still marked. With a: ${b} and b: ${a}, resolving b leads to a and from
      // there back to b, which is then found active and reported as a cycle.
      auto resolved = r.node->Resolve(opts);
      r = resolved ? RefResult{*resolved, std::nullopt} : RefResult{nullptr, resolved.error()};
    }
    if (!r.node || r.node->Kind() != NodeKind::kSub) opts.active_fields->Remove(key);
    return r;
  }

  // Tries the root of the given tree first, then the roots of opts.env from the last to the first.
  // An error in one tree moves on to the next, and the error of the last tree tried is the one
  // reported.
  RefResult Search(const ConfigPtr& tree, Options& opts) const {
    std::vector<ConfigPtr> trees{CfgRoot(tree)};
    for (auto it = opts.env.rbegin(); it != opts.env.rend(); ++it) trees.push_back(CfgRoot(*it));
    std::optional<base::Error> last;
    for (const auto& t : trees) {
      if (!t) {
        last = ErrMissing;
        continue;
      }
      auto n = path.GetValue(*t, opts);
      if (n && *n) return RefResult{*n, std::nullopt};
      // This ends the search: the remaining trees are not asked. With neither node nor error set,
      // the caller goes on to the resolvers.
      if (n) return RefResult{};  // the last component is absent
      last = n.error();
    }
    return RefResult{nullptr, last};
  }

  // Asks the resolvers from the last to the first and takes the first success, even an empty
  // string. If all of them fail, the error is that of the one asked last, the first in the list.
  base::Result<std::string> ResolveEnv(Options& opts) const {
    // Having no resolvers counts as an empty answer, not as a failure. It also means that err is
    // set whenever the end of the function is reached.
    if (opts.resolvers.empty()) return std::string();
    const std::string key = Text();
    std::optional<base::Error> err;
    for (auto it = opts.resolvers.rbegin(); it != opts.resolvers.rend(); ++it) {
      auto v = (*it)(key);
      if (v) return v;
      err = v.error();
    }
    return base::Unexpected(*err);
  }

  // A node found, nothing (null, no error), or an error.
  base::Result<NodePtr> Resolve(const ConfigPtr& tree, Options& opts) const {
    RefResult r = ResolveRef(tree, opts);
    if (r.node) return r.node;
    // A critical error must not be hidden by a resolver that happens to know the name.
    if (r.err && CriticalResolveError(&*r.err)) return base::Unexpected(*r.err);
    auto v = ResolveEnv(opts);
    if (!v) {
      // When the resolvers fail too, the cycle is the more useful cause to report.
      if (r.err && IsCyclicError(*r.err)) return base::Unexpected(*r.err);
      return base::Unexpected(v.error());
    }
    // An empty answer counts as nothing found, which Eval turns into an error and the :+ operator
    // treats as unset.
    if (v->empty()) return NodePtr();
    return NewString(std::move(*v), Context{{}, Text(), false}, nullptr);
  }

  base::Result<std::string> Eval(const ConfigPtr& tree, Options& opts) const override {
    auto n = Resolve(tree, opts);
    if (!n) return base::Unexpected(n.error());
    if (!*n) return base::Unexpected(base::Sprintf("can not resolve reference: %v", Text()));
    return (*n)->ToString(opts);
  }

  std::string String() const override { return base::Sprintf("${%v}", Text()); }

  CfgPath path;
};

std::shared_ptr<const Reference> MakeReference(std::string_view text, std::string_view sep) {
  return std::make_shared<const Reference>(ParsePath(text, sep));
}

// A reference whose name is itself computed. In ${a.${b}} with b set to x, the inner part
// evaluates to a.x, and that is then split by sep and looked up.
class ExpansionSingle final : public VarEvaler {
 public:
  ExpansionSingle(ExprPtr e, std::string sep) : evaler(std::move(e)), sep(std::move(sep)) {}
  base::Result<std::string> Eval(const ConfigPtr& tree, Options& opts) const override {
    auto name = evaler->Eval(tree, opts);
    if (!name) return name;
    return MakeReference(*name, sep)->Eval(tree, opts);
  }
  std::string String() const override { return base::Sprintf("${%v}", evaler->String()); }
  ExprPtr evaler;
  std::string sep;
};

enum class Op { kDefault, kAlt, kErr };

class Expansion final : public VarEvaler {
 public:
  Expansion(Op op, ExprPtr l, ExprPtr r, std::string sep)
      : op(op), left(std::move(l)), right(std::move(r)), sep(std::move(sep)) {}

  // Evaluates the name on the left first, then lets the operator decide what a missing name or
  // value means. The right side is evaluated only when it is needed, so a broken default does no
  // harm while the value is there.
  base::Result<std::string> Eval(const ConfigPtr& tree, Options& opts) const override {
    auto name = left->Eval(tree, opts);
    switch (op) {
      case Op::kDefault: {
        // Failures on the left are dropped in favour of the default, and so is an empty name or,
        // below, an empty value.
        if (!name || name->empty()) return right->Eval(tree, opts);
        auto v = MakeReference(*name, sep)->Eval(tree, opts);
        if (v && !v->empty()) return v;
        return right->Eval(tree, opts);
      }
      case Op::kAlt: {
        if (!name || name->empty()) return std::string();
        // Uses Resolve, not Eval, since it matters whether a node exists and not what its text is.
        // A setting found in a tree counts as set even if it is an empty string.
        auto n = MakeReference(*name, sep)->Resolve(tree, opts);
        if (n && *n) return right->Eval(tree, opts);
        return std::string();
      }
      case Op::kErr: {
        if (name && !name->empty()) {
          auto v = MakeReference(*name, sep)->Eval(tree, opts);
          if (v && !v->empty()) return v;
        }
        auto msg = right->Eval(tree, opts);
        if (!msg) return msg;
        // The text of the right side becomes the error: with a unset, ${a:?need a} fails with
        // "need a".
        return base::Unexpected(std::move(*msg));
      }
    }
    return std::string();
  }
  std::string String() const override { return base::Sprintf("${%v:%v}", left->String(), right->String()); }

  Op op;
  ExprPtr left, right;
  std::string sep;
};

// ---- scanning and parsing ----

enum class Tok { kOpen, kClose, kSep, kString };
struct Token {
  Tok typ;
  std::string val;
};

// Splits the text into tokens and never fails; misplaced or unclosed parts are left to
// ParseSplice. For example, x${a:b} gives string x, open, string a, separator, string b, close.
std::vector<Token> Lex(std::string_view in) {
  std::vector<Token> out;
  std::string text;  // pending literal
  int depth = 0;
  auto flush = [&] {
    if (!text.empty()) out.push_back(Token{Tok::kString, std::move(text)});
    text.clear();
  };
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    const bool special = c == '$' || (depth > 0 && (c == ':' || c == '}'));
    if (!special) {
      text.push_back(c);
      ++i;
      continue;
    }
    if (c == '$') {
      // A "$" at the very end has nothing to introduce and stays literal.
      if (i + 1 >= in.size()) {
        text.push_back(c);
        ++i;
        continue;
      }
      const char n = in[i + 1];
      // Escapes: "$$" gives "$" and "$}" gives "}", which lets a closing brace stand inside an
      // expansion.
      if (n == '$' || n == '}') {
        text.push_back(n);
        i += 2;
      } else if (n == '{') {
        flush();
        out.push_back(Token{Tok::kOpen, "${"});
        ++depth;
        i += 2;
      } else {
        text.push_back(c);
        ++i;
      }
    } else if (c == ':') {
      if (i + 1 >= in.size()) {
        text.push_back(c);
        ++i;
        continue;
      }
      flush();
      const char n = in[i + 1];
      // Just "+" and "?" belong to the separator. In ${a:-b} the separator is ":" and the default
      // is the text "-b".
      if (n == '+' || n == '?') {
        out.push_back(Token{Tok::kSep, std::string{':', n}});
        i += 2;
      } else {
        out.push_back(Token{Tok::kSep, ":"});
        ++i;
      }
    } else {  // '}'
      flush();
      out.push_back(Token{Tok::kClose, "}"});
      --depth;
      ++i;
    }
  }
  flush();
  return out;
}

// One open expansion, or the base text when isvar is false. pieces[0] collects what stands left of
// the separator and pieces[1] what follows it; right tells which of them is being filled.
struct ParseState {
  bool right = false;
  bool isvar = false;
  std::string op;
  std::vector<ExprPtr> pieces[2];
};

// Merges neighbouring constants. In ${a:b:c} the right side arrives as "b", ":" and "c" and ends
// up as the single constant "b:c".
void AddPiece(std::vector<ExprPtr>& side, ExprPtr e) {
  if (!side.empty()) {
    const auto* last = dynamic_cast<const ConstExp*>(side.back().get());
    const auto* next = dynamic_cast<const ConstExp*>(e.get());
    if (last != nullptr && next != nullptr) {
      side.back() = std::make_shared<const ConstExp>(last->s + next->s);
      return;
    }
  }
  side.push_back(std::move(e));
}

ExprPtr Joined(const std::vector<ExprPtr>& pieces) {
  if (pieces.size() == 1) return pieces[0];
  return std::make_shared<const Splice>(pieces);
}

// Turns a closed expansion into an expression: with a separator an Expansion, with a plain name a
// Reference, and otherwise an ExpansionSingle. Nothing on the left, as in ${} or ${:x}, is an
// error.
base::Result<ExprPtr> Finalize(ParseState& st, const std::string& sep) {
  if (!st.isvar) return base::Unexpected("fatal: processing non-variable state");
  if (st.pieces[0].empty()) return base::Unexpected("empty expansion");
  if (st.right) {
    ExprPtr left = Joined(st.pieces[0]);
    // ${a:} has an empty right side, which is a valid default of "".
    ExprPtr right = st.pieces[1].empty() ? std::make_shared<const ConstExp>("") : Joined(st.pieces[1]);
    Op op;
    if (st.op == ":") op = Op::kDefault;
    else if (st.op == ":+") op = Op::kAlt;
    else if (st.op == ":?") op = Op::kErr;
    else base::Panic("Unknown operator: " + st.op);
    return std::make_shared<const Expansion>(op, std::move(left), std::move(right), sep);
  }
  // A name known while parsing is split into its path once, here, and not again at each
  // evaluation.
  if (st.pieces[0].size() == 1) {
    if (const auto* c = dynamic_cast<const ConstExp*>(st.pieces[0][0].get())) return MakeReference(c->s, sep);
  }
  return std::make_shared<const ExpansionSingle>(std::make_shared<const Splice>(st.pieces[0]), sep);
}

// ---- dynamic values ----

class RefDynValue final : public DynValue {
 public:
  RefDynValue(std::shared_ptr<const Reference> r, std::string_view written) : ref(std::move(r)), written(written) {}
  std::string String() const override { return written; }
  // Follows the order of Reference::Resolve, but a node found is returned as it is, so a reference
  // to a sub-tree or a number keeps its type. Text from a resolver is parsed, empty text included.
  base::Result<NodePtr> GetValue(const Context& ctx, const MetaPtr& meta, Options& opts) const override {
    const ConfigPtr tree = ctx.Parent();
    RefResult r = ref->ResolveRef(tree, opts);
    if (r.node) return r.node;
    if (r.err && CriticalResolveError(&*r.err)) return base::Unexpected(*r.err);
    auto v = ref->ResolveEnv(opts);
    if (!v) {
      if (r.err && IsCyclicError(*r.err)) return base::Unexpected(*r.err);
      return base::Unexpected(v.error());
    }
    return ParseValue(ctx, meta, opts, *v);
  }
  std::shared_ptr<const Reference> ref;
  std::string written;
};

// Covers expressions that yield text: the pieces are joined first and the whole is parsed
// afterwards, so the type depends on the complete text.
class SpliceDynValue final : public DynValue {
 public:
  SpliceDynValue(ExprPtr e, std::string_view written) : e(std::move(e)), written(written) {}
  std::string String() const override { return written; }
  base::Result<NodePtr> GetValue(const Context& ctx, const MetaPtr& meta, Options& opts) const override {
    auto s = e->Eval(ctx.Parent(), opts);
    if (!s) return base::Unexpected(s.error());
    return ParseValue(ctx, meta, opts, *s);
  }
  ExprPtr e;
  std::string written;
};

}  // namespace

// stack[0] is the base text and each "${" pushes one more state. A "}" finalizes the top state and
// adds the resulting expression to the side being filled one level below, which is how expansions
// nest.
base::Result<ExprPtr> ParseSplice(std::string_view text, std::string_view sep_view) {
  const std::string sep(sep_view);
  std::vector<ParseState> stack(1);
  for (auto& tok : Lex(text)) {
    switch (tok.typ) {
      case Tok::kOpen:
        // The size includes the base level, so exactly kMaxExpansionDepth expansions may be open
        // at once and the next one is refused.
        if (static_cast<int>(stack.size()) > kMaxExpansionDepth) {
          return base::Unexpected(base::Sprintf("expansions nested deeper than %v", kMaxExpansionDepth));
        }
        stack.push_back(ParseState{false, true, {}, {}});
        break;
      case Tok::kString: {
        auto& top = stack.back();
        AddPiece(top.pieces[top.right ? 1 : 0], std::make_shared<const ConstExp>(std::move(tok.val)));
        break;
      }
      case Tok::kSep: {
        auto& top = stack.back();
        if (!top.isvar) return base::Unexpected("default separator not within expansion");
        // Only the first separator splits an expansion; later ones are ordinary text of the right
        // side.
        if (top.right) {
          AddPiece(top.pieces[1], std::make_shared<const ConstExp>(std::move(tok.val)));
        } else {
          top.right = true;
          top.op = tok.val;
        }
        break;
      }
      case Tok::kClose: {
        if (stack.size() < 2) {
          // A "}" outside any expansion is no close token of the scanner.
          return base::Unexpected("fatal: processing non-variable state");
        }
        auto e = Finalize(stack.back(), sep);
        if (!e) return e;
        stack.pop_back();
        auto& top = stack.back();
        AddPiece(top.pieces[top.right ? 1 : 0], std::move(*e));
        break;
      }
    }
  }
  // States left above the base are expansions that were never closed, as in "${a".
  if (stack.size() > 1) return base::Unexpected("missing '}'");
  if (stack.empty()) return base::Unexpected("fatal: expansion parse state empty");
  auto& base_pieces = stack[0].pieces[0];
  if (base_pieces.size() == 1) return base_pieces[0];
  return ExprPtr(std::make_shared<const Splice>(base_pieces));
}

// Returns a text that ParseSplice reads back as the one given. "a$b" already does so and is kept;
// "${x}" becomes "$${x}", and "a$$b" becomes "a$$$$b".
std::string EscapeExpansions(std::string_view text) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  // A parse error or a reference also leads to the escaping below. The separator has no influence
  // on whether the result is a constant.
  if (auto e = ParseSplice(text, "."); e) {
    if (const std::string* c = AsConstant(**e); c != nullptr && *c == text) return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

const std::string* AsConstant(const VarEvaler& e) {
  if (const auto* c = dynamic_cast<const ConstExp*>(&e)) return &c->s;
  // ParseSplice gives a Splice without pieces for an empty text, so that form counts as the
  // constant "". The string is static because a pointer to it is returned.
  if (const auto* s = dynamic_cast<const Splice*>(&e); s != nullptr && s->pieces.empty()) {
    static const std::string empty;
    return &empty;
  }
  return nullptr;
}

// A lone reference gets its own kind of value so that it can hand on the node it finds; everything
// else is evaluated to text.
std::shared_ptr<const DynValue> MakeDynValue(const ExprPtr& e, std::string_view written) {
  if (auto r = std::dynamic_pointer_cast<const Reference>(e)) return std::make_shared<const RefDynValue>(r, written);
  return std::make_shared<const SpliceDynValue>(e, written);
}

// Turns text into a node of the type the parser finds in it, placed at ctx with the given meta.
base::Result<NodePtr> ParseValue(const Context& ctx, const MetaPtr& meta, Options& opts, std::string_view text) {
  // Checked before anything else, so with no_parse set even plain text is refused.
  if (opts.no_parse) return base::Unexpected(RaiseNoParse(ctx, meta.get()));
  auto v = internal::parse::Value(text);
  if (!v) return base::Unexpected(v.error());
  switch (v->kind()) {
    case base::Kind::kNull: {
      // Blank text becomes a string node with its spaces kept; text with content that parses as
      // null becomes nil.
      std::string_view t = text;
      while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r'))) t.remove_prefix(1);
      if (!t.empty() && !(v->IsNull() && t.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos)) {
        return NewNil(ctx, meta);
      }
      return NewString(std::string(text), ctx, meta);
    }
    case base::Kind::kString: return NewString(std::string(v->AsString()), ctx, meta);
    case base::Kind::kUint: return NewUint(v->AsUint(), ctx, meta);
    case base::Kind::kInt: return NewInt(v->AsInt(), ctx, meta);
    case base::Kind::kFloat: return NewFloat(v->AsFloat(), ctx, meta);
    case base::Kind::kBool: return NewBool(v->AsBool(), ctx, meta);
    default: {
      // The remaining kinds go through NormalizeGeneric, which is handed opts. Its meta is swapped
      // for the one of this value during the call and put back afterwards, since opts belongs to
      // the caller.
      const MetaPtr saved = opts.meta;
      opts.meta = meta;
      auto n = NormalizeGeneric(opts, TagOptions{}, ctx, *v);
      opts.meta = saved;
      return n;
    }
  }
}

}  // namespace vine
