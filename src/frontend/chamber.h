// Chamber modules: finds the module files a program imports, loads each
// module's own imports first, compiles every module separately and appends
// them, in dependency order, into one MergedChamber that the compiler takes
// as its prelude.
//
//   ChamberResolver resolver(base_dir);
//   Result<MergedChamber> merged = resolver.resolve_all(import_paths);
//
// Module files carry the extension "plt". A module is merged once however
// often it is imported; an import cycle is an error naming the chain.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chunk.h"
#include "compiler.h"
#include "result.h"

class SourceMap;

// The code of every module plus tables naming each module function twice:
// plainly ("add") and qualified by its module's file stem ("math.add").
struct MergedChamber {
  Chunk chunk;
  FnTable fn_addresses;
  FnTable fn_arities;
  // Module name (file stem) -> plain names of its functions.
  std::map<std::string, std::vector<std::string>, std::less<>> modules;
};

class ChamberResolver {
 public:
  // Relative module names are resolved against `base_dir`.
  explicit ChamberResolver(std::string base_dir);

  // Resolves every import in order into a fresh merged chamber; the first
  // error ends it.
  Result<MergedChamber> resolve_all(const std::vector<std::string>& names);

  // Loads, compiles and merges the module `name` (as written in the import)
  // after its own imports.
  Status resolve_one(std::string_view name, MergedChamber& merged);

  // Records the positions of every module compiled from now on in `map`
  // (for diagnostics; `map` must outlive the resolver's work).
  void set_source_map(SourceMap* map) { source_map_ = map; }

 private:
  SourceMap* source_map_ = nullptr;
  std::vector<std::string> loading_;  // import chain of canonical paths, innermost last
  std::set<std::string, std::less<>> loaded_;
  std::string base_dir_;
};

// The module path of every top-level chamber statement, in program order:
// the names to hand to resolve_all.
std::vector<std::string> chamber_imports(const Program& program);

// The file an import of `name` loads when relative names resolve against
// `base_dir`: NAME.plt, else NAME itself (any entry, a directory too);
// nothing when neither exists.
std::optional<std::string> find_module_file(std::string_view base_dir, std::string_view name);

// Lexes, parses, checks the permits of and compiles one module's source on
// its own (no prelude, only the module's own permits). Errors begin "Lex
// error: ", "Parse error: ", "Analyze error: " or "Compile error: ".
Result<CompiledProgram> compile_module(std::string_view source);
