// Native executable builder: the `compile` command. Runs the front end and
// compiler on a source file, serializes the program blob and builds a
// stand-alone executable: a generated entry point that embeds the blob,
// compiled with the system C++ compiler and linked with the runtime library
// (all but the front end and compiler, which a compiled program does not
// need) by Ninja. The runtime library comes from beside the toolchain, whose
// build makes it, or from the compile cache, or is built once with CMake and
// Ninja (runtime_library.h), so that a compile only builds the entry point
// and links.
//
//   std::variant<std::string, PipelineError> built = compile_to_binary("prog.orx", std::nullopt);
//
// Progress lines ("[v] ...") go to standard output; CMake, Ninja and codesign
// run as child processes; the build tools' output goes to standard error. The build directory is
// "<tmp>/Orrinvex_compile_<pid>" (private, mode 0700; a fresh
// "<tmp>/Orrinvex_compile_<pid>_XXXXXX" when someone else holds that name); it
// is removed after a successful build or an interrupted one (SIGINT, SIGTERM,
// SIGHUP) and kept for inspection after a failed one. An output path that is
// a symbolic link is replaced, not written through.
//
// The runtime sources are read from "<runtime dir>/src" (find_runtime_sources).
// The output path is checked before anything is built: a directory, the
// source file itself or a missing directory fails at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "main.h"

// The path of the written executable, or the failure. Front-end failures
// keep their categories (Lex, Parse, Security); everything else is CodeGen.
std::variant<std::string, PipelineError> compile_to_binary(
    const std::string& source_path, const std::optional<std::string>& output_path);

// The directory whose "src" subdirectory holds the runtime sources, and
// where that setting came from (for the message when it holds none).
struct RuntimeSources {
  std::string dir;
  std::string_view origin;
};
// $ORRINVEX_RUNTIME_DIR when set; else, for an installed toolchain, the copy
// installed with it ("share/orrinvex/runtime-src" under its prefix); else the
// source tree the toolchain was built from.
RuntimeSources find_runtime_sources();
std::string runtime_source_dir();

// Where chamber modules of the program at `source_path` are found: the
// path's directory ("" for a bare file name, i.e. the working directory), or
// the working directory when the path has no parent at all.
std::string chamber_base_dir(const std::string& source_path);

// The file name of `source_path` without its extension, or "output" when
// that is empty or not valid UTF-8.
std::string output_stem(const std::string& source_path);

// "<tmp>/Orrinvex_compile_<pid>" for this process.
std::string native_build_dir();
