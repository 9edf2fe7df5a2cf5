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
#include "security_waivers.h"

class FileTrace;

struct CompiledProgram {
  Chunk chunk;
  FnTable fn_addresses;  // function name -> entry address
  FnTable fn_arities;    // function name -> parameter count
  RuleWaivers waivers;   // the self-protection rules the program waives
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

  // An interactive session compiles input after input with one compiler:
  // each input's code follows the code of the inputs before it (after their
  // Halt) and ends with a Halt of its own, and every name an input defines
  // (top-level variables, functions, capsules, docks) is known to the inputs
  // after it. `modules` is the code of the chamber modules this input
  // imports, compiled for its place at the current end of the code
  // (code_size()); it runs first. With `echo`, an expression standing as a
  // top-level statement of the input prints its value (display form, as
  // transmit prints it) unless that is Vacuum. The result holds the whole
  // code so far and `entry`, where this input's code begins. On an error the
  // compiler is as it was before the call.
  struct Step {
    CompiledProgram program;
    uint64_t entry = 0;
  };
  Result<Step> compile_more(const Program& program, Chunk modules, const FnTable& module_addresses,
                            const FnTable& module_arities, bool echo);
  uint64_t code_size() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};
