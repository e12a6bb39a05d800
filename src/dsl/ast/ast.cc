/*
 * Prints, measures and destroys statement trees, and holds the identifier rules for quoting,
 * lower-casing and JSON. PrintAstNode hands a root to TrackedBuffer, whose expand loop calls
 * FormatNode on one node at a time. Through Myprintf that call writes straight to the output until
 * its first child and queues the rest in pending_. Constructors take a node's depth from its
 * children before moving them in. Destruction goes through NodeDeleter, which needs
 * ReleaseChildren to empty a node before it is deleted.
 */
#include "dsl/ast/ast.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/jsontext.h"
#include "base/utf8.h"
#include "dsl/ast/tokenizer.h"

namespace dsl::ast {

// ---- TrackedBuffer ----

void Node::Format(TrackedBuffer& buf) const { buf.expand(*this); }

// Once a child is queued, later text must queue behind it, or it would come out in front of the
// child's text. Stable text outlives the expansion, so a view is enough; other text is copied
// because the caller's string may be gone when the piece is popped.
void TrackedBuffer::write(std::string_view s, bool stable) {
  if (pending_ && !pending_->empty()) {
    Piece& p = pending_->emplace_back();
    if (stable) {
      p.view = s;
    } else {
      p.owned.assign(s);
    }
    return;
  }
  out_.append(s);
}

void TrackedBuffer::WriteString(std::string_view s) { write(s, false); }
void TrackedBuffer::WriteByte(char c) { write(std::string_view(&c, 1), false); }
void TrackedBuffer::WriteRune(char32_t r) {
  std::string s;
  base::AppendRune(s, r);
  write(s, false);
}

void TrackedBuffer::printf(std::string_view format, std::span<const Arg> args) {
  std::size_t next_arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    const std::size_t end = pct == std::string_view::npos ? format.size() : pct;
    if (end > i) write(format.substr(i, end - i), true);
    if (pct == std::string_view::npos) break;
    const char verb = pct + 1 < format.size() ? format[pct + 1] : '\0';
    // Skips the verb too. For a '%' at the very end this passes the end of format, which ends the
    // loop.
    i = pct + 2;
    // With too few arguments the '%' and its verb vanish, while the literal text after them is
    // still copied.
    if (next_arg >= args.size()) continue;
    const Arg& a = args[next_arg++];
    // A verb that does not fit its argument writes nothing. A null node pointer arrives as kNone
    // and so prints as empty.
    if (verb == 's' && a.kind == Arg::kText) {
      write(a.text, false);
    } else if (verb == 'v' && a.kind == Arg::kNode) {
      if (pending_) {
        pending_->push_back(Piece{{}, {}, a.node});
      } else {
        expand(*a.node);
      }
    }
  }
}

// For a call f(a, b), "f(" goes out at once and a, ", ", b, ")" are queued. They are pushed in
// reverse, so a is popped and fully expanded before ", " is written.
void TrackedBuffer::expand(const Node& root) {
  // Reached when a FormatNode calls Format on another node itself: that node is queued like a "%v"
  // child instead of starting a nested loop.
  if (pending_) {
    pending_->push_back(Piece{{}, {}, &root});
    return;
  }
  // Work items in reverse order; a node's own text goes out at once up to its
  // first child, the rest waits on the stack behind that child.
  std::vector<Piece> stack;
  std::vector<Piece> pending;
  pending_ = &pending;
  stack.push_back(Piece{{}, {}, &root});
  while (!stack.empty()) {
    Piece p = std::move(stack.back());
    stack.pop_back();
    if (!p.node) {
      // The choice is made only here because a view into the piece's own string could dangle once
      // the piece is moved between the vectors.
      out_.append(p.owned.empty() ? p.view : std::string_view(p.owned));
      continue;
    }
    // Must come before FormatNode: an empty list is what lets write go straight to out_, and
    // moved-from pieces still carry their node pointers, which would be expanded a second time.
    pending.clear();
    p.node->FormatNode(*this);
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) stack.push_back(std::move(*it));
  }
  pending_ = nullptr;
}

std::string PrintAstNode(const Node* node) {
  if (!node) return "<nil>";
  TrackedBuffer buf;
  node->Format(buf);
  return buf.Take();
}

// ---- identifiers ----

namespace {

bool isSafeIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '*' || c == '?' || c == '.';
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string identJSON(const std::string& text) {
  std::string out;
  base::AppendJSONString(out, text);
  return out;
}

base::Status identFromJSON(std::string_view json, std::string& into) {
  // The last argument turns exceptions off, so bad input yields a discarded value. The target is
  // assigned only after both checks pass.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return base::Unexpected("invalid identifier JSON");
  if (!doc.is_string()) return base::Unexpected("identifier JSON is not a string");
  into = doc.get<std::string>();
  return {};
}

}  // namespace

// Keywords are looked up by the lowered text, but the original spelling is what gets written. With
// escape set, even a plain name is quoted.
void FormatID(TrackedBuffer& buf, std::string_view original, std::string_view lowered, bool escape) {
  if (!escape && std::all_of(original.begin(), original.end(), isSafeIDChar) && !IsKeyword(lowered)) {
    buf.WriteString(original);
    return;
  }
  std::string quoted;
  quoted.reserve(original.size() + 2);
  quoted.push_back('"');
  // Only double quotes are doubled: a"b becomes "a""b".
  for (char c : original) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  buf.WriteString(quoted);
}

// Replaces characters and never inserts any, so "9a-b" gives "_a_b". Different inputs can
// therefore give the same name.
std::string CompliantName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@') {
      out.push_back(c);
      ++i;
    } else if (c >= '0' && c <= '9') {
      out.push_back(i == 0 ? '_' : c);
      ++i;
    } else {
      out.push_back('_');
      // A character outside ASCII counts once; an invalid byte alone.
      const std::size_t n = b < 0x80 ? 1 : base::DecodeRune(text, i);
      // Steps at least one byte even if the decoder reports zero, so the loop always ends.
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

// A lower-case form given to the constructor is returned as it is, without being compared to val_.
// Otherwise only A to Z are changed; other bytes stay, so comparisons ignore case for ASCII
// letters only.
std::string ColIdent::Lowered() const {
  if (val_.empty()) return {};
  if (!lowered_.empty()) return lowered_;
  return lowerASCII(val_);
}

bool ColIdent::EqualString(std::string_view text) const { return Lowered() == lowerASCII(text); }
std::string ColIdent::MarshalJSON() const { return identJSON(val_); }

base::Status ColIdent::UnmarshalJSON(std::string_view json) {
  std::string text;
  if (auto st = identFromJSON(json, text); !st) return st;
  val_ = std::move(text);
  // The cached form belongs to the old text; keeping it would make Lowered and the comparisons
  // answer for the previous name.
  lowered_.clear();
  return {};
}

void ColIdent::FormatNode(TrackedBuffer& buf) const {
  // Without a formatter the text is written raw, with no quoting or keyword check.
  if (!formatter_) {
    buf.WriteString(val_);
    return;
  }
  formatter_(buf, val_, Lowered(), escape_);
}

std::string TableIdent::Lowered() const { return lowerASCII(v_); }
bool TableIdent::EqualString(std::string_view text) const { return Lowered() == lowerASCII(text); }
std::string TableIdent::MarshalJSON() const { return identJSON(v_); }

base::Status TableIdent::UnmarshalJSON(std::string_view json) {
  std::string text;
  if (auto st = identFromJSON(json, text); !st) return st;
  v_ = std::move(text);
  return {};
}

void TableIdent::FormatNode(TrackedBuffer& buf) const {
  if (!formatter_) {
    buf.WriteString(v_);
    return;
  }
  formatter_(buf, v_, Lowered(), false);
}

// Offset "5" and row count "10" give " limit 5, 10"; with an empty offset it is " limit 10".
void Limit::FormatNode(TrackedBuffer& buf) const {
  buf.Myprintf(" limit ");
  if (!offset.empty()) buf.Myprintf("%s, ", offset);
  buf.Myprintf("%s", rowcount);
}

// ---- expressions ----

void NodeDeleter::operator()(Expr* e) const noexcept {
  if (!e) return;
  // An explicit work list replaces the call stack. Once ReleaseChildren has run, the node's own
  // pointers are null, so deleting it does not come back into this function.
  std::vector<Expr*> work{e};
  while (!work.empty()) {
    Expr* n = work.back();
    work.pop_back();
    // ReleaseChildren overrides push pointers without checking them, so null entries are expected
    // here.
    if (!n) continue;
    n->ReleaseChildren(work);
    delete n;
  }
}

void Expr::Children(std::vector<const Expr*>&) const {}
// Right for leaves only. A node type that owns children has to override this, or its destructor
// would delete them recursively.
void Expr::ReleaseChildren(std::vector<Expr*>&) {}

// Null children are skipped and no children give 1; depths 2 and 3 give 4.
int Expr::DepthOver(std::initializer_list<const Expr*> children) {
  int d = 0;
  for (const Expr* c : children) {
    if (c) d = std::max(d, c->depth());
  }
  return d + 1;
}

namespace {

int depthOver(const std::vector<ExprPtr>& list) {
  int d = 0;
  for (const auto& c : list) {
    if (c) d = std::max(d, c->depth());
  }
  return d + 1;
}

void formatList(TrackedBuffer& buf, const std::vector<ExprPtr>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) buf.Myprintf(", ");
    buf.Myprintf("%v", list[i]);
  }
}

void pushAll(std::vector<const Expr*>& out, const std::vector<ExprPtr>& list) {
  for (const auto& c : list) out.push_back(c.get());
}

// Ownership passes to the raw pointers in out, so the caller must delete them.
void releaseAll(std::vector<Expr*>& out, std::vector<ExprPtr>& list) {
  for (auto& c : list) out.push_back(c.release());
  list.clear();
}

}  // namespace

// The base class is initialized before the members, so depthOver still sees the full argument list
// before it is moved away.
FuncExpr::FuncExpr(ColIdent name, std::vector<ExprPtr> exprs)
    : Expr(kKind, depthOver(exprs)), name(std::move(name)), exprs(std::move(exprs)) {}

void FuncExpr::Children(std::vector<const Expr*>& out) const { pushAll(out, exprs); }
void FuncExpr::ReleaseChildren(std::vector<Expr*>& out) { releaseAll(out, exprs); }

void FuncExpr::FormatNode(TrackedBuffer& buf) const {
  // An empty qualifier is skipped as a whole, since its "." would otherwise still be printed.
  if (!qualifier.IsEmpty()) buf.Myprintf("%v.", qualifier);
  // The name as written, not through the identifier formatter.
  buf.Myprintf("%s(%s", name.String(), distinct ? "distinct " : "");
  formatList(buf, exprs);
  buf.Myprintf(")");
}

Process::Process(NodePtr<FuncExpr> func_expr)
    : Expr(kKind, DepthOver({func_expr.get()})), func_expr(std::move(func_expr)) {}

void Process::Children(std::vector<const Expr*>& out) const { out.push_back(func_expr.get()); }
void Process::ReleaseChildren(std::vector<Expr*>& out) { out.push_back(func_expr.release()); }

void Process::FormatNode(TrackedBuffer& buf) const {
  // A missing limit is passed as a null pointer and prints nothing, but the space before it is
  // still written.
  buf.Myprintf("%v %v", func_expr, limit ? &*limit : nullptr);
}

// The depth covers left and right only, because escape can be set only after construction.
ComparisonExpr::ComparisonExpr(std::string op, ExprPtr left, ExprPtr right)
    : Expr(kKind, DepthOver({left.get(), right.get()})),
      op(std::move(op)),
      left(std::move(left)),
      right(std::move(right)) {}

void ComparisonExpr::Children(std::vector<const Expr*>& out) const {
  out.push_back(left.get());
  out.push_back(right.get());
  if (escape) out.push_back(escape.get());
}

void ComparisonExpr::ReleaseChildren(std::vector<Expr*>& out) {
  out.push_back(left.release());
  out.push_back(right.release());
  // May be null, which NodeDeleter skips; Children, in contrast, lists escape only when it is set.
  out.push_back(escape.release());
}

void ComparisonExpr::FormatNode(TrackedBuffer& buf) const {
  buf.Myprintf("%v %s %v", left, op, right);
  if (escape) buf.Myprintf(" escape %v", escape);
}

void IsExpr::Children(std::vector<const Expr*>& out) const { out.push_back(expr.get()); }
void IsExpr::ReleaseChildren(std::vector<Expr*>& out) { out.push_back(expr.release()); }
void IsExpr::FormatNode(TrackedBuffer& buf) const { buf.Myprintf("%v %s", expr, op); }

void BinaryExpr::Children(std::vector<const Expr*>& out) const {
  out.push_back(left.get());
  out.push_back(right.get());
}
void BinaryExpr::ReleaseChildren(std::vector<Expr*>& out) {
  out.push_back(left.release());
  out.push_back(right.release());
}
void BinaryExpr::FormatNode(TrackedBuffer& buf) const { buf.Myprintf("%v %s %v", left, op, right); }

void SQLVal::FormatNode(TrackedBuffer& buf) const {
  switch (type) {
    case ValType::kHexVal:
      buf.Myprintf("X'%s'", val);
      return;
    case ValType::kBitVal:
      buf.Myprintf("B'%s'", val);
      return;
    default:
      // Strings and numbers alike come out as bare text, so the string 12 and the number 12 print
      // the same.
      buf.Myprintf("%s", val);
  }
}

void NullVal::FormatNode(TrackedBuffer& buf) const { buf.Myprintf("null"); }
void BoolVal::FormatNode(TrackedBuffer& buf) const { buf.Myprintf(value ? "true" : "false"); }

ValTuple::ValTuple(std::vector<ExprPtr> items) : Expr(kKind, depthOver(items)), items(std::move(items)) {}

void ValTuple::Children(std::vector<const Expr*>& out) const { pushAll(out, items); }
void ValTuple::ReleaseChildren(std::vector<Expr*>& out) { releaseAll(out, items); }

void ValTuple::FormatNode(TrackedBuffer& buf) const {
  buf.Myprintf("[");
  formatList(buf, items);
  buf.Myprintf("]");
}

namespace {

// Keys count as well as values: a key of depth 1 with a value of depth 3 gives 4, and an empty map
// gives 1.
int depthOverEntries(const std::vector<ValMap::Entry>& entries) {
  int d = 0;
  for (const auto& [k, v] : entries) {
    if (k) d = std::max(d, k->depth());
    if (v) d = std::max(d, v->depth());
  }
  return d + 1;
}

}  // namespace

ValMap::ValMap(std::vector<Entry> entries) : Expr(kKind, depthOverEntries(entries)), entries(std::move(entries)) {}

void ValMap::Children(std::vector<const Expr*>& out) const {
  for (const auto& [k, v] : entries) {
    out.push_back(k.get());
    out.push_back(v.get());
  }
}

void ValMap::ReleaseChildren(std::vector<Expr*>& out) {
  for (auto& [k, v] : entries) {
    out.push_back(k.release());
    out.push_back(v.release());
  }
  entries.clear();
}

// Entries are joined without surrounding brackets, such as k1:v1, k2:v2, and an empty map prints
// nothing.
void ValMap::FormatNode(TrackedBuffer& buf) const {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) buf.Myprintf(", ");
    buf.Myprintf("%v:%v", entries[i].first, entries[i].second);
  }
}

// Prints just the ID, not the entries of the map it stands for.
void ValMapIndex::FormatNode(TrackedBuffer& buf) const { buf.Myprintf("%s", id); }

}  // namespace dsl::ast
