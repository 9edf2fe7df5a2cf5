// The VM side of the actor instructions (Spawn, Send, Receive) and the
// function lookup of the proc calls: everything that goes through the
// VM's SchedulerHandle.
#include <fmt/format.h>

#include "scheduler.h"
#include "vm.h"

namespace {

[[gnu::cold]] Error object_graph_error() {
  return fail(std::string(kObjectGraphMessage));
}

}  // namespace

// Checks the function name and argument count before anything is popped, so those failures leave
// the stack as it was. The arguments then become payloads that own their bytes, and the actor is
// made either on this thread through the core or by whoever serves the spawn channel.
Status VM::execute_spawn(const Instr& instr) {
  if (!scheduler) return fail("spawn: no scheduler attached.");
  Result<Str> name = string_constant(instr.a);
  if (!name.ok()) return name.take_error();
  auto arity = scheduler->fn_arities->find(name->view());
  if (arity == scheduler->fn_arities->end())
    return fail(fmt::format("spawn: function '{}' is not registered", name->view()));
  // The operand must equal the registered arity exactly: with an arity of 2, an operand of 3 fails
  // here and no actor is made.
  if (arity->second != instr.b)
    return fail(
        fmt::format("spawn: '{}' expects {} args, got {}", name->view(), arity->second, instr.b));

  Result<std::vector<Value>> popped = pop_args(instr.b);
  if (!popped.ok()) return popped.take_error();
  std::vector<MessagePayload> args;
  args.reserve(popped->size());
  for (const Value& v : *popped) {
    // One Object among the arguments fails the whole spawn, because payloads hold scalars and the
    // new actor has its own heap.
    std::optional<MessagePayload> payload = payload_from_value(v);
    if (!payload) return object_graph_error();
    args.push_back(std::move(*payload));
  }

  if (scheduler->core) {
    uint64_t pid = spawn_actor(scheduler->core, name->view(), std::move(args));
    // A PID of 0 is pushed like any other: here the program learns from the number, not from an
    // error, that no actor was made.
    push(Value::number(static_cast<double>(pid)));
    return ok_status();
  }
  // There is one reply per request, so a capacity of one is enough for it to be stored before this
  // thread starts to receive.
  auto [reply_tx, reply_rx] = make_bounded_channel<uint64_t>(1);
  SendResult<SpawnRequest> sent =
      scheduler->spawn_tx.send(SpawnRequest{std::move(reply_tx), name->str(), std::move(args)});
  if (!sent.ok()) return fail(fmt::format("spawn: scheduler queue closed: {}", kSendClosedText));
  // Waits for whoever serves the spawn channel to create the actor.
  Received<uint64_t> pid = reply_rx.recv();
  if (!pid.ok())
    return fail(fmt::format("spawn: scheduler dropped reply: {}", recv_error_text(pid.error())));
  push(Value::number(static_cast<double>(*pid)));
  return ok_status();
}

// The message is on top of the stack with the target PID below it, so the message is popped first.
Status VM::execute_send() {
  if (!scheduler) return fail("send: no scheduler attached");
  Result<Value> message = pop();
  if (!message.ok()) return message.take_error();
  Result<Value> target = pop();
  if (!target.ok()) return target.take_error();
  if (!target->is_number())
    return fail(fmt::format("send: target must be a PID (Float), got {}", debug_value(*target)));
  std::optional<MessagePayload> payload = payload_from_value(*message);
  if (!payload) return object_graph_error();

  uint64_t pid = float_to_index(target->as_number());
  std::shared_ptr<Mailbox> mailbox;
  {
    // The registry lock covers just the lookup. The copied shared_ptr keeps the mailbox alive if
    // its actor ends meanwhile, and deliver then works without holding up other lookups.
    MailboxRegistry& registry = *scheduler->registry;
    std::lock_guard lock(registry.mutex);
    auto found = registry.mailboxes.find(pid);
    // A PID that has ended or never existed drops the message.
    if (found != registry.mailboxes.end()) mailbox = found->second;
  }
  if (mailbox) {
    Delivery delivery = deliver(*mailbox, std::move(*payload));
    // The delivery may own the parked actor that deliver took out of the mailbox. It must be
    // passed on, or that actor would never reach the run queue again.
    if (scheduler->core) finish_wake(*scheduler->core, pid, std::move(delivery));
  }
  // Counts the send even when no mailbox was found and the message was dropped.
  scheduler->progress->fetch_add(1);
  push(Value::vacuum());
  return ok_status();
}

// On an empty mailbox nothing is popped or pushed, so the stack is still right for running the
// instruction again once a message has come.
Result<RunOutcome> VM::execute_receive() {
  if (!scheduler) return fail("receive: no scheduler attached");
  if (!scheduler->mailbox) return fail("receive: mailbox channel closed");
  std::optional<MessagePayload> message = take_message(*scheduler->mailbox);
  // Empty: the caller parks the actor until a message comes.
  if (!message) return RunOutcome::Yielded;
  push(payload_to_value(std::move(*message)));
  return RunOutcome::Finished;  // not Yielded: the run goes on
}

// Looks up the code address of a function by name. The proc calls use it through make_bundle, so
// an unknown name fails before any thread gets work.
Result<size_t> VM::resolve_fn_ip(std::string_view name) const {
  if (!scheduler)
    return fail(
        fmt::format("proc: cannot resolve '{}' \u2014 no scheduler attached. "
                    "proc.thread/parallel_map/parallel_for require running via the scheduler.",
                    name));
  auto entry = scheduler->fn_addresses->find(name);
  if (entry == scheduler->fn_addresses->end())
    return fail(fmt::format("proc: unknown function '{}'", name));
  return static_cast<size_t>(entry->second);
}
