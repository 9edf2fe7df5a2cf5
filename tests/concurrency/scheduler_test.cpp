// The scheduler and the VM's actor instructions, on small hand-assembled
// programs (so that they need neither parser nor compiler). Actor errors go
// to standard error, which the tests capture; a jettisoned value is an easy
// way for an actor to show what it holds.
#include "scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chunk.h"
#include "threads.h"
#include "vm.h"

namespace {

using namespace std::chrono_literals;

// The main actor has PID 1, so the first actor it spawns is 2. The final newline is included
// because the text is compared with everything the run wrote.
const std::string kDeadlock2 =
    "[Orrinvex] actor 2 deadlocked: receive blocked with no system progress for 200 cycles. "
    "Terminating.\n";

// A tiny assembler: top-level code first (ending in Halt), functions after it.
struct Program {
  Chunk chunk;
  // Kept apart from the arities so that a test can register a function's arity without giving it
  // an address.
  FnTable addresses;
  FnTable arities;

  size_t constant(Value v) { return chunk.constants.append(std::move(v)); }
  Program& op(OpCode code, uint64_t a = 0, uint64_t b = 0) {
    chunk.emit(make_instr(code, a, b));
    return *this;
  }
  Program& push(Value v) { return op(OpCode::Constant, constant(std::move(v))); }
  Program& spawn(std::string_view name, uint64_t argc) {
    return op(OpCode::Spawn, constant(Value::string(name)), argc);
  }
  Program& function(const std::string& name, uint64_t arity) {
    addresses[name] = chunk.code.size();
    arities[name] = arity;
    return *this;
  }
  size_t here() const { return chunk.code.size(); }
};

// Runs the program under a scheduler; returns what it wrote to standard error
// and, through `end`, how the run ended.
std::string run(Program program, RunEnd* end = nullptr) {
  // Capturing starts before the scheduler is built and ends after the run, when every actor has
  // finished, so nothing an actor reports is missed.
  testing::internal::CaptureStderr();
  Result<RunEnd> status = run_to_completion(Scheduler(
      std::move(program.chunk), std::move(program.addresses), std::move(program.arities)));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status.ok()) << status.error();
  // Written only when the run itself succeeded. Tests therefore preset the variable to the
  // opposite of what they expect, so that a value never written shows up.
  if (end != nullptr && status.ok()) *end = *status;
  return err;
}

// The oldest message of the mailbox, if any.
std::optional<MessagePayload> next_message(Mailbox& mailbox) {
  MessagePayload message;
  if (!take_message(mailbox, message)) return std::nullopt;
  return message;
}

std::string actor_error(int pid, std::string_view message) {
  return fmt::format("[Orrinvex] actor {} runtime error: {}\n", pid, message);
}

// Actors on different threads may report in either order, so tests with several reports compare
// sorted lines. The final newline adds no empty line: "b\na\n" becomes a, b.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Emits: local[slot] = 0; while local[slot] < n { local[slot] += 1 }
void count_to(Program& p, uint32_t slot, double n) {
  p.push(Value::number(0)).op(OpCode::SetLocal, slot);
  size_t loop = p.here();
  p.op(OpCode::GetLocal, slot).push(Value::number(n)).op(OpCode::Less);
  // The position of the exit jump is remembered because its target is not known yet. It is emitted
  // with target 0 and patched after the loop body.
  size_t exit_jump = p.here();
  p.op(OpCode::JumpIfFalse, 0);
  p.op(OpCode::GetLocal, slot).push(Value::number(1)).op(OpCode::Add).op(OpCode::SetLocal, slot);
  p.op(OpCode::Jump, loop);
  // The next free position is the first instruction after the loop. With n = 3 the body runs for
  // 0, 1 and 2, and the test at 3 jumps here.
  p.chunk.code[exit_jump].a = static_cast<uint32_t>(p.here());
}

TEST(Scheduler, ProgramWithoutActorsRunsOnTheCallingThread) {
  Program p;
  p.push(Value::number(1)).op(OpCode::Pop).op(OpCode::Halt);
  RunEnd end = RunEnd::ActorFailed;
  EXPECT_EQ(run(std::move(p), &end), "");
  EXPECT_EQ(end, RunEnd::Clean);
}

TEST(Scheduler, MainActorAloneInReceiveIsDeadlocked) {
  Program p;
  p.op(OpCode::Receive).op(OpCode::Halt);
  // Nothing else could ever send: declared at once, with the usual count.
  RunEnd end = RunEnd::Clean;
  EXPECT_EQ(run(std::move(p), &end),
            "[Orrinvex] actor 1 deadlocked: receive blocked with no system progress for 200 "
            "cycles. Terminating.\n");
  EXPECT_EQ(end, RunEnd::ActorFailed);
}

TEST(Mailboxes, DeliveryWakesWhoeverWaits) {
  Mailbox box;
  EXPECT_FALSE(next_message(box).has_value());
  // A parked actor is handed back by the send that reaches it, once.
  box.wait = MailboxWait::Parked;
  box.parked = ScheduledActor{nullptr, 7, nullptr};
  Delivery woke = deliver(box, MessagePayload(1.0));
  ASSERT_TRUE(woke.parked.has_value());
  EXPECT_EQ(woke.parked->pid, 7u);
  EXPECT_EQ(box.wait, MailboxWait::None);
  EXPECT_FALSE(deliver(box, MessagePayload(2.0)).parked.has_value());
  // The main actor is only woken.
  box.wait = MailboxWait::Main;
  EXPECT_TRUE(deliver(box, MessagePayload(3.0)).woke_main);
  for (double expected : {1.0, 2.0, 3.0}) EXPECT_EQ(next_message(box), MessagePayload(expected));
  // A closed mailbox (its actor ended) drops what comes.
  box.closed = true;
  EXPECT_FALSE(deliver(box, MessagePayload(4.0)).woke_main);
  EXPECT_FALSE(next_message(box).has_value());
}

TEST(Scheduler, PidsCountFromOneInSpawnOrder) {
  Program p;
  // The first spawn gets PID 2, which is dropped; the second gets 3, and that is the value main
  // shows.
  p.spawn("f", 0).op(OpCode::Pop).spawn("f", 0).op(OpCode::Jettison).op(OpCode::Halt);
  p.function("f", 0).push(Value()).op(OpCode::Return);
  EXPECT_EQ(run(std::move(p)), actor_error(1, "Jettisoned: Float(3.0)"));

  Program first;
  first.spawn("f", 0).op(OpCode::Jettison).op(OpCode::Halt);
  first.function("f", 0).push(Value()).op(OpCode::Return);
  EXPECT_EQ(run(std::move(first)), actor_error(1, "Jettisoned: Float(2.0)"));
}

// main sends one value to an echo actor (spawned with main's PID as its
// argument), receives it back and jettisons it.
TEST(Scheduler, EveryScalarKindTravelsBothWays) {
  struct Case {
    Value message;
    std::string shown;
  };
  // A jettisoned string is reported as its bare text, while the other kinds are shown with their
  // type.
  const Case cases[] = {
      {Value::number(2.5), "Jettisoned: Float(2.5)"},
      {Value::string("h\u00e9llo"), "h\u00e9llo"},
      {Value::boolean(true), "Jettisoned: Boolean(true)"},
      {Value::vacuum(), "Jettisoned: Vacuum"},
  };
  for (const Case& c : cases) {
    Program p;
    // The 1 is main's own PID, handed to echo as the address to reply to. Echo's PID is popped
    // because it is known to be 2.
    p.push(Value::number(1)).spawn("echo", 1).op(OpCode::Pop);
    p.push(Value::number(2)).push(c.message).op(OpCode::Send).op(OpCode::Pop);
    p.op(OpCode::Receive).op(OpCode::Jettison).op(OpCode::Halt);
    // The reply address is pushed first and the received message lands on top of it, which is the
    // order Send takes: target below, message above.
    p.function("echo", 1).op(OpCode::GetLocal, 0).op(OpCode::Receive).op(OpCode::Send);
    p.op(OpCode::Return);
    EXPECT_EQ(run(std::move(p)), actor_error(1, c.shown));
  }
}

TEST(Scheduler, MailboxesDeliverInSendingOrder) {
  Program p;
  p.spawn("join3", 0).op(OpCode::Pop);
  for (const char* part : {"a", "b", "c"})
    p.push(Value::number(2)).push(Value::string(part)).op(OpCode::Send).op(OpCode::Pop);
  p.op(OpCode::Receive).op(OpCode::Jettison).op(OpCode::Halt);
  // The target PID stays at the bottom of the stack while the pieces are joined above it: a and b
  // give ab, then c gives abc. Any other delivery order would spell something else.
  p.function("join3", 0).push(Value::number(1));
  p.op(OpCode::Receive).op(OpCode::Receive).op(OpCode::Add).op(OpCode::Receive).op(OpCode::Add);
  p.op(OpCode::Send).op(OpCode::Return);
  EXPECT_EQ(run(std::move(p)), actor_error(1, "abc"));
}

TEST(Scheduler, SpawnArgumentsArriveInSourceOrder) {
  Program p;
  // The first value pushed becomes local 0 and the second local 1, so the actor joins "x" and "4"
  // to x4. Swapped arguments would change the text or fail the addition.
  p.push(Value::string("x")).push(Value::number(4)).spawn("pair", 2).op(OpCode::Pop);
  p.op(OpCode::Receive).op(OpCode::Jettison).op(OpCode::Halt);
  // Sends a + str(b) to actor 1.
  p.function("pair", 2).push(Value::number(1)).op(OpCode::GetLocal, 0).op(OpCode::GetLocal, 1);
  p.op(OpCode::ToStr).op(OpCode::Add).op(OpCode::Send).op(OpCode::Return);
  EXPECT_EQ(run(std::move(p)), actor_error(1, "x4"));
}

TEST(Scheduler, FailingActorsAreReportedAndOthersContinue) {
  Program p;
  p.spawn("boom", 0).op(OpCode::Pop).spawn("quiet", 0).op(OpCode::Pop);
  p.spawn("good", 0).op(OpCode::Pop);
  // Main waits for the message of good, actor 4, and jettisons it, so the surviving actor's text
  // appears under actor 1.
  p.op(OpCode::Receive).op(OpCode::Jettison).op(OpCode::Halt);
  // A jettison ends the actor, so this body needs no Return to keep it out of the next function.
  p.function("boom", 0).push(Value::string("boom")).op(OpCode::Jettison);
  p.function("quiet", 0).op(OpCode::JettisonDefault);
  p.function("good", 0).push(Value::number(1)).push(Value::string("still here"));
  p.op(OpCode::Send).op(OpCode::Return);
  RunEnd end = RunEnd::Clean;
  // Two lines from three spawned actors and main: quiet ends without a report, and good returns
  // normally.
  EXPECT_EQ(sorted_lines(run(std::move(p), &end)),
            (std::vector<std::string>{"[Orrinvex] actor 1 runtime error: still here",
                                      "[Orrinvex] actor 2 runtime error: boom"}));
  EXPECT_EQ(end, RunEnd::ActorFailed);
}

// Ending quietly (a jettison without a value) is not a failure, in the main
// actor or a spawned one.
TEST(Scheduler, QuietJettisonsEndTheRunCleanly) {
  Program p;
  p.spawn("quiet", 0).op(OpCode::Pop).op(OpCode::JettisonDefault).op(OpCode::Halt);
  p.function("quiet", 0).op(OpCode::JettisonDefault);
  RunEnd end = RunEnd::ActorFailed;
  EXPECT_EQ(run(std::move(p), &end), "");
  EXPECT_EQ(end, RunEnd::Clean);
}

TEST(Scheduler, ProgramEndsOnlyAfterEverySpawnedActor) {
  Program p;
  // Main halts right after the spawn. If the run ended with it, the actor's report at the end of
  // its long count would be missing.
  p.spawn("slow", 0).op(OpCode::Pop).op(OpCode::Halt);
  // Counts to 100000 in local 0, then jettisons "late".
  p.function("slow", 0);
  count_to(p, 0, 100000);
  p.push(Value::string("late")).op(OpCode::Jettison);
  EXPECT_EQ(run(std::move(p)), actor_error(2, "late"));
}

TEST(Scheduler, SpawnedActorWaitingForeverIsDeadlocked) {
  Program p;
  p.spawn("waiter", 0).op(OpCode::Pop).op(OpCode::Halt);
  p.function("waiter", 0).op(OpCode::Receive).op(OpCode::Return);
  RunEnd end = RunEnd::Clean;
  EXPECT_EQ(run(std::move(p), &end), kDeadlock2);
  EXPECT_EQ(end, RunEnd::ActorFailed);
}

// Waiting for a peer that is still running is not a deadlock, however long
// the peer takes before it sends.
// How many steps of count_to this build runs in `seconds` on this machine.
double steps_taking(double seconds) {
  // Times one run of 100000 steps on a plain VM to learn how fast this build and machine are.
  Program probe;
  count_to(probe, 0, 100000);
  VM vm(std::move(probe.chunk));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(vm.run_to_yield().ok());
  std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
  // Scales the measured speed to the wanted time: if 100000 steps took 0.01 s, half a second needs
  // 5 million. The floor on the measured time avoids a division by zero, and the clamp keeps the
  // count between 1e5 and 1e8 when the timing is off.
  return std::clamp(100000 * seconds / std::max(taken.count(), 1e-6), 1e5, 1e8);
}

TEST(Scheduler, WaitingForABusyPeerIsNotADeadlock) {
  // A spawned actor polls at least as often as the main actor.
  Program slow_main;
  slow_main.spawn("waiter", 0).op(OpCode::Pop);
  // Main counts for about half a second before it sends, so the waiter sits in its receive all
  // that time while the system is still at work.
  count_to(slow_main, 0, steps_taking(0.5));
  slow_main.push(Value::number(2)).push(Value::string("finally")).op(OpCode::Send);
  slow_main.op(OpCode::Halt);
  slow_main.function("waiter", 0).op(OpCode::Receive).op(OpCode::Jettison);
  EXPECT_EQ(run(std::move(slow_main)), actor_error(2, "finally"));

  // The main actor polls once a millisecond: the sender takes far longer
  // than 200 of its polls.
  Program slow_actor;
  slow_actor.spawn("worker", 0).op(OpCode::Pop).op(OpCode::Receive).op(OpCode::Jettison);
  slow_actor.function("worker", 0);
  // About 0.4 s of counting against one poll a millisecond makes some 400 polls, twice the 200 at
  // which a naive count would declare main deadlocked.
  count_to(slow_actor, 0, steps_taking(0.4));
  slow_actor.push(Value::number(1)).push(Value::string("done")).op(OpCode::Send);
  slow_actor.op(OpCode::Return);
  EXPECT_EQ(run(std::move(slow_actor)), actor_error(1, "done"));
}

TEST(Scheduler, ActorsWaitingOnEachOtherAreAllDeadlocked) {
  Program p;
  // Main ends, and neither waiter can be reached by anyone still running, so each must be reported
  // and not only the first one found.
  p.spawn("waiter", 0).op(OpCode::Pop).spawn("waiter", 0).op(OpCode::Pop).op(OpCode::Halt);
  p.function("waiter", 0).op(OpCode::Receive).op(OpCode::Return);
  EXPECT_EQ(sorted_lines(run(std::move(p))),
            (std::vector<std::string>{
                "[Orrinvex] actor 2 deadlocked: receive blocked with no system progress for 200 "
                "cycles. Terminating.",
                "[Orrinvex] actor 3 deadlocked: receive blocked with no system progress for 200 "
                "cycles. Terminating."}));
}

TEST(Scheduler, SpawnOfFunctionWithoutAddressGivesPidZero) {
  Program p;
  p.spawn("ghost", 0).op(OpCode::Jettison).op(OpCode::Halt);
  // With an arity but no address the spawn passes the VM's own checks and fails only when the
  // actor is to be made. That prints a message and yields PID 0, while main goes on. A name
  // without an arity is an error in main itself.
  p.arities["ghost"] = 0;
  EXPECT_EQ(run(std::move(p)), "[Orrinvex] spawn: unknown function 'ghost'\n" +
                                   actor_error(1, "Jettisoned: Float(0.0)"));
}

TEST(Scheduler, SendToUnknownPidIsDropped) {
  Program p;
  // No actor has PID 99. The send still succeeds and leaves Vacuum, so a sender cannot tell from
  // the result that its message went nowhere.
  p.push(Value::number(99)).push(Value::string("lost")).op(OpCode::Send);
  p.op(OpCode::Jettison).op(OpCode::Halt);  // shows what Send pushed
  EXPECT_EQ(run(std::move(p)), actor_error(1, "Jettisoned: Vacuum"));
}

TEST(Scheduler, ActorInstructionErrors) {
  struct Case {
    const char* what;
    std::function<void(Program&)> build;
    std::string message;
  };
  const std::string object_graph = std::string(kObjectGraphMessage);
  const Case cases[] = {
      {"unregistered", [](Program& p) { p.spawn("nope", 0); },
       "spawn: function 'nope' is not registered"},
      {"arity",
       [](Program& p) {
         // One argument is pushed for a function registered with two, and the mismatch ends main
         // before any actor is made.
         p.push(Value::number(1)).spawn("f", 1);
         p.function("f", 2).op(OpCode::Return);
       },
       "spawn: 'f' expects 2 args, got 1"},
      {"spawn object",
       [](Program& p) {
         // Range leaves a heap object on the stack. Its index means nothing in another actor's
         // heap, so it is refused as a spawn argument, and below also as a message.
         p.push(Value::number(1)).op(OpCode::Range, 1).spawn("f", 1);
         p.function("f", 1).op(OpCode::Return);
       },
       object_graph},
      {"send object",
       [](Program& p) {
         // The first 1 is the target PID; the second is turned into the range object that the send
         // must refuse.
         p.push(Value::number(1)).push(Value::number(1)).op(OpCode::Range, 1).op(OpCode::Send);
       },
       object_graph},
      {"send target",
       [](Program& p) { p.push(Value::string("x")).push(Value::number(1)).op(OpCode::Send); },
       "send: target must be a PID (Float), got String(\"x\")"},
      {"send underflow", [](Program& p) { p.push(Value::number(1)).op(OpCode::Send); },
       "Stack underflow"},
  };
  for (const Case& c : cases) {
    Program p;
    c.build(p);  // fails before it reaches any function the builder added
    p.op(OpCode::Halt);
    EXPECT_EQ(run(std::move(p)), actor_error(1, c.message)) << c.what;
  }
}

TEST(Scheduler, SpawnedActorsStartWithTheProgramsClasses) {
  // The class is defined after the spawn in the top-level code, so only the
  // class prelude can have told the new actor about it.
  Program p;
  p.spawn("make", 0).op(OpCode::Pop).op(OpCode::Receive).op(OpCode::Jettison);
  // Top-level code has to skip the function body emitted next. The jump's position is kept so that
  // its target can be filled in after the body.
  size_t over = p.here();
  p.op(OpCode::Jump, 0);
  // The 1 stays below as the target of the send. The 7 goes to the new Point, and reading its x
  // replaces the object with 7, a plain number that can be sent.
  p.function("make", 0)
      .push(Value::number(1))
      .push(Value::number(7))
      .op(OpCode::NewCapsule, p.constant(Value::string("Point")));
  p.op(OpCode::GetProperty, p.constant(Value::string("x"))).op(OpCode::Send).op(OpCode::Return);
  p.chunk.code[over].a = static_cast<uint32_t>(p.here());
  p.op(OpCode::DefineCapsule, p.constant(Value::string("Point")), p.constant(Value()));
  // The assembler's op fills only two operands, so the other two are set on the instruction
  // directly. The reference stays valid because adding constants does not touch the code vector.
  Instr& define = p.chunk.code.back();
  define.c = static_cast<uint32_t>(p.constant(Value::string("x")));
  define.d = static_cast<uint32_t>(p.constant(Value::string("")));
  p.op(OpCode::Halt);
  EXPECT_EQ(run(std::move(p)), actor_error(1, "Jettisoned: Float(7.0)"));
}

TEST(Scheduler, FailingClassPreludeIsReturned) {
  Program p;
  // The class name operand points at constant 0, which holds the number 5 where a string is
  // needed.
  p.op(OpCode::DefineCapsule, p.constant(Value::number(5))).op(OpCode::Halt);
  testing::internal::CaptureStderr();
  Result<RunEnd> status = run_to_completion(Scheduler(std::move(p.chunk), {}, {}));
  // The failure comes before any actor runs, so it is returned to the caller and not printed as an
  // actor's error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Expected string constant at 0, got Some(Float(5.0))");
}

// --- the VM side with a hand-made handle --------------------------------------

struct Handle {
  std::shared_ptr<SchedulerHandle> handle = std::make_shared<SchedulerHandle>();
  // The test keeps its own pointer to the mailbox, so it can deliver to and take from the mailbox
  // that the VM's handle refers to.
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  // The receiving end of the spawn requests. No supervisor serves it, so the test decides whether
  // a request is taken, dropped or refused.
  Receiver<SpawnRequest> spawn_rx;

  Handle() {
    // The binding cannot fill the member directly, so the receiver gets a temporary name and is
    // moved into the member.
    auto [spawn_tx, spawn_rx_] = make_channel<SpawnRequest>();
    handle->spawn_tx = std::move(spawn_tx);
    spawn_rx = std::move(spawn_rx_);
    handle->mailbox = mailbox;
    // The registry starts empty: even PID 1's own mailbox can be reached by a send only after a
    // test has registered it.
    handle->registry = std::make_shared<MailboxRegistry>();
    handle->fn_addresses = std::make_shared<const FnTable>(FnTable{{"f", 5}});
    handle->fn_arities = std::make_shared<const FnTable>(FnTable{{"f", 0}});
    handle->progress = std::make_shared<std::atomic<uint64_t>>(0);
    handle->pid = 1;
  }
};

TEST(ActorInstructions, WithoutSchedulerTheyFail) {
  struct Case {
    OpCode op;
    const char* message;
  } cases[] = {
      {OpCode::Spawn, "spawn: no scheduler attached."},
      {OpCode::Send, "send: no scheduler attached"},
      {OpCode::Receive, "receive: no scheduler attached"},
  };
  // A VM with no runtime at all, and a proc thread's, whose runtime has no
  // scheduler.
  for (bool proc_vm : {false, true}) {
    for (const Case& c : cases) {
      Program p;
      p.push(Value::number(1)).push(Value::number(2));
      p.op(c.op, p.constant(Value::string("f")), 0);
      VM vm(std::move(p.chunk));
      if (proc_vm) vm.attach_runtime(ProcRuntime::shared());
      Result<RunOutcome> outcome = vm.run_to_yield();
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.message) << (proc_vm ? "proc VM" : "bare VM");
    }
  }
}

TEST(ActorInstructions, ReceiveYieldsAndRetries) {
  Handle h;
  Program p;
  p.op(OpCode::Receive).op(OpCode::Halt);
  VM vm(std::move(p.chunk));
  vm.attach_runtime(h.handle);
  Result<RunOutcome> first = vm.run_to_yield();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, RunOutcome::Yielded);
  EXPECT_EQ(vm.ip, 0u);
  EXPECT_TRUE(vm.stack.empty());
  EXPECT_FALSE(deliver(*h.mailbox, MessagePayload(std::string("m"))).parked);
  Result<RunOutcome> second = vm.run_to_yield();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, RunOutcome::Finished);
  ASSERT_EQ(vm.stack.size(), 1u);
  EXPECT_EQ(vm.stack[0].as_string(), "m");

  // A handle without a mailbox cannot receive.
  h.handle->mailbox.reset();
  vm.ip = 0;
  Result<RunOutcome> closed = vm.run_to_yield();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "receive: mailbox channel closed");
}

TEST(ActorInstructions, SendAdvancesProgressEvenWhenDropped) {
  Handle h;
  auto three = std::make_shared<Mailbox>();
  h.handle->registry->insert(3, three);
  Program p;
  p.push(Value::number(99)).push(Value::number(1)).op(OpCode::Send);
  p.push(Value::number(3.9)).push(Value::boolean(false)).op(OpCode::Send).op(OpCode::Halt);
  VM vm(std::move(p.chunk));
  vm.attach_runtime(h.handle);
  ASSERT_TRUE(vm.run_to_yield().ok());
  EXPECT_EQ(h.handle->progress->load(), 2u);
  ASSERT_EQ(vm.stack.size(), 2u);
  EXPECT_TRUE(vm.stack[0].is_vacuum());
  // 3.9 names PID 3.
  std::optional<MessagePayload> got = next_message(*three);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, MessagePayload(false));
}

TEST(ActorInstructions, SpawnFailsWhenNobodyServesRequests) {
  {
    Handle h;
    h.spawn_rx.close();  // as when the supervisor could not be started
    Program p;
    p.spawn("f", 0).op(OpCode::Halt);
    VM vm(std::move(p.chunk));
    vm.attach_runtime(h.handle);
    Result<RunOutcome> outcome = vm.run_to_yield();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "spawn: scheduler queue closed: sending on a closed channel");
  }
  {
    Handle h;
    std::thread dropper([rx = h.spawn_rx] {
      Received<SpawnRequest> request = rx.recv();
      EXPECT_TRUE(request.ok());
      EXPECT_EQ(request->function, "f");
    });
    Program p;
    p.spawn("f", 0).op(OpCode::Halt);
    VM vm(std::move(p.chunk));
    vm.attach_runtime(h.handle);
    Result<RunOutcome> outcome = vm.run_to_yield();
    dropper.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "spawn: scheduler dropped reply: receiving on a closed channel");
  }
}

TEST(ActorInstructions, ResolveFunctionEntries) {
  Handle h;
  VM vm(Chunk{});
  Result<size_t> unattached = vm.resolve_fn_ip("f");
  ASSERT_FALSE(unattached.ok());
  EXPECT_EQ(unattached.error(),
            "proc: cannot resolve 'f' \u2014 no scheduler attached. "
            "proc.thread/parallel_map/parallel_for require running via the scheduler.");
  vm.attach_runtime(h.handle);
  ASSERT_TRUE(vm.resolve_fn_ip("f").ok());
  EXPECT_EQ(vm.resolve_fn_ip("f").value(), 5u);
  EXPECT_EQ(vm.resolve_fn_ip("g").error(), "proc: unknown function 'g'");
}

TEST(MessagePayload, ObjectsDoNotConvert) {
  // An object value is an index into one VM's heap, so it has no meaning in a message. Conversion
  // answers with no payload, and the caller turns that into an error.
  EXPECT_FALSE(payload_from_value(Value::object(0)).has_value());
  EXPECT_EQ(payload_from_value(Value::number(-0.5)), MessagePayload(-0.5));
  Value back = payload_to_value(MessagePayload(std::string("abc")));
  ASSERT_TRUE(back.is_string());
  EXPECT_EQ(back.as_string(), "abc");
  EXPECT_TRUE(payload_to_value(MessagePayload(VacuumPayload{})).is_vacuum());
}

#ifdef __linux__
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that has ended since the listing leaves an empty name, which the prefix count
    // ignores.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

long orrinvex_threads(const std::vector<std::string>& names) {
  return std::count_if(names.begin(), names.end(),
                       [](const std::string& name) { return name.rfind("Orrinvex-", 0) == 0; });
}

// The count of Orrinvex threads once it is `expected`, or after 10 s. A
// thread that has been joined may stay listed in /proc for a moment (under
// qemu-user, the emulator's own thread ends after the guest's join returns).
long orrinvex_threads_once(long expected) {
  long count = orrinvex_threads(thread_names());
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       count != expected && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    count = orrinvex_threads(thread_names());
  }
  return count;
}

TEST(Scheduler, ThreadsStartWithTheFirstSpawnAndAreNamed) {
  ASSERT_EQ(orrinvex_threads_once(0), 0);  // those of earlier tests are gone
  {
    Scheduler scheduler(Chunk{}, {}, {});
    EXPECT_EQ(orrinvex_threads(thread_names()), 0);  // none until an actor needs one
    ASSERT_TRUE(start_scheduler_threads(scheduler.core).ok());
    ASSERT_TRUE(start_scheduler_threads(scheduler.core).ok());  // started once only
    // Each thread names itself once it runs.
    std::vector<std::string> names;
    for (int tries = 0; tries < 200; ++tries) {
      names = thread_names();
      if (orrinvex_threads(names) == static_cast<long>(hardware_thread_count()) + 1) break;
      std::this_thread::sleep_for(10ms);
    }
    // Linux keeps 15 bytes of a thread name.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Orrinvex-worker"),
              static_cast<long>(hardware_thread_count()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "Orrinvex-superv"), 1);
  }
  EXPECT_EQ(orrinvex_threads_once(0), 0);  // stopped and joined unused
}

// Programs that never spawn run on the calling thread alone, waits and
// deadlocks included; one that spawns has its workers, and none are left after.
TEST(Scheduler, OnlyProgramsThatSpawnStartThreads) {
  long seen = -1;
  Program alone;
  alone.op(OpCode::Receive).op(OpCode::Halt);  // deadlocked at once, as before
  {
    testing::internal::CaptureStderr();
    Scheduler scheduler(std::move(alone.chunk), {}, {});
    std::shared_ptr<SchedulerCore> core = scheduler.core;
    Result<RunEnd> status = run_to_completion(std::move(scheduler));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, RunEnd::ActorFailed);
    EXPECT_NE(err.find("actor 1 deadlocked"), std::string::npos) << err;
    EXPECT_FALSE(core->threads.started.load());
    EXPECT_TRUE(core->threads.workers.empty());
  }

  // main: spawn worker(); receive. worker: sends Vacuum to PID 1.
  Program p;
  p.spawn("worker", 0).op(OpCode::Pop).op(OpCode::Receive).op(OpCode::Pop).op(OpCode::Halt);
  p.function("worker", 0);
  p.push(Value::number(1)).push(Value::vacuum()).op(OpCode::Send).op(OpCode::Return);
  {
    Scheduler scheduler(std::move(p.chunk), std::move(p.addresses), std::move(p.arities));
    std::shared_ptr<SchedulerCore> core = scheduler.core;
    Result<RunEnd> status = run_to_completion(std::move(scheduler));
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, RunEnd::Clean);
    seen = orrinvex_threads_once(0);
    EXPECT_TRUE(core->threads.workers.empty());
    // Stopped for good: a spawn now makes no actor.
    EXPECT_FALSE(start_scheduler_threads(core).ok());
  }
  EXPECT_EQ(seen, 0);
}
#endif

}  // namespace
