// Prints a program's bytecode with the interpreter's dispatch plan: each
// instruction, and in brackets the fused operation that starts there, so
// that the sequences a benchmark spends its time in can be read off.
//
//   build/benchmarks/plan_dump_bench benchmarks/fib.orx
//
// The plan is made without a table of function entries, as for a chunk
// that is not shared: a call that `launch` checks against that table may
// show DirectCall here where a run uses ConstCall.
#include <fstream>
#include <iostream>
#include <sstream>
#include <variant>
#include <vector>

#include "chunk.h"
#include "pipeline.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: plan_dump_bench <file.orx>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream source;
  source << in.rdbuf();
  auto compiled = compile_program(source.str(), PipelineSettings{});
  if (auto* error = std::get_if<PipelineError>(&compiled)) {
    std::cerr << error->message << "\n";
    return 1;
  }
  const Chunk& chunk = std::get<CompiledProgram>(compiled).chunk;
  static const char* const kFusedNames[] = {
#define ORX_FUSED_NAME(name) #name,
      ORX_FUSED_OPS(ORX_FUSED_NAME)
#undef ORX_FUSED_NAME
  };
  std::vector<uint8_t> plan = plan_dispatch(chunk);
  for (size_t at = 0; at < chunk.code.size(); ++at) {
    std::cout << disassemble_instruction(chunk, at);
    if (plan[at] >= kOpCodeCount)
      std::cout << "   [" << kFusedNames[plan[at] - kOpCodeCount] << "]";
    std::cout << "\n";
  }
  return 0;
}
