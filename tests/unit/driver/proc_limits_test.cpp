// proc calls that ask for more threads than the system will start end in
// their failure messages: no crash, no attempt to reserve room for them all;
// and a spawn whose worker threads cannot start fails at once, where it is.
//
// The Orrinvex binary runs as a child process with a small per-user process
// limit. That limit does not bind root, so the child drops to a user id of its
// own first: the limit counts every process and thread of the user, and a
// user id no account has runs nothing else, however much the machine's users
// (or a parallel run of this test) already run. Without root the test is
// skipped.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every started thread waits on barrier 1, which never fills, so the
// threads keep their place under the limit until the process ends.
constexpr const char* kProgram = R"(fn hold(x) { proc.barrier_wait(1) }
proc.barrier_new(1000000000)
explore { proc.thread_pool(1000000000000) } divert (e) { transmit(e) }
explore { proc.parallel_map(range(100000), "hold") } divert (e) { transmit(e) }
explore { proc.parallel_for(1000000000000000, "hold") } divert (e) { transmit(e) }
explore {
  for i in range(100000) { proc.thread("hold", 1, i) }
} divert (e) { transmit(e) }
transmit("still running")
)";

struct ChildRun {
  std::string out;
  int status = -1;
};

// Runs `binary launch limits.orx` in `dir` as user and group `id` with at
// most `max_tasks` processes and threads for that user.
ChildRun run_limited(const std::string& binary, const fs::path& dir, uid_t id, rlim_t max_tasks) {
  // Leak checking would need one more thread at exit. Under qemu-user (CI's
  // aarch64 build) the emulator finds the target's C library through
  // QEMU_LD_PREFIX.
  std::vector<std::string> environment = {"ASAN_OPTIONS=detect_leaks=0"};
  if (const char* root = std::getenv("QEMU_LD_PREFIX")) {
    environment.push_back(std::string("QEMU_LD_PREFIX=") + root);
  }
  std::vector<const char*> envp;
  for (const std::string& entry : environment) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(90);
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0)
      _exit(91);
    rlimit limit{max_tasks, max_tasks};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(92);
    const char* argv[] = {binary.c_str(), "launch", "limits.orx", nullptr};
    execve(binary.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
    _exit(93);
  }
  close(pipe_fds[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A directory holding `program` as limits.orx and a copy of the binary that
// the user `id` may run, for run_limited; removed with the object.
class LimitedRun {
 public:
  explicit LimitedRun(const char* program) {
    dir_ = fs::temp_directory_path() /
           ("orx-proc-limits-" + std::to_string(getpid()) + "-" + std::to_string(++serial_));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "limits.orx") << program;
    // The child's user may not enter the build tree (a home directory of mode
    // 0700, say), so it runs a copy of the binary from the temporary directory.
    binary_ = dir_ / "Orrinvex";
    {
      std::ifstream in(ORRINVEX_BINARY, std::ios::binary);
      std::ofstream(binary_, std::ios::binary) << in.rdbuf();
    }
    fs::permissions(binary_, static_cast<fs::perms>(0755));
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  ~LimitedRun() { fs::remove_all(dir_); }
  LimitedRun(const LimitedRun&) = delete;
  LimitedRun& operator=(const LimitedRun&) = delete;

  ChildRun run(uid_t id, rlim_t max_tasks) const {
    return run_limited(binary_.string(), dir_, id, max_tasks);
  }

 private:
  static inline int serial_ = 0;
  fs::path dir_;
  fs::path binary_;
};

// A user id far above any account's, one per test process.
uid_t fresh_user_id() {
  uid_t id = 1'900'000'000u + static_cast<uid_t>(getpid() % 1'000'000);
  EXPECT_EQ(getpwuid(id), nullptr) << id;
  return id;
}

// The cores this process may run on, as the scheduler counts its workers.
unsigned usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

std::string loaded_line(std::string_view program) {
  return "[v] Source Loaded (" + std::to_string(program.size()) + " bytes)\n";
}

TEST(ProcLimits, ThreadCountsBeyondTheSystemLimitFailWithTheirMessages) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child under another user";
  LimitedRun limited(kProgram);
  // Room for the scheduler's own threads and a few dozen more.
  rlim_t tasks = std::thread::hardware_concurrency() + 40;
  ChildRun run = limited.run(fresh_user_id(), tasks);

  EXPECT_EQ(run.status, 0) << run.out;
  std::string expected = loaded_line(kProgram);
  expected += "proc: failed to spawn pool worker\n";
  expected += "proc: parallel_map thread spawn failed\n";
  expected += "proc: parallel_for thread spawn failed\n";
  expected += "proc: failed to spawn OS thread\n";
  expected += "still running\n";
  EXPECT_EQ(run.out, expected);
}

// Without room for a single thread, or for only some of the workers, the
// first spawn is the main actor's runtime error: not a silent PID 0 that
// leaves the main actor waiting for a message (and reported deadlocked), nor
// a message at the very end.
TEST(ProcLimits, ASpawnWhoseWorkersCannotStartFailsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child under another user";
  constexpr const char* program = R"(fn reply() { send "reply" to 1 }
transmit("before the spawn")
spawn reply()
transmit(receive)
)";
  LimitedRun limited(program);
  uid_t id = fresh_user_id();
  // The fewest tasks a program that spawns nothing runs with: the process
  // itself, and an emulator's own threads (qemu-user starts one).
  LimitedRun alone("transmit(\"alone\")\n");
  rlim_t base = 1;
  while (base < 8 && alone.run(id, base).status != 0) ++base;
  ASSERT_EQ(alone.run(id, base).status, 0) << "a program without actors needs more than 8 tasks";
  // At the base no thread starts; two more start two workers of more (one
  // per core the process may use).
  std::vector<rlim_t> limits = {base};
  if (usable_cores() >= 3) limits.push_back(base + 2);
  for (rlim_t tasks : limits) {
    SCOPED_TRACE("at most " + std::to_string(tasks) + " tasks");
    ChildRun run = limited.run(id, tasks);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out, loaded_line(program) +
                           "before the spawn\n"
                           "[Orrinvex] actor 1 runtime error: failed to spawn worker thread\n");
  }
}

}  // namespace
