// The proc system calls (kinds 18-35): pop and check the arguments, call the
// proc runtime through the VM's runtime (actor_runtime.h), push one result.
// Values going to another thread are deep copies; values coming back are
// adopted into this VM's heap. Each call is one plain function.
#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>

#include "actor_runtime.h"
#include "builtins.h"
#include "portable.h"
#include "vm.h"

namespace {

// "{what}{debug form}": every argument check of these calls reads
// "proc.<call>: expected ..., got {}".
[[gnu::cold]] Error wrong_argument(std::string_view what, const Value& v) {
  return fail(fmt::format("{}{}", what, debug_value(v)));
}

// A handle from a Float: fraction dropped, clamped to the handle range
// (negative numbers and NaN give 0).
ProcHandle to_handle(double x) {
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<ProcHandle>::max()))
    return std::numeric_limits<ProcHandle>::max();
  return static_cast<ProcHandle>(x);
}

Result<double> pop_float(VM& vm, std::string_view what) {
  Result<Value> v = vm.pop();
  if (!v.ok()) return v.take_error();
  if (!v->is_number()) return wrong_argument(what, *v);
  return v->as_number();
}

Result<ProcHandle> pop_handle(VM& vm, std::string_view what) {
  Result<double> x = pop_float(vm, what);
  if (!x.ok()) return x.take_error();
  return to_handle(*x);
}

Result<size_t> pop_count(VM& vm, std::string_view what) {
  Result<double> x = pop_float(vm, what);
  if (!x.ok()) return x.take_error();
  return float_to_index(*x);
}

Result<Str> pop_fn_name(VM& vm, std::string_view what) {
  Result<Value> v = vm.pop();
  if (!v.ok()) return v.take_error();
  if (!v->is_string()) return wrong_argument(what, *v);
  return v->as_str();
}

// Everything a new VM needs to call `fn_name` with `args`: its classes and
// copies of the arguments with the objects they reach.
Result<SpawnBundle> make_bundle(const VM& vm, std::string_view fn_name,
                                const std::vector<Value>& args) {
  Result<size_t> entry = vm.resolve_fn_ip(fn_name);
  if (!entry.ok()) return entry.take_error();
  SpawnBundle bundle{vm.chunk, vm.snapshot_class_data(SnapshotHeap::None), *entry, {}};
  PortableValues exported = export_values(vm.heap, args);
  bundle.classes.heap = std::move(exported.objects);
  bundle.args = std::move(exported.values);
  return bundle;
}

Status proc_cpu_count(VM& vm, ActorRuntime& runtime) {
  vm.push(Value::number(static_cast<double>(runtime.cpu_count())));
  return ok_status();
}

Status proc_thread(VM& vm, ActorRuntime& runtime) {
  Result<Str> name = pop_fn_name(vm, "proc.thread: fn name must be String, got ");
  if (!name.ok()) return name.take_error();
  Result<size_t> argc = pop_count(vm, "proc.thread: expected arg count Float, got ");
  if (!argc.ok()) return argc.take_error();
  Result<std::vector<Value>> args = vm.pop_args(*argc);
  if (!args.ok()) return args.take_error();
  Result<SpawnBundle> bundle = make_bundle(vm, name->view(), *args);
  if (!bundle.ok()) return bundle.take_error();
  Result<ProcHandle> handle = runtime.thread_spawn(std::move(*bundle));
  if (!handle.ok()) return handle.take_error();
  vm.push(Value::number(*handle));
  return ok_status();
}

Status proc_thread_join(VM& vm, ActorRuntime& runtime) {
  Result<ProcHandle> handle = pop_handle(vm, "proc.thread_join: expected handle Float, got ");
  if (!handle.ok()) return handle.take_error();
  vm.push(import_value(vm, runtime.thread_join(*handle)));
  return ok_status();
}

Status proc_thread_pool(VM& vm, ActorRuntime& runtime) {
  Result<size_t> size = pop_count(vm, "proc.thread_pool: expected size Float, got ");
  if (!size.ok()) return size.take_error();
  Result<ProcHandle> pool = runtime.thread_pool_new(*size);
  if (!pool.ok()) return pool.take_error();
  vm.push(Value::number(*pool));
  return ok_status();
}

Status proc_pool_submit(VM& vm, ActorRuntime& runtime) {
  Result<Str> name = pop_fn_name(vm, "proc.pool_submit: fn name must be String, got ");
  if (!name.ok()) return name.take_error();
  Result<ProcHandle> pool = pop_handle(vm, "proc.pool_submit: expected pool handle Float, got ");
  if (!pool.ok()) return pool.take_error();
  Result<size_t> argc = pop_count(vm, "proc.pool_submit: expected arg count Float, got ");
  if (!argc.ok()) return argc.take_error();
  Result<std::vector<Value>> args = vm.pop_args(*argc);
  if (!args.ok()) return args.take_error();
  Result<SpawnBundle> bundle = make_bundle(vm, name->view(), *args);
  if (!bundle.ok()) return bundle.take_error();
  Result<ProcHandle> future = runtime.pool_submit(*pool, std::move(*bundle));
  if (!future.ok()) return future.take_error();
  vm.push(Value::number(*future));
  return ok_status();
}

Status proc_pool_await(VM& vm, ActorRuntime& runtime) {
  Result<ProcHandle> future = pop_handle(vm, "proc.pool_await: expected future Float, got ");
  if (!future.ok()) return future.take_error();
  Result<PortableValue> result = runtime.pool_await(*future);
  if (!result.ok()) return result.take_error();
  vm.push(import_value(vm, std::move(*result)));
  return ok_status();
}

Status proc_pool_shutdown(VM& vm, ActorRuntime& runtime) {
  Result<ProcHandle> pool = pop_handle(vm, "proc.pool_shutdown: expected pool handle Float, got ");
  if (!pool.ok()) return pool.take_error();
  runtime.pool_shutdown(*pool);
  vm.push(Value());
  return ok_status();
}

Status proc_parallel_map(VM& vm, ActorRuntime& runtime) {
  Result<Str> name = pop_fn_name(vm, "proc.parallel_map: fn name must be String, got ");
  if (!name.ok()) return name.take_error();
  Result<Value> list_value = vm.pop();
  if (!list_value.ok()) return list_value.take_error();
  if (!list_value->is_object())
    return wrong_argument("proc.parallel_map: expected List, got ", *list_value);
  const GcObject* object = vm.object_at(list_value->as_object());
  if (!object) return fail("proc.parallel_map: bad heap reference");
  const List* list = std::get_if<List>(object);
  if (!list) return fail("proc.parallel_map: second arg must be a List");
  std::vector<PortableValue> elements;
  elements.reserve(list->items.size());
  for (const Value& item : list->items) elements.push_back(export_value(vm.heap, item));

  Result<SpawnBundle> bundle = make_bundle(vm, name->view(), {});
  if (!bundle.ok()) return bundle.take_error();
  Result<std::vector<PortableValue>> results =
      runtime.parallel_map(std::move(elements), std::move(*bundle));
  if (!results.ok()) return results.take_error();
  // Each result stays on the stack (a root) while the next ones are adopted.
  size_t first = vm.stack.size();
  for (PortableValue& result : *results) vm.push(import_value(vm, std::move(result)));
  size_t index = vm.alloc_list(vm.stack.data() + first, vm.stack.data() + vm.stack.size());
  vm.stack.resize(first);
  vm.push(Value::object(index));
  return ok_status();
}

Status proc_parallel_for(VM& vm, ActorRuntime& runtime) {
  Result<Str> name = pop_fn_name(vm, "proc.parallel_for: fn name must be String, got ");
  if (!name.ok()) return name.take_error();
  Result<size_t> n = pop_count(vm, "proc.parallel_for: expected n Float, got ");
  if (!n.ok()) return n.take_error();
  Result<SpawnBundle> bundle = make_bundle(vm, name->view(), {});
  if (!bundle.ok()) return bundle.take_error();
  ORX_TRY(runtime.parallel_for(*n, std::move(*bundle)));
  vm.push(Value());
  return ok_status();
}

Status proc_mutex_new(VM& vm, ActorRuntime& runtime) {
  vm.push(Value::number(runtime.mutex_new()));
  return ok_status();
}

Status proc_mutex_lock(VM& vm, ActorRuntime& runtime) {
  Result<ProcHandle> mutex = pop_handle(vm, "proc.mutex_lock: expected handle Float, got ");
  if (!mutex.ok()) return mutex.take_error();
  Result<CallWait> taken = runtime.mutex_lock(*mutex, &vm);
  if (!taken.ok()) return taken.take_error();
  if (*taken == CallWait::MustWait) {
    // Queued behind another holder: the handle goes back for the call that
    // the next run makes, once the lock has been handed over.
    vm.push(Value::number(*mutex));
    vm.stop_to_wait(RunOutcome::AwaitingMutex);
    return ok_status();
  }
  vm.push(Value());
  return ok_status();
}

Status proc_mutex_unlock(VM& vm, ActorRuntime& runtime) {
  Result<ProcHandle> mutex = pop_handle(vm, "proc.mutex_unlock: expected handle Float, got ");
  if (!mutex.ok()) return mutex.take_error();
  runtime.mutex_unlock(*mutex, &vm);
  vm.push(Value());
  return ok_status();
}

Status proc_atomic_new(VM& vm, ActorRuntime& runtime) {
  Result<double> initial = pop_float(vm, "proc.atomic_new: expected Float init, got ");
  if (!initial.ok()) return initial.take_error();
  vm.push(Value::number(runtime.atomic_new(*initial)));
  return ok_status();
}

Status proc_atomic_get(VM& vm, ActorRuntime& runtime) {
  Result<ProcHandle> cell = pop_handle(vm, "proc.atomic_get: expected handle Float, got ");
  if (!cell.ok()) return cell.take_error();
  Result<double> value = runtime.atomic_get(*cell);
  if (!value.ok()) return value.take_error();
  vm.push(Value::number(*value));
  return ok_status();
}

Status proc_atomic_set(VM& vm, ActorRuntime& runtime) {
  Result<double> value = pop_float(vm, "proc.atomic_set: expected Float value, got ");
  if (!value.ok()) return value.take_error();
  Result<ProcHandle> cell = pop_handle(vm, "proc.atomic_set: expected handle Float, got ");
  if (!cell.ok()) return cell.take_error();
  ORX_TRY(runtime.atomic_set(*cell, *value));
  vm.push(Value());
  return ok_status();
}

Status proc_atomic_add(VM& vm, ActorRuntime& runtime) {
  Result<double> delta = pop_float(vm, "proc.atomic_add: expected delta Float, got ");
  if (!delta.ok()) return delta.take_error();
  Result<ProcHandle> cell = pop_handle(vm, "proc.atomic_add: expected handle Float, got ");
  if (!cell.ok()) return cell.take_error();
  Result<double> before = runtime.atomic_add(*cell, *delta);
  if (!before.ok()) return before.take_error();
  vm.push(Value::number(*before));
  return ok_status();
}

Status proc_barrier_new(VM& vm, ActorRuntime& runtime) {
  Result<size_t> n = pop_count(vm, "proc.barrier_new: expected n Float, got ");
  if (!n.ok()) return n.take_error();
  vm.push(Value::number(runtime.barrier_new(*n)));
  return ok_status();
}

Status proc_barrier_wait(VM& vm, ActorRuntime& runtime) {
  Result<ProcHandle> barrier = pop_handle(vm, "proc.barrier_wait: expected handle Float, got ");
  if (!barrier.ok()) return barrier.take_error();
  ORX_TRY(runtime.barrier_wait(*barrier));
  vm.push(Value());
  return ok_status();
}

}  // namespace

Status VM::execute_proc_syscall(uint8_t kind) {
  // Every VM the scheduler or the proc runtime makes has a runtime.
  ActorRuntime* services = runtime();
  if (!services) return fail("proc: no runtime attached");
  switch (static_cast<SyscallKind>(kind)) {
    case SyscallKind::ProcCpuCount:
      return proc_cpu_count(*this, *services);
    case SyscallKind::ProcThread:
      return proc_thread(*this, *services);
    case SyscallKind::ProcThreadJoin:
      return proc_thread_join(*this, *services);
    case SyscallKind::ProcThreadPool:
      return proc_thread_pool(*this, *services);
    case SyscallKind::ProcPoolSubmit:
      return proc_pool_submit(*this, *services);
    case SyscallKind::ProcPoolAwait:
      return proc_pool_await(*this, *services);
    case SyscallKind::ProcPoolShutdown:
      return proc_pool_shutdown(*this, *services);
    case SyscallKind::ProcParallelMap:
      return proc_parallel_map(*this, *services);
    case SyscallKind::ProcParallelFor:
      return proc_parallel_for(*this, *services);
    case SyscallKind::ProcMutexNew:
      return proc_mutex_new(*this, *services);
    case SyscallKind::ProcMutexLock:
      return proc_mutex_lock(*this, *services);
    case SyscallKind::ProcMutexUnlock:
      return proc_mutex_unlock(*this, *services);
    case SyscallKind::ProcAtomicNew:
      return proc_atomic_new(*this, *services);
    case SyscallKind::ProcAtomicGet:
      return proc_atomic_get(*this, *services);
    case SyscallKind::ProcAtomicSet:
      return proc_atomic_set(*this, *services);
    case SyscallKind::ProcAtomicAdd:
      return proc_atomic_add(*this, *services);
    case SyscallKind::ProcBarrierNew:
      return proc_barrier_new(*this, *services);
    case SyscallKind::ProcBarrierWait:
      return proc_barrier_wait(*this, *services);
    default:
      break;
  }
  return fail(fmt::format("Unknown proc syscall kind {}", kind));
}
