// The proc system calls (kinds 18-35): convert the arguments, call the proc
// runtime through the VM's runtime (actor_runtime.h), set one result.
// Values going to another thread are deep copies; values coming back are
// adopted into this VM's heap.
//
// proc.thread and proc.pool_submit put the function name on top, above the
// argument count (and the pool): their arguments are numbered as they lie on
// the stack, and the arguments of the called function lie below them.
#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>

#include "actor_runtime.h"
#include "host_call.h"
#include "portable.h"

namespace {

// A handle from a Float: fraction dropped, clamped to the handle range
// (negative numbers and NaN give 0).
ProcHandle to_handle(double x) {
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<ProcHandle>::max()))
    return std::numeric_limits<ProcHandle>::max();
  return static_cast<ProcHandle>(x);
}

ProcHandle handle(HostCall& call, size_t i, std::string_view format) {
  return to_handle(call.number(i, format));
}

// Every VM the scheduler or the proc runtime makes has a runtime; the check
// comes before any argument is looked at.
Result<ActorRuntime*> runtime_of(HostCall& call) {
  if (ActorRuntime* runtime = call.runtime()) return runtime;
  return fail("proc: no runtime attached");
}

// A value coming back from another thread, as the call's result.
void set_adopted(HostCall& call, PortableValue value) {
  call.drop_arguments();
  call.set(call.adopt(std::move(value)));
}

}  // namespace

namespace host_ops {

Status proc_cpu_count(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  call.set_number(static_cast<double>(runtime->cpu_count()));
  return ok_status();
}

// (arg_count, fn_name) on top of the function's arguments.
Status proc_thread(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  std::string_view name = call.text(1, "proc.thread: fn name must be String, got {}");
  size_t argc = call.index(0, "proc.thread: expected arg count Float, got {}");
  std::span<const Value> args = call.extra(argc);
  ORX_TRY(call.screen());
  ORX_TRY_LET(bundle, call.bundle(name, args));
  ORX_TRY_LET(thread, runtime->thread_spawn(std::move(bundle)));
  call.set_number(thread);
  return ok_status();
}

Status proc_thread_join(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  ProcHandle thread = handle(call, 0, "proc.thread_join: expected handle Float, got {}");
  ORX_TRY(call.screen());
  set_adopted(call, runtime->thread_join(thread));
  return ok_status();
}

Status proc_thread_pool(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  size_t size = call.index(0, "proc.thread_pool: expected size Float, got {}");
  ORX_TRY(call.screen());
  ORX_TRY_LET(pool, runtime->thread_pool_new(size));
  call.set_number(pool);
  return ok_status();
}

// (arg_count, pool, fn_name) on top of the function's arguments.
Status proc_pool_submit(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  std::string_view name = call.text(2, "proc.pool_submit: fn name must be String, got {}");
  ProcHandle pool = handle(call, 1, "proc.pool_submit: expected pool handle Float, got {}");
  size_t argc = call.index(0, "proc.pool_submit: expected arg count Float, got {}");
  std::span<const Value> args = call.extra(argc);
  ORX_TRY(call.screen());
  ORX_TRY_LET(bundle, call.bundle(name, args));
  ORX_TRY_LET(future, runtime->pool_submit(pool, std::move(bundle)));
  call.set_number(future);
  return ok_status();
}

Status proc_pool_await(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  ProcHandle future = handle(call, 0, "proc.pool_await: expected future Float, got {}");
  ORX_TRY(call.screen());
  ORX_TRY_LET(result, runtime->pool_await(future));
  set_adopted(call, std::move(result));
  return ok_status();
}

Status proc_pool_shutdown(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  ProcHandle pool = handle(call, 0, "proc.pool_shutdown: expected pool handle Float, got {}");
  ORX_TRY(call.screen());
  runtime->pool_shutdown(pool);
  return ok_status();
}

Status proc_parallel_map(HostCall& call) {
  static constexpr ListMessages kList = {
      "proc.parallel_map: expected List, got {}",
      "proc.parallel_map: bad heap reference",
      "proc.parallel_map: second arg must be a List",
  };
  ORX_TRY_LET(runtime, runtime_of(call));
  std::string_view name = call.text(1, "proc.parallel_map: fn name must be String, got {}");
  std::span<const Value> items = call.list(0, kList);
  ORX_TRY(call.screen());
  std::vector<PortableValue> elements;
  elements.reserve(items.size());
  for (const Value& item : items) elements.push_back(call.portable(item));
  ORX_TRY_LET(bundle, call.bundle(name, {}));
  ORX_TRY_LET(results, runtime->parallel_map(std::move(elements), std::move(bundle)));
  call.drop_arguments();
  // Each result is kept (a root) while the next ones are adopted.
  for (PortableValue& result : results) call.keep(call.adopt(std::move(result)));
  call.set_list_of_kept();
  return ok_status();
}

Status proc_parallel_for(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  std::string_view name = call.text(1, "proc.parallel_for: fn name must be String, got {}");
  size_t n = call.index(0, "proc.parallel_for: expected n Float, got {}");
  ORX_TRY(call.screen());
  ORX_TRY_LET(bundle, call.bundle(name, {}));
  return runtime->parallel_for(n, std::move(bundle));
}

Status proc_mutex_new(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  call.set_number(runtime->mutex_new());
  return ok_status();
}

Status proc_mutex_lock(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  ProcHandle mutex = handle(call, 0, "proc.mutex_lock: expected handle Float, got {}");
  ORX_TRY(call.screen());
  ORX_TRY_LET(taken, runtime->mutex_lock(mutex, call.holder()));
  // Queued behind another holder: the handle stays for the call that the
  // next run makes, once the lock has been handed over.
  if (taken == CallWait::MustWait) call.wait(RunOutcome::AwaitingMutex);
  return ok_status();
}

Status proc_mutex_unlock(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  ProcHandle mutex = handle(call, 0, "proc.mutex_unlock: expected handle Float, got {}");
  ORX_TRY(call.screen());
  runtime->mutex_unlock(mutex, call.holder());
  return ok_status();
}

Status proc_atomic_new(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  double initial = call.number(0, "proc.atomic_new: expected Float init, got {}");
  ORX_TRY(call.screen());
  call.set_number(runtime->atomic_new(initial));
  return ok_status();
}

Status proc_atomic_get(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  ProcHandle cell = handle(call, 0, "proc.atomic_get: expected handle Float, got {}");
  ORX_TRY(call.screen());
  ORX_TRY_LET(value, runtime->atomic_get(cell));
  call.set_number(value);
  return ok_status();
}

Status proc_atomic_set(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  double value = call.number(1, "proc.atomic_set: expected Float value, got {}");
  ProcHandle cell = handle(call, 0, "proc.atomic_set: expected handle Float, got {}");
  ORX_TRY(call.screen());
  return runtime->atomic_set(cell, value);
}

// The result is the value before the addition.
Status proc_atomic_add(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  double delta = call.number(1, "proc.atomic_add: expected delta Float, got {}");
  ProcHandle cell = handle(call, 0, "proc.atomic_add: expected handle Float, got {}");
  ORX_TRY(call.screen());
  ORX_TRY_LET(before, runtime->atomic_add(cell, delta));
  call.set_number(before);
  return ok_status();
}

Status proc_barrier_new(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  size_t n = call.index(0, "proc.barrier_new: expected n Float, got {}");
  ORX_TRY(call.screen());
  call.set_number(runtime->barrier_new(n));
  return ok_status();
}

Status proc_barrier_wait(HostCall& call) {
  ORX_TRY_LET(runtime, runtime_of(call));
  ProcHandle barrier = handle(call, 0, "proc.barrier_wait: expected handle Float, got {}");
  ORX_TRY(call.screen());
  ORX_TRY_LET(passed, runtime->barrier_wait(barrier));
  // Queued for the rest of its group: the handle stays for the call that
  // the next run makes, once the group is complete.
  if (passed == CallWait::MustWait) call.wait(RunOutcome::AwaitingBarrier);
  return ok_status();
}

}  // namespace host_ops
