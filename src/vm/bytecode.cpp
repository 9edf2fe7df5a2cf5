/*
 * Translates blob tags back to opcodes and renders chunks as text, both driven by kOpInfo. The tag
 * table is inverted at compile time, so decoding a tag is one array read.
 */
#include "bytecode.h"

#include <fmt/format.h>

#include <array>

#include "chunk.h"
#include "value.h"

namespace {

constexpr std::array<int16_t, 256> build_tag_table() {
  std::array<int16_t, 256> table{};
  // Zero cannot mark an unused tag because it is the number of Constant: tag 64 maps to 0.
  table.fill(-1);
  for (size_t op = 0; op < kOpCodeCount; ++op)
    table[kOpInfo[op].blob_tag] = static_cast<int16_t>(op);
  return table;
}

constexpr std::array<int16_t, 256> kOpcodeOfTag = build_tag_table();

// Every blob tag is used once.
constexpr bool tags_unique() {
  // Two opcodes sharing a tag would overwrite one slot, leaving fewer than kOpCodeCount filled.
  size_t used = 0;
  for (int16_t op : kOpcodeOfTag) used += op >= 0;
  return used == kOpCodeCount;
}
static_assert(tags_unique());

}  // namespace

std::optional<OpCode> opcode_from_blob_tag(uint8_t tag) {
  int16_t op = kOpcodeOfTag[tag];
  if (op < 0) return std::nullopt;
  return static_cast<OpCode>(op);
}

std::string disassemble_instruction(const Chunk& chunk, size_t address) {
  const Instr& instr = chunk.code.at(address);
  const OpInfo& info = op_info(instr.op);
  std::string line = fmt::format("{}: {}", address, info.name);
  // Syscall has an operand_count of 0, so the loop below would omit its kind.
  if (instr.op == OpCode::Syscall) {
    line += fmt::format(" {}", instr.kind);
    return line;
  }
  std::string notes;
  for (int i = 0; i < info.operand_count; ++i) {
    uint32_t value = operand(instr, i);
    line += fmt::format(" {}", value);
    if (info.operands[i] != OperandKind::Const) continue;
    if (!notes.empty()) notes += ", ";
    const Value* constant = chunk.constants.get(value);
    // A null lookup prints a placeholder, so one bad index does not stop the listing.
    notes += constant ? debug_value(*constant) : "<bad constant>";
  }
  if (!notes.empty()) line += " ; " + notes;
  return line;
}

std::string disassemble(const Chunk& chunk) {
  std::string text;
  for (size_t address = 0; address < chunk.code.size(); ++address) {
    text += disassemble_instruction(chunk, address);
    text += '\n';
  }
  return text;
}
