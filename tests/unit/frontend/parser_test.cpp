/*
 * Checks the parser by turning source into tokens, parsing them and comparing a Lisp-like dump of
 * the tree, or the error message, with expected text. Tables cover expressions, statements and
 * their errors, while the limit tests generate very deep, long or wide sources and run them on a
 * small stack. Because the real lexer supplies nearly all tokens, a lexer change can also break
 * these tables. A parse yields either a whole program or one error, so an expected string never
 * mixes the two.
 */
#include "parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ast.h"
#include "lexer.h"
#include "small_stack.h"

namespace {

// Collects the tokens up to the end of the source. A lexing error is recorded as a test failure
// and the tokens read so far are returned, so tables here should hold only source that lexes.
std::vector<Token> lex(std::string_view source) {
  Lexer lexer(source);
  std::vector<Token> tokens;
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) break;
    EXPECT_EQ(outcome, LexOutcome::Token) << "lex error in: " << source;
    // EXPECT_EQ does not leave the function, so the loop needs its own exit after an error.
    if (outcome != LexOutcome::Token) break;
    tokens.push_back(std::move(token));
    // The move leaves the old token in an unspecified state; a fresh one gives the next call a
    // known starting point.
    token = Token{};
  }
  return tokens;
}

// The dumped Program, or "error: <message>".
std::string parse(std::string_view source) {
  // The program is destroyed before this function returns, so a caller that runs it on a small
  // stack exercises parsing, dumping and the teardown of the tree there.
  Result<Program> program = Parser(lex(source)).parse();
  if (!program.ok()) return "error: " + program.error();
  return dump(program.value());
}

struct Case {
  const char* source;
  const char* expected;
};

// Runs the half-open range of rows. A mismatch does not stop the loop, and the source is printed
// because rows have no name of their own.
void run_table(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(parse(c->source), c->expected) << "source: " << c->source;
  }
}

// Deduces the row count from the array, so a table can grow without a count to keep in step.
template <size_t N>
void run_table(const Case (&cases)[N]) {
  run_table(cases, cases + N);
}

// From loosest to tightest the rows fix: assignment, or, and, not, equality, comparison, sum,
// product, then prefix minus and ref. Assignment groups to the right and the binary operators to
// the left. `!` sits at the level of `not`, below equality, so `!a == b` negates the whole
// comparison, while `-2 * 3` negates only the 2.
TEST(ParserExpressions, PrecedenceAndAssociativity) {
  const Case cases[] = {
      {"a = b = 1", "(= a (= b 1))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b * c % d", "(% (* (/ a b) c) d)"},
      {"-2 * 3", "(* (- 2) 3)"},
      {"- - x", "(- (- x))"},
      {"a + b * c == d or e", "(or (== (+ a (* b c)) d) e)"},
      {"a or b || c and d && e", "(or (or a b) (and (and c d) e))"},
      {"!a == b", "(not (== a b))"},
      {"not a != b", "(not (!= a b))"},
      {"!a and b", "(and (not a) b)"},
      {"not not a", "(not (not a))"},
      {"a < b < c", "(< (< a b) c)"},
      {"a <= b >= c > d", "(> (>= (<= a b) c) d)"},
      {"a == b != c", "(!= (== a b) c)"},
      {"a < b == c < d", "(== (< a b) (< c d))"},
      {"ref a.b", "(ref (. a b))"},
      {"ref - x", "(ref (- x))"},
      {"(a + b) * c", "(* (+ a b) c)"},
      {"((a))", "a"},
      {"x = a or b", "(= x (or a b))"},
      {"a or b = c", "error: Invalid assignment target."},
  };
  run_table(cases);
}

// Postfix steps wrap what stands to their left: `obj.m(1)[2].p` builds the property m, then the
// call, the index and last the property p, which is the outermost node. Only a name, a property or
// an index may be assigned to. Parentheses leave no node behind, which is why `(a) = 1` is
// accepted.
TEST(ParserExpressions, PostfixAndAssignmentTargets) {
  const Case cases[] = {
      {"obj.m(1)[2].p", "(. ([] (call (. obj m) 1) 2) p)"},
      {"f()()", "(call (call f))"},
      {"f(a, b + 1, g(c))", "(call f a (+ b 1) (call g c))"},
      {"a.b = 1", "(.= a b 1)"},
      {"a.b.c = d = 2", "(.= (. a b) c (= d 2))"},
      {"a[0] = 1", "([]= a 0 1)"},
      {"m[i][j] = v", "([]= ([] m i) j v)"},
      {"self.x = receive", "(.= self x receive)"},
      {"1 = 2", "error: Invalid assignment target."},
      {"f() = 1", "error: Invalid assignment target."},
      {"a + b = c", "error: Invalid assignment target."},
      {"(a) = 1", "(= a 1)"},
      // The value is parsed before the target is judged.
      {"1 = )", "error: Unexpected token: Some(RParen)"},
  };
  run_table(cases);
}

// String values lose their outer quotes but keep their escapes undecoded; the dump then escapes
// them again, so a source backslash shows up doubled. Repeated dictionary keys are both kept, in
// source order. Constructor fields may be separated by a comma or by nothing, and a capital
// initial is what tells `Point {}` from the two statements in `point { }`.
TEST(ParserExpressions, Primaries) {
  const Case cases[] = {
      {"x = Vacuum", "(= x Vacuum)"},
      {"[true, false, Vacuum]", "(list true false Vacuum)"},
      {"x = 2.5", "(= x 2.5)"},
      {R"(x = "a\"b\n")", R"((= x "a\\\"b\\n"))"},
      {R"(x = "")", R"((= x ""))"},
      {"transmit", "transmit"},
      {"transmit(1)", "(call transmit 1)"},
      {"self", "self"},
      {"receive", "receive"},
      {"super.init(1, 2)", "(super init 1 2)"},
      {"super.reset()", "(super reset)"},
      // After ".", a keyword is a name spelled as the keyword.
      {"net.send(c, t)", "(call (. net send) c t)"},
      {"x = a.transmit.if.Vacuum", "(= x (. (. (. a transmit) if) Vacuum))"},
      {"a.for = a.in", "(.= a for (. a in))"},
      {"super.send(1)", "(super send 1)"},
      {"f = fn(a, b) { return a }", "(= f (fn (a b) (return a)))"},
      {"f = fn() {}", "(= f (fn ()))"},
      {"[]", "(list)"},
      {"[1, [2], []]", "(list 1 (list 2) (list))"},
      {"{}", "(dict)"},
      {R"({"a": 1, "a": 2})", R"((dict ("a" 1) ("a" 2)))"},
      {"{k + 1: [v]}", "(dict ((+ k 1) (list v)))"},
      {"Point {}", "(new Point)"},
      {"Point { x: 1, y: 2 }", "(new Point (x 1) (y 2))"},
      {"Point { x: 1 y: 2, }", "(new Point (x 1) (y 2))"},
      {"p = Point { x: Point { x: 0 } }", "(= p (new Point (x (new Point (x 0)))))"},
      {"point { }", "point (dict)"},
  };
  run_table(cases);
}

// An expression goes on for as long as the next token can continue it, so a line that starts with
// `(`, `[`, `.` or `-` joins the line before. A statement ends at the first token that cannot
// continue it, which is how `f() g()` becomes two calls.
TEST(ParserExpressions, LineBreaksCarryNoMeaning) {
  const Case cases[] = {
      {"a\n(b)", "(call a b)"},
      {"a\n[0]", "([] a 0)"},
      {"a\n.b", "(. a b)"},
      {"a\n- b", "(- a b)"},
      {"a = 1 b = 2", "(= a 1) (= b 2)"},
      {"f() g()", "(call f) (call g)"},
  };
  run_table(cases);
}

// The constructor claims the first brace pair even where a block is due. In `if Ready { go: 1 } {
// clip }` the first pair holds fields and the second is the body; with one pair only, either its
// content fails as a field or the block is then reported as missing.
TEST(ParserExpressions, CapitalisedNameBeforeBraceIsAlwaysAConstructor) {
  const Case cases[] = {
      {"if Ready { transmit(1) }", "error: Expected field name."},
      {"if Ready { go: 1 } { clip }", "(if (new Ready (go 1)) (then (clip)))"},
      {"orbit Running { x: 1 }", "error: Expected '{'."},
      {"match Shape { }", "error: Expected '{' after match subject."},
      {"if ready { clip }", "(if ready (then (clip)))"},
  };
  run_table(cases);
}

TEST(ParserExpressions, UnicodeUpperCaseInitialStartsAConstructor) {
  // The lexer only produces ASCII words; a hand-built token exercises the
  // Unicode upper-case rule.
  auto tokens = [](const char* name) {
    std::vector<Token> out;
    // Builds the tokens of `name {}`, the shortest input on which a constructor and a plain name
    // followed by a dictionary differ.
    out.push_back(Token{TokenKind::Identifier, name, 0});
    out.push_back(Token{TokenKind::LBrace, "", 0});
    out.push_back(Token{TokenKind::RBrace, "", 0});
    return out;
  };
  Result<Program> upper = Parser(tokens("\xC3\x89lan")).parse();  // "Élan"
  // ASSERT stops the test here, because the next line reads the value, which exists only on
  // success.
  ASSERT_TRUE(upper.ok()) << upper.error();
  EXPECT_EQ(dump(upper.value()), "(new \xC3\x89lan)");
  Result<Program> lower = Parser(tokens("\xC3\xA9lan")).parse();  // "élan"
  ASSERT_TRUE(lower.ok()) << lower.error();
  EXPECT_EQ(dump(lower.value()), "\xC3\xA9lan (dict)");
}

// In messages `Some(...)` wraps the offending token and `None` means the tokens ran out. `a == not
// b` fails because `not` binds more loosely than `==` and so cannot start its right operand.
TEST(ParserExpressions, Errors) {
  const Case cases[] = {
      {")", "error: Unexpected token: Some(RParen)"},
      {"1 +", "error: Unexpected token: None"},
      {"f(1,)", "error: Unexpected token: Some(RParen)"},
      {"a == not b", "error: Unexpected token: Some(Not)"},
  };
  run_table(cases);

  // A trailing comma is an error in calls, lists, dictionaries and parameter lists, unlike in
  // constructor fields. Where a separator is missing, the message names the closing token, since
  // the list is taken to end there: `f(1 2)` asks for ')'.
  const Case more[] = {
      {"x = +1", "error: Unexpected token: Some(Plus)"},
      {"x = [1, 2,]", "error: Unexpected token: Some(RBracket)"},
      {"x = {1: 2,}", "error: Unexpected token: Some(RBrace)"},
      {"(1", "error: Expected ')'."},
      {"(1 2)", "error: Expected ')'."},
      {"[1, 2", "error: Expected ']'."},
      {"a[1", "error: Expected ']'."},
      {"x = {1 2}", "error: Expected ':' after dictionary key."},
      {"x = {1: 2", "error: Expected '}' after dictionary entries."},
      {"x = {1: 2 3: 4}", "error: Expected '}' after dictionary entries."},
      {"f(1 2)", "error: Expected ')' after arguments."},
      {"f(1", "error: Expected ')' after arguments."},
      {"a.1", "error: Expected property name after '.'."},
      {"a.(", "error: Expected property name after '.'."},
      {"a.", "error: Expected property name after '.'."},
      {"x = fn {}", "error: Expected '(' after 'fn'."},
      {"x = fn(1) {}", "error: Expected parameter name."},
      {"x = fn(a,) {}", "error: Expected parameter name."},
      {"x = fn(a b) {}", "error: Expected ')' after closure parameters."},
      {"x = fn(a)", "error: Expected '{'."},
      {"x = fn(a) { 1", "error: Expected '}'."},
      {"super()", "error: Expected '.' after 'super'."},
      {"super.1", "error: Expected method name after 'super.'."},
      {"super.m", "error: Expected '(' for super method call."},
      {"super.m(1 2)", "error: Expected ')' after super arguments."},
      {"P { 1: 2 }", "error: Expected field name."},
      {"P { x 1 }", "error: Expected ':' after field name."},
      {"P { x: 1", "error: Expected '}' after capsule fields."},
      {"x = Vacuum.", "error: Expected property name after '.'."},
      {"x = \"s\" +", "error: Unexpected token: None"},
      {"x = in", "error: Unexpected token: Some(In)"},
      {"x = =>", "error: Unexpected token: Some(FatArrow)"},
      {"x = |", "error: Unexpected token: Some(Pipe)"},
  };
  run_table(more);
}

// A dotted chamber path is joined with slashes, whereas a quoted path is kept as written, so
// "util.math" keeps its dot. The dump leaves out the alias, so these rows show only that `as` is
// accepted. In a capsule body a name followed by `(` starts a method and any other name is a
// field. At the top level `fn` needs a name to be a declaration; `fn(x) { x }` is a closure
// expression and can be called at once.
TEST(ParserStatements, Declarations) {
  const Case cases[] = {
      {"", ""},
      {"chamber a.b.c as m", R"((chamber "a/b/c"))"},
      {R"(chamber "a/b/c")", R"((chamber "a/b/c"))"},
      {R"(chamber "util.math" as u)", R"((chamber "util.math"))"},
      {"chamber util x = 1", R"((chamber "util") (= x 1))"},
      {"dock a.b", "(dock a.b)"},
      {"dock io", "(dock io)"},
      {"dock a.send.to", "(dock a.send.to)"},
      {"chamber lib.send", R"((chamber "lib/send"))"},
      {R"(system S { permit net.transmit("http://h/") })",
       R"((system S (permit net.transmit "http://h/")))"},
      {R"(system App { permit fs.read("data/") launch() { transmit("hi") } helper(a, b) { return a } })",
       R"((system App (permit fs.read "data/") (launch (call transmit "hi")) (fn helper (a b) (return a))))"},
      {"system Empty {}", "(system Empty)"},
      {R"(system S { permit os.exec("") permit x("a") })",
       R"((system S (permit os.exec "") (permit x "a")))"},
      {"system S { f() {} }", "(system S (fn f ()))"},
      {"capsule P extends Q { x, y z m(a) { return self.x } n() {} }",
       "(capsule P (extends Q) (fields x y z) (method m (a) (return (. self x))) (method n ()))"},
      {"capsule P { x y }", "(capsule P (fields x y))"},
      {"capsule P { x, y, }", "(capsule P (fields x y))"},
      {"capsule P {}", "(capsule P (fields))"},
      {"fn add(a, b) { return a + b }", "(fn add (a b) (return (+ a b)))"},
      {"fn main() {}", "(fn main ())"},
      {"fn(x) { x }", "(fn (x) x)"},
      {"fn(x) { x }(1)", "(call (fn (x) x) 1)"},
  };
  run_table(cases);
}

// An `else if` is stored as an if nested in the else branch, so chains add depth. In match
// patterns a capitalised name tests a type, a lower-case name binds the value and `_` stands apart
// from both. `return` takes any expression that follows, even on the next line: `return` before `x
// = 1` returns the assignment, while `return }` has no value.
TEST(ParserStatements, StatementForms) {
  const Case cases[] = {
      {"if a { x } else if b { y } else if c { z } else { w }",
       "(if a (then x) (else (if b (then y) (else (if c (then z) (else w))))))"},
      {"if a { x } else { }", "(if a (then x) (else))"},
      {"if (a) { x }", "(if a (then x))"},
      {"if a {} x", "(if a (then)) x"},
      {"orbit i < 3 { i = i + 1 }", "(orbit (< i 3) (= i (+ i 1)))"},
      {"orbit true { clip }", "(orbit true (clip))"},
      {"for x in range(3) { transmit(x) }", "(for x (call range 3) (call transmit x))"},
      {R"(explore { jettison "e" } divert (err) { transmit(err) })",
       R"((explore (body (jettison "e")) (divert err (call transmit err))))"},
      {R"(match v { 1 => { a }, "s" => { b } Vacuum => {} _ => {} Circle => {} n => {}, })",
       R"((match v (1 => a) ("s" => b) (Vacuum =>) (_ =>) ((is Circle) =>) ((bind n) =>)))"},
      {"match v {}", "(match v)"},
      {R"(match v { "" => {} "\"" => {} })", R"((match v ("" =>) ("\\\"" =>)))"},
      {"spawn worker(1, 2)", "(spawn worker 1 2)"},
      {"spawn worker()", "(spawn worker)"},
      {"send 42 to pid", "(send 42 (to pid))"},
      {"send a + 1 to b.c", "(send (+ a 1) (to (. b c)))"},
      {"clip", "(clip)"},
      {"fn f() { return }", "(fn f () (return))"},
      {"fn f() { return\n x = 1 }", "(fn f () (return (= x 1)))"},
      {"fn f() { jettison }", "(fn f () (jettison))"},
      {"jettison", "(jettison)"},
      {"return", "(return)"},
      {"return 1 2", "(return 1) 2"},
      {"if a { fn(x) { x } }", "(if a (then (fn (x) x)))"},
  };
  run_table(cases);
}

// Inside a block `fn` can only open a closure, so `fn f()` fails at the name, where '(' is due.
// The other declaration words are not expressions and are rejected as unexpected tokens. `permit`
// and `launch` have meaning only in a system body, so they fail at the top level too.
TEST(ParserStatements, DeclarationKeywordsInsideBlocksAreNotDeclarations) {
  const Case cases[] = {
      {"if x { fn f() {} }", "error: Expected '(' after 'fn'."},
      {"if x { chamber a }", "error: Unexpected token: Some(Chamber)"},
      {"if x { dock a }", "error: Unexpected token: Some(Dock)"},
      {"if x { system S {} }", "error: Unexpected token: Some(System)"},
      {"if x { capsule C {} }", "error: Unexpected token: Some(Capsule)"},
      {"permit a(\"b\")", "error: Unexpected token: Some(Permit)"},
      {"}", "error: Unexpected token: Some(RBrace)"},
      {"launch() {}", "error: Unexpected token: Some(Launch)"},
  };
  run_table(cases);
}

// A keyword may be a path segment only after a dot: `dock send.a` fails where `dock a.send.to`
// parses. Patterns are not expressions, so `-1`, `true` and `[1]` are refused. In `capsule A { x:
// 1 }` the x is already taken as a field, which is why the message names the colon.
TEST(ParserStatements, Errors) {
  const Case cases[] = {
      {"chamber 1", "error: Expected module path after 'chamber'."},
      {"chamber", "error: Expected module path after 'chamber'."},
      {"chamber a.1", "error: Expected identifier after '.' in chamber path."},
      {"chamber send", "error: Expected module path after 'chamber'."},
      {"chamber a as \"m\"", "error: Expected alias name after 'as'."},
      {"dock 1", "error: Expected identifier."},
      {"dock a.", "error: Expected identifier after '.'."},
      {"dock send.a", "error: Expected identifier."},
      {"system { }", "error: Expected system name."},
      {"system S launch", "error: Expected '{' before system body."},
      {"system S { permit (\"x\") }", "error: Expected identifier."},
      {"system S { permit fs.(\"x\") }", "error: Expected identifier after '.'."},
      {"system S { permit fs.read \"x\" }", "error: Expected '(' after permit path."},
      {"system S { permit fs.read(1) }", "error: Permit requires a string resource."},
      {"system S { permit fs.read(", "error: Permit requires a string resource."},
      {"system S { permit fs.read(\"x\" }", "error: Expected ')' after permit resource."},
      {"system S { launch { } }", "error: Expected '(' after 'launch'."},
      {"system S { launch(x) { } }", "error: Expected ')' after launch parameters."},
      {"system S { launch() }", "error: Expected '{'."},
      {"system S { f(1) {} }", "error: Expected parameter name."},
      {"system S { f(a b) {} }", "error: Expected ')'."},
      {"system S { 1 }", "error: Unexpected token in system body: Some(Number(1.0))"},
      {"system S { x }", "error: Unexpected token in system body: Some(Identifier(\"x\"))"},
      {"system S { permit a(\"b\")", "error: Expected '}' after system body."},
      {"capsule { }", "error: Expected capsule name."},
      {"capsule A extends { }", "error: Expected parent capsule name after 'extends'."},
      {"capsule A x", "error: Expected '{' after capsule declaration."},
      {"capsule A { m(a b) {} }", "error: Expected ')' after method parameters."},
      {"capsule A { m(a,) {} }", "error: Expected parameter name."},
      {"capsule A { 1 }", "error: Unexpected token in capsule body: Some(Number(1.0))"},
      {"capsule A { x: 1 }", "error: Unexpected token in capsule body: Some(Colon)"},
      {"capsule A { \"s\" }",
       "error: Unexpected token in capsule body: Some(StringLiteral(\"\\\"s\\\"\"))"},
      {"capsule A { x", "error: Expected '}' after capsule body."},
      {"fn f { }", "error: Expected '(' after function name."},
      {"fn f(a b) {}", "error: Expected ')' after parameters."},
      {"fn f(", "error: Expected parameter name."},
      {"fn f() x", "error: Expected '{'."},
      {"for 1 in x {}", "error: Expected loop variable after 'for'."},
      {"for x of y {}", "error: Expected 'in' after for-loop variable."},
      {"for x in y", "error: Expected '{'."},
      {"explore {} x", "error: Expected 'divert' after explore block."},
      {"explore {} divert e {}", "error: Expected '(' after 'divert'."},
      {"explore {} divert (\"e\") {}", "error: Expected error binding name."},
      {"explore {} divert (e {}", "error: Expected ')' after divert binding."},
      {"match x 1 => {}", "error: Expected '{' after match subject."},
      {"match x { 1 {} }", "error: Expected '=>' after match pattern."},
      {"match x { 1 => {}", "error: Expected '}' after match arms."},
      {"match x { 1 => 2 }", "error: Expected '{'."},
      {"match x { true => {} }", "error: Expected pattern, got Some(True)"},
      {"match x { -1 => {} }", "error: Expected pattern, got Some(Minus)"},
      {"match x { [1] => {} }", "error: Expected pattern, got Some(LBracket)"},
      {"spawn 1", "error: Expected function name after 'spawn'."},
      {"spawn f", "error: Expected '(' after spawn function name."},
      {"spawn f(1 2)", "error: Expected ')' after spawn arguments."},
      {"spawn f(1,)", "error: Unexpected token: Some(RParen)"},
      {"send 1 pid", "error: Expected 'to' after send message."},
      {"send 1 to", "error: Unexpected token: None"},
      {"if x y", "error: Expected '{'."},
      {"if x { y", "error: Expected '}'."},
      {"if x {} else y", "error: Expected '{'."},
      {"orbit x", "error: Expected '{'."},
      // The first error wins even after valid statements.
      {"a = 1 b = 2 )", "error: Unexpected token: Some(RParen)"},
  };
  run_table(cases);
}

// ---- depth limits ----

std::string repeat(std::string_view piece, int count) {
  std::string out;
  // The count must not be negative, as it is converted to an unsigned size here. Reserving once
  // avoids repeated regrowth for sources of several hundred thousand bytes.
  out.reserve(piece.size() * count);
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Concatenates pieces with +=, which GCC 12 does not misreport under
// -Wrestrict the way it does for a literal + std::string.
template <class... Pieces>
std::string cat(const Pieces&... pieces) {
  // The fold appends the pieces from left to right, so they land in argument order. Literals,
  // strings and string views can be mixed.
  std::string out;
  ((out += pieces), ...);
  return out;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  // The comparison is cut to the length of the text, so a text shorter than the prefix gives false
  // instead of reading past its end.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The deep cases run on a thread with a small stack (small_stack.h): the
// parser must stop at its limits long before the stack runs out.
constexpr int kHuge = 100'000;
// Well above both limits, 256 and 1024, so one repeat count serves the nesting cases and the
// long-chain cases.
constexpr int kDeep = 5'000;
// Both messages are matched as prefixes, so a result may carry further text after them.
constexpr std::string_view kNestingError = "error: Nesting too deep: more than 256 levels";
constexpr std::string_view kDepthError =
    "error: Statement nested too deeply: more than 1024 levels";

// The name identifies a failing case, because the source itself can be hundreds of thousands of
// characters long.
struct DeepCase {
  const char* name;
  std::string source;
};

void expect_all_fail_with(const std::vector<DeepCase>& cases, std::string_view message) {
  // The lambda borrows the cases and the message by reference, so both must outlive the run on the
  // other stack.
  run_on_stack(kFrontEndStack, [&] {
    for (const DeepCase& c : cases) {
      std::string result = parse(c.source);
      // The result is cut to 200 characters, because a wrongly accepted source would otherwise
      // dump its whole tree into the log.
      EXPECT_TRUE(starts_with(result, message)) << c.name << ": " << result.substr(0, 200);
    }
  });
}

// Each row drives a different recursive route through the parser, so a route that forgets to count
// its depth shows up by name. Most sources are never closed: the limit has to be reached before
// the missing bracket or operand, or the message would differ. A new construct that can contain
// itself deserves a row here.
TEST(ParserLimits, VeryDeepNestingIsAParseErrorNotACrash) {
  expect_all_fail_with(
      {
          {"parentheses", repeat("(", kHuge)},
          {"closed parentheses", cat(repeat("(", kHuge), "1", repeat(")", kHuge))},
          {"blocks", cat(repeat("if x {", kHuge), repeat("}", kHuge))},
          {"lists", repeat("[", kDeep)},
          {"dicts", cat("x = ", repeat("{", kDeep))},
          {"dict values", cat("x = ", repeat("{1: ", kDeep))},
          {"calls", cat("f", repeat("(f", kDeep))},
          {"indexes", cat("a", repeat("[a", kDeep))},
          {"right operands", cat("a", repeat(" + (a", kDeep))},
          {"negations", cat("x = ", repeat("-", kDeep), "1")},
          {"refs", cat("x = ", repeat("ref ", kDeep), "a")},
          {"nots", cat("x = ", repeat("not ", kDeep), "a")},
          {"bangs", cat("x = ", repeat("!", kDeep), "a")},
          {"assignments", cat(repeat("a = ", kDeep), "1")},
          {"orbits", repeat("orbit x {", kDeep)},
          {"match arms", cat("match x {", repeat(" 1 => { match x {", kDeep))},
          {"closures", cat("f = ", repeat("fn() {", kDeep))},
          {"constructors", cat("x = ", repeat("P { f: ", kDeep))},
          {"super arguments", repeat("super.m(", kDeep)},
          {"spawn arguments", cat("spawn f(", repeat("(", kDeep))},
          {"system launch", cat("system S { launch() {", repeat("explore {", kDeep))},
          {"capsule method", cat("capsule C { m() {", repeat("for x in y {", kDeep))},
          {"mixed", repeat("f([{k: fn() { if -(", kDeep)},
      },
      kNestingError);
}

// These sources open no bracket inside another, yet each step wraps the tree so far: `a.b.b` is
// `(. (. a b) b)`. With 5000 steps the tree passes the 1024 limit, so the expected message is the
// depth one and not the nesting one.
TEST(ParserLimits, LongPostfixChainsAreBoundedToo) {
  expect_all_fail_with(
      {
          {"properties", cat("a", repeat(".b", kDeep))},
          {"calls", cat("f", repeat("()", kDeep))},
          {"indexes", cat("a", repeat("[0]", kDeep))},
          {"else if chain", cat("if a {}", repeat(" else if a {}", kDeep))},
      },
      kDepthError);
}

// Flat operator chains are read in a loop and do not count as depth, so
// they may be of any length; the tree they make is taken apart and printed
// without recursion along the chain.
TEST(ParserLimits, FlatOperatorChainsOfAnyLengthParse) {
  run_on_stack(kFrontEndStack, [] {
    // Short chains first fix the exact shape, since the long ones below are checked only for
    // success.
    EXPECT_EQ(parse(cat("x = a", repeat(" + a", 3))), "(= x (+ (+ (+ a a) a) a))");
    EXPECT_EQ(parse("a or b and c or d"), "(or (or a (and b c)) d)");
    // The last source opens 200 parentheses, within the nesting limit, and closes one after every
    // 200 additions. That makes a single left-leaning chain of 40,000 operators.
    const std::string sources[] = {
        cat("x = a", repeat(" + a", kHuge)),
        cat("a", repeat(" < a", kHuge)),
        cat("a", repeat(" and a", kHuge)),
        cat("a", repeat(" or a == b", kHuge)),
        cat("x = 1", repeat(" - 2 * 3 / x % y", kHuge)),
        // Parentheses around the left operand add no node: still one chain.
        cat(repeat("(", 200), "a", repeat(cat(repeat(" + a", 200), ")"), 200)),
    };
    for (const std::string& source : sources) {
      std::string result = parse(source);
      EXPECT_FALSE(starts_with(result, "error")) << result.substr(0, 200);
    }
    std::string dumped = parse(cat("a", repeat(" - b", kHuge)));
    // Each subtraction adds six characters, "(- " in front and " b)" behind, and the innermost `a`
    // adds one. One step gives `(- a b)`, which is 7.
    EXPECT_EQ(dumped.size(), 6u * kHuge + 1);
    // In a left-leaning tree all the openings come first and all the closings last, so nine
    // characters at each end show three levels. A right-leaning tree would have the same length
    // but not these ends.
    EXPECT_EQ(dumped.substr(0, 9), "(- (- (- ");
    EXPECT_EQ(dumped.substr(dumped.size() - 9), " b) b) b)");
  });
}

// Guards the other side of the limits: 250 levels of nesting and chains of 1000 steps must still
// parse, so a change that counts one level twice fails here even though the tests for rejected
// sources would still pass.
TEST(ParserLimits, RealisticDepthsParse) {
  run_on_stack(kFrontEndStack, [] {
    // Just inside the limits.
    EXPECT_EQ(parse(cat(repeat("(", 250), "1", repeat(")", 250))), "1");
    // Only the first 12 characters are compared, enough to show that the second call is the
    // argument of the first.
    EXPECT_EQ(parse(cat(repeat("f(", 250), repeat(")", 250))).substr(0, 12), "(call f (cal");
    // The first four sources go deep or long, up to 1000 steps against the limit of 1024. The last
    // two hold 5000 siblings each, so a depth counter that is not lowered again after an element,
    // argument or statement would fail on them.
    const std::string sources[] = {
        cat(repeat("if x {", 250), "clip", repeat("}", 250)),
        cat("x = a", repeat(" + a", 1000)),
        cat("if a {}", repeat(" else if a {}", 1000), " else {}"),
        cat("a", repeat(".b", 1000)),
        // Wide trees are not deep: many statements, elements and arguments.
        cat("x = [", repeat("a + b, ", kDeep), "c]", repeat(" y = 1", kDeep)),
        cat("f(", repeat("-a, ", kDeep), "b)"),
    };
    for (const std::string& source : sources) {
      std::string result = parse(source);
      EXPECT_FALSE(starts_with(result, "error")) << result.substr(0, 200);
    }
  });
}

}  // namespace
