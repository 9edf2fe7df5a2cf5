/*
 * Checks the platform layer against the real system instead of fakes: small shell commands are run
 * as child processes, real loopback sockets are opened and real libraries are loaded. Most process
 * tests build a ProcessSpec, often through the shell helper, hand it to run_process and compare
 * the exit code and the two captured streams; one test uses start_process, whose child is then
 * waited for or detached. Environment variables belong to the whole test process, so a change made
 * in one test is seen by later reads and by children. Expected values differ by platform where the
 * system itself differs.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sockets.h"
#include "spawn_check.h"
#include "text.h"

namespace {

// The command travels as a single argument, so quoting, variables and redirections in it are
// handled by sh in the child and not by the code that starts it.
ProcessSpec shell(const std::string& command) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", command};
  return spec;
}

}  // namespace

TEST(Platform, NameAndErrorText) {
#if defined(__APPLE__)
  EXPECT_STREQ(platform_name(), "macos");
#else
  EXPECT_STREQ(platform_name(), "linux");
#endif
  // Error 2 is ENOENT on both platforms, and the number is part of the expected text.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Platform, LossyUtf8ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\xFF"
  // directly before "b" would be read as one oversized escape. EF BF BD is the UTF-8 form of the
  // replacement character U+FFFD. The F4 90 case lies above U+10FFFF, so its four bytes give four
  // replacements, while the valid F0 9F 98 80 passes unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"x\xE2\x82", "x\xEF\xBF\xBD"},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      // Overlong form and surrogate: every byte is its own broken sequence.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Platform, EnvironmentSetIsSeenByReadsAndChildren) {
  ASSERT_TRUE(env_set("ORX_PLATFORM_TEST_VAR", "value one").ok());
  EXPECT_EQ(env_get("ORX_PLATFORM_TEST_VAR"), std::optional<std::string>("value one"));
  EXPECT_EQ(env_get("ORX_PLATFORM_TEST_UNSET_VAR"), std::nullopt);

  // The variable is expanded by the child's sh, which shows that the value reached the child's
  // environment and not just this process's own reads.
  auto child = run_process(shell("printf %s \"$ORX_PLATFORM_TEST_VAR\""));
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->output, "value one");

  // An empty name, or one holding '=', cannot form a NAME=value entry, so both are refused with
  // EINVAL, which is 22.
  for (const char* bad : {"", "A=B"}) {
    auto status = env_set(bad, "x");
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error(), "Invalid argument (os error 22)");
  }
  // The explicit length keeps the NUL inside the string; built from the bare literal, the name
  // would end at "A" and be acceptable.
  EXPECT_FALSE(env_set(std::string("A\0B", 3), "x").ok());
  // A name the system cannot hold is unset, though the C library would find
  // the entry "ORX_PLATFORM_TEST_EQ=a=b" by its prefix.
  ASSERT_TRUE(env_set("ORX_PLATFORM_TEST_EQ", "a=b").ok());
  EXPECT_EQ(env_get("ORX_PLATFORM_TEST_EQ=a"), std::nullopt);
  // Cut at its NUL, this name would match the variable set just above, so a lookup that ignored
  // the string's length would wrongly return "a=b".
  EXPECT_EQ(env_get(std::string("ORX_PLATFORM_TEST_EQ") + '\0'), std::nullopt);
  EXPECT_EQ(env_get(""), std::nullopt);
  EXPECT_FALSE(env_set("ORX_PLATFORM_TEST_VAR", std::string("x\0y", 3)).ok());
}

TEST(Platform, CapturesBothStreamsAndExitCode) {
  auto result = run_process(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->output, "out");
  EXPECT_EQ(result->error, "err");
}

TEST(Platform, SignalledChildHasDistinguishedExitCode) {
  // $$ is the shell's own pid, so the direct child dies by the signal. If a grandchild were killed
  // instead, sh would exit normally with a code such as 137, and nothing would be tested.
  auto result = run_process(shell("kill -9 $$"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, kKilledBySignal);
}

TEST(Platform, ArgumentsPassWithoutShell) {
  ProcessSpec spec;
  // printf reuses its format until the arguments run out, so four arguments give four bracket
  // pairs. The brackets make the boundaries visible: a split "a b", an expanded $HOME or a dropped
  // empty argument would each change the output.
  spec.argv = {"printf", "[%s]", "a b", "$HOME", "'; echo x", ""};
  auto result = run_process(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->output, "[a b][$HOME]['; echo x][]");
}

TEST(Platform, MissingProgramFailsToStart) {
  // Where a failed exec is not reported back to the parent, a missing program cannot be told apart
  // at start, so the whole test is skipped.
  if (!spawn_reports_exec_failure()) GTEST_SKIP() << kSpawnCannotFail;
  ProcessSpec spec;
  spec.argv = {"orx-no-such-program-xyz"};
  auto result = run_process(spec);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");

  // With no arguments there is no program name to run, which has to be an error too.
  spec.argv = {};
  EXPECT_FALSE(run_process(spec).ok());

  // The program exists here, so the failure can come only from the working directory.
  spec = shell("true");
  spec.working_dir = "/orx/no/such/dir";
  EXPECT_FALSE(run_process(spec).ok());

  // Texts with a NUL would reach the child cut short: refused.
  spec = shell(std::string("echo a") + '\0' + "; echo b");
  // Cut at the NUL, the command would be "echo a" and would succeed, so the error shows that the
  // text was checked before any child ran.
  auto cut = run_process(spec);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "Invalid argument (os error 22)");
  spec = shell("true");
  // Cut at the NUL, this path would be "/", a valid directory. Both ways of starting a child must
  // refuse it.
  spec.working_dir = std::string("/") + '\0' + "tmp";
  EXPECT_FALSE(run_process(spec).ok());
  EXPECT_FALSE(start_process(spec).ok());
}

TEST(Platform, WorkingDirectoryAndClosedInput) {
  // Symbolic links are resolved first because pwd in the child reports the real path; on macOS the
  // temporary directory is reached through a link.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ProcessSpec spec = shell("pwd; cat; echo end");
  spec.working_dir = dir.string();
  auto result = run_process(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  // cat reads /dev/null and ends at once instead of waiting for input.
  EXPECT_EQ(result->output, dir.string() + "\nend\n");
}

TEST(Platform, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream carries far more than a pipe buffer; a reader that drained
  // one stream before the other would block forever.
  auto result = run_process(
      shell("i=0; while [ $i -lt 4 ]; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; "
            "i=$((i+1)); done"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  // Four rounds of 300000 bytes on each stream make 1200000, and the sizes must match exactly, so
  // nothing may be lost at the end either.
  EXPECT_EQ(result->output.size(), 1200000u);
  EXPECT_EQ(result->error.size(), 1200000u);
}

TEST(Platform, CaptureLimitStopsAChildThatWritesOnAndOn) {
  ProcessSpec endless = shell("yes");
  endless.capture_limit = 1 << 20;
  auto result = run_process(endless);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->over_limit);
  // The limit is 1048576 bytes, and a child counts as over it only once more than that has been
  // read. The captured text therefore ends above the limit, by up to one read of 65536 bytes. The
  // exit code is not checked, since the child was stopped and did not finish by itself.
  EXPECT_GT(result->output.size(), size_t{1} << 20);
  EXPECT_LE(result->output.size(), (size_t{1} << 20) + 65536);  // one read past it at most

  // The same on standard error; output within the limit is whole.
  ProcessSpec on_error = shell("printf kept; yes >&2");
  on_error.capture_limit = 1 << 20;
  result = run_process(on_error);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->over_limit);
  EXPECT_EQ(result->output, "kept");

  // Exactly 1048576 bytes, equal to the limit: this must count as within it, and the child must be
  // left to exit normally.
  ProcessSpec exact = shell("head -c 1048576 /dev/zero");
  exact.capture_limit = 1 << 20;
  result = run_process(exact);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->over_limit);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->output.size(), size_t{1} << 20);
}

TEST(Platform, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes its own
  // element without a lock. A failed run leaves its element empty, which the comparison after the
  // joins reports.
  std::vector<std::string> outputs(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i, &outputs] {
      auto result = run_process(shell("echo " + std::to_string(i)));
      if (result.ok()) outputs[i] = result->output;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(Platform, StartedChildIsWaitedOrDetached) {
  // The pid keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("orx_platform_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ProcessSpec spec = shell("echo started > marker; exit 7");
  spec.working_dir = dir.string();
  auto child = start_process(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  // Waiting has to come before the marker check, because start_process returns without waiting for
  // the child to write the file.
  EXPECT_EQ(wait_process(*child), 7);
  EXPECT_TRUE(std::filesystem::exists(dir / "marker"));

  spec = shell("exit 0");
  auto detached = start_process(spec);
  ASSERT_TRUE(detached.ok());
  detach_process(*detached);

  spec.argv = {"orx-no-such-program-xyz"};
  // Guarded like the missing program test: the start can fail visibly only where exec errors reach
  // the parent.
  if (spawn_reports_exec_failure()) {
    EXPECT_FALSE(start_process(spec).ok());
  }
  std::filesystem::remove_all(dir);
}

TEST(Platform, InheritedStreamIsNotCaptured) {
  ProcessSpec spec = shell("echo '(child output shown in the test log)'; echo err >&2; exit 4");
  // Only standard output is passed through, so result->output stays empty while standard error is
  // still captured.
  spec.output = OutputMode::Inherit;
  auto result = run_process(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 4);
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(result->error, "err\n");
}

TEST(Platform, ProcessArgumentsStartWithTheProgram) {
  std::vector<std::string> args = process_arguments();
  ASSERT_FALSE(args.empty());
  // Relies on the test binary having "host_tests" in its name or path.
  EXPECT_NE(args[0].find("host_tests"), std::string::npos) << args[0];
}

TEST(Platform, UserTempDirExistsWhereTheSystemHasOne) {
  std::optional<std::string> dir = user_temp_dir();
#if defined(__APPLE__)
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*dir)) << *dir;
#else
  EXPECT_EQ(dir, std::nullopt);
#endif
}

// A write to a connection the peer has reset fails with an error instead of
// ending the process with SIGPIPE, and the thread's signal state is as
// before afterwards.
TEST(Platform, SocketWritesToAGonePeerDoNotRaiseSigpipe) {
  // Port 0 lets the system pick a free port, so the test cannot clash with a port in use;
  // getsockname then reads back which one it was, in network byte order.
  Result<TcpSocket> listener = listen_tcp(0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener->descriptor(), reinterpret_cast<sockaddr*>(&address), &length);
  Result<TcpSocket> client = connect_tcp({{127, 0, 0, 1}, ntohs(address.sin_port)}, 5);
  ASSERT_TRUE(client.ok()) << client.error();
  {
    Result<TcpSocket> peer = accept_tcp(*listener);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // Closing with unread data resets the connection.
    linger reset{1, 0};
    // Linger switched on with a zero timeout turns the close at the end of this block into a reset
    // instead of an orderly shutdown.
    setsockopt(peer->descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

  // With a null new set, pthread_sigmask changes nothing and only reads the current mask.
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  int failure = 0;
  {
    // TLS writes go through write(), which no socket option covers on Linux.
    SigpipeBlock no_sigpipe;
    char data[4096] = {};
    // A write may still succeed if the reset has not arrived yet, so writing repeats until one
    // fails. errno is saved at once, before another call can change it.
    for (int i = 0; i < 1000 && failure == 0; ++i) {
      if (write(client->descriptor(), data, sizeof data) < 0) failure = errno;
    }
  }
  // Which error appears depends on whether the write meets the reset itself or an already broken
  // connection. The checks from here on run after the guard's block has ended, so they see the
  // state it leaves behind.
  EXPECT_TRUE(failure == EPIPE || failure == ECONNRESET) << failure;
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  // A blocked SIGPIPE stays pending and would strike once unblocked, so none may be left over from
  // the failed write.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// One loader for optional libraries: a library is used only with every
// function it was asked for.
TEST(Platform, LibrariesLoadOnlyWhenEveryFunctionIsThere) {
#if defined(__APPLE__)
  const std::vector<std::string> maths = {"libSystem.B.dylib"};
#else
  // The first name does not exist, so loading succeeds only if the loader goes on to the next
  // candidate.
  const std::vector<std::string> maths = {"orx-no-such-library.so", "libm.so.6"};
#endif
  struct Maths {
    double (*cos)(double) = nullptr;
    double (*sqrt)(double) = nullptr;
  };
  // The callback fills the table by resolving each pointer by name; the table comes back only if
  // all of them were found.
  std::optional<Maths> loaded = load_library<Maths>(maths, [](Maths& api, LibraryLookup& lookup) {
    lookup.resolve(api.cos, "cos");
    lookup.resolve(api.sqrt, "sqrt");
  });
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->cos(0.0), 1.0);
  EXPECT_EQ(loaded->sqrt(9.0), 3.0);

  struct Partial {
    double (*cos)(double) = nullptr;
    void (*missing)() = nullptr;
  };
  // cos is found but the other name is not, and one missing function is enough to reject the whole
  // table.
  EXPECT_FALSE(load_library<Partial>(maths, [](Partial& api, LibraryLookup& lookup) {
                 lookup.resolve(api.cos, "cos");
                 lookup.resolve(api.missing, "orx_no_such_function");
               }).has_value());
  // With no library opened the callback must not run at all, so running it counts as a failure.
  EXPECT_FALSE(load_library<Maths>({"orx-no-such-library.so"}, [](Maths&, LibraryLookup&) {
                 ADD_FAILURE() << "resolved without a library";
               }).has_value());
}

// The names a library is looked up under: the loader's name for it, and on
// macOS the package managers' directories and its framework.
TEST(Platform, SharedLibraryNames) {
  std::vector<std::string> sdl = shared_library_names(
      {.name = "SDL2-2.0", .major = "0", .unversioned = "SDL2", .framework = "SDL2"});
  std::vector<std::string> tls =
      shared_library_names({.name = "ssl", .major = "3", .keg = "openssl@3"});
#if defined(__APPLE__)
  ASSERT_FALSE(sdl.empty());
  // On macOS the major version goes before the suffix: name "SDL2-2.0" with major "0" gives
  // libSDL2-2.0.0.dylib. The loader's own name comes first and the unversioned one last; the
  // directories in between are checked for presence, not order.
  EXPECT_EQ(sdl.front(), "libSDL2-2.0.0.dylib");
  EXPECT_EQ(sdl.back(), "libSDL2.dylib");
  for (const char* expected :
       {"/opt/homebrew/lib/libSDL2-2.0.0.dylib", "/usr/local/lib/libSDL2-2.0.0.dylib",
        "/opt/local/lib/libSDL2-2.0.0.dylib", "/Library/Frameworks/SDL2.framework/SDL2"}) {
    EXPECT_NE(std::find(sdl.begin(), sdl.end(), expected), sdl.end()) << expected;
  }
  EXPECT_EQ(tls.front(), "libssl.3.dylib");
  for (const char* expected :
       {"/opt/homebrew/opt/openssl@3/lib/libssl.3.dylib",
        "/usr/local/opt/openssl@3/lib/libssl.3.dylib", "/opt/local/lib/libssl.3.dylib"}) {
    EXPECT_NE(std::find(tls.begin(), tls.end(), expected), tls.end()) << expected;
  }
#else
  // Here the major version follows the suffix, and the unversioned name is a fallback after it.
  // The ssl request gives no unversioned name, so it yields a single entry; framework and keg add
  // nothing on this platform.
  EXPECT_EQ(sdl, (std::vector<std::string>{"libSDL2-2.0.so.0", "libSDL2.so"}));
  EXPECT_EQ(tls, (std::vector<std::string>{"libssl.so.3"}));
#endif
}

// $XDG_CACHE_HOME when absolute, else the platform's place under $HOME.
TEST(Platform, UserCacheDir) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", std::nullopt}};
  // The test overwrites both variables for the whole process, so their values are kept and put
  // back at the end.
  for (Saved& s : saved) s.value = env_get(s.name);
#if defined(__APPLE__)
  const std::string under_home = "/home/someone/Library/Caches";
#else
  const std::string under_home = "/home/someone/.cache";
#endif
  ASSERT_TRUE(env_set("HOME", "/home/someone").ok());
  ASSERT_TRUE(env_set("XDG_CACHE_HOME", "/var/cache/someone").ok());
  EXPECT_EQ(user_cache_dir(), std::optional<std::string>("/var/cache/someone"));
  // A relative path is treated as if the variable were not set, so the result falls back to the
  // place under HOME.
  ASSERT_TRUE(env_set("XDG_CACHE_HOME", "relative/cache").ok());
  EXPECT_EQ(user_cache_dir(), under_home);
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(user_cache_dir(), under_home);
  ::unsetenv("HOME");
  // With neither variable set there is no base to build on, and the result is empty instead of a
  // guessed path.
  EXPECT_EQ(user_cache_dir(), std::nullopt);
  for (const Saved& s : saved) {
    // A variable that was absent is removed again, since setting it to an empty string would leave
    // it present.
    if (s.value) {
      ASSERT_TRUE(env_set(s.name, *s.value).ok());
    } else {
      ::unsetenv(s.name);
    }
  }
}

// The machine's name is the system's own (uname -n prints the same).
TEST(Platform, HostnameIsTheSystemsName) {
  std::optional<std::string> name = system_hostname();
  ASSERT_TRUE(name.has_value());
  Result<ProcessResult> uname = run_process(shell("uname -n"));
  ASSERT_TRUE(uname.ok());
  // uname ends its line with a newline, which the name itself does not carry.
  EXPECT_EQ(*name + "\n", uname->output);
}
