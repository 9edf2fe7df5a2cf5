// libFuzzer harness of the program blob reader. Any input must either fail
// with a message or read back into a program whose blob reads back the same
// and is written again byte for byte; no crash, hang or large allocation.
// See tests/README.md for building and running it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "serialize.h"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "blob reader property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  Result<ProgramBlob> blob = deserialize_blob(bytes);
  Result<Chunk> chunk = deserialize_chunk(bytes);
  if (blob.ok() != chunk.ok()) violated("deserialize_chunk and deserialize_blob disagree");
  if (!blob.ok()) {
    if (blob.error().empty() || blob.error() != chunk.error()) violated("unclear failure");
    return 0;
  }

  // What was read is a normalised program (lossy UTF-8 repaired, operands
  // saturated): writing it and reading it back changes nothing more.
  std::vector<uint8_t> written = serialize_blob(blob->chunk, blob->fn_addresses, blob->fn_arities);
  Result<ProgramBlob> reread = deserialize_blob(written);
  if (!reread.ok()) violated("a written blob does not read back");
  if (reread->chunk.code != blob->chunk.code) violated("instructions changed");
  if (reread->fn_addresses != blob->fn_addresses || reread->fn_arities != blob->fn_arities) {
    violated("function tables changed");
  }
  if (serialize_blob(reread->chunk, reread->fn_addresses, reread->fn_arities) != written) {
    violated("writing again gives other bytes");
  }
  return 0;
}
