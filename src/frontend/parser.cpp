/*
 * Turns a token vector into a Program by recursive descent, with each rule reading from current_
 * and leaving it after the construct it parsed. Control runs from declarations through statements
 * and blocks into expressions, which descend from the loosest operator level to the tightest and
 * come back through blocks when a lambda appears. Identifier and string text is moved out of the
 * tokens on the way, so a token vector serves for one parse. The first error ends the parse, and
 * current_ then tells how far it got. Recursion is limited by depth_ while parsing, and the
 * finished tree of each top-level statement is checked separately.
 */
#include "parser.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

using K = TokenKind;

ExprBox box(Expr expr) {
  // A node owns its operands through these boxes; the expression is moved into the new allocation,
  // not copied.
  return std::make_unique<Expr>(std::move(expr));
}

// A string literal's lexeme with its enclosing quotes removed (expressions
// and patterns): only when it starts and ends with a quote and has two bytes.
std::string strip_quotes(std::string lexeme) {
  // The size test matters for a lexeme of one quote, which is both the first and the last byte.
  if (lexeme.size() >= 2 && lexeme.front() == '"' && lexeme.back() == '"') {
    lexeme.pop_back();
    lexeme.erase(0, 1);
  }
  return lexeme;
}

// Permit resources and chamber paths drop every leading and trailing quote.
std::string strip_all_quotes(std::string_view lexeme) {
  size_t begin = lexeme.find_first_not_of('"');
  // A lexeme of quotes alone, such as an empty string literal, has no other byte to find and gives
  // an empty result.
  if (begin == std::string_view::npos) return {};
  size_t end = lexeme.find_last_not_of('"');
  return std::string(lexeme.substr(begin, end - begin + 1));
}

// True when the name starts with an upper-case letter (A-Z, or any
// character with the Unicode Uppercase property).
bool starts_upper(std::string_view name) {
  if (name.empty()) return false;
  int32_t offset = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), offset, static_cast<int32_t>(name.size()),
          c);
  // U8_NEXT stores a negative value for ill-formed UTF-8, which counts as not upper case. Only the
  // first code point of the name is read.
  return c >= 0 && u_isUUppercase(c);
}

// This limit is about the parser's own recursion, tracked by depth_ and tested before a level goes
// any deeper.
[[gnu::cold]] Error nesting_error() {
  return fail(fmt::format(
      "Nesting too deep: more than {} levels of parentheses, brackets, braces, blocks or prefix "
      "operators.",
      kMaxNestingDepth));
}

// This limit is about the finished tree. A long chain such as a + b + c is folded in a loop and
// costs no recursion, yet every operator puts the tree one level deeper, so the recursion limit
// alone would not catch it.
[[gnu::cold]] Error syntax_depth_error() {
  return fail(
      fmt::format("Statement nested too deeply: more than {} levels of operators, calls or blocks.",
                  kMaxSyntaxDepth));
}

// Every rule is kept out of line: the rules recurse through each other, and
// a rule inlined into its caller would add its locals to every level of the
// recursion. The recursive path (expression rules, block, statements) keeps
// its frames small: pass-through levels hold one Result and nothing else,
// and operator folds happen in separate functions.
#define ORX_RULE [[gnu::noinline]]

// The grammar over one token vector. `current_` is the index of the next
// unread token; past the end the current token is absent.
class Grammar {
 public:
  // Both arguments are borrowed for the lifetime of the object. The tokens are taken by mutable
  // reference because their text is moved out, and starts may be null when no statement positions
  // are wanted.
  Grammar(std::vector<Token>& tokens, std::vector<StatementStart>* starts)
      : tokens_(tokens), starts_(starts) {}

  Result<Program> parse();
  size_t position() const { return current_; }

 private:
  using ExprRule = Result<Expr> (Grammar::*)();
  using OperatorOf = bool (*)(K, BinaryOp&);

  // Counts one level of recursion for as long as it lives.
  class Nesting {
   public:
    // The level is counted before it is tested, so exactly kMaxNestingDepth levels pass and the
    // next one fails. The destructor gives the level back on every return path, early error
    // returns included.
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    bool too_deep() const { return depth_ > kMaxNestingDepth; }

   private:
    int& depth_;
  };

  // ---- token operations ----
  const Token* peek() const { return current_ < tokens_.size() ? &tokens_[current_] : nullptr; }
  // False past the end, so a rule can test for a token without asking first whether one is left.
  bool check(K kind) const { return current_ < tokens_.size() && tokens_[current_].kind == kind; }
  bool check_next(K kind) const {
    return current_ + 1 < tokens_.size() && tokens_[current_ + 1].kind == kind;
  }
  // The end of input counts as a block end too. Loops over a body therefore stop when "}" is
  // missing, and the consume that follows them reports it.
  bool at_block_end() const { return current_ >= tokens_.size() || check(K::RBrace); }
  void advance() {
    if (current_ < tokens_.size()) ++current_;
  }
  // Consumes the current token and takes its payload text.
  std::string take_text() { return std::move(tokens_[current_++].text); }
  template <class... Kinds>
  bool match_token(Kinds... kinds) {
    // The kinds are alternatives, tested in order up to the first hit, and at most one token is
    // consumed.
    if ((check(kinds) || ...)) {
      ++current_;
      return true;
    }
    return false;
  }
  Status consume(K kind, const char* message);
  Result<std::string> consume_identifier(const char* message);
  Result<std::string> consume_name_after_dot(const char* message);
  Result<std::string> consume_path();
  // "Some(<printed token>)" for the current token, "None" at the end.
  std::string printed_current() const;
  [[gnu::cold]] Error unexpected(const char* format) const;

  // ---- declarations ----
  ORX_RULE Result<Statement> declaration();
  ORX_RULE Result<Statement> chamber();
  ORX_RULE Result<Statement> system();
  ORX_RULE Result<Statement> capsule();
  ORX_RULE Result<Statement> function();
  ORX_RULE Result<std::vector<std::string>> parameters();

  // ---- statements ----
  ORX_RULE Result<Statement> parse_statement();
  ORX_RULE Result<Statement> exit_statement();
  ORX_RULE Result<Statement> finish_if();
  ORX_RULE Result<Statement> orbit();
  ORX_RULE Result<Statement> for_statement();
  ORX_RULE Result<Statement> explore();
  ORX_RULE Result<Statement> match_statement();
  ORX_RULE Result<Statement> spawn();
  ORX_RULE Result<Statement> send();
  ORX_RULE Result<Statement> clip();
  ORX_RULE Result<Statement> expression_statement();
  ORX_RULE Result<StatementList> block();
  ORX_RULE Result<Pattern> parse_pattern();

  // ---- expressions, loosest first ----
  ORX_RULE Result<Expr> assignment();
  ORX_RULE void fold_assignment(Result<Expr>& target);
  ORX_RULE Result<Expr> logic_and();
  ORX_RULE Result<Expr> logic_not();
  ORX_RULE Result<Expr> equality();
  ORX_RULE Result<Expr> comparison();
  ORX_RULE Result<Expr> term();
  ORX_RULE Result<Expr> factor();
  ORX_RULE Result<Expr> unary();
  ORX_RULE Result<Expr> prefix();
  ORX_RULE Result<Expr> call();
  ORX_RULE void postfix(Result<Expr>& expr);
  ORX_RULE void property(Result<Expr>& expr);
  ORX_RULE Result<Expr> primary();
  ORX_RULE Result<Expr> atom();
  ORX_RULE Result<Expr> identifier();
  ORX_RULE Result<Expr> group();
  ORX_RULE Result<Expr> list();
  ORX_RULE Result<Expr> dict();
  ORX_RULE Result<Expr> lambda();
  ORX_RULE Result<Expr> super_call();
  ORX_RULE Result<Expr> parse_capsule_constructor(std::string class_name);
  ORX_RULE Result<std::vector<Expr>> expression_list(K closer);
  ORX_RULE void fold_binary(Result<Expr>& expr, ExprRule operand, OperatorOf operator_of);
  ORX_RULE void fold_logical(Result<Expr>& expr, ExprRule operand, K word, K symbol, LogicalOp op);

  // Statements of a list together with their first tokens; the starts are
  // handed on once the list is complete and its elements no longer move.
  void note_starts(const StatementList& list, const std::vector<size_t>& first_tokens);

  std::vector<Token>& tokens_;
  // Null when the caller wants no statement positions; the first-token lists then stay empty.
  std::vector<StatementStart>* starts_;
  size_t current_ = 0;
  // Raised by block(), assignment() and prefix() together. Every cycle among the rules passes
  // through one of the three, which is what bounds the stack. In ((1)) the count reaches 3: one
  // assignment outside and one inside each pair of parentheses.
  int depth_ = 0;
};

void Grammar::note_starts(const StatementList& list, const std::vector<size_t>& first_tokens) {
  if (!starts_) return;
  // Stores the address of each element, so the list must not grow afterwards. The list is then
  // moved into its parent node, and the pointers rely on that move leaving the elements in place.
  // Inner blocks finish first, so their entries come before those of the enclosing list.
  for (size_t i = 0; i < list.size(); ++i) starts_->push_back({&list[i], first_tokens[i]});
}

// ---- token operations ----

Status Grammar::consume(K kind, const char* message) {
  // A mismatch leaves current_ on the token that did not fit, which lets position() point at it.
  if (!check(kind)) return fail(message);
  ++current_;
  return ok_status();
}

Result<std::string> Grammar::consume_identifier(const char* message) {
  if (!check(K::Identifier)) return fail(message);
  return take_text();
}

// After a ".", a keyword is a name spelled as the keyword: net.send,
// permit net.transmit(...).
Result<std::string> Grammar::consume_name_after_dot(const char* message) {
  // The identifier case comes first because only there does the token carry its own text. A
  // keyword token has an empty one, so its spelling is looked up by kind instead.
  if (check(K::Identifier)) return take_text();
  if (const Token* token = peek()) {
    if (const char* word = keyword_text(token->kind)) {
      advance();
      return std::string(word);
    }
  }
  return fail(message);
}

Result<std::string> Grammar::consume_path() {
  // The first part must be a plain identifier; keywords are accepted only after a dot. The tokens
  // net, ".", send give "net.send".
  ORX_TRY_LET(path, consume_identifier("Expected identifier."));
  while (match_token(K::Dot)) {
    ORX_TRY_LET(name, consume_name_after_dot("Expected identifier after '.'."));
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
  return fail(fmt::format(fmt::runtime(format), printed_current()));
}

// ---- program level ----

Result<Program> Grammar::parse() {
  Program program;
  std::vector<size_t> first_tokens;
  while (peek()) {
    // Taken before the rule runs, because the rule moves current_ past the statement.
    size_t first = current_;
    ORX_TRY_LET(statement, declaration());
    // Checked once for each top-level statement, which covers everything nested in it.
    if (syntax_depth(statement) > kMaxSyntaxDepth) return syntax_depth_error();
    program.statements.push_back(std::move(statement));
    if (starts_) first_tokens.push_back(first);
  }
  // Done after the loop, since a push_back may still move the elements whose addresses are
  // recorded.
  note_starts(program.statements, first_tokens);
  return program;
}

Result<Statement> Grammar::declaration() {
  // Needs a current token, which the loop in parse() guarantees. Chamber, dock, system, capsule
  // and named functions are recognised only here, while blocks go straight to parse_statement(),
  // so these forms exist only at the top level.
  switch (peek()->kind) {
    case K::Chamber:
      return chamber();
    case K::Dock: {
      advance();
      ORX_TRY_LET(path, consume_path());
      return Statement{Statement::Dock{std::move(path)}};
    }
    case K::System:
      return system();
    case K::Capsule:
      return capsule();
    case K::Fn:
      // One token of lookahead separates the two uses of "fn": a name makes it a declaration,
      // anything else starts an expression statement with a lambda.
      if (check_next(K::Identifier)) return function();
      return parse_statement();
    default:
      return parse_statement();
  }
}

Result<Statement> Grammar::chamber() {
  advance();
  std::string path;
  if (check(K::StringLiteral)) {
    path = strip_all_quotes(take_text());
  } else if (check(K::Identifier)) {
    path = take_text();
    while (match_token(K::Dot)) {
      ORX_TRY_LET(name, consume_name_after_dot("Expected identifier after '.' in chamber path."));
      // Dotted parts are joined with a slash, so chamber a.b and chamber "a/b" give the same path.
      path += '/';
      path += name;
    }
  } else {
    return fail("Expected module path after 'chamber'.");
  }
  if (match_token(K::As)) {
    // The alias is read and dropped: functions are called by plain or
    // module-qualified name.
    ORX_TRY_LET(alias, consume_identifier("Expected alias name after 'as'."));
    (void)alias;
  }
  return Statement{Statement::Chamber{std::move(path)}};
}

Result<Statement> Grammar::system() {
  advance();
  ORX_TRY_LET(name, consume_identifier("Expected system name."));
  ORX_TRY(consume(K::LBrace, "Expected '{' before system body."));
  std::vector<SystemBody> body;
  while (!at_block_end()) {
    // The three kinds of member can come in any order and number. An empty body is accepted as
    // well.
    if (match_token(K::Permit)) {
      ORX_TRY_LET(path, consume_path());
      ORX_TRY(consume(K::LParen, "Expected '(' after permit path."));
      if (!check(K::StringLiteral)) return fail("Permit requires a string resource.");
      std::string resource = strip_all_quotes(take_text());
      ORX_TRY(consume(K::RParen, "Expected ')' after permit resource."));
      body.push_back(SystemBody{SystemBody::Permit{std::move(path), std::move(resource)}});
    } else if (match_token(K::Launch)) {
      ORX_TRY(consume(K::LParen, "Expected '(' after 'launch'."));
      ORX_TRY(consume(K::RParen, "Expected ')' after launch parameters."));
      ORX_TRY_LET(statements, block());
      // Launch is stored as a function without parameters, marked by the final flag. Since
      // "launch" is a keyword, the identifier branch below cannot produce a function of that name.
      body.push_back(SystemBody{SystemBody::Function{"launch", {}, std::move(statements), true}});
    } else if (check(K::Identifier) && check_next(K::LParen)) {
      std::string fn_name = take_text();
      // Skips the "(" that the branch condition has already seen, so no consume with a message is
      // needed.
      advance();
      ORX_TRY_LET(params, parameters());
      ORX_TRY(consume(K::RParen, "Expected ')'."));
      ORX_TRY_LET(statements, block());
      body.push_back(SystemBody{SystemBody::Function{std::move(fn_name), std::move(params),
                                                     std::move(statements), false}});
    } else {
      return unexpected("Unexpected token in system body: {}");
    }
  }
  // The loop leaves either "}" or the end of input here, so this message means that the text ran
  // out.
  ORX_TRY(consume(K::RBrace, "Expected '}' after system body."));
  return Statement{Statement::System{std::move(name), std::move(body)}};
}

Result<Statement> Grammar::capsule() {
  advance();
  Statement::Capsule capsule;
  ORX_TRY_LET(name, consume_identifier("Expected capsule name."));
  capsule.name = std::move(name);
  // Without "extends" the parent stays as the default construction left it.
  if (match_token(K::Extends)) {
    ORX_TRY_LET(parent, consume_identifier("Expected parent capsule name after 'extends'."));
    capsule.parent = std::move(parent);
  }
  ORX_TRY(consume(K::LBrace, "Expected '{' after capsule declaration."));
  while (!at_block_end()) {
    // The lookahead for "(" tells a method from a field. It has to come before the plain
    // identifier branch, which would take the method's name as a field.
    if (check(K::Identifier) && check_next(K::LParen)) {
      CapsuleMethod method;
      method.name = take_text();
      advance();
      ORX_TRY_LET(params, parameters());
      ORX_TRY(consume(K::RParen, "Expected ')' after method parameters."));
      ORX_TRY_LET(body, block());
      method.params = std::move(params);
      method.body = std::move(body);
      capsule.methods.push_back(std::move(method));
    } else if (check(K::Identifier)) {
      capsule.fields.push_back(take_text());
      // The comma is optional, so "x, y" and "x y" both declare two fields, and a comma after the
      // last one is accepted.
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
  // The caller has checked that an identifier follows "fn", which take_text() relies on.
  std::string name = take_text();
  ORX_TRY(consume(K::LParen, "Expected '(' after function name."));
  ORX_TRY_LET(params, parameters());
  ORX_TRY(consume(K::RParen, "Expected ')' after parameters."));
  ORX_TRY_LET(body, block());
  return Statement{Statement::Function{std::move(name), std::move(params), std::move(body)}};
}

// Identifiers separated by ",", unless the list is empty (current ")").
// The caller consumes the ")" with its own message.
Result<std::vector<std::string>> Grammar::parameters() {
  std::vector<std::string> params;
  if (check(K::RParen)) return params;
  do {
    // Also runs after each comma, so a trailing comma fails on the missing name.
    ORX_TRY_LET(param, consume_identifier("Expected parameter name."));
    params.push_back(std::move(param));
  } while (match_token(K::Comma));
  return params;
}

// ---- statements ----

Result<Statement> Grammar::parse_statement() {
  const Token* token = peek();
  // Comment stands for "no token" here. The lexer emits no token of that kind, so the value falls
  // through to the default case.
  switch (token ? token->kind : K::Comment) {
    case K::Jettison:
    case K::Return:
      return exit_statement();
    case K::If:
      // Consumed here because finish_if() expects the "if" to be the token just before current_.
      advance();
      return finish_if();
    case K::Orbit:
      return orbit();
    case K::For:
      return for_statement();
    case K::Explore:
      return explore();
    case K::Match:
      return match_statement();
    case K::Spawn:
      return spawn();
    case K::Send:
      return send();
    case K::Clip:
      return clip();
    default:
      return expression_statement();
  }
}

// "jettison" or "return": no value when "}" or the end of input follows.
Result<Statement> Grammar::exit_statement() {
  bool is_return = tokens_[current_++].kind == K::Return;
  std::optional<Expr> value;
  // Newlines produce no tokens, so an expression on the following line is still read as the value.
  // Only "}" or the end of input leaves the value empty.
  if (!at_block_end()) {
    ORX_TRY_LET(expr, assignment());
    value.emplace(std::move(expr));
  }
  if (is_return) return Statement{Statement::Return{std::move(value)}};
  return Statement{Statement::Jettison{std::move(value)}};
}

// After "if": condition, block, and an optional "else" with a block or a
// further "if". An "else if" chain is read in a loop and then nested from
// its end, each else-branch holding the one If that follows.
Result<Statement> Grammar::finish_if() {
  // One "if" or "else if" of the chain. The links are kept flat, so a long chain does not deepen
  // the recursion.
  struct Link {
    Expr condition;
    StatementList then_branch;
    size_t if_token;  // the "if" just read
  };
  std::vector<Link> links;
  std::optional<StatementList> else_branch;
  do {
    // Holds on both ways into the loop body, since on entry and after an "else if" the last token
    // consumed is the "if".
    size_t if_token = current_ - 1;
    ORX_TRY_LET(condition, assignment());
    ORX_TRY_LET(then_branch, block());
    links.push_back(Link{std::move(condition), std::move(then_branch), if_token});
    // Without an "else" the chain ends and else_branch stays empty for its last link.
    if (!match_token(K::Else)) break;
    if (!match_token(K::If)) {
      ORX_TRY_LET(last, block());
      else_branch = std::move(last);
      break;
    }
  } while (true);
  // Works from the last link down to the second. With three links, the third takes the final else
  // and becomes the else-branch of the second, and that one becomes the else-branch of the first,
  // which is returned below. A single link skips the loop.
  for (size_t i = links.size(); i-- > 1;) {
    Statement nested = Statement::If{std::move(links[i].condition), std::move(links[i].then_branch),
                                     std::move(else_branch)};
    // The old value has just been moved into the nested If. This starts a fresh list, and also
    // fills the optional when the chain had no final else.
    else_branch.emplace();
    else_branch->push_back(std::move(nested));
    // A nested If is not read by block(), so its start has to be recorded here.
    note_starts(*else_branch, {links[i].if_token});
  }
  return Statement{Statement::If{std::move(links[0].condition), std::move(links[0].then_branch),
                                 std::move(else_branch)}};
}

Result<Statement> Grammar::orbit() {
  advance();
  ORX_TRY_LET(condition, assignment());
  ORX_TRY_LET(body, block());
  return Statement{Statement::Orbit{std::move(condition), std::move(body)}};
}

Result<Statement> Grammar::for_statement() {
  advance();
  ORX_TRY_LET(variable, consume_identifier("Expected loop variable after 'for'."));
  // "in" is a keyword and so cannot be taken for the loop variable or for part of an expression.
  ORX_TRY(consume(K::In, "Expected 'in' after for-loop variable."));
  ORX_TRY_LET(iterable, assignment());
  ORX_TRY_LET(body, block());
  return Statement{Statement::For{std::move(variable), std::move(iterable), std::move(body)}};
}

Result<Statement> Grammar::explore() {
  advance();
  ORX_TRY_LET(body, block());
  // The handler is mandatory, and so is the name that it binds the error to.
  ORX_TRY(consume(K::Divert, "Expected 'divert' after explore block."));
  ORX_TRY(consume(K::LParen, "Expected '(' after 'divert'."));
  ORX_TRY_LET(error_name, consume_identifier("Expected error binding name."));
  ORX_TRY(consume(K::RParen, "Expected ')' after divert binding."));
  ORX_TRY_LET(handler, block());
  return Statement{Statement::Explore{std::move(body), std::move(error_name), std::move(handler)}};
}

Result<Statement> Grammar::match_statement() {
  advance();
  ORX_TRY_LET(subject, assignment());
  ORX_TRY(consume(K::LBrace, "Expected '{' after match subject."));
  std::vector<MatchArm> arms;
  // An empty pair of braces is accepted and gives a match without arms.
  while (!at_block_end()) {
    ORX_TRY_LET(pattern, parse_pattern());
    ORX_TRY(consume(K::FatArrow, "Expected '=>' after match pattern."));
    ORX_TRY_LET(body, block());
    arms.push_back(MatchArm{std::move(pattern), std::move(body)});
    // The comma between arms is optional, and one after the last arm is accepted.
    match_token(K::Comma);
  }
  ORX_TRY(consume(K::RBrace, "Expected '}' after match arms."));
  return Statement{Statement::Match{std::move(subject), std::move(arms)}};
}

Result<Statement> Grammar::spawn() {
  advance();
  // A single identifier, so neither a dotted name nor any other expression can be spawned.
  ORX_TRY_LET(function, consume_identifier("Expected function name after 'spawn'."));
  ORX_TRY(consume(K::LParen, "Expected '(' after spawn function name."));
  ORX_TRY_LET(args, expression_list(K::RParen));
  ORX_TRY(consume(K::RParen, "Expected ')' after spawn arguments."));
  return Statement{Statement::Spawn{std::move(function), std::move(args)}};
}

// "send" message "to" target.
Result<Statement> Grammar::send() {
  advance();
  ORX_TRY_LET(message, assignment());
  // "to" is a keyword that no expression rule accepts, so the message expression stops in front of
  // it.
  ORX_TRY(consume(K::To, "Expected 'to' after send message."));
  ORX_TRY_LET(target, assignment());
  // The node takes the target first although the source gives the message first.
  return Statement{Statement::Send{std::move(target), std::move(message)}};
}

Result<Statement> Grammar::clip() {
  advance();
  return Statement{Statement::Clip{}};
}

Result<Statement> Grammar::expression_statement() {
  ORX_TRY_LET(expr, assignment());
  return Statement{Statement::Expression{std::move(expr)}};
}

Result<StatementList> Grammar::block() {
  Nesting nesting(depth_);
  // Tested before the "{" is consumed, so at the limit the depth error takes precedence over a
  // missing brace.
  if (nesting.too_deep()) return nesting_error();
  ORX_TRY(consume(K::LBrace, "Expected '{'."));
  StatementList statements;
  std::vector<size_t> first_tokens;
  while (!at_block_end()) {
    size_t first = current_;
    ORX_TRY_LET(statement, parse_statement());
    statements.push_back(std::move(statement));
    if (starts_) first_tokens.push_back(first);
  }
  ORX_TRY(consume(K::RBrace, "Expected '}'."));
  // Only now is the list complete, so the addresses of its elements can be recorded.
  note_starts(statements, first_tokens);
  return statements;
}

Result<Pattern> Grammar::parse_pattern() {
  const Token* token = peek();
  switch (token ? token->kind : K::Comment) {
    case K::StringLiteral:
      return Pattern{Pattern::StringLit{strip_quotes(take_text())}};
    case K::Number:
      advance();
      // The pointer is still valid after advance(), because parsing changes the index and never
      // resizes the vector. A pattern takes just the Number token, so a leading minus is rejected
      // as unexpected.
      return Pattern{Pattern::Number{token->number}};
    case K::Vacuum:
      advance();
      return Pattern{Pattern::Vacuum{}};
    case K::Identifier: {
      std::string name = take_text();
      // Only the exact name "_" is the wildcard; "_x" goes on to become a binding.
      if (name == "_") return Pattern{Pattern::Wildcard{}};
      // Case decides the meaning: Point tests for a capsule of that name, while point binds the
      // value.
      if (starts_upper(name)) return Pattern{Pattern::Capsule{std::move(name)}};
      return Pattern{Pattern::Binding{std::move(name)}};
    }
    default:
      return unexpected("Expected pattern, got {}");
  }
}

// ---- expressions ----
//
// Pass-through levels follow one shape: parse the tighter rule into the
// Result that is returned (no copy), then let a fold extend it in place
// when an operator of the level follows.

bool equality_operator(K kind, BinaryOp& op) {
  // Like its three siblings below, this writes op only when it returns true, and that is what
  // fold_binary depends on.
  switch (kind) {
    case K::Equals:
      op = BinaryOp::Equal;
      return true;
    case K::NotEqual:
      op = BinaryOp::NotEqual;
      return true;
    default:
      return false;
  }
}

bool comparison_operator(K kind, BinaryOp& op) {
  switch (kind) {
    case K::Greater:
      op = BinaryOp::Greater;
      return true;
    case K::Less:
      op = BinaryOp::Less;
      return true;
    case K::GreaterEqual:
      op = BinaryOp::GreaterEqual;
      return true;
    case K::LessEqual:
      op = BinaryOp::LessEqual;
      return true;
    default:
      return false;
  }
}

bool term_operator(K kind, BinaryOp& op) {
  switch (kind) {
    case K::Plus:
      op = BinaryOp::Add;
      return true;
    case K::Minus:
      op = BinaryOp::Subtract;
      return true;
    default:
      return false;
  }
}

bool factor_operator(K kind, BinaryOp& op) {
  switch (kind) {
    case K::Star:
      op = BinaryOp::Multiply;
      return true;
    case K::Slash:
      op = BinaryOp::Divide;
      return true;
    case K::Percent:
      op = BinaryOp::Modulo;
      return true;
    default:
      return false;
  }
}

// Folds `expr (op operand)*` to the left while the current token is one of
// the level's operators.
void Grammar::fold_binary(Result<Expr>& expr, ExprRule operand, OperatorOf operator_of) {
  // Left unset until operator_of accepts a kind. The loop condition writes it before the body
  // reads it.
  BinaryOp op;
  while (expr.ok() && current_ < tokens_.size() && operator_of(tokens_[current_].kind, op)) {
    ++current_;
    // The operand comes from the next tighter rule, so it stops at a further operator of this
    // level and the loop takes it. That makes 10 - 3 - 2 group as (10 - 3) - 2.
    Result<Expr> right = (this->*operand)();
    if (!right.ok()) {
      // The error replaces the left side already parsed, so the caller has a single Result to
      // return.
      expr = right.take_error();
      return;
    }
    // The old expression is moved into its box before the new node is assigned over it.
    expr = Expr{Expr::Binary{box(std::move(expr.value())), op, box(std::move(right.value()))}};
  }
}

void Grammar::fold_logical(Result<Expr>& expr, ExprRule operand, K word, K symbol, LogicalOp op) {
  // The word and the symbol give the same node, so "a or b || c" is one chain that groups to the
  // left.
  while (expr.ok() && match_token(word, symbol)) {
    Result<Expr> right = (this->*operand)();
    if (!right.ok()) {
      expr = right.take_error();
      return;
    }
    expr = Expr{Expr::Logical{box(std::move(expr.value())), op, box(std::move(right.value()))}};
  }
}

// "or" chains, then an optional "=" whose value groups to the right.
Result<Expr> Grammar::assignment() {
  Nesting nesting(depth_);
  // The depth error goes into the Result instead of being returned at once. Both folds below then
  // do nothing, because they require a valid expression.
  Result<Expr> expr = nesting.too_deep() ? Result<Expr>(nesting_error()) : logic_and();
  fold_logical(expr, &Grammar::logic_and, K::Or, K::OrOr, LogicalOp::Or);
  if (expr.ok() && check(K::Assign)) fold_assignment(expr);
  return expr;
}

// Replaces the target with Assign, Set or IndexSet once the value parsed.
void Grammar::fold_assignment(Result<Expr>& target) {
  advance();
  // Recursing into the same rule is what groups to the right: a = b = 3 assigns the result of b =
  // 3 to a. Each "=" also counts as one nesting level.
  Result<Expr> value = assignment();
  if (!value.ok()) {
    target = value.take_error();
    return;
  }
  Expr& left = target.value();
  // The target was parsed as an ordinary expression and gets its role only now, from its kind.
  // Parentheses leave no node, so (a) = 1 is accepted like a = 1.
  switch (left.kind()) {
    case ExprKind::Variable:
      target = Expr{
          Expr::Assign{std::move(left.as<Expr::Variable>().name), box(std::move(value.value()))}};
      return;
    case ExprKind::Get: {
      auto& get = left.as<Expr::Get>();
      // The parts of the old node are moved out before the new one replaces it. After this
      // assignment neither left nor get may be used. Object is already a box and is handed over as
      // it is.
      target = Expr{
          Expr::Set{std::move(get.object), std::move(get.name), box(std::move(value.value()))}};
      return;
    }
    case ExprKind::Index: {
      auto& index = left.as<Expr::Index>();
      target = Expr{Expr::IndexSet{std::move(index.object), std::move(index.index),
                                   box(std::move(value.value()))}};
      return;
    }
    default:
      // Reached after the value has parsed, so an error inside the value is reported in preference
      // to this one.
      target = fail("Invalid assignment target.");
      return;
  }
}

Result<Expr> Grammar::logic_and() {
  Result<Expr> expr = logic_not();
  // The operands are logic_not expressions, so "not a and b" means "(not a) and b".
  fold_logical(expr, &Grammar::logic_not, K::And, K::AndAnd, LogicalOp::And);
  return expr;
}

// Prefix "not" / "!" binds more loosely than "==" and "!=", so an equality
// operand cannot begin with "not".
Result<Expr> Grammar::logic_not() {
  // The operand takes in a whole equality, so "not a == b" negates the comparison, while "a == not
  // b" fails on the unexpected Not token.
  if (check(K::Not) || check(K::Bang)) return prefix();
  return equality();
}

Result<Expr> Grammar::equality() {
  Result<Expr> expr = comparison();
  fold_binary(expr, &Grammar::comparison, equality_operator);
  return expr;
}

Result<Expr> Grammar::comparison() {
  Result<Expr> expr = term();
  // Comparisons fold like any other operator: 1 < 2 < 3 becomes (1 < 2) < 3 and is not a range
  // test.
  fold_binary(expr, &Grammar::term, comparison_operator);
  return expr;
}

Result<Expr> Grammar::term() {
  Result<Expr> expr = factor();
  // Each operand is a complete factor, so in 1 + 2 * 3 the product is built first and becomes the
  // right side of the sum.
  fold_binary(expr, &Grammar::factor, term_operator);
  return expr;
}

Result<Expr> Grammar::factor() {
  Result<Expr> expr = unary();
  fold_binary(expr, &Grammar::unary, factor_operator);
  return expr;
}

Result<Expr> Grammar::unary() {
  // The minus applies to a whole postfix chain, so -x.y negates the property, but it binds more
  // tightly than "*".
  if (check(K::Ref) || check(K::Minus)) return prefix();
  return call();
}

// A prefix operator and its operand: "not"/"!" over logic_not, "ref" and
// "-" over unary.
Result<Expr> Grammar::prefix() {
  // Both callers have checked the token, so it is read without a range test. The kind is kept
  // because it selects the operand rule and later the node.
  K kind = tokens_[current_++].kind;
  bool is_not = kind == K::Not || kind == K::Bang;
  Nesting nesting(depth_);
  // Repeated prefixes such as "not not a" recurse through here without passing assignment(), so
  // this rule has to count its own level.
  Result<Expr> expr = nesting.too_deep() ? Result<Expr>(nesting_error())
                      : is_not           ? logic_not()
                                         : unary();
  if (expr.ok()) {
    // The operand leaves expr before expr is overwritten with the node that owns it.
    ExprBox operand = box(std::move(expr.value()));
    if (kind == K::Ref) {
      expr = Expr{Expr::Ref{std::move(operand)}};
    } else {
      expr = Expr{Expr::Unary{is_not ? UnaryOp::Not : UnaryOp::Negate, std::move(operand)}};
    }
  }
  return expr;
}

Result<Expr> Grammar::call() {
  Result<Expr> expr = primary();
  postfix(expr);
  return expr;
}

// Calls, property accesses and indexes, folded to the left.
void Grammar::postfix(Result<Expr>& expr) {
  // Each pass wraps what has been built so far, so a.b(1)[0] becomes an index of a call of a
  // property. An error stored in expr ends the loop. Newlines give no tokens, so "(" or "[" on the
  // next line still continues the expression.
  while (expr.ok()) {
    if (match_token(K::LParen)) {
      Result<std::vector<Expr>> args = expression_list(K::RParen);
      if (!args.ok()) {
        expr = args.take_error();
      } else if (!match_token(K::RParen)) {
        expr = fail("Expected ')' after arguments.");
      } else {
        expr = Expr{Expr::Call{box(std::move(expr.value())), std::move(args.value())}};
      }
    } else if (match_token(K::Dot)) {
      property(expr);
    } else if (match_token(K::LBracket)) {
      Result<Expr> index = assignment();
      if (!index.ok()) {
        expr = index.take_error();
      } else if (!match_token(K::RBracket)) {
        expr = fail("Expected ']'.");
      } else {
        expr = Expr{Expr::Index{box(std::move(expr.value())), box(std::move(index.value()))}};
      }
    } else {
      return;
    }
  }
}

// The name after "." of a property access or method call.
void Grammar::property(Result<Expr>& expr) {
  Result<std::string> name = consume_name_after_dot("Expected property name after '.'.");
  if (!name.ok()) {
    expr = name.take_error();
  } else {
    // A method call needs no case of its own: this builds the Get, and the "(" that follows makes
    // the loop wrap it in a Call.
    expr = Expr{Expr::Get{box(std::move(expr.value())), std::move(name.value())}};
  }
}

// Expressions separated by ",", unless the closer is current (empty list).
// No trailing comma: after a "," an expression must follow. The caller
// consumes the closer with its own message.
Result<std::vector<Expr>> Grammar::expression_list(K closer) {
  std::vector<Expr> items;
  // The closer is tested only for the empty list. After an item, the absence of a comma ends the
  // loop.
  if (check(closer)) return items;
  do {
    ORX_TRY_LET(item, assignment());
    items.push_back(std::move(item));
  } while (match_token(K::Comma));
  return items;
}

Result<Expr> Grammar::primary() {
  const Token* token = peek();
  switch (token ? token->kind : K::Comment) {
    case K::LParen:
      return group();
    case K::LBracket:
      return list();
    case K::LBrace:
      // In expression position "{" opens a dictionary. A statement that begins with "{" comes here
      // too, so there is no free-standing block.
      return dict();
    case K::Fn:
      return lambda();
    case K::SuperKw:
      return super_call();
    case K::Identifier:
      return identifier();
    default:
      return atom();
  }
}

// Literals and single-keyword primaries; anything else is unexpected here.
Result<Expr> Grammar::atom() {
  const Token* token = peek();
  // At the end of input the message prints "None" in place of a token.
  if (!token) return unexpected("Unexpected token: {}");
  switch (token->kind) {
    case K::StringLiteral:
      return Expr{Expr::StringLit{strip_quotes(take_text())}};
    case K::Number:
      advance();
      return Expr{Expr::Number{token->number}};
    case K::Transmit:
      advance();
      // The keyword becomes a variable of the same name, so transmit(x) goes through the ordinary
      // call handling in postfix().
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
    case K::Receive:
      advance();
      return Expr{Expr::Receive{}};
    default:
      return unexpected("Unexpected token: {}");
  }
}

// A variable, or a capsule constructor when the name starts with an
// upper-case letter and "{" follows directly.
Result<Expr> Grammar::identifier() {
  std::string name = take_text();
  // The name has already been consumed, so this looks at the token after it. Both conditions are
  // needed, since a lower-case name before "{" is a variable followed by a block, as in "if ready
  // { ... }".
  if (check(K::LBrace) && starts_upper(name)) return parse_capsule_constructor(std::move(name));
  return Expr{Expr::Variable{std::move(name)}};
}

// "(" expression ")": the inner expression itself, no grouping node.
Result<Expr> Grammar::group() {
  advance();
  Result<Expr> inner = assignment();
  // The error is stored only if the inner expression parsed, so an earlier error is not replaced
  // by this message.
  if (inner.ok() && !match_token(K::RParen)) inner = fail("Expected ')'.");
  return inner;
}

Result<Expr> Grammar::list() {
  advance();
  // A comma just before "]" makes the list ask for another expression, so [1,] fails while [] is
  // an empty list.
  ORX_TRY_LET(elements, expression_list(K::RBracket));
  ORX_TRY(consume(K::RBracket, "Expected ']'."));
  return Expr{Expr::List{std::move(elements)}};
}

Result<Expr> Grammar::dict() {
  advance();
  std::vector<DictEntry> entries;
  if (!check(K::RBrace)) {
    do {
      // The key is a full expression, so {a: 1} uses the variable a as its key and not the string
      // "a". A trailing comma fails, because another key must follow it.
      ORX_TRY_LET(key, assignment());
      ORX_TRY(consume(K::Colon, "Expected ':' after dictionary key."));
      ORX_TRY_LET(value, assignment());
      entries.push_back(DictEntry{std::move(key), std::move(value)});
    } while (match_token(K::Comma));
  }
  ORX_TRY(consume(K::RBrace, "Expected '}' after dictionary entries."));
  return Expr{Expr::Dict{std::move(entries)}};
}

// An anonymous function: "fn", parameters, block.
Result<Expr> Grammar::lambda() {
  advance();
  ORX_TRY(consume(K::LParen, "Expected '(' after 'fn'."));
  ORX_TRY_LET(params, parameters());
  ORX_TRY(consume(K::RParen, "Expected ')' after closure parameters."));
  // The body is an ordinary block, so it counts as a nesting level and its statements get their
  // starts recorded too.
  ORX_TRY_LET(body, block());
  return Expr{Expr::Lambda{std::move(params), std::move(body)}};
}

Result<Expr> Grammar::super_call() {
  advance();
  // "super" is not a value by itself: the dot, the method name and the argument list are all
  // required, and together they form a single node.
  ORX_TRY(consume(K::Dot, "Expected '.' after 'super'."));
  ORX_TRY_LET(method, consume_name_after_dot("Expected method name after 'super.'."));
  ORX_TRY(consume(K::LParen, "Expected '(' for super method call."));
  ORX_TRY_LET(args, expression_list(K::RParen));
  ORX_TRY(consume(K::RParen, "Expected ')' after super arguments."));
  return Expr{Expr::SuperCall{std::move(method), std::move(args)}};
}

// After an upper-case-initial name with "{" current: name ":" value pairs,
// commas optional, trailing comma accepted.
Result<Expr> Grammar::parse_capsule_constructor(std::string class_name) {
  advance();
  std::vector<FieldInit> fields;
  while (!at_block_end()) {
    // Field names must be identifiers; a keyword is rejected here, unlike after a dot. The pairs
    // are kept in source order, and repeated names are not checked.
    ORX_TRY_LET(name, consume_identifier("Expected field name."));
    ORX_TRY(consume(K::Colon, "Expected ':' after field name."));
    ORX_TRY_LET(value, assignment());
    fields.push_back(FieldInit{std::move(name), std::move(value)});
    match_token(K::Comma);
  }
  ORX_TRY(consume(K::RBrace, "Expected '}' after capsule fields."));
  return Expr{Expr::New{std::move(class_name), std::move(fields)}};
}

}  // namespace

Result<Program> Parser::parse() {
  // The grammar borrows the token vector and takes text out of it, so a second call would not find
  // the same tokens.
  Grammar grammar(tokens_, starts_);
  Result<Program> program = grammar.parse();
  // Set only on failure. For "dock 5" this is index 1, the token that did not fit. For "1 = 2" it
  // is 3, since the bad target is noticed after the value, and at the end of input it equals the
  // number of tokens.
  if (!program.ok()) error_token_ = grammar.position();
  return program;
}
