// Front-end throughput: lexes, parses, analyses and destroys a generated
// program of many functions, and prints the time of each phase.
//
//   front_end_bench [functions]   (default 20000)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analyzer.h"
#include "lexer.h"
#include "parser.h"

namespace {

// Repeats one function body with only the number i changing, in the function name and the output
// path, so the source grows linearly with the count. The text is analysed but never run, so its
// fs.write calls touch no files.
std::string generate(int functions) {
  std::string source = "system App { permit fs.write(\"out/\") launch() { main() } }\n";
  for (int i = 0; i < functions; ++i) {
    source += fmt::format(
        "fn f{0}(a, b) {{\n"
        "  total = 0\n"
        "  for x in range(a) {{ total = total + x * b - (x % 3) }}\n"
        "  if total > 10 and not done {{ transmit(\"big\", total) }} else {{ total = -total }}\n"
        "  items = [1, 2, {{\"k\": a, \"v\": b}}]\n"
        "  p = Point {{ x: a, y: b }}\n"
        "  match total {{ 0 => {{ return Vacuum }} _ => {{ fs.write(\"out/f{0}\", total) }} }}\n"
        "  return fn(y) {{ return y + items[0] }}\n"
        "}}\n",
        i);
  }
  return source;
}

// Wall time from a monotonic clock, so adjustments to the system time cannot distort a phase.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int functions = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string source = generate(functions);

  auto start = std::chrono::steady_clock::now();
  std::vector<Token> tokens;
  Lexer lexer(source);
  Token token;
  // Storing the tokens, including the growth of the vector, counts as lexing time.
  while (lexer.next(token) == LexOutcome::Token) {
    tokens.push_back(std::move(token));
    token = Token{};
  }
  double lex_time = seconds_since(start);
  // The count is taken now because the next phase moves the vector into the parser.
  size_t token_count = tokens.size();

  start = std::chrono::steady_clock::now();
  Result<Program> program = Parser(std::move(tokens)).parse();
  // The clock is read before the error check, so reporting a failure is never part of the phase.
  double parse_time = seconds_since(start);
  if (!program.ok()) {
    std::fprintf(stderr, "parse failed: %s\n", program.error().c_str());
    return 1;
  }

  start = std::chrono::steady_clock::now();
  // Works on the program in place, since the destroy phase below still needs it.
  Status analysis = SemanticAnalyzer().analyze(program.value());
  double analyze_time = seconds_since(start);
  if (!analysis.ok()) {
    std::fprintf(stderr, "analysis failed: %s\n", analysis.error().c_str());
    return 1;
  }

  // The inner block ends the life of discarded, so its destructor runs before the clock is read
  // again. The measured time also covers moving the program out of its Result.
  start = std::chrono::steady_clock::now();
  { Program discarded = std::move(program).value(); }
  double destroy_time = seconds_since(start);

  // Divides by 1,048,576, so the rates below are in MiB of source text, not tokens.
  double megabytes = static_cast<double>(source.size()) / (1 << 20);
  std::printf("source   %.1f MiB, %zu tokens\n", megabytes, token_count);
  std::printf("lex      %.3f s (%.1f MiB/s)\n", lex_time, megabytes / lex_time);
  std::printf("parse    %.3f s (%.1f MiB/s)\n", parse_time, megabytes / parse_time);
  std::printf("analyze  %.3f s\n", analyze_time);
  std::printf("destroy  %.3f s\n", destroy_time);
  return 0;
}
