/*
 * Feeds short source texts to the semantic analyzer and compares its answer with "ok" or with the
 * exact text of the first failure. Most tests are tables of rows: run_table hands each source to
 * analyze, which parses it, walks the tree with a new analyzer and reduces the result to one
 * string. An analyzer keeps the permits it has met from one program to the next, so a check that
 * needs a blank state must start with a new one. A few trees are built by hand, to reach the
 * analyzer without the parser or to nest deeper than source text conveniently could. The waiver
 * tests at the end read the analyzer's state after the walk instead of just its status.
 */
#include "analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.h"
#include "lexer.h"
#include "parser.h"
#include "security.h"
#include "small_stack.h"

namespace {

// Collects all tokens first, because the parser takes the whole list. A source that does not parse
// marks the test as failed but does not stop it: the caller gets an empty program and carries on,
// so an "ok" from such a source cannot turn the test green.
Program parse_program(std::string_view source) {
  Lexer lexer(source);
  std::vector<Token> tokens;
  Token token;
  // Any outcome other than Token ends the loop, and the parser gets the tokens collected up to
  // there.
  while (lexer.next(token) == LexOutcome::Token) {
    tokens.push_back(std::move(token));
    // The push above moved the token's contents away, which leaves them valid but unspecified; a
    // new Token gives the next call default fields to fill.
    token = Token{};
  }
  Result<Program> program = Parser(std::move(tokens)).parse();
  // The streamed text is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(program.ok()) << source << ": " << program.error();
  return program.ok() ? std::move(program).value() : Program{};
}

// "ok" or the analyzer's message, from a fresh analyzer.
std::string analyze(std::string_view source) {
  Program program = parse_program(source);
  SemanticAnalyzer analyzer;
  Status status = analyzer.analyze(program);
  return status.ok() ? "ok" : status.error();
}

// Keeps the expected wording in one place, since the tests compare whole messages. For example,
// breach("a.txt", "fs.write") gives: Security Breach: No permit for 'a.txt' (requires fs.write).
std::string breach(std::string_view resource, std::string_view capability) {
  return "Security Breach: No permit for '" + std::string(resource) + "' (requires " +
         std::string(capability) + ").";
}

// One table row. The source is a plain pointer, so it has to be a string literal or something else
// that outlives the table; the expected text is an owned string because breach builds it at run
// time.
struct Case {
  const char* source;
  std::string expected;
};

// Rows share no permits, as each one gets its own analyzer, so they can be added or reordered
// freely. EXPECT lets the rows after a failing one still run, and the source is printed to tell
// which row it was.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(analyze(c.source), c.expected) << "source: " << c.source;
}

TEST(SecurityContext, GrantsArePlainPrefixesPerCapability) {
  SecurityContext context;
  // Without a grant even the empty resource is refused. That differs from a grant of the empty
  // prefix, tested at the end, which covers everything.
  EXPECT_FALSE(context.is_authorized("fs.read", ""));
  EXPECT_FALSE(context.is_authorized("fs.read", "data/a.txt"));

  context.grant("fs.read", "data");
  EXPECT_TRUE(context.is_authorized("fs.read", "data"));
  EXPECT_TRUE(context.is_authorized("fs.read", "data/a.txt"));
  EXPECT_TRUE(context.is_authorized("fs.read", "database.txt"));  // no path logic
  // The resource must begin with the whole grant: "dat" is shorter than "data" and so cannot, and
  // "Data/a.txt" below differs in its first letter because case counts.
  EXPECT_FALSE(context.is_authorized("fs.read", "dat"));
  EXPECT_FALSE(context.is_authorized("fs.read", "Data/a.txt"));
  EXPECT_FALSE(context.is_authorized("fs.write", "data/a.txt"));
  // Only resources are matched by prefix. Capabilities must be equal, so "fs.rea" gets nothing
  // from a grant of "fs.read".
  EXPECT_FALSE(context.is_authorized("fs.rea", "data/a.txt"));

  // A further grant adds to the earlier ones and does not replace them, and giving the same one
  // twice does no harm: both "data" and "logs/" must still match afterwards.
  context.grant("fs.read", "logs/");
  context.grant("fs.read", "logs/");
  EXPECT_TRUE(context.is_authorized("fs.read", "data/x"));
  EXPECT_TRUE(context.is_authorized("fs.read", "logs/today"));

  // Every string starts with the empty prefix, so this one grant covers any resource of os.exec,
  // the empty one included.
  context.grant("os.exec", "");
  EXPECT_TRUE(context.is_authorized("os.exec", "anything at all"));
  EXPECT_TRUE(context.is_authorized("os.exec", ""));
}

// The lookup takes the bare operation name, without "LaunchControl." in front. Names with no
// capability must give an empty optional, among them "readfile", which differs from a guarded name
// only in case, and the empty name.
TEST(LaunchRequiredCap, Table) {
  struct Row {
    const char* operation;
    const char* capability;  // nullptr: none
  };
  const Row rows[] = {
      {"ReadFile", "os.read"},
      {"WriteFile", "os.write"},
      {"AppendFile", "os.write"},
      {"Delete", "os.write"},
      {"DeleteDir", "os.write"},
      {"MakeDir", "os.write"},
      {"Move", "os.write"},
      {"Copy", "os.write"},
      {"Rename", "os.write"},
      {"SetCurrentDirectory", "os.write"},
      {"Get", "os.net"},
      {"Put", "os.net"},
      {"Post", "os.net"},
      {"Request", "os.net"},
      {"Download", "os.net"},
      {"Upload", "os.net"},
      {"Run", "os.exec"},
      {"RunArgs", "os.exec"},
      {"Shell", "os.exec"},
      {"GetEnv", nullptr},
      {"ListDir", nullptr},
      {"readfile", nullptr},
      {"", nullptr},
  };
  for (const Row& row : rows) {
    std::optional<std::string_view> capability = launch_required_cap(row.operation);
    if (row.capability) {
      // ASSERT, not EXPECT, because the next line dereferences the optional, which is undefined
      // when it is empty. The price is that the rows after such a failure are not checked.
      ASSERT_TRUE(capability.has_value()) << row.operation;
      EXPECT_EQ(*capability, row.capability) << row.operation;
    } else {
      EXPECT_FALSE(capability.has_value()) << row.operation;
    }
  }
}

// The guarded operations as the analyzer listed them before its permits
// came from the operation tables: every one keeps its capability, and no
// other operation of any table gains one.
TEST(SemanticAnalyzer, EveryOperationKeepsItsPermit) {
  // Keys are full call names, namespace and operation joined by a dot. The map is compared with
  // the tables in both directions: an operation that is not listed must analyze as "ok", and a
  // listed name must turn up in a table. An operation that gains or changes a capability therefore
  // needs its entry changed here too.
  const std::map<std::string, std::string> guarded = {
      {"fs.exists", "fs.read"},
      {"fs.airlock", "fs.read"},
      {"fs.write", "fs.write"},
      {"fs.delete", "fs.write"},
      {"net.post", "net.transmit"},
      {"net.recv", "net.transmit"},
      {"net.send", "net.transmit"},
      {"net.fetch", "net.transmit"},
      {"net.close", "net.transmit"},
      {"net.listen", "net.transmit"},
      {"net.accept", "net.transmit"},
      {"net.connect", "net.transmit"},
      {"net.request", "net.transmit"},
      {"time.sleep", "time.sleep"},
      {"LaunchControl.ReadFile", "os.read"},
      {"LaunchControl.WriteFile", "os.write"},
      {"LaunchControl.AppendFile", "os.write"},
      {"LaunchControl.Delete", "os.write"},
      {"LaunchControl.DeleteDir", "os.write"},
      {"LaunchControl.MakeDir", "os.write"},
      {"LaunchControl.Move", "os.write"},
      {"LaunchControl.Copy", "os.write"},
      {"LaunchControl.Rename", "os.write"},
      {"LaunchControl.SetCurrentDirectory", "os.write"},
      {"LaunchControl.Get", "os.net"},
      {"LaunchControl.Put", "os.net"},
      {"LaunchControl.Post", "os.net"},
      {"LaunchControl.Request", "os.net"},
      {"LaunchControl.Download", "os.net"},
      {"LaunchControl.Upload", "os.net"},
      {"LaunchControl.Run", "os.exec"},
      {"LaunchControl.RunArgs", "os.exec"},
      {"LaunchControl.Shell", "os.exec"},
      {"LaunchControl.Exec", "os.exec"},
  };
  // Counts the table operations that have an entry in the map. Without it a misspelt or outdated
  // key would go unnoticed, since the loop asks only about names the tables contain.
  size_t found = 0;
  for (std::span<const BuiltinOp> table : kBuiltinTables) {
    for (const BuiltinOp& op : table) {
      if (op.ns.empty()) continue;  // transmit: no namespace to call it through
      std::string call = std::string(op.ns) + "." + std::string(op.name);
      // The literal stands where the operation takes its resource.
      std::string args;
      // At least one argument is written even when the count is below 1, so that an operation with
      // its resource at index 0 still gets its literal. With four arguments and the resource at
      // index 1 the list becomes 1, "x", 1, 1.
      for (int i = 0; i < std::max<int>(op.arity.count, 1); ++i) {
        if (i > 0) args += ", ";
        args += i == op.resource ? "\"x\"" : "1";
      }
      // The sources declare no permits, so a guarded operation must fail on its literal x, and one
      // that is missing from the map must pass with the same kind of call.
      auto it = guarded.find(call);
      std::string expected = it == guarded.end() ? "ok" : breach("x", it->second);
      EXPECT_EQ(analyze(call + "(" + args + ")"), expected) << call;
      found += it != guarded.end();
    }
  }
  EXPECT_EQ(found, guarded.size());  // every guarded name is an operation
}

TEST(SemanticAnalyzer, GuardedOperationsNeedPermits) {
  run_table({
      {R"(fs.write("a.txt", "x"))", breach("a.txt", "fs.write")},
      {R"(fs.delete("a.txt"))", breach("a.txt", "fs.write")},
      {R"(fs.exists("a.txt"))", breach("a.txt", "fs.read")},
      {R"(fs.airlock("a.txt"))", breach("a.txt", "fs.read")},
      {R"(net.fetch("http://x"))", breach("http://x", "net.transmit")},
      {R"(net.post("http://x", "b"))", breach("http://x", "net.transmit")},
      {R"(net.recv("h"))", breach("h", "net.transmit")},
      {R"(net.close("h"))", breach("h", "net.transmit")},
      {R"(net.listen("8080"))", breach("8080", "net.transmit")},
      {R"(net.accept("s"))", breach("s", "net.transmit")},
      {R"(time.sleep("5"))", breach("5", "time.sleep")},
      {R"(LaunchControl.ReadFile("data/a.txt"))", breach("data/a.txt", "os.read")},
      {R"(LaunchControl.Shell("ls"))", breach("ls", "os.exec")},
      {R"(LaunchControl.Download("http://x", "out"))", breach("http://x", "os.net")},
      {R"(LaunchControl.Exec(["ls"]))", "ok"},  // a list is no literal
      {R"(net.connect("10.0.0.1", 80))", breach("10.0.0.1", "net.transmit")},
      // net.request's resource is its URL, after the method.
      {R"(net.request("GET", "http://x", {}, ""))", breach("http://x", "net.transmit")},
      {R"(system S { permit net.transmit("http://a/") launch() {
            net.request("POST", "http://a/b", {}, "") } })",
       "ok"},
      // The literal's text is checked with its escapes as written.
      {R"(fs.write("a\"b", 1))", breach("a\\\"b", "fs.write")},
  });
}

// After ".", the keywords "send" and "transmit" are names: net.send is a
// guarded call, and "permit net.transmit" grants its capability.
TEST(SemanticAnalyzer, KeywordNamesAfterADot) {
  run_table({
      {R"(net.send("h", "x"))", breach("h", "net.transmit")},
      {R"(system S { permit net.transmit("http://a/") launch() {
            net.fetch("http://a/x") net.post("http://a/y", "z") net.send("http://a/", "t") } })",
       "ok"},
      {R"(system S { permit net.transmit("http://a/") launch() { net.fetch("http://b/") } })",
       breach("http://b/", "net.transmit")},
  });
}

TEST(SemanticAnalyzer, NetSendIsGuardedInBuiltTrees) {
  // The same check on a tree built by hand.
  std::vector<Expr> args;
  args.push_back(Expr::StringLit{"h"});
  // The shape that counts as a namespaced call: a Get node whose object is the plain variable net
  // and whose name is send. The breach must come from this shape and the literal first argument
  // alone, whatever the parser does with the keyword.
  Expr callee = Expr::Get{std::make_unique<Expr>(Expr::Variable{"net"}), "send"};
  Program program;
  program.statements.push_back(Statement::Expression{
      Expr::Call{std::make_unique<Expr>(std::move(callee)), std::move(args)}});
  Status status = SemanticAnalyzer().analyze(program);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), breach("h", "net.transmit"));
}

TEST(SemanticAnalyzer, UnguardedAndNonLiteralCallsPass) {
  // Only a literal written in the call itself is checked. The text is not followed through the
  // variable p, a concatenation or a call's result, and fs.write() has no argument to check. Other
  // rows pass because the operation has no capability, such as fs.read, or because the name does
  // not match exactly, such as FS.write.
  run_table({
      {R"(p = "a.txt" fs.write(p, "x"))", "ok"},
      {R"(fs.write("a" + "b", "x"))", "ok"},
      {R"(fs.write(name(), "x"))", "ok"},
      {R"(time.sleep(5))", "ok"},
      {R"(fs.write())", "ok"},
      {R"(time.parse("2024-01-01"))", "ok"},
      {R"(fs.read("a.txt"))", "ok"},
      {R"(fs.list("dir"))", "ok"},
      {R"(LaunchControl.GetEnv("HOME"))", "ok"},
      {R"(os.write("a.txt"))", "ok"},
      {R"(transmit("a.txt"))", "ok"},
      // The namespace must be a plain variable directly before the dot.
      {R"(a.fs.write("a.txt", 1))", "ok"},
      {R"(self.fs.write("a.txt", 1))", "ok"},
      {R"(write("a.txt", 1))", "ok"},
      {R"(FS.write("a.txt", 1))", "ok"},
  });
}

// Within one block the order of permits and bodies does not matter, as the last row shows; between
// blocks it does, which the next test covers.
TEST(SemanticAnalyzer, PermitsFromSystemBlocks) {
  run_table({
      {R"(system App { permit os.read("data/") launch() { LaunchControl.ReadFile("data/a.txt") } })",
       "ok"},
      {R"(system App { permit os.read("data/") launch() { LaunchControl.ReadFile("etc/passwd") } })",
       breach("etc/passwd", "os.read")},
      // A directory permit without a slash also covers siblings with that prefix.
      {R"(system S { permit fs.read("data") launch() { fs.exists("database.txt") } })", "ok"},
      // An empty resource covers every resource of its capability.
      {R"(system S { permit os.exec("") launch() { LaunchControl.Run("rm") } })", "ok"},
      // Two permits of one capability both count.
      {R"(system S { permit fs.write("a/") permit fs.write("b/")
                     launch() { fs.write("a/1", 1) fs.write("b/2", 2) } })",
       "ok"},
      // Unknown capability names are accepted and change nothing.
      {R"(system S { permit fs.everything("") launch() { fs.exists("x") } })",
       breach("x", "fs.read")},
      // fs.write does not imply fs.read.
      {R"(system S { permit fs.write("") launch() { fs.exists("x") } })", breach("x", "fs.read")},
      // LaunchControl.Download needs os.net only.
      {R"(system S { permit os.net("http://") launch() { LaunchControl.Download("http://h/f", "f") } })",
       "ok"},
      // Permits count for every entry of their block, wherever they stand.
      {R"(system S { launch() { fs.write("out/x", 1) } helper() { fs.delete("out/y") }
                     permit fs.write("out/") })",
       "ok"},
  });
}

// The top level is walked once, from top to bottom, and permits are not gathered in advance. A
// function body is checked where it is defined, not where it is called, so moving a function above
// or below a system block can change the result.
TEST(SemanticAnalyzer, GrantsTakeEffectWhenTheirBlockIsReached) {
  run_table({
      // A function above the block is checked before the permits exist.
      {R"(fn early() { fs.write("out/x", 1) } system S { permit fs.write("out/") })",
       breach("out/x", "fs.write")},
      // Below the block they apply, also to later blocks and functions.
      {R"(system S { permit fs.write("out/") } fn late() { fs.write("out/x", 1) })", "ok"},
      {R"(system A { permit fs.write("a/") } system B { launch() { fs.write("a/x", 1) } })", "ok"},
      {R"(system A { launch() { fs.write("b/x", 1) } } system B { permit fs.write("b/") })",
       breach("b/x", "fs.write")},
      {R"(capsule C { m() { fs.delete("c") } } system S { permit fs.write("") })",
       breach("c", "fs.write")},
  });
}

TEST(SemanticAnalyzer, PermitsDoNotCarryOverBetweenAnalyzers) {
  Program grants = parse_program(R"(system S { permit fs.write("") })");
  Program uses = parse_program(R"(fs.write("x", 1))");
  // This analyzer sees both programs in turn. The second has no permits of its own and passes only
  // because the grant from the first is still held.
  SemanticAnalyzer first;
  ASSERT_TRUE(first.analyze(grants).ok());
  EXPECT_TRUE(first.analyze(uses).ok());
  // The same tree that just passed must fail here, so the grant lived in the first analyzer and
  // not in the program or in shared state.
  SemanticAnalyzer second;
  Status status = second.analyze(uses);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), breach("x", "fs.write"));
}

TEST(SemanticAnalyzer, WalksEveryPositionThatHoldsCode) {
  // A breaching call that is an expression, so it fits wherever a template has its @, in an
  // operand as well as in a body.
  const std::string bad = R"(fs.delete("x"))";
  const std::string expected = breach("x", "fs.write");
  // Each template marks one position with @, and all of them must give the same breach. A position
  // the walk skips would show up as "ok". New syntax that can hold code needs a template here.
  const std::vector<std::string> templates = {
      "@",
      "y = @",
      "a.b = @",
      "a[@] = 1",
      "a[1] = @",
      "@.b = 1",
      "-@",
      "not @",
      "ref @",
      "1 + @",
      "@ < 1",
      "a and @",
      "@ or a",
      "@.field",
      "@[0]",
      "a[@]",
      "[1, @]",
      "{@: 1}",
      "{1: @}",
      "P { f: @ }",
      "f = fn() { @ }",
      "super.m(1, @)",
      "g(1, @)",
      "@(1)",
      "if @ {}",
      "if a { @ }",
      "if a {} else { @ }",
      "if a {} else if b {} else { @ }",
      "orbit @ {}",
      "orbit a { @ }",
      "for x in @ {}",
      "for x in a { @ }",
      "explore { @ } divert (e) {}",
      "explore {} divert (e) { @ }",
      "match @ {}",
      "match a { _ => { @ } }",
      "spawn w(@)",
      "send @ to p",
      "send m to @",
      "return @",
      "jettison @",
      "fn f() { @ }",
      "capsule C { m() { @ } }",
      "system S { launch() { @ } }",
      "system S { helper(a) { @ } }",
  };
  // Taken by value because the next line edits it. Only the first @ is replaced, and a template
  // without one would make replace throw std::out_of_range.
  for (std::string source : templates) {
    source.replace(source.find('@'), 1, bad);
    EXPECT_EQ(analyze(source), expected) << "source: " << source;
  }
}

TEST(SemanticAnalyzer, ReportsTheFirstBreachInWalkOrder) {
  // The calls of a row carry different resources, so the message tells which was checked first. In
  // the second row "outer" is permitted, which lets the walk go on and report "inner" from the
  // argument.
  run_table({
      // A call is checked before its arguments, arguments before the callee.
      {R"(fs.write("outer", fs.delete("inner")))", breach("outer", "fs.write")},
      {R"(system S { permit fs.write("outer") } fs.write("outer", fs.delete("inner")))",
       breach("inner", "fs.write")},
      {R"(fs.delete("callee")(fs.delete("arg")))", breach("arg", "fs.write")},
      // send visits the target before the message.
      {R"(send fs.delete("message") to fs.delete("target"))", breach("target", "fs.write")},
      // dict entries: key, then value.
      {R"({fs.delete("key"): fs.delete("value")})", breach("key", "fs.write")},
      {R"(x = [fs.delete("first"), fs.delete("second")])", breach("first", "fs.write")},
      {R"(fs.delete("one") fs.delete("two"))", breach("one", "fs.write")},
  });
}

// Builds the tree of fs.delete("...") without the parser. With no permit in the program it must
// end in an fs.write breach, which proves that the walk reached it.
Expr guarded_call(const char* resource) {
  std::vector<Expr> args;
  args.push_back(Expr::StringLit{resource});
  Expr callee = Expr::Get{std::make_unique<Expr>(Expr::Variable{"fs"}), "delete"};
  return Expr::Call{std::make_unique<Expr>(std::move(callee)), std::move(args)};
}

// Far deeper than a recursive walk could go on a 256 KiB stack.
constexpr int kDeepTree = 30'000;

TEST(SemanticAnalyzer, WalksTreesOfAnyDepthOnASmallStack) {
  // 256 << 10 is 262,144 bytes. Spread over 30,000 levels that leaves fewer than 9 bytes each, too
  // little for even one stack frame per level. The trees are locals of this lambda, so destroying
  // them has to manage on the same stack.
  run_on_stack(256 << 10, [] {
    // ((call + a) + a) + ... with the call at the bottom of a deep left spine.
    Expr chain = guarded_call("deep");
    for (int i = 0; i < kDeepTree; ++i) {
      // The old chain moves into a heap node first and the finished Binary is then assigned back,
      // so each round adds one level on top and the guarded call sinks to the bottom left.
      chain = Expr::Binary{std::make_unique<Expr>(std::move(chain)), BinaryOp::Add,
                           std::make_unique<Expr>(Expr::Variable{"a"})};
    }
    Program expressions;
    expressions.statements.push_back(Statement::Expression{std::move(chain)});
    Status status = SemanticAnalyzer().analyze(expressions);
    // A failed ASSERT returns from the lambda, not from the test body, and so skips the second
    // tree as well.
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), breach("deep", "fs.write"));

    // if a { if a { ... fs.delete("nested") } } with closures in between.
    Statement nested = Statement::Expression{guarded_call("nested")};
    // Even rounds wrap the statement in a closure and odd ones in an if, so the walk has to switch
    // between expressions and statements at every level. Round 0 puts the call in a closure; the
    // last, 29,999, makes an if the outermost node.
    for (int i = 0; i < kDeepTree; ++i) {
      StatementList body;
      body.push_back(std::move(nested));
      if (i % 2) {
        nested = Statement::If{Expr::Variable{"a"}, std::move(body), std::nullopt};
      } else {
        nested = Statement::Expression{Expr::Lambda{{}, std::move(body)}};
      }
    }
    Program statements;
    statements.statements.push_back(std::move(nested));
    status = SemanticAnalyzer().analyze(statements);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), breach("nested", "fs.write"));
  });
}

}  // namespace

namespace {

// The waivers a program declares, as "list:rule" names in table order, or
// the analyzer's message.
std::string waived(std::string_view source, bool module = false) {
  Program program = parse_program(source);
  SemanticAnalyzer analyzer;
  // Has to come before analyze, since the refusal is decided during the walk.
  if (module) analyzer.forbid_waivers();
  Status status = analyzer.analyze(program);
  if (!status.ok()) return status.error();
  std::string names;
  // Asks about every rule of every list, so the names come out in table order and not in the order
  // of the permits: a payload waiver written before null_byte is still printed after it. No waiver
  // at all gives an empty string.
  for (size_t i = 0; i < kRuleListCount; ++i) {
    auto list = static_cast<RuleList>(i);
    std::span<const RuleSpec> rules = rule_table(list);
    for (size_t index = 0; index < rules.size(); ++index) {
      if (!analyzer.waivers().waives(list, index)) continue;
      // The space goes before every name but the first, so the text has none at either end.
      if (!names.empty()) names += " ";
      names += std::string(rule_list_name(list)) + ":" + rules[index].name;
    }
  }
  return names;
}

TEST(SemanticAnalyzer, RuleWaivers) {
  // The expected text is either the list of waived rules or the analyzer's message. PathTraversal
  // without a kind reaches three path rules and one url rule; with .url only the url rule is left.
  struct WaiverCase {
    std::string source;
    std::string expected;
  } cases[] = {
      {R"(system S { permit rasp.waive("cmdi_backtick") })", "payload:cmdi_backtick"},
      // A category waives its rules in every list that has some.
      {R"(system S { permit rasp.waive("PathTraversal") })",
       "path:path_traversal_dotdot path:path_traversal_encoded path:path_traversal_backslash "
       "url:url_traversal"},
      {R"(system S { permit rasp.waive.url("PathTraversal") })", "url:url_traversal"},
      {R"(system S { permit rasp.waive.header("CrossSiteScripting") })", "header:header_xss"},
      {R"(system S { permit rasp.waive.write("SqlInjection") })", "write:sql_in_file"},
      {R"(system S { permit rasp.waive.payload("hpp_pollution") permit rasp.waive("null_byte") })",
       "path:null_byte payload:hpp_pollution"},
      // Waivers add up over blocks; other permits are untouched.
      {R"(system A { permit rasp.waive("etc_ssh") } system B { permit os.read("") })",
       "path:etc_ssh"},
      {R"(system S { permit os.read("") })", ""},
      // Mistakes, with a hint where a known name is close.
      {R"(system S { permit rasp.waive("cmdi_backtik") })",
       "Unknown rule or category 'cmdi_backtik' in permit rasp.waive (did you mean "
       "'cmdi_backtick'?)"},
      {R"(system S { permit rasp.waive("commandinjection") })",
       "Unknown rule or category 'commandinjection' in permit rasp.waive (did you mean "
       "'CommandInjection'?)"},
      {R"(system S { permit rasp.waive.payload("everything") })",
       "Unknown rule or category 'everything' in permit rasp.waive.payload"},
      {R"(system S { permit rasp.waive.paths("etc_ssh") })",
       "Unknown permit 'rasp.waive.paths' (did you mean 'rasp.waive.path'?)"},
      {R"(system S { permit rasp.waive.contents("x") })",
       "Unknown permit 'rasp.waive.contents' (did you mean 'rasp.waive.payload'?)"},
      {R"(system S { permit rasp.waive.cookies("x") })",
       "Unknown permit 'rasp.waive.cookies' (the kinds of check are path, write, url, payload, "
       "header)"},
      {R"(system S { permit rasp.waiver("x") })",
       "Unknown permit 'rasp.waiver' (did you mean 'rasp.waive'?)"},
      {R"(system S { permit rasp.off("") })",
       "Unknown permit 'rasp.off' (rule waivers are rasp.waive(\"NAME\") and "
       "rasp.waive.KIND(\"NAME\"), KIND one of path, write, url, payload, header)"},
      {R"(system S { permit rasp.waive.path("cmdi_backtick") })",
       "Rule 'cmdi_backtick' is not a path rule (it is a payload rule): permit rasp.waive.path"},
      {R"(system S { permit rasp.waive.path("CommandInjection") })",
       "Category 'CommandInjection' has no path rules: permit rasp.waive.path"},
      // Other names are what they always were: stored, never consulted.
      {R"(system S { permit raspberry.pie("") permit waive("x") })", ""},
  };
  for (const WaiverCase& c : cases) EXPECT_EQ(waived(c.source), c.expected) << c.source;

  // The rule name is a known one, accepted in a row above, so the refusal can only come from the
  // module flag.
  EXPECT_EQ(waived(R"(system M { permit rasp.waive("etc_ssh") })", true),
            "Rule waivers belong to the main program: permit rasp.waive(\"etc_ssh\") in a "
            "chamber module");
  // A waiver that fails is kept for diagnostics; calls after it are not reached.
  Program program = parse_program(R"(system S { permit rasp.waive("x") launch() { } })");
  // The analyzer is held here instead of going through waived, which drops its own on return,
  // because its state is read after the failure.
  SemanticAnalyzer analyzer;
  EXPECT_FALSE(analyzer.analyze(program).ok());
  ASSERT_NE(analyzer.breach_permit(), nullptr);
  EXPECT_EQ(analyzer.breach_permit()->path, "rasp.waive");
  // Stays null because the failure came from a permit and not from a call, so the two accessors
  // tell the cases apart.
  EXPECT_EQ(analyzer.breach_call(), nullptr);
}

}  // namespace
