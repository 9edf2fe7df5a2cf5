// The program blob: a chunk and its two function tables as one flat
// little-endian byte stream (header, constants, instructions, tables), then,
// only for a program that waives rules of the self-protection engine, the
// section "Waivers\0": a u32 count and the waived rules' names (each a u32
// length and the bytes); then, only for a chunk that has any, the section
// "Replaced": a u32 count and the entries (u64 each) of functions replaced by
// a later declaration (Chunk::replaced_functions). A program without either
// has no section, so its blob is what it always was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chunk.h"
#include "result.h"
#include "security_waivers.h"

inline constexpr uint32_t kBlobVersion = 2;

struct ProgramBlob {
  Chunk chunk;
  FnTable fn_addresses;
  FnTable fn_arities;
  RuleWaivers waivers;
};

std::vector<uint8_t> serialize_blob(const Chunk& chunk, const FnTable& fn_addresses,
                                    const FnTable& fn_arities, const RuleWaivers& waivers = {});
// Fails with the reader's message ("Truncated header", "Bad magic",
// "Unexpected EOF", ..., and for the waiver section "Unknown waived rule
// {}"). Counts in the blob are never trusted for more memory than the
// remaining bytes can fill; bytes after the tables that do not start a
// section are ignored.
Result<ProgramBlob> deserialize_blob(std::span<const uint8_t> bytes);

// A blob with two empty tables, and the chunk alone read back from a blob.
std::vector<uint8_t> serialize_chunk(const Chunk& chunk);
Result<Chunk> deserialize_chunk(std::span<const uint8_t> bytes);

// One table: u32 entry count, then per entry a u32 key length, the key and
// a u64 value. Entries are written in key order.
void write_map_usize(std::vector<uint8_t>& out, const FnTable& table);
// Reads one table at `pos` and advances it; a repeated key keeps its last value.
Result<FnTable> read_map_usize(std::span<const uint8_t> bytes, size_t& pos);

// The waiver section (see above), and reading it at `pos`: no waivers when
// no section starts there.
void write_waivers(std::vector<uint8_t>& out, const RuleWaivers& waivers);
Result<RuleWaivers> read_waivers(std::span<const uint8_t> bytes, size_t& pos);

// One u64 / one byte at `pos`, advancing it; "Unexpected EOF" past the end.
Result<uint64_t> read_usize(std::span<const uint8_t> bytes, size_t& pos);
Result<uint8_t> read_u8(std::span<const uint8_t> bytes, size_t& pos);
