// Orrinvex driver: command line, the launch pipeline and exit statuses.
#include "main.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics.h"
#include "files.h"
#include "lsp.h"
#include "native_compile.h"
#include "output.h"
#include "pipeline.h"
#include "platform.h"
#include "repl.h"
#include "result.h"
#include "scheduler.h"
#include "security_waivers.h"
#include "serialize.h"
#include "source_map.h"
#include "termination.h"
#include "text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
// Returned only by launch when its source file cannot be read; compile reports that case as an
// ordinary failure with kExitFailure.
constexpr int kExitNoInput = 66;

void write_usage() {
  // Five separate writes, in this order.
  std::fputs("Orrinvex Language Toolchain v1.0\n", stderr);
  std::fputs("\n", stderr);
  std::fputs("Usage:\n", stderr);
  std::fputs("  Orrinvex launch  <file.orx>            Interpret and run\n", stderr);
  std::fputs("  Orrinvex compile <file.orx> [output]    Compile to native binary\n", stderr);
}

// What --help prints on standard output: every command, then the rest a
// user looks up (the man page has it all).
constexpr std::string_view kHelp =
    R"(Orrinvex Language Toolchain v1.0

Usage:
  Orrinvex launch  <file.orx> [args...]   Interpret and run
  Orrinvex run     <file.orx> [args...]   Run as a script: no progress line, modules
                                          found beside the file
  Orrinvex compile <file.orx> [output]    Compile to native binary
  Orrinvex repl                           Interactive session
  Orrinvex lsp                            Language server for editors (standard I/O)
  Orrinvex --help | -h                    This text
  Orrinvex --version                      The toolchain's version

The file "-" reads the program from standard input (launch, run). A first
line that starts with "#!" is skipped, so a program can be an executable
script:
  #!/usr/bin/env -S Orrinvex run

Environment:
  ORRINVEX_DIAGNOSTICS  1: locate failures in the source; 0: never (default:
                        when standard error is a terminal)
  NO_COLOR              no colour in those lines
  ORRINVEX_RUNTIME_DIR  the directory holding the runtime sources' src/ (compile)
  CXX                   the C++ compiler compile uses
  XDG_CACHE_HOME        where compile keeps runtime libraries (~/.cache)

Exit status: 0 success, 1 the program or its build failed, 64 wrong command
line, 66 the source file cannot be read.

More: man Orrinvex, and the guide (share/doc/orrinvex/guide.md).
)";

void write_help() {
  std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
}

void write_version() {
  std::fputs(
      fmt::format("Orrinvex {} (program blob format {})\n", ORRINVEX_VERSION, kBlobVersion).c_str(),
      stdout);
}

bool asks_for_help(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

std::string working_directory() {
  std::error_code cwd_error;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  return cwd_error ? std::string(".") : cwd.string();
}

// Runs the whole in-process pipeline on the text of one program: how the
// run ended, or the error that stopped the pipeline. Chamber modules resolve
// against `chamber_dir`. With a source map, positions are recorded there for
// diagnostics.
std::variant<RunEnd, PipelineError> run_source(std::string_view source,
                                               const std::string& chamber_dir,
                                               SourceMap* diagnostics = nullptr) {
  std::optional<FileTrace> trace;
  if (diagnostics) trace.emplace(*diagnostics, diagnostics->main_name, source);

  std::variant<CompiledProgram, PipelineError> compiled =
      compile_program(source, PipelineSettings{.chamber_dir = chamber_dir,
                                               .trace = trace ? &*trace : nullptr,
                                               .source_map = diagnostics,
                                               .interpreter_line = true});
  if (auto* error = std::get_if<PipelineError>(&compiled)) return std::move(*error);
  CompiledProgram& program = std::get<CompiledProgram>(compiled);
  if (diagnostics) program.chunk.line_table = diagnostics->table;
  // Every check of the run honours the program's waivers, on every thread.
  install_rule_waivers(program.waivers);

  Result<RunEnd> ran = run_to_completion(Scheduler(
      std::move(program.chunk), std::move(program.fn_addresses), std::move(program.fn_arities)));
  if (!ran.ok()) return PipelineError{PipelineError::Category::Runtime, ran.error()};
  return *ran;
}

// The path that names standard input.
constexpr std::string_view kStandardInput = "-";

// How a program is run: `launch` reports the source it read and finds chamber
// modules in the working directory; `run` (a script's command) says nothing
// of its own on standard output and finds them beside the source file.
enum class RunStyle { Launch, Script };

int run_program(const std::string& path, RunStyle style) {
  bool from_stdin = path == kStandardInput;
  Result<std::string> source = from_stdin ? read_standard_input_text() : read_text_file(path);
  if (!source.ok()) {
    std::fputs(fmt::format("[X] Unable to read '{}': {}\n", path, source.error()).c_str(), stderr);
    return kExitNoInput;
  }
  if (style == RunStyle::Launch) {
    // A line the system refuses is counted as lost output: the run then
    // cannot end as a success.
    (void)write_output(fmt::format("[v] Source Loaded ({} bytes)\n", source->size()));
    (void)flush_output();
  }
  // A program read from standard input has no directory of its own; a bare
  // file name's is the working directory, named in full in messages.
  std::string chamber_dir =
      style == RunStyle::Script && !from_stdin ? chamber_base_dir(path) : std::string();
  if (chamber_dir.empty()) chamber_dir = working_directory();
  std::optional<SourceMap> diagnostics;
  if (diagnostics_enabled()) diagnostics.emplace().main_name = from_stdin ? "<stdin>" : path;
  std::variant<RunEnd, PipelineError> ran =
      run_source(*source, chamber_dir, diagnostics ? &*diagnostics : nullptr);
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
  // Ctrl-C and the like end a run soundly: its output written, its children
  // ended, a build directory removed. An interactive session leaves them to
  // its line editor, which puts the terminal back as it found it.
  bool session = args.size() >= 2 && args[1] == "repl";
  if (!session || !stdin_and_stdout_are_terminals()) handle_termination_signals();
  if (session) {
    set_program_arguments({});
    return run_repl();
  }
  // Asked for: the help on standard output, for a pager or a pipe.
  if (args.size() >= 2 && (asks_for_help(args[1]) || args[1] == "help")) {
    write_help();
    return kExitOk;
  }
  if (args.size() >= 2 && args[1] == "--version") {
    write_version();
    return kExitOk;
  }
  if (args.size() <= 2) {
    write_usage();
    return kExitUsage;
  }
  const std::string& command = args[1];
  bool known = command == "compile" || command == "launch" || command == "run";
  if (known && asks_for_help(args[2])) {
    write_help();
    return kExitOk;
  }
  if (command == "compile") {
    std::optional<std::string> output;
    if (args.size() > 3) output = args[3];
    return run_compile(args[2], output);
  }
  if (command == "launch" || command == "run") {
    // The program's own arguments are those after its path (or after "-",
    // standard input), as a compiled program's are those after the
    // executable.
    set_program_arguments(std::vector<std::string>(args.begin() + 3, args.end()));
    return run_program(args[2], command == "launch" ? RunStyle::Launch : RunStyle::Script);
  }
  std::fputs(fmt::format("[X] Unknown command '{}'. Use 'launch' or 'compile'.\n", command).c_str(),
             stderr);
  return kExitUsage;
}
