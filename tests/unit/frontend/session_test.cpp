#include "session.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

// Which inputs the interactive session keeps reading after: only those that
// stop in the middle of something.
TEST(Session, IncompleteInputsContinue) {
  struct Case {
    const char* input;
    bool incomplete;
  };
  const Case cases[] = {
      {"x = 1\n", false},
      {"fn f(a) {\n", true},
      {"fn f(a) {\n  return a\n}\n", false},
      {"x = \n", true},
      {"[1, 2,\n", true},
      {"f(1,\n", true},
      {"\"two\nlines\n", true},  // a string still open
      {"\"done\"\n", false},
      {"capsule P { x\n", true},
      {"if x { 1 } else\n", true},
      {")\n", false},        // wrong at once: report it
      {"x = 1 @\n", false},  // unrecognised input is no reason to wait
      {"// a comment\n", false},
      {"\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(input_is_incomplete(c.input), c.incomplete) << c.input;
}

// Each input is compiled after the earlier ones, and a failing one leaves
// nothing behind: the names it would have defined stay unknown.
TEST(Session, InputsBuildOnEachOtherAndFailuresLeaveNothing) {
  SessionCompiler session(".");
  auto compile = [&](const char* input) { return session.compile(input, "<input>"); };
  auto first = compile("x = 1\nfn f(a) { return a + 1 }\n");
  ASSERT_TRUE(std::holds_alternative<Compiler::Step>(first));
  uint64_t end = std::get<Compiler::Step>(first).program.chunk.code.size();

  auto failed = compile("y = 2\nz = undefined_name\n");
  ASSERT_TRUE(std::holds_alternative<PipelineError>(failed));
  EXPECT_EQ(std::get<PipelineError>(failed).message, "Undefined identifier: 'undefined_name'");

  auto next = compile("f(x)\n");
  ASSERT_TRUE(std::holds_alternative<Compiler::Step>(next));
  const Compiler::Step& step = std::get<Compiler::Step>(next);
  // The new code starts right after the first input's, as if the failed
  // input had never been.
  EXPECT_EQ(step.entry, end);
  EXPECT_EQ(step.program.fn_arities.at("f"), 1u);

  auto unknown = compile("y\n");
  ASSERT_TRUE(std::holds_alternative<PipelineError>(unknown));
  EXPECT_EQ(std::get<PipelineError>(unknown).message, "Undefined identifier: 'y'");

  // Permits granted by one input hold for the next.
  auto breach = compile("fs.write(\"out/a\", \"x\")\n");
  ASSERT_TRUE(std::holds_alternative<PipelineError>(breach));
  EXPECT_EQ(std::get<PipelineError>(breach).category, PipelineError::Category::Security);
  ASSERT_TRUE(
      std::holds_alternative<Compiler::Step>(compile("system S { permit fs.write(\"out/\") }\n")));
  EXPECT_TRUE(std::holds_alternative<Compiler::Step>(compile("fs.write(\"out/a\", \"x\")\n")));
}
