#include "proc.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform.h"   // hardware_threads
#include "scheduler.h"  // wake_waiter, check_deadlock
#include "threads.h"

namespace next_id {
// One counter for handles of every kind.
constinit std::atomic<uint32_t> COUNTER{1};
}  // namespace next_id

namespace {

// ---------------------------------------------------------------------------
// Threads

// Starts a thread that names itself and runs `body`; nullopt when the system
// refuses to start one (the body is then dropped on this thread).
template <class F>
std::optional<std::thread> start_named_thread(std::string name, F body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The program mutexes each holder holds, so that they are released when its
// VM ends. Never destroyed: detached proc threads may still use it at exit.
struct HeldMutexes {
  std::mutex lock;
  std::unordered_map<MutexHolder, std::vector<std::pair<ProcHandle, std::shared_ptr<ProgramMutex>>>>
      by_holder;
};
HeldMutexes& held_mutexes() {
  static HeldMutexes* held = new HeldMutexes();
  return *held;
}
// Set by the first mutex_new: until then no VM can hold a mutex, and a VM
// that ends (perhaps for the want of memory) has nothing to release.
std::atomic<bool> any_mutex{false};

// Releases a proc VM's mutexes when it goes: poisoned when an exception (such
// as running out of memory) ends it.
class ReleaseMutexesOnExit {
 public:
  explicit ReleaseMutexesOnExit(const VM& vm)
      : holder_(&vm), exceptions_(std::uncaught_exceptions()) {}
  ReleaseMutexesOnExit(const ReleaseMutexesOnExit&) = delete;
  ReleaseMutexesOnExit& operator=(const ReleaseMutexesOnExit&) = delete;
  ~ReleaseMutexesOnExit() { release_mutexes(holder_, std::uncaught_exceptions() > exceptions_); }

 private:
  MutexHolder holder_;
  int exceptions_;
};

// Proc VMs that run or are about to (see proc_vms_running).
std::atomic<int64_t> proc_running{0};

// No proc VM runs any more: actors waiting at barriers may now wait for
// good, which is for their schedulers to check.
void recheck_barrier_waits() {
  std::vector<std::shared_ptr<SchedulerCore>> cores;
  {
    ProcRegistry::Table<std::shared_ptr<ProgramBarrier>>& table = ProcRegistry::global().barriers;
    std::lock_guard lock(table.lock);
    for (auto& [handle, barrier] : table.entries) {
      std::lock_guard barrier_lock(barrier->mutex);
      for (const WaitClaim& claim : barrier->actors)
        if (std::find(cores.begin(), cores.end(), claim.core) == cores.end())
          cores.push_back(claim.core);
    }
  }
  for (const std::shared_ptr<SchedulerCore>& core : cores) check_deadlock(*core);
}

// One less proc VM runs.
void proc_vm_stopped() {
  if (proc_running.fetch_sub(1) == 1) recheck_barrier_waits();
}

// Runs the body of a proc thread or job; false when it ended abnormally (an
// exception escaped, for example from running out of memory).
template <class F>
bool run_guarded(F&& body) {
  try {
    body();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Bundles and values

// The bundle of one call of a shared, argument-less bundle: copies of its
// classes (the source is only read, so many threads may copy it at once)
// and the argument with the objects it reaches.
SpawnBundle bundle_for_call(const SpawnBundle& shared, PortableValue arg) {
  SpawnBundle bundle{
      shared.chunk, copy_class_snapshot(shared.classes, SnapshotHeap::None), shared.entry, {}};
  bundle.classes.heap = std::move(arg.objects);
  bundle.args.push_back(std::move(arg.value));
  return bundle;
}

// Runs the function for its effects only.
void run_proc_function_for_effect(SpawnBundle bundle) {
  VM vm = make_vm(std::move(bundle));
  ReleaseMutexesOnExit release(vm);
  (void)vm.run_sync();
}

// ---------------------------------------------------------------------------
// Pools

void run_pool_job(PoolJob job) {
  ProcVmRunning running = std::move(job.running);
  Sender<PortableValue> result = std::move(job.result);
  // After an abnormal end the result channel is dropped without a value.
  run_guarded([&] { (void)result.send(run_proc_function(std::move(job.bundle))); });
}

void pool_worker_loop(PoolQueue& queue) {
  for (;;) {
    std::optional<PoolJob> job;
    {
      // Idle workers queue on this lock; the holder waits on the channel.
      std::lock_guard lock(queue.lock);
      Received<PoolJob> next = queue.jobs.recv();
      if (!next.ok()) return;  // closed and drained
      job.emplace(std::move(next.value()));
    }
    run_pool_job(std::move(*job));
  }
}

// ---------------------------------------------------------------------------
// Registry helpers

template <class T>
void insert(ProcRegistry::Table<T>& table, ProcHandle handle, T entry) {
  std::lock_guard lock(table.lock);
  table.entries.insert_or_assign(handle, std::move(entry));
}

// A copy of the entry (a shared reference), or nullopt.
template <class T>
std::optional<T> lookup(ProcRegistry::Table<T>& table, ProcHandle handle) {
  std::lock_guard lock(table.lock);
  auto it = table.entries.find(handle);
  if (it == table.entries.end()) return std::nullopt;
  return it->second;
}

// Takes the entry out of the table, or nullopt.
template <class T>
std::optional<T> take(ProcRegistry::Table<T>& table, ProcHandle handle) {
  std::lock_guard lock(table.lock);
  auto it = table.entries.find(handle);
  if (it == table.entries.end()) return std::nullopt;
  T entry = std::move(it->second);
  table.entries.erase(it);
  return entry;
}

}  // namespace

// ---------------------------------------------------------------------------
// Proc VMs

VM make_vm(SpawnBundle bundle) {
  VM vm(std::move(bundle.chunk));
  vm.attach_runtime(ProcRuntime::shared());
  vm.install_class_data(std::move(bundle.classes.classes), std::move(bundle.classes.class_fields));
  vm.install_heap(std::move(bundle.classes.heap));
  vm.prepare_for_spawn(bundle.entry, std::move(bundle.args));
  return vm;
}

PortableValue run_proc_function(SpawnBundle bundle) {
  VM vm = make_vm(std::move(bundle));
  ReleaseMutexesOnExit release(vm);
  Result<Value> result = vm.run_sync();
  if (!result.ok()) return {};  // errors of a proc function reach nobody
  return export_value(vm.heap, *result);
}

// ---------------------------------------------------------------------------
// Registry

ProcVmRunning::ProcVmRunning() {
  proc_running.fetch_add(1);
}

ProcVmRunning::~ProcVmRunning() {
  if (counted_) proc_vm_stopped();
}

int64_t proc_vms_running() {
  return proc_running.load();
}

ProcRegistry& ProcRegistry::global() {
  // Never destroyed: a thread nobody joined may still run (and hold its
  // join handle here) while the process exits.
  static ProcRegistry* REG = new ProcRegistry();
  return *REG;
}

ProcHandle next_handle() {
  return next_id::COUNTER.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Threads

Result<ProcHandle> thread_spawn(SpawnBundle bundle) {
  ProcHandle handle = next_handle();
  auto result = std::make_shared<std::optional<PortableValue>>();
  std::optional<std::thread> thread =
      start_named_thread(fmt::format("Orrinvex-proc-{}", handle),
                         [bundle = std::move(bundle), result, running = ProcVmRunning()]() mutable {
                           run_guarded([&] { *result = run_proc_function(std::move(bundle)); });
                         });
  if (!thread) return fail("proc: failed to spawn OS thread");
  insert(ProcRegistry::global().threads, handle, ProcThread{std::move(*thread), std::move(result)});
  return handle;
}

PortableValue thread_join(ProcHandle handle) {
  std::optional<ProcThread> entry = take(ProcRegistry::global().threads, handle);
  if (!entry) return {};
  if (entry->thread.get_id() == std::this_thread::get_id()) {
    // A thread joining itself would wait forever; it runs on unjoined.
    entry->thread.detach();
    return {};
  }
  entry->thread.join();
  if (!*entry->result) return {};  // ended abnormally
  return std::move(**entry->result);
}

// ---------------------------------------------------------------------------
// Pools

Result<std::shared_ptr<ThreadPool>> ThreadPool::start(size_t count) {
  auto [sender, receiver] = make_channel<PoolJob>();
  auto queue = std::make_shared<PoolQueue>();
  queue->jobs = std::move(receiver);
  auto pool = std::make_shared<ThreadPool>();
  pool->sender = std::move(sender);
  size_t workers = std::max<size_t>(count, 1);
  for (size_t i = 0; i < workers; ++i) {
    std::optional<std::thread> worker = start_named_thread(
        fmt::format("Orrinvex-pool-worker-{}", i), [queue] { pool_worker_loop(*queue); });
    // Dropping the pool closes the job channel; the workers started so far end.
    if (!worker) return fail("proc: failed to spawn pool worker");
    pool->workers.push_back(std::move(*worker));
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  sender.close();
  for (std::thread& worker : workers)
    if (worker.joinable()) worker.detach();
}

Result<ProcHandle> thread_pool_new(size_t size) {
  ORX_TRY_LET(pool, ThreadPool::start(size));
  ProcHandle handle = next_handle();
  insert(ProcRegistry::global().pools, handle, std::move(pool));
  return handle;
}

Result<ProcHandle> pool_submit(ProcHandle pool_handle, SpawnBundle bundle) {
  ProcRegistry& registry = ProcRegistry::global();
  std::optional<std::shared_ptr<ThreadPool>> pool = lookup(registry.pools, pool_handle);
  if (!pool) return fail(fmt::format("proc.pool_submit: unknown pool handle {}", pool_handle));
  auto [result_tx, result_rx] = make_bounded_channel<PortableValue>(1);
  ProcHandle future = next_handle();
  insert(registry.futures, future, FutureSlot{std::move(result_rx)});
  if (!(*pool)->sender.send(PoolJob{std::move(bundle), std::move(result_tx), ProcVmRunning()}).ok())
    return fail("proc.pool_submit: pool channel closed");
  return future;
}

Result<PortableValue> pool_await(ProcHandle future) {
  std::optional<FutureSlot> slot = take(ProcRegistry::global().futures, future);
  if (!slot) return fail(fmt::format("proc.pool_await: unknown future handle {}", future));
  Received<PortableValue> result = slot->result.recv();
  if (!result.ok()) return fail("proc.pool_await: channel closed before result arrived");
  return std::move(result.value());
}

void pool_shutdown(ProcHandle pool) {
  // The reference is dropped here, outside the map's lock.
  std::optional<std::shared_ptr<ThreadPool>> taken = take(ProcRegistry::global().pools, pool);
}

// ---------------------------------------------------------------------------
// Parallel map and for

Result<std::vector<PortableValue>> parallel_map(std::vector<PortableValue> elements,
                                                SpawnBundle bundle) {
  size_t count = elements.size();
  if (count == 0) return std::vector<PortableValue>{};
  auto shared = std::make_shared<const SpawnBundle>(std::move(bundle));
  using Message = std::pair<size_t, PortableValue>;
  // References, not a structured binding: the thread lambdas capture the
  // sender, and Clang before 16 cannot capture a binding.
  auto channel = make_bounded_channel<Message>(count);
  Sender<Message>& sender = channel.first;
  Receiver<Message>& receiver = channel.second;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    std::optional<std::thread> thread = start_named_thread(
        fmt::format("Orrinvex-pmap-{}", i),
        [shared, sender, i, element = std::move(elements[i]), running = ProcVmRunning()]() mutable {
          run_guarded([&] {
            PortableValue result = run_proc_function(bundle_for_call(*shared, std::move(element)));
            (void)sender.send(Message{i, std::move(result)});
          });
        });
    if (!thread) {
      // The threads started so far finish on their own; their results are dropped.
      for (std::thread& started : threads) started.detach();
      return fail("proc: parallel_map thread spawn failed");
    }
    threads.push_back(std::move(*thread));
  }
  sender.close();
  std::vector<PortableValue> results(count);  // positions nobody fills stay Vacuum
  for (;;) {
    Received<Message> message = receiver.recv();
    if (!message.ok()) break;  // every thread is done sending
    results[message->first] = std::move(message->second);
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

Status parallel_for(size_t n, SpawnBundle bundle) {
  if (n == 0) return ok_status();
  auto shared = std::make_shared<const SpawnBundle>(std::move(bundle));
  // Grows as threads start, never reserved for n up front: a count beyond
  // what the system can start ends in the failure below.
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) {
    std::optional<std::thread> thread = start_named_thread(
        fmt::format("Orrinvex-pfor-{}", i), [shared, i, running = ProcVmRunning()] {
          run_guarded([&] {
            PortableValue index{Value::number(static_cast<double>(i)), {}};
            run_proc_function_for_effect(bundle_for_call(*shared, std::move(index)));
          });
        });
    if (!thread) {
      for (std::thread& started : threads) started.detach();
      return fail("proc: parallel_for thread spawn failed");
    }
    threads.push_back(std::move(*thread));
  }
  for (std::thread& thread : threads) thread.join();
  return ok_status();
}

// ---------------------------------------------------------------------------
// Mutexes

ProcHandle mutex_new() {
  held_mutexes();
  any_mutex.store(true);
  ProcHandle handle = next_handle();
  insert(ProcRegistry::global().mutexes, handle, std::make_shared<ProgramMutex>());
  return handle;
}

namespace {

// How a lock call waits when another VM holds the mutex.
enum class LockWait : uint8_t {
  None,   // it does not: the call reports the mutex busy
  Block,  // the calling thread blocks until the lock is handed to it
  Queue,  // an actor: queued, it waits until the scheduler wakes it
};

enum class LockOutcome : uint8_t { Taken, Busy, Queued };

using SharedMutex = std::shared_ptr<ProgramMutex>;

// With mutex.mutex held: the lock is `holder`'s, and is listed among what
// it holds so that it is released when its VM ends.
void grant(ProgramMutex& mutex, ProcHandle handle, const SharedMutex& shared, MutexHolder holder,
           bool actor) {
  mutex.holder = holder;
  mutex.held_by_actor = actor;
  HeldMutexes& held = held_mutexes();
  std::lock_guard lock(held.lock);
  held.by_holder[holder].emplace_back(handle, shared);
}

Result<LockOutcome> lock_for(ProcHandle handle, MutexHolder holder, LockWait wait,
                             const WaitClaim* claim, SharedMutex* queued_on) {
  std::optional<SharedMutex> found = lookup(ProcRegistry::global().mutexes, handle);
  if (!found) return fail(fmt::format("proc.mutex_lock: unknown mutex handle {}", handle));
  ProgramMutex& mutex = **found;
  std::unique_lock lock(mutex.mutex);
  if (mutex.holder == holder) {
    // An actor back from waiting: an unlock handed it the lock.
    if (mutex.handed_to == holder) {
      mutex.handed_to = nullptr;
      return LockOutcome::Taken;
    }
    return fail(fmt::format("proc.mutex_lock: mutex {} already held by this thread", handle));
  }
  // Nobody can hold a poisoned mutex: it is never handed on.
  if (mutex.poisoned) return fail(fmt::format("proc.mutex_lock: mutex {} poisoned", handle));
  if (mutex.holder == nullptr) {
    grant(mutex, handle, *found, holder, claim != nullptr);
    return LockOutcome::Taken;
  }
  switch (wait) {
    case LockWait::None:
      return LockOutcome::Busy;
    case LockWait::Queue:
      mutex.waiters.push_back(MutexWaiter{holder, *claim});
      *queued_on = std::move(*found);
      return LockOutcome::Queued;
    case LockWait::Block:
      break;
  }
  mutex.waiters.push_back(MutexWaiter{holder, std::nullopt});
  mutex.released.wait(lock, [&] { return mutex.holder == holder || mutex.poisoned; });
  if (mutex.holder != holder)
    return fail(fmt::format("proc.mutex_lock: mutex {} poisoned", handle));
  mutex.handed_to = nullptr;
  return LockOutcome::Taken;
}

// Lets the mutex go if `holder` has it: to the first waiter, if any. When
// the mutex is poisoned every waiter is woken to fail.
void unlock_for(ProcHandle handle, const SharedMutex& shared, MutexHolder holder, bool poison) {
  ProgramMutex& mutex = *shared;
  std::vector<WaitClaim> wake;
  bool wake_threads = false;
  {
    std::lock_guard lock(mutex.mutex);
    if (mutex.holder != holder) return;
    mutex.holder = nullptr;
    mutex.held_by_actor = false;
    if (mutex.handed_to == holder) mutex.handed_to = nullptr;
    if (poison) mutex.poisoned = true;
    if (mutex.poisoned) {
      for (MutexWaiter& waiter : mutex.waiters) {
        if (waiter.actor) {
          wake.push_back(std::move(*waiter.actor));
        } else {
          wake_threads = true;
        }
      }
      mutex.waiters.clear();
    } else if (!mutex.waiters.empty()) {
      MutexWaiter next = std::move(mutex.waiters.front());
      mutex.waiters.pop_front();
      grant(mutex, handle, shared, next.holder, next.actor.has_value());
      mutex.handed_to = next.holder;
      if (next.actor) {
        wake.push_back(std::move(*next.actor));
      } else {
        wake_threads = true;
      }
    }
  }
  if (wake_threads) mutex.released.notify_all();
  for (WaitClaim& claim : wake) wake_waiter(*claim.core, claim.spot);
}

}  // namespace

Status mutex_lock(ProcHandle handle, MutexHolder holder) {
  ORX_TRY(lock_for(handle, holder, LockWait::Block, nullptr, nullptr));
  return ok_status();
}

Result<bool> mutex_try_lock(ProcHandle handle, MutexHolder holder) {
  ORX_TRY_LET(taken, lock_for(handle, holder, LockWait::None, nullptr, nullptr));
  return taken == LockOutcome::Taken;
}

Result<bool> mutex_lock_actor(ProcHandle handle, MutexHolder holder, WaitClaim claim,
                              std::shared_ptr<ProgramMutex>& waiting_on) {
  waiting_on.reset();
  ORX_TRY_LET(taken, lock_for(handle, holder, LockWait::Queue, &claim, &waiting_on));
  return taken == LockOutcome::Taken;
}

void leave_mutex_queue(ProgramMutex& mutex, MutexHolder holder) {
  std::lock_guard lock(mutex.mutex);
  std::erase_if(mutex.waiters, [&](const MutexWaiter& waiter) { return waiter.holder == holder; });
}

void mutex_unlock(ProcHandle handle, MutexHolder holder) {
  SharedMutex mutex;
  {
    HeldMutexes& held = held_mutexes();
    std::lock_guard lock(held.lock);
    auto entry = held.by_holder.find(holder);
    if (entry == held.by_holder.end()) return;
    auto& list = entry->second;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first != handle) continue;
      mutex = std::move(it->second);
      list.erase(it);
      break;
    }
    if (list.empty()) held.by_holder.erase(entry);
  }
  if (mutex) unlock_for(handle, mutex, holder, false);
}

void release_mutexes(MutexHolder holder, bool poison) {
  if (!any_mutex.load()) return;
  std::vector<std::pair<ProcHandle, std::shared_ptr<ProgramMutex>>> list;
  {
    HeldMutexes& held = held_mutexes();
    std::lock_guard lock(held.lock);
    auto entry = held.by_holder.find(holder);
    if (entry == held.by_holder.end()) return;
    list = std::move(entry->second);
    held.by_holder.erase(entry);
  }
  for (auto& [handle, mutex] : list) unlock_for(handle, mutex, holder, poison);
}

// ---------------------------------------------------------------------------
// Atomics

ProcHandle atomic_new(double initial) {
  ProcHandle handle = next_handle();
  insert(ProcRegistry::global().atomics, handle,
         std::make_shared<AtomicCell>(std::bit_cast<uint64_t>(initial)));
  return handle;
}

Result<std::shared_ptr<AtomicCell>> get_atomic(ProcHandle handle) {
  std::optional<std::shared_ptr<AtomicCell>> cell = lookup(ProcRegistry::global().atomics, handle);
  if (!cell) return fail(fmt::format("proc: unknown atomic handle {}", handle));
  return std::move(*cell);
}

Result<double> atomic_get(ProcHandle handle) {
  ORX_TRY_LET(cell, get_atomic(handle));
  return std::bit_cast<double>(cell->load());
}

Status atomic_set(ProcHandle handle, double value) {
  ORX_TRY_LET(cell, get_atomic(handle));
  cell->store(std::bit_cast<uint64_t>(value));
  return ok_status();
}

Result<double> atomic_add(ProcHandle handle, double delta) {
  ORX_TRY_LET(cell, get_atomic(handle));
  AtomicCell& bits = *cell;
  uint64_t old = bits.load();
  // On failure compare_exchange reloads `old`.
  while (!bits.compare_exchange_weak(old,
                                     std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta))) {
  }
  return std::bit_cast<double>(old);
}

// ---------------------------------------------------------------------------
// Barriers

ProcHandle barrier_new(size_t n) {
  ProcHandle handle = next_handle();
  insert(ProcRegistry::global().barriers, handle, std::make_shared<ProgramBarrier>(n));
  return handle;
}

namespace {

std::optional<std::shared_ptr<ProgramBarrier>> find_barrier(ProcHandle handle) {
  return lookup(ProcRegistry::global().barriers, handle);
}

[[gnu::cold]] Error unknown_barrier(ProcHandle handle) {
  return fail(fmt::format("proc.barrier_wait: unknown barrier handle {}", handle));
}

// With barrier.mutex held by `lock`: the arrival that completes the group
// releases everyone and starts the next generation. The proc threads are
// woken and the actors made runnable once the lock is let go.
void release_group(ProgramBarrier& barrier, std::unique_lock<std::mutex>& lock) {
  barrier.arrived = 0;
  ++barrier.generation;
  // The proc VMs released run again from here, before any of them wakes:
  // meanwhile no check may take them for stopped.
  proc_running.fetch_add(static_cast<int64_t>(std::exchange(barrier.stopped_vms, 0)));
  std::vector<WaitClaim> actors = std::move(barrier.actors);
  barrier.actors.clear();
  lock.unlock();
  barrier.released.notify_all();
  for (WaitClaim& claim : actors) wake_waiter(*claim.core, claim.spot);
}

}  // namespace

Status barrier_wait(ProcHandle handle, bool running_vm) {
  std::optional<std::shared_ptr<ProgramBarrier>> found = find_barrier(handle);
  if (!found) return unknown_barrier(handle);
  ProgramBarrier& barrier = **found;
  if (barrier.count <= 1) return ok_status();
  std::unique_lock lock(barrier.mutex);
  uint64_t generation = barrier.generation;
  if (++barrier.arrived < barrier.count) {
    // Blocked here, a proc VM no longer counts as running; it is counted
    // again by whoever completes the group.
    if (running_vm) {
      ++barrier.stopped_vms;
      if (proc_running.fetch_sub(1) == 1) {
        lock.unlock();
        recheck_barrier_waits();
        lock.lock();
      }
    }
    barrier.released.wait(lock, [&] { return barrier.generation != generation; });
    return ok_status();
  }
  release_group(barrier, lock);
  return ok_status();
}

Result<bool> barrier_wait_actor(ProcHandle handle, WaitClaim claim,
                                std::shared_ptr<ProgramBarrier>& waiting_on, uint64_t& generation) {
  waiting_on.reset();
  std::optional<std::shared_ptr<ProgramBarrier>> found = find_barrier(handle);
  if (!found) return unknown_barrier(handle);
  ProgramBarrier& barrier = **found;
  if (barrier.count <= 1) return true;
  std::unique_lock lock(barrier.mutex);
  if (++barrier.arrived < barrier.count) {
    barrier.actors.push_back(std::move(claim));
    generation = barrier.generation;
    waiting_on = std::move(*found);
    return false;
  }
  release_group(barrier, lock);
  return true;
}

bool barrier_passed(ProgramBarrier& barrier, uint64_t generation) {
  std::lock_guard lock(barrier.mutex);
  return barrier.generation != generation;
}

void leave_barrier(ProgramBarrier& barrier, uint64_t generation, uint64_t pid) {
  std::lock_guard lock(barrier.mutex);
  if (barrier.generation != generation) return;  // its group has passed
  auto claim = std::find_if(barrier.actors.begin(), barrier.actors.end(),
                            [&](const WaitClaim& waiting) { return waiting.pid == pid; });
  if (claim == barrier.actors.end()) return;
  barrier.actors.erase(claim);
  --barrier.arrived;
}

size_t cpu_count() {
  size_t count = hardware_threads();
  return count == 0 ? 1 : count;
}

// ---------------------------------------------------------------------------
// The runtime of proc VMs

std::shared_ptr<ProcRuntime> ProcRuntime::shared() {
  // Never destroyed, like the registry: detached proc threads may still run
  // VMs that hold it while the process exits.
  static auto* runtime = new std::shared_ptr<ProcRuntime>(std::make_shared<ProcRuntime>());
  return *runtime;
}

size_t ProcRuntime::cpu_count() {
  return ::cpu_count();
}

Result<ProcHandle> ProcRuntime::thread_spawn(SpawnBundle bundle) {
  return ::thread_spawn(std::move(bundle));
}

PortableValue ProcRuntime::thread_join(ProcHandle thread) {
  return ::thread_join(thread);
}

Result<ProcHandle> ProcRuntime::thread_pool_new(size_t size) {
  return ::thread_pool_new(size);
}

Result<ProcHandle> ProcRuntime::pool_submit(ProcHandle pool, SpawnBundle bundle) {
  return ::pool_submit(pool, std::move(bundle));
}

Result<PortableValue> ProcRuntime::pool_await(ProcHandle future) {
  return ::pool_await(future);
}

void ProcRuntime::pool_shutdown(ProcHandle pool) {
  ::pool_shutdown(pool);
}

Result<std::vector<PortableValue>> ProcRuntime::parallel_map(std::vector<PortableValue> elements,
                                                             SpawnBundle bundle) {
  return ::parallel_map(std::move(elements), std::move(bundle));
}

Status ProcRuntime::parallel_for(size_t n, SpawnBundle bundle) {
  return ::parallel_for(n, std::move(bundle));
}

ProcHandle ProcRuntime::mutex_new() {
  return ::mutex_new();
}

Result<CallWait> ProcRuntime::mutex_lock(ProcHandle mutex, MutexHolder holder) {
  ORX_TRY(::mutex_lock(mutex, holder));
  return CallWait::None;
}

void ProcRuntime::mutex_unlock(ProcHandle mutex, MutexHolder holder) {
  ::mutex_unlock(mutex, holder);
}

ProcHandle ProcRuntime::atomic_new(double initial) {
  return ::atomic_new(initial);
}

Result<double> ProcRuntime::atomic_get(ProcHandle cell) {
  return ::atomic_get(cell);
}

Status ProcRuntime::atomic_set(ProcHandle cell, double value) {
  return ::atomic_set(cell, value);
}

Result<double> ProcRuntime::atomic_add(ProcHandle cell, double delta) {
  return ::atomic_add(cell, delta);
}

ProcHandle ProcRuntime::barrier_new(size_t n) {
  return ::barrier_new(n);
}

Result<CallWait> ProcRuntime::barrier_wait(ProcHandle barrier) {
  ORX_TRY(::barrier_wait(barrier, true));
  return CallWait::None;
}
