/*
 * Turns a text with delimited actions into a tree of nodes and runs that tree against a value.
 * Parser cuts the text into plain pieces and actions, and hands each action's body to ActionLexer,
 * which yields a pipeline of commands and operands. Execute walks the tree with an Executor, which
 * appends to one output string while "dot" carries the current value down. Syntax errors come from
 * Parse; unknown functions and bad field access show up during execution, and just in branches
 * that are reached. Nodes copy the strings they keep, so the source text needn't outlive Parse.
 */
#include "marram/fileset/tmpl.h"

#include <cctype>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"

namespace marram::fileset {

// ---- the parsed form ----

struct Operand;
using Pipeline = std::vector<std::vector<Operand>>;  // commands, each a list of operands

// One item of a command; kind tells which of the other members counts. Literal is the default
// kind, so the reader sets just the value for strings, numbers, true, false and nil.
struct Operand {
  enum class Kind { kDot, kField, kLiteral, kFunc, kPipe };
  Kind kind = Kind::kLiteral;
  std::vector<std::string> fields;  // kField: the names after the dot
  base::Value literal;              // kLiteral
  std::string name;                 // kFunc
  // Shared, so copying an operand doesn't copy the parenthesised pipeline behind it.
  std::shared_ptr<Pipeline> pipe;   // kPipe
};

// One node of the parsed tree, with kind telling which members are in use. Children are held as
// pointers to const, so a finished tree can be shared by copies of a template and by several
// executions.
struct TextTemplate::Node {
  enum class Kind { kList, kText, kAction, kIf, kRange };
  Kind kind = Kind::kList;
  std::string text;                                // kText
  Pipeline pipe;                                   // kAction, kIf, kRange
  std::vector<std::shared_ptr<const Node>> items;  // kList
  std::shared_ptr<const Node> then_list;           // kIf, kRange
  std::shared_ptr<const Node> else_list;           // kIf, kRange: may be null
};

namespace {

using Node = TextTemplate::Node;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// One action's text, read token by token.
class ActionLexer {
 public:
  explicit ActionLexer(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ >= s_.size();
  }
  // Skips blanks first, so pos_ stands on the returned character and the caller may index s_ at
  // pos_ directly. The end of the body gives '\0'.
  char Peek() {
    SkipSpace();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  void Advance() { ++pos_; }
  std::string_view Rest() const { return s_.substr(pos_); }

  // A keyword or function name at the current position, not consumed.
  std::string_view PeekWord() {
    SkipSpace();
    std::size_t end = pos_;
    if (end < s_.size() && IsIdentStart(s_[end])) {
      while (end < s_.size() && IsIdent(s_[end])) ++end;
    }
    // Empty when no word starts here, because end then still equals pos_.
    return s_.substr(pos_, end - pos_);
  }
  void Consume(std::size_t n) { pos_ += n; }

  base::Result<Operand> ReadOperand(int depth);
  base::Result<Pipeline> ReadPipeline(int depth, bool in_parens);

 private:
  base::Result<std::string> ReadQuoted();
  base::Result<base::Value> ReadNumber();

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Expects pos_ on the opening quote, which also decides the rules: between backquotes everything
// is taken literally, newlines and backslashes included, while double quotes know a few escapes
// and must close on the same line.
base::Result<std::string> ActionLexer::ReadQuoted() {
  const char quote = s_[pos_++];
  std::string out;
  while (pos_ < s_.size()) {
    const char c = s_[pos_++];
    if (c == quote) return out;
    if (quote == '`') {
      out += c;
      continue;
    }
    if (c == '\n') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= s_.size()) break;
    const char e = s_[pos_++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      default: return base::Unexpected(base::Sprintf("unknown escape sequence: \\%c", e));
    }
  }
  return base::Unexpected(std::string("unterminated quoted string"));
}

base::Result<base::Value> ActionLexer::ReadNumber() {
  std::size_t end = pos_;
  // Takes the longest run that could belong to a number, signs and letters included, so "1e-5" is
  // one word and "12ab" is refused as a whole instead of being split.
  while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '.' ||
                             s_[end] == '-' || s_[end] == '+' || s_[end] == '_')) {
    ++end;
  }
  const std::string_view word = s_.substr(pos_, end - pos_);
  pos_ = end;
  // Integers are tried first, so 7 stays an integer and 7.5 becomes a float.
  if (auto i = base::ParseInt(word)) return base::Value(*i);
  if (auto f = base::ParseFloat(word)) return base::Value(*f);
  return base::Unexpected(base::Sprintf("bad number syntax: %q", word));
}

// Reads one operand, chosen by its first character. Depth counts open parentheses and is passed on
// through ReadPipeline, which calls back here.
base::Result<Operand> ActionLexer::ReadOperand(int depth) {
  const char c = Peek();
  Operand op;
  if (c == '.') {
    ++pos_;
    // A dot with no name behind it is the current value itself; ".a.b" instead gives the fields a
    // and b.
    if (pos_ >= s_.size() || !IsIdentStart(s_[pos_])) {
      op.kind = Operand::Kind::kDot;
      return op;
    }
    op.kind = Operand::Kind::kField;
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && IsIdent(s_[pos_])) ++pos_;
      // Reached with nothing read when a dot ends the chain, as in ".a.", or when the next name
      // starts with something else.
      if (pos_ == start) return base::Unexpected(std::string("bad field name"));
      op.fields.emplace_back(s_.substr(start, pos_ - start));
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        continue;
      }
      break;
    }
    return op;
  }
  if (c == '"' || c == '`') {
    auto s = ReadQuoted();
    if (!s) return base::Unexpected(s.error());
    op.literal = base::Value(std::move(*s));
    return op;
  }
  if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
    auto n = ReadNumber();
    if (!n) return base::Unexpected(n.error());
    op.literal = std::move(*n);
    return op;
  }
  if (c == '(') {
    // ReadOperand and ReadPipeline call each other for every parenthesis, so this limit bounds the
    // recursion.
    if (depth >= TextTemplate::kMaxDepth) return base::Unexpected(std::string("nesting too deep"));
    ++pos_;
    auto p = ReadPipeline(depth + 1, true);
    if (!p) return base::Unexpected(p.error());
    // ReadPipeline stops at the ")" without consuming it, or at the end of the body; the latter is
    // the error here.
    if (Peek() != ')') return base::Unexpected(std::string("unclosed left paren"));
    ++pos_;
    op.kind = Operand::Kind::kPipe;
    op.pipe = std::make_shared<Pipeline>(std::move(*p));
    return op;
  }
  const std::string_view word = PeekWord();
  if (!word.empty()) {
    pos_ += word.size();
    if (word == "true" || word == "false") {
      op.literal = base::Value(word == "true");
    } else if (word == "nil") {
      op.literal = base::Value();
    } else {
      // Any other word is taken as a function name without a lookup; the executor searches for it
      // when the command runs.
      op.kind = Operand::Kind::kFunc;
      op.name = std::string(word);
    }
    return op;
  }
  return base::Unexpected(base::Sprintf("unexpected %q in command", std::string(1, c)));
}

// Splits at "|" into commands. On success there is at least one command and none is empty, which
// EvalPipeline and EvalCommand rely on. For instance, ".x | f 1" gives two commands: the field x,
// then f with the literal 1.
base::Result<Pipeline> ActionLexer::ReadPipeline(int depth, bool in_parens) {
  Pipeline pipe;
  std::vector<Operand> cmd;
  for (;;) {
    const char c = Peek();
    // Outside parentheses a ")" isn't an end; it goes on to ReadOperand, which refuses it.
    if (c == '\0' || (in_parens && c == ')')) break;
    if (c == '|') {
      if (cmd.empty()) return base::Unexpected(std::string("missing command before |"));
      pipe.push_back(std::move(cmd));
      cmd.clear();
      ++pos_;
      continue;
    }
    auto op = ReadOperand(depth);
    if (!op) return base::Unexpected(op.error());
    cmd.push_back(std::move(*op));
  }
  // An empty last command means either that nothing was written at all or that the text stops
  // after a "|".
  if (cmd.empty()) return base::Unexpected(std::string(pipe.empty() ? "missing value for command" : "missing command after |"));
  pipe.push_back(std::move(cmd));
  return pipe;
}

// ---- parsing the text into nodes ----

struct Action {
  // A view into the template text, without delimiters and trim markers.
  std::string_view body;
  bool trim_left = false;
  bool trim_right = false;
};

class Parser {
 public:
  Parser(std::string_view text, std::string_view left, std::string_view right)
      : text_(text), left_(left), right_(right) {}

  // The outermost list must run to the end of the text. A word handed back here is an "end" or
  // "else" that no open block claims.
  base::Result<std::shared_ptr<const Node>> Run() {
    std::string_view end_word;
    auto list = ParseList(0, &end_word);
    if (!list) return list;
    if (!end_word.empty()) return base::Unexpected(Errorf("unexpected {{%s}}", end_word));
    return list;
  }

 private:
  // Puts the current line in front of the message. Next has already counted an action's newlines
  // when its body is parsed, so an error in a multi-line action names the line on which the action
  // ends.
  base::Error Errorf(std::string_view fmt, std::string_view arg) const {
    return base::Errorf("template: text:%d: %s", line_, base::Sprintf(fmt, arg));
  }

  // The next piece: text up to the next action, or the action itself.
  // Returns false at the end of the text.
  base::Result<bool> Next(std::string* text, std::optional<Action>* action) {
    text->clear();
    action->reset();
    if (pos_ >= text_.size()) return false;
    // A delimiter right at pos_ means an action comes next; otherwise the piece up to it, or up to
    // the end of the text, is plain text.
    const std::size_t open = text_.find(left_, pos_);
    if (open != pos_) {
      const std::size_t end = open == std::string_view::npos ? text_.size() : open;
      std::string_view piece = text_.substr(pos_, end - pos_);
      // Set by an action that ended in " -}}". Together with the look ahead below, "a  {{- .x -}}
      // b" yields "a", the action and "b".
      if (trim_next_) {
        while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
      }
      // A "{{- " ahead trims the blanks before it.
      if (open != std::string_view::npos && open + left_.size() + 1 < text_.size() &&
          text_[open + left_.size()] == '-' && IsSpace(text_[open + left_.size() + 1])) {
        while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
      }
      // Counts over the untrimmed piece, since trimmed newlines are still lines of the source.
      for (const char c : text_.substr(pos_, end - pos_)) line_ += c == '\n';
      trim_next_ = false;
      *text = std::string(piece);
      pos_ = end;
      return true;
    }
    std::size_t body_start = open + left_.size();
    Action a;
    // The minus is a trim marker only with a blank after it, so "{{-3}}" remains the number -3.
    if (body_start + 1 < text_.size() && text_[body_start] == '-' && IsSpace(text_[body_start + 1])) {
      a.trim_left = true;
      body_start += 2;
    }
    // Quoted texts and comments may hold the right delimiter.
    std::size_t i = body_start;
    std::size_t close = std::string_view::npos;
    // Jumps over the comment before quotes are looked at, so a lone quote inside a comment doesn't
    // open a quoted text.
    if (text_.substr(i).starts_with("/*")) {
      const std::size_t c = text_.find("*/", i + 2);
      if (c == std::string_view::npos) return base::Unexpected(Errorf("unclosed comment%s", ""));
      i = c + 2;
    }
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"' || c == '`') {
        const char q = c;
        ++i;
        while (i < text_.size() && text_[i] != q) {
          // Steps over the escaped character, so the middle quote in "a\"}}" neither ends the text
          // nor exposes the delimiter behind it. Backquoted text has no escapes.
          if (q == '"' && text_[i] == '\\') ++i;
          ++i;
        }
        ++i;
        continue;
      }
      if (text_.substr(i).starts_with(right_)) {
        close = i;
        break;
      }
      ++i;
    }
    if (close == std::string_view::npos) return base::Unexpected(Errorf("unclosed action%s", ""));
    std::size_t body_end = close;
    // The length check keeps body_end from falling below body_start, which would make the unsigned
    // length of the body wrap around.
    if (body_end >= body_start + 2 && text_[body_end - 1] == '-' && IsSpace(text_[body_end - 2])) {
      a.trim_right = true;
      body_end -= 2;
    }
    a.body = text_.substr(body_start, body_end - body_start);
    for (const char c : text_.substr(open, close + right_.size() - open)) line_ += c == '\n';
    pos_ = close + right_.size();
    // Overwrites the flag in any case, so a trim request doesn't survive past the action that
    // directly follows.
    trim_next_ = a.trim_right;
    *action = a;
    return true;
  }

  // Nodes up to an "end" or "else" (its word, and for "else if" the rest of
  // the action, are handed back) or the end of the text.
  base::Result<std::shared_ptr<const Node>> ParseList(int depth, std::string_view* end_word,
                                                      std::string_view* rest = nullptr) {
    auto list = std::make_shared<Node>();
    list->kind = Node::Kind::kList;
    // Emptied at the start, so an empty word on return means the text ran out. ParseBlock reuses
    // the same variable for its second list and depends on this.
    end_word->remove_suffix(end_word->size());
    for (;;) {
      std::string text;
      std::optional<Action> action;
      auto more = Next(&text, &action);
      if (!more) return base::Unexpected(more.error());
      if (!*more) return list;
      if (!action) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::kText;
        n->text = std::move(text);
        list->items.push_back(std::move(n));
        continue;
      }
      ActionLexer lex(action->body);
      if (lex.Rest().find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return base::Unexpected(Errorf("missing value for command%s", ""));
      }
      // A comment leaves no node, but its trim markers still work, as Next has already applied
      // them.
      if (lex.Peek() == '/' && lex.Rest().starts_with("/*")) continue;  // a comment
      const std::string_view word = lex.PeekWord();
      if (word == "end" || word == "else") {
        lex.Consume(word.size());
        *end_word = word;
        // Callers that pass no rest have no use for an "else": Run and the else part of ParseBlock
        // both refuse it by its word.
        if (rest != nullptr) *rest = lex.Rest();
        if (word == "end" && !lex.AtEnd()) return base::Unexpected(Errorf("unexpected %s in end", lex.Rest()));
        return list;
      }
      if (word == "if" || word == "range") {
        lex.Consume(word.size());
        auto block = ParseBlock(word == "if" ? Node::Kind::kIf : Node::Kind::kRange, lex, depth);
        if (!block) return block;
        list->items.push_back(std::move(*block));
        continue;
      }
      // Parentheses are counted from 0 for each action, independently of the depth of the blocks
      // around it.
      auto pipe = lex.ReadPipeline(0, false);
      if (!pipe) return base::Unexpected(Errorf("%s", pipe.error().Text()));
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::kAction;
      n->pipe = std::move(*pipe);
      list->items.push_back(std::move(n));
    }
  }

  // An "if" or "range" whose keyword was read: its pipeline, its lists and
  // the "end".
  base::Result<std::shared_ptr<const Node>> ParseBlock(Node::Kind kind, ActionLexer& lex, int depth) {
    // Bounds the recursion through ParseList, and with it the depth of the tree that Walk later
    // descends. Each "else if" counts as one more level, so a long chain uses up the limit too.
    if (depth >= TextTemplate::kMaxDepth) return base::Unexpected(Errorf("nesting too deep%s", ""));
    auto pipe = lex.ReadPipeline(0, false);
    if (!pipe) return base::Unexpected(Errorf("%s", pipe.error().Text()));
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->pipe = std::move(*pipe);
    std::string_view end_word;
    std::string_view rest;
    auto then_list = ParseList(depth + 1, &end_word, &rest);
    if (!then_list) return then_list;
    n->then_list = std::move(*then_list);
    // ParseList also succeeds at the end of the text; inside a block that means the "end" is
    // absent.
    if (end_word.empty()) return base::Unexpected(Errorf("unexpected EOF%s", ""));
    if (end_word == "else") {
      ActionLexer else_lex(rest);
      if (kind == Node::Kind::kIf && else_lex.PeekWord() == "if") {
        // "else if": a nested if that ends with this block's "end".
        else_lex.Consume(2);
        // The nested block consumes the single "end", so this one must return without reading
        // another. "if A, else if B, end" thus becomes an if on A whose else list holds one if on
        // B.
        auto nested = ParseBlock(Node::Kind::kIf, else_lex, depth + 1);
        if (!nested) return nested;
        auto l = std::make_shared<Node>();
        l->kind = Node::Kind::kList;
        l->items.push_back(std::move(*nested));
        n->else_list = std::move(l);
        return std::shared_ptr<const Node>(n);
      }
      // An "else if" within a range arrives here too and is refused, since the shortcut above is
      // for if blocks.
      if (!else_lex.AtEnd()) return base::Unexpected(Errorf("unexpected %s in else", else_lex.Rest()));
      auto else_list = ParseList(depth + 1, &end_word);
      if (!else_list) return else_list;
      // A second "else" ends the list just as "end" does, so the word has to be checked.
      if (end_word != "end") return base::Unexpected(Errorf("expected end; found %s", end_word.empty() ? "EOF" : end_word));
      n->else_list = std::move(*else_list);
    }
    return std::shared_ptr<const Node>(n);
  }

  std::string_view text_;
  std::string_view left_;
  std::string_view right_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool trim_next_ = false;
};

// ---- execution ----

// What a missing name gives: no value at all, printed as "<no value>".
struct Result {
  base::Value value;
  bool missing = false;
};

// Decides an if: missing, null, false, zero and empty strings, lists or maps count as false. The
// string "0" isn't empty and so counts as true.
bool Truth(const Result& r) {
  if (r.missing) return false;
  const base::Value& v = r.value;
  switch (v.kind()) {
    case base::Kind::kNull: return false;
    case base::Kind::kBool: return v.AsBool();
    case base::Kind::kInt: return v.AsInt() != 0;
    case base::Kind::kUint: return v.AsUint() != 0;
    case base::Kind::kFloat: return v.AsFloat() != 0;
    case base::Kind::kString: return !v.AsString().empty();
    case base::Kind::kList: return !v.AsList().empty();
    case base::Kind::kMap: return !v.AsMap().empty();
    default: return true;
  }
}

// Runs a tree for one Execute call. It keeps a reference to the function map, which must outlive
// it.
class Executor {
 public:
  explicit Executor(const FuncMap& funcs) : funcs_(funcs) {}

  // Appends the output of n to out. On an error, what was written before it stays in out; Execute
  // then discards the whole string.
  base::Status Walk(const Node& n, const base::Value& dot, std::string& out) {
    switch (n.kind) {
      case Node::Kind::kList:
        for (const auto& item : n.items) {
          if (auto st = Walk(*item, dot, out); !st) return st;
        }
        return {};
      case Node::Kind::kText:
        out += n.text;
        return {};
      case Node::Kind::kAction: {
        auto r = EvalPipeline(n.pipe, dot);
        if (!r) return base::Unexpected(r.error());
        Print(*r, out);
        return {};
      }
      case Node::Kind::kIf: {
        auto r = EvalPipeline(n.pipe, dot);
        if (!r) return base::Unexpected(r.error());
        // An if passes dot on unchanged, unlike a range, whose body sees each element as its dot.
        if (Truth(*r)) return Walk(*n.then_list, dot, out);
        if (n.else_list) return Walk(*n.else_list, dot, out);
        return {};
      }
      case Node::Kind::kRange: {
        auto r = EvalPipeline(n.pipe, dot);
        if (!r) return base::Unexpected(r.error());
        bool any = false;
        // A missing or null value is treated like an empty list: the body is skipped and the else
        // list runs, if there is one. Other values that are neither list nor map are errors.
        if (!r->missing && r->value.IsList()) {
          for (const auto& e : r->value.AsList()) {
            any = true;
            if (auto st = Walk(*n.then_list, e, out); !st) return st;
          }
        } else if (!r->missing && r->value.IsMap()) {
          // Just the map's values are handed to the body; the key isn't reachable from the
          // template.
          for (const auto& [k, e] : r->value.AsMap()) {
            any = true;
            if (auto st = Walk(*n.then_list, e, out); !st) return st;
          }
        } else if (!r->missing && !r->value.IsNull()) {
          return base::Unexpected(base::Sprintf("range can't iterate over %v", r->value));
        }
        // The else list gets the outer dot, as there is no element to stand in for it.
        if (!any && n.else_list) return Walk(*n.else_list, dot, out);
        return {};
      }
    }
    return {};
  }

 private:
  static void Print(const Result& r, std::string& out) {
    if (r.missing || r.value.IsNull()) {
      out += "<no value>";
      return;
    }
    if (auto s = r.value.IfString()) {
      out += *s;
      return;
    }
    out += base::Sprintf("%v", r.value);
  }

  // Feeds the result of each command into the next and returns the last one. The final dereference
  // relies on the parser refusing empty pipelines.
  base::Result<Result> EvalPipeline(const Pipeline& pipe, const base::Value& dot) {
    std::optional<Result> piped;
    for (const auto& cmd : pipe) {
      auto r = EvalCommand(cmd, dot, piped);
      if (!r) return r;
      piped = std::move(*r);
    }
    return *piped;
  }

  base::Result<Result> EvalCommand(const std::vector<Operand>& cmd, const base::Value& dot,
                                   const std::optional<Result>& piped) {
    const Operand& first = cmd.front();
    if (first.kind != Operand::Kind::kFunc) {
      // A field, literal or parenthesised pipeline takes no arguments, so it must stand alone and
      // be the first command: "f | .x" is refused.
      if (cmd.size() > 1 || piped) return base::Unexpected(std::string("can't give argument to non-function"));
      return EvalOperand(first, dot);
    }
    auto fn = funcs_.find(first.name);
    if (fn == funcs_.end()) return base::Unexpected(base::Sprintf("function %q not defined", first.name));
    std::vector<base::Value> args;
    for (std::size_t i = 1; i < cmd.size(); ++i) {
      // A function name is called only at the head of a command; to use its result as an argument
      // it must be put in parentheses, as in "f (g 1)".
      if (cmd[i].kind == Operand::Kind::kFunc) {
        return base::Unexpected(base::Sprintf("function %q used as an argument", cmd[i].name));
      }
      auto a = EvalOperand(cmd[i], dot);
      if (!a) return a;
      // The missing mark is dropped here, so a function can't tell an absent name from the plain
      // default Value.
      args.push_back(a->value);
    }
    // The piped value becomes the last argument: ".x | f 1" calls f with 1 and then x.
    if (piped) args.push_back(piped->value);
    auto v = fn->second(args);
    if (!v) return base::Unexpected(base::Errorf("error calling %s: %v", first.name, v.error()));
    return Result{std::move(*v), false};
  }

  base::Result<Result> EvalOperand(const Operand& op, const base::Value& dot) {
    switch (op.kind) {
      case Operand::Kind::kDot: return Result{dot, false};
      case Operand::Kind::kLiteral: return Result{op.literal, false};
      case Operand::Kind::kPipe: return EvalPipeline(*op.pipe, dot);
      case Operand::Kind::kFunc: return base::Unexpected(base::Sprintf("function %q used as an argument", op.name));
      case Operand::Kind::kField: {
        // Walks the names by pointer, so that just the final value is copied.
        const base::Value* cur = &dot;
        for (const auto& name : op.fields) {
          // A null on the way, or a name not in its map, makes the whole chain missing instead of
          // an error. With a absent, ".a.b" prints "<no value>"; with a being 7, looking up b in
          // it is an error.
          if (cur->IsNull()) return Result{base::Value(), true};
          const auto* m = cur->IfMap();
          if (m == nullptr) return base::Unexpected(base::Sprintf("can't evaluate field %s in type %T", name, *cur));
          auto it = m->find(name);
          if (it == m->end()) return Result{base::Value(), true};
          cur = &it->second;
        }
        return Result{*cur, false};
      }
    }
    return Result{};
  }

  const FuncMap& funcs_;
};

}  // namespace

base::Result<TextTemplate> TextTemplate::Parse(std::string_view text, std::string_view left, std::string_view right,
                                               FuncMap funcs) {
  // An empty delimiter would match at every position, so text and actions couldn't be told apart.
  if (left.empty() || right.empty()) return base::Unexpected(std::string("template: empty delimiter"));
  auto root = Parser(text, left, right).Run();
  if (!root) return base::Unexpected(root.error());
  TextTemplate t;
  t.root_ = std::move(*root);
  // The map is kept behind a shared pointer to const, so copies of the template use the same
  // functions.
  t.funcs_ = std::make_shared<const FuncMap>(std::move(funcs));
  return t;
}

// Changes nothing in the template: the output and the Executor are local to the call. On failure
// the caller gets just the error, without the partial output.
base::Result<std::string> TextTemplate::Execute(const base::Value& data) const {
  std::string out;
  Executor ex(*funcs_);
  if (auto st = ex.Walk(*root_, data, out); !st) {
    return base::Unexpected(base::Errorf("template: text: %v", st.error()));
  }
  return out;
}

}  // namespace marram::fileset
