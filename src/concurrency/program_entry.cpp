// The start of a stand-alone program; see program_entry.h.
#include "program_entry.h"

#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "scheduler.h"
#include "security_waivers.h"
#include "serialize.h"
#include "termination.h"

int run_embedded_program(const uint8_t* blob, size_t size) {
  // Before any thread starts: Ctrl-C and the like end the program with its
  // output written and its children ended.
  handle_termination_signals();
  Result<ProgramBlob> program = deserialize_blob(std::span<const uint8_t>(blob, size));
  if (!program.ok()) {
    std::fputs(("[X] Cannot load bytecode: " + program.error() + "\n").c_str(), stderr);
    return 1;
  }
  install_rule_waivers(program->waivers);
  Result<RunEnd> ran = run_to_completion(Scheduler(
      std::move(program->chunk), std::move(program->fn_addresses), std::move(program->fn_arities)));
  if (!ran.ok()) {
    std::fflush(stdout);
    std::fputs(("[X] Runtime: " + ran.error() + "\n").c_str(), stderr);
    return 1;
  }
  // An actor that failed has reported itself; the run as a whole failed too.
  return *ran == RunEnd::Clean ? 0 : 1;
}
