// The one dispatcher of host operations, inline so that the interpreter
// loop runs it without a call of its own (VM::call_host is the same, out of
// line).
#pragma once

#include "host_call.h"
#include "vm.h"

// The tables, by OpTable.
extern const HostOpTable kHostTables[5];

[[gnu::cold, gnu::noinline]] Error unknown_host_op(const HostOpTable& table, uint32_t number);

inline Status VM::dispatch_host(OpTable which, uint32_t number) {
  const HostOpTable& table = kHostTables[static_cast<size_t>(which)];
  if (table.engine_first &&
      (which != OpTable::Syscall || number != static_cast<uint32_t>(SyscallKind::Transmit))) {
    // Printing checks nothing and is the one call nearly every program makes,
    // so it does not wait for the rule engine to be built.
    SecurityEngine::global();
  }
  if (number >= table.ops.size()) [[unlikely]]
    return unknown_host_op(table, number);
  const HostOp& op = table.ops[number];
  const size_t size = stack.size();
  if (!table.one_by_one && size < op.arity) [[unlikely]] {
    stack.clear();
    return stack_underflow();
  }
  HostCall call(*this, stack, op, static_cast<ptrdiff_t>(size) - static_cast<ptrdiff_t>(op.arity));
  Status done = op.handler(call);
  if (call.waiting_) [[unlikely]] {
    // Nothing happened: the arguments stay for the call the next run makes.
    if (done.ok()) stop_to_wait(call.wait_reason_);
    return done;
  }
  // The arguments (and whatever extra() took below them) go whether or not
  // the operation succeeded.
  ptrdiff_t first = call.base_ - static_cast<ptrdiff_t>(call.below_);
  stack.truncate(first > 0 ? static_cast<size_t>(first) : 0);
  // A handler that succeeded without looking at a failed conversion, or
  // without the checks its row lists, fails all the same.
  if (!done.ok() || !call.error_.ok() || (op.check_count > 0 && !call.screened_)) [[unlikely]]
    return call.failure(std::move(done));
  stack.push_back(std::move(call.result_));
  return ok_status();
}
