// The environment from many threads at once: SetEnv on one thread never
// tears a read on another, and every thread reads back what it set.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "builtins.h"
#include "host_call.h"
#include "vm.h"

namespace {

Status call(VM& vm, LaunchOpKind op) {
  return vm.call_host(OpTable::Launch, static_cast<uint32_t>(op));
}

TEST(LaunchControlEnvironment, ConcurrentSetsAndReadsStayConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      VM vm{Chunk{}};
      std::string name = "ORX_CONCURRENT_" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        std::string value(static_cast<size_t>(round % 50 + 1), static_cast<char>('a' + t));
        vm.push(Value::string(name));
        vm.push(Value::string(value));
        if (!call(vm, LaunchOpKind::SetEnv).ok()) ++mismatches[t];
        vm.push(Value::string(name));
        if (!call(vm, LaunchOpKind::GetEnv).ok() || vm.stack.back().as_string() != value)
          ++mismatches[t];
        // Readers of other variables run alongside the writers.
        if (!call(vm, LaunchOpKind::HomeDir).ok() || !call(vm, LaunchOpKind::Username).ok() ||
            !call(vm, LaunchOpKind::TempDir).ok())
          ++mismatches[t];
        vm.stack.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
