// Native executable builder: front end, blob, build directory, runtime
// library (from the cache or built once), the program's build with Ninja, copy
// and signing, in that order; see native_compile.h.
#include "native_compile.h"

#include <fmt/format.h>
#include <openssl/evp.h>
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

#include "pipeline.h"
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

// B holds the manifest (a Ninja file), src/ with the runtime sources, the blob
// and the entry point, runtime/ with the runtime library, obj/ and release/.
constexpr std::string_view kManifestName = "build.ninja";
constexpr std::string_view kEntryName = "main.cpp";
constexpr std::string_view kBlobName = "program.plb";
constexpr std::string_view kReleaseDir = "release";
// runtime/ is the CMake project of the runtime library, or a link to its
// cached copy; both hold the library and the compile and link settings in
// build/.
constexpr std::string_view kRuntimeDir = "runtime";
constexpr std::string_view kRuntimeManifestName = "CMakeLists.txt";
constexpr std::string_view kRuntimeBinaryDir = "build";
constexpr std::string_view kRuntimeLibrary = "liborrinvex_runtime.a";
constexpr std::string_view kLinkSettings = "link.ninja";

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

// ---- Front end --------------------------------------------------------------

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

// The program's manifest: compile the entry point and link it with the
// runtime library. The compiler, its flags and the libraries come from the
// settings the runtime library was built with, so both halves agree.
constexpr std::string_view kManifestTemplate =
    R"ninja(# Generated by "Orrinvex compile": builds the program @NAME@ from the
# generated entry point src/main.cpp, which embeds the program blob, and the
# Orrinvex runtime library in runtime/.
ninja_required_version = 1.10
include runtime/build/link.ninja

rule cxx
  command = $cxx $cxxflags -Isrc/common -Isrc/host -Isrc/vm -Isrc/concurrency -c $in -o $out
  description = CXX $out
rule link
  command = $cxx $in -o $out $ldflags
  description = LINK $out

build obj/main.o: cxx src/main.cpp
build @RELEASE_DIR@/@NAME@: link obj/main.o runtime/build/liborrinvex_runtime.a
default @RELEASE_DIR@/@NAME@
)ninja";

std::string generated_manifest(std::string_view name) {
  std::string text = replace_all(std::string(kManifestTemplate), "@NAME@", name);
  return replace_all(std::move(text), "@RELEASE_DIR@", kReleaseDir);
}

// The runtime library's CMake project: the runtime folders of ../src as one
// static library, and link.ninja beside it with the compiler, the flags and
// the libraries a program links it with. A program depends on nothing beyond
// the C library at run time: RE2, ICU with its data, OpenSSL, libstdc++ and
// libgcc are linked statically where the system has them as static libraries,
// fmt is used header-only, and the window library is loaded only when a
// program opens a window.
constexpr std::string_view kRuntimeManifest =
    R"cmake(# Generated by "Orrinvex compile": the Orrinvex runtime as one static library,
# built once per runtime sources and compiler and kept in the compile cache.
cmake_minimum_required(VERSION 3.16)
project(OrrinvexRuntime LANGUAGES CXX)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_BUILD_TYPE Release)

# Release profile: full optimisation, the same as the toolchain's own release
# build, so the program runs exactly the code `launch` runs. No link-time
# optimisation: with it GCC inlines across the interpreter's modules and
# programs ran 1.1 to 1.8 times slower on the interpreter benchmarks.
# Fatal errors (an exception nothing catches) end the process through
# std::abort without unwinding, as C++ does by default.
set(CMAKE_CXX_FLAGS_RELEASE "")
set(ORRINVEX_FLAGS -O3 -DNDEBUG -DFMT_HEADER_ONLY=1)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(FastFloat REQUIRED)  # decimal parsing, header-only
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
pkg_check_modules(RE2 REQUIRED re2)
pkg_check_modules(ICU REQUIRED icu-uc icu-i18n)
pkg_check_modules(SDL2 REQUIRED sdl2)  # headers only: the library is loaded at run time

set(folders common host vm concurrency)
set(sources)
set(includes)
foreach(folder IN LISTS folders)
  file(GLOB folder_sources ${CMAKE_SOURCE_DIR}/../src/${folder}/*.cpp)
  list(APPEND sources ${folder_sources})
  list(APPEND includes ${CMAKE_SOURCE_DIR}/../src/${folder})
endforeach()
get_target_property(fmt_includes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(fast_float_includes FastFloat::fast_float INTERFACE_INCLUDE_DIRECTORIES)
set(library_includes ${fmt_includes} ${fast_float_includes} ${RE2_INCLUDE_DIRS} ${ICU_INCLUDE_DIRS} ${SDL2_INCLUDE_DIRS}
  ${OPENSSL_INCLUDE_DIR})
list(REMOVE_DUPLICATES library_includes)
list(REMOVE_ITEM library_includes ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})

add_library(orrinvex_runtime STATIC ${sources})
target_include_directories(orrinvex_runtime PRIVATE ${includes} ${library_includes})
target_compile_options(orrinvex_runtime PRIVATE ${ORRINVEX_FLAGS} ${RE2_CFLAGS_OTHER}
  ${ICU_CFLAGS_OTHER})
set_target_properties(orrinvex_runtime PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The standard and fmt headers nearly every source includes are parsed once.
target_precompile_headers(orrinvex_runtime PRIVATE
  <algorithm> <cstdint> <functional> <map> <memory> <optional> <string> <string_view>
  <unordered_map> <variant> <vector> <fmt/format.h>)

# The static library of a dependency, or its shared one (with a warning) where
# the system has no static library.
function(orrinvex_static out name pkg_dirs pkg_flags)
  find_library(ORRINVEX_STATIC_${name} NAMES lib${name}.a HINTS ${pkg_dirs})
  if(ORRINVEX_STATIC_${name})
    set(${out} ${${out}} ${ORRINVEX_STATIC_${name}} PARENT_SCOPE)
  else()
    message(WARNING "lib${name}.a not found: programs will need the shared ${name} library")
    set(${out} ${${out}} ${pkg_flags} PARENT_SCOPE)
  endif()
endfunction()
set(libs)
orrinvex_static(libs re2 "${RE2_LIBRARY_DIRS}" "${RE2_LDFLAGS}")
orrinvex_static(libs icui18n "${ICU_LIBRARY_DIRS}" "-licui18n")
orrinvex_static(libs icuuc "${ICU_LIBRARY_DIRS}" "-licuuc")
orrinvex_static(libs icudata "${ICU_LIBRARY_DIRS}" "-licudata")
list(APPEND libs ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${CMAKE_THREAD_LIBS_INIT})
if(CMAKE_DL_LIBS)
  list(APPEND libs -l${CMAKE_DL_LIBS})
endif()
list(APPEND libs -lm)
if(APPLE)
  set(link_flags -Wl,-dead_strip)
else()
  # -s strips the symbols; gold links the program in about half the time.
  set(link_flags -static-libstdc++ -static-libgcc -s)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold ORRINVEX_HAS_GOLD)
  if(ORRINVEX_HAS_GOLD)
    list(APPEND link_flags -fuse-ld=gold)
  endif()
endif()

list(TRANSFORM library_includes PREPEND -I OUTPUT_VARIABLE library_include_flags)
string(JOIN " " cxxflags -std=c++20 ${ORRINVEX_FLAGS} ${library_include_flags})
string(JOIN " " ldflags ${link_flags} ${libs})
file(WRITE ${CMAKE_BINARY_DIR}/link.ninja
  "# The compiler, flags and libraries of programs built on this runtime library.\n"
  "cxx = ${CMAKE_CXX_COMPILER}\n"
  "cxxflags = ${cxxflags}\n"
  "ldflags = ${ldflags}\n")
)cmake";

// The entry point of the built program: the blob bytes as one string
// literal, read back and run under the actor scheduler.
constexpr std::string_view kEntryTemplate =
    R"entry(// Generated by "Orrinvex compile": the entry point of a stand-alone program.
// It hands the embedded program blob to the runtime, which reads it and runs
// it under the actor scheduler.
#include "program_entry.h"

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
  return run_embedded_program(bytes, @SIZE@);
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

// Runs one step of the build tool `tool` in B with standard input closed and
// its output captured: the build tools print progress a user does not need,
// so their output is shown, on standard error, only when the step fails or
// (unless `show_output_on_success` is false) a compiler has something to say. Fails with the tool's
// name and the reason.
Status run_build_step(std::string_view tool, const fs::path& build_dir,
                      std::vector<std::string> argv, bool show_output_on_success = true) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.working_dir = build_dir.string();
  spec.input = InputMode::Null;
  spec.output = OutputMode::Capture;
  spec.error = OutputMode::Inherit;
  std::fflush(stdout);
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return fail(fmt::format("Cannot run {}: {}", tool, ran.error()));
  if (!ran->output.empty() && (ran->exit_code != 0 || show_output_on_success)) {
    std::fputs(ran->output.c_str(), stderr);
    std::fflush(stderr);
  }
  if (ran->exit_code == 0) return ok_status();
  std::string status = ran->exit_code == kKilledBySignal
                           ? std::string("killed by a signal")
                           : fmt::format("exit status {}", ran->exit_code);
  return fail(fmt::format("{} build failed ({}); build files kept in {}", tool, status,
                          quote_escaped(build_dir.string())));
}

std::string parallel_jobs() {
  return std::to_string(std::max(1u, std::thread::hardware_concurrency()));
}

// The C++ compiler the runtime library and the program are built with: $CXX,
// or c++ found on PATH. Nothing when neither names a program; CMake then
// reports what it finds itself.
std::optional<fs::path> find_compiler() {
  std::optional<std::string> cxx = env_get("CXX");
  std::string name = cxx && !cxx->empty() ? *cxx : "c++";
  if (name.find('/') != std::string::npos) return fs::path(name);
  std::optional<std::string> path = env_get("PATH");
  std::string_view dirs = path ? std::string_view(*path) : std::string_view("/usr/bin:/bin");
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// ---- Runtime library cache ----------------------------------------------------------
// A program links the runtime as one prebuilt static library. It is built
// once per content of the runtime sources, runtime manifest and compiler, and
// kept in "<cache>/runtime-<key>", where the key is a SHA-256 digest of all of
// them: a toolchain built from other sources, or another compiler, finds no
// library of its own and builds one; a cached library is never used for other
// sources than its own. A library enters the cache only complete, by renaming
// a finished directory into place.

class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Adds the length, then the bytes, so that no two sequences of parts give
  // the same input.
  void add(std::string_view part) {
    uint64_t size = part.size();
    EVP_DigestUpdate(context_, &size, sizeof size);
    EVP_DigestUpdate(context_, part.data(), part.size());
  }

  std::string hex() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, bytes, &length);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

// The cache key of the runtime sources in `src_dir` built by `compiler`.
Result<std::string> runtime_key(const fs::path& src_dir, const std::optional<fs::path>& compiler) {
  Digest digest;
  digest.add("Orrinvex runtime library 1");
  digest.add(platform_name());
  digest.add(kRuntimeManifest);
  if (compiler) {
    // The compiler's real file, its size and its modification time: an
    // upgraded compiler is another compiler.
    std::error_code ec;
    fs::path real = fs::canonical(*compiler, ec);
    struct stat info {};
    if (!ec && ::stat(real.c_str(), &info) == 0) {
      digest.add(real.string());
      digest.add(fmt::format("{} {}", info.st_size, static_cast<long long>(info.st_mtime)));
    } else {
      digest.add(compiler->string());
    }
  }
  std::vector<fs::path> files;
  for (std::string_view folder : kRuntimeFolders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(src_dir / folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    if (ec) return fail(error_text(ec));
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    Result<std::string> text = read_text_file(file.string());
    digest.add(fs::relative(file, src_dir).string());
    digest.add(text.ok() ? *text : "unreadable: " + text.error());
  }
  return digest.hex();
}

// "$XDG_CACHE_HOME/orrinvex", else "$HOME/.cache/orrinvex"; nothing when
// neither is set, and then every compile builds its own library.
std::optional<fs::path> cache_root() {
  if (std::optional<std::string> xdg = env_get("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    if (fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "orrinvex";
  }
  if (std::optional<std::string> home = env_get("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".cache" / "orrinvex";
  }
  return std::nullopt;
}

// A cache directory is used only when it is a real directory of this user's,
// never through a link someone else planted.
bool owned_directory(const fs::path& dir) {
  struct stat info;
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool complete_library(const fs::path& dir) {
  std::error_code ec;
  fs::path build = dir / kRuntimeBinaryDir;
  return owned_directory(dir) && fs::is_regular_file(build / kRuntimeLibrary, ec) &&
         fs::is_regular_file(build / kLinkSettings, ec);
}

// Copies the freshly built library and its settings into the cache under
// `entry`. Failures only cost the next compile a rebuild, so they are not
// reported; a concurrent compile that published first wins.
void publish_library(const fs::path& built, const fs::path& entry) {
  std::error_code ec;
  fs::path root = entry.parent_path();
  fs::create_directories(root, ec);
  if (ec || !owned_directory(root)) return;
  fs::path staging = root / fmt::format("{}.tmp-{}", entry.filename().string(), ::getpid());
  fs::remove_all(staging, ec);
  fs::create_directories(staging / kRuntimeBinaryDir, ec);
  for (std::string_view file : {kRuntimeLibrary, kLinkSettings}) {
    if (!ec) fs::copy_file(built / file, staging / kRuntimeBinaryDir / file, ec);
  }
  if (ec || ::rename(staging.c_str(), entry.c_str()) != 0) fs::remove_all(staging, ec);
}

// Makes B/runtime hold the runtime library: a link to the cached library when
// there is one, else a CMake project built here with Ninja (the first compile
// after a change of the runtime or the compiler), then published to the cache.
Status prepare_runtime_library(const fs::path& build_dir) {
  std::optional<fs::path> compiler = find_compiler();
  Result<std::string> key = runtime_key(build_dir / "src", compiler);
  if (!key.ok()) return fail(key.error());
  std::optional<fs::path> root = cache_root();
  std::optional<fs::path> entry;
  if (root) entry = *root / ("runtime-" + key->substr(0, 32));

  fs::path runtime = build_dir / kRuntimeDir;
  std::error_code ec;
  if (entry && complete_library(*entry)) {
    fs::create_directory_symlink(*entry, runtime, ec);
    if (!ec) return ok_status();
  }

  fs::create_directories(runtime, ec);
  if (ec)
    return fail(
        fmt::format("Cannot create {}: {}", quote_escaped(runtime.string()), error_text(ec)));
  if (Status wrote = write_file((runtime / kRuntimeManifestName).string(), kRuntimeManifest);
      !wrote.ok()) {
    return fail(fmt::format("Cannot write {}: {}", kRuntimeManifestName, wrote.error()));
  }
  fs::path binary_dir = runtime / kRuntimeBinaryDir;
  std::vector<std::string> configure = {"cmake",
                                        "-S",
                                        runtime.string(),
                                        "-B",
                                        binary_dir.string(),
                                        "-G",
                                        "Ninja",
                                        "-DCMAKE_BUILD_TYPE=Release",
                                        "--log-level=WARNING",
                                        "-Wno-dev"};
  if (compiler) configure.push_back("-DCMAKE_CXX_COMPILER=" + compiler->string());
  // Configuring reports only CMake's status lines when it succeeds.
  ORX_TRY(run_build_step("cmake", build_dir, std::move(configure), false));
  ORX_TRY(run_build_step(
      "cmake", build_dir,
      {"cmake", "--build", binary_dir.string(), "--parallel", parallel_jobs(), "--", "--quiet"}));
  if (entry) publish_library(binary_dir, *entry);
  return ok_status();
}

// Builds the program in B from its manifest.
Status build_program(const fs::path& build_dir) {
  return run_build_step("ninja", build_dir,
                        {"ninja", "--quiet", "-C", build_dir.string(), "-j", parallel_jobs()});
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
      compile_program(*source, PipelineSettings{.chamber_dir = chamber_base_dir(source_path)});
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
  if (Status wrote = write_file((src_dir / kBlobName).string(), blob_text); !wrote.ok()) {
    return codegen_error(fmt::format("Cannot write bytecode: {}", wrote.error()));
  }
  std::string target = build_target_name(stem);
  if (Status wrote = write_file((build_dir / kManifestName).string(), generated_manifest(target));
      !wrote.ok()) {
    return codegen_error(fmt::format("Cannot write {}: {}", kManifestName, wrote.error()));
  }
  fs::path runtime_src = fs::path(runtime_source_dir()) / "src";
  if (auto error = copy_runtime_sources(runtime_src, src_dir)) return std::move(*error);
  if (Status wrote = write_file((src_dir / kEntryName).string(), generated_entry_point(blob));
      !wrote.ok()) {
    return codegen_error(fmt::format("Cannot write main: {}", wrote.error()));
  }

  write_stdout("[v] Building native binary...\n");
  if (Status ready = prepare_runtime_library(build_dir); !ready.ok()) {
    return codegen_error(ready.error());
  }
  if (Status built = build_program(build_dir); !built.ok()) return codegen_error(built.error());

  fs::path built = build_dir / kReleaseDir / target;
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
