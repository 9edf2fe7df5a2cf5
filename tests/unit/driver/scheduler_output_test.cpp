// A program whose standard output the system refuses must not end as a
// success: run the real binary with its output on /dev/full (Linux; the test
// is skipped where the device does not exist).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome launch_into_full_device(const std::string& source) {
  fs::path dir = fs::temp_directory_path() / ("orx-full-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "prog.orx") << source;
  std::string command = "'" ORRINVEX_BINARY "' launch '" + (dir / "prog.orx").string() +
                        "' > /dev/full 2> '" + (dir / "err.txt").string() + "'";
  int raw = std::system(command.c_str());
  Outcome outcome;
  if (raw != -1 && WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
  std::stringstream err;
  err << std::ifstream(dir / "err.txt").rdbuf();
  outcome.err = err.str();
  fs::remove_all(dir);
  return outcome;
}

TEST(StandardOutput, RefusedWritesFailTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  struct Case {
    const char* what;
    const char* source;
  } cases[] = {
      {"one short line, refused at the final flush", "transmit(\"hi\")\n"},
      {"more than a buffer, refused while running",
       "i = 0\norbit i < 20000 {\n  transmit(\"line \" + str(i))\n  i = i + 1\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = launch_into_full_device(c.source);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err.rfind("[X] Runtime error: could not write standard output", 0), 0u)
        << outcome.err;
  }
}

}  // namespace
