// The scheduler under load, on programs compiled from source and run on the
// real worker threads: every message arrives once and in order between any
// two actors, spawn storms from many actors at once, an actor left behind a
// long run still runs, one worker still serves everyone fairly, mutex and
// barrier waiters parked and woken by actors and proc threads alike, and the
// deadlock check neither fires while actors come and go nor misses the end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "pipeline.h"
#include "scheduler.h"
#include "threads.h"

namespace {

struct Outcome {
  std::string out;
  std::string err;
  RunEnd end = RunEnd::ActorFailed;
};

Outcome run(const std::string& source) {
  auto compiled = compile_program(source, PipelineSettings{});
  if (auto* error = std::get_if<PipelineError>(&compiled)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  CompiledProgram& program = std::get<CompiledProgram>(compiled);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Result<RunEnd> status = run_to_completion(Scheduler(
      std::move(program.chunk), std::move(program.fn_addresses), std::move(program.fn_arities)));
  Outcome result;
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status.ok()) << status.error();
  if (status.ok()) result.end = *status;
  return result;
}

std::string deadlocked(int pid) {
  return fmt::format(
      "[Orrinvex] actor {} deadlocked: receive blocked with no system progress for 200 cycles. "
      "Terminating.\n",
      pid);
}

// Producers (PIDs 2 ..) each send every consumer a numbered run of messages,
// interleaved across consumers; each consumer checks that every producer's
// messages come in order, none missing, none twice.
TEST(SchedulerStress, EveryMessageArrivesOnceAndInOrderBetweenTwoActors) {
  const std::string source = R"(
producers = 8
consumers = 8
per_pair = 400
fn producer(p, first_consumer, consumers, per_pair, producers) {
  k = 0
  orbit k < per_pair {
    c = 0
    orbit c < consumers {
      send k * producers + p to first_consumer + c
      c = c + 1
    }
    k = k + 1
  }
}
fn consumer(producers, per_pair) {
  expected = []
  for p in range(producers) { push(expected, 0) }
  bad = 0
  n = 0
  orbit n < producers * per_pair {
    v = receive
    p = v % producers
    k = (v - p) / producers
    if k != expected[p] { bad = bad + 1 }
    expected[p] = k + 1
    n = n + 1
  }
  send bad to 1
}
// Consumers first (PIDs 2 .. 9), then the producers.
for c in range(consumers) { spawn consumer(producers, per_pair) }
for p in range(producers) { spawn producer(p, 2, consumers, per_pair, producers) }
bad = 0
for c in range(consumers) { bad = bad + receive }
transmit("out of order or lost: " + str(bad))
)";
  Outcome result = run(source);
  EXPECT_EQ(result.out, "out of order or lost: 0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.end, RunEnd::Clean);
}

// Sixteen actors spawn at once, on their own worker threads, children that
// spawn a grandchild each; every one of them runs and reports once.
TEST(SchedulerStress, SpawnStormsFromManyActorsAtOnce) {
  const std::string source = R"(
spawners = 16
children = 60
fn grandchild(v) { send v to 1 }
fn child(v) {
  spawn grandchild(v + 1000000)
  send v to 1
}
fn spawner(s, children) {
  for i in range(children) { spawn child(s * children + i) }
  send "spawned" to 1
}
for s in range(spawners) { spawn spawner(s, children) }
total = 0
spawned = 0
seen = 0
orbit seen < spawners * children * 2 + spawners {
  m = receive
  if m == "spawned" { spawned = spawned + 1 } else { total = total + m }
  seen = seen + 1
}
n = spawners * children
// Each value once: 0 .. n-1, and the same plus a million.
transmit(str(total == n * (n - 1) + n * 1000000) + " " + str(spawned == spawners))
)";
  Outcome result = run(source);
  EXPECT_EQ(result.out, "true true\n");
  EXPECT_EQ(result.err, "");
}

// An actor spawned (or woken) by one that then computes for a long time
// waits in that worker's slot; an idle worker takes it over, so it runs long
// before the computing actor is done.
TEST(SchedulerStress, AnActorLeftBehindALongRunStillRuns) {
  if (hardware_thread_count() < 2) GTEST_SKIP() << "one worker runs one actor at a time";
  const std::string source = R"(
fn quick() { send "the spawned actor ran" to 1 }
fn woken() {
  m = receive
  send "the woken actor ran" to 1
}
fn busy(helper) {
  spawn quick()
  send "go" to helper
  i = 0
  orbit i < 10000000 { i = i + 1 }
  send "the busy actor is done" to 1
}
spawn woken()    // actor 2
spawn busy(2)    // actor 3
first = receive
second = receive
transmit(first == "the busy actor is done" or second == "the busy actor is done")
transmit(receive)
)";
  Outcome result = run(source);
  EXPECT_EQ(result.out, "false\nthe busy actor is done\n");
  EXPECT_EQ(result.err, "");
}

#ifdef __linux__
// The calling thread, and so the scheduler's threads, on one core: one worker.
class OneCore {
 public:
  OneCore() {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t saved_;
};

// With a single worker, two actors that keep waking each other do not
// starve the others queued on it, nor those made runnable by the main actor.
TEST(SchedulerStress, OneWorkerServesEveryRunnableActor) {
  OneCore pinned;
  ASSERT_EQ(hardware_thread_count(), 1u);
  const std::string source = R"(
fn bounce(peer_offset) {
  orbit true {
    m = receive
    if m == "stop" { clip }
    send m to 1 + peer_offset
  }
}
fn report(label) { send label to 1 }
fn starter() {
  send 1 to 2
  spawn report("queued behind the pair")
}
spawn bounce(2)     // actor 2, bouncing to actor 3
spawn bounce(1)     // actor 3, bouncing to actor 2
spawn starter()     // actor 4
first = receive
spawn report("made runnable by the main actor")
second = receive
send "stop" to 2
send "stop" to 3
transmit(first)
transmit(second)
)";
  Outcome result = run(source);
  EXPECT_EQ(result.out, "queued behind the pair\nmade runnable by the main actor\n");
  EXPECT_EQ(result.err, "");
}
#endif

// Actors and proc threads take turns on one mutex and meet at one barrier,
// round after round: parked actors are woken by actors and by proc threads,
// blocked proc threads by actors; every increment under the lock counts.
TEST(SchedulerStress, MutexAndBarrierWaitersAmongActorsAndThreads) {
  const std::string source = R"(
actors = 12
threads = 4
rounds = 30
fn work(lock, gate, counter, rounds) {
  for r in range(rounds) {
    for k in range(5) {
      proc.mutex_lock(lock)
      v = proc.atomic_get(counter)
      proc.atomic_set(counter, v + 1)
      proc.mutex_unlock(lock)
    }
    proc.barrier_wait(gate)
  }
  return "done"
}
fn actor_work(lock, gate, counter, rounds) {
  send work(lock, gate, counter, rounds) to 1
}
lock = proc.mutex_new()
gate = proc.barrier_new(actors + threads + 1)
counter = proc.atomic_new(0)
ts = []
for t in range(threads) { push(ts, proc.thread("work", 4, lock, gate, counter, rounds)) }
for a in range(actors) { spawn actor_work(lock, gate, counter, rounds) }
for r in range(rounds) { proc.barrier_wait(gate) }
for a in range(actors) { m = receive }
for t in ts { proc.thread_join(t) }
transmit(proc.atomic_get(counter) == (actors + threads) * rounds * 5)
)";
  Outcome result = run(source);
  EXPECT_EQ(result.out, "true\n");
  EXPECT_EQ(result.err, "");
}

// A token travels many times around a ring while actors come and go beside
// it, each waiting a moment for a message: nobody is taken for deadlocked
// meanwhile. At the end every ring actor and the main actor wait for a
// message nobody can send: all of them, and only they, are reported.
TEST(SchedulerStress, DeadlockCheckIsExactWhileActorsComeAndGo) {
  const std::string source = R"(
ring = 40
laps = 50
fn node(next, laps) {
  for l in range(laps) {
    t = receive
    send t + 1 to next
  }
  last = receive
}
fn passer(v) { send v to 1 }
fn waiter(v) {
  spawn passer(v)
  m = receive
}
// Ring actors are PIDs 2 .. ring+1; the last sends back to the main actor.
for i in range(ring) {
  next = i + 3
  if i == ring - 1 { next = 1 }
  spawn node(next, laps)
}
send 0 to 2
token = 0
// Each lap spawns a waiter (PID 42 + 2 * lap) and its passer: the main actor
// gets the passer's string and the ring's token, in either order.
for l in range(laps) {
  spawn waiter("lap " + str(l))
  for k in range(2) {
    m = receive
    if m != str(m) { token = m }
  }
  send "done" to 42 + 2 * l
  if l < laps - 1 { send token + 1 to 2 }
}
transmit(token)
m = receive
)";
  Outcome result = run(source);
  EXPECT_EQ(result.out, "2049\n");
  std::string expected = deadlocked(1);
  for (int pid = 2; pid <= 41; ++pid) expected += deadlocked(pid);
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(result.end, RunEnd::ActorFailed);
}

}  // namespace
