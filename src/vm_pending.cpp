// Dispatch points of instructions whose services are not part of this build
// yet: LaunchControl. Each fails its instruction with a clear message and
// performs nothing.
#include <fmt/format.h>

#include "builtins.h"
#include "vm.h"

Status VM::execute_launchop(uint32_t op) {
  if (op >= std::size(kLaunchOps)) return fail(fmt::format("LaunchControl: unknown op {}", op));
  return fail(fmt::format("LaunchControl.{}: not available in this build", kLaunchOps[op].name));
}
