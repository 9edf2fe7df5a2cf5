// The actor scheduler: runs a compiled program as actors, each one VM with
// its own heap and a mailbox of scalar messages.
//
// The main actor (PID 1) runs on the thread that calls run_to_completion.
// Spawned actors run on W worker threads fed by one run queue; the threads
// start with the first spawn, so a program without actors starts none. A
// spawning actor makes the new actor itself, on its own thread, and queues it (a
// supervisor thread serves the spawn channel, for handles without a
// scheduler core). An actor whose `receive`
// finds its mailbox empty is parked in that mailbox (the main actor sleeps
// on it) and costs nothing until a message arrives: the sender puts it back
// on the run queue (or wakes the main actor). An actor queued for a program
// mutex that another VM holds waits the same way, until the unlock that
// hands it the lock.
//
// Every actor's VM reaches the scheduler through its SchedulerHandle (the
// VM's runtime, see actor_runtime.h); a run that has to wait says what for
// (RunOutcome), and the scheduler parks the actor accordingly.
//
// Deadlocks. Only a running actor can send a message or spawn (a proc
// thread's VM has no scheduler). So when every live actor waits, on an empty
// mailbox or for a mutex that an actor holds, nothing can ever wake them:
// they are all declared deadlocked at once and ended. (A mutex a proc thread
// holds may yet be let go.) The check is exact: a slow peer (computing,
// sleeping, or simply not scheduled by the OS) is never mistaken for a dead
// one, and a hopeless wait ends at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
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

// PID -> that actor's mailbox, for every live actor.
struct MailboxRegistry {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<Mailbox>> mailboxes;
};

// How an actor's VM reaches the scheduler: the runtime the scheduler
// attaches to it (VM::runtime), with the proc services of every VM.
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
  // The scheduler, to make actors and to wake those a send reaches; null in
  // a hand-made handle, whose spawns go over spawn_tx to whoever serves it,
  // whose sends only queue the message, and whose mutex locks only try.
  std::shared_ptr<SchedulerCore> core;

  bool has_scheduler() const override { return true; }
  std::optional<uint64_t> function_arity(std::string_view name) const override;
  std::optional<uint64_t> function_entry(std::string_view name) const override;
  Result<uint64_t> spawn(std::string_view function, std::vector<MessagePayload> args) override;
  void send(uint64_t target, MessagePayload&& message) override;
  // "receive: mailbox channel closed" without a mailbox.
  Result<bool> receive(MessagePayload& message) override;
  // Queues the actor for a mutex another VM holds (MustWait): the unlock
  // that hands it the lock wakes it through the scheduler. Without a mailbox
  // the calling thread blocks, as a proc thread's does.
  Result<CallWait> mutex_lock(ProcHandle mutex, MutexHolder holder) override;

  // The program mutex the last mutex_lock queued the actor for; null when
  // that call did not wait. The scheduler parks the actor for it, and takes
  // an actor that ends while queued out of its queue.
  const std::shared_ptr<ProgramMutex>& queued_mutex() const { return queued_mutex_; }

 private:
  std::shared_ptr<ProgramMutex> queued_mutex_;
};

// ---------------------------------------------------------------------------
// The scheduler

// The PID of a worker's stop signal.
inline constexpr uint64_t kStopPid = UINT64_MAX;
// The cycle count the deadlock message reports.
inline constexpr uint32_t kStallLimit = 200;

// The unit on the run queue.
struct ScheduledActor {
  std::unique_ptr<VM> vm;  // null in a stop signal
  uint64_t pid = 0;
};

// The handle of an actor's VM: the runtime the scheduler attached when it
// made the VM, which is the only runtime an actor's VM ever has.
inline SchedulerHandle& handle_of(VM& vm) {
  return static_cast<SchedulerHandle&>(*vm.runtime());
}

// Where an actor waits for a message.
enum class MailboxWait : uint8_t {
  None,         // not waiting (running, queued, or ended)
  Parked,       // a spawned actor, kept in `parked` until a message comes
  Main,         // the main actor, asleep on `wake`
  MutexParked,  // a spawned actor kept in `parked` until a mutex is handed to it
  MainMutex,    // the main actor asleep on `wake` until a mutex is handed to it
};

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

 private:
  std::vector<MessagePayload> items_;
  size_t head_ = 0;  // index of the oldest message
};

// One actor's queue of messages, and the actor itself while it waits for one
// (or for a program mutex: messages arriving then do not wake it).
struct Mailbox {
  std::mutex mutex;
  MessageQueue messages;
  MailboxWait wait = MailboxWait::None;
  ScheduledActor parked;
  uint64_t wait_count = 0;  // numbers each wait, to tell a stale record of it
  std::condition_variable wake;
  bool deadlocked = false;  // the sleeping main actor was declared deadlocked
  // A mutex was handed to the actor after it queued for it but before it
  // parked: it goes on at once instead of parking.
  bool mutex_ready = false;
  bool closed = false;      // the actor ended: messages are dropped
};

// Queues a message (dropped when the mailbox is closed), in sending order.
// When the actor waits, it stops waiting: a parked actor is handed back to
// be queued to run, the main actor is woken (`woke_main`).
struct Delivery {
  std::optional<ScheduledActor> parked;
  bool woke_main = false;
  uint64_t wait_count = 0;  // the wait that ended
};
Delivery deliver(Mailbox& mailbox, MessagePayload message);
// Takes the oldest queued message into `message`; false when there is none.
bool take_message(Mailbox& mailbox, MessagePayload& message);

// Which actors wait on their mailboxes, for the deadlock check. Guarded by
// `mutex`, which is also held whenever live_actors changes; an actor's
// mailbox lock may be taken under it, never the other way round.
struct WaitRecord {
  std::shared_ptr<Mailbox> mailbox;
  uint64_t wait_count = 0;
  // For an actor waiting for a program mutex: that mutex. It waits for good
  // only when an actor holds it; a proc thread holding it may yet let go.
  std::shared_ptr<ProgramMutex> mutex;
};
struct ActorWaits {
  std::mutex mutex;
  // By PID. A send ends a wait under the mailbox lock and removes its record
  // just after; a record whose wait already ended never makes a deadlock.
  std::map<uint64_t, WaitRecord> waiting;
  std::condition_variable all_ended;  // live_actors reached 0
};

// The worker and supervisor threads. They start with the first spawn: a
// program that never spawns runs on the calling thread alone and pays for no
// thread stacks or per-thread allocator arenas.
struct SchedulerThreads {
  std::mutex mutex;
  std::atomic<bool> started{false};  // set once the threads run, read without the lock
  bool stopping = false;             // stopped (or stopping): none start again
  std::vector<std::thread> workers;
  std::optional<std::thread> supervisor;
  // Set when a worker thread could not be started; the run then fails with it.
  std::optional<std::string> start_error;
};

// Shared by the scheduler and all its threads.
struct SchedulerCore {
  Sender<ScheduledActor> run_tx;
  Sender<SpawnRequest> spawn_tx;
  Receiver<ScheduledActor> run_rx;
  Receiver<SpawnRequest> spawn_rx;
  std::shared_ptr<MailboxRegistry> registry;
  std::atomic<uint64_t> next_pid{1};
  std::atomic<uint64_t> live_actors{0};
  std::shared_ptr<const Chunk> chunk;
  std::shared_ptr<const FnTable> fn_addresses;
  std::shared_ptr<const FnTable> fn_arities;
  // Class data and heap of the class prelude, copied into every new actor.
  std::mutex class_snapshot_mutex;
  std::optional<ClassSnapshot> class_snapshot;
  std::shared_ptr<std::atomic<uint64_t>> progress;
  // Waiting actors, for the deadlock check.
  ActorWaits waits;
  // Set when an actor ends with a runtime error or is ended as deadlocked.
  std::atomic<bool> actor_failed{false};
  SchedulerThreads threads;
};

// Starts the worker and supervisor threads unless they run already; false
// when no actor could run (a worker could not be started, or the scheduler
// is shutting down). Safe from any thread.
bool start_scheduler_threads(const std::shared_ptr<SchedulerCore>& core);

// After a send reached a waiting actor: it no longer counts as waiting, and
// a parked one goes back on the run queue.
void finish_wake(SchedulerCore& core, uint64_t pid, Delivery delivery);
// An unlock handed the actor the mutex it waits for (or poisoned it): the
// actor runs again, to finish its lock call.
void wake_mutex_waiter(SchedulerCore& core, uint64_t pid, const std::shared_ptr<Mailbox>& spot);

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
// joins the threads. Fails only when the scheduler could not start or the
// class prelude fails; actor errors are printed, and only counted in the
// RunEnd.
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
// standard error, no memory for it, or no worker thread to run it). Runs
// on the spawning actor's thread: the spawner waits for nobody.
uint64_t spawn_actor(const std::shared_ptr<SchedulerCore>& core, std::string_view function,
                     std::vector<MessagePayload> args);

// Bodies of the worker and supervisor threads. The supervisor serves spawn
// requests sent over the spawn channel (by VMs whose handle has no core).
void worker_loop(const std::shared_ptr<SchedulerCore>& core);
void supervisor_loop(const std::shared_ptr<SchedulerCore>& core);
