#include "scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <new>
#include <random>
#include <utility>

#include "line_table.h"
#include "output.h"
#include "platform.h"
#include "proc.h"
#include "sockets.h"
#include "threads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kActorStackReserve = 8;
// The function name of the supervisor's stop request: a zero byte, then
// "shutdown" (no program function can have that name).
constexpr std::string_view kShutdownFunction{"\0shutdown", 9};
constexpr std::string_view kWorkerStartFailed = "failed to spawn worker thread";
constexpr std::string_view kSupervisorStartFailed = "failed to spawn supervisor thread";

// How long a worker that ran out of actors keeps looking for more before it
// sleeps, and the main actor watches its mailbox before it sleeps: a message
// or actor that comes meanwhile costs no sleep and no wake-up.
constexpr auto kSpinTime = std::chrono::microseconds(50);
constexpr auto kMainSpinTime = std::chrono::microseconds(20);
// The supervisor's round while workers run: an actor left in a worker's
// slot for longer is handed to an idle worker. After kQuietRounds rounds
// with nothing running it sleeps until it is needed (kDormantRound at most,
// to serve the spawn channel).
constexpr int kRoundMs = 1;
constexpr int kQuietRounds = 20;
constexpr int kDormantRoundMs = 100;
// A worker takes the actor in its slot before its queue at most this many
// times in a row, so that two actors that keep waking each other do not
// starve the queue; and every kGlobalEvery-th look goes to the shared queue
// first.
constexpr uint32_t kSlotStreak = 32;
constexpr uint32_t kGlobalEvery = 61;
// At most this many actors move at once from the shared queue, or from
// another worker's queue, to a worker.
constexpr size_t kBatch = 32;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// ---------------------------------------------------------------------------
// Lines on standard error. Each line is one write, so that lines of actors
// failing at once never interleave, and none copies the message into a new
// string: the actor may have failed for the want of memory, which it still
// holds.

std::string_view pid_digits(uint64_t pid, char (&buffer)[24]) {
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, pid);
  (void)error;
  return std::string_view(buffer, static_cast<size_t>(end - buffer));
}

// Both reports mark the run as failed: its exit status must tell. With a
// line table (launch with diagnostics), the line is followed by the place of
// the failure and the active calls, in the same write.
[[gnu::cold]] void report_actor_error(SchedulerCore& core, uint64_t pid, const std::string& message,
                                      const VM* vm) {
  if (message == kJettisonMessage) return;  // an unhandled jettison ends the actor silently
  core.actor_failed.store(true);
  std::string location;
  if (vm && vm->chunk && vm->chunk->line_table) {
    try {
      location = runtime_error_location(*vm);
    } catch (const std::bad_alloc&) {
      // No room to say where: the line alone.
    }
  }
  char digits[24];
  const std::string_view pieces[] = {
      "[Orrinvex] actor ", pid_digits(pid, digits), " runtime error: ", message, "\n", location};
  write_error_pieces(pieces);
}

[[gnu::cold]] void report_deadlock(SchedulerCore& core, uint64_t pid) {
  core.actor_failed.store(true);
  char digits[24];
  char stall[24];
  const std::string_view pieces[] = {"[Orrinvex] actor ", pid_digits(pid, digits),
                                     " deadlocked: receive blocked with no system progress for ",
                                     pid_digits(kStallLimit, stall), " cycles. Terminating.\n"};
  write_error_pieces(pieces);
}

[[gnu::cold]] void report_unknown_function(std::string_view function) {
  const std::string_view pieces[] = {"[Orrinvex] spawn: unknown function '", function, "'\n"};
  write_error_pieces(pieces);
}

bool all_waiting(uint64_t counts) {
  return live_count(counts) != 0 && waiting_count(counts) == live_count(counts);
}

// Whether a wait of this kind counts for the deadlock check (it can only be
// ended by another actor, or by a proc VM).
bool counted_wait(MailboxWait wait) {
  switch (wait) {
    case MailboxWait::Parked:
    case MailboxWait::Main:
    case MailboxWait::MutexParked:
    case MailboxWait::MainMutex:
    case MailboxWait::BarrierParked:
    case MailboxWait::MainBarrier:
      return true;
    case MailboxWait::None:
    case MailboxWait::Sleeping:
    case MailboxWait::Socket:
      break;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Run queues

// One worker's queue of runnable actors, and the slot beside it.
struct alignas(64) Worker {
  std::mutex lock;  // guards next and queue
  // The actor a send or spawn on this worker made runnable last: it runs
  // next, here. Nobody steals it; the supervisor moves it to the queue when
  // the worker runs one actor for long.
  ScheduledActor next;
  std::deque<ScheduledActor> queue;  // the others, oldest first
  // Read without the lock: by thieves, idle workers and the supervisor.
  std::atomic<uint32_t> queued{0};    // queue.size()
  std::atomic<bool> has_next{false};  // next holds an actor
  std::atomic<uint64_t> runs{0};      // actors this worker has taken to run
  // Sleeping: woken sets `woken` under sleep_lock.
  std::mutex sleep_lock;
  std::condition_variable sleep_cv;
  bool woken = false;
  // The worker thread's own.
  bool spinning = false;
  uint32_t slot_streak = 0;
  uint32_t looks = 0;
  std::minstd_rand random;
};

// What the run queues need is allocated here, on the thread that starts the
// workers: a worker thread's first allocation makes it an allocator arena of
// its own (64 MB of address space with glibc), which a worker that never
// runs an actor does without.
struct RunQueues {
  explicit RunQueues(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      workers.push_back(std::make_unique<Worker>());
      workers.back()->random.seed(static_cast<uint32_t>(i + 1));
    }
    idle.reserve(count);
  }

  std::vector<std::unique_ptr<Worker>> workers;
  // Actors made runnable off the worker threads.
  alignas(64) std::mutex global_lock;
  std::deque<ScheduledActor> global;
  std::atomic<size_t> global_size{0};
  // Sleeping workers.
  alignas(64) std::mutex idle_lock;
  std::vector<Worker*> idle;
  std::atomic<uint32_t> idle_count{0};
  // Workers awake and looking for work. A worker that queues an actor wakes
  // a sleeping one only when none looks.
  alignas(64) std::atomic<uint32_t> spinning{0};
  std::atomic<bool> stopping{false};
};

namespace {

// The worker the calling thread is, if it is one.
thread_local Worker* t_worker = nullptr;
thread_local RunQueues* t_queues = nullptr;

void signal_worker(Worker& worker) {
  {
    std::lock_guard lock(worker.sleep_lock);
    worker.woken = true;
  }
  worker.sleep_cv.notify_one();
}

// Work was queued: unless a worker is awake looking for it (it will find
// it), wake a sleeping one, which looks.
void wake_worker(RunQueues& queues) {
  if (queues.spinning.load() != 0 || queues.idle_count.load() == 0) return;
  uint32_t none = 0;
  if (!queues.spinning.compare_exchange_strong(none, 1)) return;
  Worker* sleeper = nullptr;
  {
    std::lock_guard lock(queues.idle_lock);
    if (!queues.idle.empty()) {
      sleeper = queues.idle.back();
      queues.idle.pop_back();
      queues.idle_count.fetch_sub(1);
    }
  }
  if (!sleeper) {
    // Every worker is awake: each looks at the queues before it sleeps.
    queues.spinning.fetch_sub(1);
    return;
  }
  signal_worker(*sleeper);  // it wakes counted as looking
}

}  // namespace

// Sleeps and socket waits of parked actors, and the supervisor's state.
struct SupervisorWaits {
  struct Timer {
    Clock::time_point deadline;
    std::shared_ptr<Mailbox> mailbox;
    bool operator>(const Timer& other) const { return deadline > other.deadline; }
  };
  struct SocketWait {
    int descriptor = -1;
    std::shared_ptr<Mailbox> mailbox;
  };

  std::mutex lock;
  std::vector<Timer> timers;  // a heap, the earliest first
  std::vector<SocketWait> sockets;
  // Interrupts the supervisor's wait; without one (no descriptors left)
  // actors sleep and wait for sockets on their worker threads instead.
  std::optional<WakePipe> pipe;
  // The supervisor sleeps long (nothing ran for a while): a worker that puts
  // an actor in its slot rings it first.
  std::atomic<bool> dormant{false};
  std::atomic<bool> stopping{false};

  // The supervisor's own buffers, made by the thread that starts it (see
  // RunQueues).
  explicit SupervisorWaits(size_t workers) : last_runs(workers, 0) {
    timers.reserve(kReserved);
    sockets.reserve(kReserved);
    descriptors.reserve(kReserved + 1);
    watched.reserve(kReserved);
    ready.reserve(kReserved + 1);
    due.reserve(kReserved);
  }
  static constexpr size_t kReserved = 64;
  std::vector<uint64_t> last_runs;  // each worker's runs at the last round
  std::vector<int> descriptors;
  std::vector<std::shared_ptr<Mailbox>> watched;
  std::vector<uint8_t> ready;
  std::vector<std::shared_ptr<Mailbox>> due;
};

namespace {

void rouse_supervisor(SupervisorWaits& waits) {
  if (waits.dormant.load() && waits.dormant.exchange(false) && waits.pipe) waits.pipe->ring();
}

// Makes the actor runnable: on a worker thread it runs next on that worker
// (the one in the slot before moves to the queue, where idle workers may
// take it); elsewhere it goes to the shared queue.
void make_runnable(SchedulerCore& core, ScheduledActor actor) {
  RunQueues& queues = *core.queues;
  Worker* here = t_queues == &queues ? t_worker : nullptr;
  if (here) {
    bool displaced = false;
    {
      std::lock_guard lock(here->lock);
      if (here->next.holds_actor()) {
        here->queue.push_back(std::move(here->next));
        here->queued.fetch_add(1);
        displaced = true;
      }
      here->next = std::move(actor);
      here->has_next.store(true);
    }
    if (displaced) {
      wake_worker(queues);
    } else {
      rouse_supervisor(*core.waits);
    }
    return;
  }
  {
    std::lock_guard lock(queues.global_lock);
    queues.global.push_back(std::move(actor));
    queues.global_size.fetch_add(1);
  }
  wake_worker(queues);
}

// Actors taken from another queue at once.
struct Batch {
  std::array<ScheduledActor, kBatch> actors;
  size_t size = 0;
};

// Puts the rest of a batch taken elsewhere into the worker's own queue and
// returns the first.
ScheduledActor keep_rest(Worker& worker, Batch& batch) {
  if (batch.size > 1) {
    std::lock_guard lock(worker.lock);
    for (size_t i = 1; i < batch.size; ++i) worker.queue.push_back(std::move(batch.actors[i]));
    worker.queued.fetch_add(static_cast<uint32_t>(batch.size - 1));
  }
  return std::move(batch.actors[0]);
}

std::optional<ScheduledActor> take_global(RunQueues& queues, Worker& worker) {
  if (queues.global_size.load() == 0) return std::nullopt;
  Batch batch;
  {
    std::lock_guard lock(queues.global_lock);
    size_t available = queues.global.size();
    if (available == 0) return std::nullopt;
    batch.size = std::min({available, available / queues.workers.size() + 1, kBatch});
    for (size_t i = 0; i < batch.size; ++i) {
      batch.actors[i] = std::move(queues.global.front());
      queues.global.pop_front();
    }
    queues.global_size.fetch_sub(batch.size);
  }
  return keep_rest(worker, batch);
}

std::optional<ScheduledActor> take_local(Worker& worker) {
  if (!worker.has_next.load(std::memory_order_relaxed) &&
      worker.queued.load(std::memory_order_relaxed) == 0)
    return std::nullopt;
  std::lock_guard lock(worker.lock);
  if (worker.next.holds_actor() && (worker.queue.empty() || worker.slot_streak < kSlotStreak)) {
    ++worker.slot_streak;
    worker.has_next.store(false);
    return std::move(worker.next);
  }
  worker.slot_streak = 0;
  if (worker.queue.empty()) return std::nullopt;
  ScheduledActor actor = std::move(worker.queue.front());
  worker.queue.pop_front();
  worker.queued.fetch_sub(1);
  return actor;
}

// Takes half of another worker's queue (never its slot).
std::optional<ScheduledActor> steal(RunQueues& queues, Worker& thief) {
  size_t count = queues.workers.size();
  size_t start = thief.random() % count;
  for (size_t i = 0; i < count; ++i) {
    Worker& victim = *queues.workers[(start + i) % count];
    if (&victim == &thief || victim.queued.load() == 0) continue;
    Batch batch;
    {
      std::lock_guard lock(victim.lock);
      batch.size = std::min((victim.queue.size() + 1) / 2, kBatch);
      if (batch.size == 0) continue;
      for (size_t k = 0; k < batch.size; ++k) {
        batch.actors[k] = std::move(victim.queue.front());
        victim.queue.pop_front();
      }
      victim.queued.fetch_sub(static_cast<uint32_t>(batch.size));
    }
    return keep_rest(thief, batch);
  }
  return std::nullopt;
}

// Whether an actor waits in a queue that a worker going to sleep must not
// leave behind (slots are the supervisor's to watch).
bool work_queued(RunQueues& queues) {
  if (queues.global_size.load() != 0) return true;
  for (const std::unique_ptr<Worker>& worker : queues.workers)
    if (worker->queued.load() != 0) return true;
  return false;
}

bool leave_idle(RunQueues& queues, Worker& worker) {
  std::lock_guard lock(queues.idle_lock);
  auto found = std::find(queues.idle.begin(), queues.idle.end(), &worker);
  if (found == queues.idle.end()) return false;  // a waker took it: its signal comes
  queues.idle.erase(found);
  queues.idle_count.fetch_sub(1);
  return true;
}

// A looking worker found work: the last one to stop looking wakes another,
// for there may be more.
void found_work(RunQueues& queues, Worker& worker) {
  if (!worker.spinning) return;
  worker.spinning = false;
  if (queues.spinning.fetch_sub(1) == 1) wake_worker(queues);
}

std::optional<ScheduledActor> find_work(RunQueues& queues, Worker& worker) {
  const uint32_t worker_count = static_cast<uint32_t>(queues.workers.size());
  for (;;) {
    if (queues.stopping.load()) return std::nullopt;
    std::optional<ScheduledActor> actor;
    if (++worker.looks % kGlobalEvery == 0) actor = take_global(queues, worker);
    if (!actor) actor = take_local(worker);
    if (!actor) actor = take_global(queues, worker);
    if (actor) {
      found_work(queues, worker);
      return actor;
    }
    // Look elsewhere a while, unless enough others already do.
    if (!worker.spinning && 2 * queues.spinning.load() < worker_count - queues.idle_count.load()) {
      queues.spinning.fetch_add(1);
      worker.spinning = true;
    }
    if (worker.spinning) {
      Clock::time_point until = Clock::now() + kSpinTime;
      do {
        actor = steal(queues, worker);
        if (!actor) actor = take_global(queues, worker);
        if (actor) {
          found_work(queues, worker);
          return actor;
        }
        if (queues.stopping.load()) return std::nullopt;
        for (int i = 0; i < 16; ++i) cpu_relax();
      } while (Clock::now() < until);
    }
    // Sleep, unless work came in the meantime.
    bool again = false;
    {
      std::lock_guard lock(queues.idle_lock);
      if (queues.global_size.load() != 0) {
        again = true;
      } else {
        queues.idle.push_back(&worker);
        queues.idle_count.fetch_add(1);
      }
    }
    if (again) continue;
    if (worker.spinning) {
      worker.spinning = false;
      queues.spinning.fetch_sub(1);
      // Whoever queued work since the last look saw this worker looking and
      // woke nobody: look once more.
      if (work_queued(queues)) {
        if (leave_idle(queues, worker)) {
          queues.spinning.fetch_add(1);
          worker.spinning = true;
          continue;
        }
      }
    }
    {
      std::unique_lock lock(worker.sleep_lock);
      worker.sleep_cv.wait(lock, [&] { return worker.woken; });
      worker.woken = false;
    }
    if (queues.stopping.load()) return std::nullopt;
    worker.spinning = true;  // the waker counted it as looking
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

void MailboxRegistry::insert(uint64_t pid, std::shared_ptr<Mailbox> mailbox) {
  Shard& s = shard(pid);
  std::lock_guard lock(s.mutex);
  s.mailboxes.insert_or_assign(pid, std::move(mailbox));
}

std::shared_ptr<Mailbox> MailboxRegistry::find(uint64_t pid) const {
  const Shard& s = shard(pid);
  std::lock_guard lock(s.mutex);
  auto entry = s.mailboxes.find(pid);
  return entry == s.mailboxes.end() ? nullptr : entry->second;
}

std::shared_ptr<Mailbox> MailboxRegistry::take(uint64_t pid) {
  Shard& s = shard(pid);
  std::lock_guard lock(s.mutex);
  auto entry = s.mailboxes.find(pid);
  if (entry == s.mailboxes.end()) return nullptr;
  std::shared_ptr<Mailbox> mailbox = std::move(entry->second);
  s.mailboxes.erase(entry);
  return mailbox;
}

std::vector<std::pair<uint64_t, std::shared_ptr<Mailbox>>> MailboxRegistry::all() const {
  std::vector<std::pair<uint64_t, std::shared_ptr<Mailbox>>> entries;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    for (const auto& entry : s.mailboxes) entries.push_back(entry);
  }
  return entries;
}

namespace {

// ---------------------------------------------------------------------------
// Actors' lives

// Gives an actor a PID and a mailbox registered for senders; the actor is
// live from here until end_actor.
uint64_t register_actor(SchedulerCore& core, std::shared_ptr<Mailbox>& mailbox) {
  mailbox = std::make_shared<Mailbox>();
  uint64_t pid = core.next_pid.fetch_add(1);
  core.registry->insert(pid, mailbox);
  core.actor_counts.fetch_add(kOneLive);
  return pid;
}

void end_actor(SchedulerCore& core, ScheduledActor actor);

// With the mailbox locked: whether the actor waits for good, once every
// live actor waits. A mutex an actor holds stays held (that actor waits
// too), unless it is being handed on; one a proc thread holds may yet be
// let go. A barrier group can only be completed by a running proc VM.
bool waits_for_good(const Mailbox& mailbox, bool procs_stopped) {
  switch (mailbox.wait) {
    case MailboxWait::Parked:
    case MailboxWait::Main:
      return true;
    case MailboxWait::MutexParked:
    case MailboxWait::MainMutex: {
      auto* mutex = static_cast<ProgramMutex*>(const_cast<void*>(mailbox.waits_for));
      if (!mutex) return false;
      std::lock_guard lock(mutex->mutex);
      return mutex->held_by_actor && mutex->handed_to == nullptr;
    }
    case MailboxWait::BarrierParked:
    case MailboxWait::MainBarrier:
      return procs_stopped;
    case MailboxWait::None:
    case MailboxWait::Sleeping:
    case MailboxWait::Socket:
      break;
  }
  return false;
}

}  // namespace

void check_deadlock(SchedulerCore& core) {
  std::vector<uint64_t> pids;
  std::vector<ScheduledActor> parked;
  {
    std::lock_guard guard(core.deadlock_mutex);
    uint64_t counts = core.actor_counts.load();
    if (!all_waiting(counts)) return;
    std::vector<std::pair<uint64_t, std::shared_ptr<Mailbox>>> actors = core.registry->all();
    // An actor being registered or ended: its own step looks again.
    if (actors.size() != live_count(counts)) return;
    // Every wait changes with the count under its mailbox's lock, and only
    // a running actor or proc VM can end one: when each of them waits for
    // good, nothing can change any more.
    const bool procs_stopped = proc_vms_running() <= 0;
    for (auto& [pid, mailbox] : actors) {
      std::lock_guard lock(mailbox->mutex);
      if (!waits_for_good(*mailbox, procs_stopped)) return;
    }
    for (auto& [pid, mailbox] : actors) {
      std::lock_guard lock(mailbox->mutex);
      pids.push_back(pid);
      if (mailbox->sleeper) {
        // The main actor ends itself once woken.
        mailbox->deadlocked = true;
        mailbox->sleeper->notify_one();
      } else {
        parked.push_back(std::move(mailbox->parked));
        mailbox->parked = ScheduledActor{};
      }
      mailbox->wait = MailboxWait::None;
      core.actor_counts.fetch_sub(1);
    }
  }
  std::sort(pids.begin(), pids.end());
  for (uint64_t pid : pids) report_deadlock(core, pid);
  for (ScheduledActor& actor : parked) end_actor(core, std::move(actor));
}

namespace {

// Ends an actor (its VM may be null: it has none yet): its mailbox leaves
// the registry and is closed (later sends to it are dropped), the program
// mutexes it holds are let go, and the live count falls.
void end_actor(SchedulerCore& core, ScheduledActor actor) {
  uint64_t pid = actor.pid;
  std::shared_ptr<Mailbox> mailbox = core.registry->take(pid);
  // The mutexes and barrier queues it is in are left, then its memory goes
  // (first: the actor may have ended for the want of it; nothing below
  // allocates).
  if (actor.vm) {
    SchedulerHandle& handle = handle_of(*actor.vm);
    if (handle.queued_mutex()) leave_mutex_queue(*handle.queued_mutex(), actor.vm.get());
    if (handle.queued_barrier())
      leave_barrier(*handle.queued_barrier(), handle.barrier_generation(), pid);
    release_mutexes(actor.vm.get(), false);
  }
  actor.vm.reset();
  if (mailbox) {
    std::lock_guard lock(mailbox->mutex);
    mailbox->closed = true;
    mailbox->messages.clear();  // unread, and never will be
    mailbox->has_mail.store(false);
  }
  core.progress->fetch_add(1, std::memory_order_relaxed);
  uint64_t counts = core.actor_counts.fetch_sub(kOneLive) - kOneLive;
  if (live_count(counts) == 0) {
    std::lock_guard lock(core.ended_mutex);
    core.all_ended.notify_all();
  } else if (all_waiting(counts)) {
    // The ones left may all be waiting for this one.
    check_deadlock(core);
  }
}

// Registers a parked actor's sleep or socket wait with the supervisor.
void watch_timer(SchedulerCore& core, Clock::time_point deadline, std::shared_ptr<Mailbox> box) {
  SupervisorWaits& waits = *core.waits;
  bool earliest = false;
  {
    std::lock_guard lock(waits.lock);
    earliest = waits.timers.empty() || deadline < waits.timers.front().deadline;
    waits.timers.push_back(SupervisorWaits::Timer{deadline, std::move(box)});
    std::push_heap(waits.timers.begin(), waits.timers.end(), std::greater<>());
  }
  if (earliest) waits.pipe->ring();
}

void watch_socket(SchedulerCore& core, int descriptor, std::shared_ptr<Mailbox> box) {
  SupervisorWaits& waits = *core.waits;
  {
    std::lock_guard lock(waits.lock);
    waits.sockets.push_back(SupervisorWaits::SocketWait{descriptor, std::move(box)});
  }
  waits.pipe->ring();
}

MailboxWait spawned_wait(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Yielded:
      return MailboxWait::Parked;
    case RunOutcome::AwaitingMutex:
      return MailboxWait::MutexParked;
    case RunOutcome::AwaitingBarrier:
      return MailboxWait::BarrierParked;
    case RunOutcome::Sleeping:
      return MailboxWait::Sleeping;
    case RunOutcome::AwaitingSocket:
      return MailboxWait::Socket;
    case RunOutcome::Finished:
      break;
  }
  return MailboxWait::None;
}

// Parks a spawned actor whose run stopped to wait, unless what it waits for
// has already come: then it is left with the caller, to run on. True when
// parked.
bool park(SchedulerCore& core, ScheduledActor& actor, MailboxWait kind) {
  SchedulerHandle& handle = handle_of(*actor.vm);
  Mailbox& mailbox = *handle.mailbox;
  // Read before the actor is out of this thread's hands.
  std::shared_ptr<Mailbox> watched;
  Clock::time_point deadline{};
  int descriptor = -1;
  const void* waits_for = nullptr;
  if (kind == MailboxWait::Sleeping || kind == MailboxWait::Socket) {
    watched = handle.mailbox;
    deadline = handle.sleep_deadline();
    descriptor = handle.awaited_descriptor();
  } else if (kind == MailboxWait::MutexParked) {
    waits_for = handle.queued_mutex().get();
  } else if (kind == MailboxWait::BarrierParked) {
    waits_for = handle.queued_barrier().get();
  }
  bool check = false;
  {
    std::lock_guard lock(mailbox.mutex);
    if (kind == MailboxWait::Parked) {
      if (!mailbox.messages.empty()) return false;
    } else if (kind == MailboxWait::MutexParked || kind == MailboxWait::BarrierParked) {
      // The unlock or the arrival it waits for came before it parked.
      if (std::exchange(mailbox.event_ready, false)) return false;
    }
    mailbox.waits_for = waits_for;
    mailbox.parked = std::move(actor);
    mailbox.wait = kind;
    if (counted_wait(kind)) check = all_waiting(core.actor_counts.fetch_add(1) + 1);
  }
  if (kind == MailboxWait::Sleeping) {
    watch_timer(core, deadline, std::move(watched));
  } else if (kind == MailboxWait::Socket) {
    watch_socket(core, descriptor, std::move(watched));
  }
  if (check) check_deadlock(core);
  return true;
}

// Makes a parked actor that waits in `kind` runnable (its time came, or its
// socket became readable).
void wake_parked(SchedulerCore& core, Mailbox& mailbox, MailboxWait kind) {
  ScheduledActor actor;
  {
    std::lock_guard lock(mailbox.mutex);
    if (mailbox.wait != kind) return;
    actor = std::move(mailbox.parked);
    mailbox.parked = ScheduledActor{};
    mailbox.wait = MailboxWait::None;
  }
  make_runnable(core, std::move(actor));
}

// The main actor waits on its thread until what its run stopped for comes,
// or until it is declared deadlocked (true; already reported).
bool main_wait(SchedulerCore& core, SchedulerHandle& handle, RunOutcome outcome) {
  Mailbox& mailbox = *handle.mailbox;
  MailboxWait kind = MailboxWait::Main;
  const void* waits_for = nullptr;
  if (outcome == RunOutcome::AwaitingMutex) {
    kind = MailboxWait::MainMutex;
    waits_for = handle.queued_mutex().get();
  } else if (outcome == RunOutcome::AwaitingBarrier) {
    kind = MailboxWait::MainBarrier;
    waits_for = handle.queued_barrier().get();
  } else if (outcome != RunOutcome::Yielded) {
    return false;  // the main actor's sleeps and socket calls block in place
  }
  if (kind == MailboxWait::Main) {
    // A message on its way costs no sleep and no wake-up.
    Clock::time_point until = Clock::now() + kMainSpinTime;
    do {
      if (mailbox.has_mail.load(std::memory_order_acquire)) return false;
      for (int i = 0; i < 16; ++i) cpu_relax();
    } while (Clock::now() < until);
  }
  bool check = false;
  {
    std::lock_guard lock(mailbox.mutex);
    if (kind == MailboxWait::Main ? !mailbox.messages.empty()
                                  : std::exchange(mailbox.event_ready, false))
      return false;
    mailbox.waits_for = waits_for;
    mailbox.wait = kind;
    check = all_waiting(core.actor_counts.fetch_add(1) + 1);
  }
  if (check) check_deadlock(core);
  std::unique_lock lock(mailbox.mutex);
  core.main_wake.wait(lock, [&] { return mailbox.wait != kind; });
  return mailbox.deadlocked;
}

std::shared_ptr<SchedulerHandle> make_handle(const std::shared_ptr<SchedulerCore>& core,
                                             std::shared_ptr<Mailbox> mailbox, uint64_t pid) {
  auto handle = std::make_shared<SchedulerHandle>();
  handle->mailbox = std::move(mailbox);
  handle->pid = pid;
  handle->core = core;
  return handle;
}

// Gives a new VM the classes of the class prelude and a copy of its heap
// (the snapshot stays with the scheduler).
void install_snapshot(SchedulerCore& core, VM& vm) {
  const ClassSnapshot* snapshot = core.class_snapshot.get();
  // A program without classes: nothing to copy.
  if (!snapshot ||
      (snapshot->classes.empty() && snapshot->class_fields.empty() && snapshot->heap.empty()))
    return;
  ClassSnapshot copy = copy_class_snapshot(*snapshot, SnapshotHeap::Whole);
  vm.install_class_data(std::move(copy.classes), std::move(copy.class_fields));
  vm.install_heap(std::move(copy.heap));
}

std::unique_ptr<VM> new_actor_vm(SchedulerCore& core, std::shared_ptr<SchedulerHandle> handle) {
  // Spawned actors start with small stacks that grow on demand: most actors
  // are small, and thousands of them may be live at once.
  auto vm = std::make_unique<VM>(core.chunk, kActorStackReserve);
  vm->attach_runtime(std::move(handle));
  install_snapshot(core, *vm);
  return vm;
}

// The last resort when an exception escapes where nothing can take it:
// what the program printed is not lost, and running out of memory says so.
[[noreturn]] void flush_and_abort() {
  std::fflush(stdout);
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
      const std::string_view line[] = {"[Orrinvex] fatal: out of memory\n"};
      write_error_pieces(line);
    } catch (...) {
    }
  }
  std::fflush(stderr);
  std::abort();
}

// Starts a named thread; nullopt when the system cannot start one.
template <class Body>
std::optional<std::thread> start_thread(std::string name, Body body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Stops every thread and joins it; none starts after this.
void stop_threads(SchedulerCore& core) {
  std::vector<std::thread> workers;
  std::optional<std::thread> supervisor;
  {
    std::lock_guard lock(core.threads.mutex);
    core.threads.stopping = true;
    core.threads.started.store(false, std::memory_order_release);
    workers = std::move(core.threads.workers);
    supervisor = std::move(core.threads.supervisor);
    core.threads.workers.clear();
    core.threads.supervisor.reset();
  }
  if (core.queues) {
    core.queues->stopping.store(true);
    for (const std::unique_ptr<Worker>& worker : core.queues->workers) signal_worker(*worker);
  }
  if (supervisor) {
    core.waits->stopping.store(true);
    if (core.waits->pipe) core.waits->pipe->ring();
    auto [reply_tx, reply_rx] = make_bounded_channel<uint64_t>(1);
    (void)core.spawn_tx.send(SpawnRequest{std::move(reply_tx), std::string(kShutdownFunction), {}});
  }
  for (std::thread& worker : workers)
    if (worker.joinable()) worker.join();
  if (supervisor && supervisor->joinable()) supervisor->join();
}

// Actors run on worker threads, and sleeps and socket waits are served by
// the supervisor (which has its pipe): the calling actor may park for them.
bool supervisor_serves_waits(const SchedulerCore& core) {
  return core.threads.started.load(std::memory_order_acquire) && core.waits && core.waits->pipe;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles

MailboxRegistry& SchedulerHandle::registry_ref() const {
  return core ? *core->registry : *registry;
}

std::optional<uint64_t> SchedulerHandle::function_arity(std::string_view name) const {
  const FnTable& table = core ? *core->fn_arities : *fn_arities;
  auto found = table.find(name);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::optional<uint64_t> SchedulerHandle::function_entry(std::string_view name) const {
  const FnTable& table = core ? *core->fn_addresses : *fn_addresses;
  auto found = table.find(name);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

Result<uint64_t> SchedulerHandle::spawn(std::string_view function,
                                        std::vector<MessagePayload> args) {
  if (core) return spawn_actor(core, function, std::move(args));
  auto [reply_tx, reply_rx] = make_bounded_channel<uint64_t>(1);
  SendResult<SpawnRequest> sent =
      spawn_tx.send(SpawnRequest{std::move(reply_tx), std::string(function), std::move(args)});
  if (!sent.ok()) return fail(fmt::format("spawn: scheduler queue closed: {}", kSendClosedText));
  // Waits for whoever serves the spawn channel to create the actor.
  Received<uint64_t> pid = reply_rx.recv();
  if (!pid.ok())
    return fail(fmt::format("spawn: scheduler dropped reply: {}", recv_error_text(pid.error())));
  return *pid;
}

void SchedulerHandle::send(uint64_t target, MessagePayload&& message) {
  if (target != last_target_ || !last_mailbox_) {
    // A PID that has ended or never existed drops the message.
    std::shared_ptr<Mailbox> found = registry_ref().find(target);
    if (found) {
      last_target_ = target;
      last_mailbox_ = std::move(found);
    } else {
      last_mailbox_.reset();
    }
  }
  if (last_mailbox_) {
    Delivery delivery =
        deliver(*last_mailbox_, std::move(message), core ? &core->actor_counts : nullptr);
    if (delivery.parked && core) make_runnable(*core, std::move(*delivery.parked));
  }
  (core ? *core->progress : *progress).fetch_add(1, std::memory_order_relaxed);
}

Result<bool> SchedulerHandle::receive(MessagePayload& message) {
  if (!mailbox) return fail("receive: mailbox channel closed");
  if (inbox_.empty() && !take_messages(*mailbox, inbox_)) return false;
  message = inbox_.pop_front();
  return true;
}

Result<CallWait> SchedulerHandle::mutex_lock(ProcHandle mutex, MutexHolder holder) {
  if (!mailbox) return ProcRuntime::mutex_lock(mutex, holder);
  Result<bool> taken =
      core ? mutex_lock_actor(mutex, holder, WaitClaim{mailbox, core, pid}, queued_mutex_)
           : mutex_try_lock(mutex, holder);
  if (!taken.ok()) return taken.take_error();
  return *taken ? CallWait::None : CallWait::MustWait;
}

Result<CallWait> SchedulerHandle::barrier_wait(ProcHandle barrier) {
  if (!mailbox || !core) {
    ORX_TRY(::barrier_wait(barrier));
    return CallWait::None;
  }
  if (queued_barrier_) {
    // Back from waiting: woken by the arrival that completed the group.
    if (!barrier_passed(*queued_barrier_, barrier_generation_)) return CallWait::MustWait;
    queued_barrier_.reset();
    return CallWait::None;
  }
  Result<bool> passed = barrier_wait_actor(barrier, WaitClaim{mailbox, core, pid}, queued_barrier_,
                                           barrier_generation_);
  if (!passed.ok()) return passed.take_error();
  return *passed ? CallWait::None : CallWait::MustWait;
}

CallWait SchedulerHandle::sleep_for(uint64_t milliseconds) {
  if (main_actor || !mailbox || !core || !supervisor_serves_waits(*core))
    return ActorRuntime::sleep_for(milliseconds);
  Clock::time_point now = Clock::now();
  if (!sleeping_) {
    sleeping_ = true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    sleep_until_ = milliseconds >= static_cast<uint64_t>(left.count())
                       ? Clock::time_point::max()
                       : now + std::chrono::milliseconds(milliseconds);
    return CallWait::MustWait;
  }
  if (now < sleep_until_) return CallWait::MustWait;
  sleeping_ = false;
  return CallWait::None;
}

CallWait SchedulerHandle::await_readable(int descriptor) {
  awaited_fd_ = -1;
  if (main_actor || !mailbox || !core || !supervisor_serves_waits(*core)) return CallWait::None;
  if (readable_now(descriptor)) return CallWait::None;
  awaited_fd_ = descriptor;
  return CallWait::MustWait;
}

// ---------------------------------------------------------------------------
// Mailboxes

Delivery deliver(Mailbox& mailbox, MessagePayload message, std::atomic<uint64_t>* counts) {
  Delivery delivery;
  std::lock_guard lock(mailbox.mutex);
  if (mailbox.closed) return delivery;
  mailbox.messages.push_back(std::move(message));
  mailbox.has_mail.store(true, std::memory_order_release);
  if (mailbox.wait == MailboxWait::Parked) {
    delivery.parked = std::move(mailbox.parked);
    mailbox.parked = ScheduledActor{};
    mailbox.wait = MailboxWait::None;
    if (counts) counts->fetch_sub(1);
  } else if (mailbox.wait == MailboxWait::Main) {
    delivery.woke_main = true;
    mailbox.wait = MailboxWait::None;
    if (counts) counts->fetch_sub(1);
    if (mailbox.sleeper) mailbox.sleeper->notify_one();
  }
  // An actor waiting for anything else finds the message once that is over.
  return delivery;
}

bool take_messages(Mailbox& mailbox, MessageQueue& into) {
  std::lock_guard lock(mailbox.mutex);
  if (mailbox.messages.empty()) return false;
  mailbox.messages.swap(into);
  mailbox.has_mail.store(false, std::memory_order_relaxed);
  return true;
}

bool take_message(Mailbox& mailbox, MessagePayload& message) {
  std::lock_guard lock(mailbox.mutex);
  if (mailbox.messages.empty()) return false;
  message = mailbox.messages.pop_front();
  if (mailbox.messages.empty()) mailbox.has_mail.store(false, std::memory_order_relaxed);
  return true;
}

void wake_waiter(SchedulerCore& core, const std::shared_ptr<Mailbox>& spot) {
  std::optional<ScheduledActor> actor;
  {
    std::lock_guard lock(spot->mutex);
    switch (spot->wait) {
      case MailboxWait::MutexParked:
      case MailboxWait::BarrierParked:
        actor = std::move(spot->parked);
        spot->parked = ScheduledActor{};
        spot->wait = MailboxWait::None;
        core.actor_counts.fetch_sub(1);
        break;
      case MailboxWait::MainMutex:
      case MailboxWait::MainBarrier:
        spot->wait = MailboxWait::None;
        core.actor_counts.fetch_sub(1);
        if (spot->sleeper) spot->sleeper->notify_one();
        break;
      default:
        // Not parked yet (or ended as deadlocked meanwhile, which the closed
        // mailbox tells): it finds the wait over when it tries to park.
        if (!spot->closed) spot->event_ready = true;
        break;
    }
  }
  if (actor) make_runnable(core, std::move(*actor));
}

// ---------------------------------------------------------------------------
// Scheduler

SchedulerCore::SchedulerCore() = default;
SchedulerCore::~SchedulerCore() = default;

Scheduler::Scheduler(Chunk chunk, FnTable fn_addresses, FnTable fn_arities)
    : core(std::make_shared<SchedulerCore>()) {
  std::set_terminate(flush_and_abort);
  auto [spawn_tx, spawn_rx] = make_channel<SpawnRequest>();
  core->spawn_tx = std::move(spawn_tx);
  core->spawn_rx = std::move(spawn_rx);
  core->registry = std::make_shared<MailboxRegistry>();
  core->chunk = share_chunk(std::move(chunk), &fn_addresses);
  core->fn_addresses = std::make_shared<const FnTable>(std::move(fn_addresses));
  core->fn_arities = std::make_shared<const FnTable>(std::move(fn_arities));
  core->progress = std::make_shared<std::atomic<uint64_t>>(0);
}

Status start_scheduler_threads(const std::shared_ptr<SchedulerCore>& shared_core) {
  SchedulerCore& core = *shared_core;
  SchedulerThreads& threads = core.threads;
  if (threads.started.load(std::memory_order_acquire)) return ok_status();
  std::lock_guard lock(threads.mutex);
  if (threads.started.load(std::memory_order_relaxed)) return ok_status();
  if (threads.start_error) return fail(*threads.start_error);
  if (threads.stopping) return fail("the scheduler has stopped");
  unsigned count = hardware_thread_count();
  core.queues = std::make_unique<RunQueues>(count);
  core.waits = std::make_unique<SupervisorWaits>(count);
  if (Result<WakePipe> pipe = WakePipe::open(); pipe.ok())
    core.waits->pipe.emplace(std::move(*pipe));
  threads.workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::optional<std::thread> worker = start_thread(
        fmt::format("Orrinvex-worker-{}", i), [core = shared_core, i] { worker_loop(core, i); });
    if (!worker) {
      // Every spawn fails with this from now on; the workers that did start
      // stay idle until the scheduler stops.
      threads.start_error = std::string(kWorkerStartFailed);
      return fail(*threads.start_error);
    }
    threads.workers.push_back(std::move(*worker));
  }
  threads.supervisor =
      start_thread("Orrinvex-supervisor", [core = shared_core] { supervisor_loop(core); });
  if (!threads.supervisor) {
    // Without it, actors left behind a long run on a worker might never run.
    threads.start_error = std::string(kSupervisorStartFailed);
    return fail(*threads.start_error);
  }
  threads.started.store(true, std::memory_order_release);
  return ok_status();
}

Scheduler::~Scheduler() {
  if (core) stop_threads(*core);
}

namespace {

// The main actor: a fresh VM, or the session VM of an interactive session.
Result<RunEnd> run_main_actor(Scheduler& scheduler, VM* session, size_t entry) {
  SchedulerCore& core = *scheduler.core;
  // A program's run is the whole process; an input of a session is judged
  // by its own output.
  uint64_t losses_before = session ? output_loss().count : 0;

  std::shared_ptr<Mailbox> mailbox;
  uint64_t pid = register_actor(core, mailbox);
  mailbox->sleeper = &core.main_wake;
  std::shared_ptr<SchedulerHandle> handle = make_handle(scheduler.core, mailbox, pid);
  handle->main_actor = true;

  // The class prelude registers every class before any actor runs; new
  // actors start from a copy of its classes and heap.
  {
    VM prelude(core.chunk);
    Status registered = prelude.run_class_prelude();
    if (!registered.ok()) {
      handle.reset();
      end_actor(core, ScheduledActor{nullptr, pid, nullptr});
      return registered.take_error();
    }
    core.class_snapshot = std::make_shared<const ClassSnapshot>(prelude.snapshot_class_data());
  }

  std::unique_ptr<VM> owned;
  VM* vm = session;
  if (session) {
    // Classes the session's code defines (all of them, as for a program,
    // before any of it runs); its heap is its own.
    ClassSnapshot classes = copy_class_snapshot(*core.class_snapshot, SnapshotHeap::None);
    session->chunk = core.chunk;
    session->attach_runtime(handle);
    session->ip = entry;
    session->install_class_data(std::move(classes.classes), std::move(classes.class_fields));
  } else {
    owned = new_actor_vm(core, handle);
    vm = owned.get();
  }
  for (;;) {
    Result<RunOutcome> outcome = vm->run_to_yield();
    if (!outcome.ok()) {
      report_actor_error(core, pid, outcome.error(), vm);
      break;
    }
    if (*outcome == RunOutcome::Finished) break;
    // It sleeps until what it waits for is there, or until it is declared
    // deadlocked (already reported).
    if (main_wait(core, *handle, *outcome)) break;
  }
  if (session) {
    // As end_actor lets go of an ended actor's program mutexes and queues.
    if (handle->queued_mutex()) leave_mutex_queue(*handle->queued_mutex(), session);
    if (handle->queued_barrier())
      leave_barrier(*handle->queued_barrier(), handle->barrier_generation(), pid);
    release_mutexes(session, false);
    session->attach_runtime(nullptr);
    session->stack.clear();
    session->handlers.clear();
    if (!session->frames.empty()) session->slots.truncate(session->frames[0].base);
    session->frames.clear();
  }
  end_actor(core, ScheduledActor{std::move(owned), pid, nullptr});
  handle.reset();
  mailbox.reset();

  {
    std::unique_lock lock(core.ended_mutex);
    core.all_ended.wait(lock, [&] { return core.live_actors() == 0; });
  }
  stop_threads(core);
  // Output the system refused (a full disk, say) is lost: that is a failure
  // of the run, not a success. A loss an actor met was its runtime error
  // (reported, unless the program caught it); one only the final flush
  // meets is the run's.
  if (Status flushed = flush_output(); !flushed.ok())
    return fail("could not write standard output: " + flushed.error());
  if (core.actor_failed.load()) return RunEnd::ActorFailed;
  OutputLoss lost = output_loss();
  if (lost.count != losses_before)
    return fail("could not write standard output: " + os_error_text(lost.first_error));
  return RunEnd::Clean;
}

// Makes the machine of an actor that has not run yet; false when there was
// no memory for it (the actor has then ended with that error).
bool start_actor(SchedulerCore& core, const std::shared_ptr<SchedulerCore>& shared_core,
                 ScheduledActor& actor) {
  std::unique_ptr<ActorStart> start = std::move(actor.start);
  try {
    actor.vm = new_actor_vm(core, make_handle(shared_core, std::move(start->mailbox), actor.pid));
    std::vector<Value> values;
    values.reserve(start->args.size());
    for (const MessagePayload& arg : start->args) values.push_back(payload_to_value(arg));
    actor.vm->prepare_for_spawn(start->entry, std::move(values));
    return true;
  } catch (const std::bad_alloc&) {
    actor.vm.reset();
    start.reset();
    report_actor_error(core, actor.pid, std::string(kOutOfMemory), nullptr);
    end_actor(core, std::move(actor));
    return false;
  }
}

// Runs an actor taken from the run queues until it parks or ends.
void run_actor(SchedulerCore& core, const std::shared_ptr<SchedulerCore>& shared_core,
               ScheduledActor actor) {
  if (!actor.vm && !start_actor(core, shared_core, actor)) return;
  for (;;) {
    Result<RunOutcome> outcome = actor.vm->run_to_yield();
    if (!outcome.ok()) {
      report_actor_error(core, actor.pid, outcome.error(), actor.vm.get());
      end_actor(core, std::move(actor));
      return;
    }
    if (*outcome == RunOutcome::Finished) {
      end_actor(core, std::move(actor));
      return;
    }
    if (park(core, actor, spawned_wait(*outcome))) return;
    // What it waits for is already there: it runs on.
  }
}

// One round of the supervisor's watch over the workers: an actor that has
// sat in a worker's slot since the last round while the worker ran one
// actor all along goes to the worker's queue, for an idle worker to take.
// True while any worker runs or holds an actor in its slot.
bool watch_slots(RunQueues& queues, std::vector<uint64_t>& last_runs) {
  bool active = queues.idle_count.load() < queues.workers.size();
  for (size_t i = 0; i < queues.workers.size(); ++i) {
    Worker& worker = *queues.workers[i];
    uint64_t runs = worker.runs.load(std::memory_order_relaxed);
    bool stuck = worker.has_next.load() && runs == last_runs[i];
    last_runs[i] = runs;
    if (worker.has_next.load()) active = true;
    if (!stuck || queues.idle_count.load() == 0) continue;
    bool moved = false;
    {
      std::lock_guard lock(worker.lock);
      if (worker.next.holds_actor()) {
        worker.queue.push_back(std::move(worker.next));
        worker.next = ScheduledActor{};
        worker.has_next.store(false);
        worker.queued.fetch_add(1);
        moved = true;
      }
    }
    if (moved) wake_worker(queues);
  }
  return active;
}

}  // namespace

Result<RunEnd> run_to_completion(Scheduler scheduler) {
  return run_main_actor(scheduler, nullptr, 0);
}

Result<RunEnd> run_session_input(Scheduler scheduler, VM& session, size_t entry) {
  return run_main_actor(scheduler, &session, entry);
}

void worker_loop(const std::shared_ptr<SchedulerCore>& shared_core, size_t index) {
  SchedulerCore& core = *shared_core;
  RunQueues& queues = *core.queues;
  Worker& worker = *queues.workers[index];
  t_worker = &worker;
  t_queues = &queues;
  while (std::optional<ScheduledActor> actor = find_work(queues, worker)) {
    worker.runs.fetch_add(1, std::memory_order_relaxed);
    run_actor(core, shared_core, std::move(*actor));
  }
  t_worker = nullptr;
  t_queues = nullptr;
}

void supervisor_loop(const std::shared_ptr<SchedulerCore>& shared_core) {
  SchedulerCore& core = *shared_core;
  SupervisorWaits& waits = *core.waits;
  RunQueues& queues = *core.queues;
  std::vector<uint64_t>& last_runs = waits.last_runs;
  std::vector<int>& descriptors = waits.descriptors;
  std::vector<std::shared_ptr<Mailbox>>& watched = waits.watched;
  std::vector<uint8_t>& ready = waits.ready;
  std::vector<std::shared_ptr<Mailbox>>& due = waits.due;
  int quiet_rounds = 0;
  for (;;) {
    // Spawn requests of handles without a core.
    for (;;) {
      Received<SpawnRequest> next = core.spawn_rx.try_recv();
      if (!next) break;
      SpawnRequest request = std::move(*next);
      if (request.function == kShutdownFunction) return;
      Result<uint64_t> pid = spawn_actor(shared_core, request.function, std::move(request.args));
      (void)request.reply.send(pid.ok() ? *pid : 0);
    }
    if (waits.stopping.load()) return;

    // Sleeps that are over.
    Clock::time_point now = Clock::now();
    int timeout_ms = -1;
    {
      std::lock_guard lock(waits.lock);
      while (!waits.timers.empty() && waits.timers.front().deadline <= now) {
        std::pop_heap(waits.timers.begin(), waits.timers.end(), std::greater<>());
        due.push_back(std::move(waits.timers.back().mailbox));
        waits.timers.pop_back();
      }
      if (!waits.timers.empty()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(waits.timers.front().deadline - now);
        timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
      }
      descriptors.clear();
      watched.clear();
      if (waits.pipe) descriptors.push_back(waits.pipe->descriptor());
      for (const SupervisorWaits::SocketWait& wait : waits.sockets) {
        descriptors.push_back(wait.descriptor);
        watched.push_back(wait.mailbox);
      }
    }
    for (std::shared_ptr<Mailbox>& mailbox : due)
      wake_parked(core, *mailbox, MailboxWait::Sleeping);
    due.clear();

    // Actors stuck in a worker's slot.
    if (!waits.dormant.load()) {
      quiet_rounds = watch_slots(queues, last_runs) ? 0 : quiet_rounds + 1;
      if (quiet_rounds >= kQuietRounds && waits.pipe) {
        waits.dormant.store(true);
        // A slot filled since the look above found the supervisor awake and
        // rang nothing: look once more.
        if (watch_slots(queues, last_runs)) {
          waits.dormant.store(false);
          quiet_rounds = 0;
        }
      }
    }
    int round = waits.dormant.load() ? kDormantRoundMs : kRoundMs;
    timeout_ms = timeout_ms < 0 ? round : std::min(timeout_ms, round);

    wait_readable(descriptors, ready, timeout_ms);
    size_t first_socket = waits.pipe ? 1 : 0;
    if (waits.pipe && ready[0]) waits.pipe->drain();
    for (size_t i = first_socket; i < descriptors.size(); ++i) {
      if (!ready[i]) continue;
      std::shared_ptr<Mailbox>& mailbox = watched[i - first_socket];
      {
        std::lock_guard lock(waits.lock);
        auto entry = std::find_if(
            waits.sockets.begin(), waits.sockets.end(),
            [&](const SupervisorWaits::SocketWait& wait) { return wait.mailbox == mailbox; });
        if (entry != waits.sockets.end()) waits.sockets.erase(entry);
      }
      wake_parked(core, *mailbox, MailboxWait::Socket);
    }
  }
}

Result<uint64_t> spawn_actor(const std::shared_ptr<SchedulerCore>& shared_core,
                             std::string_view function, std::vector<MessagePayload> args) {
  SchedulerCore& core = *shared_core;
  auto entry = core.fn_addresses->find(function);
  if (entry == core.fn_addresses->end()) {
    report_unknown_function(function);
    return uint64_t{0};
  }
  // The first spawn starts the threads that run actors; without them the
  // actor could never run.
  ORX_TRY(start_scheduler_threads(shared_core));

  std::shared_ptr<Mailbox> mailbox;
  uint64_t pid = register_actor(core, mailbox);
  // Its machine is made by the worker that first runs it.
  auto start = std::make_unique<ActorStart>(
      ActorStart{static_cast<size_t>(entry->second), std::move(args), std::move(mailbox)});
  core.progress->fetch_add(1, std::memory_order_relaxed);
  make_runnable(core, ScheduledActor{nullptr, pid, std::move(start)});
  return pid;
}
