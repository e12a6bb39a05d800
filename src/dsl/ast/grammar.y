/* The pipeline language: one function call per statement.
 *
 * Turned into LALR(1) tables by bison at build time. The parser is pure and
 * keeps its stacks on the caller's stack, so parses run on many threads at
 * once. Default reductions stay on and LAC off: `open` is then reduced as
 * soon as its '(' is shifted, before the next token is read, which is where
 * the nesting count (and the position of its error) belongs.
 */

%require "3.8"
%define api.pure full
%define api.prefix {dslyy}
%define api.token.prefix {DSL_TOK_}
%define parse.error simple
%define lr.default-reduction most
%define parse.lac none
%expect 0
%param {dsl::ast::Tokenizer* tok}

%code requires {
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dsl/ast/ast.h"
#include "dsl/ast/parser.h"
#include "dsl/ast/tokenizer.h"
}

%code {
using namespace dsl::ast;

namespace {

int dslyylex(DSLYYSTYPE* lval, Tokenizer* tok) { return tok->Lex(&lval->text); }

void dslyyerror(Tokenizer* tok, const char* message) { tok->Error(message); }

std::string text(const TokenText& t) { return std::string(t.view()); }

// A minus sign goes in front of the number's text, a plus sign is dropped.
std::string negated(const TokenText& t) { return "-" + text(t); }

ExprPtr own(Expr* e) { return ExprPtr(e); }

// Most calls take a few arguments: one allocation for them.
template <class T>
std::vector<T>* newList() {
  auto* list = new std::vector<T>();
  list->reserve(4);
  return list;
}

std::vector<ExprPtr> take(std::vector<ExprPtr>* list) {
  if (!list) return {};
  std::vector<ExprPtr> out = std::move(*list);
  delete list;
  return out;
}

// Frees a node built past the depth limit; the caller aborts the parse.
bool tooDeep(Expr* node, Tokenizer* tok) {
  if (node->depth() <= kMaxNodeDepth) return false;
  NodeDeleter{}(node);
  tok->Error("max nesting level reached");
  return true;
}

}  // namespace

#define DSL_NODE(target, make)          \
  do {                                  \
    auto* node_ = (make);               \
    if (tooDeep(node_, tok)) YYABORT;   \
    (target) = node_;                   \
  } while (0)
}

%union {
  dsl::ast::TokenText text;
  dsl::ast::Expr* expr;
  dsl::ast::FuncExpr* call;
  dsl::ast::Process* process;
  std::vector<dsl::ast::ExprPtr>* exprs;
  std::vector<dsl::ast::ValMap::Entry>* entries;
  const char* is_op;
}

%token <text> LEX_ERROR 57346
%token <text> INTEGRAL 57347
%token <text> FLOAT 57348
%token <text> TERM 57349
%token <text> TERMS 57350
%token <text> TERMS_L 57351
%token <text> TRUE 57352
%token <text> FALSE 57353
%token <text> NULL 57354
%token <text> OR 57355
%token <text> AND 57356
%token <text> NOT 57357
%token LE 57358
%token GE 57359
%token NE 57360
%token <text> IS 57361
%token EQ 57362

%left OR
%left AND
%right NOT
%left '<' '>' LE GE NE EQ IS
%left '+' '-'
%left '*' '/' '%'

%type <process> process
%type <call> call
%type <exprs> args args_opt
%type <expr> expr value number boolean string list map
%type <entries> entries
%type <is_op> is_operand

%destructor { dsl::ast::NodeDeleter{}($$); } <expr> <call> <process>
%destructor { delete $$; } <exprs> <entries>

%start statement

%%

statement:
  process { tok->parse_tree.reset($1); }
;

process:
  call { DSL_NODE($$, new Process(NodePtr<FuncExpr>($1))); }
;

call:
  TERM open args_opt close { DSL_NODE($$, new FuncExpr(ColIdent(text($1)), take($3))); }
;

args_opt:
  %empty { $$ = nullptr; }
| args   { $$ = $1; }
;

args:
  expr          { $$ = newList<ExprPtr>(); $$->emplace_back($1); }
| args ',' expr { $$ = $1; $$->emplace_back($3); }
;

expr:
  value                { $$ = $1; }
| TERM '=' value       { DSL_NODE($$, new ComparisonExpr("=", own(new ColIdent(text($1))), own($3))); }
| TERM '=' call        { DSL_NODE($$, new ComparisonExpr("=", own(new ColIdent(text($1))), own($3))); }
| expr AND expr        { DSL_NODE($$, new AndExpr(own($1), own($3))); }
| expr OR expr         { DSL_NODE($$, new OrExpr(own($1), own($3))); }
| NOT expr             { DSL_NODE($$, new NotExpr(own($2))); }
| expr IS is_operand   { DSL_NODE($$, new IsExpr($3, own($1))); }
| open expr close      { DSL_NODE($$, new ParenExpr(own($2))); }
| expr '+' expr        { DSL_NODE($$, new BinaryExpr("+", own($1), own($3))); }
| expr '-' expr        { DSL_NODE($$, new BinaryExpr("-", own($1), own($3))); }
| expr '*' expr        { DSL_NODE($$, new BinaryExpr("*", own($1), own($3))); }
| expr '/' expr        { DSL_NODE($$, new BinaryExpr("/", own($1), own($3))); }
| expr '%' expr        { DSL_NODE($$, new BinaryExpr("%", own($1), own($3))); }
| expr '>' expr        { DSL_NODE($$, new ComparisonExpr(">", own($1), own($3))); }
| expr '<' expr        { DSL_NODE($$, new ComparisonExpr("<", own($1), own($3))); }
| expr EQ expr         { DSL_NODE($$, new ComparisonExpr("==", own($1), own($3))); }
| expr LE expr         { DSL_NODE($$, new ComparisonExpr("<=", own($1), own($3))); }
| expr GE expr         { DSL_NODE($$, new ComparisonExpr(">=", own($1), own($3))); }
| expr NE expr         { DSL_NODE($$, new ComparisonExpr("!=", own($1), own($3))); }
| call                 { $$ = $1; }
;

value:
  number  { $$ = $1; }
| boolean { $$ = $1; }
| string  { $$ = $1; }
| list    { $$ = $1; }
| map     { $$ = $1; }
| NULL    { $$ = new NullVal(); }
;

string:
  TERMS   { $$ = new SQLVal(ValType::kStrVal, text($1)); }
| TERMS_L { $$ = new SQLVal(ValType::kStrVal, text($1)); }
;

is_operand:
  NULL      { $$ = "is null"; }
| NOT NULL  { $$ = "is not null"; }
| TRUE      { $$ = "is true"; }
| NOT TRUE  { $$ = "is not true"; }
| FALSE     { $$ = "is false"; }
| NOT FALSE { $$ = "is not false"; }
;

boolean:
  TRUE  { $$ = new BoolVal(true); }
| FALSE { $$ = new BoolVal(false); }
;

number:
  INTEGRAL     { $$ = new SQLVal(ValType::kIntVal, text($1)); }
| FLOAT        { $$ = new SQLVal(ValType::kFloatVal, text($1)); }
| '+' INTEGRAL { $$ = new SQLVal(ValType::kIntVal, text($2)); }
| '-' INTEGRAL { $$ = new SQLVal(ValType::kIntVal, negated($2)); }
| '+' FLOAT    { $$ = new SQLVal(ValType::kFloatVal, text($2)); }
| '-' FLOAT    { $$ = new SQLVal(ValType::kFloatVal, negated($2)); }
;

list:
  open_bracket args ']' { tok->bracket_depth--; DSL_NODE($$, new ValTuple(take($2))); }
;

map:
  open_brace entries '}' {
    tok->bracket_depth--;
    std::vector<ValMap::Entry> entries = std::move(*$2);
    delete $2;
    DSL_NODE($$, new ValMap(std::move(entries)));
  }
;

entries:
  expr ':' expr             { $$ = newList<ValMap::Entry>(); $$->emplace_back(own($1), own($3)); }
| entries ',' expr ':' expr { $$ = $1; $$->emplace_back(own($3), own($5)); }
;

/* Counted when read, so that deep lists and maps stop here rather than at
 * the end of bison's stack. */
open_bracket:
  '[' { if (++tok->bracket_depth > kMaxNodeDepth) { tok->Error("max nesting level reached"); YYABORT; } }
;

open_brace:
  '{' { if (++tok->bracket_depth > kMaxNodeDepth) { tok->Error("max nesting level reached"); YYABORT; } }
;

open:
  '(' { if (++tok->nesting >= Tokenizer::kMaxParenNesting) { tok->Error("max nesting level reached"); YYABORT; } }
;

close:
  ')' { tok->nesting--; }
;

%%

namespace {

constexpr bool sameNumbers(std::initializer_list<std::pair<int, int>> pairs) {
  for (const auto& [a, b] : pairs) {
    if (a != b) return false;
  }
  return true;
}

static_assert(sameNumbers({{DSL_TOK_LEX_ERROR, kLexError}, {DSL_TOK_INTEGRAL, kIntegral}, {DSL_TOK_FLOAT, kFloat},
                           {DSL_TOK_TERM, kTerm}, {DSL_TOK_TERMS, kTerms}, {DSL_TOK_TERMS_L, kTermsL},
                           {DSL_TOK_TRUE, kTrue}, {DSL_TOK_FALSE, kFalse}, {DSL_TOK_NULL, kNull}, {DSL_TOK_OR, kOr},
                           {DSL_TOK_AND, kAnd}, {DSL_TOK_NOT, kNot}, {DSL_TOK_LE, kLE}, {DSL_TOK_GE, kGE},
                           {DSL_TOK_NE, kNE}, {DSL_TOK_IS, kIs}, {DSL_TOK_EQ, kEQ}}),
              "the grammar's token numbers are the tokenizer's");

}  // namespace
