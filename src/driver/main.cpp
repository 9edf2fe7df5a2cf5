// Orrinvex driver: command line, the launch pipeline and exit statuses.
#include "main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "analyzer.h"
#include "chamber.h"
#include "compiler.h"
#include "diagnostics.h"
#include "lexer.h"
#include "native_compile.h"
#include "parser.h"
#include "platform.h"
#include "result.h"
#include "scheduler.h"
#include "text.h"
#include "vm.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;

void write_usage() {
  // Five separate writes, in this order.
  std::fputs("Orrinvex Language Toolchain v1.0\n", stderr);
  std::fputs("\n", stderr);
  std::fputs("Usage:\n", stderr);
  std::fputs("  Orrinvex launch  <file.orx>            Interpret and run\n", stderr);
  std::fputs("  Orrinvex compile <file.orx> [output]    Compile to native binary\n", stderr);
}

// Reads a whole file as UTF-8 text; the error is the system's reason.
Result<std::string> read_source_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return fail(os_error_text(saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Lexes the whole text into a token vector.
std::optional<PipelineError> lex_all(std::string_view source, std::vector<Token>& tokens,
                                     FileTrace* trace) {
  Lexer lexer(source);
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) return std::nullopt;
    if (outcome == LexOutcome::Error) {
      size_t start = lexer.span_start(), end = lexer.span_end();
      if (trace) trace->lex_failed(start, end);
      std::string text(source.substr(start, end - start));
      return PipelineError{PipelineError::Category::Lex,
                           "Unrecognized token: " + quote_escaped(text), start, end};
    }
    if (trace) trace->token(lexer.span_start(), lexer.span_end());
    tokens.push_back(std::move(token));
    token = Token{};
  }
}

// Runs the whole in-process pipeline on the text of one program: how the
// run ended, or the error that stopped the pipeline. With a source map,
// positions are recorded there for diagnostics.
std::variant<RunEnd, PipelineError> run_source(std::string_view source,
                                               SourceMap* diagnostics = nullptr) {
  std::optional<FileTrace> trace;
  if (diagnostics) trace.emplace(*diagnostics, diagnostics->main_name, source);
  FileTrace* traced = trace ? &*trace : nullptr;

  std::vector<Token> tokens;
  if (auto error = lex_all(source, tokens, traced)) return *error;

  Parser parser(std::move(tokens));
  if (traced) traced->watch(parser);
  Result<Program> program = parser.parse();
  if (!program.ok()) {
    if (traced) traced->parse_failed(parser);
    return PipelineError{PipelineError::Category::Parse, program.error()};
  }
  if (traced) traced->parsed();

  // Chamber modules resolve against the working directory under launch.
  std::error_code cwd_error;
  std::string base_dir = std::filesystem::current_path(cwd_error).string();
  if (cwd_error) base_dir = ".";
  ChamberResolver resolver(base_dir);
  resolver.set_source_map(diagnostics);
  Result<MergedChamber> merged = resolver.resolve_all(chamber_imports(*program));
  if (!merged.ok()) {
    if (traced) traced->import_failed(*program, merged.error());
    return PipelineError{PipelineError::Category::CodeGen, merged.error()};
  }

  // Permits are checked on the main program only; modules check their own.
  SemanticAnalyzer analyzer;
  for (const Statement& statement : program->statements) {
    Status checked = analyzer.visit_statement(statement);
    if (!checked.ok()) {
      if (traced) traced->analyze_failed(analyzer, *program);
      return PipelineError{PipelineError::Category::Security, checked.error()};
    }
  }

  Compiler compiler;
  compiler.with_prelude(std::move(merged->chunk), merged->fn_addresses, merged->fn_arities);
  compiler.with_trace(traced);
  Result<CompiledProgram> compiled = std::move(compiler).compile(*program);
  if (!compiled.ok()) return PipelineError{PipelineError::Category::CodeGen, compiled.error()};
  if (diagnostics) compiled->chunk.line_table = diagnostics->table;

  Result<RunEnd> ran =
      run_to_completion(Scheduler(std::move(compiled->chunk), std::move(compiled->fn_addresses),
                                  std::move(compiled->fn_arities)));
  if (!ran.ok()) return PipelineError{PipelineError::Category::Runtime, ran.error()};
  return *ran;
}

int run_launch(const std::string& path) {
  Result<std::string> source = read_source_file(path);
  if (!source.ok()) {
    std::fputs(fmt::format("[X] Unable to read '{}': {}\n", path, source.error()).c_str(), stderr);
    return kExitNoInput;
  }
  std::fputs(fmt::format("[v] Source Loaded ({} bytes)\n", source->size()).c_str(), stdout);
  std::fflush(stdout);
  std::optional<SourceMap> diagnostics;
  if (diagnostics_enabled()) diagnostics.emplace().main_name = path;
  std::variant<RunEnd, PipelineError> ran =
      run_source(*source, diagnostics ? &*diagnostics : nullptr);
  if (auto* error = std::get_if<PipelineError>(&ran)) {
    std::fflush(stdout);
    std::fputs(pipeline_error_line(*error, DriverCommand::Launch).c_str(), stderr);
    if (diagnostics)
      std::fputs(render_failure(*diagnostics, diagnostics_use_colour()).c_str(), stderr);
    return kExitFailure;
  }
  // An actor that failed has reported itself on standard error; the run
  // as a whole failed too.
  return std::get<RunEnd>(ran) == RunEnd::Clean ? kExitOk : kExitFailure;
}

int run_compile(const std::string& path, const std::optional<std::string>& output) {
  std::variant<std::string, PipelineError> written = compile_to_binary(path, output);
  if (auto* error = std::get_if<PipelineError>(&written)) {
    std::fflush(stdout);
    std::fputs(pipeline_error_line(*error, DriverCommand::Compile).c_str(), stderr);
    return kExitFailure;
  }
  const std::string& path_written = std::get<std::string>(written);
  std::fputs(fmt::format("[v] Compilation successful: {}\n", quote_escaped(path_written)).c_str(),
             stdout);
  return kExitOk;
}

}  // namespace

std::string pipeline_error_line(const PipelineError& error, DriverCommand command) {
  using Category = PipelineError::Category;
  bool launch = command == DriverCommand::Launch;
  switch (error.category) {
    case Category::Lex:
      return fmt::format("[X] Lex error at byte {}..{}: {}\n", error.span_start, error.span_end,
                         error.message);
    case Category::Parse:
      return fmt::format("[X] Parser failure: {}\n", error.message);
    case Category::Security:
      return fmt::format("[X] Security analysis failed: {}\n", error.message);
    case Category::CodeGen:
      return fmt::format(fmt::runtime(launch ? "[X] Code gen failed: {}\n" : "[X] Compilation failed: {}\n"),
                         error.message);
    case Category::Runtime:
      return fmt::format(fmt::runtime(launch ? "[X] Runtime error: {}\n" : "[X] {}\n"), error.message);
  }
  return {};
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() <= 2) {
    write_usage();
    return kExitUsage;
  }
  const std::string& command = args[1];
  if (command == "compile") {
    std::optional<std::string> output;
    if (args.size() > 3) output = args[3];
    return run_compile(args[2], output);
  }
  if (command == "launch") return run_launch(args[2]);
  std::fputs(
      fmt::format("[X] Unknown command '{}'. Use 'launch' or 'compile'.\n", command).c_str(),
      stderr);
  return kExitUsage;
}
