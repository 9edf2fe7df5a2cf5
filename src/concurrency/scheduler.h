// The actor scheduler: runs a compiled program as actors, each one VM with
// its own heap and a mailbox of scalar messages.
//
// The main actor (PID 1) runs on the thread that calls run_to_completion.
// Spawned actors run on W worker threads fed by one run queue; a supervisor
// thread turns spawn requests into new actors. An actor that waits in
// `receive` is polled: its VM yields, and it is queued again (or, for the
// main actor, retried after at most a millisecond).
//
// Deadlocks. The system makes progress when a message is sent, a spawn is
// served or an actor ends. An actor that finds its mailbox empty 200 times in
// a row without progress, while every live actor waits in `receive` and no
// message is waiting to be received, is declared deadlocked. Polls made
// while some actor is still running, or while a message sits in a mailbox
// not yet polled, do not count: that actor may yet send (it may be
// computing, sleeping, or simply not scheduled by the OS), so a slow peer is
// never mistaken for a dead one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "channel.h"
#include "chunk.h"
#include "result.h"
#include "value.h"
#include "vm.h"

// ---------------------------------------------------------------------------
// What crosses actors

// A message or spawn argument: a Float, an owned String, a Boolean or Vacuum
// (alternatives in that order). Owning its bytes, it is safe on any thread.
struct VacuumPayload {
  bool operator==(const VacuumPayload&) const = default;
};
using MessagePayload = std::variant<double, std::string, bool, VacuumPayload>;

// The payload of a scalar value; nullopt for an Object.
std::optional<MessagePayload> payload_from_value(const Value& v);
// The value of the same kind (with fresh string bytes, unmarked).
Value payload_to_value(MessagePayload payload);

// The message of Spawn and Send for values that cannot cross actors.
inline constexpr std::string_view kObjectGraphMessage =
    "send: object graphs cannot cross actor boundaries in Phase 5 (only Float, String, Boolean, "
    "Vacuum). Use serialize in 5.1.";

// Sent by a VM to the supervisor; the new actor's PID (0 when none was made)
// comes back on `reply`.
struct SpawnRequest {
  Sender<uint64_t> reply;
  std::string function;
  std::vector<MessagePayload> args;
};

// What the deadlock rule needs to know beyond the progress counter.
struct WaitCounts {
  // Live actors whose last Receive found the mailbox empty.
  std::atomic<uint64_t> waiting_actors{0};
  // Messages put into mailboxes and not yet received (counted before they
  // are put in and after they are taken out, so never too low).
  std::atomic<uint64_t> pending_messages{0};
};

// PID -> sending half of that actor's mailbox, for every live actor.
struct MailboxRegistry {
  std::mutex mutex;
  std::unordered_map<uint64_t, Sender<MessagePayload>> mailboxes;
};

// How an actor's VM reaches the scheduler (VM::scheduler).
struct SchedulerHandle {
  Sender<SpawnRequest> spawn_tx;
  // This actor's mailbox; its channel lock guards each receive.
  Receiver<MessagePayload> mailbox;
  std::shared_ptr<MailboxRegistry> registry;
  std::shared_ptr<const FnTable> fn_addresses;
  std::shared_ptr<const FnTable> fn_arities;
  // The system-progress counter: sends, served spawns and ended actors.
  std::shared_ptr<std::atomic<uint64_t>> progress;
  uint64_t pid = 0;
  // The deadlock rule's counts, and whether this actor is one of the
  // waiting ones (set and cleared by Receive).
  std::shared_ptr<WaitCounts> waits;
  bool waiting = false;
};

// A handle for a VM that works on an actor's behalf without being an actor
// (the proc namespace's threads): it shares the actor's function tables,
// spawn channel, registry and progress counter, so Spawn, Send and function
// lookups work, but it has no mailbox (Receive reports a closed mailbox) and
// the deadlock rule never counts it.
std::shared_ptr<SchedulerHandle> helper_handle(const SchedulerHandle& actor);

// ---------------------------------------------------------------------------
// The scheduler

// The PID of a worker's stop signal.
inline constexpr uint64_t kStopPid = UINT64_MAX;
// Consecutive empty polls without system progress after which an actor is
// declared deadlocked.
inline constexpr uint32_t kStallLimit = 200;

// The unit on the run queue.
struct ScheduledActor {
  std::unique_ptr<VM> vm;  // null in a stop signal
  uint64_t pid = 0;
  uint64_t last_progress = 0;  // progress counter when the actor last saw progress
  uint32_t stall = 0;          // consecutive yields without progress (saturating)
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
  // Waiting actors and undelivered messages, for the deadlock rule.
  std::shared_ptr<WaitCounts> waits;
  // Set when an actor ends with a runtime error or is ended as deadlocked.
  std::atomic<bool> actor_failed{false};
};

class Scheduler {
 public:
  // Shares the program read-only and starts the worker and supervisor threads.
  Scheduler(Chunk chunk, FnTable fn_addresses, FnTable fn_arities);
  Scheduler(Scheduler&&) noexcept = default;
  Scheduler& operator=(Scheduler&&) = delete;
  // Stops and joins the threads if run_to_completion never did.
  ~Scheduler();

  std::vector<std::thread> workers;
  std::shared_ptr<SchedulerCore> core;
  std::optional<std::thread> supervisor;
  // Set when a worker thread could not be started; run_to_completion returns it.
  std::optional<std::string> start_error;
};

// How a run ended: every actor finished (or jettisoned quietly), or at least
// one ended with a runtime error or was ended as deadlocked.
enum class RunEnd : uint8_t { Clean, ActorFailed };

// Runs the main actor on this thread, then waits for every actor to end and
// joins the threads. Fails only when the scheduler could not start or the
// class prelude fails; actor errors are printed, and only counted in the
// RunEnd.
Result<RunEnd> run_to_completion(Scheduler scheduler);

// Bodies of the worker and supervisor threads.
void worker_loop(const std::shared_ptr<SchedulerCore>& core);
void supervisor_loop(const std::shared_ptr<SchedulerCore>& core);

// ---------------------------------------------------------------------------
// Thread helpers (also used by the proc namespace)

// Names the calling thread; the name is cut to what the system allows
// (15 bytes on Linux).
void set_current_thread_name(std::string_view name);
// The number of hardware threads, or 4 when the system does not tell.
unsigned hardware_thread_count();
