#include "scheduler.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "line_table.h"
#include "output.h"
#include "platform.h"
#include "proc.h"
#include "threads.h"

namespace {

constexpr size_t kActorStackReserve = 16;
// The function name of the supervisor's stop request: a zero byte, then
// "shutdown" (no program function can have that name).
constexpr std::string_view kShutdownFunction{"\0shutdown", 9};

// Scheduler messages go to standard error after whatever the program has
// printed so far.
[[gnu::cold]] void write_error_line(const std::string& line) {
  (void)flush_output();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Both reports mark the run as failed: its exit status must tell. With a
// line table (launch with diagnostics), the line is followed by the place of
// the failure and the active calls.
[[gnu::cold]] void report_actor_error(SchedulerCore& core, uint64_t pid, const std::string& message,
                                      const VM* vm) {
  if (message == kJettisonMessage) return;  // an unhandled jettison ends the actor silently
  core.actor_failed.store(true);
  // Written without building a string: the actor may have ended for the want
  // of memory, which it still holds.
  (void)flush_output();
  std::fprintf(stderr,
               "[Orrinvex] actor %llu runtime error: ", static_cast<unsigned long long>(pid));
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  if (vm && vm->chunk && vm->chunk->line_table) {
    std::fputs(runtime_error_location(*vm).c_str(), stderr);
  }
  std::fflush(stderr);
}

[[gnu::cold]] void report_deadlock(SchedulerCore& core, uint64_t pid, uint32_t stall) {
  core.actor_failed.store(true);
  write_error_line(fmt::format(
      "[Orrinvex] actor {} deadlocked: receive blocked with no system progress for {} cycles. "
      "Terminating.\n",
      pid, stall));
}

// Gives an actor a PID and a mailbox registered for senders; the actor is
// live from here until end_actor.
uint64_t register_actor(SchedulerCore& core, std::shared_ptr<Mailbox>& mailbox) {
  mailbox = std::make_shared<Mailbox>();
  uint64_t pid = core.next_pid.fetch_add(1);
  {
    std::lock_guard lock(core.registry->mutex);
    core.registry->mailboxes.insert_or_assign(pid, mailbox);
  }
  std::lock_guard lock(core.waits.mutex);
  core.live_actors.fetch_add(1);
  return pid;
}

// Actors found deadlocked, taken out of their mailboxes.
struct Deadlocked {
  std::vector<uint64_t> pids;          // every one, in PID order (for the messages)
  std::vector<ScheduledActor> parked;  // the spawned ones, to be ended by the caller
};

// With core.waits.mutex held: when every live actor waits, takes them all
// out of their mailboxes. The main actor, asleep, is only told (it ends
// itself).
Deadlocked take_deadlocked(SchedulerCore& core) {
  Deadlocked found;
  ActorWaits& waits = core.waits;
  uint64_t live = core.live_actors.load();
  if (live == 0 || waits.waiting.size() != live) return found;
  // A record of a wait that a send has just ended (its sender is still
  // running) means there is no deadlock. Otherwise the state is final:
  // nothing can end a wait any more.
  for (auto& [pid, record] : waits.waiting) {
    std::lock_guard lock(record.mailbox->mutex);
    if (record.mailbox->wait == MailboxWait::None ||
        record.mailbox->wait_count != record.wait_count)
      return found;
    if (record.mutex) {
      // A mutex a proc thread holds may yet be let go (an actor holding one
      // waits itself, since every actor does).
      // Nor is a wait over whose lock is being handed on (to this actor or
      // to another, which then runs).
      std::lock_guard mutex_lock(record.mutex->mutex);
      if (!record.mutex->held_by_actor || record.mutex->handed_to != nullptr) return found;
    }
  }
  for (auto& [pid, record] : waits.waiting) {
    Mailbox& mailbox = *record.mailbox;
    std::lock_guard lock(mailbox.mutex);
    found.pids.push_back(pid);
    if (mailbox.wait == MailboxWait::Parked || mailbox.wait == MailboxWait::MutexParked) {
      found.parked.push_back(std::move(mailbox.parked));
      mailbox.parked = ScheduledActor{};
    } else {
      mailbox.deadlocked = true;
      mailbox.wake.notify_one();
    }
    mailbox.wait = MailboxWait::None;
  }
  waits.waiting.clear();
  return found;
}

void end_actor(SchedulerCore& core, ScheduledActor actor);

// Reports the deadlocked actors and ends the parked ones.
void end_deadlocked(SchedulerCore& core, Deadlocked found) {
  for (uint64_t pid : found.pids) report_deadlock(core, pid, kStallLimit);
  for (ScheduledActor& actor : found.parked) end_actor(core, std::move(actor));
}

// Ends an actor (its VM may be null: it has none yet): its mailbox leaves
// the registry and is closed (later sends to it are dropped), the live count
// falls and the system has made progress.
void end_actor(SchedulerCore& core, ScheduledActor actor) {
  uint64_t pid = actor.pid;
  std::shared_ptr<Mailbox> mailbox;
  {
    std::lock_guard lock(core.registry->mutex);
    auto it = core.registry->mailboxes.find(pid);
    if (it != core.registry->mailboxes.end()) {
      mailbox = std::move(it->second);
      core.registry->mailboxes.erase(it);
    }
  }
  // The program mutexes it still holds are let go, then its memory (first:
  // the actor may have ended for the want of it; nothing below allocates).
  if (actor.vm) {
    if (const std::shared_ptr<ProgramMutex>& queued = handle_of(*actor.vm).queued_mutex())
      leave_mutex_queue(*queued, actor.vm.get());
    release_mutexes(actor.vm.get(), false);
  }
  actor.vm.reset();
  if (mailbox) {
    std::lock_guard lock(mailbox->mutex);
    mailbox->closed = true;
    mailbox->messages.clear();  // unread, and never will be
  }
  Deadlocked found;
  {
    std::lock_guard lock(core.waits.mutex);
    core.waits.waiting.erase(pid);
    core.live_actors.fetch_sub(1);
    core.progress->fetch_add(1);
    if (core.live_actors.load() == 0) core.waits.all_ended.notify_all();
    // The ones left may all be waiting for this one.
    found = take_deadlocked(core);
  }
  end_deadlocked(core, std::move(found));
}

// Puts an actor on the run queue; one the queue no longer takes (the
// scheduler is shutting down) ends.
void enqueue(SchedulerCore& core, ScheduledActor actor) {
  SendResult<ScheduledActor> requeued = core.run_tx.send(std::move(actor));
  if (!requeued.ok()) end_actor(core, std::move(requeued.rejected()));
}

// Whether what an actor is about to wait for has already come: a message in
// its mailbox, or (waiting for `mutex`) the unlock that handed it the lock,
// which is taken here. Called with the mailbox locked.
bool wait_already_over(Mailbox& mailbox, bool for_mutex) {
  if (!for_mutex) return !mailbox.messages.empty();
  if (!mailbox.mutex_ready) return false;
  mailbox.mutex_ready = false;
  return true;
}

// Parks a spawned actor whose Receive found its mailbox empty, or (with
// `mutex`) that is queued for a program mutex, until a send or the unlock
// that hands it the lock wakes it; unless that already happened (then it
// goes back on the run queue).
void park(SchedulerCore& core, ScheduledActor actor, std::shared_ptr<ProgramMutex> mutex) {
  std::shared_ptr<Mailbox> mailbox = handle_of(*actor.vm).mailbox;
  uint64_t pid = actor.pid;
  Deadlocked found;
  {
    std::lock_guard waits_lock(core.waits.mutex);
    uint64_t count = 0;
    {
      std::lock_guard lock(mailbox->mutex);
      if (!wait_already_over(*mailbox, mutex != nullptr)) {
        mailbox->parked = std::move(actor);
        mailbox->wait = mutex ? MailboxWait::MutexParked : MailboxWait::Parked;
        count = ++mailbox->wait_count;
      }
    }
    if (!actor.vm) {
      core.waits.waiting.insert_or_assign(pid, WaitRecord{mailbox, count, std::move(mutex)});
      found = take_deadlocked(core);
    }
  }
  if (actor.vm) {
    enqueue(core, std::move(actor));
    return;
  }
  end_deadlocked(core, std::move(found));
}

// The main actor waits on its mailbox until a message comes, or (with
// `mutex`) until the program mutex is handed to it (false), or until it is
// declared deadlocked (true).
bool main_wait(SchedulerCore& core, Mailbox& mailbox, const std::shared_ptr<Mailbox>& shared,
               uint64_t pid, std::shared_ptr<ProgramMutex> mutex) {
  const MailboxWait kind = mutex ? MailboxWait::MainMutex : MailboxWait::Main;
  Deadlocked found;
  {
    std::lock_guard waits_lock(core.waits.mutex);
    uint64_t count = 0;
    {
      std::lock_guard lock(mailbox.mutex);
      if (wait_already_over(mailbox, mutex != nullptr)) return false;
      mailbox.wait = kind;
      count = ++mailbox.wait_count;
    }
    core.waits.waiting.insert_or_assign(pid, WaitRecord{shared, count, std::move(mutex)});
    found = take_deadlocked(core);
  }
  end_deadlocked(core, std::move(found));
  std::unique_lock lock(mailbox.mutex);
  mailbox.wake.wait(lock, [&] { return mailbox.wait != kind; });
  return mailbox.deadlocked;
}

std::shared_ptr<SchedulerHandle> make_handle(const std::shared_ptr<SchedulerCore>& core,
                                             std::shared_ptr<Mailbox> mailbox, uint64_t pid) {
  auto handle = std::make_shared<SchedulerHandle>();
  handle->spawn_tx = core->spawn_tx;
  handle->mailbox = std::move(mailbox);
  handle->registry = core->registry;
  handle->fn_addresses = core->fn_addresses;
  handle->fn_arities = core->fn_arities;
  handle->progress = core->progress;
  handle->pid = pid;
  handle->core = core;
  return handle;
}

// Gives a new VM the classes of the class prelude and a copy of its heap
// (the snapshot stays with the scheduler).
void install_snapshot(SchedulerCore& core, VM& vm) {
  std::lock_guard lock(core.class_snapshot_mutex);
  if (!core.class_snapshot) return;
  const ClassSnapshot& snapshot = *core.class_snapshot;
  // A program without classes: nothing to copy.
  if (snapshot.classes.empty() && snapshot.class_fields.empty() && snapshot.heap.empty()) return;
  ClassSnapshot copy = copy_class_snapshot(snapshot, SnapshotHeap::Whole);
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
      std::fputs("[Orrinvex] fatal: out of memory\n", stderr);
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

// Sends every thread its stop signal and joins it; none starts after this.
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
  for (size_t i = 0; i < workers.size(); ++i)
    (void)core.run_tx.send(ScheduledActor{nullptr, kStopPid});
  if (supervisor) {
    auto [reply_tx, reply_rx] = make_bounded_channel<uint64_t>(1);
    (void)core.spawn_tx.send(SpawnRequest{std::move(reply_tx), std::string(kShutdownFunction), {}});
  }
  for (std::thread& worker : workers)
    if (worker.joinable()) worker.join();
  if (supervisor && supervisor->joinable()) supervisor->join();
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles

std::optional<uint64_t> SchedulerHandle::function_arity(std::string_view name) const {
  auto found = fn_arities->find(name);
  if (found == fn_arities->end()) return std::nullopt;
  return found->second;
}

std::optional<uint64_t> SchedulerHandle::function_entry(std::string_view name) const {
  auto found = fn_addresses->find(name);
  if (found == fn_addresses->end()) return std::nullopt;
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
  std::shared_ptr<Mailbox> found;
  {
    std::lock_guard lock(registry->mutex);
    auto entry = registry->mailboxes.find(target);
    // A PID that has ended or never existed drops the message.
    if (entry != registry->mailboxes.end()) found = entry->second;
  }
  if (found) {
    Delivery delivery = deliver(*found, std::move(message));
    if (core) finish_wake(*core, target, std::move(delivery));
  }
  progress->fetch_add(1);
}

Result<bool> SchedulerHandle::receive(MessagePayload& message) {
  if (!mailbox) return fail("receive: mailbox channel closed");
  return take_message(*mailbox, message);
}

Result<CallWait> SchedulerHandle::mutex_lock(ProcHandle mutex, MutexHolder holder) {
  if (!mailbox) return ProcRuntime::mutex_lock(mutex, holder);
  ORX_TRY_LET(taken,
              core ? mutex_lock_actor(mutex, holder, MutexClaim{mailbox, core, pid}, queued_mutex_)
                   : mutex_try_lock(mutex, holder));
  return taken ? CallWait::None : CallWait::MustWait;
}

// ---------------------------------------------------------------------------
// Mailboxes

Delivery deliver(Mailbox& mailbox, MessagePayload message) {
  Delivery delivery;
  std::lock_guard lock(mailbox.mutex);
  if (mailbox.closed) return delivery;
  mailbox.messages.push_back(std::move(message));
  delivery.wait_count = mailbox.wait_count;
  if (mailbox.wait == MailboxWait::Parked) {
    delivery.parked = std::move(mailbox.parked);
    mailbox.parked = ScheduledActor{};
    mailbox.wait = MailboxWait::None;
  } else if (mailbox.wait == MailboxWait::Main) {
    delivery.woke_main = true;
    mailbox.wait = MailboxWait::None;
    mailbox.wake.notify_one();
  }
  // An actor waiting for a mutex finds the message once it has the lock.
  return delivery;
}

bool take_message(Mailbox& mailbox, MessagePayload& message) {
  std::lock_guard lock(mailbox.mutex);
  if (mailbox.messages.empty()) return false;
  message = mailbox.messages.pop_front();
  return true;
}

void finish_wake(SchedulerCore& core, uint64_t pid, Delivery delivery) {
  if (!delivery.parked && !delivery.woke_main) return;
  {
    std::lock_guard lock(core.waits.mutex);
    auto record = core.waits.waiting.find(pid);
    if (record != core.waits.waiting.end() && record->second.wait_count == delivery.wait_count)
      core.waits.waiting.erase(record);
  }
  if (delivery.parked) enqueue(core, std::move(*delivery.parked));
}

void wake_mutex_waiter(SchedulerCore& core, uint64_t pid, const std::shared_ptr<Mailbox>& spot) {
  Delivery delivery;
  {
    std::lock_guard lock(spot->mutex);
    delivery.wait_count = spot->wait_count;
    if (spot->wait == MailboxWait::MutexParked) {
      delivery.parked = std::move(spot->parked);
      spot->parked = ScheduledActor{};
      spot->wait = MailboxWait::None;
    } else if (spot->wait == MailboxWait::MainMutex) {
      delivery.woke_main = true;
      spot->wait = MailboxWait::None;
      spot->wake.notify_one();
    } else if (!spot->closed) {
      // Not parked yet (or ended as deadlocked meanwhile, which the closed
      // mailbox tells): it will find the lock its own when it tries to park.
      spot->mutex_ready = true;
    }
  }
  finish_wake(core, pid, std::move(delivery));
}

// ---------------------------------------------------------------------------
// Scheduler

Scheduler::Scheduler(Chunk chunk, FnTable fn_addresses, FnTable fn_arities)
    : core(std::make_shared<SchedulerCore>()) {
  std::set_terminate(flush_and_abort);
  auto [run_tx, run_rx] = make_channel<ScheduledActor>();
  auto [spawn_tx, spawn_rx] = make_channel<SpawnRequest>();
  core->run_tx = std::move(run_tx);
  core->spawn_tx = std::move(spawn_tx);
  core->run_rx = std::move(run_rx);
  core->spawn_rx = std::move(spawn_rx);
  core->registry = std::make_shared<MailboxRegistry>();
  core->chunk = share_chunk(std::move(chunk), &fn_addresses);
  core->fn_addresses = std::make_shared<const FnTable>(std::move(fn_addresses));
  core->fn_arities = std::make_shared<const FnTable>(std::move(fn_arities));
  core->progress = std::make_shared<std::atomic<uint64_t>>(0);
}

bool start_scheduler_threads(const std::shared_ptr<SchedulerCore>& shared_core) {
  SchedulerThreads& threads = shared_core->threads;
  if (threads.started.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(threads.mutex);
  if (threads.started.load(std::memory_order_relaxed)) return true;
  if (threads.stopping || threads.start_error) return false;
  unsigned count = hardware_thread_count();
  threads.workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::optional<std::thread> worker = start_thread(fmt::format("Orrinvex-worker-{}", i),
                                                     [core = shared_core] { worker_loop(core); });
    if (!worker) {
      // The run fails with this once its actors have ended; the workers
      // that did start stay until then, idle.
      threads.start_error = "failed to spawn worker thread";
      return false;
    }
    threads.workers.push_back(std::move(*worker));
  }
  threads.supervisor =
      start_thread("Orrinvex-supervisor", [core = shared_core] { supervisor_loop(core); });
  // Without a supervisor no spawn request would ever be answered: with the
  // spawn channel's only receiver gone, Spawn fails at once instead.
  if (!threads.supervisor) shared_core->spawn_rx.close();
  threads.started.store(true, std::memory_order_release);
  return true;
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
  std::shared_ptr<SchedulerHandle> handle = make_handle(scheduler.core, mailbox, pid);

  // The class prelude registers every class before any actor runs; new
  // actors start from a copy of its classes and heap.
  {
    VM prelude(core.chunk);
    Status registered = prelude.run_class_prelude();
    if (!registered.ok()) {
      handle.reset();
      end_actor(core, ScheduledActor{nullptr, pid});
      return registered.take_error();
    }
    ClassSnapshot snapshot = prelude.snapshot_class_data();
    std::lock_guard lock(core.class_snapshot_mutex);
    core.class_snapshot = std::move(snapshot);
  }

  std::unique_ptr<VM> owned;
  VM* vm = session;
  if (session) {
    // Classes the session's code defines (all of them, as for a program,
    // before any of it runs); its heap is its own.
    std::lock_guard lock(core.class_snapshot_mutex);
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
    // A message, or the mutex it is queued for: it sleeps until either is
    // there, or until it is declared deadlocked (already reported).
    std::shared_ptr<ProgramMutex> mutex =
        *outcome == RunOutcome::AwaitingMutex ? handle->queued_mutex() : nullptr;
    if (main_wait(core, *mailbox, mailbox, pid, std::move(mutex))) break;
  }
  if (session) {
    // As end_actor lets go of an ended actor's program mutexes.
    if (handle->queued_mutex()) leave_mutex_queue(*handle->queued_mutex(), session);
    release_mutexes(session, false);
    session->attach_runtime(nullptr);
    session->stack.clear();
    session->handlers.clear();
    if (!session->frames.empty()) session->slots.truncate(session->frames[0].base);
    session->frames.clear();
  }
  end_actor(core, ScheduledActor{std::move(owned), pid});
  mailbox.reset();

  {
    std::unique_lock lock(core.waits.mutex);
    core.waits.all_ended.wait(lock, [&] { return core.live_actors.load() == 0; });
  }
  stop_threads(core);
  if (core.threads.start_error) return fail(*core.threads.start_error);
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

}  // namespace

Result<RunEnd> run_to_completion(Scheduler scheduler) {
  return run_main_actor(scheduler, nullptr, 0);
}

Result<RunEnd> run_session_input(Scheduler scheduler, VM& session, size_t entry) {
  return run_main_actor(scheduler, &session, entry);
}

void worker_loop(const std::shared_ptr<SchedulerCore>& shared_core) {
  SchedulerCore& core = *shared_core;
  for (;;) {
    Received<ScheduledActor> next = core.run_rx.recv();
    if (!next) return;
    ScheduledActor actor = std::move(*next);
    if (actor.pid == kStopPid) return;

    Result<RunOutcome> outcome = actor.vm->run_to_yield();
    if (!outcome.ok()) {
      report_actor_error(core, actor.pid, outcome.error(), actor.vm.get());
      end_actor(core, std::move(actor));
      continue;
    }
    switch (*outcome) {
      case RunOutcome::Finished:
        end_actor(core, std::move(actor));
        break;
      case RunOutcome::Yielded:
        park(core, std::move(actor), nullptr);
        break;
      case RunOutcome::AwaitingMutex: {
        // Parked until an unlock hands it the mutex.
        std::shared_ptr<ProgramMutex> mutex = handle_of(*actor.vm).queued_mutex();
        park(core, std::move(actor), std::move(mutex));
        break;
      }
    }
  }
}

void supervisor_loop(const std::shared_ptr<SchedulerCore>& shared_core) {
  SchedulerCore& core = *shared_core;
  for (;;) {
    Received<SpawnRequest> next = core.spawn_rx.recv();
    if (!next) return;
    SpawnRequest request = std::move(*next);
    if (request.function == kShutdownFunction) return;

    uint64_t pid = spawn_actor(shared_core, request.function, std::move(request.args));
    (void)request.reply.send(pid);
  }
}

uint64_t spawn_actor(const std::shared_ptr<SchedulerCore>& shared_core, std::string_view function,
                     std::vector<MessagePayload> args) {
  SchedulerCore& core = *shared_core;
  auto entry = core.fn_addresses->find(function);
  if (entry == core.fn_addresses->end()) {
    write_error_line(fmt::format("[Orrinvex] spawn: unknown function '{}'\n", function));
    return 0;
  }
  // The first spawn starts the threads that run actors; without them the
  // actor could never run.
  if (!start_scheduler_threads(shared_core)) return 0;

  std::shared_ptr<Mailbox> mailbox;
  uint64_t pid = register_actor(core, mailbox);
  std::unique_ptr<VM> vm;
  try {
    vm = new_actor_vm(core, make_handle(shared_core, std::move(mailbox), pid));
    std::vector<Value> values;
    values.reserve(args.size());
    for (const MessagePayload& arg : args) values.push_back(payload_to_value(arg));
    vm->prepare_for_spawn(entry->second, std::move(values));
  } catch (const std::bad_alloc&) {
    // No room for the new actor: the spawner gets PID 0, as for a spawn
    // that made no actor.
    vm.reset();
    report_actor_error(core, pid, std::string(kOutOfMemory), nullptr);
    end_actor(core, ScheduledActor{nullptr, pid});
    return 0;
  }
  core.progress->fetch_add(1);
  // Should nobody run it, it ends so that the program can still finish.
  enqueue(core, ScheduledActor{std::move(vm), pid});
  return pid;
}
