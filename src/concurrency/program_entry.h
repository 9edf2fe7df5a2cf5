// The start of a stand-alone program built by `Orrinvex compile`: the
// generated entry point hands the program blob embedded in the executable to
// run_embedded_program. This header is all the entry point includes, so
// building a program compiles next to nothing beyond the blob.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the blob and runs the program under the actor scheduler. Returns the
// process exit status: 0, or 1 after writing "[X] Cannot load bytecode: {}\n"
// (the blob cannot be read) or "[X] Runtime: {}\n" (the class prelude failed)
// to standard error.
int run_embedded_program(const uint8_t* blob, size_t size);
