// Compile time (CPU) against program size: each shape is compiled at sizes N, 2N,
// 4N and 8N; the time per statement should stay flat.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compiler.h"
#include "lexer.h"
#include "parser.h"

namespace {

// Parses one generated source and stays outside every timed region. A parse error ends the process
// with status 1, so callers always get a usable program.
Program parse_or_die(const std::string& source) {
  Lexer lexer(source);
  std::vector<Token> tokens;
  Token token;
  while (lexer.next(token) == LexOutcome::Token) {
    tokens.push_back(std::move(token));
    // The move leaves token in an unspecified state, so it is reset before the lexer fills it
    // again.
    token = Token{};
  }
  Result<Program> program = Parser(std::move(tokens)).parse();
  if (!program.ok()) {
    std::fprintf(stderr, "parse error: %s\n", program.error().c_str());
    std::exit(1);
  }
  return std::move(program).value();
}

// make(n) returns source text that grows in proportion to n, where n counts assignments, functions
// or capsules depending on the shape.
struct Shape {
  const char* name;
  std::function<std::string(int)> make;
};

const Shape kShapes[] = {
    {"distinct numbers",
     [](int n) {
       std::string s;
       for (int i = 0; i < n; ++i) s += fmt::format("x = {}\n", i);
       return s;
     }},
    {"distinct strings",
     [](int n) {
       std::string s;
       for (int i = 0; i < n; ++i) s += fmt::format("x = \"s{}\"\n", i);
       return s;
     }},
    {"distinct locals",
     [](int n) {
       std::string s;
       for (int i = 0; i < n; ++i) s += fmt::format("v{} = 1\n", i);
       return s;
     }},
    {"forward calls in one system block",
     [](int n) {
       std::string s = "system S {\n";
       for (int i = 0; i < n; ++i) s += fmt::format("  f{}() {{ return f{}() }}\n", i, i + 1);
       // Closes the chain: for n = 2, f0 calls f1, f1 calls f2, and this f2 returns 0, so each
       // call names a function defined after it.
       s += fmt::format("  f{}() {{ return 0 }}\n}}\n", n);
       return s;
     }},
    {"functions with loops",
     [](int n) {
       std::string s;
       for (int i = 0; i < n; ++i) {
         // Doubled braces come out as single ones. For i = 5 the function is f5, compares x with 5
         // and passes f5 itself to a.map.
         s += fmt::format(
             "fn f{}(a) {{ for x in a {{ if x > {} {{ clip }} }} return a.map(f{}) }}\n", i, i, i);
       }
       return s;
     }},
    {"capsules",
     [](int n) {
       std::string s = "capsule C0 { a m() { return 1 } }\n";
       // Starts at 1 because C0 is written above. Each capsule extends the one before it, so the
       // inheritance chain is as long as the program: C2 extends C1, which extends C0.
       for (int i = 1; i < n; ++i) {
         s += fmt::format("capsule C{} extends C{} {{ f{} m{}() {{ return {} }} }}\n", i, i - 1, i,
                          i, i);
       }
       return s;
     }},
};

// CPU time of this thread: other processes on the machine do not count.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Uses a fresh Compiler for each call, so no compiler object is reused between runs. The end time
// is read before the result is destroyed, which keeps that cost out.
double compile_seconds(const Program& program) {
  double start = cpu_seconds();
  Result<CompiledProgram> result = Compiler().compile(program);
  double end = cpu_seconds();
  if (!result.ok()) {
    std::fprintf(stderr, "compile error: %s\n", result.error().c_str());
    std::exit(1);
  }
  return end - start;
}

}  // namespace

int main(int argc, char** argv) {
  int base = argc > 1 ? std::atoi(argv[1]) : 20000;
  for (const Shape& shape : kShapes) {
    std::printf("%s\n", shape.name);
    for (int factor : {1, 2, 4, 8}) {
      int n = base * factor;
      Program program = parse_or_die(shape.make(n));
      double best = 1e9;
      // The three runs share one parsed program, and the fastest counts. A best of 0.04 s at n =
      // 20000 prints as 40 ms and 2000 ns/statement.
      for (int run = 0; run < 3; ++run) best = std::min(best, compile_seconds(program));
      std::printf("  n=%8d  %8.2f ms  %6.1f ns/statement\n", n, best * 1e3, best * 1e9 / n);
    }
  }
  return 0;
}
