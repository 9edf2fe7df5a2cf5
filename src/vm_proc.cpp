// Stand-in for the proc system calls (kinds 18-35) until the proc runtime is
// part of this build: each fails its instruction without touching the stack.
#include <fmt/format.h>

#include "builtins.h"
#include "vm.h"

Status VM::execute_proc_syscall(uint8_t kind) {
  std::string_view name = kind < kSyscallCount ? kSyscalls[kind].name : "?";
  return fail(fmt::format("proc.{}: not available in this build", name));
}
