#pragma once

// The syntax tree of one pipeline-language statement and its text forms.
//
// Trees may be deep (the parser allows a depth of 1,000, hand-built trees any
// depth), so neither printing nor destruction recurses: Format expands the
// children of a node through an explicit stack, and a node is deleted after
// its children have been moved out onto a work list.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dsl::ast {

class TrackedBuffer;

// Anything with a text form.
class Node {
 public:
  virtual ~Node() = default;
  // Appends this node's text to buf.
  void Format(TrackedBuffer& buf) const;

 protected:
  Node() = default;
  Node(const Node&) = default;
  Node& operator=(const Node&) = default;

 private:
  friend class TrackedBuffer;
  // Writes this node's own text; children written with "%v" are expanded by
  // the buffer after this returns, in order.
  virtual void FormatNode(TrackedBuffer& buf) const = 0;
};

// A growable text buffer that nodes format into.
class TrackedBuffer {
 public:
  TrackedBuffer() = default;
  TrackedBuffer(const TrackedBuffer&) = delete;
  TrackedBuffer& operator=(const TrackedBuffer&) = delete;

  // Copies format up to each '%'; the character after it decides what the
  // next argument gives: 's' a text written unchanged, 'v' a node's text,
  // anything else nothing. Every '%' consumes one argument. Texts and the
  // format must stay valid until the outermost Format returns.
  template <class... Args>
  void Myprintf(std::string_view format, const Args&... args) {
    const Arg list[] = {MakeArg(args)..., Arg{}};
    printf(format, std::span<const Arg>(list, sizeof...(Args)));
  }

  void WriteString(std::string_view s);
  void WriteByte(char c);
  void WriteRune(char32_t r);

  std::size_t Len() const { return out_.size(); }
  std::size_t Cap() const { return out_.capacity(); }
  void Grow(std::size_t n) { out_.reserve(out_.size() + n); }
  void Reset() { out_.clear(); }
  const std::string& String() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  friend class Node;

  struct Arg {
    enum Kind : std::uint8_t { kNone, kText, kNode } kind = kNone;
    std::string_view text;
    const Node* node = nullptr;
  };
  struct Piece {
    std::string_view view;
    std::string owned;
    const Node* node = nullptr;
  };

  template <class T>
  static Arg MakeArg(const T& v) {
    if constexpr (std::derived_from<T, Node>) {
      return Arg{Arg::kNode, {}, &v};
    } else if constexpr (std::is_pointer_v<T>) {
      using P = std::remove_cv_t<std::remove_pointer_t<T>>;
      if constexpr (std::derived_from<P, Node>) {
        return v ? Arg{Arg::kNode, {}, v} : Arg{};
      } else if constexpr (std::is_same_v<P, char>) {
        return v ? Arg{Arg::kText, std::string_view(v), nullptr} : Arg{};
      } else {
        return Arg{};
      }
    } else if constexpr (requires { v.get(); }) {
      return MakeArg(v.get());
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
      return Arg{Arg::kText, std::string_view(v), nullptr};
    } else {
      return Arg{};
    }
  }

  void printf(std::string_view format, std::span<const Arg> args);
  void expand(const Node& root);
  // Writes s now, or after the children already pending.
  void write(std::string_view s, bool stable);

  std::string out_;
  // While a node is being expanded: what it wrote after its first child.
  std::vector<Piece>* pending_ = nullptr;
};

// The function that writes an identifier: buffer, text, lowered text,
// escape flag.
using IDFormatter = void (*)(TrackedBuffer& buf, std::string_view original, std::string_view lowered,
                             bool escape);

// The standard identifier formatter: the text unchanged when it consists of
// letters, digits, '_', '@', '*', '?' and '.' and is no keyword (and escape
// is not set), otherwise in double quotes with inner double quotes doubled.
void FormatID(TrackedBuffer& buf, std::string_view original, std::string_view lowered, bool escape);

// Letters, '_' and '@' are kept, a digit unless it is the first byte, and any
// other character (one outside ASCII counting once) becomes '_'.
std::string CompliantName(std::string_view text);

enum class NodeKind : std::uint8_t {
  kProcess,
  kFuncExpr,
  kAndExpr,
  kOrExpr,
  kNotExpr,
  kParenExpr,
  kComparisonExpr,
  kIsExpr,
  kBinaryExpr,
  kSQLVal,
  kNullVal,
  kBoolVal,
  kValTuple,
  kValMap,
  kValMapIndex,
  kColIdent,
};

class Expr;
class PlainMap;

// Deletes a tree without recursing into it.
struct NodeDeleter {
  void operator()(Expr* e) const noexcept;
};

template <class T>
using NodePtr = std::unique_ptr<T, NodeDeleter>;
using ExprPtr = NodePtr<Expr>;

template <class T, class... Args>
NodePtr<T> MakeNode(Args&&... args) {
  return NodePtr<T>(new T(std::forward<Args>(args)...));
}

// Every node of an expression or statement.
class Expr : public Node {
 public:
  NodeKind kind() const { return kind_; }
  // 1 for a leaf, otherwise one more than the deepest child at construction.
  int depth() const { return depth_; }

  template <class T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
  template <class T>
  T* As() {
    return kind_ == T::kKind ? static_cast<T*>(this) : nullptr;
  }

  // Appends the direct children in source order.
  virtual void Children(std::vector<const Expr*>& out) const;

 protected:
  explicit Expr(NodeKind kind, int depth = 1) : kind_(kind), depth_(depth) {}
  Expr(const Expr&) = default;
  Expr& operator=(const Expr&) = default;

  static int DepthOver(std::initializer_list<const Expr*> children);

 private:
  friend struct NodeDeleter;
  // Moves the children onto out (releasing them), so that deleting this node
  // deletes nothing else.
  virtual void ReleaseChildren(std::vector<Expr*>& out);

  NodeKind kind_;
  int depth_;
};

using Statement = Expr;

// An identifier: a function name or the name of a named argument.
class ColIdent final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kColIdent;

  ColIdent() : ColIdent(std::string()) {}
  explicit ColIdent(std::string text, IDFormatter formatter = &FormatID)
      : Expr(kKind), val_(std::move(text)), formatter_(formatter) {}
  ColIdent(std::string text, std::string lowered, bool escape, IDFormatter formatter)
      : Expr(kKind), val_(std::move(text)), lowered_(std::move(lowered)), escape_(escape), formatter_(formatter) {}

  // The text as written.
  const std::string& String() const { return val_; }
  bool IsEmpty() const { return val_.empty(); }
  // The cached lower-case form, else the text in lower case.
  std::string Lowered() const;
  // Case-insensitive comparisons.
  bool Equal(const ColIdent& other) const { return Lowered() == other.Lowered(); }
  bool EqualString(std::string_view text) const;
  std::string CompliantName() const { return ast::CompliantName(val_); }
  std::string MarshalJSON() const;
  // A malformed document leaves the identifier unchanged.
  base::Status UnmarshalJSON(std::string_view json);

 private:
  void FormatNode(TrackedBuffer& buf) const override;

  std::string val_;
  std::string lowered_;
  bool escape_ = false;
  IDFormatter formatter_ = nullptr;
};

// A qualifier of a function name; the parser leaves it empty.
class TableIdent final : public Node {
 public:
  TableIdent() = default;
  explicit TableIdent(std::string text, IDFormatter formatter = &FormatID)
      : v_(std::move(text)), formatter_(formatter) {}

  const std::string& String() const { return v_; }
  bool IsEmpty() const { return v_.empty(); }
  std::string Lowered() const;
  bool Equal(const TableIdent& other) const { return Lowered() == other.Lowered(); }
  bool EqualString(std::string_view text) const;
  std::string CompliantName() const { return ast::CompliantName(v_); }
  std::string MarshalJSON() const;
  base::Status UnmarshalJSON(std::string_view json);

 private:
  void FormatNode(TrackedBuffer& buf) const override;

  std::string v_;
  IDFormatter formatter_ = nullptr;
};

// A row limit; nothing in the language builds one.
class Limit final : public Node {
 public:
  Limit(std::string offset, std::string rowcount) : offset(std::move(offset)), rowcount(std::move(rowcount)) {}
  std::string offset;
  std::string rowcount;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
};

class FuncExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kFuncExpr;
  FuncExpr(ColIdent name, std::vector<ExprPtr> exprs);

  TableIdent qualifier;
  ColIdent name;
  bool distinct = false;
  // The rewrite step may replace arguments in place.
  std::vector<ExprPtr> exprs;

  void Children(std::vector<const Expr*>& out) const override;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
  void ReleaseChildren(std::vector<Expr*>& out) override;
};

// A statement: one call.
class Process final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kProcess;
  explicit Process(NodePtr<FuncExpr> func_expr);

  NodePtr<FuncExpr> func_expr;
  std::optional<Limit> limit;

  void Children(std::vector<const Expr*>& out) const override;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
  void ReleaseChildren(std::vector<Expr*>& out) override;
};

// Shared shape of AndExpr, OrExpr.
template <NodeKind K>
class LogicPairExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = K;
  LogicPairExpr(ExprPtr left, ExprPtr right)
      : Expr(K, DepthOver({left.get(), right.get()})), left(std::move(left)), right(std::move(right)) {}

  ExprPtr left;
  ExprPtr right;

  void Children(std::vector<const Expr*>& out) const override {
    out.push_back(left.get());
    out.push_back(right.get());
  }

 private:
  void FormatNode(TrackedBuffer& buf) const override {
    buf.Myprintf(K == NodeKind::kAndExpr ? "%v and %v" : "%v or %v", left, right);
  }
  void ReleaseChildren(std::vector<Expr*>& out) override {
    out.push_back(left.release());
    out.push_back(right.release());
  }
};
using AndExpr = LogicPairExpr<NodeKind::kAndExpr>;
using OrExpr = LogicPairExpr<NodeKind::kOrExpr>;

// Shared shape of NotExpr, ParenExpr.
template <NodeKind K>
class WrapExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = K;
  explicit WrapExpr(ExprPtr expr) : Expr(K, DepthOver({expr.get()})), expr(std::move(expr)) {}

  ExprPtr expr;

  void Children(std::vector<const Expr*>& out) const override { out.push_back(expr.get()); }

 private:
  void FormatNode(TrackedBuffer& buf) const override {
    buf.Myprintf(K == NodeKind::kNotExpr ? "not %v" : "(%v)", expr);
  }
  void ReleaseChildren(std::vector<Expr*>& out) override { out.push_back(expr.release()); }
};
using NotExpr = WrapExpr<NodeKind::kNotExpr>;
using ParenExpr = WrapExpr<NodeKind::kParenExpr>;

// A comparison, or with the operator "=" a named argument (left: the
// ColIdent of its name).
class ComparisonExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kComparisonExpr;
  ComparisonExpr(std::string op, ExprPtr left, ExprPtr right);

  std::string op;
  ExprPtr left;
  ExprPtr right;
  ExprPtr escape;  // never set by the parser

  void Children(std::vector<const Expr*>& out) const override;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
  void ReleaseChildren(std::vector<Expr*>& out) override;
};

// "x is null", "x is not true", ...
class IsExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kIsExpr;
  IsExpr(std::string op, ExprPtr expr) : Expr(kKind, DepthOver({expr.get()})), op(std::move(op)), expr(std::move(expr)) {}

  std::string op;  // "is null", "is not null", "is true", ...
  ExprPtr expr;

  void Children(std::vector<const Expr*>& out) const override;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
  void ReleaseChildren(std::vector<Expr*>& out) override;
};

class BinaryExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kBinaryExpr;
  BinaryExpr(std::string op, ExprPtr left, ExprPtr right)
      : Expr(kKind, DepthOver({left.get(), right.get()})),
        op(std::move(op)),
        left(std::move(left)),
        right(std::move(right)) {}

  std::string op;  // "+", "-", "*", "/", "%"
  ExprPtr left;
  ExprPtr right;
  bool is_paren = false;

  void Children(std::vector<const Expr*>& out) const override;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
  void ReleaseChildren(std::vector<Expr*>& out) override;
};

enum class ValType : std::uint8_t { kStrVal = 0, kIntVal = 1, kFloatVal = 2, kHexNum = 3, kHexVal = 4, kValArg = 5, kBitVal = 6 };

// A literal: quoted text (without its quotes, backslash sequences as
// written) or a number's text (with "-" in front when negative).
class SQLVal final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kSQLVal;
  SQLVal(ValType type, std::string val) : Expr(kKind), type(type), val(std::move(val)) {}

  ValType type;
  std::string val;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
};

class NullVal final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kNullVal;
  NullVal() : Expr(kKind) {}

 private:
  void FormatNode(TrackedBuffer& buf) const override;
};

class BoolVal final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kBoolVal;
  explicit BoolVal(bool value) : Expr(kKind), value(value) {}

  bool value;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
};

// A list literal.
class ValTuple final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kValTuple;
  explicit ValTuple(std::vector<ExprPtr> items);

  std::vector<ExprPtr> items;

  void Children(std::vector<const Expr*>& out) const override;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
  void ReleaseChildren(std::vector<Expr*>& out) override;
};

// A map literal; its entries in source order, equal keys included.
class ValMap final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kValMap;
  using Entry = std::pair<ExprPtr, ExprPtr>;
  explicit ValMap(std::vector<Entry> entries);

  std::vector<Entry> entries;
  // The map's value, built once by the check when no entry depends on the
  // event; evaluation then shares it instead of building it anew.
  std::shared_ptr<const PlainMap> frozen;

  void Children(std::vector<const Expr*>& out) const override;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
  void ReleaseChildren(std::vector<Expr*>& out) override;
};

// A map literal replaced by the ID of its registered map.
class ValMapIndex final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::kValMapIndex;
  explicit ValMapIndex(std::string id) : Expr(kKind), id(std::move(id)) {}

  std::string id;

 private:
  void FormatNode(TrackedBuffer& buf) const override;
};

// "<nil>" for no node, otherwise the node's text.
std::string PrintAstNode(const Node* node);
inline std::string PrintAstNode(const Node& node) { return PrintAstNode(&node); }

}  // namespace dsl::ast
