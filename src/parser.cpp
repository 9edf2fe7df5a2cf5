/*
 * Turns a token vector into statement and expression trees by recursive descent, looking at the
 * current token and at times the one after it. Parser::parse runs a Grammar, whose top loop calls
 * declaration; from there control passes to the statement rules and on to the expression rules,
 * ordered from loosest to tightest binding. The rules share the cursor current_, which only moves
 * forward, and the recursion counter depth_. Token text is moved into the tree as it is read, so a
 * token vector can be parsed only once. Failures travel up as Result values through ORX_PARSE and
 * ORX_TRY.
 */
#include "parser.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <string_view>
#include <utility>

// Evaluates a Result-returning expression; on failure returns its error from
// the enclosing function, otherwise moves the value into `var`.
#define ORX_PARSE(var, expr)                                  \
  auto var##_result_ = (expr);                                \
  if (!var##_result_.ok()) return var##_result_.take_error(); \
  auto var = std::move(var##_result_).value()

namespace {

using K = TokenKind;

// Moves a node to the heap so that a parent node can own it; an Expr cannot contain another Expr
// by value.
ExprBox box(Expr expr) {
  return std::make_unique<Expr>(std::move(expr));
}

// A string literal's lexeme with its enclosing quotes removed (expressions
// and patterns): only when it starts and ends with a quote and has two bytes.
std::string strip_quotes(std::string lexeme) {
  // The size test comes first because front() and back() need a non-empty string, and because in a
  // lone quote both would be the same byte. Only one pair goes: ""a"" becomes "a".
  if (lexeme.size() >= 2 && lexeme.front() == '"' && lexeme.back() == '"') {
    lexeme.pop_back();
    lexeme.erase(0, 1);
  }
  return lexeme;
}

// Permit resources and chamber paths drop every leading and trailing quote.
std::string strip_all_quotes(std::string_view lexeme) {
  size_t begin = lexeme.find_first_not_of('"');
  // Empty text or text made only of quotes ends here; substr would throw if given npos as its
  // start.
  if (begin == std::string_view::npos) return {};
  size_t end = lexeme.find_last_not_of('"');
  // Both ends are inclusive, hence the + 1: for ""ab" begin is 2 and end is 3, so two bytes are
  // kept. Quotes inside the text stay.
  return std::string(lexeme.substr(begin, end - begin + 1));
}

// True when the name starts with an upper-case letter (A-Z, or any
// character with the Unicode Uppercase property).
bool starts_upper(std::string_view name) {
  // U8_NEXT reads a byte before it checks anything, so it must not be given an empty name.
  if (name.empty()) return false;
  int32_t offset = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), offset, static_cast<int32_t>(name.size()),
          c);
  // U8_NEXT leaves a negative value in c for malformed UTF-8, which therefore counts as not
  // upper-case.
  return c >= 0 && u_isUUppercase(c);
}

[[gnu::cold]] Error nesting_error() {
  return fail(fmt::format(
      "Nesting too deep: more than {} levels of parentheses, brackets, braces, blocks or prefix "
      "operators.",
      kMaxNestingDepth));
}

[[gnu::cold]] Error syntax_depth_error() {
  return fail(
      fmt::format("Statement nested too deeply: more than {} levels of operators, calls or blocks.",
                  kMaxSyntaxDepth));
}

// The grammar over one token vector. `current_` is the index of the next
// unread token; past the end the current token is absent.
class Grammar {
 public:
  // Keeps a reference, so the vector must outlive the Grammar, and its token texts are moved out
  // during the parse.
  explicit Grammar(std::vector<Token>& tokens) : tokens_(tokens) {}

  Result<Program> parse();

 private:
  // Counts one level of recursion for as long as it lives.
  class Nesting {
   public:
    // The destructor undoes the increment on every way out of a rule, early error returns
    // included, so depth_ counts just the rules still open.
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    // Tested after the increment: level 256 is still accepted and level 257 is refused.
    bool too_deep() const { return depth_ > kMaxNestingDepth; }

   private:
    int& depth_;
  };

  // ---- token operations ----
  const Token* peek() const { return current_ < tokens_.size() ? &tokens_[current_] : nullptr; }
  // False past the end, so callers can test for a kind without first asking whether a token is
  // left.
  bool check(K kind) const { return current_ < tokens_.size() && tokens_[current_].kind == kind; }
  bool check_next(K kind) const {
    return current_ + 1 < tokens_.size() && tokens_[current_ + 1].kind == kind;
  }
  // The end of input counts as a block end so that body loops stop there; the consume of "}" after
  // the loop then reports the missing brace.
  bool at_block_end() const { return current_ >= tokens_.size() || check(K::RBrace); }
  void advance() {
    if (current_ < tokens_.size()) ++current_;
  }
  // Consumes the current token and takes its payload text.
  std::string take_text() { return std::move(tokens_[current_++].text); }
  // Tests the current token against several kinds and consumes at most one token; on a mismatch
  // the cursor stays put.
  template <class... Kinds>
  bool match_token(Kinds... kinds) {
    if ((check(kinds) || ...)) {
      ++current_;
      return true;
    }
    return false;
  }
  Status consume(K kind, const char* message);
  Result<std::string> consume_identifier(const char* message);
  Result<std::string> consume_path();
  // "Some(<printed token>)" for the current token, "None" at the end.
  std::string printed_current() const;
  // `format` needs one {} placeholder, which receives the current token, so call this before
  // consuming the offending token.
  Error unexpected(const char* format) const;

  // ---- declarations and statements ----
  Result<Statement> declaration();
  Result<Statement> chamber();
  Result<Statement> system();
  Result<Statement> capsule();
  Result<Statement> function();
  Result<Statement> parse_statement();
  Result<Statement> finish_if();
  Result<Statement> explore();
  Result<Statement> match_statement();
  Result<Statement> spawn();
  Result<StatementList> block();
  Result<Pattern> parse_pattern();
  Result<std::vector<std::string>> parameters();

  // ---- expressions ----
  Result<Expr> assignment();
  Result<Expr> logic_and();
  Result<Expr> logic_not();
  Result<Expr> comparison();
  Result<Expr> term();
  Result<Expr> factor();
  Result<Expr> unary();
  Result<Expr> call();
  Result<Expr> primary();
  Result<Expr> super_call();
  Result<Expr> lambda();
  Result<Expr> list();
  Result<Expr> dict();
  Result<Expr> parse_capsule_constructor(std::string class_name);
  Result<std::vector<Expr>> arguments();

  std::vector<Token>& tokens_;
  // Moves forward only. Rules decide by looking ahead and do not back up, which is what allows
  // take_text to empty a token.
  size_t current_ = 0;
  // Number of Nesting objects alive, shared by the block, else-if, assignment and prefix operator
  // rules.
  int depth_ = 0;
};

// ---- token operations ----

Status Grammar::consume(K kind, const char* message) {
  if (!check(kind)) return fail(message);
  ++current_;
  return ok_status();
}

Result<std::string> Grammar::consume_identifier(const char* message) {
  if (!check(K::Identifier)) return fail(message);
  // take_text does no bounds check of its own; the kind check above guarantees that a token is
  // there.
  return take_text();
}

// Joins the names with dots again, so the tokens a . b . c give the single string "a.b.c".
Result<std::string> Grammar::consume_path() {
  ORX_PARSE(path, consume_identifier("Expected identifier."));
  while (match_token(K::Dot)) {
    ORX_PARSE(name, consume_identifier("Expected identifier after '.'."));
    path += '.';
    path += name;
  }
  return path;
}

std::string Grammar::printed_current() const {
  const Token* token = peek();
  return token ? "Some(" + token_to_string(*token) + ")" : "None";
}

Error Grammar::unexpected(const char* format) const {
  // fmt::runtime is needed because the format arrives as a parameter and cannot be checked at
  // compile time.
  return fail(fmt::format(fmt::runtime(format), printed_current()));
}

// ---- program level ----

Result<Program> Grammar::parse() {
  Program program;
  // declaration dereferences peek() without a test, so this condition is what guarantees it a
  // token.
  while (peek()) {
    ORX_PARSE(statement, declaration());
    // Long operator chains do not raise depth_, so the finished tree is measured as well before it
    // joins the program.
    if (syntax_depth(statement) > kMaxSyntaxDepth) return syntax_depth_error();
    program.statements.push_back(std::move(statement));
  }
  return program;
}

// The forms chosen here exist at the top level only: block calls parse_statement directly, so a
// chamber, dock, system, capsule or named function inside a block is a parse error.
Result<Statement> Grammar::declaration() {
  switch (peek()->kind) {
    case K::Chamber:
      return chamber();
    case K::Dock: {
      advance();
      ORX_PARSE(path, consume_path());
      return Statement{Statement::Dock{std::move(path)}};
    }
    case K::System:
      return system();
    case K::Capsule:
      return capsule();
    case K::Fn:
      // "fn" followed by a name declares a function; "fn" followed by anything else, as in fn(x) {
      // }, is a closure that starts an expression statement.
      if (check_next(K::Identifier)) return function();
      return parse_statement();
    default:
      return parse_statement();
  }
}

// Accepts a quoted path or a dotted name: chamber "a/b" and chamber a.b both store the path a/b.
Result<Statement> Grammar::chamber() {
  advance();
  std::string path;
  if (check(K::StringLiteral)) {
    path = strip_all_quotes(take_text());
  } else if (check(K::Identifier)) {
    path = take_text();
    while (match_token(K::Dot)) {
      ORX_PARSE(name, consume_identifier("Expected identifier after '.' in chamber path."));
      // Dots become slashes here, unlike in consume_path, which keeps them for dock and permit
      // paths.
      path += '/';
      path += name;
    }
  } else {
    return fail("Expected module path after 'chamber'.");
  }
  if (match_token(K::As)) {
    // The alias is read and dropped: functions are called by plain or
    // module-qualified name.
    ORX_PARSE(alias, consume_identifier("Expected alias name after 'as'."));
    (void)alias;
  }
  return Statement{Statement::Chamber{std::move(path)}};
}

// The body may mix permits, one or more launch blocks and named functions in any order; entries
// are kept in source order.
Result<Statement> Grammar::system() {
  advance();
  ORX_PARSE(name, consume_identifier("Expected system name."));
  ORX_TRY(consume(K::LBrace, "Expected '{' before system body."));
  std::vector<SystemBody> body;
  while (!at_block_end()) {
    if (match_token(K::Permit)) {
      ORX_PARSE(path, consume_path());
      ORX_TRY(consume(K::LParen, "Expected '(' after permit path."));
      // Checked by hand rather than with consume, because the token's text is still needed and
      // consume would skip past it.
      if (!check(K::StringLiteral)) return fail("Permit requires a string resource.");
      std::string resource = strip_all_quotes(take_text());
      ORX_TRY(consume(K::RParen, "Expected ')' after permit resource."));
      body.push_back(SystemBody{SystemBody::Permit{std::move(path), std::move(resource)}});
    } else if (match_token(K::Launch)) {
      ORX_TRY(consume(K::LParen, "Expected '(' after 'launch'."));
      ORX_TRY(consume(K::RParen, "Expected ')' after launch parameters."));
      ORX_PARSE(statements, block());
      // launch is a keyword token, so its name is supplied here. It takes no parameters, and the
      // final true tells it apart from the ordinary functions below, which pass false.
      body.push_back(SystemBody{SystemBody::Function{"launch", {}, std::move(statements), true}});
    } else if (check(K::Identifier) && check_next(K::LParen)) {
      std::string fn_name = take_text();
      // Skips the "(" that check_next has already seen; parameters expects to start behind it.
      advance();
      ORX_PARSE(params, parameters());
      ORX_TRY(consume(K::RParen, "Expected ')'."));
      ORX_PARSE(statements, block());
      body.push_back(SystemBody{SystemBody::Function{std::move(fn_name), std::move(params),
                                                     std::move(statements), false}});
    } else {
      return unexpected("Unexpected token in system body: {}");
    }
  }
  ORX_TRY(consume(K::RBrace, "Expected '}' after system body."));
  return Statement{Statement::System{std::move(name), std::move(body)}};
}

// Fields and methods go into separate lists, so their order relative to each other is not kept.
// Without "extends" the parent stays unset.
Result<Statement> Grammar::capsule() {
  advance();
  Statement::Capsule capsule;
  ORX_PARSE(name, consume_identifier("Expected capsule name."));
  capsule.name = std::move(name);
  if (match_token(K::Extends)) {
    ORX_PARSE(parent, consume_identifier("Expected parent capsule name after 'extends'."));
    capsule.parent = std::move(parent);
  }
  ORX_TRY(consume(K::LBrace, "Expected '{' after capsule declaration."));
  while (!at_block_end()) {
    // Must be tested before the field case, which accepts any identifier: only the "(" after the
    // name marks a method.
    if (check(K::Identifier) && check_next(K::LParen)) {
      CapsuleMethod method;
      method.name = take_text();
      advance();
      ORX_PARSE(params, parameters());
      ORX_TRY(consume(K::RParen, "Expected ')' after method parameters."));
      ORX_PARSE(body, block());
      method.params = std::move(params);
      method.body = std::move(body);
      capsule.methods.push_back(std::move(method));
    } else if (check(K::Identifier)) {
      capsule.fields.push_back(take_text());
      // The comma is optional, so "x y" and "x, y" both declare two fields.
      match_token(K::Comma);
    } else {
      return unexpected("Unexpected token in capsule body: {}");
    }
  }
  ORX_TRY(consume(K::RBrace, "Expected '}' after capsule body."));
  return Statement{std::move(capsule)};
}

Result<Statement> Grammar::function() {
  advance();
  // No check is needed here: declaration calls this rule only when an identifier follows "fn".
  std::string name = take_text();
  ORX_TRY(consume(K::LParen, "Expected '(' after function name."));
  ORX_PARSE(params, parameters());
  ORX_TRY(consume(K::RParen, "Expected ')' after parameters."));
  ORX_PARSE(body, block());
  return Statement{Statement::Function{std::move(name), std::move(params), std::move(body)}};
}

// Identifiers separated by ",", unless the list is empty (current ")").
// The caller consumes the ")" with its own message.
Result<std::vector<std::string>> Grammar::parameters() {
  std::vector<std::string> params;
  if (check(K::RParen)) return params;
  do {
    ORX_PARSE(param, consume_identifier("Expected parameter name."));
    // Names keep their written order, duplicates included. A comma must be followed by another
    // name, so (a,) fails.
    params.push_back(std::move(param));
  } while (match_token(K::Comma));
  return params;
}

// ---- statements ----

Result<Statement> Grammar::parse_statement() {
  const Token* token = peek();
  // Comment stands in for an absent token because no case below names it; the default branch then
  // lets primary report "Unexpected token: None".
  K kind = token ? token->kind : K::Comment;
  switch (kind) {
    case K::Jettison:
    case K::Return: {
      advance();
      std::optional<Expr> value;
      // Without separators, whatever follows is read as the value unless it is "}" or the end of
      // input. A bare return followed by an if statement therefore fails, since "if" cannot start
      // an expression.
      if (!at_block_end()) {
        ORX_PARSE(expr, assignment());
        value.emplace(std::move(expr));
      }
      if (kind == K::Jettison) return Statement{Statement::Jettison{std::move(value)}};
      return Statement{Statement::Return{std::move(value)}};
    }
    case K::If:
      advance();
      return finish_if();
    case K::Orbit: {
      advance();
      ORX_PARSE(condition, assignment());
      ORX_PARSE(body, block());
      return Statement{Statement::Orbit{std::move(condition), std::move(body)}};
    }
    case K::For: {
      advance();
      ORX_PARSE(variable, consume_identifier("Expected loop variable after 'for'."));
      ORX_TRY(consume(K::In, "Expected 'in' after for-loop variable."));
      ORX_PARSE(iterable, assignment());
      ORX_PARSE(body, block());
      return Statement{Statement::For{std::move(variable), std::move(iterable), std::move(body)}};
    }
    case K::Explore:
      return explore();
    case K::Match:
      return match_statement();
    case K::Spawn:
      return spawn();
    case K::Send: {
      advance();
      ORX_PARSE(message, assignment());
      ORX_TRY(consume(K::To, "Expected 'to' after send message."));
      ORX_PARSE(target, assignment());
      // The source order is message, then target, but the node takes the target first.
      return Statement{Statement::Send{std::move(target), std::move(message)}};
    }
    case K::Clip:
      advance();
      return Statement{Statement::Clip{}};
    default: {
      ORX_PARSE(expr, assignment());
      return Statement{Statement::Expression{std::move(expr)}};
    }
  }
}

// After "if": condition, block, and an optional "else" with a block or a
// further "if" (stored as an else-branch holding that one If).
Result<Statement> Grammar::finish_if() {
  Nesting nesting(depth_);
  // Outer links stay open while inner ones are parsed. In a top-level if / else if / else if, the
  // third link sits at level 3 and its condition and block at level 4.
  if (nesting.too_deep()) return nesting_error();
  ORX_PARSE(condition, assignment());
  ORX_PARSE(then_branch, block());
  std::optional<StatementList> else_branch;
  if (match_token(K::Else)) {
    if (match_token(K::If)) {
      ORX_PARSE(nested, finish_if());
      else_branch.emplace();
      else_branch->push_back(std::move(nested));
    } else {
      ORX_PARSE(statements, block());
      else_branch = std::move(statements);
    }
  }
  return Statement{
      Statement::If{std::move(condition), std::move(then_branch), std::move(else_branch)}};
}

// Both blocks and the error name are required; there is no form without a handler.
Result<Statement> Grammar::explore() {
  advance();
  ORX_PARSE(body, block());
  ORX_TRY(consume(K::Divert, "Expected 'divert' after explore block."));
  ORX_TRY(consume(K::LParen, "Expected '(' after 'divert'."));
  ORX_PARSE(error_name, consume_identifier("Expected error binding name."));
  ORX_TRY(consume(K::RParen, "Expected ')' after divert binding."));
  ORX_PARSE(handler, block());
  return Statement{Statement::Explore{std::move(body), std::move(error_name), std::move(handler)}};
}

Result<Statement> Grammar::match_statement() {
  advance();
  ORX_PARSE(subject, assignment());
  ORX_TRY(consume(K::LBrace, "Expected '{' after match subject."));
  std::vector<MatchArm> arms;
  while (!at_block_end()) {
    ORX_PARSE(pattern, parse_pattern());
    ORX_TRY(consume(K::FatArrow, "Expected '=>' after match pattern."));
    ORX_PARSE(body, block());
    arms.push_back(MatchArm{std::move(pattern), std::move(body)});
    // A comma after an arm is optional, also after the last one. A match without arms is accepted
    // and gives an empty list.
    match_token(K::Comma);
  }
  ORX_TRY(consume(K::RBrace, "Expected '}' after match arms."));
  return Statement{Statement::Match{std::move(subject), std::move(arms)}};
}

// The target is a single name rather than an expression, so spawn a.b() fails at the dot, where
// "(" is expected.
Result<Statement> Grammar::spawn() {
  advance();
  ORX_PARSE(function, consume_identifier("Expected function name after 'spawn'."));
  ORX_TRY(consume(K::LParen, "Expected '(' after spawn function name."));
  ORX_PARSE(args, arguments());
  ORX_TRY(consume(K::RParen, "Expected ')' after spawn arguments."));
  return Statement{Statement::Spawn{std::move(function), std::move(args)}};
}

Result<StatementList> Grammar::block() {
  Nesting nesting(depth_);
  // Tested before "{" is consumed, so nesting beyond the limit is reported even if the brace is
  // absent.
  if (nesting.too_deep()) return nesting_error();
  ORX_TRY(consume(K::LBrace, "Expected '{'."));
  StatementList statements;
  while (!at_block_end()) {
    // Only statements are read here, not declarations. An empty { } is valid and yields an empty
    // list.
    ORX_PARSE(statement, parse_statement());
    statements.push_back(std::move(statement));
  }
  ORX_TRY(consume(K::RBrace, "Expected '}'."));
  return statements;
}

Result<Pattern> Grammar::parse_pattern() {
  const Token* token = peek();
  if (token) {
    switch (token->kind) {
      case K::StringLiteral:
        return Pattern{Pattern::StringLit{strip_quotes(take_text())}};
      case K::Number:
        advance();
        // `token` is still valid after advance, which changes only the index and leaves the vector
        // alone.
        return Pattern{Pattern::Number{token->number}};
      case K::Vacuum:
        advance();
        return Pattern{Pattern::Vacuum{}};
      case K::Identifier: {
        std::string name = take_text();
        // The spelling decides the pattern: _ is the wildcard, Ship names a capsule and ship binds
        // the value. The underscore must be tested before the binding case, which would otherwise
        // accept it.
        if (name == "_") return Pattern{Pattern::Wildcard{}};
        if (starts_upper(name)) return Pattern{Pattern::Capsule{std::move(name)}};
        return Pattern{Pattern::Binding{std::move(name)}};
      }
      default:
        break;
    }
  }
  // True, false and a leading minus also end up here, since they are not accepted as patterns.
  return unexpected("Expected pattern, got {}");
}

// ---- expressions ----

Result<Expr> Grammar::assignment() {
  // Parentheses, arguments, indexes, list elements and dictionary entries all come back through
  // this rule, so this one counter bounds their nesting.
  Nesting nesting(depth_);
  if (nesting.too_deep()) return nesting_error();
  ORX_PARSE(expr, logic_and());
  while (match_token(K::Or, K::OrOr)) {
    ORX_PARSE(right, logic_and());
    // Folds to the left: a or b or c becomes (a or b) or c. The old expr is moved into the new
    // node before the result is assigned back.
    expr = Expr::Logical{box(std::move(expr)), LogicalOp::Or, box(std::move(right))};
  }
  // The target is first parsed as an ordinary expression and is known to be a target only once "="
  // follows.
  if (!match_token(K::Assign)) return expr;
  // Recursion groups to the right, so a = b = 1 assigns b = 1 first and its result to a. The value
  // is parsed before the target is judged, so an error inside it is reported first.
  ORX_PARSE(value, assignment());
  switch (expr.kind()) {
    case ExprKind::Variable:
      return Expr{Expr::Assign{std::move(expr.as<Expr::Variable>().name), box(std::move(value))}};
    case ExprKind::Get: {
      auto& get = expr.as<Expr::Get>();
      // Turns the read p.x into a write by moving its parts into a Set node; the Index case does
      // the same for a[i].
      return Expr{Expr::Set{std::move(get.object), std::move(get.name), box(std::move(value))}};
    }
    case ExprKind::Index: {
      auto& index = expr.as<Expr::Index>();
      return Expr{
          Expr::IndexSet{std::move(index.object), std::move(index.index), box(std::move(value))}};
    }
    default:
      // Reached for targets such as a + b = 1 or f() = 1.
      return fail("Invalid assignment target.");
  }
}

// Binds tighter than "or" because assignment takes its operands from here: a or b and c becomes a
// or (b and c).
Result<Expr> Grammar::logic_and() {
  ORX_PARSE(expr, logic_not());
  while (match_token(K::And, K::AndAnd)) {
    ORX_PARSE(right, logic_not());
    expr = Expr::Logical{box(std::move(expr)), LogicalOp::And, box(std::move(right))};
  }
  return expr;
}

// Prefix "not" / "!" binds more loosely than "==" and "!=".
Result<Expr> Grammar::logic_not() {
  if (match_token(K::Not, K::Bang)) {
    Nesting nesting(depth_);
    if (nesting.too_deep()) return nesting_error();
    // The operand includes any "==" that follows, so not a == b means not (a == b), and not not a
    // nests two nodes.
    ORX_PARSE(operand, logic_not());
    return Expr{Expr::Unary{UnaryOp::Not, box(std::move(operand))}};
  }
  ORX_PARSE(expr, comparison());
  while (check(K::Equals) || check(K::NotEqual)) {
    BinaryOp op = check(K::Equals) ? BinaryOp::Equal : BinaryOp::NotEqual;
    advance();
    // The right side starts at comparison, which does not accept a prefix "not": a == not b is an
    // error, while a == (not b) works.
    ORX_PARSE(right, comparison());
    expr = Expr::Binary{box(std::move(expr)), op, box(std::move(right))};
  }
  return expr;
}

// Chains fold to the left and have no range meaning: 1 < 2 < 3 compares the result of 1 < 2 with
// 3.
Result<Expr> Grammar::comparison() {
  ORX_PARSE(expr, term());
  for (;;) {
    BinaryOp op;
    if (check(K::Greater)) {
      op = BinaryOp::Greater;
    } else if (check(K::Less)) {
      op = BinaryOp::Less;
    } else if (check(K::GreaterEqual)) {
      op = BinaryOp::GreaterEqual;
    } else if (check(K::LessEqual)) {
      op = BinaryOp::LessEqual;
    } else {
      // The first token that is not a comparison operator ends the rule and is left for the
      // caller.
      return expr;
    }
    advance();
    ORX_PARSE(right, term());
    expr = Expr::Binary{box(std::move(expr)), op, box(std::move(right))};
  }
}

// Left folding matters for "-": 10 - 4 - 3 is (10 - 4) - 3 = 3, while grouping to the right would
// give 9. Operands come from factor, so 2 + 3 * 4 multiplies first.
Result<Expr> Grammar::term() {
  ORX_PARSE(expr, factor());
  // With no statement separators, a "-" after a complete expression is read as subtraction even
  // when it was meant to begin a new statement.
  while (check(K::Plus) || check(K::Minus)) {
    BinaryOp op = check(K::Plus) ? BinaryOp::Add : BinaryOp::Subtract;
    advance();
    ORX_PARSE(right, factor());
    expr = Expr::Binary{box(std::move(expr)), op, box(std::move(right))};
  }
  return expr;
}

Result<Expr> Grammar::factor() {
  ORX_PARSE(expr, unary());
  for (;;) {
    BinaryOp op;
    if (check(K::Star)) {
      op = BinaryOp::Multiply;
    } else if (check(K::Slash)) {
      op = BinaryOp::Divide;
    } else if (check(K::Percent)) {
      op = BinaryOp::Modulo;
    } else {
      return expr;
    }
    advance();
    // The right operand may carry its own prefix, so a * -b needs no parentheses.
    ORX_PARSE(right, unary());
    expr = Expr::Binary{box(std::move(expr)), op, box(std::move(right))};
  }
}

Result<Expr> Grammar::unary() {
  if (check(K::Ref) || check(K::Minus)) {
    // Must be read before advance, after which the operator is no longer the current token.
    bool is_ref = check(K::Ref);
    advance();
    Nesting nesting(depth_);
    if (nesting.too_deep()) return nesting_error();
    // Calls, property reads and indexes bind tighter than the prefix, so -a.b negates a.b; -2 * 3
    // multiplies the negated 2, because factor calls this rule for its operands.
    ORX_PARSE(operand, unary());
    if (is_ref) return Expr{Expr::Ref{box(std::move(operand))}};
    return Expr{Expr::Unary{UnaryOp::Negate, box(std::move(operand))}};
  }
  return call();
}

// Each postfix wraps what has been read so far: a.b(1)[0] becomes an Index of a Call of a Get. A
// "(" or "[" that follows a complete expression continues it, even if it was meant to open the
// next statement.
Result<Expr> Grammar::call() {
  ORX_PARSE(expr, primary());
  for (;;) {
    if (match_token(K::LParen)) {
      ORX_PARSE(args, arguments());
      ORX_TRY(consume(K::RParen, "Expected ')' after arguments."));
      expr = Expr::Call{box(std::move(expr)), std::move(args)};
    } else if (match_token(K::Dot)) {
      // Only an Identifier token is accepted, so a keyword cannot serve as a property name after
      // the dot.
      ORX_PARSE(name, consume_identifier("Expected property name after '.'."));
      expr = Expr::Get{box(std::move(expr)), std::move(name)};
    } else if (match_token(K::LBracket)) {
      ORX_PARSE(index, assignment());
      ORX_TRY(consume(K::RBracket, "Expected ']'."));
      expr = Expr::Index{box(std::move(expr)), box(std::move(index))};
    } else {
      return expr;
    }
  }
}

// Expressions separated by ",", unless the list is empty (current ")").
// No trailing comma: after a "," an expression must follow.
Result<std::vector<Expr>> Grammar::arguments() {
  std::vector<Expr> args;
  if (check(K::RParen)) return args;
  do {
    // Arguments are full expressions: f(x = 1) passes the result of an assignment and does not
    // name a parameter.
    ORX_PARSE(arg, assignment());
    args.push_back(std::move(arg));
  } while (match_token(K::Comma));
  return args;
}

Result<Expr> Grammar::primary() {
  const Token* token = peek();
  if (!token) return unexpected("Unexpected token: {}");
  switch (token->kind) {
    case K::StringLiteral:
      return Expr{Expr::StringLit{strip_quotes(take_text())}};
    case K::Number:
      advance();
      return Expr{Expr::Number{token->number}};
    case K::Transmit:
      advance();
      // The keyword becomes an ordinary variable reference, so transmit(x) is parsed by the normal
      // call rule.
      return Expr{Expr::Variable{"transmit"}};
    case K::Vacuum:
      advance();
      return Expr{Expr::Literal{LiteralValue::Vacuum}};
    case K::True:
      advance();
      return Expr{Expr::Literal{LiteralValue::True}};
    case K::False:
      advance();
      return Expr{Expr::Literal{LiteralValue::False}};
    case K::SelfKw:
      advance();
      return Expr{Expr::SelfRef{}};
    case K::SuperKw:
      return super_call();
    case K::Fn:
      return lambda();
    case K::Receive:
      advance();
      return Expr{Expr::Receive{}};
    case K::Identifier: {
      std::string name = take_text();
      // The "{" after a lower-case name is left alone, so if ready { } finds its block. An
      // upper-case name takes the "{" as a constructor even in a condition or match subject;
      // writing (Ready) keeps it a variable.
      if (check(K::LBrace) && starts_upper(name)) {
        return parse_capsule_constructor(std::move(name));
      }
      return Expr{Expr::Variable{std::move(name)}};
    }
    case K::LParen: {
      advance();
      ORX_PARSE(inner, assignment());
      ORX_TRY(consume(K::RParen, "Expected ')'."));
      // No node records the parentheses, so (a) = 1 is accepted just like a = 1.
      return inner;
    }
    case K::LBracket:
      return list();
    case K::LBrace:
      // This also holds at the start of a statement: "{" there opens a dictionary, as there is no
      // bare block statement.
      return dict();
    default:
      return unexpected("Unexpected token: {}");
  }
}

// Only the call form exists, so super.x without parentheses is an error. The result is a primary,
// so call may add further postfixes, as in super.m().x.
Result<Expr> Grammar::super_call() {
  advance();
  ORX_TRY(consume(K::Dot, "Expected '.' after 'super'."));
  ORX_PARSE(method, consume_identifier("Expected method name after 'super.'."));
  ORX_TRY(consume(K::LParen, "Expected '(' for super method call."));
  ORX_PARSE(args, arguments());
  ORX_TRY(consume(K::RParen, "Expected ')' after super arguments."));
  return Expr{Expr::SuperCall{std::move(method), std::move(args)}};
}

// The body goes through block and so counts towards the nesting limit. As a primary, the closure
// can be called on the spot: fn(x) { }(1).
Result<Expr> Grammar::lambda() {
  advance();
  ORX_TRY(consume(K::LParen, "Expected '(' after 'fn'."));
  ORX_PARSE(params, parameters());
  ORX_TRY(consume(K::RParen, "Expected ')' after closure parameters."));
  ORX_PARSE(body, block());
  return Expr{Expr::Lambda{std::move(params), std::move(body)}};
}

Result<Expr> Grammar::list() {
  advance();
  std::vector<Expr> elements;
  // An empty [ ] is accepted, but a trailing comma is not: in [1,] the "]" reaches primary, which
  // rejects it.
  if (!check(K::RBracket)) {
    do {
      ORX_PARSE(element, assignment());
      elements.push_back(std::move(element));
    } while (match_token(K::Comma));
  }
  ORX_TRY(consume(K::RBracket, "Expected ']'."));
  return Expr{Expr::List{std::move(elements)}};
}

Result<Expr> Grammar::dict() {
  advance();
  std::vector<DictEntry> entries;
  if (!check(K::RBrace)) {
    do {
      // Keys are full expressions, so the a in {a: 1} is a variable reference, not the text "a".
      ORX_PARSE(key, assignment());
      ORX_TRY(consume(K::Colon, "Expected ':' after dictionary key."));
      ORX_PARSE(value, assignment());
      // Entries keep their source order, and repeated keys are not merged here.
      entries.push_back(DictEntry{std::move(key), std::move(value)});
    } while (match_token(K::Comma));
  }
  ORX_TRY(consume(K::RBrace, "Expected '}' after dictionary entries."));
  return Expr{Expr::Dict{std::move(entries)}};
}

// After an upper-case-initial name with "{" current: name ":" value pairs,
// commas optional, trailing comma accepted.
Result<Expr> Grammar::parse_capsule_constructor(std::string class_name) {
  // Skips the "{" that primary has already checked.
  advance();
  std::vector<FieldInit> fields;
  while (!at_block_end()) {
    // Unlike a dictionary key, a field name must be a plain identifier and is stored as text.
    ORX_PARSE(name, consume_identifier("Expected field name."));
    ORX_TRY(consume(K::Colon, "Expected ':' after field name."));
    ORX_PARSE(value, assignment());
    fields.push_back(FieldInit{std::move(name), std::move(value)});
    // Ship{x: 1 y: 2} and Ship{x: 1, y: 2,} give the same two fields, and Ship{} gives none.
    match_token(K::Comma);
  }
  ORX_TRY(consume(K::RBrace, "Expected '}' after capsule fields."));
  return Expr{Expr::New{std::move(class_name), std::move(fields)}};
}

}  // namespace

Result<Program> Parser::parse() {
  // The temporary Grammar works on tokens_ in place; the returned Program owns the moved texts and
  // does not refer back to it.
  return Grammar(tokens_).parse();
}
