// Native executable builder: the `compile` command. Runs the front end and
// compiler on a source file, serializes the program blob and builds a
// stand-alone executable from the runtime sources (all but the front end and
// compiler, which a compiled program does not need), the embedded blob and a
// generated entry point with CMake and the system C++ compiler.
//
//   std::variant<std::string, PipelineError> built = compile_to_binary("prog.orx", std::nullopt);
//
// Progress lines ("[v] ...") go to standard output; CMake and codesign run
// as child processes with inherited streams. The build directory is
// "<tmp>/Orrinvex_compile_<pid>"; it is removed after a successful build and
// kept for inspection after a failed one.
//
// The runtime sources are read from "<runtime dir>/src", where the runtime
// dir is $ORRINVEX_RUNTIME_DIR when set and otherwise the source tree this
// toolchain was built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "compiler.h"
#include "main.h"

// The path of the written executable, or the failure. Front-end failures
// keep their categories (Lex, Parse, Security); everything else is CodeGen.
std::variant<std::string, PipelineError> compile_to_binary(
    const std::string& source_path, const std::optional<std::string>& output_path);

// The front end and compiler of `compile`, as `launch` runs them but with
// chamber modules found in `chamber_dir`: lex, parse, resolve the modules,
// check permits and compile with the modules as prelude.
std::variant<CompiledProgram, PipelineError> compile_source(std::string_view source,
                                                            const std::string& chamber_dir);

// The directory whose "src" subdirectory holds the runtime sources.
std::string runtime_source_dir();

// The file name of `source_path` without its extension, or "output" when
// that is empty or not valid UTF-8.
std::string output_stem(const std::string& source_path);

// "<tmp>/Orrinvex_compile_<pid>" for this process.
std::string native_build_dir();
