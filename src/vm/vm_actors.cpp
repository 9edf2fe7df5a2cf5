// The VM side of the actor instructions (Spawn, Send, Receive) and the
// function lookup of the proc calls: the arguments are checked and converted
// here, and the scheduler is reached through the VM's runtime.
#include <fmt/format.h>

#include "actor_runtime.h"
#include "vm.h"

namespace {

[[gnu::cold]] Error object_graph_error() {
  return fail(std::string(kObjectGraphMessage));
}

}  // namespace

void VM::attach_runtime(std::shared_ptr<ActorRuntime> runtime) {
  runtime_ = std::move(runtime);
  actor_ = runtime_ && runtime_->has_scheduler() ? runtime_.get() : nullptr;
}

Status VM::execute_spawn(const Instr& instr) {
  ActorRuntime* actor = actor_;
  if (!actor) return fail("spawn: no scheduler attached.");
  ORX_TRY_LET(name, string_constant(instr.a));
  std::optional<uint64_t> arity = actor->function_arity(name.view());
  if (!arity) return fail(fmt::format("spawn: function '{}' is not registered", name.view()));
  if (*arity != instr.b)
    return fail(fmt::format("spawn: '{}' expects {} args, got {}", name.view(), *arity, instr.b));

  ORX_TRY_LET(popped, pop_args(instr.b));
  std::vector<MessagePayload> args;
  args.reserve(popped.size());
  for (const Value& v : popped) {
    std::optional<MessagePayload> payload = payload_from_value(v);
    if (!payload) return object_graph_error();
    args.push_back(std::move(*payload));
  }

  ORX_TRY_LET(pid, actor->spawn(name.view(), std::move(args)));
  push(Value::number(static_cast<double>(pid)));
  return ok_status();
}

Status VM::execute_send() {
  ActorRuntime* actor = actor_;
  if (!actor) return fail("send: no scheduler attached");
  ORX_TRY_LET(message, pop());
  ORX_TRY_LET(target, pop());
  if (!target.is_number())
    return fail(fmt::format("send: target must be a PID (Float), got {}", debug_value(target)));
  std::optional<MessagePayload> payload = payload_from_value(message);
  if (!payload) return object_graph_error();

  actor->send(float_to_index(target.as_number()), std::move(*payload));
  push(Value::vacuum());
  return ok_status();
}

Result<RunOutcome> VM::execute_receive() {
  ActorRuntime* actor = actor_;
  if (!actor) return fail("receive: no scheduler attached");
  MessagePayload message;
  ORX_TRY_LET(received, actor->receive(message));
  // Empty: the caller parks the actor until a message comes.
  if (!received) return RunOutcome::Yielded;
  push(payload_to_value(message));
  return RunOutcome::Finished;  // not Yielded: the run goes on
}

Result<size_t> VM::resolve_fn_ip(std::string_view name) const {
  ActorRuntime* actor = actor_;
  if (!actor)
    return fail(
        fmt::format("proc: cannot resolve '{}' \u2014 no scheduler attached. "
                    "proc.thread/parallel_map/parallel_for require running via the scheduler.",
                    name));
  std::optional<uint64_t> entry = actor->function_entry(name);
  if (!entry) return fail(fmt::format("proc: unknown function '{}'", name));
  return static_cast<size_t>(*entry);
}
