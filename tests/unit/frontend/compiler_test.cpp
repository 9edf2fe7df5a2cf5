/*
 * Runs source text through the lexer, the parser and the compiler, and compares the resulting
 * bytecode, function tables or error message with exact expected text. Most tests go through small
 * helpers that each build a fresh Compiler, so no state passes from one case to the next. The
 * prelude tests use a Compiler directly: with_prelude must come before compile, which is called on
 * an rvalue and so ends the use of that object. Expected listings contain absolute addresses,
 * constant slots and operation numbers, so an added instruction or a changed constant order shifts
 * much of the text after it. No bytecode is executed here.
 */
#include "compiler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "builtins.h"
#include "bytecode.h"
#include "chunk.h"
#include "lexer.h"
#include "parser.h"
#include "serialize.h"

namespace {

// Feeds the lexer's tokens to the parser. It returns a value, so it can't use the ASSERT macros,
// which need a void function. It reports through EXPECT instead and returns an empty Program when
// parsing fails. The caller then carries on and compiles that empty program, but the test is
// already marked as failed.
Program parse_source(std::string_view source) {
  Lexer lexer(source);
  std::vector<Token> tokens;
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) break;
    EXPECT_EQ(outcome, LexOutcome::Token) << "lex error in: " << source;
    // Without this break a lexer that keeps reporting an error would keep the loop running, as
    // only End leaves it otherwise.
    if (outcome != LexOutcome::Token) break;
    tokens.push_back(std::move(token));
    // The token was moved from, which leaves its contents unspecified, so it is reset before the
    // lexer writes into it again.
    token = Token{};
  }
  Result<Program> program = Parser(std::move(tokens)).parse();
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(program.ok()) << "parse error: " << program.error() << "\nin: " << source;
  if (!program.ok()) return Program{};
  return std::move(program).value();
}

// Each call uses a temporary Compiler, so functions, capsule classes and constants from an earlier
// source can't leak into this one.
Result<CompiledProgram> compile_source(std::string_view source) {
  return Compiler().compile(parse_source(source));
}

// The disassembly of the compiled program, or "error: <message>".
std::string listing(std::string_view source) {
  // The error text is returned in place of a listing, so a case that unexpectedly fails to compile
  // shows the compiler's message in the mismatch.
  Result<CompiledProgram> program = compile_source(source);
  if (!program.ok()) return "error: " + program.error();
  return disassemble(program->chunk);
}

// The placeholder for success differs from the messages expected in this suite, so a source that
// compiles against expectation fails its comparison and shows why.
std::string compile_error(std::string_view source) {
  Result<CompiledProgram> program = compile_source(source);
  if (program.ok()) return "<compiled>";
  return program.error();
}

// Holds plain pointers and owns nothing; the tables here fill it with string literals, which live
// as long as the program.
struct Case {
  const char* source;
  const char* expected;
};

// Taking the array by reference lets N be deduced from a braced list, so callers write the cases
// inline without naming Case. The temporary array lives until the call ends. A failed EXPECT does
// not stop the loop, so one run reports each broken listing together with its source.
template <size_t N>
void expect_listings(const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(listing(c.source), c.expected) << "source: " << c.source;
}

// --- Program, functions and capsules ---------------------------------------

TEST(CompilerProgram, EmptyProgramIsOneHalt) {
  // With no functions there is nothing to jump over, and the constant pool stays empty because a
  // bare Halt needs no Vacuum result.
  Result<CompiledProgram> program = compile_source("");
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(disassemble(program->chunk), "0: Halt\n");
  EXPECT_TRUE(program->chunk.constants.empty());
  EXPECT_TRUE(program->fn_addresses.empty());
  EXPECT_TRUE(program->fn_arities.empty());
}

TEST(CompilerProgram, FunctionBodyLiesBehindAJump) {
  // The Vacuum and Return at addresses 3 and 4 are the implicit ending of a function body. They
  // are emitted even after an explicit return, so a body that runs off its end still returns a
  // value.
  Result<CompiledProgram> program = compile_source("fn f(a) { return a }");
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(disassemble(program->chunk), R"(0: Jump 5
1: GetLocal 0
2: Return
3: Constant 0 ; Vacuum
4: Return
5: Halt
)");
  // The two ones mean different things: f begins at address 1, right after the Jump, and f takes
  // one parameter.
  EXPECT_EQ(program->fn_addresses, (FnTable{{"f", 1}}));
  EXPECT_EQ(program->fn_arities, (FnTable{{"f", 1}}));
}

// The block's Jump skips g and h and lands on the launch entry; g's call of
// h, declared after it, holds h's entry address.
TEST(CompilerProgram, SystemBlockJumpsToLaunchEntry) {
  // The permit line produces no instructions. Calls push the callee's address last, so a Call
  // finds it on top of the stack: g pushes 6.0, the entry of h, and launch pushes 1.0, the entry
  // of g. The call statement in launch also needs a Pop for its unused result, while g returns the
  // result directly.
  Result<CompiledProgram> program = compile_source(R"(
    system App {
      permit os.read("data/")
      g() { return h() }
      h() { return 1 }
      launch() { g() }
    })");
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(disassemble(program->chunk), R"(0: Jump 10
1: Constant 0 ; Float(6.0)
2: Call 0
3: Return
4: Constant 1 ; Vacuum
5: Return
6: Constant 2 ; Float(1.0)
7: Return
8: Constant 3 ; Vacuum
9: Return
10: Constant 4 ; Float(1.0)
11: Call 0
12: Pop
13: Constant 5 ; Vacuum
14: Return
15: Halt
)");
  EXPECT_EQ(program->fn_addresses, (FnTable{{"g", 1}, {"h", 6}, {"launch", 10}}));
  EXPECT_EQ(program->fn_arities, (FnTable{{"g", 0}, {"h", 0}, {"launch", 0}}));
}

TEST(CompilerProgram, SystemBlockEntryOrder) {
  // In the first case f is written after launch but placed at address 1, and the block's Jump goes
  // to 3, where launch begins. Control thus enters launch by running into it, with no Call.
  // Without a launch entry the Jump lands just behind the block, here on Halt.
  expect_listings({
      // Launch entries come after the ordinary functions, whatever their place.
      {"system S { launch() { 1 } f() {} }", R"(0: Jump 3
1: Constant 0 ; Vacuum
2: Return
3: Constant 1 ; Float(1.0)
4: Pop
5: Constant 2 ; Vacuum
6: Return
7: Halt
)"},
      {"system S {}", "0: Jump 1\n1: Halt\n"},
      // A function named launch is a launch entry too.
      {"system S { f() {} launch() {} }", R"(0: Jump 3
1: Constant 0 ; Vacuum
2: Return
3: Constant 1 ; Vacuum
4: Return
5: Halt
)"},
  });
}

// Every address constant ends up holding the entry of the function it
// names: recursion, calls in either order inside one system block, and
// calls from a closure to the function around it.
TEST(CompilerProgram, AddressConstantsNameTheirFunctions) {
  // The literal 1 sits in slot 1 and serves both "return 1" and "n - 1". The address of fact is
  // also 1.0 but has slot 2 to itself, because it is filled in later and a shared slot would
  // change the literal too. The order on the stack is n, then n - 1, then the address; Call 1
  // replaces the last two with the result that Multiply uses.
  EXPECT_EQ(listing("fn fact(n) { if n < 2 { return 1 } return n * fact(n - 1) }"),
            R"(0: Jump 17
1: GetLocal 0
2: Constant 0 ; Float(2.0)
3: Less
4: JumpIfFalse 7
5: Constant 1 ; Float(1.0)
6: Return
7: GetLocal 0
8: GetLocal 0
9: Constant 1 ; Float(1.0)
10: Subtract
11: Constant 2 ; Float(1.0)
12: Call 1
13: Multiply
14: Return
15: Constant 3 ; Vacuum
16: Return
17: Halt
)");

  // g names itself and the later h; h names g. Each constant keeps its own
  // function.
  EXPECT_EQ(listing("system S { g() { h() return g } h() { return g } }"), R"(0: Jump 12
1: Constant 0 ; Float(8.0)
2: Call 0
3: Pop
4: Constant 1 ; Float(1.0)
5: Return
6: Constant 2 ; Vacuum
7: Return
8: Constant 3 ; Float(1.0)
9: Return
10: Constant 4 ; Vacuum
11: Return
12: Halt
)");
}

// Inside a system block a call names the block's function even where an
// earlier function had the same name.
TEST(CompilerProgram, SystemBlockFunctionsShadowEarlierOnes) {
  // The first f is already placed at address 1 when g is compiled, so a plain lookup would find
  // it. The listing shows that the block's own names win even before their bodies are placed: g
  // pushes 11.0, the entry of the second f. The table then keeps a single entry for f, the newer
  // one.
  Result<CompiledProgram> program =
      compile_source("fn f() { return 1 } system S { g() { return f() } f() { return 2 } }");
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(disassemble(program->chunk), R"(0: Jump 5
1: Constant 0 ; Float(1.0)
2: Return
3: Constant 1 ; Vacuum
4: Return
5: Jump 15
6: Constant 2 ; Float(11.0)
7: Call 0
8: Return
9: Constant 3 ; Vacuum
10: Return
11: Constant 4 ; Float(2.0)
12: Return
13: Constant 5 ; Vacuum
14: Return
15: Halt
)");
  EXPECT_EQ(program->fn_addresses, (FnTable{{"f", 11}, {"g", 6}}));
}

// A declaration that takes a name from an earlier function records where
// the earlier one begins, exactly: in a plain redeclaration, in a system
// block and over a module function. Nothing else is recorded.
TEST(CompilerProgram, ReplacedFunctionsAreRecorded) {
  // This local Case hides the one at namespace scope, because the expected value is a list of
  // addresses and not text. In the third source the bodies of f begin at 1, 6 and 11: each body
  // takes four instructions and has a Jump in front. The first two are replaced and recorded in
  // that order, and the live one at 11 is not listed.
  struct Case {
    const char* source;
    std::vector<uint64_t> replaced;
  } cases[] = {
      {"fn f() { return 1 } g = f fn f() { return 2 }", {1}},
      {"fn f() { return 1 } system S { f() { return 2 } launch() { f() } }", {1}},
      {"fn f() { return 1 } fn f() { return 2 } fn f() { return 3 }", {1, 6}},
      {"fn f(n) { return n } transmit(\"top\") k = 5 k()", {}},
      {"fn f() {} fn g() {}", {}},
  };
  for (const Case& c : cases) {
    Result<CompiledProgram> program = compile_source(c.source);
    // This must be an ASSERT, since the next check reads the chunk, which exists only after a
    // successful compile.
    ASSERT_TRUE(program.ok()) << c.source;
    EXPECT_EQ(program->chunk.replaced_functions, c.replaced) << c.source;
  }

  Result<CompiledProgram> module = compile_source("fn helper(a) { return a }");
  ASSERT_TRUE(module.ok());
  Compiler compiler;
  // Only the chunk is moved out of the module; the two tables are separate members and can still
  // be read in the same call.
  compiler.with_prelude(std::move(module->chunk), module->fn_addresses, module->fn_arities);
  Result<CompiledProgram> program =
      std::move(compiler).compile(parse_source("fn helper(a) { return a * 2 }"));
  ASSERT_TRUE(program.ok()) << program.error();
  // The module's code keeps its own addresses at the front of the result, so the replaced helper
  // is still recorded at 1 with no offset added.
  EXPECT_EQ(program->chunk.replaced_functions, (std::vector<uint64_t>{1}));
}

TEST(CompilerProgram, ClosureCallsTheFunctionAroundIt) {
  // MakeClosure 3 1 1 gives the entry address, the parameter count and the number of captured
  // values. The captured n is pushed at address 1, before the Jump over the closure's body, so it
  // is on the stack when MakeClosure runs. The closure is compiled while outer is still
  // unfinished, yet its constant must end up as 1.0, the entry of outer.
  EXPECT_EQ(listing("fn outer(n) { inner = fn(k) { return outer(k) } return inner }"),
            R"(0: Jump 17
1: GetLocal 0
2: Jump 9
3: GetLocal 0
4: Constant 0 ; Float(1.0)
5: Call 1
6: Return
7: Constant 1 ; Vacuum
8: Return
9: MakeClosure 3 1 1
10: SetLocal 1
11: Constant 1 ; Vacuum
12: Pop
13: GetLocal 1
14: Return
15: Constant 1 ; Vacuum
16: Return
17: Halt
)");
}

// A number literal equal to the not-yet-known address marker stays a plain
// number after the function is placed.
TEST(CompilerProgram, LiteralEqualToAddressMarkerIsNotPatched) {
  // The literal is 2 to the power of 64. Slot 0 holds it, slot 1 holds the Vacuum left by the
  // assignment, and slot 2 holds the address of f. If addresses were filled in by comparing values
  // instead of by known positions, slot 0 would turn into 1.0 as well.
  Result<CompiledProgram> program = compile_source("fn f() { x = 18446744073709551616 return f }");
  ASSERT_TRUE(program.ok());
  std::string text = disassemble(program->chunk);
  EXPECT_NE(text.find("Constant 0 ; Float(1.8446744073709552e19)"), std::string::npos) << text;
  EXPECT_NE(text.find("Constant 2 ; Float(1.0)"), std::string::npos) << text;
}

TEST(CompilerProgram, CapsuleDefinition) {
  // The four operands of DefineCapsule are constant slots for the class name, the base or Vacuum,
  // the comma-joined fields, and the methods as name:address:parameters. The implicit self is not
  // counted, so len is listed with 0 parameters. The method bodies come first, and the Jump in
  // front of them lands on DefineCapsule itself.
  EXPECT_EQ(listing("capsule Point { x, y len() { return 0 } }"), R"(0: Jump 5
1: Constant 0 ; Float(0.0)
2: Return
3: Constant 1 ; Vacuum
4: Return
5: DefineCapsule 2 1 3 4 ; String("Point"), Vacuum, String("x,y"), String("len:1:0")
6: Halt
)");
  // Methods get "self" as slot 0; a repeated method name is listed once, with
  // the address and parameter count of its last definition; a class without
  // fields has the empty field list.
  EXPECT_EQ(listing("capsule C extends B { m(a, b) { return b } n() {} m() {} }"),
            R"(0: Jump 9
1: GetLocal 2
2: Return
3: Constant 0 ; Vacuum
4: Return
5: Constant 1 ; Vacuum
6: Return
7: Constant 2 ; Vacuum
8: Return
9: DefineCapsule 3 4 5 6 ; String("C"), String("B"), String(""), String("m:7:0,n:5:0")
10: Halt
)");
}

TEST(CompilerProgram, MethodsMayConstructTheirOwnClass) {
  // The body of make is compiled before DefineCapsule is emitted, so the class and its fields must
  // be known to the compiler earlier than that. Otherwise P { x: 1 } would be rejected as an
  // unknown class. The name "P" takes one constant slot, used by both NewCapsule and
  // DefineCapsule.
  EXPECT_EQ(listing("capsule P { x make() { return P { x: 1 } } }"), R"(0: Jump 6
1: Constant 0 ; Float(1.0)
2: NewCapsule 1 ; String("P")
3: Return
4: Constant 2 ; Vacuum
5: Return
6: DefineCapsule 1 2 3 4 ; String("P"), Vacuum, String("x"), String("make:1:0")
7: Halt
)");
}

// Captures are a copy of every local of the enclosing body at the moment the
// closure is made.
TEST(CompilerProgram, ClosuresSnapshotTheEnclosingLocals) {
  // The first closure captures only a. When the second is made, the locals are a, f and b in slots
  // 0 to 2, so three values are pushed in that order and b becomes upvalue 2, although a and f are
  // not used in the body. Upvalue numbers therefore follow the enclosing slots, not the order of
  // use.
  EXPECT_EQ(listing("a = 1 f = fn() { return a } b = 2 g = fn() { return b }"),
            R"(0: Constant 0 ; Float(1.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: GetLocal 0
5: Jump 10
6: GetUpvalue 0
7: Return
8: Constant 2 ; Vacuum
9: Return
10: MakeClosure 6 0 1
11: SetLocal 1
12: Constant 1 ; Vacuum
13: Pop
14: Constant 3 ; Float(2.0)
15: SetLocal 2
16: Constant 1 ; Vacuum
17: Pop
18: GetLocal 0
19: GetLocal 1
20: GetLocal 2
21: Jump 26
22: GetUpvalue 2
23: Return
24: Constant 4 ; Vacuum
25: Return
26: MakeClosure 22 0 3
27: SetLocal 3
28: Constant 1 ; Vacuum
29: Pop
30: Halt
)");
}

TEST(CompilerProgram, ClosureLookupOrder) {
  // Slots start again at 0 inside a closure. In the first case GetLocal 0 at address 6 is the
  // parameter, while GetLocal 0 at address 4 reads the outer a to capture it. In the last case
  // SetUpvalue 0 writes to the captured value and no new local is made for a.
  expect_listings({
      // Reading and assignment both find the parameter (a local) before the
      // capture of the same name; a name that is only captured is assigned in
      // the capture.
      {"a = 1 f = fn(a) { return a }", R"(0: Constant 0 ; Float(1.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: GetLocal 0
5: Jump 10
6: GetLocal 0
7: Return
8: Constant 2 ; Vacuum
9: Return
10: MakeClosure 6 1 1
11: SetLocal 1
12: Constant 1 ; Vacuum
13: Pop
14: Halt
)"},
      {"a = 1 f = fn(a) { a = 3 }", R"(0: Constant 0 ; Float(1.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: GetLocal 0
5: Jump 12
6: Constant 2 ; Float(3.0)
7: SetLocal 0
8: Constant 3 ; Vacuum
9: Pop
10: Constant 3 ; Vacuum
11: Return
12: MakeClosure 6 1 1
13: SetLocal 1
14: Constant 1 ; Vacuum
15: Pop
16: Halt
)"},
      {"a = 1 f = fn() { a = 2 }", R"(0: Constant 0 ; Float(1.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: GetLocal 0
5: Jump 12
6: Constant 2 ; Float(2.0)
7: SetUpvalue 0
8: Constant 3 ; Vacuum
9: Pop
10: Constant 3 ; Vacuum
11: Return
12: MakeClosure 6 0 1
13: SetLocal 1
14: Constant 1 ; Vacuum
15: Pop
16: Halt
)"},
  });
}

// --- Statements --------------------------------------------------------------

TEST(CompilerStatements, Listings) {
  // An assignment is an expression that yields Vacuum, which explains the Constant and Pop after a
  // SetLocal. In the nested loops the Jumps back to 2 and 0 are still emitted behind a "clip",
  // though nothing reaches them there. send evaluates the target before the message. dock and
  // chamber emit nothing by themselves; the docked name io simply reads as Vacuum.
  expect_listings({
      {"x = 5", R"(0: Constant 0 ; Float(5.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: Halt
)"},
      {"if true { 1 }", R"(0: Constant 0 ; Boolean(true)
1: JumpIfFalse 4
2: Constant 1 ; Float(1.0)
3: Pop
4: Halt
)"},
      {"if true { 1 } else { 2 }", R"(0: Constant 0 ; Boolean(true)
1: JumpIfFalse 5
2: Constant 1 ; Float(1.0)
3: Pop
4: Jump 7
5: Constant 2 ; Float(2.0)
6: Pop
7: Halt
)"},
      {"orbit false {}", R"(0: Constant 0 ; Boolean(false)
1: JumpIfFalse 3
2: Jump 0
3: Halt
)"},
      // "clip" leaves only the innermost loop.
      {"orbit true { orbit false { clip } clip }", R"(0: Constant 0 ; Boolean(true)
1: JumpIfFalse 8
2: Constant 1 ; Boolean(false)
3: JumpIfFalse 6
4: Jump 6
5: Jump 2
6: Jump 8
7: Jump 0
8: Halt
)"},
      {"jettison", R"(0: Constant 0 ; String("Program jettisoned.")
1: Jettison
2: Halt
)"},
      {"jettison 5", "0: Constant 0 ; Float(5.0)\n1: Jettison\n2: Halt\n"},
      {"return", "0: Constant 0 ; Vacuum\n1: Return\n2: Halt\n"},
      {"send 1 to 2", R"(0: Constant 0 ; Float(2.0)
1: Constant 1 ; Float(1.0)
2: Send
3: Pop
4: Halt
)"},
      {"fn w(a) {} spawn w(1)", R"(0: Jump 3
1: Constant 0 ; Vacuum
2: Return
3: Constant 1 ; Float(1.0)
4: Spawn 2 1 ; String("w")
5: Pop
6: Halt
)"},
      {"dock std.io x = io", R"(0: Constant 0 ; Vacuum
1: SetLocal 0
2: Constant 0 ; Vacuum
3: Pop
4: Halt
)"},
      {R"(chamber "lib" x = 1)", R"(0: Constant 0 ; Float(1.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: Halt
)"},
  });
}

TEST(CompilerStatements, ForLoop) {
  // Slot 0 holds the list, slot 1 the index and slot 2 holds v. The list is evaluated once, but
  // Len is taken again on each pass at address 9, so the bound follows the list's current length.
  // For the literal the element count is pushed after the elements: constant 1 appears twice
  // because it is both the second element and the count of 2.
  EXPECT_EQ(listing("for v in [1, 2] { transmit(v) }"), R"(0: Constant 0 ; Float(1.0)
1: Constant 1 ; Float(2.0)
2: Constant 1 ; Float(2.0)
3: MakeList
4: SetLocal 0
5: Constant 2 ; Float(0.0)
6: SetLocal 1
7: GetLocal 1
8: GetLocal 0
9: Len
10: Less
11: JumpIfFalse 24
12: GetLocal 0
13: GetLocal 1
14: GetIndex
15: SetLocal 2
16: GetLocal 2
17: Syscall 0
18: Pop
19: GetLocal 1
20: Constant 0 ; Float(1.0)
21: Add
22: SetLocal 1
23: Jump 7
24: Halt
)");
}

TEST(CompilerStatements, ClipInForLeavesTheLoop) {
  // The loop's test at address 9 and the "clip" at 14 must share the exit at 20, behind the index
  // step and the backward Jump. The variable x gets slot 3, since the list, the index and v keep
  // slots 0 to 2 after the loop ends.
  std::string text = listing("for v in [] { clip } x = 1");
  EXPECT_NE(text.find("9: JumpIfFalse 20\n"), std::string::npos) << text;
  EXPECT_NE(text.find("14: Jump 20\n"), std::string::npos) << text;
  EXPECT_NE(text.find("20: Constant 1 ; Float(1.0)\n21: SetLocal 3\n"), std::string::npos) << text;
}

// Hidden locals of loops and higher-order built-ins share one counter, so
// each expansion gets fresh slots.
TEST(CompilerStatements, HiddenLocalsAreNumberedAcrossLoopsAndExpansions) {
  std::string text = listing("l = [] for a in l {} l.map(l) for b in l {}");
  // l = 0; $iter1 1, $idx1 2, a 3; $ho_src2 4, $ho_fn2 5, $ho_i2 6, $ho_out2 7;
  // $iter3 8, $idx3 9, b 10.
  EXPECT_NE(text.find("SetLocal 7\n"), std::string::npos) << text;
  // The newline in each search text ends the slot number, so a longer number with the same first
  // digits can't match by accident.
  EXPECT_NE(text.find("SetLocal 8\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SetLocal 10\n"), std::string::npos) << text;
  // Slot 10, for b, must be the highest; a store to slot 11 would mean that some expansion
  // reserved one local too many.
  EXPECT_EQ(text.find("SetLocal 11\n"), std::string::npos) << text;
}

TEST(CompilerStatements, Match) {
  // The subject stays on the stack while the arms are tried, and each test works on a Dup of it.
  // An arm that matches drops the subject before its body and then jumps over the Pop at address
  // 20, which is for the path where no arm matched. Without that jump the subject would be popped
  // twice. The arm n makes no test: it stores a copy in slot 1.
  EXPECT_EQ(listing(R"(x = 5 match x { 1 => { transmit("one") } n => { transmit(n) } })"),
            R"(0: Constant 0 ; Float(5.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: GetLocal 0
5: Dup
6: MatchConst 2 ; Float(1.0)
7: JumpIfFalse 13
8: Pop
9: Constant 3 ; String("one")
10: Syscall 0
11: Pop
12: Jump 21
13: Dup
14: SetLocal 1
15: Pop
16: GetLocal 1
17: Syscall 0
18: Pop
19: Jump 21
20: Pop
21: Halt
)");
  // A literal or Vacuum is tested with MatchConst. Point becomes a MatchCapsule test even though
  // this source defines no such class, whereas n in the listing above became a variable. The arm _
  // only drops the subject, so nothing reaches the Pop at address 18 here.
  EXPECT_EQ(listing(R"(match 1 { "s" => {} Vacuum => {} Point => {} _ => {} })"),
            R"(0: Constant 0 ; Float(1.0)
1: Dup
2: MatchConst 1 ; String("s")
3: JumpIfFalse 6
4: Pop
5: Jump 19
6: Dup
7: MatchConst 2 ; Vacuum
8: JumpIfFalse 11
9: Pop
10: Jump 19
11: Dup
12: MatchCapsule 3 ; String("Point")
13: JumpIfFalse 16
14: Pop
15: Jump 19
16: Pop
17: Jump 19
18: Pop
19: Halt
)");
}

TEST(CompilerStatements, Explore) {
  // BeginExplore carries the address of the divert part, 5, where the first instruction stores the
  // value left on the stack into e. The normal path runs EndExplore and then jumps to 11; without
  // that Jump it would run into the handler with no value to store.
  EXPECT_EQ(listing(R"(explore { jettison "bad" } divert (e) { transmit(e) })"),
            R"(0: BeginExplore 5
1: Constant 0 ; String("bad")
2: Jettison
3: EndExplore
4: Jump 11
5: SetLocal 0
6: Constant 1 ; Vacuum
7: Pop
8: GetLocal 0
9: Syscall 0
10: Pop
11: Halt
)");
}

// A "clip" never reaches through a closure to a loop of the enclosing body.
TEST(CompilerStatements, ClipInsideClosure) {
  // The closure's body is compiled in the middle of the loop's body, so the record of open loops
  // has to be set aside for it. Otherwise this "clip" would become a Jump out of the closure's
  // code into the enclosing code.
  EXPECT_EQ(compile_error("orbit true { f = fn() { clip } }"),
            "'clip' used outside of an orbit loop.");
  EXPECT_EQ(compile_error("for x in [] { f = fn() { if true { clip } } }"),
            "'clip' used outside of an orbit loop.");
  // A loop inside the closure is the closure's own.
  EXPECT_EQ(listing("orbit true { f = fn() { orbit true { clip } } }"),
            R"(0: Constant 0 ; Boolean(true)
1: JumpIfFalse 14
2: Jump 9
3: Constant 1 ; Boolean(true)
4: JumpIfFalse 7
5: Jump 7
6: Jump 3
7: Constant 2 ; Vacuum
8: Return
9: MakeClosure 3 0 0
10: SetLocal 0
11: Constant 2 ; Vacuum
12: Pop
13: Jump 0
14: Halt
)");
}

// --- Expressions and calls -------------------------------------------------------

TEST(CompilerExpressions, Listings) {
  // Both "or" and "and" leave exactly one value. "or" keeps a copy of the left side: if it is
  // false, the Pop at address 4 drops it and the right side replaces it, else the Jump to 6 keeps
  // it. A list takes its count from the stack, but a dict has it in the instruction, and a
  // repeated key still counts, so two "a" entries give MakeDict 2. SetIndex expects the container,
  // the index and the value, in that order.
  expect_listings({
      {"1 or 2", R"(0: Constant 0 ; Float(1.0)
1: Dup
2: JumpIfFalse 4
3: Jump 6
4: Pop
5: Constant 1 ; Float(2.0)
6: Pop
7: Halt
)"},
      {"1 and 2", R"(0: Constant 0 ; Float(1.0)
1: Dup
2: JumpIfFalse 5
3: Pop
4: Constant 1 ; Float(2.0)
5: Pop
6: Halt
)"},
      {"[1, 2, 3]", R"(0: Constant 0 ; Float(1.0)
1: Constant 1 ; Float(2.0)
2: Constant 2 ; Float(3.0)
3: Constant 2 ; Float(3.0)
4: MakeList
5: Pop
6: Halt
)"},
      {"[]", "0: Constant 0 ; Float(0.0)\n1: MakeList\n2: Pop\n3: Halt\n"},
      {R"({"a": 1, "a": 2})", R"(0: Constant 0 ; String("a")
1: Constant 1 ; Float(1.0)
2: Constant 0 ; String("a")
3: Constant 2 ; Float(2.0)
4: MakeDict 2
5: Pop
6: Halt
)"},
      {"-1 + 2 * 3 % 4 - 5 / 6", R"(0: Constant 0 ; Float(1.0)
1: Negate
2: Constant 1 ; Float(2.0)
3: Constant 2 ; Float(3.0)
4: Multiply
5: Constant 3 ; Float(4.0)
6: Modulo
7: Add
8: Constant 4 ; Float(5.0)
9: Constant 5 ; Float(6.0)
10: Divide
11: Subtract
12: Pop
13: Halt
)"},
      {"(not (1 == 2)) != (1 < 2)", R"(0: Constant 0 ; Float(1.0)
1: Constant 1 ; Float(2.0)
2: Equal
3: Not
4: Constant 0 ; Float(1.0)
5: Constant 1 ; Float(2.0)
6: Less
7: NotEqual
8: Pop
9: Halt
)"},
      {"1 > 2 1 <= 2 1 >= 2", R"(0: Constant 0 ; Float(1.0)
1: Constant 1 ; Float(2.0)
2: Greater
3: Pop
4: Constant 0 ; Float(1.0)
5: Constant 1 ; Float(2.0)
6: LessEqual
7: Pop
8: Constant 0 ; Float(1.0)
9: Constant 1 ; Float(2.0)
10: GreaterEqual
11: Pop
12: Halt
)"},
      {"x = [] x[0] = ref x[1]", R"(0: Constant 0 ; Float(0.0)
1: MakeList
2: SetLocal 0
3: Constant 1 ; Vacuum
4: Pop
5: GetLocal 0
6: Constant 0 ; Float(0.0)
7: GetLocal 0
8: Constant 2 ; Float(1.0)
9: GetIndex
10: MakeRef
11: SetIndex
12: Pop
13: Halt
)"},
      {"x = 1 x.a = x.b", R"(0: Constant 0 ; Float(1.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: GetLocal 0
5: GetLocal 0
6: GetProperty 2 ; String("b")
7: SetProperty 3 ; String("a")
8: Pop
9: Halt
)"},
      {"true false Vacuum receive self", R"(0: Constant 0 ; Boolean(true)
1: Pop
2: Constant 1 ; Boolean(false)
3: Pop
4: Constant 2 ; Vacuum
5: Pop
6: Receive
7: Pop
8: GetSelf
9: Pop
10: Halt
)"},
      {"super.init(1, 2)", R"(0: GetSelf
1: Constant 0 ; Float(1.0)
2: Constant 1 ; Float(2.0)
3: CallSuper 2 2 ; String("init")
4: Pop
5: Halt
)"},
  });
}

// Base-class fields come first; each field takes its first entry or Vacuum;
// entries that name no field are not compiled.
TEST(CompilerExpressions, CapsuleConstruction) {
  // NewCapsule has no count operand, so exactly one value per field must be on the stack, in field
  // order a, b, c. Here a has no entry and gets Vacuum, b gets 2 and c gets 3, whatever order the
  // source gives them in. Neither 9 nor 7 appears among the constants, so the entry for z and the
  // second entry for b leave no trace.
  EXPECT_EQ(listing("capsule A { a } capsule B extends A { b, c } B { c: 3, z: 9, b: 2, b: 7 }"),
            R"(0: Jump 1
1: DefineCapsule 0 1 2 3 ; String("A"), Vacuum, String("a"), String("")
2: Jump 3
3: DefineCapsule 4 0 5 3 ; String("B"), String("A"), String("b,c"), String("")
4: Constant 1 ; Vacuum
5: Constant 6 ; Float(2.0)
6: Constant 7 ; Float(3.0)
7: NewCapsule 4 ; String("B")
8: Pop
9: Halt
)");
}

TEST(CompilerCalls, BuiltInsAndNamespaces) {
  // The plain and the math. spelling must give the same instruction, and log and ln share one
  // operation. For proc.thread("f", 2, "x", "y") the extra arguments are pushed first, then the
  // count 2, then "f"; proc.pool_submit also puts the pool between count and name. parallel_map
  // and parallel_for already have the name last, so their source order is kept.
  expect_listings({
      {"sqrt(4)", "0: Constant 0 ; Float(4.0)\n1: MathOp 1\n2: Pop\n3: Halt\n"},
      {"math.sqrt(4)", "0: Constant 0 ; Float(4.0)\n1: MathOp 1\n2: Pop\n3: Halt\n"},
      {"log(1) ln(1)", R"(0: Constant 0 ; Float(1.0)
1: MathOp 8
2: Pop
3: Constant 0 ; Float(1.0)
4: MathOp 8
5: Pop
6: Halt
)"},
      {"math.log(1) math.random() atan2(1, 2)", R"(0: Constant 0 ; Float(1.0)
1: MathOp 8
2: Pop
3: MathOp 16
4: Pop
5: Constant 0 ; Float(1.0)
6: Constant 1 ; Float(2.0)
7: MathOp 15
8: Pop
9: Halt
)"},
      {"time.now()", "0: Syscall 12\n1: Pop\n2: Halt\n"},
      {R"(fs.write("p", "t"))", R"(0: Constant 0 ; String("p")
1: Constant 1 ; String("t")
2: Syscall 2
3: Pop
4: Halt
)"},
      {R"(LaunchControl.ReadFile("a"))", R"(0: Constant 0 ; String("a")
1: LaunchOp 9
2: Pop
3: Halt
)"},
      {"LaunchControl.Request(1, 2, 3) gfx.mouse() audio.duration(1)", R"(0: Constant 0 ; Float(1.0)
1: Constant 1 ; Float(2.0)
2: Constant 2 ; Float(3.0)
3: LaunchOp 39
4: Pop
5: GfxOp 12
6: Pop
7: Constant 0 ; Float(1.0)
8: AudioOp 3
9: Pop
10: Halt
)"},
      {"range(3) range(1, 3) range(1, 3, 1)", R"(0: Constant 0 ; Float(3.0)
1: Range 1
2: Pop
3: Constant 1 ; Float(1.0)
4: Constant 0 ; Float(3.0)
5: Range 2
6: Pop
7: Constant 1 ; Float(1.0)
8: Constant 0 ; Float(3.0)
9: Constant 1 ; Float(1.0)
10: Range 3
11: Pop
12: Halt
)"},
      {"x = [] push(x, 1) len(x) str(x) pop(x)", R"(0: Constant 0 ; Float(0.0)
1: MakeList
2: SetLocal 0
3: Constant 1 ; Vacuum
4: Pop
5: GetLocal 0
6: Constant 2 ; Float(1.0)
7: ListPush
8: Pop
9: GetLocal 0
10: Len
11: Pop
12: GetLocal 0
13: ToStr
14: Pop
15: GetLocal 0
16: ListPop
17: Pop
18: Halt
)"},
      // transmit takes any number of arguments and prints the last; the
      // others are evaluated and dropped.
      {"transmit() transmit(1, 2, 3)", R"(0: Syscall 0
1: Pop
2: Constant 0 ; Float(1.0)
3: Pop
4: Constant 1 ; Float(2.0)
5: Pop
6: Constant 2 ; Float(3.0)
7: Syscall 0
8: Pop
9: Halt
)"},
      // Four proc calls put the function name on top.
      {R"(proc.thread("f", 2, "x", "y"))", R"(0: Constant 0 ; String("x")
1: Constant 1 ; String("y")
2: Constant 2 ; Float(2.0)
3: Constant 3 ; String("f")
4: Syscall 19
5: Pop
6: Halt
)"},
      {R"(proc.pool_submit(7, "f", 1, "x"))", R"(0: Constant 0 ; String("x")
1: Constant 1 ; Float(1.0)
2: Constant 2 ; Float(7.0)
3: Constant 3 ; String("f")
4: Syscall 22
5: Pop
6: Halt
)"},
      {R"(proc.parallel_map(1, "f") proc.parallel_for(2, "g") proc.barrier_wait(3))",
       R"(0: Constant 0 ; Float(1.0)
1: Constant 1 ; String("f")
2: Syscall 25
3: Pop
4: Constant 2 ; Float(2.0)
5: Constant 3 ; String("g")
6: Syscall 26
7: Pop
8: Constant 4 ; Float(3.0)
9: Syscall 35
10: Pop
11: Halt
)"},
      {"net.close(1) time.components(1)", R"(0: Constant 0 ; Float(1.0)
1: Syscall 11
2: Pop
3: Constant 0 ; Float(1.0)
4: Syscall 17
5: Pop
6: Halt
)"},
  });
}

TEST(CompilerCalls, Classification) {
  // In f(1)(2) the outer argument 2 is pushed first, then f(1) is computed on top of it, and its
  // result is the callee of the second Call. In the len case constant 1 is both the argument 1 and
  // the address of the function. The two can share a slot because that address is already known
  // when the call is compiled.
  expect_listings({
      // A program function named like a built-in wins over the built-in.
      {"fn len(a, b) { return a } len(1, 2)", R"(0: Jump 5
1: GetLocal 0
2: Return
3: Constant 0 ; Vacuum
4: Return
5: Constant 1 ; Float(1.0)
6: Constant 2 ; Float(2.0)
7: Constant 1 ; Float(1.0)
8: Call 2
9: Pop
10: Halt
)"},
      // A local never shadows a namespace.
      {"math = 1 math.abs(1)", R"(0: Constant 0 ; Float(1.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: Constant 0 ; Float(1.0)
5: MathOp 0
6: Pop
7: Halt
)"},
      // Methods, with map/filter/reduce of other argument counts.
      {"x = [] x.push(1) x.map(1, 2) x.reduce(1)", R"(0: Constant 0 ; Float(0.0)
1: MakeList
2: SetLocal 0
3: Constant 1 ; Vacuum
4: Pop
5: GetLocal 0
6: Constant 2 ; Float(1.0)
7: CallMethod 3 1 ; String("push")
8: Pop
9: GetLocal 0
10: Constant 2 ; Float(1.0)
11: Constant 4 ; Float(2.0)
12: CallMethod 5 2 ; String("map")
13: Pop
14: GetLocal 0
15: Constant 2 ; Float(1.0)
16: CallMethod 6 1 ; String("reduce")
17: Pop
18: Halt
)"},
      // Any other callee: the arguments, then the callee, then Call.
      {"f = 1 f(2) f(1)(2)", R"(0: Constant 0 ; Float(1.0)
1: SetLocal 0
2: Constant 1 ; Vacuum
3: Pop
4: Constant 2 ; Float(2.0)
5: GetLocal 0
6: Call 1
7: Pop
8: Constant 2 ; Float(2.0)
9: Constant 0 ; Float(1.0)
10: GetLocal 0
11: Call 1
12: Call 1
13: Pop
14: Halt
)"},
      // A function name as a value is its entry address.
      {"fn f() {} g = f", R"(0: Jump 3
1: Constant 0 ; Vacuum
2: Return
3: Constant 1 ; Float(1.0)
4: SetLocal 0
5: Constant 0 ; Vacuum
6: Pop
7: Halt
)"},
  });
}

TEST(CompilerCalls, HigherOrderExpansions) {
  // The common start of the three listings: the function d at addresses 1 to 4, then the source
  // list stored in slot 0 and the function in slot 1. Both are evaluated once, before the loop.
  // Slot 2 is the index in each expansion and slot 3 the result.
  const char* head = R"(0: Jump 5
1: GetLocal 0
2: Return
3: Constant 0 ; Vacuum
4: Return
5: Constant 1 ; Float(0.0)
6: MakeList
7: SetLocal 0
8: Constant 2 ; Float(1.0)
9: SetLocal 1
)";
  // The output list is pushed at address 20, before the element and the call, so that ListPush
  // finds it beneath the call's result. Constant 2 is used both as the address of d and as the
  // index step, since both are 1.0.
  EXPECT_EQ(listing("fn d(x) { return x } [].map(d)"),
            std::string(head) + R"(10: Constant 1 ; Float(0.0)
11: MakeList
12: SetLocal 3
13: Constant 1 ; Float(0.0)
14: SetLocal 2
15: GetLocal 2
16: GetLocal 0
17: Len
18: Less
19: JumpIfFalse 33
20: GetLocal 3
21: GetLocal 0
22: GetLocal 2
23: GetIndex
24: GetLocal 1
25: Call 1
26: ListPush
27: Pop
28: GetLocal 2
29: Constant 2 ; Float(1.0)
30: Add
31: SetLocal 2
32: Jump 15
33: GetLocal 3
34: Pop
35: Halt
)");
  // The element is kept in slot 4 because it is needed twice: as the argument of the test and, if
  // that holds, as the value to append. A false result jumps to 32, the index step, and not to the
  // loop's head; jumping to 15 would test the same element for ever.
  EXPECT_EQ(listing("fn d(x) { return x } [].filter(d)"),
            std::string(head) + R"(10: Constant 1 ; Float(0.0)
11: MakeList
12: SetLocal 3
13: Constant 1 ; Float(0.0)
14: SetLocal 2
15: GetLocal 2
16: GetLocal 0
17: Len
18: Less
19: JumpIfFalse 37
20: GetLocal 0
21: GetLocal 2
22: GetIndex
23: SetLocal 4
24: GetLocal 4
25: GetLocal 1
26: Call 1
27: JumpIfFalse 32
28: GetLocal 3
29: GetLocal 4
30: ListPush
31: Pop
32: GetLocal 2
33: Constant 2 ; Float(1.0)
34: Add
35: SetLocal 2
36: Jump 15
37: GetLocal 3
38: Pop
39: Halt
)");
  // The start value 10 is evaluated after the list and the function and goes straight into slot 3,
  // so an empty list yields 10. Each pass pushes the accumulator before the element, which makes
  // it the first of the two arguments. Nothing here compares the parameter count of d, which is 1,
  // with the 2 of the Call.
  EXPECT_EQ(listing("fn d(x) { return x } [].reduce(d, 10)"),
            std::string(head) + R"(10: Constant 3 ; Float(10.0)
11: SetLocal 3
12: Constant 1 ; Float(0.0)
13: SetLocal 2
14: GetLocal 2
15: GetLocal 0
16: Len
17: Less
18: JumpIfFalse 31
19: GetLocal 3
20: GetLocal 0
21: GetLocal 2
22: GetIndex
23: GetLocal 1
24: Call 2
25: SetLocal 3
26: GetLocal 2
27: Constant 2 ; Float(1.0)
28: Add
29: SetLocal 2
30: Jump 14
31: GetLocal 3
32: Pop
33: Halt
)");
}

// --- Compile-time messages ---------------------------------------------------------

TEST(CompilerErrors, Messages) {
  // Top-level code sees only functions declared before it, but in a system block h is found ahead
  // of its declaration, so that case fails on the argument count instead. A function can't see
  // top-level variables, unlike a closure. An unknown member of time is reported as the undefined
  // identifier time, while math, gfx, audio and LaunchControl name the missing function.
  const Case cases[] = {
      {"x", "Undefined identifier: 'x'"},
      {"transmit", "Undefined identifier: 'transmit'"},
      {"f() fn f() {}", "Undefined identifier: 'f'"},
      {"x = 1 fn f() { return x }", "Undefined identifier: 'x'"},
      {"time.nope()", "Undefined identifier: 'time'"},
      {"fn f(a) {} f()", "Arg count mismatch for 'f': expected 1, got 0"},
      {"system S { g() { h(1) } h() {} }", "Arg count mismatch for 'h': expected 0, got 1"},
      {"sqrt()", "sqrt() expects 1 argument(s), got 0"},
      {"pow(1)", "pow() expects 2 argument(s), got 1"},
      {"log(1, 2)", "log() expects 1 argument(s), got 2"},
      {"range()", "range() expects 1, 2, or 3 arguments"},
      {"range(1, 2, 3, 4)", "range() expects 1, 2, or 3 arguments"},
      {"push(1)", "push() expects (list, value)"},
      {"len(1, 2)", "len() expects exactly 1 argument"},
      {"str()", "str() expects exactly 1 argument"},
      {"pop()", "pop() expects (list)"},
      {"LaunchControl.Nope()", "LaunchControl has no function 'Nope'"},
      {"LaunchControl.readfile(1)", "LaunchControl has no function 'readfile'"},
      {"LaunchControl.ReadFile()", "LaunchControl.ReadFile() expects 1 argument(s), got 0"},
      {"gfx.nope()", "gfx has no function 'nope'"},
      {"gfx.rect(1, 2, 3)", "gfx.rect() expects 7 argument(s), got 3"},
      {"audio.nope()", "audio has no function 'nope'"},
      {"audio.tone(1)", "audio.tone() expects 3 argument(s), got 1"},
      {"math.nope()", "math has no function 'nope'"},
      {"math.map(1)", "math has no function 'map'"},
      {"math.pow(1)", "math.pow() expects 2 argument(s), got 1"},
      {R"(proc.thread("f"))", "proc.thread: needs at least (fn_name, arg_count)"},
      {R"(proc.pool_submit(1, "f"))",
       "proc.pool_submit: needs at least (pool, fn_name, arg_count)"},
      {"proc.parallel_map(1)", "proc.parallel_map: expects (list, fn_name)"},
      {"proc.parallel_for(1, 2, 3)", "proc.parallel_for: expects (n, fn_name)"},
      {"proc.mutex_new(1)", "proc.mutex_new() expects 0 argument(s), got 1"},
      {"time.now(1)", "time.now() expects 0 argument(s), got 1"},
      {"net.send(1)", "net.send() expects 2 argument(s), got 1"},
      {"fs.write(p, c, x)", "fs.write() expects 2 argument(s), got 3"},
      {"Nope { }", "Unknown capsule class 'Nope'"},
      {"capsule B extends Missing {} B {}", "Unknown capsule class 'Missing'"},
      {"B {} capsule B {}", "Unknown capsule class 'B'"},
      {"capsule A extends A {} A {}", "Capsule class 'A' inherits from itself"},
      {"capsule A extends B {} capsule B extends A {} A {}",
       "Capsule class 'A' inherits from itself"},
      {"clip", "'clip' used outside of an orbit loop."},
      {"fn f() { clip }", "'clip' used outside of an orbit loop."},
      {"spawn w()", "spawn: unknown function 'w'"},
      {"spawn w() fn w() {}", "spawn: unknown function 'w'"},
      {"fn w(a) {} spawn w()", "spawn: 'w' expects 1 args, got 0"},
      // The first error wins, also inside nested bodies.
      {"fn f() { g = fn() { y } } z", "Undefined identifier: 'y'"},
      {"capsule P { m() { return q } }", "Undefined identifier: 'q'"},
  };
  // The order of checks is covered too. In fs.write(p, c, x) the names are undefined, yet the
  // count is reported, so it is checked before the arguments are compiled. A base class is looked
  // up when an instance is built, not when the class is defined, so the cases with a missing base
  // or a cycle end in a construction.
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.source), c.expected) << c.source;
}

// The compiler walks trees recursively; the deepest trees the parser
// accepts compile.
TEST(CompilerErrors, DeepTreesCompile) {
  std::string sum = "x = 1";
  // This makes a tree a thousand additions deep on its left side.
  for (int i = 0; i < 1000; ++i) sum += " + 1";
  EXPECT_TRUE(compile_source(sum).ok());

  // Flat operator chains are compiled along their left spine in a loop:
  // any length compiles, to the code of the nested walk.
  std::string chain = "x = 1";
  // Each third step adds an "or", so 100,000 steps give 33,333 of them and 66,667 subtractions.
  for (int i = 0; i < 100'000; ++i) chain += i % 3 == 2 ? " or 1" : " - 1";
  Result<CompiledProgram> long_chain = compile_source(chain);
  // Stops here on failure, because the size check reads the compiled chunk.
  ASSERT_TRUE(long_chain.ok()) << long_chain.error();
  // The first operand is one instruction. A subtraction adds two, a Constant and Subtract. An "or"
  // adds five: Dup, JumpIfFalse, Jump, Pop and the right side's Constant. The last four are
  // SetLocal, the assignment's Vacuum, its Pop and Halt. The total is 300,004.
  EXPECT_EQ(long_chain->chunk.code.size(), 1 + 66'667 * 2 + 33'333 * 5 + 4u);

  std::string closures = "x = 1";
  for (int i = 0; i < 60; ++i) closures += " f = fn() {";
  closures += " return x";
  for (int i = 0; i < 60; ++i) closures += " }";
  // The outermost closure captures x, but the next one captures only that closure's own locals,
  // and there are none. This error also shows that the compiler reached the innermost body instead
  // of stopping at the depth.
  EXPECT_EQ(compile_error(closures), "Undefined identifier: 'x'");  // captures one level only

  std::string loops;
  // The single "clip" sits in the innermost of 200 open loops, so the compiler has to keep track
  // of 200 loop exits at once.
  for (int i = 0; i < 200; ++i) loops += "orbit true { ";
  loops += "clip";
  for (int i = 0; i < 200; ++i) loops += " }";
  EXPECT_TRUE(compile_source(loops).ok());
}

// Every kind of instruction the compiler emits, every system call kind
// included, survives the program blob unchanged.
TEST(CompilerProgram, OutputRoundTripsThroughTheBlob) {
  std::string source = R"(
    capsule A { a m() { return self.a } }
    capsule B extends A { b m() { return super.m() } }
    system S {
      permit fs.read("x")
      f(n) { if n < 1 { return 0 } return f(n - 1) }
      launch() {
        xs = [1, "two", true, Vacuum]
        d = {"k": ref xs}
        d["k"] = B { a: 1, b: 2 }.m()
        for x in xs { if x == 2 { clip } }
        orbit false {}
        k = fn(v) { xs = v return not -v }
        ys = xs.map(k).filter(k).reduce(k, 0)
        match ys { 1 => {} "s" => {} Vacuum => {} A => {} n => {} _ => {} }
        explore { jettison } divert (e) { jettison e }
        spawn f(1)
        send receive to 1
        transmit(len(xs), str(1), pop(xs), push(xs, 1), range(1, 2, 3), sqrt(2) % 3 / 4)
        LaunchControl.GetEnv("HOME") gfx.width() audio.play("a")
      }
    })";
  for (const BuiltinOp& call : kSyscalls) {
    // An entry without a namespace can't be written as ns.name(), so it is skipped here.
    if (call.ns.empty()) continue;
    std::string args;
    // Builds as many ones as the entry's arity asks for, and an empty list for zero. The values
    // don't matter, since the program is compiled and never run.
    for (int i = 0; i < call.arity.count; ++i) args += i == 0 ? "1" : ", 1";
    source += fmt::format("\n{}.{}({})", call.ns, call.name, args);
  }
  Result<CompiledProgram> program = compile_source(source);
  ASSERT_TRUE(program.ok()) << program.error();
  Result<ProgramBlob> blob =
      deserialize_blob(serialize_blob(program->chunk, program->fn_addresses, program->fn_arities));
  ASSERT_TRUE(blob.ok()) << blob.error();
  // The listing shows the constants an instruction refers to, which the raw comparison below can't
  // do because code holds only their slot numbers. It also gives a readable difference when the
  // round trip fails.
  EXPECT_EQ(disassemble(blob->chunk), disassemble(program->chunk));
  EXPECT_EQ(blob->chunk.code, program->chunk.code);
  EXPECT_EQ(blob->fn_addresses, program->fn_addresses);
  EXPECT_EQ(blob->fn_arities, program->fn_arities);
}

// --- Prelude ----------------------------------------------------------------------

TEST(CompilerPrelude, ModuleCodeRunsFirstAndItsFunctionsAreCallable) {
  // Compiled alone, this module ends in Halt at address 5. As a prelude the same place holds Jump
  // 6, so control passes from the module's code into the program. The module's addresses don't
  // move, which keeps helper valid at 1. The program also reuses the module's constants: its
  // Vacuum is slot 0.
  Result<CompiledProgram> module = compile_source("fn helper(a) { return a }");
  ASSERT_TRUE(module.ok());
  Compiler compiler;
  compiler.with_prelude(std::move(module->chunk), module->fn_addresses, module->fn_arities);
  Result<CompiledProgram> program =
      std::move(compiler).compile(parse_source("transmit(helper(1)) x = helper"));
  ASSERT_TRUE(program.ok()) << program.error();
  EXPECT_EQ(disassemble(program->chunk), R"(0: Jump 5
1: GetLocal 0
2: Return
3: Constant 0 ; Vacuum
4: Return
5: Jump 6
6: Constant 1 ; Float(1.0)
7: Constant 1 ; Float(1.0)
8: Call 1
9: Syscall 0
10: Pop
11: Constant 1 ; Float(1.0)
12: SetLocal 0
13: Constant 0 ; Vacuum
14: Pop
15: Halt
)");
  EXPECT_EQ(program->fn_addresses, (FnTable{{"helper", 1}}));
  EXPECT_EQ(program->fn_arities, (FnTable{{"helper", 1}}));
}

TEST(CompilerPrelude, SpawnAndArityChecksSeePreludeFunctions) {
  // The spawn needs both prelude tables: the addresses make w a known function, and the parameter
  // counts supply the 2 in the message. Without the first the error would be the one for an
  // unknown function.
  Result<CompiledProgram> module = compile_source("fn w(a, b) {}");
  ASSERT_TRUE(module.ok());
  Compiler compiler;
  compiler.with_prelude(std::move(module->chunk), module->fn_addresses, module->fn_arities);
  Result<CompiledProgram> program = std::move(compiler).compile(parse_source("spawn w(1)"));
  ASSERT_FALSE(program.ok());
  EXPECT_EQ(program.error(), "spawn: 'w' expects 2 args, got 1");
}

TEST(CompilerPrelude, EmptyPreludeChangesNothing) {
  Compiler compiler;
  // The result must equal that of an empty program compiled without a prelude, so no Jump may be
  // left in front of the Halt.
  compiler.with_prelude(Chunk{}, FnTable{}, FnTable{});
  Result<CompiledProgram> program = std::move(compiler).compile(parse_source(""));
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(disassemble(program->chunk), "0: Halt\n");
}

}  // namespace
