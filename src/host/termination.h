// Ending on SIGINT, SIGTERM and SIGHUP: the process ends as killed by the
// signal, as the user asked, but only after what it printed has been written
// out, the child processes it started have ended and the directories it
// registered here have been removed. The signals are taken by one thread
// with sigwait, so none of this runs inside a signal handler.
//
//   int main() { handle_termination_signals(); ... }
//   RemovedOnTermination guard(build_dir);  // while the directory is being filled
#pragma once

#include <cstdint>
#include <string>

// Starts the handling thread. Call it on the main thread before any other
// thread exists: the signals are blocked in the caller and so in every
// thread started afterwards (children start with none blocked). A signal
// this process started with ignored (nohup, a background job of a script)
// stays ignored. Returns false, leaving the signals as they were, when the
// thread cannot start.
//
// On the first signal: standard output and error are flushed and then held,
// so no thread writes after that; every child is sent the signal (its whole
// process group), and SIGKILL when it has not ended after half a second;
// the registered directories are removed; then the process ends by the
// signal's default action. A second signal, or a flush that has not
// finished after two seconds (a reader that stopped reading), cuts this
// short.
bool handle_termination_signals();

// Whether a termination signal is being handled or waits to be (one the
// terminal sent to the whole job, say, that a child has already died of).
bool termination_underway();

// For a thread whose work a termination signal ended (its child was
// killed): waits for the process to end, so that it does not carry on as if
// the child had failed by itself.
[[noreturn]] void wait_for_the_end();

// A directory removed, with everything in it, when a termination signal
// ends the process while the guard lives.
class RemovedOnTermination {
 public:
  explicit RemovedOnTermination(std::string path);
  ~RemovedOnTermination();
  RemovedOnTermination(const RemovedOnTermination&) = delete;
  RemovedOnTermination& operator=(const RemovedOnTermination&) = delete;

 private:
  uint64_t id_;
};
