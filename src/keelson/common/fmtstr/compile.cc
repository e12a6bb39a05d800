/*
 * Turns a template into evaluators and runs them. Compile lexes the text, Parse sorts the tokens
 * into literal and variable elements with the help of parseVariable, and the caller's
 * VariableCompiler gives each variable an evaluator, while literals get a StringEvaler. The first
 * error at any of these stages ends compilation and is returned. Evaluation walks the finished
 * list in template order, appending to one string.
 */
#include "keelson/common/fmtstr/compile.h"

#include "base/format.h"

namespace keelson::common::fmtstr {

const base::Error& ErrNestedVar() {
  static const base::Error e("format string variables can not be nested");
  return e;
}
const base::Error& ErrUnexpectedOperator() {
  static const base::Error e("unexpected formatter operator");
  return e;
}
const base::Error& ErrMissingClose() {
  static const base::Error e("missing closing '}'");
  return e;
}
const base::Error& ErrEmptyFormat() {
  static const base::Error e("empty format expansion");
  return e;
}
const base::Error& ErrParamsOpsMismatch() {
  static const base::Error e("more parameters then ops parsed");
  return e;
}

namespace {

class StringEvaler final : public FormatEvaler {
 public:
  explicit StringEvaler(std::string s) : s_(std::move(s)) {}
  base::Status Eval(const EvalContext&, std::string& out) const override {
    out += s_;
    return {};
  }

 private:
  std::string s_;
};

// Reads one expansion after its open token; tokens are consumed from *pos.
base::Result<VariableElement> parseVariable(std::span<const Token> tokens, std::size_t& pos) {
  // Texts and operators must alternate, starting with a text, so between tokens ops is as long as
  // texts or one shorter. "[f]:a:b" ends with texts "[f]", "a", "b" and two ops.
  std::vector<std::string> texts;
  std::vector<std::string> ops;
  while (pos < tokens.size()) {
    const Token& t = tokens[pos++];
    switch (t.typ) {
      case tokString:
        // Equal sizes mean a text is due, either at the start or right after an operator.
        if (texts.size() != ops.size()) {
          return base::Unexpected(base::Errorf("Unexpected string token %v, expected operator", t.val));
        }
        texts.push_back(t.val);
        break;
      case tokOperator:
        if (texts.empty()) return base::Unexpected(ErrUnexpectedOperator());
        ops.push_back(t.val);
        // With "[f]::x" the second colon makes two operators against one text.
        if (ops.size() > texts.size()) {
          return base::Unexpected(base::Errorf("Consecutive operator tokens '%v'", t.val));
        }
        break;
      case tokOpen:
        return base::Unexpected(ErrNestedVar());
      case tokClose: {
        if (texts.empty()) return base::Unexpected(ErrEmptyFormat());
        if (ops.size() + 1 < texts.size()) return base::Unexpected(ErrParamsOpsMismatch());
        VariableElement v{texts[0], {}};
        // Operator i takes text i + 1; a trailing one, as in "[f]:", has no such text and gets an
        // empty param.
        for (std::size_t i = 0; i < ops.size(); ++i) {
          v.ops.push_back({ops[i], i + 1 < texts.size() ? texts[i + 1] : std::string()});
        }
        return v;
      }
      case tokErr:
        return base::Unexpected(base::Error(t.val));
      default:
        return base::Unexpected(
            base::Errorf("Unexpected token '%v' (%v)", t.val, static_cast<unsigned>(t.typ)));
    }
  }
  // Tokens ran out before a close token, as with "%{[x]".
  return base::Unexpected(ErrMissingClose());
}

}  // namespace

base::Result<std::vector<FormatElement>> Parse(std::span<const Token> tokens) {
  std::vector<FormatElement> out;
  std::size_t pos = 0;
  while (pos < tokens.size()) {
    const Token& t = tokens[pos++];
    switch (t.typ) {
      case tokString:
        out.emplace_back(StringElement{t.val});
        break;
      case tokOpen: {
        // parseVariable advances pos past the close token, so this loop resumes with the first
        // token after the expansion.
        auto v = parseVariable(tokens, pos);
        if (!v) return base::Unexpected(std::move(v.error()));
        out.emplace_back(std::move(*v));
        break;
      }
      case tokErr:
        return base::Unexpected(base::Error(t.val));
      default:
        return base::Unexpected(
            base::Errorf("Token '%v'(%v) not allowed", t.val, static_cast<unsigned>(t.typ)));
    }
  }
  return out;
}

base::Status StringFormatter::Eval(const EvalContext& ctx, std::string& out) const {
  if (is_const_) {
    out += text_;
    return {};
  }
  for (const auto& e : evalers_) {
    if (auto st = e->Eval(ctx, out); !st) return st;
  }
  return {};
}

base::Result<std::string> StringFormatter::Run(const EvalContext& ctx) const {
  if (is_const_) return text_;
  std::string out;
  // On failure the partial text in out is dropped here, unlike in Eval, where the caller keeps it.
  if (auto st = Eval(ctx, out); !st) return base::Unexpected(std::move(st.error()));
  return out;
}

base::Result<StringFormatter> Compile(std::string_view text, const VariableCompiler& compile) {
  const std::vector<Token> tokens = Lex(text);
  auto elements = Parse(tokens);
  if (!elements) return base::Unexpected(std::move(elements.error()));

  // Literal runs are collected and merged before they become evaluators.
  using Piece = std::variant<std::string, std::shared_ptr<const FormatEvaler>>;
  std::vector<Piece> pieces;
  for (FormatElement& el : *elements) {
    if (auto* s = std::get_if<StringElement>(&el)) {
      if (!pieces.empty() && std::holds_alternative<std::string>(pieces.back())) {
        std::get<std::string>(pieces.back()) += s->s;
      } else {
        pieces.emplace_back(std::move(s->s));
      }
      continue;
    }
    const auto& v = std::get<VariableElement>(el);
    // The field and ops are views into elements, which dies when Compile returns, so a compiler
    // must copy whatever its evaluator keeps.
    auto evaler = compile(v.field, v.ops);
    if (!evaler) return base::Unexpected(std::move(evaler.error()));
    pieces.emplace_back(std::move(*evaler));
  }

  StringFormatter f;
  // No pieces come from an empty template; it falls through to a formatter without evaluators,
  // which appends nothing.
  if (pieces.size() == 1 && std::holds_alternative<std::string>(pieces[0])) {
    f.is_const_ = true;
    f.text_ = std::move(std::get<std::string>(pieces[0]));
    f.literal_size_ = f.text_.size();
    return f;
  }
  for (Piece& p : pieces) {
    if (auto* s = std::get_if<std::string>(&p)) {
      // The size has to be read before the text is moved out on the next line.
      f.literal_size_ += s->size();
      f.evalers_.push_back(std::make_shared<StringEvaler>(std::move(*s)));
    } else {
      f.evalers_.push_back(std::move(std::get<std::shared_ptr<const FormatEvaler>>(p)));
    }
  }
  return f;
}

}  // namespace keelson::common::fmtstr
