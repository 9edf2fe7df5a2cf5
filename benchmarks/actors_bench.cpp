// Actor scheduler benchmarks, on hand-assembled programs (no front end):
//
//   live      spawn 10,000 actors that each say they are there and then wait
//             in `receive`; once all are waiting, release them one message
//             each: memory per live (parked) actor;
//   pingpong  two spawned actors make 100,000 round trips: time per round trip;
//   fanout    the main actor sends 100,000 jobs round robin to 16 relay
//             actors, each of which answers every job to the main actor
//             (200,000 messages): messages per second;
//   fanwork   the same with 2,000 steps of a counting loop per job at the relay,
//             so that the relays' work, not the main actor, sets the pace:
//             messages per second, which grows with the workers;
//   spawn     the main actor spawns 100,000 actors, each sends it one
//             message and ends: time per actor.
//
// benchmarks/actors_peer.erl (Erlang) and actors_peer.py (Python threads and
// queues) run the same shapes; benchmarks/run_actors.sh runs all three side
// by side with 2, 8 and all workers. Usage: actors_bench [shape]... (all
// five, in that order, by default; `live` first so that the peak resident
// size belongs to it). Each shape prints one line:
//
//   <shape> <wall seconds> <cpu seconds> <figure> <unit>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scheduler.h"
#include "threads.h"

namespace {

constexpr int kLiveActors = 10'000;
constexpr int kRoundTrips = 100'000;
constexpr int kJobs = 100'000;
constexpr int kRelays = 16;
constexpr int kSpawns = 100'000;
constexpr int kStepsPerJob = 2000;

// A small assembler with forward jumps.
struct Assembler {
  Chunk chunk;
  FnTable addresses;
  FnTable arities;

  Assembler& op(OpCode code, uint64_t a = 0, uint64_t b = 0) {
    chunk.emit(make_instr(code, a, b));
    return *this;
  }
  Assembler& push(Value v) { return op(OpCode::Constant, chunk.constants.append(std::move(v))); }
  Assembler& num(double x) { return push(Value::number(x)); }
  Assembler& spawn(std::string_view name, uint64_t argc) {
    return op(OpCode::Spawn, chunk.constants.append(Value::string(name)), argc);
  }
  Assembler& send() { return op(OpCode::Send).op(OpCode::Pop); }
  size_t here() const { return chunk.code.size(); }
  size_t jump_if_false() {
    op(OpCode::JumpIfFalse);
    return here() - 1;
  }
  void land(size_t jump) { chunk.code[jump].a = static_cast<uint32_t>(here()); }
  void function(const std::string& name, uint64_t arity) {
    addresses[name] = here();
    arities[name] = arity;
  }
  // local[slot] += 1
  Assembler& increment(uint32_t slot) {
    return op(OpCode::GetLocal, slot).num(1).op(OpCode::Add).op(OpCode::SetLocal, slot);
  }
  // for local[slot] in 0 ..< n { body }
  template <class Body>
  Assembler& repeat(uint32_t slot, double n, Body body) {
    num(0).op(OpCode::SetLocal, slot);
    size_t loop = here();
    op(OpCode::GetLocal, slot).num(n).op(OpCode::Less);
    size_t done = jump_if_false();
    body();
    increment(slot).op(OpCode::Jump, loop);
    land(done);
    return *this;
  }
};

// Resident size now, in bytes (0 where it cannot be read).
size_t current_rss() {
#ifdef __linux__
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#else
  return 0;
#endif
}

// Peak resident size of the process, in bytes.
size_t peak_rss() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
  return static_cast<size_t>(usage.ru_maxrss);
#else
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
#endif
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing run(Assembler program) {
  double cpu_before = cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  Result<RunEnd> status = run_to_completion(Scheduler(
      std::move(program.chunk), std::move(program.addresses), std::move(program.arities)));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!status.ok()) fmt::print(stderr, "scheduler failed: {}\n", status.error());
  if (status.ok() && *status != RunEnd::Clean) fmt::print(stderr, "an actor failed\n");
  return {elapsed.count(), cpu_seconds() - cpu_before};
}

void report(std::string_view shape, Timing t, double figure, std::string_view unit) {
  fmt::print("{:<9} {:8.3f} {:8.3f} {:10.3f} {}\n", shape, t.wall, t.cpu, figure, unit);
}

// main: spawn N waiters (PIDs 2 .. N+1), take their N hellos, then send
// each one message. waiter: say hello to main, receive, end.
void bench_live() {
  Assembler a;
  a.repeat(0, kLiveActors, [&] { a.spawn("waiter", 0).op(OpCode::Pop); });
  a.repeat(0, kLiveActors, [&] { a.op(OpCode::Receive).op(OpCode::Pop); });
  a.repeat(0, kLiveActors, [&] { a.op(OpCode::GetLocal, 0).num(2).op(OpCode::Add).num(1).send(); });
  a.op(OpCode::Halt);
  a.function("waiter", 0);
  a.num(1).num(0).send().op(OpCode::Receive).op(OpCode::Return);

  size_t before = current_rss();
  Timing t = run(std::move(a));
  size_t peak = peak_rss();
  double per_actor = before != 0 && peak > before ? static_cast<double>(peak - before) / kLiveActors
                                                  : static_cast<double>(peak) / kLiveActors;
  report("live", t, per_actor / 1024.0, "KB/actor");
}

// pong (PID 2): echo every message to PID 3 until "stop".
// ping (PID 3): n round trips with pong, then "stop" to pong and "done" to main.
void bench_pingpong() {
  Assembler a;
  a.spawn("pong", 0).op(OpCode::Pop);
  a.num(kRoundTrips).spawn("ping", 1).op(OpCode::Pop);
  a.op(OpCode::Receive).op(OpCode::Pop).op(OpCode::Halt);

  a.function("pong", 0);
  size_t pong_loop = a.here();
  a.op(OpCode::Receive).op(OpCode::SetLocal, 0);
  a.op(OpCode::GetLocal, 0).push(Value::string("stop")).op(OpCode::NotEqual);
  size_t stop = a.jump_if_false();
  a.num(3).op(OpCode::GetLocal, 0).send().op(OpCode::Jump, pong_loop);
  a.land(stop);
  a.push(Value()).op(OpCode::Return);

  a.function("ping", 1);
  a.num(0).op(OpCode::SetLocal, 1);
  size_t ping_loop = a.here();
  a.op(OpCode::GetLocal, 1).op(OpCode::GetLocal, 0).op(OpCode::Less);
  size_t done = a.jump_if_false();
  a.num(2).op(OpCode::GetLocal, 1).send();
  a.op(OpCode::Receive).op(OpCode::Pop).increment(1).op(OpCode::Jump, ping_loop);
  a.land(done);
  a.num(2).push(Value::string("stop")).send();
  a.num(1).push(Value::string("done")).send();
  a.push(Value()).op(OpCode::Return);

  Timing t = run(std::move(a));
  report("pingpong", t, t.wall / kRoundTrips * 1e6, "us/round-trip");
}

// main spawns the relays (PIDs 2 .. R+1), sends job i to relay 2 + i % R,
// then receives every answer. relay(n): n times, receive a job, count
// `steps` steps, and send the job to 1.
Assembler fan_program(int steps) {
  Assembler a;
  a.repeat(0, kRelays,
           [&] { a.num(kJobs / kRelays).num(steps).spawn("relay", 2).op(OpCode::Pop); });
  a.repeat(0, kJobs, [&] {
    a.op(OpCode::GetLocal, 0).num(kRelays).op(OpCode::Modulo).num(2).op(OpCode::Add);
    a.op(OpCode::GetLocal, 0).send();
  });
  a.repeat(0, kJobs, [&] { a.op(OpCode::Receive).op(OpCode::Pop); });
  a.op(OpCode::Halt);
  // relay(n, steps); locals: 0 n, 1 steps, 2 jobs done, 3 the job, 4 step
  a.function("relay", 2);
  a.num(0).op(OpCode::SetLocal, 2);
  size_t loop = a.here();
  a.op(OpCode::GetLocal, 2).op(OpCode::GetLocal, 0).op(OpCode::Less);
  size_t done = a.jump_if_false();
  a.op(OpCode::Receive).op(OpCode::SetLocal, 3);
  a.num(0).op(OpCode::SetLocal, 4);
  size_t count = a.here();
  a.op(OpCode::GetLocal, 4).op(OpCode::GetLocal, 1).op(OpCode::Less);
  size_t counted = a.jump_if_false();
  a.increment(4).op(OpCode::Jump, count);
  a.land(counted);
  a.num(1).op(OpCode::GetLocal, 3).send().increment(2).op(OpCode::Jump, loop);
  a.land(done);
  a.push(Value()).op(OpCode::Return);
  return a;
}

void bench_fanout() {
  Timing t = run(fan_program(0));
  report("fanout", t, 2.0 * kJobs / t.wall / 1e6, "M msg/s");
}

void bench_fanwork() {
  Timing t = run(fan_program(kStepsPerJob));
  report("fanwork", t, 2.0 * kJobs / t.wall / 1e6, "M msg/s");
}

// main spawns N children, each sending one message to main, and collects them.
void bench_spawn() {
  Assembler a;
  a.repeat(0, kSpawns, [&] { a.spawn("child", 0).op(OpCode::Pop); });
  a.repeat(0, kSpawns, [&] { a.op(OpCode::Receive).op(OpCode::Pop); });
  a.op(OpCode::Halt);
  a.function("child", 0);
  a.num(1).num(1).send().push(Value()).op(OpCode::Return);

  Timing t = run(std::move(a));
  report("spawn", t, t.wall / kSpawns * 1e6, "us/actor");
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, void (*)()> benches = {{"live", bench_live},
                                                     {"pingpong", bench_pingpong},
                                                     {"fanout", bench_fanout},
                                                     {"fanwork", bench_fanwork},
                                                     {"spawn", bench_spawn}};
  std::vector<std::string> chosen(argv + 1, argv + argc);
  if (chosen.empty()) chosen = {"live", "pingpong", "fanout", "fanwork", "spawn"};
  fmt::print("# workers: {}\n", hardware_thread_count());
  for (const std::string& name : chosen) {
    auto bench = benches.find(name);
    if (bench == benches.end()) {
      fmt::print(stderr, "usage: actors_bench [live|pingpong|fanout|fanwork|spawn]...\n");
      return 64;
    }
    bench->second();
    std::fflush(stdout);
  }
  return 0;
}
