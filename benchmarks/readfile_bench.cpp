// Speed of LaunchControl.ReadFile on 8 MB of prose, the whole way:
// 1. in this process, step by step: the engine's construction, the first
//    ReadFile (the matching automata still building their states), warm
//    ReadFile calls through the VM's own operation, and the steps a call is
//    made of measured alone (reading the file, the UTF-8 check,
//    normalisation, the payload rules, the string the program receives);
// 2. whole programs in fresh processes of the Orrinvex binary: one that
//    reads the file and prints its length, and hello.orx-sized one without
//    ReadFile, so that start-up can be told apart from the read.
//
// Times are CPU time (this thread, or user + system of a child), best of
// several runs, so that other work on a shared machine does not distort
// them. Compare instruction counts (perf stat -e instructions) for small
// changes.
//
// Usage: readfile_bench [--quick] [path/to/Orrinvex]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chunk.h"
#include "host_call.h"
#include "prose.h"
#include "security.h"
#include "text.h"
#include "value.h"
#include "vm.h"

extern char** environ;

using bench::best_time;
using bench::thread_seconds;

namespace {

constexpr size_t kMB = 1 << 20;
constexpr size_t kSize = 8 * kMB;
constexpr uint32_t kLaunchReadFile = 9;

// Page faults of this thread so far: a fresh 8 MB buffer costs some 2,000
// of them, and on a virtual machine each one is dear.
long thread_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

double mb_per_s(double seconds) {
  return static_cast<double>(kSize) / 1e6 / seconds;
}

// 8 MB of prose that ends on a whole character.
std::string prose_file_text(bool rich = false) {
  std::string text = rich ? bench::rich_prose(kSize + 16, 7) : bench::prose(kSize + 16, 7);
  text.resize(kSize);
  while (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) text.back() = 'x';
  return text;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_plain(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  struct stat info;
  if (::fstat(fd, &info) == 0) out.resize(static_cast<size_t>(info.st_size));
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return out;
}

// One ReadFile through the VM's own operation; false when it failed.
bool vm_read_file(VM& vm, const std::string& path) {
  vm.push(Value::string(Str(path)));
  Status done = vm.call_host(OpTable::Launch, kLaunchReadFile);
  if (!done.ok()) {
    std::fprintf(stderr, "ReadFile failed: %s\n", done.error().c_str());
    return false;
  }
  Result<Value> text = vm.pop();
  return text.ok() && text->kind() == ValueKind::String && text->as_string().size() == kSize;
}

// CPU seconds (user + system) of one run of `argv`, its output discarded;
// negative when it did not exit with status 0.
double child_seconds(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double best_child(int reps, const std::vector<std::string>& args) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    double t = child_seconds(args);
    if (t < 0) return -1;
    best = std::min(best, t);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string binary;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      binary = argv[i];
    }
  }
#ifdef ORRINVEX_BINARY
  if (binary.empty()) binary = ORRINVEX_BINARY;
#endif
  int reps = quick ? 2 : 7;

  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("orrinvex-readfile-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string prose_path = (dir / "prose.txt").string();
  std::string text = prose_file_text();
  write_text(prose_path, text);

  std::printf("LaunchControl.ReadFile, %zu MB of prose (MB = 10^6 bytes below)\n\n", kSize / kMB);
  std::printf("in this process\n");
  double t0 = thread_seconds();
  const SecurityEngine& engine = SecurityEngine::global();
  double build = thread_seconds() - t0;
  std::printf("  engine built                         %8.2f ms\n", build * 1e3);

  VM vm{Chunk{}};
  double first_start = thread_seconds();
  bool ok = vm_read_file(vm, prose_path);
  double first = thread_seconds() - first_start;
  if (!ok) return 1;
  std::printf("  first ReadFile (automata cold)       %8.2f ms  %8.1f MB/s\n", first * 1e3,
              mb_per_s(first));
  long faults_before = thread_faults();
  double warm = best_time(reps, [&] { ok = vm_read_file(vm, prose_path) && ok; });
  long faults = (thread_faults() - faults_before) / reps;
  if (!ok) return 1;
  std::printf(
      "  ReadFile, warm                       %8.2f ms  %8.1f MB/s  (%ld page faults each)\n",
      warm * 1e3, mb_per_s(warm), faults);

  std::string read_back;
  double t_read = best_time(reps, [&] { read_back = read_plain(prose_path); });
  bool utf8 = false;
  double t_utf8 = best_time(reps, [&] { utf8 = is_valid_utf8(read_back); });
  std::string normal;
  double t_norm = best_time(reps, [&] { normal = normalize(read_back); });
  std::optional<size_t> hit;
  double t_payload = best_time(reps, [&] { hit = engine.first_match(RuleList::Payload, normal); });
  bool passes = false;
  double t_factors =
      best_time(reps, [&] { passes = engine.factor_screen_passes(RuleList::Payload, normal); });
  double t_str = best_time(reps, [&] { Str copy(read_back); });
  std::printf(
      "  steps alone: read %.2f ms, UTF-8 check %.2f ms, normalize %.2f ms,\n"
      "    payload rules %.2f ms (%s; of which the factor scan %.2f ms, %s),\n"
      "    program string from bytes %.2f ms\n",
      t_read * 1e3, t_utf8 * 1e3, t_norm * 1e3, t_payload * 1e3, hit ? "matched!" : "no match",
      t_factors * 1e3, passes ? "passes" : "windows match", t_str * 1e3);
  if (!utf8 || hit) return 1;

  // The same on prose with the punctuation of real text, where the rules'
  // factors turn up often.
  std::string rich_path = (dir / "rich.txt").string();
  write_text(rich_path, prose_file_text(true));
  vm_read_file(vm, rich_path);
  double rich_warm = best_time(reps, [&] { ok = vm_read_file(vm, rich_path) && ok; });
  if (!ok) return 1;
  std::printf("  ReadFile, warm, rich prose           %8.2f ms  %8.1f MB/s\n", rich_warm * 1e3,
              mb_per_s(rich_warm));

  if (binary.empty()) {
    std::printf("\n(no Orrinvex binary given: whole programs skipped)\n");
  } else {
    std::string read_program = (dir / "read.orx").string();
    write_text(read_program,
               "system Bench {\n  permit os.read(\"\")\n}\n"
               "text = LaunchControl.ReadFile(\"" +
                   prose_path + "\")\ntransmit(len(text))\n");
    std::string hello_program = (dir / "hello.orx").string();
    write_text(hello_program, "transmit(\"Hello, Orrinvex!\")\n");
    int child_reps = quick ? 3 : 15;
    double hello = best_child(child_reps, {binary, "launch", hello_program});
    double whole = best_child(child_reps, {binary, "launch", read_program});
    if (hello < 0 || whole < 0) {
      std::printf("\n%s did not run the programs\n", binary.c_str());
      return 1;
    }
    std::printf("\nwhole programs (fresh processes, CPU time of the child)\n");
    std::printf("  hello program                        %8.2f ms\n", hello * 1e3);
    std::printf("  ReadFile program                     %8.2f ms  %8.1f MB/s\n", whole * 1e3,
                mb_per_s(whole));
    std::printf("  ReadFile program less hello          %8.2f ms  %8.1f MB/s\n",
                (whole - hello) * 1e3, mb_per_s(whole - hello));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
