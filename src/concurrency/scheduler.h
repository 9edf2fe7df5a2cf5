// The actor scheduler: runs a compiled program as actors, each one VM with
// its own heap and a mailbox of scalar messages.
//
// The main actor (PID 1) runs on the thread that calls run_to_completion.
// Spawned actors run on W worker threads (one per core the process may use);
// the threads start with the first spawn, so a program without actors starts
// none. A spawning actor makes the new actor itself, on its own thread, and
// queues it.
//
// Run queues. Each worker has its own queue and, beside it, one slot for the
// actor that a send or spawn on that worker made runnable last: that actor
// runs next on the same thread, so an exchange between two actors costs no
// thread hand-off and no wake-up. Actors made runnable elsewhere (by the
// main actor, a proc thread, the supervisor) go to one shared queue. An idle
// worker looks for work in the shared queue and steals from the other
// workers' queues before it sleeps; a sleeping worker is woken only when work
// is queued and no worker is awake looking for it. The supervisor thread
// moves an actor out of a worker's slot into its queue when the worker has
// been running one actor since the actor was put there, so that an idle
// worker takes it.
//
// Waits. An actor whose `receive` finds its mailbox empty is parked in that
// mailbox (the main actor sleeps on it) and costs nothing until a message
// arrives: the sender makes it runnable again. An actor queued for a program
// mutex or waiting at a barrier waits the same way, until the unlock that
// hands it the lock or the arrival that completes its group; a spawned actor
// that sleeps or waits for a socket is parked until the supervisor sees the
// time come or the socket become readable. No wait holds a worker thread.
//
// Every actor's VM reaches the scheduler through its SchedulerHandle (the
// VM's runtime, see actor_runtime.h); a run that has to wait says what for
// (RunOutcome), and the scheduler parks the actor accordingly.
//
// Deadlocks. Only a running actor can send a message, spawn, unlock a mutex
// another actor waits for, or arrive at a barrier (a proc thread's VM has no
// scheduler, but it can unlock its own mutexes and arrive at barriers). So
// when every live actor waits on an empty mailbox, for a mutex an actor
// holds, or at a barrier while no proc VM runs, nothing can ever wake them:
// they are all declared deadlocked at once and ended. A sleeping actor, or
// one waiting for a socket, is not waiting in this sense: it wakes by
// itself. The check is exact: a slow peer (computing, sleeping, or simply not
// scheduled by the OS) is never mistaken for a dead one, and a hopeless wait
// ends at once. Counting costs one atomic word (live and waiting actors);
// the whole state is only looked at when the two counts meet.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "actor_runtime.h"
#include "channel.h"
#include "chunk.h"
#include "portable.h"
#include "proc.h"
#include "result.h"
#include "value.h"
#include "vm.h"

// ---------------------------------------------------------------------------
// How an actor reaches the scheduler

// Sent by a handle without a scheduler core to the supervisor; the new
// actor's PID (0 when none was made) comes back on `reply`.
struct SpawnRequest {
  Sender<uint64_t> reply;
  std::string function;
  std::vector<MessagePayload> args;
};

struct Mailbox;
struct SchedulerCore;

// Messages in arrival order. Unlike a deque it takes no memory while empty:
// most of a large number of actors wait with nothing queued.
class MessageQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push_back(MessagePayload message) {
    if (head_ != 0 && head_ == items_.size()) clear();
    items_.push_back(std::move(message));
  }
  // The oldest message; the queue must not be empty.
  MessagePayload pop_front() {
    MessagePayload message = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      // Drop the taken front so that a long-lived queue does not grow.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return message;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  void swap(MessageQueue& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

 private:
  std::vector<MessagePayload> items_;
  size_t head_ = 0;  // index of the oldest message
};

// PID -> that actor's mailbox, for every live actor. In shards by PID, so
// that senders on different threads seldom meet on one lock.
class MailboxRegistry {
 public:
  void insert(uint64_t pid, std::shared_ptr<Mailbox> mailbox);
  // The actor's mailbox, or null when the PID has ended or never existed.
  std::shared_ptr<Mailbox> find(uint64_t pid) const;
  // Removes the entry and returns it (null when there was none).
  std::shared_ptr<Mailbox> take(uint64_t pid);
  // Every entry, in no particular order.
  std::vector<std::pair<uint64_t, std::shared_ptr<Mailbox>>> all() const;

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<Mailbox>> mailboxes;
  };
  Shard& shard(uint64_t pid) { return shards_[pid % kShards]; }
  const Shard& shard(uint64_t pid) const { return shards_[pid % kShards]; }
  std::array<Shard, kShards> shards_;
};

// How an actor's VM reaches the scheduler: the runtime the scheduler
// attaches to it (VM::runtime), with the proc services of every VM.
//
// With a scheduler core the handle reaches the registry, the function tables
// and the progress counter through the core (the fields below stay empty);
// a hand-made handle without one uses its own fields: its spawns go over
// spawn_tx to whoever serves it, its sends only queue the message, its mutex
// locks only try, and its other waits block the calling thread.
class SchedulerHandle final : public ProcRuntime {
 public:
  Sender<SpawnRequest> spawn_tx;
  // This actor's mailbox; without one Receive fails.
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<MailboxRegistry> registry;
  std::shared_ptr<const FnTable> fn_addresses;
  std::shared_ptr<const FnTable> fn_arities;
  // The system-progress counter: sends, served spawns and ended actors.
  std::shared_ptr<std::atomic<uint64_t>> progress;
  uint64_t pid = 0;
  // The scheduler, to make actors, to wake those a send reaches and to park
  // this one while it waits.
  std::shared_ptr<SchedulerCore> core;
  // The main actor waits on its own thread: it may block in a sleep or a
  // socket call, which only a worker thread must not.
  bool main_actor = false;

  bool has_scheduler() const override { return true; }
  std::optional<uint64_t> function_arity(std::string_view name) const override;
  std::optional<uint64_t> function_entry(std::string_view name) const override;
  // Fails with "failed to spawn worker thread" when the threads that would
  // run the new actor cannot be started.
  Result<uint64_t> spawn(std::string_view function, std::vector<MessagePayload> args) override;
  void send(uint64_t target, MessagePayload&& message) override;
  // "receive: mailbox channel closed" without a mailbox.
  Result<bool> receive(MessagePayload& message) override;
  // Queues the actor for a mutex another VM holds (MustWait): the unlock
  // that hands it the lock wakes it through the scheduler. Without a mailbox
  // the calling thread blocks, as a proc thread's does.
  Result<CallWait> mutex_lock(ProcHandle mutex, MutexHolder holder) override;
  // Queues the actor at the barrier (MustWait) unless it completes the
  // group; the arrival that completes it wakes the actor, whose next call
  // returns None.
  Result<CallWait> barrier_wait(ProcHandle barrier) override;
  // A spawned actor is parked until the time is up (MustWait); its next
  // call, the same sleep, returns None.
  CallWait sleep_for(uint64_t milliseconds) override;
  // A spawned actor is parked until the descriptor is readable (MustWait).
  CallWait await_readable(int descriptor) override;

  // What the actor's last call that had to wait waits for; the scheduler
  // parks it accordingly, and takes an actor that ends while queued for a
  // mutex or at a barrier out of that queue.
  const std::shared_ptr<ProgramMutex>& queued_mutex() const { return queued_mutex_; }
  const std::shared_ptr<ProgramBarrier>& queued_barrier() const { return queued_barrier_; }
  uint64_t barrier_generation() const { return barrier_generation_; }
  std::chrono::steady_clock::time_point sleep_deadline() const { return sleep_until_; }
  int awaited_descriptor() const { return awaited_fd_; }

 private:
  MailboxRegistry& registry_ref() const;
  std::shared_ptr<ProgramMutex> queued_mutex_;
  std::shared_ptr<ProgramBarrier> queued_barrier_;
  uint64_t barrier_generation_ = 0;
  // Set while a sleep is under way: the time it ends.
  bool sleeping_ = false;
  std::chrono::steady_clock::time_point sleep_until_{};
  int awaited_fd_ = -1;
  // The mailbox this actor sent to last: a PID names one actor for good (an
  // ended actor's mailbox is closed and drops what comes), so the next send
  // to the same PID needs no look-up.
  uint64_t last_target_ = 0;
  std::shared_ptr<Mailbox> last_mailbox_;
  // Messages taken out of the mailbox at once, in order, for the receives
  // to come: an actor that many send to takes their lock once per batch.
  MessageQueue inbox_;
};

// ---------------------------------------------------------------------------
// The scheduler

// The PID of a worker's stop signal.
inline constexpr uint64_t kStopPid = UINT64_MAX;
// The cycle count the deadlock message reports.
inline constexpr uint32_t kStallLimit = 200;

// What a spawned actor starts from until a worker makes its VM: the machine
// is made (and so allocated) on the thread that runs it, which is mostly the
// one that frees it, not the spawner's.
struct ActorStart {
  size_t entry = 0;
  std::vector<MessagePayload> args;
  std::shared_ptr<Mailbox> mailbox;
};

// A runnable actor, or a parked one.
struct ScheduledActor {
  std::unique_ptr<VM> vm;  // null in a stop signal, and in an actor not yet started
  uint64_t pid = 0;
  std::unique_ptr<ActorStart> start;  // set until the actor first runs

  // Whether this holds an actor (an empty one is a free place).
  bool holds_actor() const { return vm != nullptr || start != nullptr; }
};

// The handle of an actor's VM: the runtime the scheduler attached when it
// made the VM, which is the only runtime an actor's VM ever has.
inline SchedulerHandle& handle_of(VM& vm) {
  return static_cast<SchedulerHandle&>(*vm.runtime());
}

// Where an actor waits. The main actor waits asleep on its thread; a spawned
// one is kept in its mailbox (`parked`) meanwhile.
enum class MailboxWait : uint8_t {
  None,           // not waiting (running, queued, or ended)
  Parked,         // a spawned actor waiting for a message
  Main,           // the main actor waiting for a message
  MutexParked,    // a spawned actor waiting for a mutex to be handed to it
  MainMutex,      // the main actor waiting for a mutex
  BarrierParked,  // a spawned actor waiting for its group at a barrier
  MainBarrier,    // the main actor waiting at a barrier
  Sleeping,       // a spawned actor in time.sleep
  Socket,         // a spawned actor waiting for a socket to become readable
};

// One actor's queue of messages, and the actor itself while it waits (for a
// message, or for something else: messages arriving then do not wake it).
struct Mailbox {
  std::mutex mutex;
  MessageQueue messages;
  // Whether messages are queued, readable without the lock (the main actor
  // looks before it goes to sleep).
  std::atomic<bool> has_mail{false};
  MailboxWait wait = MailboxWait::None;
  bool deadlocked = false;  // the sleeping main actor was declared deadlocked
  // What the actor waits for was done after it asked but before it parked
  // (a mutex handed to it, its barrier group complete): it goes on at once.
  bool event_ready = false;
  bool closed = false;  // the actor ended: messages are dropped
  ScheduledActor parked;
  // The mutex or barrier a parked actor waits for (its handle keeps it).
  const void* waits_for = nullptr;
  // Where the main actor sleeps while it waits (null for a spawned actor).
  std::condition_variable* sleeper = nullptr;
};

// Queues a message (dropped when the mailbox is closed), in sending order.
// When the actor waits for a message it stops waiting: a parked actor is
// handed back to be made runnable, the main actor is woken (`woke_main`);
// either way it no longer counts as waiting in `counts` (the scheduler's
// actor counts, when the mailbox belongs to a scheduler).
struct Delivery {
  std::optional<ScheduledActor> parked;
  bool woke_main = false;
};
Delivery deliver(Mailbox& mailbox, MessagePayload message, std::atomic<uint64_t>* counts = nullptr);
// Takes the oldest queued message into `message`; false when there is none.
bool take_message(Mailbox& mailbox, MessagePayload& message);
// Takes every queued message, oldest first, into `into` (which is empty);
// false when there is none.
bool take_messages(Mailbox& mailbox, MessageQueue& into);

// Live and waiting actors in one word, so that the step that makes every
// live actor wait sees it: live in the high half, waiting in the low half.
inline constexpr uint64_t kOneLive = uint64_t{1} << 32;
inline uint64_t live_count(uint64_t counts) {
  return counts >> 32;
}
inline uint64_t waiting_count(uint64_t counts) {
  return counts & 0xffffffffu;
}

struct RunQueues;
struct SupervisorWaits;

// The worker and supervisor threads. They start with the first spawn: a
// program that never spawns runs on the calling thread alone and pays for no
// thread stacks or per-thread allocator arenas.
struct SchedulerThreads {
  std::mutex mutex;
  std::atomic<bool> started{false};  // set once the threads run, read without the lock
  bool stopping = false;             // stopped (or stopping): none start again
  std::vector<std::thread> workers;
  std::optional<std::thread> supervisor;
  // Set when a thread could not be started: every spawn then fails with it.
  std::optional<std::string> start_error;
};

// Shared by the scheduler and all its threads.
struct SchedulerCore {
  SchedulerCore();
  ~SchedulerCore();

  Sender<SpawnRequest> spawn_tx;
  Receiver<SpawnRequest> spawn_rx;
  std::shared_ptr<MailboxRegistry> registry;
  std::atomic<uint64_t> next_pid{1};
  // Live actors (high half) and those of them that wait (low half).
  std::atomic<uint64_t> actor_counts{0};
  uint64_t live_actors() const { return live_count(actor_counts.load()); }
  std::shared_ptr<const Chunk> chunk;
  std::shared_ptr<const FnTable> fn_addresses;
  std::shared_ptr<const FnTable> fn_arities;
  // Class data and heap of the class prelude, copied into every new actor.
  // Set once, before any actor is spawned, and only read after that.
  std::shared_ptr<const ClassSnapshot> class_snapshot;
  std::shared_ptr<std::atomic<uint64_t>> progress;
  // One deadlock check at a time.
  std::mutex deadlock_mutex;
  // The main actor waits for live_actors to reach 0.
  std::mutex ended_mutex;
  std::condition_variable all_ended;
  // Where the main actor sleeps while it waits.
  std::condition_variable main_wake;
  // Set when an actor ends with a runtime error or is ended as deadlocked.
  std::atomic<bool> actor_failed{false};
  SchedulerThreads threads;
  // The run queues, made with the worker threads.
  std::unique_ptr<RunQueues> queues;
  // Sleeps and socket waits of parked actors, served by the supervisor.
  std::unique_ptr<SupervisorWaits> waits;
};

// Starts the worker and supervisor threads unless they run already. Fails
// (with "failed to spawn worker thread", or the same for the supervisor)
// when a thread cannot be started, or when the scheduler is shutting down.
// Safe from any thread.
Status start_scheduler_threads(const std::shared_ptr<SchedulerCore>& core);

// An unlock handed the actor the mutex it waits for (or poisoned it), or its
// barrier group is complete: the actor runs again, to finish its call.
void wake_waiter(SchedulerCore& core, const std::shared_ptr<Mailbox>& spot);
// Whether every live actor waits for good, now that proc VMs may have
// stopped running: the barrier waits of actors become hopeless when no proc
// VM runs (called by the proc runtime).
void check_deadlock(SchedulerCore& core);

class Scheduler {
 public:
  // Shares the program read-only. The threads start with the first spawn
  // (start_scheduler_threads).
  Scheduler(Chunk chunk, FnTable fn_addresses, FnTable fn_arities);
  Scheduler(Scheduler&&) noexcept = default;
  Scheduler& operator=(Scheduler&&) = delete;
  // Stops and joins the threads if run_to_completion never did.
  ~Scheduler();

  std::shared_ptr<SchedulerCore> core;
};

// How a run ended: every actor finished (or jettisoned quietly), or at least
// one ended with a runtime error or was ended as deadlocked.
enum class RunEnd : uint8_t { Clean, ActorFailed };

// Runs the main actor on this thread, then waits for every actor to end and
// joins the threads. Fails only when the class prelude fails (or standard
// output could not be written); actor errors are printed, and only counted
// in the RunEnd.
Result<RunEnd> run_to_completion(Scheduler scheduler);

// The same for one input of an interactive session, whose main actor is
// `session`: a VM that lives from input to input, so that its locals, heap
// and classes stay. It runs the scheduler's chunk (which must hold the code
// it ran before, unchanged, at the same addresses) from `entry`. Whatever
// way the run ends, the VM is left ready for the next input: no frames, no
// handlers, an empty stack, and the top-level locals as they were.
Result<RunEnd> run_session_input(Scheduler scheduler, VM& session, size_t entry);

// Makes a new actor running `function` with `args` and queues it to run;
// returns its PID, or 0 when no actor was made (an unknown function, said on
// standard error, or no memory for it). Fails when the threads that would
// run it cannot be started. Runs on the spawning actor's thread: the spawner
// waits for nobody.
Result<uint64_t> spawn_actor(const std::shared_ptr<SchedulerCore>& core, std::string_view function,
                             std::vector<MessagePayload> args);

// Bodies of the worker and supervisor threads. The supervisor serves spawn
// requests sent over the spawn channel (by VMs whose handle has no core),
// wakes sleeping actors and those whose socket became readable, and hands
// actors stuck behind a long run to idle workers.
void worker_loop(const std::shared_ptr<SchedulerCore>& core, size_t index);
void supervisor_loop(const std::shared_ptr<SchedulerCore>& core);
