// Dispatch points of instructions whose services are not part of this build
// yet: LaunchControl, gfx, audio and the actor instructions. Each fails its
// instruction with a clear message and performs nothing.
#include <fmt/format.h>

#include "builtins.h"
#include "vm.h"

Status VM::execute_launchop(uint32_t op) {
  if (op >= std::size(kLaunchOps)) return fail(fmt::format("LaunchControl: unknown op {}", op));
  return fail(fmt::format("LaunchControl.{}: not available in this build", kLaunchOps[op].name));
}

Status VM::execute_gfxop(uint32_t op) {
  if (op >= std::size(kGfxOps)) return fail(fmt::format("gfx: unknown op {}", op));
  return fail(fmt::format("gfx.{}: not available in this build", kGfxOps[op].name));
}

Status VM::execute_audioop(uint32_t op) {
  if (op >= std::size(kAudioOps)) return fail(fmt::format("audio: unknown op {}", op));
  return fail(fmt::format("audio.{}: not available in this build", kAudioOps[op].name));
}

Status VM::execute_spawn(const Instr&) {
  if (!scheduler) return fail("spawn: no scheduler attached.");
  return fail("spawn: actors are not available in this build");
}

Status VM::execute_send() {
  if (!scheduler) return fail("send: no scheduler attached");
  return fail("send: actors are not available in this build");
}

Result<RunOutcome> VM::execute_receive() {
  if (!scheduler) return fail("receive: no scheduler attached");
  return fail("receive: actors are not available in this build");
}

Result<size_t> VM::resolve_fn_ip(std::string_view name) const {
  if (!scheduler)
    return fail(
        fmt::format("proc: cannot resolve '{}' \u2014 no scheduler attached. "
                    "proc.thread/parallel_map/parallel_for require running via the scheduler.",
                    name));
  return fail(fmt::format("proc: unknown function '{}'", name));
}
