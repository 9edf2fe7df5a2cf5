// Source positions kept beside the front end (source_map), the runtime line
// table, and the rendering of located failures.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "analyzer.h"
#include "compiler.h"
#include "diagnostics.h"
#include "lexer.h"
#include "line_table.h"
#include "parser.h"
#include "serialize.h"
#include "source_map.h"
#include "vm.h"

namespace {

// Runs lexer, parser and (when the parse succeeds) compiler over `source`
// with a trace, as `launch` does with diagnostics. Returns the compile's
// error message, or "" on success.
struct Traced {
  SourceMap map;
  Program program;
  std::optional<CompiledProgram> compiled;
  std::string error;
};

void trace_source(Traced& out, std::string_view source) {
  out.map.main_name = "t.orx";
  FileTrace trace(out.map, "t.orx", source);
  Lexer lexer(source);
  std::vector<Token> tokens;
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) break;
    if (outcome == LexOutcome::Error) {
      trace.lex_failed(lexer.span_start(), lexer.span_end());
      out.error = "lex";
      return;
    }
    trace.token(lexer.span_start(), lexer.span_end());
    tokens.push_back(std::move(token));
    token = Token{};
  }
  Parser parser(std::move(tokens));
  trace.watch(parser);
  Result<Program> program = parser.parse();
  if (!program.ok()) {
    trace.parse_failed(parser);
    out.error = program.error();
    return;
  }
  trace.parsed();
  out.program = std::move(program).value();
  SemanticAnalyzer analyzer;
  for (const Statement& statement : out.program.statements) {
    Status checked = analyzer.visit_statement(statement);
    if (!checked.ok()) {
      trace.analyze_failed(analyzer, out.program);
      out.error = checked.error();
      return;
    }
  }
  Compiler compiler;
  compiler.with_trace(&trace);
  Result<CompiledProgram> compiled = std::move(compiler).compile(out.program);
  if (!compiled.ok()) {
    out.error = compiled.error();
    return;
  }
  out.compiled = std::move(compiled).value();
}

std::string rendered(std::string_view source) {
  Traced traced;
  trace_source(traced, source);
  return render_failure(traced.map, false);
}

TEST(ClosestName, FindsNamesOneOrTwoEditsAway) {
  std::vector<std::string> names = {"count", "total", "items", "$iter0"};
  EXPECT_EQ(closest_name("cuont", names), "count");  // a swap counts as one edit
  EXPECT_EQ(closest_name("conut", names), "count");
  EXPECT_EQ(closest_name("totl", names), "total");
  EXPECT_EQ(closest_name("itemz", names), "items");
  EXPECT_EQ(closest_name("tota", names), "total");
  EXPECT_EQ(closest_name("xount", names), "count");
  EXPECT_FALSE(closest_name("countdown", names).has_value());  // four edits
  EXPECT_FALSE(closest_name("zzz", names).has_value());
  EXPECT_FALSE(closest_name("count", names).has_value());   // the name itself is no hint
  EXPECT_FALSE(closest_name("$iter1", names).has_value());  // hidden locals never suggested
  EXPECT_FALSE(closest_name("geo_are", {"geo.area"}).has_value());  // nor qualified names
}

TEST(ClosestName, ShortNamesAllowOneEditAndTiesGoAlphabetically) {
  EXPECT_EQ(closest_name("ab", {"ac", "zz"}), "ac");
  EXPECT_FALSE(closest_name("ab", {"cd"}).has_value());
  EXPECT_FALSE(closest_name("x", {"y"}).has_value());
  EXPECT_EQ(closest_name("bat", {"cat", "bar", "hat"}), "bar");
}

TEST(SourceFile, LinesAndColumns) {
  SourceFile file("f.orx", "ab\r\nçd\n\nlast");
  EXPECT_EQ(file.line_of(0), 1u);
  EXPECT_EQ(file.line_of(3), 1u);  // the line feed belongs to its line
  EXPECT_EQ(file.line_of(4), 2u);
  EXPECT_EQ(file.line_of(8), 3u);
  EXPECT_EQ(file.line_of(9), 4u);
  EXPECT_EQ(file.line_of(100), 4u);
  EXPECT_EQ(file.line_text(1), "ab");  // without the carriage return
  EXPECT_EQ(file.line_text(2), "çd");
  EXPECT_EQ(file.line_text(3), "");
  EXPECT_EQ(file.line_text(4), "last");
  EXPECT_EQ(file.column_of(4), 1u);
  EXPECT_EQ(file.column_of(6), 2u);  // "ç" is two bytes, one column
}

TEST(Diagnostics, UndefinedNameWithHint) {
  EXPECT_EQ(rendered("count = 1\ntransmit(cuont)\n"),
            "  --> t.orx:2:10\n"
            " 2 | transmit(cuont)\n"
            "   |          ^^^^^\n"
            "  = help: did you mean 'count'?\n");
}

TEST(Diagnostics, OnlyNamesInScopeAreSuggested) {
  // `count` is a local of f, not visible at the top level; `count` of g is
  // assigned after the failing use.
  EXPECT_EQ(rendered("fn f() {\n  count = 1\n}\ntransmit(cont)\n"),
            "  --> t.orx:4:10\n"
            " 4 | transmit(cont)\n"
            "   |          ^^^^\n");
  EXPECT_EQ(rendered("fn g() {\n  transmit(cont)\n  count = 1\n}\n"),
            "  --> t.orx:2:12\n"
            " 2 |   transmit(cont)\n"
            "   |            ^^^^\n");
}

TEST(Diagnostics, UndefinedNameIsMarkedWhereItIsRead) {
  EXPECT_EQ(rendered("total = total + 1\n"),
            "  --> t.orx:1:9\n"
            " 1 | total = total + 1\n"
            "   |         ^^^^^\n");
}

TEST(Diagnostics, CaretLinesUpUnderTabsAndWideCharacters) {
  EXPECT_EQ(rendered("\ts = \"é\" + prix\n"),
            "  --> t.orx:1:12\n"
            " 1 | \ts = \"é\" + prix\n"
            "   | \t          ^^^^\n");
}

TEST(Diagnostics, ParseErrorAtTheOffendingTokenOrAfterTheLast) {
  EXPECT_EQ(rendered("x = [1, 2\ny = 3\n"),
            "  --> t.orx:2:1\n"
            " 2 | y = 3\n"
            "   | ^\n");
  EXPECT_EQ(rendered("fn f() {\n  x = 1\n"),
            "  --> t.orx:2:8\n"
            " 2 |   x = 1\n"
            "   |        ^\n");
}

TEST(Diagnostics, LexErrorSpanIsCutAtTheEndOfItsLine) {
  EXPECT_EQ(rendered("s = \"open\nmore"),
            "  --> t.orx:1:5\n"
            " 1 | s = \"open\n"
            "   |     ^^^^^\n");
}

TEST(Diagnostics, PermitBreachShowsTheCallAndTheSystemBlock) {
  EXPECT_EQ(rendered("x = 1\nsystem A {\n  permit os.read(\"a/\")\n  launch() {\n"
                     "    LaunchControl.ReadFile(\"b/c\")\n  }\n}\n"),
            "  --> t.orx:5:5\n"
            " 5 |     LaunchControl.ReadFile(\"b/c\")\n"
            "   |     ^^^^^^^^^^^^^^^^^^^^^^\n"
            "  --> t.orx:2:1\n"
            " 2 | system A {\n"
            "   | ^^^^^^\n"
            "  = note: this system block has no permit covering 'b/c'\n");
  EXPECT_EQ(rendered("fs.exists(\"x\")\n"),
            "  --> t.orx:1:1\n"
            " 1 | fs.exists(\"x\")\n"
            "   | ^^^^^^^^^\n"
            "  = note: no system block grants any permit\n");
  EXPECT_EQ(rendered("fn f() { fs.exists(\"x\") }\nsystem A {\n  permit fs.read(\"x\")\n}\n"),
            "  --> t.orx:1:10\n"
            " 1 | fn f() { fs.exists(\"x\") }\n"
            "   |          ^^^^^^^^^\n"
            "  --> t.orx:2:1\n"
            " 2 | system A {\n"
            "   | ^^^^^^\n"
            "  = note: the permits of this system block apply only to code after it\n");
}

TEST(Diagnostics, NothingLocatedRendersNothing) {
  SourceMap map;
  EXPECT_EQ(render_failure(map, true), "");
}

TEST(Diagnostics, ColourOnlyWhenAsked) {
  Traced traced;
  trace_source(traced, "transmit(nope)\n");
  std::string coloured = render_failure(traced.map, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(render_failure(traced.map, false).find("\x1b["), std::string::npos);
}

TEST(LineTable, EveryInstructionGetsTheLineOfItsStatement) {
  Traced traced;
  trace_source(traced,
               "a = 1\n"
               "fn f(x) {\n"
               "  y = x + 1\n"
               "  return y\n"
               "}\n"
               "orbit a < 3 {\n"
               "  a = a + 1\n"
               "}\n"
               "transmit(f(a))\n");
  ASSERT_TRUE(traced.compiled.has_value()) << traced.error;
  const LineTable& table = *traced.map.table;
  const Chunk& chunk = traced.compiled->chunk;
  ASSERT_EQ(table.positions.size(), chunk.code.size());
  std::vector<uint32_t> lines_seen;
  // Every instruction but the final Halt, which belongs to no statement.
  EXPECT_EQ(table.position_of(chunk.code.size() - 1).file, kNoSourceFile);
  for (size_t i = 0; i + 1 < chunk.code.size(); ++i) {
    SourcePosition position = table.position_of(i);
    ASSERT_EQ(position.file, 0u) << "instruction " << i;
    if (lines_seen.empty() || lines_seen.back() != position.line) lines_seen.push_back(position.line);
  }
  // Top level, the function's body, the loop (its closing jump on its own
  // line again), the call.
  EXPECT_EQ(lines_seen, (std::vector<uint32_t>{1, 2, 3, 4, 2, 6, 7, 6, 9}));

  uint64_t entry = traced.compiled->fn_addresses.at("f");
  EXPECT_EQ(table.body_name(entry), "f");
  EXPECT_EQ(table.body_name(0), "<main>");
  EXPECT_EQ(table.place(entry), "t.orx:3");
}

TEST(LineTable, ElseIfConditionsHaveTheirOwnLines) {
  Traced traced;
  trace_source(traced,
               "x = 2\n"
               "if x == 1 {\n"
               "  transmit(1)\n"
               "} else if x + \"a\" {\n"
               "  transmit(2)\n"
               "}\n");
  ASSERT_TRUE(traced.compiled.has_value()) << traced.error;
  Chunk located = traced.compiled->chunk;
  located.line_table = traced.map.table;
  VM vm(std::move(located));
  EXPECT_FALSE(vm.run_sync().ok());
  EXPECT_EQ(runtime_error_location(vm),
            "  --> t.orx:4\n"
            " 4 | } else if x + \"a\" {\n"
            "  at <main> (t.orx:4)\n");
}

TEST(LineTable, TheBlobNeverCarriesIt) {
  Traced traced;
  trace_source(traced, "fn f(x) {\n  return x\n}\ntransmit(f(1))\n");
  ASSERT_TRUE(traced.compiled.has_value());
  Chunk located = traced.compiled->chunk;
  located.line_table = traced.map.table;
  EXPECT_EQ(serialize_blob(located, traced.compiled->fn_addresses, traced.compiled->fn_arities),
            serialize_blob(traced.compiled->chunk, traced.compiled->fn_addresses,
                           traced.compiled->fn_arities));
}

TEST(LineTable, NoTableNoLocation) {
  Traced traced;
  trace_source(traced, "transmit(1 + \"a\")\n");
  ASSERT_TRUE(traced.compiled.has_value());
  VM plain(traced.compiled->chunk);  // a chunk without a line table, as in a native program
  EXPECT_FALSE(plain.run_sync().ok());
  EXPECT_EQ(runtime_error_location(plain), "");

  Chunk located = traced.compiled->chunk;
  located.line_table = traced.map.table;
  VM vm(std::move(located));
  EXPECT_FALSE(vm.run_sync().ok());
  EXPECT_EQ(runtime_error_location(vm),
            "  --> t.orx:1\n"
            " 1 | transmit(1 + \"a\")\n"
            "  at <main> (t.orx:1)\n");
}

}  // namespace
