// The native builder around the build tools: front-end failures, the build
// directory and what it holds when a later step fails, the copied runtime
// sources, a failing runtime build, the runtime library cache, and quick
// complete builds against a small stand-in runtime (the real runtime is built
// by the end-to-end native test).
#include "native_compile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "compiler.h"
#include "lexer.h"
#include "parser.h"
#include "platform.h"
#include "runtime_library.h"
#include "serialize.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Category = PipelineError::Category;

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string replace_all_in(std::string text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

const PipelineError& error_of(const std::variant<std::string, PipelineError>& result) {
  static const PipelineError none{Category::Runtime, "compile_to_binary succeeded"};
  const PipelineError* error = std::get_if<PipelineError>(&result);
  return error ? *error : none;
}

// Each test builds in its own temporary directory (TMPDIR), with the
// runtime sources taken from a directory that does not exist unless the test
// provides one: no test here reaches a build of the real runtime.
class NativeCompileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  TempDir work;
  ScopedEnv tmpdir{"TMPDIR", tmp.path.string()};
  ScopedEnv runtime{"ORRINVEX_RUNTIME_DIR", (work.path / "no-runtime").string()};

  fs::path build_dir() const { return native_build_dir(); }
  // The failure when the runtime sources are missing: the fixed line, then
  // where they were looked for and how to name another place.
  std::string missing_runtime() const {
    return "Cannot read Orrinvex src: No such file or directory (os error 2)\n  looked in '" +
           (work.path / "no-runtime" / "src").string() +
           "' (from ORRINVEX_RUNTIME_DIR); set ORRINVEX_RUNTIME_DIR to the directory that "
           "holds the runtime sources' src/";
  }
};

TEST(NativeCompileNames, OutputStem) {
  struct Case {
    std::string path, stem;
  } cases[] = {
      {"prog.orx", "prog"},
      {"dir/sub/prog.orx", "prog"},
      {"prog", "prog"},
      {"a.b.orx", "a.b"},
      {"/abs/x.orx", "x"},
      {"my prog.orx", "my prog"},
      {"\xff\xfe.orx", "output"},
      {"dir/..", "output"},
      {"", "output"},
      {"caf\xc3\xa9.orx", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(output_stem(c.path), c.stem) << c.path;
}

TEST(NativeCompileNames, BuildDirectoryIsNamedAfterTheProcess) {
  std::string pid = std::to_string(::getpid());
  {
    ScopedEnv tmpdir("TMPDIR", "/some/tmp");
    EXPECT_EQ(native_build_dir(), "/some/tmp/Orrinvex_compile_" + pid);
  }
  ScopedEnv tmpdir("TMPDIR", "");
  EXPECT_EQ(native_build_dir(), "/tmp/Orrinvex_compile_" + pid);
}

TEST(NativeCompileNames, RuntimeDirDefaultsToThisSourceTree) {
  {
    ScopedEnv runtime("ORRINVEX_RUNTIME_DIR", "/elsewhere/runtime");
    EXPECT_EQ(runtime_source_dir(), "/elsewhere/runtime");
  }
  ScopedEnv runtime("ORRINVEX_RUNTIME_DIR", "");
  fs::path src = fs::path(runtime_source_dir()) / "src";
  EXPECT_TRUE(fs::exists(src / "driver" / "native_compile.cpp")) << src;
  EXPECT_TRUE(fs::exists(src / "concurrency" / "scheduler.h")) << src;
}

TEST_F(NativeCompileTest, FrontEndFailuresKeepTheirCategoryAndLeaveNoBuildDirectory) {
  struct Case {
    std::string source;
    Category category;
    std::string message;
    size_t span_start = 0, span_end = 0;
  } cases[] = {
      {"x = 1\ny = @", Category::Lex, "Unrecognized token: \"@\"", 10, 11},
      {"x = (1 + 2", Category::Parse, "Expected ')'."},
      {"fn f() {\n  LaunchControl.ReadFile(\"secret.txt\")\n}\n", Category::Security,
       "Security Breach: No permit for 'secret.txt' (requires os.read)."},
      {"chamber nowhere\n", Category::CodeGen,
       "chamber: module 'nowhere' not found (searched in '" + work.path.string() + "')"},
  };
  for (const Case& c : cases) {
    fs::path source = work.write("prog.orx", c.source);
    PipelineError error = error_of(compile_to_binary(source.string(), std::nullopt));
    EXPECT_EQ(error.category, c.category) << c.source;
    EXPECT_EQ(error.message, c.message) << c.source;
    EXPECT_EQ(error.span_start, c.span_start) << c.source;
    EXPECT_EQ(error.span_end, c.span_end) << c.source;
    EXPECT_FALSE(fs::exists(build_dir())) << c.source;
  }
}

TEST_F(NativeCompileTest, UnreadableSourceFails) {
  std::string missing = (work.path / "missing.orx").string();
  PipelineError error = error_of(compile_to_binary(missing, std::nullopt));
  EXPECT_EQ(error.category, Category::CodeGen);
  EXPECT_EQ(error.message, "Cannot read '" + missing + "': No such file or directory (os error 2)");

  fs::path bad = work.write("bad.orx", "transmit(\"\xff\")");
  error = error_of(compile_to_binary(bad.string(), std::nullopt));
  EXPECT_EQ(error.message,
            "Cannot read '" + bad.string() + "': stream did not contain valid UTF-8");
  EXPECT_FALSE(fs::exists(build_dir()));
}

// A missing runtime directory fails after the blob and the manifest are
// written; the build directory stays behind with them.
TEST_F(NativeCompileTest, MissingRuntimeDirKeepsBlobAndManifest) {
  fs::path source = work.write("hello.orx", "transmit(\"hi\")\n");
  PipelineError error = error_of(compile_to_binary(source.string(), std::nullopt));
  EXPECT_EQ(error.category, Category::CodeGen);
  EXPECT_EQ(error.message, missing_runtime());

  std::string blob = read_whole_file(build_dir() / "src" / "program.plb");
  Result<ProgramBlob> read =
      deserialize_blob(std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->chunk.code.empty());
  std::string manifest = read_whole_file(build_dir() / "build.ninja");
  EXPECT_NE(manifest.find("\nbuild release/hello: link "), std::string::npos) << manifest;
  EXPECT_FALSE(fs::exists(build_dir() / "src" / "main.cpp"));
}

// Modules are found next to the source file, not in the working directory.
TEST_F(NativeCompileTest, ChamberModulesAreFoundBesideTheSource) {
  fs::path source = work.write("app/main.orx", "chamber util\ntransmit(twice(4))\n");
  work.write("app/util.plt", "fn twice(x) { return x * 2 }\n");
  work.write("util.plt", "fn wrong() { return 0 }\n");  // in the working directory
  fs::path cwd = fs::current_path();
  fs::current_path(work.path);
  PipelineError error = error_of(compile_to_binary(source.string(), std::nullopt));
  fs::current_path(cwd);
  EXPECT_EQ(error.message, missing_runtime());

  std::string blob = read_whole_file(build_dir() / "src" / "program.plb");
  Result<ProgramBlob> read =
      deserialize_blob(std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->fn_addresses.contains("util.twice"));
  EXPECT_FALSE(read->fn_addresses.contains("wrong"));
}

// An executable script's "#!" line is skipped: the blob is that of the
// program without it, and lex errors keep their offsets into the whole file.
TEST_F(NativeCompileTest, AnInterpreterLineIsSkipped) {
  auto blob_of = [&](const std::string& text) {
    fs::path source = work.write("script.orx", text);
    EXPECT_EQ(error_of(compile_to_binary(source.string(), std::nullopt)).message,
              missing_runtime());
    return read_whole_file(build_dir() / "src" / "program.plb");
  };
  std::string program = "\ntransmit(\"hi\")\n";
  EXPECT_EQ(blob_of("#!/usr/bin/env -S Orrinvex run" + program), blob_of(program));

  fs::path source = work.write("bad.orx", "#!/bin/x\n@");
  PipelineError error = error_of(compile_to_binary(source.string(), std::nullopt));
  EXPECT_EQ(error.category, Category::Lex);
  EXPECT_EQ(error.span_start, 9u);
  EXPECT_EQ(error.span_end, 10u);
}

// An output path the executable could not be written to fails before
// anything is built: no build directory, nothing at the output path.
TEST_F(NativeCompileTest, UnwritableOutputPathFailsBeforeBuilding) {
  fs::path source = work.write("p.orx", "transmit(1)\n");
  fs::create_directories(work.path / "out");
  work.write("plain", "a file\n");
  ASSERT_EQ(::mkfifo((work.path / "fifo").c_str(), 0600), 0);
  auto q = [](const fs::path& path) { return "\"" + path.string() + "\""; };
  struct Case {
    fs::path output;
    std::string message;
  } cases[] = {
      {work.path / "out", "Cannot write the executable to " + q(work.path / "out") +
                              ": it is a directory (name the file, such as " +
                              q(work.path / "out" / "p") + ")"},
      {source, "Cannot write the executable to " + q(source) + ": it is the source file"},
      {work.path / "fifo",
       "Cannot write the executable to " + q(work.path / "fifo") + ": it is not a regular file"},
      {work.path / "none" / "p", "Cannot write the executable to " + q(work.path / "none" / "p") +
                                     ": directory " + q(work.path / "none") + " does not exist"},
      {work.path / "plain" / "p", "Cannot write the executable to " + q(work.path / "plain" / "p") +
                                      ": " + q(work.path / "plain") + " is not a directory"},
  };
  for (const Case& c : cases) {
    PipelineError error = error_of(compile_to_binary(source.string(), c.output.string()));
    EXPECT_EQ(error.category, Category::CodeGen) << c.output;
    EXPECT_EQ(error.message, c.message) << c.output;
    EXPECT_FALSE(fs::exists(build_dir())) << c.output;
  }
  EXPECT_EQ(read_whole_file(source), "transmit(1)\n");
  EXPECT_TRUE(fs::is_empty(work.path / "out"));

  // Without an output path the default "./p" is a directory here.
  fs::path cwd = fs::current_path();
  fs::current_path(work.path);
  fs::create_directories("p");
  PipelineError error = error_of(compile_to_binary("p.orx", std::nullopt));
  fs::current_path(cwd);
  EXPECT_EQ(error.message,
            "Cannot write the executable to \"./p\": it is a directory (give an output path "
            "after the source path)");
  EXPECT_FALSE(fs::exists(build_dir()));
}

// Whatever an earlier run of the same process id left in the build
// directory is cleared, so no stale source joins a build.
TEST_F(NativeCompileTest, StaleBuildDirectoryIsCleared) {
  fs::create_directories(build_dir() / "src");
  std::ofstream(build_dir() / "src" / "stale.cpp") << "#error stale\n";
  fs::path source = work.write("p.orx", "transmit(1)\n");
  PipelineError error = error_of(compile_to_binary(source.string(), std::nullopt));
  EXPECT_EQ(error.message, missing_runtime());
  EXPECT_FALSE(fs::exists(build_dir() / "src" / "stale.cpp"));
  EXPECT_TRUE(fs::exists(build_dir() / "src" / "program.plb"));
  struct stat info;
  ASSERT_EQ(::stat(build_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The build directory's name is predictable; a name taken by anything that
// is not this user's directory (a symbolic link planted there, a file) is
// left alone, with whatever it points to, and the build goes on in a fresh
// private directory beside it.
TEST_F(NativeCompileTest, PlantedNameIsLeftAloneForAFreshDirectory) {
  fs::path target = work.path / "victim";
  fs::create_directories(target);
  std::ofstream(target / "keep.txt") << "keep";
  fs::path source = work.write("p.orx", "transmit(1)\n");
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a symbolic link" : "a file");
    if (link) {
      fs::create_directory_symlink(target, build_dir());
    } else {
      std::ofstream(build_dir()) << "not a directory";
    }
    PipelineError error = error_of(compile_to_binary(source.string(), std::nullopt));
    EXPECT_EQ(error.message, missing_runtime());
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    EXPECT_FALSE(fs::exists(target / "src"));
    std::vector<fs::path> fresh;
    for (const auto& entry : fs::directory_iterator(tmp.path)) {
      if (entry.path() != build_dir()) fresh.push_back(entry.path());
    }
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].filename().string().rfind(build_dir().filename().string() + "_", 0), 0u);
    EXPECT_TRUE(fs::exists(fresh[0] / "src" / "program.plb"));
    struct stat info;
    ASSERT_EQ(::lstat(fresh[0].c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    fs::remove_all(fresh[0]);
    fs::remove(build_dir());
  }
}

TEST_F(NativeCompileTest, UncreatableBuildDirectoryFails) {
  std::ofstream(tmp.path / "file") << "x";
  ScopedEnv tmpdir("TMPDIR", (tmp.path / "file").string());
  fs::path source = work.write("p.orx", "transmit(1)\n");
  PipelineError error = error_of(compile_to_binary(source.string(), std::nullopt));
  EXPECT_EQ(error.message, "Cannot create temp dir: Not a directory (os error 20)");
}

// ---- Builds through the real driver -----------------------------------------

struct DriverRun {
  int status = 0;
  std::string out, err;
};

// Runs `Orrinvex compile ARGS...` in `cwd` with the given TMPDIR and runtime
// directory, and the runtime library cache in TMPDIR/cache. Programs found in
// `first_on_path` take the place of the system's; `env` adds arguments of
// env(1) ("-u NAME", "NAME=VALUE").
DriverRun run_compile(const fs::path& cwd, const fs::path& tmpdir, const fs::path& runtime,
                      const std::vector<std::string>& args, const fs::path& first_on_path = {},
                      const fs::path& binary = ORRINVEX_BINARY,
                      const std::vector<std::string>& env = {}) {
  std::string path = env_get("PATH").value_or("/usr/bin:/bin");
  if (!first_on_path.empty()) path = first_on_path.string() + ":" + path;
  ProcessSpec spec;
  spec.argv = {"env"};
  spec.argv.insert(spec.argv.end(), env.begin(), env.end());
  spec.argv.insert(
      spec.argv.end(),
      {"TMPDIR=" + tmpdir.string(), "XDG_CACHE_HOME=" + (tmpdir / "cache").string(), "PATH=" + path,
       "ORRINVEX_RUNTIME_DIR=" + runtime.string(), binary.string(), "compile"});
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.working_dir = cwd.string();
  Result<ProcessResult> ran = run_process(spec);
  EXPECT_TRUE(ran.ok()) << ran.error();
  if (!ran.ok()) return {};
  return {ran->exit_code, ran->output, ran->error};
}

std::vector<fs::path> build_dirs_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("Orrinvex_compile_", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The compile had no library to reuse and ran the runtime build, which the
// failing `cmake` first on PATH stopped.
void expect_tried_to_build_the_runtime(const DriverRun& run) {
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cmake must not run"), std::string::npos) << run.err;
  EXPECT_EQ(lines_of(run.err).back().rfind(
                "[X] Compilation failed: cmake build failed (exit status 3)", 0),
            0u)
      << run.err;
}

// The runtime folders are copied, the front end and driver are not; the
// runtime library's build runs and its failure is reported after the
// "Building" line, with the compiler's messages on standard error and the
// build directory kept.
TEST_F(NativeCompileTest, FailingBuildKeepsTheBuildDirectory) {
  work.write("rt/src/driver/main.cpp", "toolchain driver\n");
  work.write("rt/src/driver/native_compile.cpp", "builder\n");
  work.write("rt/src/frontend/lexer.cpp", "front end\n");
  work.write("rt/src/vm/broken.cpp", "#error this runtime does not build\n");
  work.write("rt/src/vm/broken.h", "// header\n");
  work.write("rt/src/host/nested/part.h", "// nested\n");
  work.write("rt/src/common/result.h", "// header\n");
  work.write("rt/src/concurrency/scheduler.h", "// header\n");
  fs::path source = work.write("prog.orx", "");
  DriverRun run = run_compile(work.path, tmp.path, work.path / "rt", {"prog.orx"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{
                                   "[v] Source loaded (0 bytes)",
                                   "[v] Compiled: 1 opcodes, 0 constants, 0 fns",
                                   "[v] Bytecode blob: 30 bytes",
                                   "[v] Building native binary...",
                               }));
  EXPECT_NE(run.err.find("#error"), std::string::npos) << run.err;  // the compiler's own output
  std::vector<std::string> err = lines_of(run.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back().rfind("[X] Compilation failed: cmake build failed (exit status ", 0), 0u)
      << err.back();

  std::vector<fs::path> dirs = build_dirs_in(tmp.path);
  ASSERT_EQ(dirs.size(), 1u);
  fs::path src = dirs[0] / "src";
  for (const char* copied : {"vm/broken.cpp", "vm/broken.h", "host/nested/part.h", "program.plb"}) {
    EXPECT_TRUE(fs::exists(src / copied)) << copied;
  }
  EXPECT_FALSE(fs::exists(src / "driver"));
  EXPECT_FALSE(fs::exists(src / "frontend"));
  EXPECT_NE(read_whole_file(src / "main.cpp").find("run_embedded_program"), std::string::npos);
  EXPECT_FALSE(fs::exists(work.path / "prog"));
  EXPECT_FALSE(fs::exists(tmp.path / "cache" / "orrinvex")) << "a failed build entered the cache";
}

// A stand-in runtime with the one interface the entry point uses: it prints
// the embedded bytes in hex and fails as a scheduler would. Its front-end
// sources do not compile: a built program leaves them out.
void write_stub_runtime(const TempDir& dir) {
  for (const char* front_end : {"lexer.cpp", "parser.cpp", "ast.cpp", "analyzer.cpp", "chamber.cpp",
                                "compiler.cpp", "compiler_stmt.cpp"}) {
    dir.write(std::string("rt/src/frontend/") + front_end, "#error not part of a built program\n");
  }
  dir.write("rt/src/common/README", "nothing\n");
  dir.write("rt/src/host/README", "nothing\n");
  dir.write("rt/src/vm/README", "nothing\n");
  dir.write("rt/src/concurrency/program_entry.h",
            read_whole_file(fs::path(ORRINVEX_TEST_DIR) / ".." / "src" / "concurrency" /
                            "program_entry.h"));
  dir.write("rt/src/concurrency/program_entry.cpp", R"(#include "program_entry.h"
#include <cstdio>
int run_embedded_program(const uint8_t* blob, size_t size) {
  if (size == 0 || blob[0] != 'O') {
    std::fputs("[X] Cannot load bytecode: Bad magic\n", stderr);
    return 1;
  }
  for (size_t i = 0; i < size; ++i) std::printf("%02x", blob[i]);
  std::printf("\n");
  std::fflush(stdout);
  std::fputs("[X] Runtime: stand-in scheduler\n", stderr);
  return 1;
}
)");
}

std::string expected_blob_hex(std::string_view source) {
  std::vector<Token> tokens;
  Lexer lexer(source);
  for (Token token; lexer.next(token) == LexOutcome::Token; token = Token{}) {
    tokens.push_back(std::move(token));
  }
  Result<Program> program = Parser(std::move(tokens)).parse();
  EXPECT_TRUE(program.ok());
  Result<CompiledProgram> compiled = Compiler().compile(*program);
  EXPECT_TRUE(compiled.ok());
  std::vector<uint8_t> blob =
      serialize_blob(compiled->chunk, compiled->fn_addresses, compiled->fn_arities);
  std::string hex;
  for (uint8_t b : blob) hex += fmt::format("{:02x}", b);
  return hex;
}

// Without an output path the executable is ./STEM, named "output" when the
// stem is not UTF-8; it is executable, embeds exactly the blob, and the
// build directory is gone.
TEST_F(NativeCompileTest, QuickBuildWritesOutputInTheWorkingDirectory) {
  write_stub_runtime(work);
  const std::string program = "greeting = \"h\\u{e9}llo\"\ntransmit(greeting)\n";
  work.write("\xff\xfe.orx", program);
  DriverRun run = run_compile(work.path, tmp.path, work.path / "rt", {"\xff\xfe.orx"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  std::vector<std::string> out = lines_of(run.out);
  ASSERT_EQ(out.size(), 6u) << run.out;
  EXPECT_EQ(out[0], fmt::format("[v] Source loaded ({} bytes)", program.size()));
  EXPECT_EQ(out[1].rfind("[v] Compiled: ", 0), 0u);
  EXPECT_EQ(out[2].rfind("[v] Bytecode blob: ", 0), 0u);
  EXPECT_EQ(out[3], "[v] Building native binary...");
  EXPECT_EQ(out[4], "[v] Binary written: \"./output\"");
  EXPECT_EQ(out[5], "[v] Compilation successful: \"./output\"");
  EXPECT_TRUE(build_dirs_in(tmp.path).empty());

  fs::path binary = work.path / "output";
  struct stat info;
  ASSERT_EQ(::stat(binary.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  ProcessSpec spec;
  spec.argv = {binary.string()};
  Result<ProcessResult> ran = run_process(spec);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->output, expected_blob_hex(program) + "\n");
  EXPECT_EQ(ran->error, "[X] Runtime: stand-in scheduler\n");
  EXPECT_EQ(ran->exit_code, 1);
}

std::vector<fs::path> cached_runtimes(const fs::path& tmpdir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmpdir / "cache" / "orrinvex", ec)) {
    found.push_back(entry.path());
  }
  return found;
}

// The runtime library is built once and taken from the cache afterwards: a
// second compile succeeds with a CMake that cannot run. Changed runtime
// sources never use the cached library: they need CMake again, and the
// program they build runs the changed code.
TEST_F(NativeCompileTest, RuntimeLibraryIsCachedPerRuntimeSources) {
  write_stub_runtime(work);
  work.write("bin/cmake", "#!/bin/sh\necho 'cmake must not run' >&2\nexit 3\n");
  fs::permissions(work.path / "bin" / "cmake", static_cast<fs::perms>(0755));
  work.write("a.orx", "transmit(1)\n");
  work.write("b.orx", "transmit(2)\n");

  DriverRun cold = run_compile(work.path, tmp.path, work.path / "rt", {"a.orx"});
  ASSERT_EQ(cold.status, 0) << cold.out << cold.err;
  std::vector<fs::path> cached = cached_runtimes(tmp.path);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].filename().string().rfind("runtime-", 0), 0u) << cached[0];

  DriverRun warm = run_compile(work.path, tmp.path, work.path / "rt", {"b.orx"}, work.path / "bin");
  ASSERT_EQ(warm.status, 0) << warm.out << warm.err;
  EXPECT_EQ(cached_runtimes(tmp.path), cached);
  ProcessSpec spec;
  spec.argv = {(work.path / "b").string()};
  Result<ProcessResult> ran = run_process(spec);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->output, expected_blob_hex("transmit(2)\n") + "\n");

  // Another runtime: the cached library is not used.
  std::string entry = read_whole_file(work.path / "rt/src/concurrency/program_entry.cpp");
  work.write("rt/src/concurrency/program_entry.cpp", replace_all_in(entry, "%02x", "%02X"));
  DriverRun stale =
      run_compile(work.path, tmp.path, work.path / "rt", {"b.orx"}, work.path / "bin");
  expect_tried_to_build_the_runtime(stale);
  for (const fs::path& dir : build_dirs_in(tmp.path)) fs::remove_all(dir);

  DriverRun rebuilt = run_compile(work.path, tmp.path, work.path / "rt", {"b.orx"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  EXPECT_EQ(cached_runtimes(tmp.path).size(), 2u);
  ran = run_process(spec);
  ASSERT_TRUE(ran.ok()) << ran.error();
  std::string upper = expected_blob_hex("transmit(2)\n");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ran->output, upper + "\n");
}

// A toolchain with a runtime library beside it (runtime/, as its build ships
// one) links programs with that library while its key is the key of the
// runtime sources, without building anything, and publishes it to the cache.
// The key is made with the compiler the library records it was built with,
// which need not be the first c++ on PATH (a toolchain built with Clang, or
// on macOS, where CMake resolves the compiler through xcrun and c++ is a
// shim): here a wrapper of the compiler is recorded and the c++ on PATH
// cannot run. $CXX naming another compiler, or a shipped library with
// another key (other sources), is not used: the builder falls back to
// building the library.
TEST_F(NativeCompileTest, ShippedRuntimeIsUsedOnlyForItsOwnKey) {
  write_stub_runtime(work);
  work.write("bin/cmake", "#!/bin/sh\necho 'cmake must not run' >&2\nexit 3\n");
  work.write("bin/c++", "#!/bin/sh\necho 'c++ must not run' >&2\nexit 3\n");
  for (const char* tool : {"cmake", "c++"}) {
    fs::permissions(work.path / "bin" / tool, static_cast<fs::perms>(0755));
  }
  work.write("a.orx", "transmit(1)\n");
  fs::path toolchain = work.path / "toolchain";
  fs::create_directories(toolchain);
  fs::copy_file(ORRINVEX_BINARY, toolchain / "Orrinvex");

  // A library for the stand-in runtime beside the toolchain, made with the
  // compiler and ar directly and keyed as the toolchain's build keys it.
  std::optional<fs::path> real_compiler = find_compiler();
  ASSERT_TRUE(real_compiler);
  fs::path compiler =
      work.write("cc/orx-c++", "#!/bin/sh\nexec " + real_compiler->string() + " \"$@\"\n");
  fs::permissions(compiler, static_cast<fs::perms>(0755));
  fs::path shipped = toolchain / "runtime";
  fs::create_directories(shipped);
  for (std::vector<std::string> argv :
       {std::vector<std::string>{compiler.string(), "-std=c++20", "-c",
                                 (work.path / "rt/src/concurrency/program_entry.cpp").string(),
                                 "-o", (work.path / "entry.o").string()},
        std::vector<std::string>{"ar", "rcs", (shipped / kRuntimeLibrary).string(),
                                 (work.path / "entry.o").string()}}) {
    ProcessSpec spec;
    spec.argv = argv;
    Result<ProcessResult> ran = run_process(spec);
    ASSERT_TRUE(ran.ok() && ran->exit_code == 0) << argv[0];
  }
  work.write("toolchain/runtime/link.ninja",
             "cxx = " + compiler.string() + "\ncxxflags = -std=c++20\nldflags =\n");
  ASSERT_TRUE(write_runtime_compiler_file(shipped / kRuntimeCompilerFile, {compiler, {}}).ok());
  Result<std::string> key = runtime_key(work.path / "rt" / "src", compiler);
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_TRUE(write_runtime_key_file(shipped / kRuntimeKeyFile, *key).ok());

  const std::vector<std::string> no_cxx = {"-u", "CXX"};
  DriverRun warm = run_compile(work.path, tmp.path, work.path / "rt", {"a.orx"}, work.path / "bin",
                               toolchain / "Orrinvex", no_cxx);
  ASSERT_EQ(warm.status, 0) << warm.out << warm.err;
  ProcessSpec spec;
  spec.argv = {(work.path / "a").string()};
  Result<ProcessResult> ran = run_process(spec);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->output, expected_blob_hex("transmit(1)\n") + "\n");
  std::vector<fs::path> cached = cached_runtimes(tmp.path);
  ASSERT_EQ(cached.size(), 1u) << "the shipped library enters the cache";
  EXPECT_EQ(read_whole_file(cached_runtime_library(cached[0]) / kRuntimeLibrary),
            read_whole_file(shipped / kRuntimeLibrary));

  // $CXX names another compiler: its key is another.
  fs::remove_all(tmp.path / "cache");
  DriverRun other = run_compile(work.path, tmp.path, work.path / "rt", {"a.orx"}, work.path / "bin",
                                toolchain / "Orrinvex", {"CXX=" + real_compiler->string()});
  expect_tried_to_build_the_runtime(other);
  for (const fs::path& dir : build_dirs_in(tmp.path)) fs::remove_all(dir);

  // Stale: the shipped library's key is not the key of these sources.
  ASSERT_TRUE(write_runtime_key_file(shipped / kRuntimeKeyFile, std::string(64, '0')).ok());
  DriverRun stale = run_compile(work.path, tmp.path, work.path / "rt", {"a.orx"}, work.path / "bin",
                                toolchain / "Orrinvex", no_cxx);
  expect_tried_to_build_the_runtime(stale);
}

// ---- A machine with several accounts --------------------------------------------
// A second, real account, created for the test with useradd and removed
// with userdel, plays someone else on the machine: it plants the build
// directory's name, edits a cache made by an older version, offers a cache
// of its own and links the output path elsewhere. The compiles run as this
// process's user (root: the test is skipped otherwise).

// Runs `argv` and returns its exit status, -1 when it cannot start.
int status_of(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.output = OutputMode::Null;
  spec.error = OutputMode::Null;
  Result<ProcessResult> ran = run_process(spec);
  return ran.ok() ? ran->exit_code : -1;
}

class SecondUser {
 public:
  SecondUser() : name_(fmt::format("orxtest{}", ::getpid())) {
    // useradd waits for no one: another test creating its own user may hold
    // the account files' lock for a moment.
    for (int attempt = 0; attempt < 50 && !created_; ++attempt) {
      created_ = status_of({"useradd", "--system", "--no-create-home", "--user-group", "--shell",
                            "/bin/sh", name_}) == 0;
      if (!created_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!created_) return;
    ProcessSpec spec;
    spec.argv = {"id", "-u", name_};
    Result<ProcessResult> id = run_process(spec);
    if (id.ok() && id->exit_code == 0) uid_ = static_cast<uid_t>(std::stoul(id->output));
  }
  ~SecondUser() {
    if (!created_) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (status_of({"userdel", name_}) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  SecondUser(const SecondUser&) = delete;
  SecondUser& operator=(const SecondUser&) = delete;

  bool ready() const { return created_ && uid_ != 0; }
  uid_t uid() const { return uid_; }
  // Runs the shell script as this user; its exit status.
  int run(const std::string& script) const {
    return status_of({"runuser", "-u", name_, "--", "sh", "-c", script});
  }

 private:
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
};

uid_t owner_of(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

unsigned mode_of(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
}

class AccountsTest : public NativeCompileTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a second user";
    if (!user.ready()) GTEST_SKIP() << "useradd/runuser did not give a second user";
    // The second user reaches what it is meant to: the shared directory
    // (as /tmp is: anyone may create, only owners remove), through the test's
    // directories.
    for (const fs::path& dir : {work.path, tmp.path}) {
      fs::permissions(dir, static_cast<fs::perms>(0755));
    }
    shared = work.path / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    write_stub_runtime(work);
  }

  // `Orrinvex compile ARGS` in the working directory with the process mask
  // `umask` and `env` over the usual TMPDIR, cache and runtime directory.
  DriverRun compile(const std::vector<std::string>& args, const std::string& umask = "022",
                    const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {
        {"TMPDIR", tmp.path.string()},
        {"XDG_CACHE_HOME", (tmp.path / "cache").string()},
        {"ORRINVEX_RUNTIME_DIR", (work.path / "rt").string()},
    };
    for (const auto& [key, value] : env) all[key] = value;
    ProcessSpec spec;
    spec.argv = {"sh", "-c", "umask " + umask + "; exec env \"$@\"", "sh"};
    for (const auto& [key, value] : all) spec.argv.push_back(key + "=" + value);
    spec.argv.push_back(ORRINVEX_BINARY);
    spec.argv.push_back("compile");
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.working_dir = work.path.string();
    Result<ProcessResult> ran = run_process(spec);
    EXPECT_TRUE(ran.ok());
    if (!ran.ok()) return {};
    return {ran->exit_code, ran->output, ran->error};
  }

  // Runs a built program; its standard output.
  std::string output_of(const fs::path& program) {
    ProcessSpec spec;
    spec.argv = {program.string()};
    Result<ProcessResult> ran = run_process(spec);
    return ran.ok() ? ran->output : "(did not start)";
  }

  SecondUser user;
  fs::path shared;
};

// Someone else holds the build directory's name (for the very process id
// the compile gets): the build goes on in a fresh private directory, and the
// planted directory and its sources are neither used nor touched.
TEST_F(AccountsTest, BuildDirectoryNameTakenBySomeoneElse) {
  work.write("p.orx", "transmit(1)\n");
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::string> args = {"env",
                                   "TMPDIR=" + shared.string(),
                                   "XDG_CACHE_HOME=" + (tmp.path / "cache").string(),
                                   "ORRINVEX_RUNTIME_DIR=" + (work.path / "rt").string(),
                                   ORRINVEX_BINARY,
                                   "compile",
                                   "p.orx"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string cwd = work.path.string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Waits until the name is planted, then becomes the compile.
    ::close(go[1]);
    char byte;
    if (::read(go[0], &byte, 1) != 1 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(go[0]);
  fs::path planted = shared / fmt::format("Orrinvex_compile_{}", child);
  EXPECT_EQ(user.run(fmt::format("mkdir -m 777 '{0}' && mkdir '{0}/src' && "
                                 "echo '#error planted' > '{0}/src/main.cpp'",
                                 planted.string())),
            0);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(output_of(work.path / "p"), expected_blob_hex("transmit(1)\n") + "\n");
  EXPECT_EQ(owner_of(planted), user.uid());
  std::vector<std::string> inside;
  for (const auto& entry : fs::recursive_directory_iterator(planted)) {
    inside.push_back(fs::relative(entry.path(), planted).string());
  }
  EXPECT_EQ(inside, (std::vector<std::string>{"src", "src/main.cpp"}));
  EXPECT_EQ(read_whole_file(planted / "src" / "main.cpp"), "#error planted\n");
  // The fresh directory was removed after the build.
  for (const auto& entry : fs::directory_iterator(shared)) {
    EXPECT_EQ(entry.path(), planted) << "left behind";
  }
}

// Under umask 000 the cache is made private all the same, so the other user
// cannot change what the next compile runs. A cache that an older version
// made writable for everyone, and that the other user edited to run a
// command, is not used: the library is built again and replaces the entry.
TEST_F(AccountsTest, CacheIsPrivateAndOnlyAPrivateEntryIsUsed) {
  work.write("a.orx", "transmit(1)\n");
  work.write("b.orx", "transmit(2)\n");
  fs::path marker = shared / "ran-as-the-victim";
  DriverRun cold = compile({"a.orx"}, "000");
  ASSERT_EQ(cold.status, 0) << cold.out << cold.err;
  fs::path root = tmp.path / "cache" / "orrinvex";
  std::vector<fs::path> entries = cached_runtimes(tmp.path);
  ASSERT_EQ(entries.size(), 1u);
  fs::path library = cached_runtime_library(entries[0]);
  for (const fs::path& dir : {root, entries[0], library}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const char* file : {"liborrinvex_runtime.a", "link.ninja"}) {
    EXPECT_EQ(mode_of(library / file), 0600u) << file;
  }
  std::string settings = read_whole_file(library / "link.ninja");
  EXPECT_NE(user.run("echo 'ldflags = ; touch " + marker.string() + " #' >> '" +
                     (library / "link.ninja").string() + "'"),
            0);
  EXPECT_EQ(read_whole_file(library / "link.ninja"), settings);

  // As an older version left it under umask 000, edited by the other user.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    fs::permissions(entry.path(), static_cast<fs::perms>(entry.is_directory() ? 0777 : 0666));
  }
  fs::permissions(root, static_cast<fs::perms>(0777));
  fs::permissions(root.parent_path(), static_cast<fs::perms>(0755));
  EXPECT_EQ(user.run("echo 'ldflags = ; touch " + marker.string() + " #' >> '" +
                     (library / "link.ninja").string() + "'"),
            0);
  DriverRun warm = compile({"b.orx"});
  ASSERT_EQ(warm.status, 0) << warm.out << warm.err;
  EXPECT_FALSE(fs::exists(marker)) << "the edited link settings ran";
  EXPECT_EQ(output_of(work.path / "b"), expected_blob_hex("transmit(2)\n") + "\n");
  EXPECT_EQ(mode_of(root), 0700u);
  ASSERT_EQ(cached_runtimes(tmp.path), entries);
  EXPECT_EQ(read_whole_file(library / "link.ninja"), settings) << "the entry was not replaced";
  EXPECT_EQ(mode_of(library / "link.ninja"), 0600u);
}

// A cache directory that belongs to someone else, holding a complete entry
// for exactly this compile's key, is neither used nor added to.
TEST_F(AccountsTest, SomeoneElsesCacheIsNotUsed) {
  work.write("a.orx", "transmit(1)\n");
  DriverRun own = compile({"a.orx"});
  ASSERT_EQ(own.status, 0) << own.out << own.err;
  std::vector<fs::path> entries = cached_runtimes(tmp.path);
  ASSERT_EQ(entries.size(), 1u);
  fs::path marker = shared / "ran-as-the-victim";
  fs::path theirs = shared / "cache" / "orrinvex";
  fs::path their_library = cached_runtime_library(theirs / entries[0].filename());
  fs::path own_library = cached_runtime_library(entries[0]);
  fs::permissions(own_library, static_cast<fs::perms>(0755));
  for (const char* file : {"liborrinvex_runtime.a", "link.ninja"}) {
    fs::permissions(own_library / file, static_cast<fs::perms>(0644));
  }
  fs::permissions(entries[0], static_cast<fs::perms>(0755));
  fs::permissions(entries[0].parent_path(), static_cast<fs::perms>(0755));
  fs::permissions(entries[0].parent_path().parent_path(), static_cast<fs::perms>(0755));
  ASSERT_EQ(user.run(fmt::format("mkdir -p '{0}' && cp '{1}/liborrinvex_runtime.a' '{0}/' && "
                                 "cp '{1}/link.ninja' '{0}/' && "
                                 "echo 'ldflags = ; touch {2} #' >> '{0}/link.ninja'",
                                 their_library.string(), own_library.string(), marker.string())),
            0);
  DriverRun other = compile({"a.orx"}, "022", {{"XDG_CACHE_HOME", (shared / "cache").string()}});
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_FALSE(fs::exists(marker)) << "someone else's link settings ran";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(theirs)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{entries[0].filename().string()}));
  EXPECT_EQ(owner_of(their_library / "link.ninja"), user.uid());
}

// An output path that someone else made a symbolic link to another file
// (here one of the victim's) replaces the link and leaves that file alone.
TEST_F(AccountsTest, OutputLinkIsReplacedNotWrittenThrough) {
  work.write("p.orx", "transmit(1)\n");
  fs::path precious = work.write("precious.txt", "keep me\n");
  fs::path output = shared / "out";
  ASSERT_EQ(user.run("ln -s '" + precious.string() + "' '" + output.string() + "'"), 0);
  DriverRun run = compile({"p.orx", output.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_whole_file(precious), "keep me\n");
  struct stat info;
  ASSERT_EQ(::lstat(output.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(output_of(output), expected_blob_hex("transmit(1)\n") + "\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shared)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"out"})) << "nothing left beside it";
}

}  // namespace
