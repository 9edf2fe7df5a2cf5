#include "platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "files.h"
#include "output.h"
#include "termination.h"

extern char** environ;

namespace {

std::shared_mutex& env_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// Every child from its start until it has been waited for, so that a
// termination signal can end them all (signal_children). Never destroyed:
// the thread that handles a signal may use it while the process exits.
struct KnownChild {
  pid_t pid;
  bool own_group;  // the leader of a process group of its own
};
struct Children {
  std::mutex mutex;
  std::vector<KnownChild> live;
  bool closed = false;  // the process is ending: no new children
};
Children& children() {
  static Children* known = new Children;
  return *known;
}

void forget_child(pid_t pid) {
  Children& known = children();
  std::lock_guard lock(known.mutex);
  std::erase_if(known.live, [pid](const KnownChild& child) { return child.pid == pid; });
}

// Whether this process is in the foreground job of its controlling
// terminal. A child started then stays in that job, as under a shell: the
// terminal's signals reach it directly, and it may read the terminal.
bool in_terminal_foreground() {
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  pid_t foreground = ::tcgetpgrp(fd);
  ::close(fd);
  return foreground == ::getpgrp();
}

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); these two overloads accept either.
[[maybe_unused]] const char* strerror_result(int, const char* buffer) {
  return buffer;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) {
  return text;
}

// A pipe whose two ends are closed in every child that does not take them
// over explicitly.
bool make_pipe(int fds[2]) {
#if defined(__APPLE__)
  // macOS has no pipe2; children are started with POSIX_SPAWN_CLOEXEC_DEFAULT,
  // so the window before FD_CLOEXEC is set leaks nothing into them.
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return pipe2(fds, O_CLOEXEC) == 0;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kKilledBySignal;
}

// Whether a child's death by `signal` belongs to this process's end. A
// termination signal the terminal sent the whole job may have been taken by
// the handling thread a moment before that thread says so: a child killed
// by one is given that moment.
bool ending_with_this_process(int signal) {
  if (termination_underway()) return true;
  if (signal != SIGINT && signal != SIGTERM && signal != SIGHUP) return false;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (termination_underway()) return true;
  }
  return false;
}

// Waits for the child to end; it leaves the known children before it is
// reaped, while its pid still cannot belong to another process that a
// signal meant for it would reach.
int wait_pid(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  forget_child(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kKilledBySignal;
  }
  // A child killed as this process ends (by the signal it passed on, or one
  // the terminal sent the whole job) is no failure to report: the caller
  // waits for the end instead of carrying on.
  if (WIFSIGNALED(status) && ending_with_this_process(WTERMSIG(status))) wait_for_the_end();
  return exit_code_of(status);
}

// File actions and attributes of one spawn, released on scope exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int pipes[2][2] = {{-1, -1}, {-1, -1}};  // stdout, stderr: read end, write end
  int input_pipe[2] = {-1, -1};            // stdin: read end, write end
  bool own_group = false;                  // the child leads a process group of its own

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (auto& pipe : pipes) {
      close_fd(pipe[0]);
      close_fd(pipe[1]);
    }
    close_fd(input_pipe[0]);
    close_fd(input_pipe[1]);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int connect_null(posix_spawn_file_actions_t* actions, int fd) {
  return posix_spawn_file_actions_addopen(actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                          0);
}

int connect_inherited([[maybe_unused]] posix_spawn_file_actions_t* actions,
                      [[maybe_unused]] int fd) {
#if defined(__APPLE__)
  return posix_spawn_file_actions_addinherit_np(actions, fd);
#else
  return 0;  // descriptors without FD_CLOEXEC stay open across exec
#endif
}

// The child's working directory: the standard call where the system has it
// (found when the build is configured), else the older _np form. The macOS
// 26 SDK declares the standard one for macOS 26 and deprecates the other.
int add_chdir(posix_spawn_file_actions_t* actions, const char* dir) {
#if defined(ORRINVEX_HAVE_SPAWN_ADDCHDIR) && defined(__APPLE__)
  if (__builtin_available(macOS 26.0, *)) return posix_spawn_file_actions_addchdir(actions, dir);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  return posix_spawn_file_actions_addchdir_np(actions, dir);
#pragma clang diagnostic pop
#elif defined(ORRINVEX_HAVE_SPAWN_ADDCHDIR)
  return posix_spawn_file_actions_addchdir(actions, dir);
#else
  return posix_spawn_file_actions_addchdir_np(actions, dir);
#endif
}

// Prepares actions and attributes; `capture` false turns Capture into Null.
// Returns an errno value, 0 on success.
int prepare(const ProcessSpec& spec, bool capture, SpawnSetup& setup) {
  posix_spawn_file_actions_t* actions = &setup.actions;
  int rc = 0;
  switch (spec.input) {
    case InputMode::Null:
      rc = connect_null(actions, 0);
      break;
    case InputMode::Inherit:
      rc = connect_inherited(actions, 0);
      break;
    case InputMode::Bytes:
      if (!capture) {
        rc = connect_null(actions, 0);
        break;
      }
      if (!make_pipe(setup.input_pipe)) return errno;
      rc = posix_spawn_file_actions_adddup2(actions, setup.input_pipe[0], 0);
      break;
  }
  if (rc != 0) return rc;

  const OutputMode modes[2] = {spec.output, spec.error};
  for (int i = 0; i < 2; ++i) {
    int fd = i + 1;
    OutputMode mode = modes[i];
    if (mode == OutputMode::Capture && !capture) mode = OutputMode::Null;
    switch (mode) {
      case OutputMode::Capture:
        if (!make_pipe(setup.pipes[i])) return errno;
        rc = posix_spawn_file_actions_adddup2(actions, setup.pipes[i][1], fd);
        break;
      case OutputMode::Inherit:
        rc = connect_inherited(actions, fd);
        break;
      case OutputMode::Null:
        rc = connect_null(actions, fd);
        break;
    }
    if (rc != 0) return rc;
  }

  if (!spec.working_dir.empty()) {
    if (has_nul(spec.working_dir)) return EINVAL;
    rc = add_chdir(actions, spec.working_dir.c_str());
    if (rc != 0) return rc;
  }

  // The child starts with no blocked signals and with SIGPIPE at its default
  // action, whatever this process or the calling thread has set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &pipe_signal);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // A process group of its own, so that whatever the child starts ends with
  // it (signal_children); not in the foreground of a terminal, where the
  // child must stay in the terminal's job.
  setup.own_group = !in_terminal_foreground();
  if (setup.own_group) {
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return posix_spawnattr_setflags(&setup.attributes, flags);
}

// Spawns the prepared child; returns an errno value, 0 on success.
int spawn(const ProcessSpec& spec, SpawnSetup& setup, pid_t& pid) {
  if (spec.argv.empty()) return EINVAL;
  for (const std::string& arg : spec.argv) {
    if (has_nul(arg)) return EINVAL;
  }
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::shared_lock lock(env_mutex());
  // Known from the moment it exists: a termination signal handled
  // meanwhile waits for the start and then ends it too.
  Children& known = children();
  std::lock_guard registry(known.mutex);
  if (known.closed) return ECANCELED;
  int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc == 0) known.live.push_back({pid, setup.own_group});
  return rc;
}

// Writes `input` into the child's standard input (closed when all is
// written, or when the child stops reading) while reading both capture pipes
// until each reaches end of file, or until one holds more than `limit`
// bytes (false then). `input_fd` is non-blocking.
bool drain(int fds[2], std::string* sinks[2], int& input_fd, std::string_view input, size_t limit) {
  char buffer[65536];
  if (input_fd >= 0 && input.empty()) close_fd(input_fd);
  while (fds[0] >= 0 || fds[1] >= 0 || input_fd >= 0) {
    pollfd polls[3];
    int count = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[count] = {fds[i], POLLIN, 0};
      which[count++] = i;
    }
    if (input_fd >= 0) {
      polls[count] = {input_fd, POLLOUT, 0};
      which[count++] = 2;
    }
    if (poll(polls, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < count; ++k) {
      if (polls[k].revents == 0) continue;
      int i = which[k];
      if (i == 2) {
        ssize_t n = write(input_fd, input.data(), input.size());
        if (n > 0) {
          input.remove_prefix(static_cast<size_t>(n));
          if (input.empty()) close_fd(input_fd);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
          close_fd(input_fd);  // the child closed its end: the rest is not wanted
        }
        continue;
      }
      ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        std::string& sink = *sinks[i];
        if (limit != SIZE_MAX)
          grow_within(sink, sink.size() + static_cast<size_t>(n), limit + sizeof buffer);
        sink.append(buffer, static_cast<size_t>(n));
        if (sink.size() > limit) return false;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[i]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  close_fd(input_fd);
  return true;
}

}  // namespace

const char* platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

void prepare_large_buffer(char* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr size_t kLargeBuffer = 1 << 20;
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kLargePage = 2 << 20;
  if (size < kLargeBuffer) return;
  auto start = reinterpret_cast<uintptr_t>(data);
  uintptr_t end = start + size;
  // Whole pages inside the buffer only: the pages at its ends may hold other
  // allocations.
  uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
  uintptr_t last = end & ~(kPage - 1);
  if (first >= last) return;
  uintptr_t large_first = (start + kLargePage - 1) & ~(kLargePage - 1);
  uintptr_t large_last = end & ~(kLargePage - 1);
  if (large_first < large_last) {
    ::madvise(reinterpret_cast<void*>(large_first), large_last - large_first, MADV_HUGEPAGE);
  }
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

std::string os_error_text(int error_number) {
  char buffer[256] = "";
  const char* text = strerror_result(strerror_r(error_number, buffer, sizeof buffer), buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

Error os_failure(int error_number) {
  Error error = fail(os_error_text(error_number));
  error.os_code = error_number;
  return error;
}

void grow_within(std::string& buffer, size_t needed, size_t most) {
  if (needed <= buffer.capacity()) return;
  size_t capacity = std::max(needed, 2 * buffer.capacity());
  if (needed <= most) capacity = std::min(capacity, most);
  // A fresh string takes exactly the capacity it is asked for.
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(buffer);
  buffer.swap(bigger);
}

namespace {

struct ProgramArguments {
  std::mutex lock;
  std::optional<std::vector<std::string>> args;  // nothing until the driver sets them
};

ProgramArguments& program_argument_store() {
  static ProgramArguments store;
  return store;
}

}  // namespace

void set_program_arguments(std::vector<std::string> args) {
  ProgramArguments& store = program_argument_store();
  std::lock_guard guard(store.lock);
  store.args = std::move(args);
}

std::vector<std::string> program_arguments() {
  ProgramArguments& store = program_argument_store();
  {
    std::lock_guard guard(store.lock);
    if (store.args) return *store.args;
  }
  std::vector<std::string> args = process_arguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<std::optional<std::string>> read_input_line() {
  char* buffer = nullptr;
  size_t capacity = 0;
  errno = 0;
  ssize_t length = getline(&buffer, &capacity, stdin);
  int saved = errno;
  std::optional<std::string> line;
  if (length >= 0) line.emplace(buffer, static_cast<size_t>(length));
  std::free(buffer);
  if (length < 0) {
    if (std::ferror(stdin)) {
      std::clearerr(stdin);
      return os_failure(saved != 0 ? saved : EIO);
    }
    return std::optional<std::string>();
  }
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return line;
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
#if defined(__APPLE__)
  int count = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
#else
  // Linux: every argument followed by a NUL.
  Result<std::string> text = read_file_bytes("/proc/self/cmdline");
  if (!text.ok()) return args;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\0', pos);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(pos, end - pos));
    pos = end + 1;
  }
#endif
  return args;
}

std::vector<std::string> shared_library_names(const SharedLibrary& library) {
#if defined(__APPLE__)
  std::string file = fmt::format("lib{}.{}.dylib", library.name, library.major);
  std::vector<std::string> names = {file};
  for (const char* prefix : {"/opt/homebrew", "/usr/local"}) {
    if (!library.keg.empty())
      names.push_back(fmt::format("{}/opt/{}/lib/{}", prefix, library.keg, file));
    names.push_back(fmt::format("{}/lib/{}", prefix, file));
  }
  names.push_back("/opt/local/lib/" + file);
  if (!library.framework.empty()) {
    std::string binary = fmt::format("Library/Frameworks/{0}.framework/{0}", library.framework);
    if (std::optional<std::string> home = env_get("HOME"); home && !home->empty()) {
      names.push_back(*home + "/" + binary);
    }
    names.push_back("/" + binary);
  }
  if (!library.unversioned.empty())
    names.push_back(fmt::format("lib{}.dylib", library.unversioned));
#else
  std::vector<std::string> names = {fmt::format("lib{}.so.{}", library.name, library.major)};
  if (!library.unversioned.empty()) names.push_back(fmt::format("lib{}.so", library.unversioned));
#endif
  return names;
}

void* open_first_library(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
  }
  return nullptr;
}

void close_library(void* library) {
  ::dlclose(library);
}

void* library_symbol(void* library, const char* name) {
  return ::dlsym(library, name);
}

std::optional<std::string> executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
#else
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<size_t>(n));
  return path;
#endif
}

int64_t process_id() {
  return static_cast<int64_t>(::getpid());
}

uint32_t effective_user_id() {
  return static_cast<uint32_t>(::geteuid());
}

void write_error_pieces(std::span<const std::string_view> pieces) {
  // What the program printed comes first; a refusal counts as lost output.
  (void)flush_output();
  constexpr size_t kMostPieces = 16;
  iovec parts[kMostPieces];
  size_t count = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty() || count == kMostPieces) continue;
    parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  // The stream's lock keeps stdio's writers to standard error out meanwhile.
  flockfile(stderr);
  std::fflush(stderr);
  iovec* next = parts;
  while (count > 0) {
    ssize_t n = writev(STDERR_FILENO, next, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere left to say it
    }
    // A short write (a pipe that was nearly full): on from where it stopped.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  funlockfile(stderr);
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool stdin_and_stdout_are_terminals() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

std::optional<std::string> user_cache_dir() {
  if (std::optional<std::string> xdg = env_get("XDG_CACHE_HOME"); xdg && xdg->starts_with('/')) {
    return xdg;
  }
  std::optional<std::string> home = env_get("HOME");
  if (!home || home->empty()) return std::nullopt;
#if defined(__APPLE__)
  return *home + "/Library/Caches";
#else
  return *home + "/.cache";
#endif
}

std::optional<std::string> system_hostname() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';  // a name cut to fit need not end in NUL
  return std::string(name);
}

size_t hardware_threads() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
#endif
  return std::thread::hardware_concurrency();
}

std::optional<std::string> user_temp_dir() {
#if defined(__APPLE__) && defined(_CS_DARWIN_USER_TEMP_DIR)
  char buffer[PATH_MAX];
  size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return std::string(buffer);
#endif
  return std::nullopt;
}

namespace {

[[maybe_unused]] sigset_t sigpipe_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

[[maybe_unused]] bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Takes a pending SIGPIPE of the calling thread, if any, without waiting.
void consume_pending_sigpipe() {
#if !defined(__APPLE__)  // only Linux blocks SIGPIPE at all
  if (!sigpipe_pending()) return;
  sigset_t pipe_signal = sigpipe_set();
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
  }
#endif
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
#if !defined(__APPLE__)  // macOS sockets carry SO_NOSIGPIPE instead
  sigset_t pipe_signal = sigpipe_set();
  was_pending_ = sigpipe_pending();
  active_ = pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask_) == 0;
#endif
}

SigpipeBlock::~SigpipeBlock() {
  if (!active_) return;
  int saved_errno = errno;
  if (!was_pending_) consume_pending_sigpipe();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  errno = saved_errno;
}

std::optional<std::string> env_get(const std::string& name) {
  // A NUL would cut the name short and "=" would match inside another
  // variable's entry.
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (c == '=' || c == '\0') return std::nullopt;
  }
  std::shared_lock lock(env_mutex());
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status env_set(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
    return os_failure(EINVAL);
  }
  std::unique_lock lock(env_mutex());
  if (setenv(name.c_str(), value.c_str(), 1) != 0) return os_failure(errno);
  return ok_status();
}

Result<ProcessResult> run_process(const ProcessSpec& spec) {
  SpawnSetup setup;
  int rc = prepare(spec, true, setup);
  pid_t pid = -1;
  if (rc == 0) rc = spawn(spec, setup, pid);
  if (rc != 0) return os_failure(rc);

  // Close our copies of the write ends so end of file arrives when the child
  // (and anything it passed them to) is done.
  int read_ends[2];
  for (int i = 0; i < 2; ++i) {
    close_fd(setup.pipes[i][1]);
    read_ends[i] = setup.pipes[i][0];
    setup.pipes[i][0] = -1;
  }
  close_fd(setup.input_pipe[0]);
  int input_fd = setup.input_pipe[1];
  setup.input_pipe[1] = -1;
  if (input_fd >= 0) {
    fcntl(input_fd, F_SETFL, fcntl(input_fd, F_GETFL) | O_NONBLOCK);
#if defined(__APPLE__)
    fcntl(input_fd, F_SETNOSIGPIPE, 1);
#endif
  }
  // A child that stops reading its input must not end this process.
  std::optional<SigpipeBlock> no_sigpipe;
  if (input_fd >= 0) no_sigpipe.emplace();
  ProcessResult result;
  std::string* sinks[2] = {&result.output, &result.error};
  bool out_of_memory = false;
  bool within_limit = true;
  try {
    within_limit = drain(read_ends, sinks, input_fd, spec.input_bytes, spec.capture_limit);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  // A child stopped here is stopped with whatever it started (its group).
  pid_t stopped = setup.own_group ? -pid : pid;
  if (!within_limit) {
    kill(stopped, SIGKILL);
    close_fd(read_ends[0]);
    close_fd(read_ends[1]);
    close_fd(input_fd);
    result.exit_code = wait_pid(pid);
    result.over_limit = true;
    return result;
  }
  if (out_of_memory) {
    // Output that does not fit is not kept growing: the child loses its
    // pipes (and is stopped), and the call fails.
    std::string().swap(result.output);
    std::string().swap(result.error);
    close_fd(read_ends[0]);
    close_fd(read_ends[1]);
    close_fd(input_fd);
    kill(stopped, SIGKILL);
    wait_pid(pid);
    return fail(std::string("output too large to hold in memory"));
  }
  result.exit_code = wait_pid(pid);
  return result;
}

Result<ChildProcess> start_process(const ProcessSpec& spec) {
  SpawnSetup setup;
  int rc = prepare(spec, false, setup);
  pid_t pid = -1;
  if (rc == 0) rc = spawn(spec, setup, pid);
  if (rc != 0) return os_failure(rc);
  return ChildProcess{pid};
}

int wait_process(ChildProcess child) {
  return wait_pid(child.pid);
}

void detach_process(ChildProcess child) {
  std::thread([pid = child.pid] { wait_pid(pid); }).detach();
}

void signal_children(int signal) {
  Children& known = children();
  std::lock_guard lock(known.mutex);
  known.closed = true;
  for (const KnownChild& child : known.live)
    ::kill(child.own_group ? -child.pid : child.pid, signal);
}

bool children_remain() {
  Children& known = children();
  std::lock_guard lock(known.mutex);
  for (const KnownChild& child : known.live) {
    if (::kill(child.own_group ? -child.pid : child.pid, 0) == 0) return true;
  }
  return false;
}
