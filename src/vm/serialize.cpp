#include "serialize.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "builtins.h"
#include "security.h"
#include "text.h"

namespace {

constexpr char kMagic[8] = {'O', 'r', 'r', 'i', 'n', 'v', 'e', 'x'};
constexpr size_t kHeaderSize = 17;
// Starts the optional section of rule waivers after the function tables.
constexpr char kWaiverMark[8] = {'W', 'a', 'i', 'v', 'e', 'r', 's', '\0'};
// Starts the optional section of replaced functions, after the waivers.
constexpr char kReplacedMark[8] = {'R', 'e', 'p', 'l', 'a', 'c', 'e', 'd'};

// These values are stored in the blob, so renumbering one makes existing blobs read back as other
// kinds of constant.
enum ValueTag : uint8_t {
  kTagFloat = 0,
  kTagString = 1,
  kTagBoolean = 2,
  kTagVacuum = 3,
  kTagObject = 4
};

// --- writing ---------------------------------------------------------------

void put_u8(std::vector<uint8_t>& out, uint8_t v) {
  out.push_back(v);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Shifting fixes the byte order whatever the host's is: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A length-prefixed text; the length field is 32-bit, so longer texts are
// cut to what it can say and the blob stays readable.
void put_text(std::vector<uint8_t>& out, std::string_view text) {
  auto length = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  put_u32(out, length);
  out.insert(out.end(), text.begin(), text.begin() + length);
}

// System-call kinds are stored as codes in three groups with gaps between;
// kinds added after the proc calls continue the third group.
uint8_t syscall_code(uint8_t kind) {
  // Kinds 0 to 11 keep their number, 12 to 17 become 20 to 25, and 18 onwards start at 30. Any
  // change here needs the matching change in syscall_kind, which accepts codes up to 47, that is
  // kind 35.
  if (kind <= 11) return kind;
  if (kind <= 17) return static_cast<uint8_t>(kind + 8);
  return static_cast<uint8_t>(kind + 12);
}

std::optional<uint8_t> syscall_kind(uint8_t code) {
  if (code <= 11) return code;
  if (code >= 20 && code <= 25) return static_cast<uint8_t>(code - 8);
  if (code >= 30 && code < kSyscallCount + 12) return static_cast<uint8_t>(code - 12);
  return std::nullopt;
}

void put_constant(std::vector<uint8_t>& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float:
      put_u8(out, kTagFloat);
      // The bit pattern is stored instead of a decimal text, so no precision is lost and -0.0
      // stays distinct from 0.0.
      put_u64(out, std::bit_cast<uint64_t>(v.as_number()));
      break;
    case ValueKind::String:
      put_u8(out, kTagString);
      put_text(out, v.as_string());
      break;
    case ValueKind::Boolean:
      put_u8(out, kTagBoolean);
      put_u8(out, v.as_boolean() ? 1 : 0);
      break;
    case ValueKind::Vacuum:
      put_u8(out, kTagVacuum);
      break;
    case ValueKind::Object:
      put_u8(out, kTagObject);
      // Only the heap index is written, not the object it refers to.
      put_u64(out, v.as_object());
      break;
  }
}

void put_instruction(std::vector<uint8_t>& out, const Instr& instr) {
  const OpInfo& info = op_info(instr.op);
  put_u8(out, info.blob_tag);
  // A system call carries a single code byte in place of 8-byte operands, so read_instruction has
  // to branch on the same opcode before it looks at the operand count.
  if (instr.op == OpCode::Syscall) {
    put_u8(out, syscall_code(instr.kind));
    return;
  }
  // The number of operands is not stored; the reader gets it from op_info. With two operands an
  // instruction takes 1 + 2 * 8 = 17 bytes.
  for (int i = 0; i < info.operand_count; ++i) put_u64(out, operand(instr, i));
}

// --- reading ---------------------------------------------------------------

[[gnu::cold]] Error unexpected_eof() {
  return fail("Unexpected EOF");
}

size_t remaining(std::span<const uint8_t> bytes, size_t pos) {
  // Gives 0 once `pos` is at or past the end, where the plain subtraction would wrap to a huge
  // size. Callers compare this with the bytes they need, which avoids an overflow in pos + length.
  return pos < bytes.size() ? bytes.size() - pos : 0;
}

Result<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t& pos) {
  if (remaining(bytes, pos) < 4) return unexpected_eof();
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[pos + i]) << (8 * i);
  pos += 4;
  return v;
}

// UTF-8 with every ill-formed sequence (each maximal invalid prefix)
// replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const uint8_t> raw) {
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (is_valid_utf8(text)) return std::string(text);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(raw.size() + 8);
  size_t i = 0;
  while (i < raw.size()) {
    uint8_t lead = raw[i];
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int need = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      // The narrowed second byte rules out overlong forms after 0xE0 and the surrogates U+D800 to
      // U+DFFF after 0xED.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      // Likewise, this rules out overlong forms after 0xF0 and, after 0xF4, anything above
      // U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool valid = true;
    for (int k = 0; k < need; ++k, ++j) {
      uint8_t lo = k == 0 ? low : 0x80;
      uint8_t hi = k == 0 ? high : 0xBF;
      // `j` stays on the offending byte, which the outer loop then examines as a possible lead. E2
      // 82 41 therefore gives one replacement for the first two bytes, followed by a normal 'A'.
      if (j >= raw.size() || raw[j] < lo || raw[j] > hi) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(text.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// A u32 length and that many bytes of text; `truncated` is the message when
// the bytes run past the end.
Result<std::string> read_text(std::span<const uint8_t> bytes, size_t& pos, const char* truncated) {
  ORX_TRY_LET(length, read_u32(bytes, pos));
  if (remaining(bytes, pos) < length) return fail(truncated);
  std::string text = decode_utf8_lossy(bytes.subspan(pos, length));
  pos += length;
  return text;
}

Result<Value> read_constant(std::span<const uint8_t> bytes, size_t& pos) {
  ORX_TRY_LET(tag, read_u8(bytes, pos));
  switch (tag) {
    case kTagFloat: {
      ORX_TRY_LET(bits, read_usize(bytes, pos));
      return Value::number(std::bit_cast<double>(bits));
    }
    case kTagString: {
      ORX_TRY_LET(text, read_text(bytes, pos, "String truncated"));
      return Value::string(text);
    }
    case kTagBoolean: {
      ORX_TRY_LET(flag, read_u8(bytes, pos));
      return Value::boolean(flag != 0);
    }
    case kTagVacuum:
      return Value::vacuum();
    case kTagObject: {
      ORX_TRY_LET(index, read_usize(bytes, pos));
      return Value::object(index);
    }
    default:
      return fail(fmt::format("Unknown value tag {}", tag));
  }
}

Result<Instr> read_instruction(std::span<const uint8_t> bytes, size_t& pos) {
  ORX_TRY_LET(tag, read_u8(bytes, pos));
  std::optional<OpCode> op = opcode_from_blob_tag(tag);
  if (!op) return fail(fmt::format("Unknown opcode tag {}", tag));
  if (*op == OpCode::Syscall) {
    ORX_TRY_LET(code, read_u8(bytes, pos));
    std::optional<uint8_t> kind = syscall_kind(code);
    if (!kind) return fail(fmt::format("Unknown syscall tag {}", code));
    return make_syscall(*kind);
  }
  const OpInfo& info = op_info(*op);
  uint64_t operands[4] = {0, 0, 0, 0};
  for (int i = 0; i < info.operand_count; ++i) {
    ORX_TRY_LET(value, read_usize(bytes, pos));
    // Instructions hold 32-bit operands; larger ones (which no chunk can
    // reach) saturate, so they stay out of range.
    operands[i] = std::min<uint64_t>(value, UINT32_MAX);
  }
  return make_instr(*op, operands[0], operands[1], operands[2], operands[3]);
}

}  // namespace

// --- public interface --------------------------------------------------------

void write_map_usize(std::vector<uint8_t>& out, const FnTable& table) {
  put_u32(out, static_cast<uint32_t>(table.size()));
  for (const auto& [key, value] : table) {
    put_text(out, key);
    put_u64(out, value);
  }
}

std::vector<uint8_t> serialize_blob(const Chunk& chunk, const FnTable& fn_addresses,
                                    const FnTable& fn_arities, const RuleWaivers& waivers) {
  std::vector<uint8_t> out;
  out.reserve(4096);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  put_u8(out, 0);
  put_u32(out, kBlobVersion);
  put_u32(out, static_cast<uint32_t>(chunk.constants.size()));
  for (const Value& v : chunk.constants) put_constant(out, v);
  put_u32(out, static_cast<uint32_t>(chunk.code.size()));
  for (const Instr& instr : chunk.code) put_instruction(out, instr);
  write_map_usize(out, fn_addresses);
  write_map_usize(out, fn_arities);
  if (!waivers.empty()) write_waivers(out, waivers);
  if (!chunk.replaced_functions.empty()) {
    out.insert(out.end(), std::begin(kReplacedMark), std::end(kReplacedMark));
    put_u32(out, static_cast<uint32_t>(chunk.replaced_functions.size()));
    for (uint64_t entry : chunk.replaced_functions) put_u64(out, entry);
  }
  return out;
}

void write_waivers(std::vector<uint8_t>& out, const RuleWaivers& waivers) {
  std::vector<std::string_view> names;
  for (size_t i = 0; i < kRuleListCount; ++i) {
    auto list = static_cast<RuleList>(i);
    std::span<const RuleSpec> rules = rule_table(list);
    for (size_t rule = 0; rule < rules.size(); ++rule) {
      if (waivers.waives(list, rule)) names.emplace_back(rules[rule].name);
    }
  }
  out.insert(out.end(), std::begin(kWaiverMark), std::end(kWaiverMark));
  put_u32(out, static_cast<uint32_t>(names.size()));
  for (std::string_view name : names) put_text(out, name);
}

Result<RuleWaivers> read_waivers(std::span<const uint8_t> bytes, size_t& pos) {
  RuleWaivers waivers;
  if (remaining(bytes, pos) < sizeof kWaiverMark ||
      std::memcmp(bytes.data() + pos, kWaiverMark, sizeof kWaiverMark) != 0) {
    return waivers;  // no section: whatever follows is ignored
  }
  pos += sizeof kWaiverMark;
  ORX_TRY_LET(count, read_u32(bytes, pos));
  for (uint32_t i = 0; i < count; ++i) {
    ORX_TRY_LET(name, read_text(bytes, pos, "String truncated in waivers"));
    std::optional<RulePlace> rule = find_rule(name);
    if (!rule) return fail(fmt::format("Unknown waived rule {}", quote_escaped(name)));
    waivers.waive(rule->list, rule->index);
  }
  return waivers;
}

std::vector<uint8_t> serialize_chunk(const Chunk& chunk) {
  // The empty tables still take four bytes each for their zero counts, so deserialize_blob can
  // read the result like any other blob.
  return serialize_blob(chunk, {}, {});
}

Result<uint64_t> read_usize(std::span<const uint8_t> bytes, size_t& pos) {
  if (remaining(bytes, pos) < 8) return unexpected_eof();
  uint64_t v = 0;
  // Widened before the shift: a byte promotes to int, and shifting that by 32 or more bits is
  // undefined.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[pos + i]) << (8 * i);
  pos += 8;
  return v;
}

Result<uint8_t> read_u8(std::span<const uint8_t> bytes, size_t& pos) {
  if (remaining(bytes, pos) < 1) return unexpected_eof();
  return bytes[pos++];
}

Result<FnTable> read_map_usize(std::span<const uint8_t> bytes, size_t& pos) {
  ORX_TRY_LET(count, read_u32(bytes, pos));
  FnTable table;
  for (uint32_t i = 0; i < count; ++i) {
    ORX_TRY_LET(key, read_text(bytes, pos, "String truncated in fn table"));
    ORX_TRY_LET(value, read_usize(bytes, pos));
    table.insert_or_assign(std::move(key), value);
  }
  return table;
}

namespace {

// The section of replaced functions, when the bytes at `pos` start it.
Status read_replaced_functions(std::span<const uint8_t> bytes, size_t& pos, Chunk& chunk) {
  if (remaining(bytes, pos) < sizeof kReplacedMark ||
      std::memcmp(bytes.data() + pos, kReplacedMark, sizeof kReplacedMark) != 0) {
    return ok_status();  // no section: whatever follows is ignored
  }
  pos += sizeof kReplacedMark;
  ORX_TRY_LET(count, read_u32(bytes, pos));
  // Every entry takes 8 bytes: never reserve more than the rest can hold.
  chunk.replaced_functions.reserve(std::min<size_t>(count, remaining(bytes, pos) / 8));
  for (uint32_t i = 0; i < count; ++i) {
    ORX_TRY_LET(entry, read_usize(bytes, pos));
    chunk.replaced_functions.push_back(entry);
  }
  return ok_status();
}

}  // namespace

Result<ProgramBlob> deserialize_blob(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 12) return fail("Truncated header");
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 || bytes[8] != 0) {
    return fail("Bad magic");
  }
  size_t pos = 9;
  uint32_t version = read_u32(bytes, pos).value();
  if (version != kBlobVersion) {
    return fail(fmt::format("Unknown version {}, expected {}", version, kBlobVersion));
  }
  if (bytes.size() < kHeaderSize) return unexpected_eof();
  uint32_t constant_count = read_u32(bytes, pos).value();  // pos is now kHeaderSize

  ProgramBlob blob;
  // Every constant takes at least one byte: never reserve more than that.
  blob.chunk.constants.reserve(std::min<size_t>(constant_count, remaining(bytes, pos)));
  for (uint32_t i = 0; i < constant_count; ++i) {
    ORX_TRY_LET(constant, read_constant(bytes, pos));
    blob.chunk.constants.append(std::move(constant));
  }

  ORX_TRY_LET(instruction_count, read_u32(bytes, pos));
  blob.chunk.code.reserve(std::min<size_t>(instruction_count, remaining(bytes, pos)));
  for (uint32_t i = 0; i < instruction_count; ++i) {
    ORX_TRY_LET(instr, read_instruction(bytes, pos));
    blob.chunk.code.push_back(instr);
  }

  ORX_TRY_LET(addresses, read_map_usize(bytes, pos));
  ORX_TRY_LET(arities, read_map_usize(bytes, pos));
  blob.fn_addresses = std::move(addresses);
  blob.fn_arities = std::move(arities);
  ORX_TRY_LET(waivers, read_waivers(bytes, pos));
  blob.waivers = waivers;
  ORX_TRY(read_replaced_functions(bytes, pos, blob.chunk));
  return blob;
}

Result<Chunk> deserialize_chunk(std::span<const uint8_t> bytes) {
  ORX_TRY_LET(blob, deserialize_blob(bytes));
  return std::move(blob.chunk);
}
