// The proc module: values crossing VMs, the registry, barriers, mutexes held
// per thread, thread names and the proc system calls' argument handling.
// Programs are compiled from source; their functions run in proc VMs.
#include "proc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "builtins.h"
#include "compiler.h"
#include "host_call.h"
#include "lexer.h"
#include "parser.h"
#include "scheduler.h"
#include "vm.h"

namespace {

using namespace std::chrono_literals;

struct Compiled {
  std::shared_ptr<const Chunk> chunk;
  FnTable functions;
};

Compiled compile(std::string_view source) {
  std::vector<Token> tokens;
  Lexer lexer(source);
  Token token;
  for (LexOutcome outcome; (outcome = lexer.next(token)) != LexOutcome::End;) {
    EXPECT_EQ(outcome, LexOutcome::Token) << source;
    if (outcome != LexOutcome::Token) return {};
    tokens.push_back(std::move(token));
    token = Token{};
  }
  Result<Program> program = Parser(std::move(tokens)).parse();
  EXPECT_TRUE(program.ok()) << program.error();
  Result<CompiledProgram> compiled = Compiler().compile(*program);
  EXPECT_TRUE(compiled.ok()) << compiled.error();
  return {share_chunk(std::move(compiled->chunk)), std::move(compiled->fn_addresses)};
}

SpawnBundle bundle(const Compiled& program, const std::string& function,
                   std::vector<Value> args = {}) {
  auto entry = program.functions.find(function);
  EXPECT_NE(entry, program.functions.end()) << function;
  return SpawnBundle{program.chunk, {}, static_cast<size_t>(entry->second), std::move(args)};
}

// A VM that can resolve the program's function names, as an actor's can.
std::unique_ptr<VM> caller_vm(const Compiled& program) {
  auto vm = std::make_unique<VM>(program.chunk);
  auto handle = std::make_shared<SchedulerHandle>();
  handle->fn_addresses = std::make_shared<const FnTable>(program.functions);
  vm->attach_runtime(std::move(handle));
  return vm;
}

// The value of a call that must succeed.
template <class T>
T must(Result<T> result) {
  EXPECT_TRUE(result.ok()) << result.error();
  return std::move(result).value();
}

std::string shown(const VM& vm, const Value& v) {
  return vm.value_to_string(v);
}

// ---------------------------------------------------------------------------
// Values crossing VMs

TEST(ProcValues, ObjectGraphsArriveWithSharingAndCyclesKept) {
  Compiled program = compile("fn f() { return 1 }");
  VM source(program.chunk);
  size_t inner = source.alloc(List{{Value::number(1), Value::string("s")}}, 2);
  size_t dict = source.alloc(Dict{}, 1);
  size_t outer = source.alloc(
      List{{Value::object(inner), Value::object(inner), Value::object(dict), Value::string("t")}},
      4);
  std::get<Dict>(*source.object_at(dict)).entries.set("back", Value::object(outer));
  source.alloc(List{{Value::string("unreached")}}, 1);

  PortableValue pv = export_value(source.heap, Value::object(outer));
  EXPECT_EQ(pv.objects.size(), 3u);  // outer, inner and dict; nothing unreachable

  // The target collects on every allocation and has garbage to reuse.
  VM target(program.chunk);
  for (int i = 0; i < 5; ++i) target.alloc(List{{Value::number(i)}}, 1);
  size_t kept = target.alloc(List{{Value::string("kept")}}, 1);
  target.push(Value::object(kept));
  target.gc_threshold = 0;
  Value imported = import_value(target, std::move(pv));
  target.gc_threshold = GC_MIN_THRESHOLD;
  ASSERT_TRUE(imported.is_object());
  EXPECT_EQ(target.stack.size(), 1u);  // temporary roots are gone again

  const List* list = target.object_as<List>(imported.as_object());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 4u);
  EXPECT_EQ(list->items[0].as_object(), list->items[1].as_object());  // still one object
  const Dict* back = target.object_as<Dict>(list->items[2].as_object());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->entries.find("back")->as_object(), imported.as_object());  // the cycle
  EXPECT_EQ(shown(target, list->items[0]), "[1, s]");
  EXPECT_EQ(shown(target, list->items[3]), "t");
  EXPECT_EQ(shown(target, Value::object(kept)), "[kept]");
}

TEST(ProcValues, ScalarsAreFreshCopiesAndDanglingObjectsBecomeVacuum) {
  Compiled program = compile("fn f() { return 1 }");
  VM source(program.chunk);
  Value text = Value::string("hello");
  PortableValue copied = export_value(source.heap, text);
  EXPECT_TRUE(copied.objects.empty());
  EXPECT_EQ(copied.value.as_string(), "hello");
  EXPECT_NE(copied.value.as_string().data(), text.as_string().data());

  size_t list = source.alloc(List{{Value::object(12345)}}, 1);
  PortableValue pv = export_value(source.heap, Value::object(list));
  VM target(program.chunk);
  Value imported = import_value(target, std::move(pv));
  EXPECT_EQ(shown(target, imported), "[Vacuum]");
  EXPECT_TRUE(export_value(source.heap, Value::object(999)).value.is_vacuum());
}

TEST(ProcValues, FunctionsRunOnCopiesOfWhatTheirArgumentsReach) {
  Compiled program = compile(R"(
fn grow(list) { push(list, 4)  return list }
fn same(a, b) { push(a, 9)  return len(b) }
fn fails() { return 1 + "a" }
)");
  VM caller(program.chunk);
  caller.alloc(List{{Value::string("unrelated")}}, 1);
  size_t list = caller.alloc(List{{Value::number(1), Value::number(2)}}, 2);
  auto call = [&](const std::string& function, std::vector<Value> args) {
    SpawnBundle b = bundle(program, function);
    b.classes = caller.snapshot_class_data(SnapshotHeap::None);
    PortableValues exported = export_values(caller.heap, args);
    EXPECT_EQ(exported.objects.size(), 1u);  // the list alone
    b.classes.heap = std::move(exported.objects);
    b.args = std::move(exported.values);
    return caller.value_to_string(import_value(caller, run_proc_function(std::move(b))));
  };
  EXPECT_EQ(call("grow", {Value::object(list)}), "[1, 2, 4]");
  EXPECT_EQ(shown(caller, Value::object(list)), "[1, 2]");  // the caller's list is untouched
  // Two arguments naming one object still name one object.
  EXPECT_EQ(call("same", {Value::object(list), Value::object(list)}), "3");
  EXPECT_TRUE(run_proc_function(bundle(program, "fails")).value.is_vacuum());
}

// ---------------------------------------------------------------------------
// Registry, atomics, barriers, mutexes

TEST(ProcRegistry, HandlesAreUniqueAcrossKindsAndThreads) {
  std::vector<std::vector<ProcHandle>> issued(4);
  std::vector<std::thread> threads;
  for (auto& mine : issued) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 500; ++i) {
        mine.push_back(mutex_new());
        mine.push_back(atomic_new(i));
        mine.push_back(barrier_new(2));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<ProcHandle> all;
  for (const auto& mine : issued) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 4u * 1500u);
  EXPECT_GT(*all.begin(), 0u);
}

TEST(ProcAtomics, ConcurrentAddsLoseNothing) {
  ProcHandle cell = atomic_new(0.5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([cell] {
      for (int i = 0; i < 10000; ++i) ASSERT_TRUE(atomic_add(cell, 1).ok());
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(must(atomic_get(cell)), 40000.5);
  Result<double> before = atomic_add(cell, -0.5);
  EXPECT_EQ(*before, 40000.5);
  EXPECT_EQ(atomic_get(mutex_new()).error().rfind("proc: unknown atomic handle ", 0), 0u);
}

TEST(ProcBarriers, ReleaseOnlyWholeGroupsAgainAndAgain) {
  ProcHandle barrier = barrier_new(3);
  std::atomic<int> passed{0};
  auto waiter = [&] {
    ASSERT_TRUE(barrier_wait(barrier).ok());
    ++passed;
  };
  for (int round = 1; round <= 3; ++round) {
    std::thread a(waiter), b(waiter);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(passed.load(), (round - 1) * 3) << "two waiters passed a barrier for three";
    std::thread c(waiter);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(passed.load(), round * 3);
  }
  EXPECT_TRUE(barrier_wait(barrier_new(0)).ok());
  EXPECT_TRUE(barrier_wait(barrier_new(1)).ok());
}

TEST(ProcMutexes, HeldPerHolderAndReleasedWithIt) {
  // Holders are VMs; any distinct addresses serve here.
  int first = 0;
  int second = 0;
  int third = 0;
  ProcHandle m = mutex_new();
  ASSERT_TRUE(mutex_lock(m, &first).ok());
  release_mutexes(&first, false);  // its VM ended holding it
  ASSERT_TRUE(mutex_lock(m, &second).ok());
  EXPECT_EQ(mutex_lock(m, &second).error(),
            fmt::format("proc.mutex_lock: mutex {} already held by this thread", m));

  // The holder may unlock from another OS thread; nobody else can unlock.
  Result<bool> busy = mutex_try_lock(m, &third);
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(*busy);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    mutex_unlock(m, &third);
    ASSERT_TRUE(mutex_lock(m, &third).ok());
    taken = true;
    mutex_unlock(m, &third);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken.load());
  std::thread([&] { mutex_unlock(m, &second); }).join();
  other.join();
  EXPECT_TRUE(taken.load());
  mutex_unlock(m, &second);  // not held: nothing happens
  Result<bool> free_again = mutex_try_lock(m, &first);
  ASSERT_TRUE(free_again.ok());
  EXPECT_TRUE(*free_again);

  // A holder that ends abnormally poisons what it holds.
  release_mutexes(&first, true);
  EXPECT_EQ(mutex_lock(m, &second).error(), fmt::format("proc.mutex_lock: mutex {} poisoned", m));
  EXPECT_EQ(mutex_lock(m + 100000, &first).error(),
            fmt::format("proc.mutex_lock: unknown mutex handle {}", m + 100000));
}

// Threads queue for a held mutex: an unlock hands the lock straight to the
// first in the queue; poisoning wakes everyone still queued, to fail.
TEST(ProcMutexes, UnlockHandsTheLockOnInArrivalOrder) {
  int holder = 0;
  int waiters[3] = {};
  ProcHandle m = mutex_new();
  std::shared_ptr<ProgramMutex> mutex;
  {
    ProcRegistry::Table<std::shared_ptr<ProgramMutex>>& table = ProcRegistry::global().mutexes;
    std::lock_guard lock(table.lock);
    mutex = table.entries.at(m);
  }
  auto queued = [&] {
    std::lock_guard lock(mutex->mutex);
    return mutex->waiters.size();
  };
  auto wait_until_queued = [&](size_t n) {
    for (int tries = 0; tries < 5000 && queued() < n; ++tries) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queued(), n);
  };

  ASSERT_TRUE(mutex_lock(m, &holder).ok());
  std::mutex order_lock;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(mutex_lock(m, &waiters[i]).ok());
      {
        std::lock_guard lock(order_lock);
        order.push_back(i);
      }
      mutex_unlock(m, &waiters[i]);
    });
    wait_until_queued(static_cast<size_t>(i) + 1);
  }
  mutex_unlock(m, &holder);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queued(), 0u);

  ASSERT_TRUE(mutex_lock(m, &holder).ok());
  std::thread poisoned([&] {
    EXPECT_EQ(mutex_lock(m, &waiters[0]).error(),
              fmt::format("proc.mutex_lock: mutex {} poisoned", m));
  });
  wait_until_queued(1);
  release_mutexes(&holder, true);
  poisoned.join();
  EXPECT_EQ(queued(), 0u);
}

// ---------------------------------------------------------------------------
// Threads, pools, parallel map and for

#if defined(__linux__)
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

size_t count_named(const std::vector<std::string>& names, std::string_view prefix) {
  return std::count_if(names.begin(), names.end(),
                       [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

// Every kind of proc thread waits on one barrier while the names are read;
// the names are cut to the 15 bytes Linux keeps.
TEST(ProcThreads, ThreadsAreNamedByKind) {
  ProcHandle barrier = barrier_new(8);
  Compiled program =
      compile(fmt::format("fn hold(x) {{ proc.barrier_wait({}) return x }}", barrier));

  Result<ProcHandle> thread = thread_spawn(bundle(program, "hold", {Value::number(1)}));
  ASSERT_TRUE(thread.ok());
  Result<ProcHandle> pool = thread_pool_new(2);
  ASSERT_TRUE(pool.ok());
  std::vector<ProcHandle> futures;
  for (int i = 0; i < 2; ++i)
    futures.push_back(must(pool_submit(*pool, bundle(program, "hold", {Value::number(i)}))));
  std::thread pfor([&] { ASSERT_TRUE(parallel_for(2, bundle(program, "hold")).ok()); });
  std::vector<PortableValue> mapped;
  std::thread pmap([&] {
    std::vector<PortableValue> elements(2);
    elements[0].value = Value::number(5);
    elements[1].value = Value::number(6);
    auto results = parallel_map(std::move(elements), bundle(program, "hold"));
    ASSERT_TRUE(results.ok());
    mapped = std::move(*results);
  });

  // Each thread names itself once it runs, in no set order: wait for all.
  std::string proc_name = fmt::format("Orrinvex-proc-{}", *thread).substr(0, 15);
  std::vector<std::string> names;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    names = thread_names();
    if (count_named(names, "Orrinvex-pmap-") == 2 && count_named(names, "Orrinvex-pfor-") == 2 &&
        count_named(names, proc_name) == 1 && count_named(names, "Orrinvex-pool-w") >= 2)
      break;
  }
  EXPECT_EQ(count_named(names, proc_name), 1u);
  EXPECT_GE(count_named(names, "Orrinvex-pool-w"), 2u);  // "Orrinvex-pool-worker-{}" cut
  EXPECT_EQ(count_named(names, "Orrinvex-pmap-0"), 1u);
  EXPECT_EQ(count_named(names, "Orrinvex-pmap-1"), 1u);
  EXPECT_EQ(count_named(names, "Orrinvex-pfor-0"), 1u);
  EXPECT_EQ(count_named(names, "Orrinvex-pfor-1"), 1u);

  ASSERT_TRUE(barrier_wait(barrier).ok());  // the eighth: everyone goes on
  EXPECT_EQ(thread_join(*thread).value.as_number(), 1);
  for (size_t i = 0; i < futures.size(); ++i)
    EXPECT_EQ(pool_await(futures[i])->value.as_number(), static_cast<double>(i));
  pfor.join();
  pmap.join();
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0].value.as_number(), 5);
  EXPECT_EQ(mapped[1].value.as_number(), 6);
  pool_shutdown(*pool);
}

// A pool asked for no workers gets one: two jobs that wait for each other
// can never both run, and only one worker thread appears.
TEST(ProcThreads, PoolOfZeroHasOneWorker) {
  auto workers_now = [] { return count_named(thread_names(), "Orrinvex-pool-w"); };
  // Workers of pools shut down earlier end on their own; wait for them.
  auto wait_for_workers = [&](size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         workers_now() != n && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    return workers_now();
  };
  ASSERT_EQ(wait_for_workers(0), 0u);
  Result<ProcHandle> pool = thread_pool_new(0);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(wait_for_workers(1), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(workers_now(), 1u);

  ProcHandle counter = atomic_new(0);
  ProcHandle barrier = barrier_new(2);
  Compiled program = compile(fmt::format(
      "fn meet() {{ proc.atomic_add({}, 1) proc.barrier_wait({}) return 1 }}", counter, barrier));
  ProcHandle first = must(pool_submit(*pool, bundle(program, "meet")));
  ProcHandle second = must(pool_submit(*pool, bundle(program, "meet")));
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       must(atomic_get(counter)) < 1 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(must(atomic_get(counter)), 1);  // the second job waits behind the first
  ASSERT_TRUE(barrier_wait(barrier).ok());
  EXPECT_EQ(pool_await(first)->value.as_number(), 1);
  ASSERT_TRUE(barrier_wait(barrier).ok());
  EXPECT_EQ(pool_await(second)->value.as_number(), 1);
  pool_shutdown(*pool);
  EXPECT_EQ(wait_for_workers(0), 0u);  // the worker ends once the pool is gone
}
#endif

TEST(ProcThreads, JobsQueuedBeforeShutdownStillDeliver) {
  Compiled program = compile(R"(
fn slow(x) {
  k = 0
  orbit k < 20000 { k = k + 1 }
  return [x, str(x)]
}
)");
  ProcHandle pool = must(thread_pool_new(1));
  std::vector<ProcHandle> futures;
  for (int i = 0; i < 10; ++i)
    futures.push_back(must(pool_submit(pool, bundle(program, "slow", {Value::number(i)}))));
  pool_shutdown(pool);
  EXPECT_EQ(pool_submit(pool, bundle(program, "slow", {Value::number(0)})).error(),
            fmt::format("proc.pool_submit: unknown pool handle {}", pool));
  VM caller(program.chunk);
  for (int i = 0; i < 10; ++i) {
    Result<PortableValue> result = pool_await(futures[i]);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(shown(caller, import_value(caller, std::move(*result))),
              fmt::format("[{0}, {0}]", i));
  }
  EXPECT_EQ(pool_await(futures[0]).error(),
            fmt::format("proc.pool_await: unknown future handle {}", futures[0]));
}

TEST(ProcThreads, EmptyAndZeroCountsStartNothing) {
  Compiled program = compile("fn f(x) { return x }");
  Result<std::vector<PortableValue>> mapped = parallel_map({}, bundle(program, "f"));
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->empty());
  EXPECT_TRUE(parallel_for(0, bundle(program, "f")).ok());
  EXPECT_TRUE(thread_join(0).value.is_vacuum());
}

// ---------------------------------------------------------------------------
// The system calls' own checks

TEST(ProcSyscalls, ArgumentChecksComeBeforeAnyWork) {
  Compiled program = compile("fn f(x) { return x }");
  auto call = [&](std::vector<Value> stack, SyscallKind kind) {
    std::unique_ptr<VM> vm = caller_vm(program);
    for (Value& v : stack) vm->push(std::move(v));
    Status status = vm->call_host(OpTable::Syscall, static_cast<uint8_t>(kind));
    return status.ok() ? std::string("ok: ") + shown(*vm, vm->stack.back()) : status.error();
  };
  // A list value whose heap slot does not exist.
  EXPECT_EQ(call({Value::object(40), Value::string("f")}, SyscallKind::ProcParallelMap),
            "proc.parallel_map: bad heap reference");
  // A huge argument count with nothing on the stack reserves nothing.
  EXPECT_EQ(call({Value::number(1e18), Value::string("f")}, SyscallKind::ProcThread),
            "Stack underflow");
  EXPECT_EQ(call({Value::number(1e18), Value::number(1), Value::string("f")},
                 SyscallKind::ProcPoolSubmit),
            "Stack underflow");
  EXPECT_EQ(call({}, SyscallKind::ProcAtomicNew), "Stack underflow");
  EXPECT_EQ(call({Value::number(3), Value::string("g")}, SyscallKind::ProcParallelFor),
            "proc: unknown function 'g'");
  EXPECT_EQ(call({Value::number(2), Value::string("f")}, SyscallKind::ProcParallelFor),
            "ok: Vacuum");
  std::unique_ptr<VM> vm = caller_vm(program);
  for (double v : {7.0, 1.0}) vm->push(Value::number(v));
  vm->push(Value::string("f"));
  ASSERT_TRUE(vm->call_host(OpTable::Syscall, static_cast<uint8_t>(SyscallKind::ProcThread)).ok());
  ASSERT_TRUE(
      vm->call_host(OpTable::Syscall, static_cast<uint8_t>(SyscallKind::ProcThreadJoin)).ok());
  EXPECT_EQ(shown(*vm, vm->stack.back()), "7");
  // A proc thread's VM has no scheduler handle: no function name resolves.
  VM plain(program.chunk);
  plain.attach_runtime(ProcRuntime::shared());
  plain.push(Value::number(1));
  plain.push(Value::string("f"));
  EXPECT_EQ(
      plain.call_host(OpTable::Syscall, static_cast<uint8_t>(SyscallKind::ProcParallelFor)).error(),
      "proc: cannot resolve 'f' \u2014 no scheduler attached. "
      "proc.thread/parallel_map/parallel_for require running via the scheduler.");
}

}  // namespace
