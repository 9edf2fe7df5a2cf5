// Operating-system services shared by every host module: error texts,
// process information, shared libraries, the process environment and child
// processes. Files and directories are in files.h, sockets in sockets.h;
// outside host/, the operating system is reached only through these three.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "result.h"

// "macos" or "linux": the operating system this binary was built for.
const char* platform_name();

// The platform's description of an errno value in the form used by every
// host message: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The same form for an error reported through std::error_code (by
// std::filesystem); other categories give their own message.
std::string os_error_text(const std::error_code& error);

// The failure of an operating-system call: os_error_text of the errno value
// as the message, the value itself as the error's os_code.
Error os_failure(int error_number);

// True when the text holds a NUL character, which no C string can carry:
// texts handed to the system are refused then (with EINVAL), since the
// system would stop reading at the NUL.
inline bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Asks the system to back a large buffer that is about to be written with
// memory at once (in large pages where it can), instead of one page fault per
// 4 KB page on first touch: on a virtual machine those faults cost more than
// reading and checking the data. Small buffers and systems without the
// facility are left alone.
void prepare_large_buffer(char* data, size_t size);

// Makes room in `buffer` for `needed` bytes in all, growing it by doubling
// but never past `most` bytes of capacity (when `needed` is within it):
// a buffer that reads toward a limit then holds the limit's size once
// more while it moves, not three times. (libstdc++'s reserve() doubles by
// itself, past any limit.)
void grow_within(std::string& buffer, size_t needed, size_t most);

// ---- Process information ----------------------------------------------------

// The command-line arguments of this process as the system holds them, the
// program path first (raw bytes). Empty when the system does not tell.
std::vector<std::string> process_arguments();

// The program's own arguments (LaunchControl.Args): what its command line
// holds after the program itself. The driver sets them for the programs it
// runs from source (the arguments after the source path); until they are
// set they are process_arguments() without the first (a compiled program's
// own executable). Set before any program runs; read from any thread.
void set_program_arguments(std::vector<std::string> args);
std::vector<std::string> program_arguments();

// The absolute path of the running executable, links resolved; nothing when
// the system does not tell.
std::optional<std::string> executable_path();

// This process's identifier.
int64_t process_id();

// The user id this process acts as (the owner of the files it creates).
uint32_t effective_user_id();

// Whether standard error is a terminal.
bool stderr_is_terminal();

// Writes the pieces to standard error as one write, after whatever standard
// output holds: lines that several threads write at once never interleave
// (nor with what others write through stdio meanwhile). Builds no string and
// allocates nothing, so it still works when a failure for the want of memory
// is reported.
void write_error_pieces(std::span<const std::string_view> pieces);
// Whether standard input and standard output both are terminals.
bool stdin_and_stdout_are_terminals();

// The per-user temporary directory the system reports (macOS has one per
// user), or nothing where the system has no such notion.
std::optional<std::string> user_temp_dir();

// Where this user's caches go: $XDG_CACHE_HOME when it is an absolute path,
// else ~/Library/Caches on macOS and ~/.cache elsewhere ($HOME); nothing
// when neither variable says.
std::optional<std::string> user_cache_dir();

// The machine's name as gethostname gives it (on Linux the same as
// /proc/sys/kernel/hostname, on macOS the name the user gave the Mac), or
// nothing when the system does not tell.
std::optional<std::string> system_hostname();

// The hardware threads this process may run on (its CPU affinity where the
// system has one), else the machine's count; 0 when unknown.
size_t hardware_threads();

// ---- Standard input -----------------------------------------------------------

// The next line of standard input without its line feed (raw bytes; a last
// line without one comes whole); nothing at the end of the input. Lines are
// read whole under the stream's lock, so two threads never share one.
Result<std::optional<std::string>> read_input_line();

// ---- Shared libraries -------------------------------------------------------
// Optional libraries (TLS, the window library) are loaded on first use, so
// that programs which never need them do not pay for them at start.

// A shared library the runtime may load, by the parts of its file names.
struct SharedLibrary {
  std::string_view name;   // "ssl": the file libssl.so.3 on Linux, libssl.3.dylib on macOS
  std::string_view major;  // "3"
  // Also looked up last without a version (a development link:
  // libSDL2.so, libSDL2.dylib); empty when not.
  std::string_view unversioned = {};
  // macOS: the Homebrew formula that keeps it out of Homebrew's prefix
  // ("openssl@3": keg-only), and the framework that may hold it instead
  // ("SDL2" for SDL2.framework); empty when there is none.
  std::string_view keg = {};
  std::string_view framework = {};
};

// The names `library` is looked up under, most specific first: as the
// loader finds it; on macOS also in the directories of Homebrew
// (/opt/homebrew, /usr/local, with its keg) and MacPorts (/opt/local/lib),
// and as its framework in ~/Library/Frameworks and /Library/Frameworks;
// then unversioned.
std::vector<std::string> shared_library_names(const SharedLibrary& library);

// Opens the first of the shared libraries `names` that loads (a name as the
// dynamic loader looks it up, or a path), kept private to its caller;
// nullptr when none does.
void* open_first_library(const std::vector<std::string>& names);
void close_library(void* library);
// The address of the symbol `name` in an opened library, or nullptr.
void* library_symbol(void* library, const char* name);

// The functions of one opened library, looked up by name into the function
// pointers of a table of the caller's.
class LibraryLookup {
 public:
  explicit LibraryLookup(void* library) : library_(library) {}
  // Stores the function `name` in `slot` (a pointer of the function's own
  // type); a missing function leaves it null and the lookup incomplete.
  template <class Function>
  void resolve(Function*& slot, const char* name) {
    slot = reinterpret_cast<Function*>(library_symbol(library_, name));
    complete_ = complete_ && slot != nullptr;
  }
  bool complete() const { return complete_; }

 private:
  void* library_;
  bool complete_ = true;
};

// Opens the first of `names` that loads and fills an Api (a struct of
// function pointers) with resolve(api, lookup). Nothing when no library
// loads or a function is missing, in which case the library is closed
// again; otherwise it stays loaded for good.
template <class Api, class Resolve>
std::optional<Api> load_library(const std::vector<std::string>& names, Resolve resolve) {
  void* library = open_first_library(names);
  if (library == nullptr) return std::nullopt;
  LibraryLookup lookup(library);
  Api api;
  resolve(api, lookup);
  if (!lookup.complete()) {
    close_library(library);
    return std::nullopt;
  }
  return api;
}

// ---- Signals ----------------------------------------------------------------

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

// The variable's value, or nothing when it is unset or the name is one the
// system cannot hold (empty, or holding "=" or a NUL character).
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

// Arguments and the working directory holding a NUL character are refused
// with EINVAL.
struct ProcessSpec {
  // argv[0] names the program, found through PATH unless it holds a "/".
  std::vector<std::string> argv;
  // Directory the child starts in; empty means the caller's.
  std::string working_dir;
  InputMode input = InputMode::Null;
  std::string input_bytes;  // what InputMode::Bytes feeds the child
  OutputMode output = OutputMode::Capture;
  OutputMode error = OutputMode::Capture;
  // Bytes kept of each captured stream: a child that writes more is
  // stopped (ProcessResult::over_limit).
  size_t capture_limit = SIZE_MAX;
};

// Exit code of a child that was ended by a signal.
constexpr int kKilledBySignal = -1;

struct ProcessResult {
  int exit_code = 0;   // 0-255, or kKilledBySignal
  std::string output;  // captured standard output (raw bytes)
  std::string error;   // captured standard error (raw bytes)
  // A captured stream passed ProcessSpec::capture_limit: the child was
  // killed, and the captured text is incomplete.
  bool over_limit = false;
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

// ---- Ending with this process -----------------------------------------------
// Every child started here is known from its start until it has been waited
// for. It leads a process group of its own, so that what it starts in turn
// ends with it, except while this process runs in the foreground of its
// controlling terminal: there the child stays in the terminal's job and
// receives the terminal's signals (Ctrl-C) itself, as under a shell.

// Sends `signal` to every known child (to its whole group where it has
// one); from then on no child starts (ECANCELED).
void signal_children(int signal);

// Whether a known child, or a member of its group, still exists.
bool children_remain();
