// Dispatch points of instructions whose services are not part of this build
// yet: LaunchControl, gfx and audio. Each fails its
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
