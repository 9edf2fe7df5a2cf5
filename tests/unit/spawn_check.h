// Whether this system's process start reports a program that cannot be
// executed. glibc's posix_spawn learns of a failed exec through memory the
// child shares with it until the exec; under qemu-user (CI's aarch64 build)
// the emulated child does not share it, so every spawn succeeds and the
// child exits with 127. Tests that expect a spawn to fail skip those checks
// where it cannot.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

inline constexpr const char* kSpawnCannotFail =
    "posix_spawn does not report a failed exec on this system (as under qemu-user)";

inline bool spawn_reports_exec_failure() {
  static const bool reports = [] {
    char program[] = "/nonexistent/orx-spawn-check";
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    int error = posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
    if (error == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    return error != 0;
  }();
  return reports;
}
