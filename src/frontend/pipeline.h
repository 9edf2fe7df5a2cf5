// The front end and compiler in one call: lex, parse, load the chamber
// modules, check the permits and compile. `launch`, `compile` and the chamber
// loader all go through compile_program, so a program is read the same way
// whichever road it takes.
//
//   auto compiled = compile_program(source, PipelineSettings{.chamber_dir = cwd});
//   if (auto* error = std::get_if<PipelineError>(&compiled)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compiler.h"
#include "lexer.h"

class FileTrace;
class SourceMap;

// The one error of the toolchain's pipeline: its category decides the line
// the driver prints.
struct PipelineError {
  enum class Category { Lex, Parse, Security, CodeGen, Runtime };
  Category category;
  std::string message;
  size_t span_start = 0;  // byte span of a Lex error
  size_t span_end = 0;
};

struct PipelineSettings {
  // The directory relative chamber imports are resolved against. Without
  // one the imports are not loaded: a chamber module's own imports are
  // loaded by the resolver before the module is compiled.
  std::optional<std::string> chamber_dir;
  // The number of instructions that will precede the program's code once it
  // is merged; its addresses are made relative to that place.
  uint64_t code_base = 0;
  // Diagnostics: where the positions of this file's tokens and statements
  // are recorded, and the map the chamber modules record theirs in.
  FileTrace* trace = nullptr;
  SourceMap* source_map = nullptr;
  // A first line that starts with "#!" is skipped: a program run as an
  // executable script (launch, run, compile, the editor's documents; not a
  // chamber module).
  bool interpreter_line = false;
  // A chamber module is read: rule waivers are the main program's alone.
  bool chamber_module = false;
};

// Lexes all of `source` into `tokens` (recording their spans in `trace`, if
// given), after a first "#!" line when `interpreter_line`; unrecognised
// input is the Lex error "Unrecognized token: {}" with its span.
std::optional<PipelineError> lex_program(std::string_view source, std::vector<Token>& tokens,
                                         FileTrace* trace, bool interpreter_line = false);

// Lex (unrecognised input: Lex with "Unrecognized token: {}" and its span),
// parse (Parse), resolve the chamber imports (CodeGen), check the permits of
// the program's statements and its rule waivers (Security) and compile it
// with the modules as its prelude (CodeGen).
std::variant<CompiledProgram, PipelineError> compile_program(std::string_view source,
                                                             const PipelineSettings& settings);
