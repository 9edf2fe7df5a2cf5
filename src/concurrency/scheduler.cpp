#include "scheduler.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#if defined(__APPLE__) || defined(__linux__)
#include <pthread.h>
#endif

#include "platform.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kActorStackReserve = 16;
// The function name of the supervisor's stop request: a zero byte, then
// "shutdown" (no program function can have that name).
constexpr std::string_view kShutdownFunction{"\0shutdown", 9};

// Scheduler messages go to standard error after whatever the program has
// printed so far.
[[gnu::cold]] void write_error_line(const std::string& line) {
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

[[gnu::cold]] void report_actor_error(uint64_t pid, const std::string& message) {
  if (message == kJettisonMessage) return;  // an unhandled jettison ends the actor silently
  write_error_line(fmt::format("[Orrinvex] actor {} runtime error: {}\n", pid, message));
}

[[gnu::cold]] void report_deadlock(uint64_t pid, uint32_t stall) {
  write_error_line(fmt::format(
      "[Orrinvex] actor {} deadlocked: receive blocked with no system progress for {} cycles. "
      "Terminating.\n",
      pid, stall));
}

// Counts one yield of an actor that found its mailbox empty; true when it
// has now waited kStallLimit times in a row without any system progress.
// A yield while another actor is still running, or while a message waits
// in some mailbox, is not counted. The progress counter is read first, so
// whatever happens after that resets the count on the next yield at the latest.
bool stalled_out(const SchedulerCore& core, uint64_t& last_progress, uint32_t& stall) {
  uint64_t progress_now = core.progress->load();
  if (progress_now != last_progress) {
    last_progress = progress_now;
    stall = 0;
    return false;
  }
  if (core.waits->waiting_actors.load() < core.live_actors.load()) return false;
  if (core.waits->pending_messages.load() != 0) return false;
  if (stall != UINT32_MAX) ++stall;
  return stall >= kStallLimit;
}

// Gives an actor a PID and a mailbox registered for senders; the actor is
// live from here until end_actor.
uint64_t register_actor(SchedulerCore& core, Receiver<MessagePayload>& mailbox) {
  auto [tx, rx] = make_channel<MessagePayload>();
  uint64_t pid = core.next_pid.fetch_add(1);
  {
    std::lock_guard lock(core.registry->mutex);
    core.registry->mailboxes.insert_or_assign(pid, std::move(tx));
  }
  core.live_actors.fetch_add(1);
  mailbox = std::move(rx);
  return pid;
}

// Ends an actor: its mailbox leaves the registry (later sends to it are
// dropped), the live count falls and the system has made progress.
void end_actor(SchedulerCore& core, uint64_t pid, std::unique_ptr<VM> vm) {
  Sender<MessagePayload> mailbox;
  {
    std::lock_guard lock(core.registry->mutex);
    auto it = core.registry->mailboxes.find(pid);
    if (it != core.registry->mailboxes.end()) {
      mailbox = std::move(it->second);
      core.registry->mailboxes.erase(it);
    }
  }
  mailbox.close();
  // No longer waiting, and its unread messages never will be read (both
  // before it stops being live, so that the others never see more waiting
  // actors than live ones).
  if (vm && vm->scheduler) {
    SchedulerHandle& handle = *vm->scheduler;
    if (handle.waiting) {
      handle.waiting = false;
      core.waits->waiting_actors.fetch_sub(1);
    }
    if (size_t unread = handle.mailbox.size()) core.waits->pending_messages.fetch_sub(unread);
  }
  vm.reset();
  core.live_actors.fetch_sub(1);
  core.progress->fetch_add(1);
}

std::shared_ptr<SchedulerHandle> make_handle(const SchedulerCore& core,
                                             Receiver<MessagePayload> mailbox, uint64_t pid) {
  auto handle = std::make_shared<SchedulerHandle>();
  handle->spawn_tx = core.spawn_tx;
  handle->mailbox = std::move(mailbox);
  handle->registry = core.registry;
  handle->fn_addresses = core.fn_addresses;
  handle->fn_arities = core.fn_arities;
  handle->progress = core.progress;
  handle->pid = pid;
  handle->waits = core.waits;
  return handle;
}

// Class fields with strings of their own (the snapshot stays with the scheduler).
std::unordered_map<std::string, std::vector<Str>> fresh_class_fields(
    const std::unordered_map<std::string, std::vector<Str>>& fields) {
  std::unordered_map<std::string, std::vector<Str>> copy;
  copy.reserve(fields.size());
  for (const auto& [name, list] : fields) {
    std::vector<Str> names;
    names.reserve(list.size());
    for (const Str& field : list) names.emplace_back(field.view());
    copy.emplace(name, std::move(names));
  }
  return copy;
}

// Gives a new VM the classes of the class prelude and a copy of its heap.
void install_snapshot(SchedulerCore& core, VM& vm) {
  std::lock_guard lock(core.class_snapshot_mutex);
  if (!core.class_snapshot) return;
  const ClassSnapshot& snapshot = *core.class_snapshot;
  vm.install_class_data(snapshot.classes, fresh_class_fields(snapshot.class_fields));
  vm.install_heap(deep_copy(snapshot.heap));
}

std::unique_ptr<VM> new_actor_vm(SchedulerCore& core, std::shared_ptr<SchedulerHandle> handle) {
  auto vm = std::make_unique<VM>(core.chunk);
  // Spawned actors start with small stacks that grow on demand: most actors
  // are small, and thousands of them may be live at once.
  ValueVec().swap(vm->stack);
  ValueVec().swap(vm->slots);
  vm->stack.reserve(kActorStackReserve);
  vm->slots.reserve(kActorStackReserve);
  vm->scheduler = std::move(handle);
  install_snapshot(core, *vm);
  return vm;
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

// Sends every thread its stop signal and joins it.
void stop_threads(Scheduler& scheduler) {
  SchedulerCore& core = *scheduler.core;
  for (size_t i = 0; i < scheduler.workers.size(); ++i)
    (void)core.run_tx.send(ScheduledActor{nullptr, kStopPid, 0, 0});
  if (scheduler.supervisor) {
    auto [reply_tx, reply_rx] = make_bounded_channel<uint64_t>(1);
    (void)core.spawn_tx.send(SpawnRequest{std::move(reply_tx), std::string(kShutdownFunction), {}});
  }
  for (std::thread& worker : scheduler.workers)
    if (worker.joinable()) worker.join();
  scheduler.workers.clear();
  if (scheduler.supervisor) {
    if (scheduler.supervisor->joinable()) scheduler.supervisor->join();
    scheduler.supervisor.reset();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Payloads

std::optional<MessagePayload> payload_from_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float:
      return MessagePayload(std::in_place_index<0>, v.as_number());
    case ValueKind::String:
      return MessagePayload(std::in_place_index<1>, v.as_string());
    case ValueKind::Boolean:
      return MessagePayload(std::in_place_index<2>, v.as_boolean());
    case ValueKind::Vacuum:
      return MessagePayload(std::in_place_index<3>);
    case ValueKind::Object:
      break;
  }
  return std::nullopt;
}

Value payload_to_value(MessagePayload payload) {
  switch (payload.index()) {
    case 0:
      return Value::number(std::get<0>(payload));
    case 1:
      return Value::string(std::string_view(std::get<1>(payload)));
    case 2:
      return Value::boolean(std::get<2>(payload));
    default:
      return Value::vacuum();
  }
}

std::shared_ptr<SchedulerHandle> helper_handle(const SchedulerHandle& actor) {
  auto handle = std::make_shared<SchedulerHandle>();
  handle->spawn_tx = actor.spawn_tx;
  handle->registry = actor.registry;
  handle->fn_addresses = actor.fn_addresses;
  handle->fn_arities = actor.fn_arities;
  handle->progress = actor.progress;
  handle->pid = actor.pid;
  return handle;
}

// ---------------------------------------------------------------------------
// Scheduler

Scheduler::Scheduler(Chunk chunk, FnTable fn_addresses, FnTable fn_arities)
    : core(std::make_shared<SchedulerCore>()) {
  auto [run_tx, run_rx] = make_channel<ScheduledActor>();
  auto [spawn_tx, spawn_rx] = make_channel<SpawnRequest>();
  core->run_tx = std::move(run_tx);
  core->spawn_tx = std::move(spawn_tx);
  core->run_rx = std::move(run_rx);
  core->spawn_rx = std::move(spawn_rx);
  core->registry = std::make_shared<MailboxRegistry>();
  core->chunk = share_chunk(std::move(chunk));
  core->fn_addresses = std::make_shared<const FnTable>(std::move(fn_addresses));
  core->fn_arities = std::make_shared<const FnTable>(std::move(fn_arities));
  core->progress = std::make_shared<std::atomic<uint64_t>>(0);
  core->waits = std::make_shared<WaitCounts>();

  unsigned count = hardware_thread_count();
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::optional<std::thread> worker =
        start_thread(fmt::format("Orrinvex-worker-{}", i), [core = core] { worker_loop(core); });
    if (!worker) {
      start_error = "failed to spawn worker thread";
      return;
    }
    workers.push_back(std::move(*worker));
  }
  supervisor = start_thread("Orrinvex-supervisor", [core = core] { supervisor_loop(core); });
  // Without a supervisor no spawn request would ever be answered: with the
  // spawn channel's only receiver gone, Spawn fails at once instead.
  if (!supervisor) core->spawn_rx.close();
}

Scheduler::~Scheduler() {
  if (core) stop_threads(*this);
}

Status run_to_completion(Scheduler scheduler) {
  SchedulerCore& core = *scheduler.core;
  if (scheduler.start_error) return fail(*scheduler.start_error);

  Receiver<MessagePayload> mailbox;
  uint64_t pid = register_actor(core, mailbox);
  std::shared_ptr<SchedulerHandle> handle = make_handle(core, std::move(mailbox), pid);

  // The class prelude registers every class before any actor runs; new
  // actors start from a copy of its classes and heap.
  {
    VM prelude(core.chunk);
    Status registered = prelude.run_class_prelude();
    if (!registered.ok()) return registered;
    ClassSnapshot snapshot = prelude.snapshot_class_data();
    std::lock_guard lock(core.class_snapshot_mutex);
    core.class_snapshot = std::move(snapshot);
  }

  std::unique_ptr<VM> vm = new_actor_vm(core, handle);
  uint64_t last_progress = core.progress->load();
  uint32_t stall = 0;

  for (;;) {
    Result<RunOutcome> outcome = vm->run_to_yield();
    if (!outcome.ok()) {
      report_actor_error(pid, outcome.error());
      break;
    }
    if (*outcome == RunOutcome::Finished) break;
    if (stalled_out(core, last_progress, stall)) {
      report_deadlock(pid, stall);
      break;
    }
    // Poll again after a millisecond, or as soon as a message arrives.
    handle->mailbox.wait_ready(1ms);
  }
  handle.reset();
  end_actor(core, pid, std::move(vm));

  while (core.live_actors.load() != 0) std::this_thread::sleep_for(5ms);
  stop_threads(scheduler);
  // Output the system refused (a full disk, say) is lost: that is a failure
  // of the run, not a success.
  int flush_error = std::fflush(stdout) != 0 ? errno : 0;
  if (flush_error != 0)
    return fail("could not write standard output: " + os_error_text(flush_error));
  if (std::ferror(stdout)) return fail("could not write standard output");
  return ok_status();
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
      report_actor_error(actor.pid, outcome.error());
      end_actor(core, actor.pid, std::move(actor.vm));
      continue;
    }
    if (*outcome == RunOutcome::Finished) {
      end_actor(core, actor.pid, std::move(actor.vm));
      continue;
    }
    if (stalled_out(core, actor.last_progress, actor.stall)) {
      report_deadlock(actor.pid, actor.stall);
      end_actor(core, actor.pid, std::move(actor.vm));
      continue;
    }
    std::this_thread::yield();
    SendResult<ScheduledActor> requeued = core.run_tx.send(std::move(actor));
    if (!requeued.ok()) {
      ScheduledActor& lost = requeued.rejected();
      end_actor(core, lost.pid, std::move(lost.vm));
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

    auto entry = core.fn_addresses->find(request.function);
    if (entry == core.fn_addresses->end()) {
      write_error_line(fmt::format("[Orrinvex] spawn: unknown function '{}'\n", request.function));
      (void)request.reply.send(0);
      continue;
    }

    Receiver<MessagePayload> mailbox;
    uint64_t pid = register_actor(core, mailbox);
    std::unique_ptr<VM> vm = new_actor_vm(core, make_handle(core, std::move(mailbox), pid));
    std::vector<Value> args;
    args.reserve(request.args.size());
    for (MessagePayload& arg : request.args) args.push_back(payload_to_value(std::move(arg)));
    vm->prepare_for_spawn(entry->second, std::move(args));

    (void)request.reply.send(pid);
    uint64_t before = core.progress->fetch_add(1);
    SendResult<ScheduledActor> queued =
        core.run_tx.send(ScheduledActor{std::move(vm), pid, before, 0});
    if (!queued.ok()) {
      // Nobody will run it: end it so that the program can still finish.
      ScheduledActor& lost = queued.rejected();
      end_actor(core, lost.pid, std::move(lost.vm));
    }
  }
}

// ---------------------------------------------------------------------------
// Thread helpers

void set_current_thread_name(std::string_view name) {
#if defined(__APPLE__)
  std::string text(name.substr(0, 63));
  pthread_setname_np(text.c_str());
#elif defined(__linux__)
  std::string text(name.substr(0, 15));
  pthread_setname_np(pthread_self(), text.c_str());
#else
  (void)name;
#endif
}

unsigned hardware_thread_count() {
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 4 : count;
}
