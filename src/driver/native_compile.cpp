// Native executable builder: front end, blob, build directory, CMake, copy
// and signing, in that order; see native_compile.h.
#include "native_compile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "analyzer.h"
#include "chamber.h"
#include "compiler.h"
#include "lexer.h"
#include "parser.h"
#include "platform.h"
#include "result.h"
#include "serialize.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

using Category = PipelineError::Category;
using BuildResult = std::variant<std::string, PipelineError>;

// The folders of the "src" directory that make up the runtime of a built
// program. The front end and the driver stay out: the program arrives
// compiled, as the blob, and the generated entry point takes the driver's place.
constexpr std::string_view kRuntimeFolders[] = {"common", "host", "vm", "concurrency"};

constexpr std::string_view kManifestName = "CMakeLists.txt";
constexpr std::string_view kEntryName = "main.cpp";
constexpr std::string_view kBlobName = "program.plb";
// CMake's binary directory inside B, and the directory of the built program.
constexpr std::string_view kCMakeBinaryDir = "build";
constexpr std::string_view kReleaseDir = "release";

[[gnu::cold]] PipelineError codegen_error(std::string message) {
  return PipelineError{Category::CodeGen, std::move(message)};
}

// The common form of an OS error for errors reported through error_code.
std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

void write_stdout(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// ---- Files ----------------------------------------------------------------

Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return fail(os_error_text(saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Creates or truncates the file and writes all of `data`; the error is the
// OS error text.
Status write_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return fail(os_error_text(saved));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return ok_status();
}

// ---- Front end --------------------------------------------------------------

std::optional<PipelineError> lex_all(std::string_view source, std::vector<Token>& tokens) {
  Lexer lexer(source);
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) return std::nullopt;
    if (outcome == LexOutcome::Error) {
      size_t start = lexer.span_start(), end = lexer.span_end();
      std::string text(source.substr(start, end - start));
      return PipelineError{Category::Lex, "Unrecognized token: " + quote_escaped(text), start, end};
    }
    tokens.push_back(std::move(token));
    token = Token{};
  }
}

// Chamber modules of a compiled program are found next to its source file:
// the source path's directory ("" for a bare file name, i.e. the working
// directory), or the working directory when the path has no parent at all.
std::string chamber_base_dir(const std::string& source_path) {
  fs::path path(source_path);
  if (path.has_relative_path()) return path.parent_path().string();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace

std::variant<CompiledProgram, PipelineError> compile_source(std::string_view source,
                                                            const std::string& chamber_dir) {
  std::vector<Token> tokens;
  if (auto error = lex_all(source, tokens)) return std::move(*error);

  Result<Program> program = Parser(std::move(tokens)).parse();
  if (!program.ok()) return PipelineError{Category::Parse, program.error()};

  ChamberResolver resolver(chamber_dir);
  Result<MergedChamber> merged = resolver.resolve_all(chamber_imports(*program));
  if (!merged.ok()) return codegen_error(merged.error());

  // Permits are checked on the main program only; modules check their own.
  SemanticAnalyzer analyzer;
  for (const Statement& statement : program->statements) {
    Status checked = analyzer.visit_statement(statement);
    if (!checked.ok()) return PipelineError{Category::Security, checked.error()};
  }

  Compiler compiler;
  compiler.with_prelude(std::move(merged->chunk), merged->fn_addresses, merged->fn_arities);
  Result<CompiledProgram> compiled = std::move(compiler).compile(*program);
  if (!compiled.ok()) return codegen_error(compiled.error());
  return std::move(compiled.value());
}

namespace {

// ---- Build directory ----------------------------------------------------------

// Makes B an empty directory that only this user can enter. B's name is
// predictable, so an existing B is reused only when it is a real directory
// owned by this user (never a symbolic link planted by someone else), and
// whatever an earlier run left in it is removed so that no stale source
// joins the build.
Status prepare_build_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(error_text(ec));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return fail(os_error_text(errno));
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      return fail(fmt::format("{} exists and is not a directory owned by this user",
                              quote_escaped(dir.string())));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error_text(errno));
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      stale.push_back(it->path());
    }
    if (ec) return fail(error_text(ec));
    for (const fs::path& entry : stale) {
      fs::remove_all(entry, ec);
      if (ec) return fail(error_text(ec));
    }
  }
  fs::create_directories(dir / "src", ec);
  if (ec) return fail(error_text(ec));
  return ok_status();
}

// Copies the runtime folders of `runtime_src` into `dest`.
std::optional<PipelineError> copy_runtime_sources(const fs::path& runtime_src,
                                                  const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_directory(runtime_src, ec)) {
    return codegen_error(fmt::format("Cannot read Orrinvex src: {}",
                                     error_text(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory))));
  }
  for (std::string_view folder : kRuntimeFolders) {
    fs::copy(runtime_src / folder, dest / folder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return codegen_error(fmt::format("Cannot copy {}: {}", folder, error_text(ec)));
  }
  return std::nullopt;
}

// The name the build gives the executable inside B: the output stem with
// every character a build file name could trip over replaced by '_'. The
// user-visible output path keeps the stem as it is.
std::string build_target_name(std::string_view stem) {
  std::string name;
  for (char c : stem) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '+' || c == '-';
    name += plain ? c : '_';
  }
  if (name.empty() || name == "." || name == "..") name = "program";
  return name;
}

// ---- Generated files ------------------------------------------------------------

std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// The CMake manifest: one release executable from the runtime's sources in
// src/ with the system libraries of the runtime and stripped symbols. Rule
// messages are off so that a build prints only diagnostics.
constexpr std::string_view kManifestTemplate =
    R"cmake(# Generated by "Orrinvex compile": builds the program @NAME@ from the Orrinvex
# runtime sources, the embedded program blob and the generated entry point,
# all in src/.
cmake_minimum_required(VERSION 3.16)
project(OrrinvexProgram LANGUAGES CXX)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# Release profile: full optimisation, the same as the toolchain's own release
# build, so the program runs exactly the code `launch` runs. No link-time
# optimisation: with it GCC inlines across the interpreter's modules and
# programs ran 1.1 to 1.8 times slower on the interpreter benchmarks.
# Fatal errors (an exception nothing catches) end the process through
# std::abort without unwinding, as C++ does by default.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O3 -DNDEBUG")

# Quiet build: only compiler and linker diagnostics reach the terminal.
set_property(GLOBAL PROPERTY RULE_MESSAGES OFF)

# The runtime's libraries: lexer tables and channels are part of the sources;
# RE2 (regular expressions), ICU (Unicode), SDL2 (the pixel window), OpenSSL
# (TLS), fmt, fast_float (decimal parsing, header-only) and threads come from
# the system.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(FastFloat REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)

# The runtime folders and the entry point; the program arrives compiled, as the
# blob, so the front end and the compiler are not part of it.
set(ORRINVEX_RUNTIME_FOLDERS common host vm concurrency)
list(TRANSFORM ORRINVEX_RUNTIME_FOLDERS PREPEND ${CMAKE_SOURCE_DIR}/src/ OUTPUT_VARIABLE ORRINVEX_INCLUDE_DIRS)
list(TRANSFORM ORRINVEX_INCLUDE_DIRS APPEND /*.cpp OUTPUT_VARIABLE ORRINVEX_SOURCE_GLOBS)
file(GLOB ORRINVEX_PROGRAM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${ORRINVEX_SOURCE_GLOBS})
add_executable(orrinvex_program ${ORRINVEX_PROGRAM_SOURCES})
set_target_properties(orrinvex_program PROPERTIES
  OUTPUT_NAME "@NAME@"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/@RELEASE_DIR@)
target_include_directories(orrinvex_program PRIVATE ${ORRINVEX_INCLUDE_DIRS})
# The standard and fmt headers nearly every source includes are parsed once.
target_precompile_headers(orrinvex_program PRIVATE
  <algorithm> <cstdint> <functional> <map> <memory> <optional> <string> <string_view>
  <unordered_map> <variant> <vector> <fmt/format.h>)
target_link_libraries(orrinvex_program PRIVATE
  fmt::fmt FastFloat::fast_float PkgConfig::RE2 PkgConfig::ICU PkgConfig::SDL2 OpenSSL::SSL
  OpenSSL::Crypto Threads::Threads)

# Stripped symbols.
if(CMAKE_STRIP)
  add_custom_command(TARGET orrinvex_program POST_BUILD
    COMMAND ${CMAKE_STRIP} $<TARGET_FILE:orrinvex_program>)
endif()
)cmake";

std::string generated_manifest(std::string_view name) {
  std::string text = replace_all(std::string(kManifestTemplate), "@NAME@", name);
  return replace_all(std::move(text), "@RELEASE_DIR@", kReleaseDir);
}

// The entry point of the built program: the blob bytes as one string
// literal, read back and run under the actor scheduler.
constexpr std::string_view kEntryTemplate =
    R"entry(// Generated by "Orrinvex compile": the entry point of a stand-alone program.
// It reads the embedded program blob and runs it under the actor scheduler.
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "scheduler.h"
#include "serialize.h"

namespace {

// The program blob (program.plb), @SIZE@ bytes; the literal's closing NUL is
// not part of it.
alignas(8) const unsigned char kProgramBlob[@SIZE@ + 1] =
@BYTES@;

}  // namespace

int main() {
  // Read through a pointer the optimiser cannot see through: the blob stays
  // data read at start-up, never constants folded into the code, so the bytes
  // in the executable are exactly what runs.
  const unsigned char* bytes = kProgramBlob;
  __asm__ volatile("" : "+r"(bytes));
  Result<ProgramBlob> blob = deserialize_blob(std::span<const uint8_t>(bytes, @SIZE@));
  if (!blob.ok()) {
    std::fputs(fmt::format("[X] Cannot load bytecode: {}\n", blob.error()).c_str(), stderr);
    return 1;
  }
  auto ran = run_to_completion(Scheduler(std::move(blob->chunk), std::move(blob->fn_addresses),
                                         std::move(blob->fn_arities)));
  if (!ran.ok()) {
    std::fflush(stdout);
    std::fputs(fmt::format("[X] Runtime: {}\n", ran.error()).c_str(), stderr);
    return 1;
  }
  return *ran == RunEnd::Clean ? 0 : 1;
}
)entry";

// The bytes as adjacent string literals of hex escapes, 32 bytes a line.
// Every byte is escaped, so no escape can run into the next character.
std::string blob_literal(std::span<const uint8_t> bytes) {
  constexpr size_t kPerLine = 32;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 4 + (bytes.size() / kPerLine + 1) * 8);
  for (size_t i = 0; i < bytes.size(); i += kPerLine) {
    if (i != 0) out += '\n';
    out += "    \"";
    for (size_t j = i; j < std::min(bytes.size(), i + kPerLine); ++j) {
      out += "\\x";
      out += kHex[bytes[j] >> 4];
      out += kHex[bytes[j] & 15];
    }
    out += '"';
  }
  return out;
}

std::string generated_entry_point(std::span<const uint8_t> blob) {
  std::string text =
      replace_all(std::string(kEntryTemplate), "@SIZE@", std::to_string(blob.size()));
  return replace_all(std::move(text), "@BYTES@", blob_literal(blob));
}

// ---- External tools ---------------------------------------------------------------

bool signs_binaries() {
  return std::string_view(platform_name()) == "macos";
}

// Runs one CMake step with inherited standard error; fails with the build
// tool's name and the reason. A configure step's standard output carries only
// CMake's status lines, so it is shown only when the step fails.
Status run_cmake(const fs::path& build_dir, std::vector<std::string> args, bool quiet_output) {
  ProcessSpec spec;
  spec.argv = std::move(args);
  spec.argv.insert(spec.argv.begin(), "cmake");
  spec.working_dir = build_dir.string();
  spec.input = InputMode::Null;
  spec.output = quiet_output ? OutputMode::Capture : OutputMode::Inherit;
  spec.error = OutputMode::Inherit;
  std::fflush(stdout);
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return fail(fmt::format("Cannot run cmake: {}", ran.error()));
  if (ran->exit_code == 0) return ok_status();
  write_stdout(ran->output);
  std::string status = ran->exit_code == kKilledBySignal
                           ? std::string("killed by a signal")
                           : fmt::format("exit status {}", ran->exit_code);
  return fail(fmt::format("cmake build failed ({}); build files kept in {}", status,
                          quote_escaped(build_dir.string())));
}

// Configures B in release mode and builds it, one compiler process per
// source file up to the number of hardware threads.
Status build_with_cmake(const fs::path& build_dir) {
  fs::path binary_dir = build_dir / kCMakeBinaryDir;
  ORX_TRY(run_cmake(build_dir,
                    {"-S", build_dir.string(), "-B", binary_dir.string(), "-G", "Unix Makefiles",
                     "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_TARGET_MESSAGES=OFF",
                     "--log-level=WARNING", "-Wno-dev"},
                    true));
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  return run_cmake(
      build_dir,
      {"--build", binary_dir.string(), "--config", "Release", "--parallel", std::to_string(jobs)},
      false);
}

void sign_ad_hoc(const std::string& path) {
  if (!signs_binaries()) return;
  ProcessSpec spec;
  spec.argv = {"codesign", "--force", "-s", "-", path};
  spec.output = OutputMode::Inherit;
  spec.error = OutputMode::Inherit;
  (void)run_process(spec);  // the outcome is not reported
}

}  // namespace

std::string runtime_source_dir() {
  if (std::optional<std::string> dir = env_get("ORRINVEX_RUNTIME_DIR"); dir && !dir->empty()) {
    return *dir;
  }
#ifdef ORRINVEX_SOURCE_DIR
  return fs::path(ORRINVEX_SOURCE_DIR).parent_path().string();
#else
  return ".";
#endif
}

std::string output_stem(const std::string& source_path) {
  fs::path name = fs::path(source_path).filename();
  if (name.empty() || name == "." || name == "..") return "output";
  std::string stem = name.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return "output";
  return stem;
}

std::string native_build_dir() {
  std::optional<std::string> tmp = env_get("TMPDIR");
  fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  return (base / fmt::format("Orrinvex_compile_{}", ::getpid())).string();
}

BuildResult compile_to_binary(const std::string& source_path,
                              const std::optional<std::string>& output_path) {
  Result<std::string> source = read_text_file(source_path);
  if (!source.ok()) {
    return codegen_error(fmt::format("Cannot read '{}': {}", source_path, source.error()));
  }
  write_stdout(fmt::format("[v] Source loaded ({} bytes)\n", source->size()));

  std::variant<CompiledProgram, PipelineError> compiled =
      compile_source(*source, chamber_base_dir(source_path));
  if (auto* error = std::get_if<PipelineError>(&compiled)) return std::move(*error);
  CompiledProgram& program = std::get<CompiledProgram>(compiled);
  write_stdout(fmt::format("[v] Compiled: {} opcodes, {} constants, {} fns\n",
                           program.chunk.code.size(), program.chunk.constants.size(),
                           program.fn_addresses.size()));

  std::vector<uint8_t> blob =
      serialize_blob(program.chunk, program.fn_addresses, program.fn_arities);
  write_stdout(fmt::format("[v] Bytecode blob: {} bytes\n", blob.size()));

  std::string stem = output_stem(source_path);
  std::string output = output_path ? *output_path : "./" + stem;

  fs::path build_dir = native_build_dir();
  fs::path src_dir = build_dir / "src";
  if (Status made = prepare_build_dir(build_dir); !made.ok()) {
    return codegen_error(fmt::format("Cannot create temp dir: {}", made.error()));
  }
  std::string_view blob_text(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (Status wrote = write_file(src_dir / kBlobName, blob_text); !wrote.ok()) {
    return codegen_error(fmt::format("Cannot write bytecode: {}", wrote.error()));
  }
  std::string target = build_target_name(stem);
  if (Status wrote = write_file(build_dir / kManifestName, generated_manifest(target));
      !wrote.ok()) {
    return codegen_error(fmt::format("Cannot write {}: {}", kManifestName, wrote.error()));
  }
  fs::path runtime_src = fs::path(runtime_source_dir()) / "src";
  if (auto error = copy_runtime_sources(runtime_src, src_dir)) return std::move(*error);
  if (Status wrote = write_file(src_dir / kEntryName, generated_entry_point(blob)); !wrote.ok()) {
    return codegen_error(fmt::format("Cannot write main: {}", wrote.error()));
  }

  write_stdout("[v] Building native binary...\n");
  if (Status built = build_with_cmake(build_dir); !built.ok()) {
    return codegen_error(built.error());
  }

  fs::path built = build_dir / kCMakeBinaryDir / kReleaseDir / target;
  std::error_code ec;
  fs::copy_file(built, output, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return codegen_error(fmt::format("Cannot copy binary from {} to {}: {}",
                                     quote_escaped(built.string()), quote_escaped(output),
                                     error_text(ec)));
  }
  fs::permissions(output, static_cast<fs::perms>(0755), ec);  // not reported
  sign_ad_hoc(output);
  fs::remove_all(build_dir, ec);  // not reported

  write_stdout(fmt::format("[v] Binary written: {}\n", quote_escaped(output)));
  return output;
}
