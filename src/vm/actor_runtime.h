// How a VM reaches what runs it: the actor scheduler (spawn, send, receive,
// the program's function tables, waits that park an actor) and the proc
// runtime (threads, pools, futures, parallel map and for, mutexes, atomics,
// barriers, the processor count). Both live in concurrency/, which builds and
// drives VMs; the VM sees them only through this interface (VM::runtime), so
// that it builds and links without them.
//
// Everything that crosses the interface is plain data declared in vm/:
// message payloads and portable values (portable.h), spawn bundles and
// numeric handles.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "chunk.h"
#include "portable.h"
#include "result.h"
#include "vm.h"

// Programs name every proc object by a numeric handle (see proc.h).
using ProcHandle = uint32_t;

// Who holds a program mutex: the VM that locked it (an actor's or a proc
// thread's), not the OS thread, since actors move between worker threads.
using MutexHolder = const void*;

// What a new VM is built from to run one program function. Every string in
// it is a fresh copy (see deep_copy), so the bundle may move to another thread.
struct SpawnBundle {
  std::shared_ptr<const Chunk> chunk;
  // Classes and class fields; the heap holds the objects the arguments reach.
  ClassSnapshot classes;
  size_t entry = 0;
  std::vector<Value> args;  // Objects index classes.heap
};

// Whether a call that may wait for another VM went through, or the calling
// actor must wait: the call has changed nothing the program sees, the VM
// stops its run with the matching RunOutcome, the scheduler parks the actor
// until the runtime wakes it, and the next run makes the same call again.
enum class CallWait : uint8_t { None, MustWait };

class ActorRuntime {
 public:
  ActorRuntime() = default;
  ActorRuntime(const ActorRuntime&) = delete;
  ActorRuntime& operator=(const ActorRuntime&) = delete;
  virtual ~ActorRuntime() = default;

  // --- the actor ------------------------------------------------------------
  // Whether the VM runs as an actor of a scheduler. Without one (a proc
  // thread's VM) Spawn, Send and Receive and the function lookups of the proc
  // calls fail before asking for anything below; the defaults are those of
  // a runtime that has no actors.
  virtual bool has_scheduler() const { return false; }
  // The parameter count and the entry address of a program function, by
  // name; nullopt when the program's tables lack it. A function may have an
  // arity but no entry (spawning it then makes no actor).
  virtual std::optional<uint64_t> function_arity(std::string_view /*name*/) const {
    return std::nullopt;
  }
  virtual std::optional<uint64_t> function_entry(std::string_view /*name*/) const {
    return std::nullopt;
  }
  // Starts an actor running `function` with `args`; its PID, 0 when no actor
  // was made (an unknown function, said on standard error), or the message
  // of a scheduler that cannot take the request.
  virtual Result<uint64_t> spawn(std::string_view /*function*/,
                                 std::vector<MessagePayload> /*args*/) {
    return uint64_t{0};
  }
  // Queues the message for the actor `pid`, in sending order; a PID that has
  // ended or never existed drops it. Counts as system progress either way.
  virtual void send(uint64_t /*pid*/, MessagePayload&& /*message*/) {}
  // Takes the oldest message of this actor's mailbox into `message`; false
  // when the mailbox is empty: the actor must wait (Receive stops the run
  // with RunOutcome::Yielded).
  virtual Result<bool> receive(MessagePayload& /*message*/) { return false; }

  // --- proc services ----------------------------------------------------------
  // Hardware threads available to this process (at least 1).
  virtual size_t cpu_count() = 0;
  virtual Result<ProcHandle> thread_spawn(SpawnBundle bundle) = 0;
  // The thread's result; Vacuum for an unknown (or already joined) handle and
  // for a thread that ended abnormally.
  virtual PortableValue thread_join(ProcHandle thread) = 0;
  virtual Result<ProcHandle> thread_pool_new(size_t size) = 0;
  virtual Result<ProcHandle> pool_submit(ProcHandle pool, SpawnBundle bundle) = 0;
  virtual Result<PortableValue> pool_await(ProcHandle future) = 0;
  virtual void pool_shutdown(ProcHandle pool) = 0;
  // One thread and one VM per element (the bundle has no arguments; element
  // i is the single argument of call i); results in element order.
  virtual Result<std::vector<PortableValue>> parallel_map(std::vector<PortableValue> elements,
                                                          SpawnBundle bundle) = 0;
  // One thread and one VM per index 0 ... n-1 (passed as a Float).
  virtual Status parallel_for(size_t n, SpawnBundle bundle) = 0;

  virtual ProcHandle mutex_new() = 0;
  // Takes the mutex for `holder`. A proc thread blocks until it has it; an
  // actor must not block its worker thread (which other actors need,
  // possibly the holder), so it is queued and told to wait (CallWait), and
  // its next call, once the lock has been handed to it, takes it.
  virtual Result<CallWait> mutex_lock(ProcHandle mutex, MutexHolder holder) = 0;
  // Releases `holder`'s hold on the mutex, if it has one.
  virtual void mutex_unlock(ProcHandle mutex, MutexHolder holder) = 0;

  virtual ProcHandle atomic_new(double initial) = 0;
  virtual Result<double> atomic_get(ProcHandle cell) = 0;
  virtual Status atomic_set(ProcHandle cell, double value) = 0;
  // Returns the value before the addition.
  virtual Result<double> atomic_add(ProcHandle cell, double delta) = 0;

  virtual ProcHandle barrier_new(size_t n) = 0;
  // Waits until n callers (this one included) have arrived. A proc thread
  // blocks; an actor that does not complete the group is queued and told to
  // wait (CallWait), and its next call, once the group is complete, returns
  // None.
  virtual Result<CallWait> barrier_wait(ProcHandle barrier) = 0;

  // --- waits of the host calls ----------------------------------------------
  // Sleeps `milliseconds` on this thread, or (a spawned actor, which must
  // not hold its worker thread) tells the caller to wait: the actor is woken
  // once the time is up, and its next call, the same sleep, returns None.
  virtual CallWait sleep_for(uint64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return CallWait::None;
  }
  // Asked before a socket call that blocks until `descriptor` is readable:
  // None lets the caller block in the call; MustWait makes it wait (a
  // spawned actor) until the descriptor is readable, then call again.
  virtual CallWait await_readable(int /*descriptor*/) { return CallWait::None; }
};
