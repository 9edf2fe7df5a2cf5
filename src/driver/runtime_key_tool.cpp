// orrinvex_runtime_key SRC_DIR COMPILER RUNTIME_DIR [TOOLCHAIN_FILE]
//
// Writes beside the runtime library in RUNTIME_DIR the compiler it was built
// with and the build's CMake toolchain file, if it had one
// (RUNTIME_DIR/compiler), and then the key of the runtime folders in
// SRC_DIR built by COMPILER (RUNTIME_DIR/key). The toolchain's build runs it
// after the library is complete; `Orrinvex compile` builds with that compiler
// unless $CXX names another, and uses the library only while its own key for
// the runtime sources and compiler is the same.
#include <cstdio>
#include <filesystem>

#include "result.h"
#include "runtime_library.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fputs("usage: orrinvex_runtime_key SRC_DIR COMPILER RUNTIME_DIR [TOOLCHAIN_FILE]\n",
               stderr);
    return 64;
  }
  fs::path compiler = argv[2];
  Result<std::string> key = runtime_key(argv[1], compiler);
  if (!key.ok()) {
    std::fprintf(stderr, "orrinvex_runtime_key: %s\n", key.error().c_str());
    return 1;
  }
  // The key last: it marks the library complete.
  fs::path dir = argv[3];
  fs::path compiler_file = dir / kRuntimeCompilerFile;
  fs::path key_file = dir / kRuntimeKeyFile;
  RuntimeCompiler built_with{compiler, argc == 5 ? fs::path(argv[4]) : fs::path()};
  Status wrote = write_runtime_compiler_file(compiler_file, built_with);
  fs::path failed = compiler_file;
  if (wrote.ok()) {
    wrote = write_runtime_key_file(key_file, *key);
    failed = key_file;
  }
  if (!wrote.ok()) {
    std::fprintf(stderr, "orrinvex_runtime_key: cannot write %s: %s\n", failed.c_str(),
                 wrote.error().c_str());
    return 1;
  }
  return 0;
}
