// The proc namespace: program functions run on operating-system threads, in
// fixed-size thread pools with futures, and in parallel map and for; plus
// process-wide mutexes, atomic numbers and barriers. The VM reaches them
// through its runtime (ProcRuntime below, or an actor's SchedulerHandle).
//
// Every function runs in a fresh VM of its own, built from a spawn bundle:
// the caller's shared code, a copy of its classes, the entry instruction and
// the arguments. The new VM's heap holds copies of the objects the arguments
// reach (the only objects a function can reach), not of the caller's whole
// heap. Nothing mutable is shared with the caller. Results come back as
// PortableValues (a value plus copies of the heap objects it reaches), which
// the caller adopts into its own heap.
//
// Programs name every proc object by a numeric handle. Handles of all kinds
// come from one process-wide counter (the first is 1) and are looked up in
// the ProcRegistry, whose maps are each locked only for a lookup, insertion
// or removal, never while a thread waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "actor_runtime.h"
#include "channel.h"
#include "chunk.h"
#include "portable.h"
#include "result.h"
#include "value.h"
#include "vm.h"

// The runtime of a proc thread's VM: every proc service, and no scheduler
// (Spawn, Send and Receive fail, and so does resolving a function name). It
// holds nothing: the registry below is the process's.
class ProcRuntime : public ActorRuntime {
 public:
  // The one instance every proc VM shares.
  static std::shared_ptr<ProcRuntime> shared();

  size_t cpu_count() override;
  Result<ProcHandle> thread_spawn(SpawnBundle bundle) override;
  PortableValue thread_join(ProcHandle thread) override;
  Result<ProcHandle> thread_pool_new(size_t size) override;
  Result<ProcHandle> pool_submit(ProcHandle pool, SpawnBundle bundle) override;
  Result<PortableValue> pool_await(ProcHandle future) override;
  void pool_shutdown(ProcHandle pool) override;
  Result<std::vector<PortableValue>> parallel_map(std::vector<PortableValue> elements,
                                                  SpawnBundle bundle) override;
  Status parallel_for(size_t n, SpawnBundle bundle) override;
  ProcHandle mutex_new() override;
  // Blocks the calling thread until the lock is `holder`'s: never MustWait.
  Result<CallWait> mutex_lock(ProcHandle mutex, MutexHolder holder) override;
  void mutex_unlock(ProcHandle mutex, MutexHolder holder) override;
  ProcHandle atomic_new(double initial) override;
  Result<double> atomic_get(ProcHandle cell) override;
  Status atomic_set(ProcHandle cell, double value) override;
  Result<double> atomic_add(ProcHandle cell, double delta) override;
  ProcHandle barrier_new(size_t n) override;
  // Blocks the calling thread until the group is complete: never MustWait.
  Result<CallWait> barrier_wait(ProcHandle barrier) override;
};

// A VM ready to run the bundle's function, with the proc runtime attached.
VM make_vm(SpawnBundle bundle);
// Runs the bundle's function to its end on this thread. A run-time error is
// dropped: the result is then Vacuum.
PortableValue run_proc_function(SpawnBundle bundle);

// ---------------------------------------------------------------------------
// Registry

// A spawned proc thread and where it leaves its result.
struct ProcThread {
  std::thread thread;
  // Written by the thread just before it ends; empty after an abnormal end.
  std::shared_ptr<std::optional<PortableValue>> result;
};

// Counts one proc VM as running (proc_vms_running) from when its thread or
// job is made until this is destroyed: when it is done, or dropped unrun.
class ProcVmRunning {
 public:
  ProcVmRunning();
  ProcVmRunning(ProcVmRunning&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  ProcVmRunning& operator=(ProcVmRunning&&) = delete;
  ProcVmRunning(const ProcVmRunning&) = delete;
  ~ProcVmRunning();

 private:
  bool counted_ = true;
};

// One job of a pool: the function to run and where its result goes.
struct PoolJob {
  SpawnBundle bundle;
  Sender<PortableValue> result;
  ProcVmRunning running;
};

// The receiving end of a pool's job channel, shared by all its workers; the
// lock makes idle workers queue so that one of them waits on the channel.
struct PoolQueue {
  std::mutex lock;
  Receiver<PoolJob> jobs;
};

struct ThreadPool {
  Sender<PoolJob> sender;
  std::vector<std::thread> workers;

  // Starts max(count, 1) workers; "proc: failed to spawn pool worker" when
  // the system refuses one (those already started then end).
  static Result<std::shared_ptr<ThreadPool>> start(size_t count);
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Closes the job channel: the workers finish what is queued, then end on
  // their own (nobody waits for them).
  ~ThreadPool();
};

// The result of one submitted job.
struct FutureSlot {
  Receiver<PortableValue> result;
};

struct Mailbox;
struct SchedulerCore;

// An actor waiting for a mutex another VM holds, or at a barrier: it waits
// parked in its mailbox (see scheduler.h) until an unlock hands it the lock
// or its group is complete, without keeping its worker thread from other
// actors.
struct WaitClaim {
  std::shared_ptr<Mailbox> spot;
  std::shared_ptr<SchedulerCore> core;
  uint64_t pid = 0;
};

// One in the queue of a mutex: an actor, or a thread that blocks on
// `released` until the lock is its (a proc thread's VM).
struct MutexWaiter {
  MutexHolder holder = nullptr;
  std::optional<WaitClaim> actor;
};

// A program mutex. It guards no data.
struct ProgramMutex {
  std::mutex mutex;  // guards the fields below
  std::condition_variable released;
  MutexHolder holder = nullptr;
  // Whether the holder is an actor (the deadlock check needs to know: an
  // actor that waits for a lock an actor holds waits as long as that one).
  bool held_by_actor = false;
  // The holder was handed the lock by an unlock while it waited, and has
  // not yet come back from its lock call.
  MutexHolder handed_to = nullptr;
  // Waiters in arrival order; an unlock hands the lock to the first.
  std::deque<MutexWaiter> waiters;
  // Set when a VM ended abnormally while holding the lock.
  bool poisoned = false;
};

// A reusable barrier for a fixed number of threads or actors.
struct ProgramBarrier {
  explicit ProgramBarrier(size_t n) : count(n) {}
  std::mutex mutex;
  std::condition_variable released;  // proc threads wait on it
  const size_t count;
  size_t arrived = 0;       // waiters of the current generation
  uint64_t generation = 0;  // bumped each time a full group is released
  // The actors among the waiters, parked until the group is complete.
  std::vector<WaitClaim> actors;
  // The proc VMs among them, not counted as running meanwhile.
  size_t stopped_vms = 0;
};

// A 64-bit cell holding the bits of a double.
using AtomicCell = std::atomic<uint64_t>;

struct ProcRegistry {
  template <class T>
  struct Table {
    std::mutex lock;
    std::unordered_map<ProcHandle, T> entries;
  };

  Table<ProcThread> threads;
  Table<std::shared_ptr<ThreadPool>> pools;
  Table<FutureSlot> futures;
  Table<std::shared_ptr<ProgramMutex>> mutexes;
  Table<std::shared_ptr<AtomicCell>> atomics;
  Table<std::shared_ptr<ProgramBarrier>> barriers;

  // The one registry of the process, made on first use and never destroyed
  // (threads nobody joins may still use it while the process exits).
  static ProcRegistry& global();
};

// The next handle of any kind: 1, 2, 3, ...
ProcHandle next_handle();

// ---------------------------------------------------------------------------
// Operations behind the proc system calls

Result<ProcHandle> thread_spawn(SpawnBundle bundle);
// The thread's result; Vacuum for an unknown (or already joined) handle and
// for a thread that ended abnormally.
PortableValue thread_join(ProcHandle handle);

Result<ProcHandle> thread_pool_new(size_t size);
Result<ProcHandle> pool_submit(ProcHandle pool, SpawnBundle bundle);
Result<PortableValue> pool_await(ProcHandle future);
void pool_shutdown(ProcHandle pool);

// One thread and one VM per element (the bundle has no arguments; element i
// is the single argument of call i); results in element order.
Result<std::vector<PortableValue>> parallel_map(std::vector<PortableValue> elements,
                                                SpawnBundle bundle);
// One thread and one VM per index 0 ... n-1 (passed as a Float).
Status parallel_for(size_t n, SpawnBundle bundle);

ProcHandle mutex_new();
// Takes the mutex for `holder`, waiting while another holds it. Fails for an
// unknown handle, a poisoned mutex, and a mutex `holder` already holds
// (instead of deadlocking). The messages say "thread" for the holder.
Status mutex_lock(ProcHandle handle, MutexHolder holder);
// The same without waiting: false when another holder has it.
Result<bool> mutex_try_lock(ProcHandle handle, MutexHolder holder);
// The same for an actor: true when it has the lock, false when it was
// queued, with `waiting_on` set to the mutex: the actor then waits (its run
// stops with RunOutcome::AwaitingMutex), and the unlock that hands it the
// lock (or poisons the mutex) wakes it through the scheduler to call again,
// which then succeeds (or fails).
Result<bool> mutex_lock_actor(ProcHandle handle, MutexHolder holder, WaitClaim claim,
                              std::shared_ptr<ProgramMutex>& waiting_on);
// Takes `holder` out of the mutex's queue (its actor ended while waiting).
void leave_mutex_queue(ProgramMutex& mutex, MutexHolder holder);
// Releases `holder`'s hold on the mutex, if it has one.
void mutex_unlock(ProcHandle handle, MutexHolder holder);
// Releases every mutex `holder` holds (when its VM ends), poisoning them
// when it ended abnormally.
void release_mutexes(MutexHolder holder, bool poison);

ProcHandle atomic_new(double initial);
Result<std::shared_ptr<AtomicCell>> get_atomic(ProcHandle handle);
Result<double> atomic_get(ProcHandle handle);
Status atomic_set(ProcHandle handle, double value);
// Adds with compare-and-exchange; returns the value before the addition.
Result<double> atomic_add(ProcHandle handle, double delta);

ProcHandle barrier_new(size_t n);
// Blocks the calling thread until the group is complete. A proc VM's thread
// (`running_vm`) counts as not running meanwhile (proc_vms_running).
Status barrier_wait(ProcHandle handle, bool running_vm = false);
// The same for an actor: true when it passes (a barrier for 0 or 1, or it
// completes the group), false when it was queued, with `waiting_on` and
// `generation` set: the actor then waits (its run stops with
// RunOutcome::AwaitingBarrier), and the arrival that completes the group
// wakes it through the scheduler.
Result<bool> barrier_wait_actor(ProcHandle handle, WaitClaim claim,
                                std::shared_ptr<ProgramBarrier>& waiting_on, uint64_t& generation);
// Whether the group the actor queued with in `generation` has passed.
bool barrier_passed(ProgramBarrier& barrier, uint64_t generation);
// Takes the actor `pid` out of the barrier's group (it ended while waiting).
void leave_barrier(ProgramBarrier& barrier, uint64_t generation, uint64_t pid);

// Proc VMs that run (or are about to: a thread started, a pool job queued),
// less those blocked at a barrier. While none runs, an actor waiting at a
// barrier waits for good once every actor waits.
int64_t proc_vms_running();

// Hardware threads available to this process (at least 1).
size_t cpu_count();
