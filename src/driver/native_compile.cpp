// Native executable builder: front end, blob, build directory, runtime
// library (from the cache or built once), the program's build with Ninja, copy
// and signing, in that order; see native_compile.h.
#include "native_compile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "pipeline.h"
#include "platform.h"
#include "result.h"
#include "runtime_library.h"
#include "serialize.h"
#include "termination.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

using Category = PipelineError::Category;
using BuildResult = std::variant<std::string, PipelineError>;

// B holds the manifest (a Ninja file), src/ with the runtime sources, the blob
// and the entry point, lib/ with the runtime library, obj/ and release/.
constexpr std::string_view kManifestName = "build.ninja";
constexpr std::string_view kEntryName = "main.cpp";
constexpr std::string_view kBlobName = "program.plb";
constexpr std::string_view kReleaseDir = "release";
// lib/ is a link to the directory holding the runtime library and its link
// settings: the one shipped beside the toolchain, a cached one, or runtime/,
// the library's CMake project, built in B.
constexpr std::string_view kLibraryLink = "lib";
constexpr std::string_view kRuntimeDir = "runtime";
constexpr std::string_view kRuntimeManifestName = "CMakeLists.txt";
constexpr std::string_view kRuntimeLinkScriptName = "runtime_link.cmake";
constexpr std::string_view kRuntimeBinaryDir = "build";

[[gnu::cold]] PipelineError codegen_error(std::string message) {
  return PipelineError{Category::CodeGen, std::move(message)};
}

void write_stdout(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// ---- Front end --------------------------------------------------------------

// ---- Output path -----------------------------------------------------------------

// Fails, saying what is wrong, when the executable could not be written to
// `output`: it is a directory or another kind of entry than a file, the
// source file itself, or its directory is missing.
Status check_output_path(const std::string& output, bool given, const std::string& source_path,
                         std::string_view stem) {
  std::string shown = quote_escaped(output);
  std::error_code ec;
  fs::file_status status = fs::status(output, ec);
  if (fs::is_directory(status)) {
    std::string way = given ? fmt::format("name the file, such as {}",
                                          quote_escaped((fs::path(output) / stem).string()))
                            : std::string("give an output path after the source path");
    return fail(
        fmt::format("Cannot write the executable to {}: it is a directory ({})", shown, way));
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return fail(fmt::format("Cannot write the executable to {}: it is not a regular file", shown));
  }
  if (fs::exists(status) && fs::equivalent(output, source_path, ec)) {
    return fail(fmt::format("Cannot write the executable to {}: it is the source file", shown));
  }
  fs::path parent = fs::path(output).parent_path();
  if (parent.empty()) return ok_status();
  fs::file_status parent_status = fs::status(parent, ec);
  if (!fs::exists(parent_status)) {
    return fail(fmt::format("Cannot write the executable to {}: directory {} does not exist", shown,
                            quote_escaped(parent.string())));
  }
  if (!fs::is_directory(parent_status)) {
    return fail(fmt::format("Cannot write the executable to {}: {} is not a directory", shown,
                            quote_escaped(parent.string())));
  }
  return ok_status();
}

// ---- Build directory ----------------------------------------------------------

// Removes one entry: a directory with everything in it, anything else
// itself (a link is never followed).
Status remove_entry(const std::string& path) {
  ORX_TRY_LET(info, link_info(path));
  return info.kind == FileKind::Directory ? remove_tree(path) : remove_file(path);
}

// Empties the directory `dir` that this user owns and makes it private
// again: whatever an earlier run left in it must not join the build.
Status clear_own_build_dir(const fs::path& dir) {
  ORX_TRY(set_permissions(dir.string(), 0700));
  ORX_TRY_LET(entries, list_directory(dir.string()));
  for (const std::string& entry : entries) ORX_TRY(remove_entry((dir / entry).string()));
  return ok_status();
}

// B: a new directory that only this user can enter, at the predictable name
// when that is free or holds this user's own directory (emptied: an earlier
// run of the same process id), else, when the name is taken by anything
// else (a link, a file, someone else's directory), a fresh directory beside
// it. Returns the directory with B/src made.
Result<fs::path> prepare_build_dir(const fs::path& dir) {
  std::string parent = dir.parent_path().string();
  if (std::optional<FileKind> kind = path_kind(parent); kind && *kind != FileKind::Directory) {
    return os_failure(ENOTDIR);
  }
  ORX_TRY(make_dirs(parent, 0700));
  fs::path made = dir;
  if (Status fresh = make_dir(dir.string(), 0700); !fresh.ok()) {
    if (fresh.os_code() != EEXIST) return fresh.take_error();
    Result<FileInfo> info = link_info(dir.string());
    bool ours =
        info.ok() && info->kind == FileKind::Directory && info->owner == effective_user_id();
    if (!ours || !clear_own_build_dir(dir).ok()) {
      ORX_TRY_LET(unique, make_unique_dir(dir.string() + "_"));
      made = unique;
    }
  }
  ORX_TRY(make_dir((made / "src").string(), 0700));
  return made;
}

// Copies the runtime folders of `sources`' src/ into `dest`. When there is
// no such directory, a second line says where it was looked for and how to
// name another.
std::optional<PipelineError> copy_runtime_sources(const RuntimeSources& sources,
                                                  const fs::path& dest) {
  fs::path runtime_src = fs::path(sources.dir) / "src";
  std::error_code ec;
  if (!fs::is_directory(runtime_src, ec)) {
    return codegen_error(fmt::format(
        "Cannot read Orrinvex src: {}\n  looked in '{}' ({}); set ORRINVEX_RUNTIME_DIR to the "
        "directory that holds the runtime sources' src/",
        os_error_text(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)),
        runtime_src.string(), sources.origin));
  }
  for (std::string_view folder : kRuntimeFolders) {
    fs::copy(runtime_src / folder, dest / folder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return codegen_error(fmt::format("Cannot copy {}: {}", folder, os_error_text(ec)));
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
# Orrinvex runtime library in lib/.
ninja_required_version = 1.10
include lib/link.ninja

rule cxx
  command = $cxx $cxxflags -Isrc/common -Isrc/host -Isrc/vm -Isrc/concurrency -c $in -o $out
  description = CXX $out
rule link
  command = $cxx $in -o $out $ldflags
  description = LINK $out

build obj/main.o: cxx src/main.cpp
build @RELEASE_DIR@/@NAME@: link obj/main.o lib/liborrinvex_runtime.a
default @RELEASE_DIR@/@NAME@
)ninja";

std::string generated_manifest(std::string_view name) {
  std::string text = replace_all(std::string(kManifestTemplate), "@NAME@", name);
  return replace_all(std::move(text), "@RELEASE_DIR@", kReleaseDir);
}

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

// Points B/lib at `library_dir`.
Status link_library(const fs::path& build_dir, const fs::path& library_dir) {
  std::error_code ec;
  fs::create_directory_symlink(library_dir, build_dir / kLibraryLink, ec);
  if (ec) {
    return fail(
        fmt::format("Cannot link {}: {}", quote_escaped(library_dir.string()), os_error_text(ec)));
  }
  return ok_status();
}

// Builds the runtime library's CMake project in B/runtime with Ninja.
Status build_runtime_library(const fs::path& build_dir, const std::optional<fs::path>& compiler,
                             const fs::path& toolchain_file) {
  fs::path runtime = build_dir / kRuntimeDir;
  std::error_code ec;
  fs::create_directories(runtime, ec);
  if (ec)
    return fail(
        fmt::format("Cannot create {}: {}", quote_escaped(runtime.string()), os_error_text(ec)));
  for (auto [name, text] : {std::pair(kRuntimeManifestName, runtime_library_project()),
                            std::pair(kRuntimeLinkScriptName, runtime_link_script())}) {
    if (Status wrote = write_file((runtime / name).string(), text); !wrote.ok()) {
      return fail(fmt::format("Cannot write {}: {}", name, wrote.error()));
    }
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
  if (!toolchain_file.empty()) {
    configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + toolchain_file.string());
  }
  if (compiler) configure.push_back("-DCMAKE_CXX_COMPILER=" + compiler->string());
  // Configuring reports only CMake's status lines when it succeeds.
  ORX_TRY(run_build_step("cmake", build_dir, std::move(configure), false));
  return run_build_step(
      "cmake", build_dir,
      {"cmake", "--build", binary_dir.string(), "--parallel", parallel_jobs(), "--", "--quiet"});
}

// Makes B/lib hold the runtime library for the sources in B/src, from the
// first place that has one for their key: beside the toolchain, the compile
// cache, or a build in B (the first compile after a change of the runtime or
// the compiler where the toolchain ships no library). A library from beside
// the toolchain or built here enters the cache, so that other toolchain
// binaries of the same sources find it too.
Status prepare_runtime_library(const fs::path& build_dir) {
  // The compiler the shipped library was built with, unless $CXX names
  // another: the toolchain's build may have used another compiler than the
  // first c++ on PATH (on macOS, CMake resolves it through xcrun).
  std::optional<fs::path> shipped = shipped_runtime_dir();
  std::optional<RuntimeCompiler> built_with =
      shipped ? shipped_runtime_compiler(*shipped) : std::nullopt;
  std::optional<fs::path> compiler =
      find_compiler(built_with ? std::optional(built_with->compiler) : std::nullopt);
  // A cross build's compiler finds the target's libraries through the
  // build's toolchain file.
  fs::path toolchain_file =
      built_with && compiler == built_with->compiler ? built_with->toolchain_file : fs::path();
  Result<std::string> key = runtime_key(build_dir / "src", compiler);
  if (!key.ok()) return fail(key.error());
  // A cache that is not this user's alone is not used at all.
  std::optional<fs::path> root = runtime_cache_root();
  std::optional<fs::path> entry;
  if (root && prepare_runtime_cache(*root, false)) entry = runtime_cache_entry(*root, *key);
  bool cached = entry && cached_runtime_complete(*entry);

  if (shipped && shipped_runtime_matches(*shipped, *key)) {
    if (entry && !cached) publish_runtime_library(*shipped, *entry);
    return link_library(build_dir, *shipped);
  }
  if (cached) {
    touch_cached_runtime(*entry);
    return link_library(build_dir, cached_runtime_library(*entry));
  }
  ORX_TRY(build_runtime_library(build_dir, compiler, toolchain_file));
  fs::path built = build_dir / kRuntimeDir / kRuntimeBinaryDir;
  if (entry) publish_runtime_library(built, *entry);
  return link_library(build_dir, built);
}

// Builds the program in B from its manifest.
Status build_program(const fs::path& build_dir) {
  return run_build_step("ninja", build_dir,
                        {"ninja", "--quiet", "-C", build_dir.string(), "-j", parallel_jobs()});
}

// Copies the built executable to `output`, mode 0755 (not reported when
// that fails). A symbolic link at `output` is replaced, never written
// through (it may point at any file, one of someone else's choosing in a
// shared directory): the copy is made beside it under a new name and
// renamed over it, as linkers do.
Status place_output(const fs::path& built, const std::string& output) {
  Result<FileInfo> info = link_info(output);
  if (!info.ok() || info->kind != FileKind::SymbolicLink) {
    std::error_code ec;
    fs::copy_file(built, output, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(os_error_text(ec));
    (void)set_permissions(output, 0755);
    return ok_status();
  }
  fs::path target(output);
  for (int attempt = 0;; ++attempt) {
    std::string beside =
        (target.parent_path() /
         fmt::format(".{}.orx-{}-{}", target.filename().string(), process_id(), attempt))
            .string();
    Status copied = copy_file(built.string(), beside, CopyTarget::CreateNew);
    if (!copied.ok() && copied.os_code() == EEXIST && attempt < 100) continue;
    ORX_TRY(copied);
    (void)set_permissions(beside, 0755);
    Status renamed = rename_path(beside, output);
    if (!renamed.ok()) (void)remove_file(beside);
    return renamed;
  }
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

RuntimeSources find_runtime_sources() {
  if (std::optional<std::string> dir = env_get("ORRINVEX_RUNTIME_DIR"); dir && !dir->empty()) {
    return {*dir, "from ORRINVEX_RUNTIME_DIR"};
  }
#ifdef ORRINVEX_INSTALLED_SOURCES_FROM_BIN
  // An installed toolchain compiles from the copy installed with it, which
  // is the one its shipped library was made from, wherever the tree it was
  // built from has gone.
  if (std::optional<std::string> executable = executable_path()) {
    fs::path installed = (fs::path(*executable).parent_path() / ORRINVEX_INSTALLED_SOURCES_FROM_BIN)
                             .lexically_normal();
    std::error_code ec;
    if (fs::is_directory(installed / "src", ec)) {
      return {installed.string(), "the copy installed with the toolchain"};
    }
  }
#endif
#ifdef ORRINVEX_SOURCE_DIR
  return {fs::path(ORRINVEX_SOURCE_DIR).parent_path().string(),
          "the source tree the toolchain was built from"};
#else
  return {".", "the working directory"};
#endif
}

std::string runtime_source_dir() {
  return find_runtime_sources().dir;
}

std::string chamber_base_dir(const std::string& source_path) {
  fs::path path(source_path);
  if (path.has_relative_path()) return path.parent_path().string();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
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
  return (base / fmt::format("Orrinvex_compile_{}", process_id())).string();
}

BuildResult compile_to_binary(const std::string& source_path,
                              const std::optional<std::string>& output_path) {
  Result<std::string> source = read_text_file(source_path);
  if (!source.ok()) {
    return codegen_error(fmt::format("Cannot read '{}': {}", source_path, source.error()));
  }
  write_stdout(fmt::format("[v] Source loaded ({} bytes)\n", source->size()));

  std::variant<CompiledProgram, PipelineError> compiled = compile_program(
      *source,
      PipelineSettings{.chamber_dir = chamber_base_dir(source_path), .interpreter_line = true});
  if (auto* error = std::get_if<PipelineError>(&compiled)) return std::move(*error);
  CompiledProgram& program = std::get<CompiledProgram>(compiled);
  write_stdout(fmt::format("[v] Compiled: {} opcodes, {} constants, {} fns\n",
                           program.chunk.code.size(), program.chunk.constants.size(),
                           program.fn_addresses.size()));

  std::vector<uint8_t> blob =
      serialize_blob(program.chunk, program.fn_addresses, program.fn_arities, program.waivers);
  write_stdout(fmt::format("[v] Bytecode blob: {} bytes\n", blob.size()));

  std::string stem = output_stem(source_path);
  std::string output = output_path ? *output_path : "./" + stem;
  // Nothing is built for an executable that could not be written.
  if (Status writable = check_output_path(output, output_path.has_value(), source_path, stem);
      !writable.ok()) {
    return codegen_error(writable.error());
  }

  Result<fs::path> made = prepare_build_dir(native_build_dir());
  if (!made.ok()) return codegen_error(fmt::format("Cannot create temp dir: {}", made.error()));
  fs::path build_dir = *made;
  fs::path src_dir = build_dir / "src";
  // An interrupted compile leaves nothing behind; a failed one keeps B.
  RemovedOnTermination removed_when_interrupted(build_dir.string());
  std::string_view blob_text(reinterpret_cast<const char*>(blob.data()), blob.size());
  if (Status wrote = write_file((src_dir / kBlobName).string(), blob_text); !wrote.ok()) {
    return codegen_error(fmt::format("Cannot write bytecode: {}", wrote.error()));
  }
  std::string target = build_target_name(stem);
  if (Status wrote = write_file((build_dir / kManifestName).string(), generated_manifest(target));
      !wrote.ok()) {
    return codegen_error(fmt::format("Cannot write {}: {}", kManifestName, wrote.error()));
  }
  if (auto error = copy_runtime_sources(find_runtime_sources(), src_dir)) {
    return std::move(*error);
  }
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
  if (Status placed = place_output(built, output); !placed.ok()) {
    return codegen_error(fmt::format("Cannot copy binary from {} to {}: {}",
                                     quote_escaped(built.string()), quote_escaped(output),
                                     placed.error()));
  }
  sign_ad_hoc(output);
  std::error_code ec;
  fs::remove_all(build_dir, ec);  // not reported

  write_stdout(fmt::format("[v] Binary written: {}\n", quote_escaped(output)));
  return output;
}
