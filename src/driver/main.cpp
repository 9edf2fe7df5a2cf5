// Orrinvex driver: command line, the launch pipeline and exit statuses.
#include "main.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "diagnostics.h"
#include "files.h"
#include "lsp.h"
#include "native_compile.h"
#include "pipeline.h"
#include "platform.h"
#include "repl.h"
#include "result.h"
#include "scheduler.h"
#include "source_map.h"
#include "text.h"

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

// Runs the whole in-process pipeline on the text of one program: how the
// run ended, or the error that stopped the pipeline. Chamber modules resolve
// against the working directory under launch. With a source map, positions
// are recorded there for diagnostics.
std::variant<RunEnd, PipelineError> run_source(std::string_view source,
                                               SourceMap* diagnostics = nullptr) {
  std::optional<FileTrace> trace;
  if (diagnostics) trace.emplace(*diagnostics, diagnostics->main_name, source);

  std::error_code cwd_error;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  std::string base_dir = cwd_error ? std::string(".") : cwd.string();
  std::variant<CompiledProgram, PipelineError> compiled =
      compile_program(source, PipelineSettings{.chamber_dir = base_dir,
                                               .trace = trace ? &*trace : nullptr,
                                               .source_map = diagnostics});
  if (auto* error = std::get_if<PipelineError>(&compiled)) return std::move(*error);
  CompiledProgram& program = std::get<CompiledProgram>(compiled);
  if (diagnostics) program.chunk.line_table = diagnostics->table;

  Result<RunEnd> ran = run_to_completion(Scheduler(
      std::move(program.chunk), std::move(program.fn_addresses), std::move(program.fn_arities)));
  if (!ran.ok()) return PipelineError{PipelineError::Category::Runtime, ran.error()};
  return *ran;
}

int run_launch(const std::string& path) {
  Result<std::string> source = read_text_file(path);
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
      return fmt::format(
          fmt::runtime(launch ? "[X] Code gen failed: {}\n" : "[X] Compilation failed: {}\n"),
          error.message);
    case Category::Runtime:
      return fmt::format(fmt::runtime(launch ? "[X] Runtime error: {}\n" : "[X] {}\n"),
                         error.message);
  }
  return {};
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The commands that take no file: the language server for editors (a
  // "--stdio" that clients may add is ignored with any other argument) and
  // the interactive session.
  if (args.size() >= 2 && args[1] == "lsp") return run_language_server(stdin, stdout);
  if (args.size() >= 2 && args[1] == "repl") return run_repl();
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
  std::fputs(fmt::format("[X] Unknown command '{}'. Use 'launch' or 'compile'.\n", command).c_str(),
             stderr);
  return kExitUsage;
}
