// orrinvex_runtime_key SRC_DIR COMPILER KEY_FILE
//
// Writes the key of the runtime folders in SRC_DIR built by COMPILER to
// KEY_FILE. The toolchain's build runs it beside the runtime library it ships,
// after the library is complete; `Orrinvex compile` uses that library only
// while its own key for the runtime sources is the same.
#include <cstdio>
#include <filesystem>

#include "result.h"
#include "runtime_library.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: orrinvex_runtime_key SRC_DIR COMPILER KEY_FILE\n", stderr);
    return 64;
  }
  Result<std::string> key = runtime_key(argv[1], std::filesystem::path(argv[2]));
  if (!key.ok()) {
    std::fprintf(stderr, "orrinvex_runtime_key: %s\n", key.error().c_str());
    return 1;
  }
  if (Status wrote = write_runtime_key_file(argv[3], *key); !wrote.ok()) {
    std::fprintf(stderr, "orrinvex_runtime_key: cannot write %s: %s\n", argv[3],
                 wrote.error().c_str());
    return 1;
  }
  return 0;
}
