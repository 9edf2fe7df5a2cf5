// Compiler: turns a syntax tree into one bytecode chunk plus the function
// address and arity tables that travel with it to the VM and the blob.
//
//   Compiler compiler;
//   compiler.with_prelude(std::move(merged.chunk), merged.fn_addresses, merged.fn_arities);
//   Result<CompiledProgram> program = std::move(compiler).compile(tree);
//
// Function, method and closure bodies lie inline in the one chunk, each
// behind a Jump that skips it; the code ends with one Halt.
#pragma once

#include <memory>

#include "ast.h"
#include "chunk.h"
#include "result.h"

class FileTrace;

struct CompiledProgram {
  Chunk chunk;
  FnTable fn_addresses;  // function name -> entry address
  FnTable fn_arities;    // function name -> parameter count
};

class Compiler {
 public:
  Compiler();
  ~Compiler();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;

  // Loads already compiled module code (the merged chamber modules) to run
  // before the program; its functions become callable by name. Call once,
  // before compile.
  Compiler& with_prelude(Chunk chunk, const FnTable& fn_addresses, const FnTable& fn_arities);

  // Records, for diagnostics, the line of every instruction and the place of
  // a failure in `trace` (which must outlive the compile).
  Compiler& with_trace(FileTrace* trace);

  // Compiles the whole program; the message of the first error otherwise.
  Result<CompiledProgram> compile(const Program& program) &&;

  struct State;

 private:
  std::unique_ptr<State> state_;
};
