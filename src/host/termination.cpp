#include "termination.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "files.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long a flush may take before the process ends without it.
constexpr auto kFlushDeadline = 2s;
// How long children have to end by the signal before they are killed.
constexpr auto kChildGrace = 500ms;

// The directories to remove, by guard. Never destroyed: the ending thread
// may use it while the process exits.
struct Directories {
  std::mutex mutex;
  std::map<uint64_t, std::string> paths;
  uint64_t next_id = 0;
  bool ending = false;  // guards no longer take their directories back
};
Directories& directories() {
  static Directories* registered = new Directories;
  return *registered;
}

std::atomic<bool> underway{false};
std::atomic<bool> flushed{false};
std::atomic<bool> ending_claimed{false};

// Ends the process by `signal`'s default action, from whichever thread.
[[noreturn]] void die_by(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_kill(pthread_self(), signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // delivered here, and the process ends
  _exit(128 + signal);
}

void remove_directories() {
  Directories& registered = directories();
  std::map<uint64_t, std::string> paths;
  {
    std::lock_guard lock(registered.mutex);
    paths = registered.paths;
  }
  for (const auto& [id, path] : paths) {
    // A thread still writing into it may add an entry between two passes.
    for (int pass = 0; pass < 3 && !remove_tree(path).ok() && path_exists(path); ++pass) {
    }
  }
}

// Children, directories, the end: after the output has been flushed, or
// without it when the flush did not finish in time. Done once.
[[noreturn]] void end_the_rest(int signal) {
  if (ending_claimed.exchange(true)) wait_for_the_end();  // the other thread ends the process
  signal_children(signal);
  auto deadline = std::chrono::steady_clock::now() + kChildGrace;
  while (children_remain() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (children_remain()) {
    signal_children(SIGKILL);
    deadline = std::chrono::steady_clock::now() + kChildGrace;
    while (children_remain() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  remove_directories();
  die_by(signal);
}

[[noreturn]] void end_in_order(int signal) {
  // What was printed comes out; the locks stay held, so nothing is written
  // after it (a thread that reports its child's end as a failure, say).
  flockfile(stdout);
  fflush(stdout);
  flockfile(stderr);
  fflush(stderr);
  flushed.store(true);
  end_the_rest(signal);
}

int next_signal(const sigset_t& set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

void handle_signals(sigset_t set) {
  int first = next_signal(set);
  underway.store(true);
  {
    // A guard that ends from now on (its compile failing as its build tool
    // is stopped) leaves its directory to be removed.
    Directories& registered = directories();
    std::lock_guard lock(registered.mutex);
    registered.ending = true;
  }
  try {
    std::thread([first] { end_in_order(first); }).detach();
  } catch (const std::system_error&) {
    end_in_order(first);
  }
  try {
    std::thread([first] {
      std::this_thread::sleep_for(kFlushDeadline);
      if (!flushed.load()) end_the_rest(first);
    }).detach();
  } catch (const std::system_error&) {
  }
  next_signal(set);  // a second signal: at once
  die_by(first);
}

}  // namespace

bool handle_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (int signal : kTerminationSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
    any = true;
  }
  if (!any) return true;
  sigset_t old_mask;
  if (pthread_sigmask(SIG_BLOCK, &set, &old_mask) != 0) return false;
  try {
    std::thread(handle_signals, set).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return false;
  }
  return true;
}

bool termination_underway() {
  if (underway.load()) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int signal : kTerminationSignals) {
    if (sigismember(&pending, signal) == 1) return true;
  }
  return false;
}

void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(1h);
}

RemovedOnTermination::RemovedOnTermination(std::string path) {
  Directories& registered = directories();
  std::lock_guard lock(registered.mutex);
  id_ = registered.next_id++;
  registered.paths.emplace(id_, std::move(path));
}

RemovedOnTermination::~RemovedOnTermination() {
  Directories& registered = directories();
  std::lock_guard lock(registered.mutex);
  if (!registered.ending) registered.paths.erase(id_);
}
