// Actor scheduler benchmarks, on hand-assembled programs (no front end):
//
//   live     spawn 10,000 actors that all wait in `receive`, then release
//            them one message each: peak memory per live actor;
//   pingpong two spawned actors exchange 100,000 messages;
//   fanout   10,000 spawned actors each send one message to the main actor.
//
// benchmarks/actors_peer.py runs the same three shapes with Python threads
// and queues for comparison. Usage: actors_bench [live|pingpong|fanout]...
// (all three, in that order, by default; `live` first so that the peak
// resident size belongs to it).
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
constexpr int kPingPongMessages = 100'000;
constexpr int kFanOutActors = 10'000;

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

double run_seconds(Assembler program) {
  auto start = std::chrono::steady_clock::now();
  Result<RunEnd> status = run_to_completion(Scheduler(
      std::move(program.chunk), std::move(program.addresses), std::move(program.arities)));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!status.ok()) fmt::print(stderr, "scheduler failed: {}\n", status.error());
  return elapsed.count();
}

// main: spawn N waiters (PIDs 2 .. N+1), then send each one message.
// waiter: receive, end.
void bench_live() {
  Assembler a;
  a.num(0).op(OpCode::SetLocal, 0);
  size_t spawn_loop = a.here();
  a.op(OpCode::GetLocal, 0).num(kLiveActors).op(OpCode::Less);
  size_t spawned = a.jump_if_false();
  a.spawn("waiter", 0).op(OpCode::Pop).increment(0).op(OpCode::Jump, spawn_loop);
  a.land(spawned);
  a.num(0).op(OpCode::SetLocal, 0);
  size_t send_loop = a.here();
  a.op(OpCode::GetLocal, 0).num(kLiveActors).op(OpCode::Less);
  size_t sent = a.jump_if_false();
  a.op(OpCode::GetLocal, 0).num(2).op(OpCode::Add).num(1).send();
  a.increment(0).op(OpCode::Jump, send_loop);
  a.land(sent);
  a.op(OpCode::Halt);
  a.function("waiter", 0);
  a.op(OpCode::Receive).op(OpCode::Return);

  size_t before = current_rss();
  double seconds = run_seconds(std::move(a));
  size_t peak = peak_rss();
  double per_actor = before != 0 && peak > before ? static_cast<double>(peak - before) / kLiveActors
                                                  : static_cast<double>(peak) / kLiveActors;
  fmt::print("live      {:>6} actors  {:8.3f} s  peak {:7.1f} MB  {:7.1f} KB per live actor\n",
             kLiveActors, seconds, static_cast<double>(peak) / 1048576.0, per_actor / 1024.0);
}

// pong (PID 2): echo every message to PID 3 until "stop".
// ping (PID 3): n round trips with pong, then "stop" to pong and "done" to main.
void bench_pingpong() {
  Assembler a;
  a.spawn("pong", 0).op(OpCode::Pop);
  a.num(kPingPongMessages / 2).spawn("ping", 1).op(OpCode::Pop);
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

  double seconds = run_seconds(std::move(a));
  fmt::print("pingpong  {:>6} msgs    {:8.3f} s  {:12.0f} messages/s\n", kPingPongMessages, seconds,
             kPingPongMessages / seconds);
}

// main spawns N children, each sending one message to main, and collects them.
void bench_fanout() {
  Assembler a;
  a.num(0).op(OpCode::SetLocal, 0);
  size_t spawn_loop = a.here();
  a.op(OpCode::GetLocal, 0).num(kFanOutActors).op(OpCode::Less);
  size_t spawned = a.jump_if_false();
  a.spawn("child", 0).op(OpCode::Pop).increment(0).op(OpCode::Jump, spawn_loop);
  a.land(spawned);
  a.num(0).op(OpCode::SetLocal, 0);
  size_t collect_loop = a.here();
  a.op(OpCode::GetLocal, 0).num(kFanOutActors).op(OpCode::Less);
  size_t collected = a.jump_if_false();
  a.op(OpCode::Receive).op(OpCode::Pop).increment(0).op(OpCode::Jump, collect_loop);
  a.land(collected);
  a.op(OpCode::Halt);
  a.function("child", 0);
  a.num(1).num(1).send().push(Value()).op(OpCode::Return);

  double seconds = run_seconds(std::move(a));
  fmt::print("fanout    {:>6} actors  {:8.3f} s  {:12.0f} messages/s (spawn + send + receive)\n",
             kFanOutActors, seconds, kFanOutActors / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, void (*)()> benches = {
      {"live", bench_live}, {"pingpong", bench_pingpong}, {"fanout", bench_fanout}};
  std::vector<std::string> chosen(argv + 1, argv + argc);
  if (chosen.empty()) chosen = {"live", "pingpong", "fanout"};
  fmt::print("workers: {}\n", hardware_thread_count());
  for (const std::string& name : chosen) {
    auto bench = benches.find(name);
    if (bench == benches.end()) {
      fmt::print(stderr, "usage: actors_bench [live|pingpong|fanout]...\n");
      return 64;
    }
    bench->second();
    std::fflush(stdout);
  }
  return 0;
}
