// Output the system refuses is never lost without a word, and a run that lost
// output never ends as a success: the real binary with its standard output
// on /dev/full (Linux; skipped where the device does not exist) and on a pipe
// whose reader has gone while SIGPIPE is ignored (as some supervisors start
// their children). And the failure lines of actors that fail at the same
// moment come out whole, each with its own location block.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

std::string read_all(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Runs `Orrinvex launch prog.orx` with `source` as prog.orx in a shell
// line: `redirect` is where standard output goes, "{run}" in `shape` stands
// for the command with standard error and the status kept in files.
Outcome launch_with(const std::string& source, const std::string& redirect,
                    const std::string& shape = "{run}") {
  fs::path dir = fs::temp_directory_path() / ("orx-output-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "prog.orx") << source;
  std::string run = "'" ORRINVEX_BINARY "' launch '" + (dir / "prog.orx").string() + "' " +
                    redirect + " 2> '" + (dir / "err.txt").string() + "'; echo $? > '" +
                    (dir / "status").string() + "'";
  std::string script = shape;
  script.replace(script.find("{run}"), 5, run);
  std::ofstream(dir / "run.sh") << script << "\n";
  // A runaway program is stopped by the time-out instead of hanging the test.
  std::string command = "timeout 60 sh '" + (dir / "run.sh").string() + "'";
  int raw = std::system(command.c_str());
  Outcome outcome;
  EXPECT_TRUE(raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << script;
  std::string status = read_all(dir / "status");
  if (!status.empty()) outcome.status = std::stoi(status);
  outcome.err = read_all(dir / "err.txt");
  fs::remove_all(dir);
  return outcome;
}

constexpr const char* kEndlessPrinter =
    "i = 0\norbit true {\n  transmit(\"line \" + str(i))\n  i = i + 1\n}\n";

TEST(StandardOutput, RefusedWritesFailTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::string full = "> /dev/full";
  const std::string no_space = "No space left on device (os error 28)";
  struct Case {
    const char* what;
    const char* source;
    std::string err;
  } cases[] = {
      {"one short line, refused at the final flush", "transmit(\"hi\")\n",
       "[X] Runtime error: could not write standard output: " + no_space + "\n"},
      {"a printer that never stops ends at its first failed write", kEndlessPrinter,
       "[Orrinvex] actor 1 runtime error: transmit: cannot write standard output: " + no_space +
           "\n"},
      {"a failed write that the program catches still fails the run",
       "explore {\n  orbit true { transmit(\"x\") }\n} divert (e) {}\n",
       "[X] Runtime error: could not write standard output: " + no_space + "\n"},
      {"Exit(0) after lost output",
       "explore {\n  orbit true { transmit(\"x\") }\n} divert (e) {}\nLaunchControl.Exit(0)\n", ""},
      {"Exit(0) whose own flush fails", "transmit(\"hi\")\nLaunchControl.Exit(0)\n",
       "[Orrinvex] LaunchControl.Exit: could not write standard output: " + no_space + "\n"},
      {"a Flush the system refuses is caught, and the run still fails",
       "transmit(\"hi\")\nexplore { LaunchControl.Flush() } divert (e) { "
       "LaunchControl.PrintErr(e) }\ntransmit(\"after\")\n",
       "LaunchControl.Flush: " + no_space +
           "\n[X] Runtime error: could not write standard output: " + no_space + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = launch_with(c.source, full);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
  }
  // A status other than 0 is kept.
  Outcome chosen = launch_with(
      "explore {\n  orbit true { transmit(\"x\") }\n} divert (e) {}\nLaunchControl.Exit(7)\n",
      full);
  EXPECT_EQ(chosen.status, 7);
}

TEST(StandardOutput, ClosedPipeWithSigpipeIgnored) {
  // The reader takes a little and goes; the printer must stop.
  Outcome outcome =
      launch_with(kEndlessPrinter, "", "(trap '' PIPE; {run}) | head -c 100 > /dev/null");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "[Orrinvex] actor 1 runtime error: transmit: cannot write standard output: Broken pipe "
            "(os error 32)\n");
}

// Actors meet at a barrier, then all fail at once with messages of several
// KB. Each report is one line (with diagnostics, one line and its location
// block) that no other report cuts into.
TEST(ActorFailures, SimultaneousReportsComeOutWhole) {
  constexpr int kActors = 12;
  const std::string source =
      "fn fail(b, i) {\n"
      "  s = \"actor \" + str(i) + \" failed: \"\n"
      "  orbit len(s) < 3000 { s = s + \"abcdefghijklmnopqrstuvwxyz\" }\n"
      "  proc.barrier_wait(b)\n"
      "  x = 1 + s\n"
      "}\n"
      "b = proc.barrier_new(" +
      std::to_string(kActors) +
      ")\n"
      "for i in range(" +
      std::to_string(kActors) +
      ") {\n"
      "  spawn fail(b, i)\n"
      "}\n";
  // The report of actor i (PID i + 2), without its location block.
  auto report = [](int i) {
    std::string text = "actor " + std::to_string(i) + " failed: ";
    while (text.size() < 3000) text += "abcdefghijklmnopqrstuvwxyz";
    return "[Orrinvex] actor " + std::to_string(i + 2) +
           " runtime error: Add: expected two numbers, two strings, or two lists, got "
           "Float(1.0) and String(\"" +
           text + "\")\n";
  };
  for (bool diagnostics : {false, true}) {
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(std::string(diagnostics ? "with" : "without") + " diagnostics, run " +
                   std::to_string(run));
      Outcome outcome = launch_with(
          source, "> /dev/null",
          diagnostics ? "ORRINVEX_DIAGNOSTICS=1 {run}" : "env -u ORRINVEX_DIAGNOSTICS {run}");
      EXPECT_EQ(outcome.status, 1);
      // Cut before every report; the order of the reports is free.
      std::vector<std::string> blocks;
      size_t start = 0;
      while (start < outcome.err.size()) {
        size_t next = outcome.err.find("\n[Orrinvex] actor ", start);
        size_t end = next == std::string::npos ? outcome.err.size() : next + 1;
        blocks.push_back(outcome.err.substr(start, end - start));
        start = end;
      }
      ASSERT_EQ(blocks.size(), static_cast<size_t>(kActors)) << outcome.err.substr(0, 2000);
      std::vector<std::string> expected;
      for (const std::string& block : blocks) {
        // Which actor the block claims to be; its text must be that actor's.
        int pid = std::atoi(block.c_str() + std::string("[Orrinvex] actor ").size());
        std::string line = report(pid - 2);
        if (diagnostics) {
          size_t path_start = block.find("  --> ");
          ASSERT_NE(path_start, std::string::npos) << block.substr(0, 300);
          size_t path_end = block.find(":5\n", path_start);
          ASSERT_NE(path_end, std::string::npos) << block.substr(0, 300);
          std::string path = block.substr(path_start + 6, path_end - path_start - 6);
          line += "  --> " + path + ":5\n 5 |   x = 1 + s\n  at fail (" + path + ":5)\n";
        }
        EXPECT_EQ(block, line);
        expected.push_back(std::to_string(pid));
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(std::unique(expected.begin(), expected.end()), expected.end()) << "a PID twice";
    }
  }
}

}  // namespace
