#include "repl.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "diagnostics.h"
#include "line_editor.h"
#include "main.h"
#include "platform.h"
#include "scheduler.h"
#include "security_waivers.h"
#include "session.h"

namespace {

constexpr const char* kPrompt = "orx> ";
constexpr const char* kContinuation = "...> ";

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

std::string history_file() {
  std::optional<std::string> home = env_get("HOME");
  if (!home || home->empty()) return {};
  return (std::filesystem::path(*home) / ".orrinvex_history").string();
}

// Reads one input: lines until it is complete, or the end of input. Nothing
// when the input ended before any line of it.
std::optional<std::string> read_input(LineEditor& editor) {
  std::string input;
  for (;;) {
    std::optional<std::string> line = editor.read_line(input.empty() ? kPrompt : kContinuation);
    if (!line) {
      if (input.empty()) return std::nullopt;
      return input;  // unfinished at the end: compiled as it is, to say what is missing
    }
    if (input.empty() && blank(*line)) continue;
    input += *line;
    input += '\n';
    if (!input_is_incomplete(input)) return input;
  }
}

}  // namespace

int run_repl() {
  bool interactive = stdin_and_stdout_are_terminals();
  LineEditor editor(interactive, interactive ? history_file() : std::string());
  if (interactive) {
    std::fputs("Orrinvex 1.0 interactive session; end it with Ctrl-D.\n", stdout);
    std::fflush(stdout);
  }
  std::error_code cwd_error;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  SessionCompiler session(cwd_error ? std::string(".") : cwd.string());

  // The session's one main actor. Values it holds may be strings of the
  // chunks of earlier inputs, so those stay alive as long as it does
  // (declared first, they are released after it).
  std::vector<std::shared_ptr<const Chunk>> earlier_chunks;
  VM vm{Chunk{}};
  bool show_locations = diagnostics_enabled();

  for (uint64_t number = 1;; ++number) {
    std::optional<std::string> input = read_input(editor);
    if (!input) break;
    std::string entry = *input;
    while (!entry.empty() && entry.back() == '\n') entry.pop_back();
    editor.remember(entry);

    std::variant<Compiler::Step, PipelineError> step =
        session.compile(*input, fmt::format("<input {}>", number));
    if (auto* error = std::get_if<PipelineError>(&step)) {
      std::fflush(stdout);
      std::fputs(pipeline_error_line(*error, DriverCommand::Launch).c_str(), stderr);
      if (show_locations)
        std::fputs(render_failure(session.source_map(), diagnostics_use_colour()).c_str(), stderr);
      std::fflush(stderr);
      continue;
    }
    Compiler::Step& code = std::get<Compiler::Step>(step);
    // Run-time failures are located as launch locates them: when asked.
    if (!show_locations) code.program.chunk.line_table.reset();
    earlier_chunks.push_back(vm.chunk);
    install_rule_waivers(session.waivers());
    Result<RunEnd> ran = run_session_input(
        Scheduler(std::move(code.program.chunk), std::move(code.program.fn_addresses),
                  std::move(code.program.fn_arities)),
        vm, code.entry);
    std::fflush(stdout);
    if (!ran.ok()) {
      PipelineError error{PipelineError::Category::Runtime, ran.error()};
      std::fputs(pipeline_error_line(error, DriverCommand::Launch).c_str(), stderr);
      std::fflush(stderr);
    }
    // An actor that failed has reported itself; the session goes on.
  }
  if (interactive) std::fputs("\n", stdout);
  editor.save_history();
  return 0;
}
