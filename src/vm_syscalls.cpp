// System-call entry: the Syscall instruction's kind selects the call. Kind 0
// is transmit; the host calls of the fs, net, time and proc namespaces
// (kinds 1-35) plug in at the dispatch below.
#include <fmt/format.h>

#include <cstdio>

#include "builtins.h"
#include "vm.h"

namespace {

// transmit: the display form of one value and a line feed on standard output,
// in one write so that lines of concurrent actors never interleave.
Status transmit(VM& vm) {
  Result<Value> value = vm.pop();
  if (!value.ok()) return value.take_error();
  std::string line =
      value->is_string() ? std::string(value->as_string()) : vm.value_to_string(*value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  vm.push(Value());
  return ok_status();
}

}  // namespace

Status VM::execute_syscall(uint8_t kind) {
  if (kind == static_cast<uint8_t>(SyscallKind::Transmit)) return transmit(*this);
  if (kind >= kSyscallCount) return fail(fmt::format("Unknown syscall kind {}", kind));
  // The host calls are not part of this build yet: fail without touching
  // the stack or performing anything.
  return fail(
      fmt::format("{}.{}: not available in this build", kSyscalls[kind].ns, kSyscalls[kind].name));
}
