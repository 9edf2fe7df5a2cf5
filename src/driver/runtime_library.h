// The runtime library a native program links: the runtime folders of "src"
// (common, host, vm, concurrency) as one static archive plus "link.ninja",
// the compiler, flags and libraries a program links it with. `Orrinvex
// compile` takes it from the first of these places that holds one for the
// same key (a SHA-256 digest of the runtime sources, the build recipe, the
// platform and the compiler's identity):
//
//   1. "runtime/" beside the Orrinvex executable, which the toolchain's own
//      build makes from its runtime objects and keys (the file "key"), with
//      the compiler it was built with (the file "compiler"); an installed
//      toolchain has it in "lib/orrinvex/runtime" under its prefix;
//   2. the compile cache, "<cache>/runtime-<key>/build/" (see
//      runtime_cache_root);
//   3. a fresh build of runtime_library_project() in the build directory,
//      which then enters the cache.
//
//   std::optional<RuntimeCompiler> built_with = shipped_runtime_compiler(*shipped);
//   std::optional<fs::path> compiler = find_compiler(built_with->compiler);
//   Result<std::string> key = runtime_key(src_dir, compiler);
//   if (shipped && shipped_runtime_matches(*shipped, *key)) ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// The folders of the "src" directory that make up the runtime of a built
// program. The front end and the driver stay out: the program arrives
// compiled, as the blob, and the generated entry point takes the driver's place.
inline constexpr std::string_view kRuntimeFolders[] = {"common", "host", "vm", "concurrency"};

// The files of a runtime library directory; a shipped one also holds its key.
inline constexpr std::string_view kRuntimeLibrary = "liborrinvex_runtime.a";
inline constexpr std::string_view kLinkSettings = "link.ninja";
inline constexpr std::string_view kRuntimeKeyFile = "key";
inline constexpr std::string_view kRuntimeCompilerFile = "compiler";

// How many libraries the compile cache keeps (the most recently used).
inline constexpr size_t kCachedRuntimesKept = 3;

// The runtime library's CMake project ("CMakeLists.txt", to be placed beside
// a "src" directory holding the runtime folders) and the link settings script
// it includes ("runtime_link.cmake", beside it).
std::string_view runtime_library_project();
std::string_view runtime_link_script();

// The C++ compiler the runtime library and programs are built with: $CXX
// (found on PATH unless it holds a "/"); else `built_with`, the compiler the
// shipped library was built with, while it is an executable file; else c++
// found on PATH. Nothing when none names a program.
std::optional<std::filesystem::path> find_compiler(
    const std::optional<std::filesystem::path>& built_with = std::nullopt);

// What the key knows of a compiler: its real file (links resolved) and the
// first line of what `--version` prints, so that two names of one compiler
// agree and an upgraded compiler is another. A compiler that cannot be run is
// known by its path alone.
std::string compiler_identity(const std::filesystem::path& compiler);

// The key of the runtime folders in `src_dir` built by `compiler` with the
// runtime library project on this platform: 64 hexadecimal digits.
Result<std::string> runtime_key(const std::filesystem::path& src_dir,
                                const std::optional<std::filesystem::path>& compiler);

// Writes `key` to `file`, replacing it whole (through a renamed temporary).
Status write_runtime_key_file(const std::filesystem::path& file, std::string_view key);

// The compiler a library was built with and, when the build used one, its
// CMake toolchain file (a cross build's, which finds the target's libraries),
// with which `compile` configures the runtime library project when it builds
// the library itself with that compiler.
struct RuntimeCompiler {
  std::filesystem::path compiler;
  std::filesystem::path toolchain_file;  // empty when there was none
};

// Writes `built_with` to `file` the same way: one absolute path a line, the
// compiler's, then the toolchain file's if any.
Status write_runtime_compiler_file(const std::filesystem::path& file,
                                   const RuntimeCompiler& built_with);

// ---- Shipped beside the toolchain ----------------------------------------------

// "runtime" beside the running executable, or, for an installed toolchain
// that has none there, "lib/orrinvex/runtime" under its prefix; nothing when
// the system does not tell where the executable is.
std::optional<std::filesystem::path> shipped_runtime_dir();

// Whether `dir` holds a complete runtime library made for `key`: a real
// directory (not a link) with the archive, the link settings and a key file
// no older than the archive that holds exactly `key`, all owned by this user
// or by the superuser. A library of other sources, another compiler or a
// half-finished build never matches.
bool shipped_runtime_matches(const std::filesystem::path& dir, std::string_view key);

// The compiler recorded beside the shipped library in `dir`, from a file owned
// as the library's files must be. Nothing when there is none or it does not
// hold absolute paths.
std::optional<RuntimeCompiler> shipped_runtime_compiler(const std::filesystem::path& dir);

// ---- Compile cache ----------------------------------------------------------

// "orrinvex" in the user's cache directory (user_cache_dir:
// $XDG_CACHE_HOME, else ~/Library/Caches on macOS, ~/.cache elsewhere);
// nothing when no variable says where that is.
std::optional<std::filesystem::path> runtime_cache_root();

// "<root>/runtime-<first 32 digits of key>"; its "build" subdirectory holds
// the library.
std::filesystem::path runtime_cache_entry(const std::filesystem::path& root, std::string_view key);

// The directory of a cache entry that holds its library.
std::filesystem::path cached_runtime_library(const std::filesystem::path& entry);

// Whether the cache directory `root` may be used: owned by this user and
// writable by nobody else (an existing root of this user's is made so,
// mode 0700). With `create`, a missing root is made (missing parents too,
// mode 0700); without, a missing root is fine.
bool prepare_runtime_cache(const std::filesystem::path& root, bool create);

// Whether the cache entry is complete and may be used: the cache directory,
// the entry, its library directory and both files are this user's and
// writable by nobody else, none of them a link.
bool cached_runtime_complete(const std::filesystem::path& entry);

// Marks the entry as just used, for pruning.
void touch_cached_runtime(const std::filesystem::path& entry);

// Copies the library in `library_dir` (archive and link settings) into the
// cache as `entry`, which appears whole or not at all; then prunes the cache.
// Failures only cost a later compile a rebuild and are not reported.
void publish_runtime_library(const std::filesystem::path& library_dir,
                             const std::filesystem::path& entry);

// Removes all but the `keep` most recently used libraries ("runtime-" and 32
// hexadecimal digits) in `root`. Only real directories owned by this user are
// counted and removed; links are never followed, other entries never touched.
void prune_runtime_cache(const std::filesystem::path& root, size_t keep);
