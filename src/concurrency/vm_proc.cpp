// The proc system calls (kinds 18-35): pop and check the arguments, call the
// proc module, push one result. Values going to another thread are deep
// copies; values coming back are adopted into this VM's heap.
#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>

#include "builtins.h"
#include "proc.h"
#include "scheduler.h"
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
  // Written as a negated comparison so that NaN, which compares false with everything, also takes
  // this branch. A plain x <= 0 would let it through to the cast.
  if (!(x > 0)) return 0;
  // The range check must come before the cast, since converting a double that does not fit the
  // integer type is undefined. In range the cast truncates: 7.9 gives 7, and 0.5 gives 0.
  if (x >= static_cast<double>(std::numeric_limits<ProcHandle>::max()))
    return std::numeric_limits<ProcHandle>::max();
  return static_cast<ProcHandle>(x);
}

// `what` is the message up to and including "got "; wrong_argument adds the value found. The value
// is already popped when the check fails.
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

// For sizes and argument counts. Unlike pop_handle it converts with float_to_index, so the handle
// clamp does not apply here.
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
  // Resolving comes first, so an unknown function fails before any class or argument is copied.
  Result<size_t> entry = vm.resolve_fn_ip(fn_name);
  if (!entry.ok()) return entry.take_error();
  SpawnBundle bundle{vm.chunk, snapshot_classes(vm), *entry, {}};
  // All arguments are exported in one call, and the objects and values of that result must stay
  // together: the values refer to objects in the exported heap, which becomes the heap of the
  // bundle's classes.
  PortableValues exported = export_values(vm.heap, args);
  bundle.classes.heap = std::move(exported.objects);
  bundle.args = std::move(exported.values);
  return bundle;
}

// The stack holds, from the top down, the function name, the argument count and then that many
// arguments. The count has to be read before pop_args can know how much to take.
Status proc_thread(VM& vm) {
  Result<Str> name = pop_fn_name(vm, "proc.thread: fn name must be String, got ");
  if (!name.ok()) return name.take_error();
  Result<size_t> argc = pop_count(vm, "proc.thread: expected arg count Float, got ");
  if (!argc.ok()) return argc.take_error();
  Result<std::vector<Value>> args = vm.pop_args(*argc);
  if (!args.ok()) return args.take_error();
  Result<SpawnBundle> bundle = make_bundle(vm, name->view(), *args);
  if (!bundle.ok()) return bundle.take_error();
  // The bundle is moved into the new thread's care, so nothing here may use it afterwards. What
  // comes back is a handle, which the program passes to proc.thread_join to get the result.
  Result<ProcHandle> handle = thread_spawn(std::move(*bundle));
  if (!handle.ok()) return handle.take_error();
  vm.push(Value::number(*handle));
  return ok_status();
}

// Same layout as proc_thread, with the pool handle between the name and the argument count. The
// number pushed is a future for proc.pool_await, not a thread handle.
Status proc_pool_submit(VM& vm) {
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
  Result<ProcHandle> future = pool_submit(*pool, std::move(*bundle));
  if (!future.ok()) return future.take_error();
  vm.push(Value::number(*future));
  return ok_status();
}

// Copies each list element out of this heap, has parallel_map call the function on them, and
// builds a new list from the results in the order they are returned.
Status proc_parallel_map(VM& vm) {
  Result<Str> name = pop_fn_name(vm, "proc.parallel_map: fn name must be String, got ");
  if (!name.ok()) return name.take_error();
  Result<Value> list_value = vm.pop();
  if (!list_value.ok()) return list_value.take_error();
  if (!list_value->is_object())
    return wrong_argument("proc.parallel_map: expected List, got ", *list_value);
  // `object` and `list` point into this VM's heap, and the popped list is no longer held by the
  // stack. The elements are therefore copied out before anything here allocates on that heap.
  const GcObject* object = vm.object_at(list_value->as_object());
  if (!object) return fail("proc.parallel_map: bad heap reference");
  const List* list = std::get_if<List>(object);
  if (!list) return fail("proc.parallel_map: second arg must be a List");
  std::vector<PortableValue> elements;
  elements.reserve(list->items.size());
  // Elements are exported one at a time, so an object reached from two of them is copied once for
  // each.
  for (const Value& item : list->items) elements.push_back(export_value(vm.heap, item));

  // The bundle carries no arguments of its own, because the elements go to parallel_map
  // separately.
  Result<SpawnBundle> bundle = make_bundle(vm, name->view(), {});
  if (!bundle.ok()) return bundle.take_error();
  Result<std::vector<PortableValue>> results =
      parallel_map(std::move(elements), std::move(*bundle));
  if (!results.ok()) return results.take_error();
  // Each result stays on the stack (a root) while the next ones are adopted.
  size_t first = vm.stack.size();
  for (PortableValue& result : *results) vm.push(import_value(vm, std::move(result)));
  // The results are the stack range from `first` to the top, and the pointers are taken after the
  // last push, which may have moved the stack's storage. With 3 values below and 2 results, the
  // range is 3 to 5. With no results it is empty and gives an empty list.
  size_t index = vm.alloc_list(vm.stack.data() + first, vm.stack.data() + vm.stack.size());
  // The results are dropped only once the list holds them. Shrinking the stack earlier would leave
  // them without a root during the allocation.
  vm.stack.resize(first);
  vm.push(Value::object(index));
  return ok_status();
}

// Takes just a name and a count, and the bundle has no arguments. No results are collected:
// success pushes a single default value.
Status proc_parallel_for(VM& vm) {
  Result<Str> name = pop_fn_name(vm, "proc.parallel_for: fn name must be String, got ");
  if (!name.ok()) return name.take_error();
  Result<size_t> n = pop_count(vm, "proc.parallel_for: expected n Float, got ");
  if (!n.ok()) return n.take_error();
  Result<SpawnBundle> bundle = make_bundle(vm, name->view(), {});
  if (!bundle.ok()) return bundle.take_error();
  ORX_TRY(parallel_for(*n, std::move(*bundle)));
  vm.push(Value());
  return ok_status();
}

}  // namespace

// A call that succeeds leaves exactly one value on the stack, and a call that fails returns before
// pushing one. Arguments already popped are not put back on failure. A new case must keep to this,
// since the calling code relies on one result per call.
Status VM::execute_proc_syscall(uint8_t kind) {
  switch (static_cast<SyscallKind>(kind)) {
    case SyscallKind::ProcCpuCount:
      push(Value::number(static_cast<double>(cpu_count())));
      return ok_status();

    case SyscallKind::ProcThread:
      return proc_thread(*this);

    case SyscallKind::ProcThreadJoin: {
      Result<ProcHandle> handle =
          pop_handle(*this, "proc.thread_join: expected handle Float, got ");
      if (!handle.ok()) return handle.take_error();
      // thread_join returns a plain value rather than a Result, so this call can fail only on its
      // argument. The value must be imported, because its objects are not yet in this VM's heap.
      push(import_value(*this, thread_join(*handle)));
      return ok_status();
    }

    case SyscallKind::ProcThreadPool: {
      Result<size_t> size = pop_count(*this, "proc.thread_pool: expected size Float, got ");
      if (!size.ok()) return size.take_error();
      Result<ProcHandle> pool = thread_pool_new(*size);
      if (!pool.ok()) return pool.take_error();
      push(Value::number(*pool));
      return ok_status();
    }

    case SyscallKind::ProcPoolSubmit:
      return proc_pool_submit(*this);

    case SyscallKind::ProcPoolAwait: {
      Result<ProcHandle> future = pop_handle(*this, "proc.pool_await: expected future Float, got ");
      if (!future.ok()) return future.take_error();
      // Unlike a thread join, an await can fail, and the error then ends this call in place of a
      // value.
      Result<PortableValue> result = pool_await(*future);
      if (!result.ok()) return result.take_error();
      push(import_value(*this, std::move(*result)));
      return ok_status();
    }

    case SyscallKind::ProcPoolShutdown: {
      Result<ProcHandle> pool =
          pop_handle(*this, "proc.pool_shutdown: expected pool handle Float, got ");
      if (!pool.ok()) return pool.take_error();
      pool_shutdown(*pool);
      push(Value());
      return ok_status();
    }

    case SyscallKind::ProcParallelMap:
      return proc_parallel_map(*this);

    case SyscallKind::ProcParallelFor:
      return proc_parallel_for(*this);

    case SyscallKind::ProcMutexNew:
      push(Value::number(mutex_new()));
      return ok_status();

    case SyscallKind::ProcMutexLock: {
      Result<ProcHandle> mutex = pop_handle(*this, "proc.mutex_lock: expected handle Float, got ");
      if (!mutex.ok()) return mutex.take_error();
      // An actor must not block its worker thread, which other actors need
      // (possibly the holder): it queues for the lock and yields; the
      // scheduler parks it until the unlock that hands it the lock, and then
      // it calls again. (Without a scheduler core it simply tries again.)
      if (scheduler && scheduler->mailbox) {
        // With a core, the claim names the mailbox, core and PID through which an unlock can reach
        // this actor, and waiting_mutex lives in the handle so that it outlasts this call and is
        // there on the retry. The VM's address stands for the owner, in the lock calls as in
        // mutex_unlock.
        Result<bool> taken =
            scheduler->core
                ? mutex_lock_actor(*mutex, this,
                                   MutexClaim{scheduler->mailbox, scheduler->core, scheduler->pid},
                                   scheduler->waiting_mutex)
                : mutex_try_lock(*mutex, this);
        if (!taken.ok()) return taken.take_error();
        if (!*taken) {
          // The handle was popped above, so it goes back for the retry to pop again. It is not the
          // result of the lock call: until the retry succeeds, the actor does not hold the mutex,
          // although the status is ok.
          push(Value::number(*mutex));
          retry_after_yield = true;
          return ok_status();
        }
      } else {
        // Reached with no scheduler or with a helper handle, which has no mailbox to be parked in.
        // Such a VM waits by blocking its own thread.
        ORX_TRY(mutex_lock(*mutex, this));
      }
      push(Value());
      return ok_status();
    }

    case SyscallKind::ProcMutexUnlock: {
      Result<ProcHandle> mutex =
          pop_handle(*this, "proc.mutex_unlock: expected handle Float, got ");
      if (!mutex.ok()) return mutex.take_error();
      mutex_unlock(*mutex, this);
      push(Value());
      return ok_status();
    }

    case SyscallKind::ProcAtomicNew: {
      Result<double> initial = pop_float(*this, "proc.atomic_new: expected Float init, got ");
      if (!initial.ok()) return initial.take_error();
      push(Value::number(atomic_new(*initial)));
      return ok_status();
    }

    case SyscallKind::ProcAtomicGet: {
      Result<ProcHandle> cell = pop_handle(*this, "proc.atomic_get: expected handle Float, got ");
      if (!cell.ok()) return cell.take_error();
      Result<double> value = atomic_get(*cell);
      if (!value.ok()) return value.take_error();
      push(Value::number(*value));
      return ok_status();
    }

    case SyscallKind::ProcAtomicSet: {
      // The new value is above the cell handle, so it is popped first. Swapping the two pops would
      // take the value for a handle without any error, as both are Floats.
      Result<double> value = pop_float(*this, "proc.atomic_set: expected Float value, got ");
      if (!value.ok()) return value.take_error();
      Result<ProcHandle> cell = pop_handle(*this, "proc.atomic_set: expected handle Float, got ");
      if (!cell.ok()) return cell.take_error();
      ORX_TRY(atomic_set(*cell, *value));
      push(Value());
      return ok_status();
    }

    case SyscallKind::ProcAtomicAdd: {
      // Same order as atomic_set: the delta is on top and the handle below it.
      Result<double> delta = pop_float(*this, "proc.atomic_add: expected delta Float, got ");
      if (!delta.ok()) return delta.take_error();
      Result<ProcHandle> cell = pop_handle(*this, "proc.atomic_add: expected handle Float, got ");
      if (!cell.ok()) return cell.take_error();
      Result<double> before = atomic_add(*cell, *delta);
      if (!before.ok()) return before.take_error();
      push(Value::number(*before));
      return ok_status();
    }

    case SyscallKind::ProcBarrierNew: {
      Result<size_t> n = pop_count(*this, "proc.barrier_new: expected n Float, got ");
      if (!n.ok()) return n.take_error();
      push(Value::number(barrier_new(*n)));
      return ok_status();
    }

    case SyscallKind::ProcBarrierWait: {
      Result<ProcHandle> barrier =
          pop_handle(*this, "proc.barrier_wait: expected handle Float, got ");
      if (!barrier.ok()) return barrier.take_error();
      // A failed wait returns here, so the value below is pushed only after the wait has
      // succeeded.
      ORX_TRY(barrier_wait(*barrier));
      push(Value());
      return ok_status();
    }

    default:
      break;
  }
  // Only the default case gets here, as the other cases return. The raw number is printed because
  // such a kind has no case to name it.
  return fail(fmt::format("Unknown proc syscall kind {}", kind));
}
