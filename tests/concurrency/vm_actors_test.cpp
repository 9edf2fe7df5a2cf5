// The VM's actor instructions against a hand-made scheduler handle (no
// scheduler core): what Spawn, Send and Receive check and convert, and what
// they ask of the handle; and how a proc call that must wait stops the run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "builtins.h"
#include "scheduler.h"
#include "vm.h"

namespace {

// Builds a chunk instruction by instruction.
struct Asm {
  Chunk chunk;

  size_t here() const { return chunk.code.size(); }
  Asm& op(OpCode code, uint64_t a = 0, uint64_t b = 0) {
    chunk.emit(make_instr(code, a, b));
    return *this;
  }
  size_t k(Value v) { return chunk.constants.append(std::move(v)); }
  Asm& num(double x) { return op(OpCode::Constant, k(Value::number(x))); }
  Asm& str(std::string_view s) { return op(OpCode::Constant, k(Value::string(s))); }
  Asm& boolean(bool b) { return op(OpCode::Constant, k(Value::boolean(b))); }
  Asm& syscall(SyscallKind kind) {
    chunk.emit(make_syscall(static_cast<uint8_t>(kind)));
    return *this;
  }
  void patch(size_t at, uint64_t target) { chunk.code[at].a = static_cast<uint32_t>(target); }
};

// Runs to the end; the error message, or "" on success.
std::string run(VM& vm) {
  Result<RunOutcome> outcome = vm.run_to_yield();
  if (!outcome.ok()) return outcome.error();
  EXPECT_EQ(*outcome, RunOutcome::Finished);
  return "";
}

std::string top_debug(const VM& vm) {
  if (vm.stack.empty()) return "<empty>";
  return debug_value(vm.stack.back());
}

// The oldest message of the mailbox, if any.
std::optional<MessagePayload> next_message(Mailbox& mailbox) {
  MessagePayload message;
  if (!take_message(mailbox, message)) return std::nullopt;
  return message;
}

struct ActorRig {
  std::shared_ptr<SchedulerHandle> handle = std::make_shared<SchedulerHandle>();
  std::shared_ptr<Mailbox> own_mailbox = std::make_shared<Mailbox>();
  Receiver<SpawnRequest> spawn_rx;

  // This actor is PID 1; `others` are further registered PIDs whose
  // mailboxes the returned receivers read.
  explicit ActorRig(FnTable arities = {}) {
    auto [spawn_tx, rx] = make_channel<SpawnRequest>();
    spawn_rx = std::move(rx);
    handle->spawn_tx = std::move(spawn_tx);
    handle->mailbox = own_mailbox;
    handle->registry = std::make_shared<MailboxRegistry>();
    handle->registry->insert(1, own_mailbox);
    handle->fn_addresses = std::make_shared<const FnTable>();
    handle->fn_arities = std::make_shared<const FnTable>(std::move(arities));
    handle->progress = std::make_shared<std::atomic<uint64_t>>(0);
    handle->pid = 1;
  }
  std::shared_ptr<Mailbox> add_actor(uint64_t pid) {
    auto mailbox = std::make_shared<Mailbox>();
    handle->registry->insert(pid, mailbox);
    return mailbox;
  }
};

TEST(VmActors, ReceiveYieldsOnAnEmptyMailboxAndRetriesTheSameInstruction) {
  ActorRig rig;
  Asm a;
  a.num(7).op(OpCode::Receive).op(OpCode::Receive).op(OpCode::Halt);
  VM vm(std::move(a.chunk));
  vm.attach_runtime(rig.handle);
  Result<RunOutcome> first = vm.run_to_yield();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, RunOutcome::Yielded);
  EXPECT_EQ(vm.ip, 1u);
  ASSERT_EQ(vm.stack.size(), 1u);  // the Constant ran once, Receive pushed nothing
  EXPECT_FALSE(deliver(*rig.own_mailbox, MessagePayload(std::string("hi"))).parked);
  Result<RunOutcome> second = vm.run_to_yield();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, RunOutcome::Yielded);  // the second Receive waits now
  EXPECT_EQ(vm.ip, 2u);
  EXPECT_EQ(top_debug(vm), "String(\"hi\")");
  EXPECT_FALSE(vm.stack.back().external());
  EXPECT_FALSE(deliver(*rig.own_mailbox, MessagePayload(VacuumPayload{})).parked);
  EXPECT_EQ(run(vm), "");
  ASSERT_EQ(vm.stack.size(), 3u);
  EXPECT_EQ(debug_value(vm.stack[0]), "Float(7.0)");
  EXPECT_EQ(top_debug(vm), "Vacuum");
}

TEST(VmActors, ReceiveWithoutAMailboxFails) {
  ActorRig rig;
  rig.handle->mailbox.reset();
  Asm a;
  a.op(OpCode::Receive);
  VM vm(std::move(a.chunk));
  vm.attach_runtime(rig.handle);
  EXPECT_EQ(run(vm), "receive: mailbox channel closed");
}

TEST(VmActors, SendDeliversDropsUnknownPidsAndCountsProgress) {
  ActorRig rig;
  std::shared_ptr<Mailbox> two = rig.add_actor(2);
  Asm a;
  a.num(2.9).num(5).op(OpCode::Send);      // PID 2.9 is 2
  a.num(99).str("lost").op(OpCode::Send);  // nobody has PID 99
  a.num(2).boolean(true).op(OpCode::Send);
  VM vm(std::move(a.chunk));
  vm.attach_runtime(rig.handle);
  EXPECT_EQ(run(vm), "");
  ASSERT_EQ(vm.stack.size(), 3u);
  for (const Value& v : vm.stack) EXPECT_EQ(debug_value(v), "Vacuum");
  EXPECT_EQ(rig.handle->progress->load(), 3u);
  std::optional<MessagePayload> got = next_message(*two);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, MessagePayload(5.0));
  got = next_message(*two);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, MessagePayload(true));
  EXPECT_FALSE(next_message(*two).has_value());
}

TEST(VmActors, SendAndSpawnMessages) {
  struct Case {
    std::function<void(Asm&)> code;
    std::string error;
  };
  const std::string graph(kObjectGraphMessage);
  std::vector<Case> cases = {
      {[](Asm& a) { a.str("1").num(5).op(OpCode::Send); },
       "send: target must be a PID (Float), got String(\"1\")"},
      {[](Asm& a) { a.num(1).num(0).op(OpCode::MakeList).op(OpCode::Send); }, graph},
      {[](Asm& a) { a.num(1).op(OpCode::Send); }, "Stack underflow"},
      {[](Asm& a) { a.op(OpCode::Spawn, a.k(Value::string("nope")), 0); },
       "spawn: function 'nope' is not registered"},
      {[](Asm& a) { a.num(1).op(OpCode::Spawn, a.k(Value::string("worker")), 1); },
       "spawn: 'worker' expects 2 args, got 1"},
      {[](Asm& a) {
         a.num(1).num(0).op(OpCode::MakeList).op(OpCode::Spawn, a.k(Value::string("worker")), 2);
       },
       graph},
      {[](Asm& a) { a.op(OpCode::Spawn, a.k(Value::number(3.5)), 0); },
       "Expected string constant at 0, got Some(Float(3.5))"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Inside an explore block too: actor errors are never diverted.
    for (bool guarded : {false, true}) {
      ActorRig rig(FnTable{{"worker", 2}});
      Asm a;
      size_t begin = a.here();
      if (guarded) a.op(OpCode::BeginExplore, 0);
      cases[i].code(a);
      a.op(OpCode::Halt);
      if (guarded) a.patch(begin, a.here());
      a.str("diverted");
      VM vm(std::move(a.chunk));
      vm.attach_runtime(rig.handle);
      EXPECT_EQ(run(vm), cases[i].error) << "case " << i << (guarded ? " in explore" : "");
    }
  }
}

TEST(VmActors, SpawnSendsTheRequestAndPushesThePidItGetsBack) {
  ActorRig rig(FnTable{{"worker", 2}});
  std::thread supervisor([&] {
    Received<SpawnRequest> request = rig.spawn_rx.recv();
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->function, "worker");
    ASSERT_EQ(request->args.size(), 2u);
    EXPECT_EQ(request->args[0], MessagePayload(std::string("a")));
    EXPECT_EQ(request->args[1], MessagePayload(2.0));
    (void)request->reply.send(42);
    // The next request's reply is dropped unanswered.
    Received<SpawnRequest> dropped = rig.spawn_rx.recv();
    ASSERT_TRUE(dropped.ok());
  });
  Asm a;
  size_t worker = a.k(Value::string("worker"));
  a.str("a").num(2).op(OpCode::Spawn, worker, 2);
  a.str("b").num(3).op(OpCode::Spawn, worker, 2);
  VM vm(std::move(a.chunk));
  vm.attach_runtime(rig.handle);
  EXPECT_EQ(run(vm), "spawn: scheduler dropped reply: receiving on a closed channel");
  supervisor.join();
  ASSERT_EQ(vm.stack.size(), 1u);
  EXPECT_EQ(top_debug(vm), "Float(42.0)");

  // With the supervisor gone, the request cannot be sent.
  rig.spawn_rx = Receiver<SpawnRequest>();
  Asm b;
  b.str("a").num(2).op(OpCode::Spawn, b.k(Value::string("worker")), 2);
  VM closed(std::move(b.chunk));
  closed.attach_runtime(rig.handle);
  EXPECT_EQ(run(closed), "spawn: scheduler queue closed: sending on a closed channel");
}

// An actor asking for a mutex another VM holds stops its run, saying so,
// with the call's argument back on the stack; its next run makes the call
// again and, the holder having let go, takes the lock. (Without a scheduler
// core nobody parks it: whoever runs the VM runs it again.)
TEST(VmActors, MutexLockThatMustWaitStopsTheRunAndIsRetried) {
  ActorRig rig;
  ProcHandle mutex = mutex_new();
  int holder = 0;
  ASSERT_TRUE(mutex_lock(mutex, &holder).ok());
  Asm a;
  a.num(5).num(mutex).syscall(SyscallKind::ProcMutexLock).op(OpCode::Halt);
  VM vm(std::move(a.chunk));
  vm.attach_runtime(rig.handle);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<RunOutcome> waiting = vm.run_to_yield();
    ASSERT_TRUE(waiting.ok()) << waiting.error();
    EXPECT_EQ(*waiting, RunOutcome::AwaitingMutex);
    EXPECT_EQ(vm.ip, 2u);  // at the Syscall
    ASSERT_EQ(vm.stack.size(), 2u);
    EXPECT_EQ(top_debug(vm), fmt::format("Float({}.0)", mutex));
  }
  mutex_unlock(mutex, &holder);
  EXPECT_EQ(run(vm), "");
  ASSERT_EQ(vm.stack.size(), 2u);
  EXPECT_EQ(top_debug(vm), "Vacuum");
  Result<bool> taken = mutex_try_lock(mutex, &holder);
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(*taken);  // the VM holds it now
  release_mutexes(&vm, false);
  taken = mutex_try_lock(mutex, &holder);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(*taken);
  release_mutexes(&holder, false);
}

}  // namespace
