// Operating-system services shared by every host module: child processes,
// the process environment, process information, sockets and error texts.
// Everything OS-specific that the host modules need sits behind these
// functions.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// "macos" or "linux": the operating system this binary was built for.
const char* platform_name();

// The platform's description of an errno value in the form used by every
// host message: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// ---- Files ------------------------------------------------------------------
// Both fail with os_error_text of the system's error; a path holding a NUL
// character is refused with EINVAL, since the system would stop reading it at
// the NUL and so name another file than the one the caller checked.

// The whole file as UTF-8 text; a file that is not valid UTF-8 fails with
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

// Asks the system to back a large buffer that is about to be written with
// memory at once (in large pages where it can), instead of one page fault per
// 4 KB page on first touch: on a virtual machine those faults cost more than
// reading and checking the data. Small buffers and systems without the
// facility are left alone.
void prepare_large_buffer(char* data, size_t size);

// Creates or truncates the file (mode 0666 before the process mask) and
// writes all of `data`.
Status write_file(const std::string& path, std::string_view data);

// ---- Process information ----------------------------------------------------

// The command-line arguments of this process as the system holds them, the
// program path first (raw bytes). Empty when the system does not tell.
std::vector<std::string> process_arguments();

// The absolute path of the running executable, links resolved; nothing when
// the system does not tell.
std::optional<std::string> executable_path();

// Opens the first of the shared libraries `names` that loads (a name as the
// dynamic loader looks it up, or a path), kept private to its caller;
// nullptr when none does. Optional libraries are loaded on first use so
// that programs which never need them do not pay for them at start.
void* open_first_library(const std::vector<std::string>& names);

// The per-user temporary directory the system reports (macOS has one per
// user), or nothing where the system has no such notion.
std::optional<std::string> user_temp_dir();

// ---- Sockets --------------------------------------------------------------

// A new IPv4 TCP socket, closed on exec, whose writes to a peer that has gone
// fail with EPIPE instead of raising SIGPIPE where the system can set that
// per socket (macOS). -1 with errno set on failure.
int open_tcp_socket();

// Keeps writes in its scope from raising SIGPIPE on the calling thread where
// sockets cannot be told so themselves (Linux: TLS writes go through write(),
// which has no MSG_NOSIGNAL). A SIGPIPE raised meanwhile is consumed before
// the thread's mask is restored. Does nothing on macOS.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_mask_{};
  bool active_ = false;       // the mask was changed and must be restored
  bool was_pending_ = false;  // a SIGPIPE was pending before: leave it be
};

// ---- Environment ----------------------------------------------------------
// Reads and writes of the process environment go through one reader-writer
// lock (reads shared, writes exclusive); starting a child process holds the
// read side, so a child always sees a consistent environment.

// The variable's value, or nothing when it is unset.
std::optional<std::string> env_get(const std::string& name);

// Sets the variable for this process and the children it starts later.
// Fails with the system's error text (for an empty name, one holding "=" or a
// NUL character, or a value holding a NUL character).
Status env_set(const std::string& name, const std::string& value);

// ---- Child processes ------------------------------------------------------

// What a child's standard input is connected to: nothing, this process's
// own, or a pipe that run_process fills with ProcessSpec::input_bytes.
enum class InputMode { Null, Inherit, Bytes };
// What a child's standard output or error is connected to.
enum class OutputMode { Capture, Inherit, Null };

struct ProcessSpec {
  // argv[0] names the program, found through PATH unless it holds a "/".
  std::vector<std::string> argv;
  // Directory the child starts in; empty means the caller's.
  std::string working_dir;
  InputMode input = InputMode::Null;
  std::string input_bytes;  // what InputMode::Bytes feeds the child
  OutputMode output = OutputMode::Capture;
  OutputMode error = OutputMode::Capture;
};

// Exit code of a child that was ended by a signal.
constexpr int kKilledBySignal = -1;

struct ProcessResult {
  int exit_code = 0;   // 0-255, or kKilledBySignal
  std::string output;  // captured standard output (raw bytes)
  std::string error;   // captured standard error (raw bytes)
};

// Starts the child, reads both captured streams to their end (polling both,
// so a child that fills one pipe never blocks) and waits for it to exit.
// Fails only when the child cannot be started, with the system's error text
// (for a missing program: "No such file or directory (os error 2)").
Result<ProcessResult> run_process(const ProcessSpec& spec);

// A started child that has not been waited for.
struct ChildProcess {
  pid_t pid = -1;
};

// Starts the child without waiting. Capture is not available here: a
// Capture stream is connected to /dev/null instead.
Result<ChildProcess> start_process(const ProcessSpec& spec);

// Waits for the child to exit; returns its exit code or kKilledBySignal.
int wait_process(ChildProcess child);

// Lets the child run on by itself; its exit status is collected in the
// background so it never lingers as a zombie.
void detach_process(ChildProcess child);
