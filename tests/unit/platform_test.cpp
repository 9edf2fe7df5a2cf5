/*
 * Runs the platform layer against the real operating system: error text, repair of broken UTF-8,
 * environment changes and child processes. Process cases fill a ProcessSpec, often through
 * shell(), and hand it to run_process(), which returns the exit code and captured streams
 * together. start_process() instead returns a running child, which the caller must then wait for
 * or detach. A failed start is an error result, while a child that ran and exited with a nonzero
 * code is still a success.
 */
#include "platform.h"
#include "text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// The command stays one argument after -c, so sh alone splits and expands it.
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
  // Number 2 is ENOENT on both Linux and macOS, so one expected text serves either branch above.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Platform, LossyUtf8ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  // EF BF BD is U+FFFD, the replacement character. In the last case F4 may only be followed by 80
  // to 8F, so with 90 after it F4 is broken by itself and the three bytes left are stray: four
  // replacements. Some literals are split because a hex escape would otherwise swallow a following
  // letter such as b.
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

  // The quotes keep the space in the value, and printf adds no newline, so the output must match
  // exactly.
  auto child = run_process(shell("printf %s \"$ORX_PLATFORM_TEST_VAR\""));
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->output, "value one");

  // The environment stores NAME=value, so a name with '=' in it could not be read back. Error 22
  // is EINVAL.
  for (const char* bad : {"", "A=B"}) {
    auto status = env_set(bad, "x");
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error(), "Invalid argument (os error 22)");
  }
  // The explicit length keeps the embedded zero byte. Built from the bare literal, the string
  // would end at "A", which is a valid name.
  EXPECT_FALSE(env_set(std::string("A\0B", 3), "x").ok());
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
  // $$ is the shell's own process id, so the direct child dies by the signal. Killing a grandchild
  // would only give the shell an ordinary exit code.
  auto result = run_process(shell("kill -9 $$"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, kKilledBySignal);
}

TEST(Platform, ArgumentsPassWithoutShell) {
  ProcessSpec spec;
  // printf repeats its format for each argument left over, so the brackets show where every
  // argument begins and ends, and $HOME stays unexpanded.
  spec.argv = {"printf", "[%s]", "a b", "$HOME", "'; echo x", ""};
  auto result = run_process(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->output, "[a b][$HOME]['; echo x][]");
}

TEST(Platform, MissingProgramFailsToStart) {
  ProcessSpec spec;
  spec.argv = {"orx-no-such-program-xyz"};
  auto result = run_process(spec);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");

  spec.argv = {};
  EXPECT_FALSE(run_process(spec).ok());

  // The program itself is fine here, so only the working directory can make the start fail.
  spec = shell("true");
  spec.working_dir = "/orx/no/such/dir";
  EXPECT_FALSE(run_process(spec).ok());
}

TEST(Platform, WorkingDirectoryAndClosedInput) {
  // The temporary directory may be reached through a symbolic link, as on macOS; the canonical
  // path is what pwd can be compared with.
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
  // Four rounds of 300000 bytes go to each stream.
  EXPECT_EQ(result->output.size(), 1200000u);
  EXPECT_EQ(result->error.size(), 1200000u);
}

TEST(Platform, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated. A failed run leaves its element empty, which the comparison after the joins
  // reports.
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
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("orx_platform_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ProcessSpec spec = shell("echo started > marker; exit 7");
  spec.working_dir = dir.string();
  auto child = start_process(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  // The wait must come before the marker check, since until the child has exited the file may not
  // be there yet.
  EXPECT_EQ(wait_process(*child), 7);
  EXPECT_TRUE(std::filesystem::exists(dir / "marker"));

  spec = shell("exit 0");
  auto detached = start_process(spec);
  ASSERT_TRUE(detached.ok());
  detach_process(*detached);

  spec.argv = {"orx-no-such-program-xyz"};
  EXPECT_FALSE(start_process(spec).ok());
  std::filesystem::remove_all(dir);
}

TEST(Platform, InheritedStreamIsNotCaptured) {
  ProcessSpec spec = shell("echo '(child output shown in the test log)'; echo err >&2; exit 4");
  // Only standard output is inherited; standard error keeps its default and is still captured.
  spec.output = OutputMode::Inherit;
  auto result = run_process(spec);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 4);
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(result->error, "err\n");
}
