/*
 * Holds a chunk's constants, finds them by value, merges one chunk into another and turns a
 * finished chunk into a shared form. share_chunk makes the constant strings immortal, marks the
 * function entries, plans one dispatch code per instruction and keeps these results in the deleter
 * of the shared pointer. dispatch_plan, function_entries and shared_decoded later fetch them from
 * that deleter, so they live as long as the chunk. The plan depends on exact instruction positions
 * and constants, so merging has to be finished before sharing. Decoding waits for the first
 * shared_decoded call and then serves all users of the chunk.
 */
#include "chunk.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

// ---------------------------------------------------------------------------
// Constants and interning

namespace {

// A constant entering a table must not be an immortal string of some shared
// chunk: the table may outlive that chunk.
Value owned(Value v) {
  if (is_immortal_string(v)) return deep_copy(v);
  return v;
}

// Keys compare bit patterns, so a match is exact: 0.1 + 0.2 and 0.3 have different keys. Callers
// filter out NaN first.
uint64_t number_key(double x) {
  if (x == 0.0) x = 0.0;  // -0.0 and 0.0 are one key
  return std::bit_cast<uint64_t>(x);
}

// Keeps the list ascending even when positions arrive out of order, which first_from needs for its
// binary search. A position larger than all present ones goes to the end without shifting
// anything.
void insert_sorted(std::vector<uint64_t>& list, uint64_t at) {
  list.insert(std::upper_bound(list.begin(), list.end(), at), at);
}

// The smallest listed position not below `from`. With the list 2, 5, 9, a `from` of 3 gives 5 and
// a `from` of 10 gives nullopt.
std::optional<uint64_t> first_from(const std::vector<uint64_t>& list, uint64_t from) {
  auto it = std::lower_bound(list.begin(), list.end(), from);
  if (it == list.end()) return std::nullopt;
  return *it;
}

template <class Map, class Key>
std::optional<uint64_t> first_in(const Map& map, const Key& key, uint64_t from) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return first_from(it->second, from);
}

}  // namespace

// Each value passes through owned: a plain copy of the vector would share immortal strings with a
// shared chunk, and those are freed when that chunk is released.
ConstantTable::ConstantTable(const ConstantTable& other) {
  values_.reserve(other.values_.size());
  for (const Value& v : other.values_) values_.push_back(owned(v));
}

// The full copy is built before this table changes, so if copying throws, the old values are still
// in place.
ConstantTable& ConstantTable::operator=(const ConstantTable& other) {
  if (this != &other) {
    ConstantTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Returns the index at which the value now stands, the number that a Const operand refers to. The
// external flag is cleared on the stored value, after owned has possibly replaced it.
size_t ConstantTable::append(Value v) {
  size_t i = values_.size();
  values_.push_back(owned(std::move(v)));
  values_.back().set_external(false);
  return i;
}

// Replaces an existing constant. The index is not checked, so i must be below the current size.
void ConstantTable::set(size_t i, Value v) {
  values_[i] = owned(std::move(v));
  values_[i].set_external(false);
}

// Records that `value` stands at index `at`. One value may have several indexes, and nothing here
// removes an old one, so an entry stays even if the table's constant is changed later.
void ConstantIndex::add(const Value& value, uint64_t at) {
  switch (value.kind()) {
    case ValueKind::Float:
      // NaN equals nothing, itself included, so it is left out here, and find_number refuses it as
      // well.
      if (!std::isnan(value.as_number()))
        insert_sorted(numbers_[number_key(value.as_number())], at);
      return;
    case ValueKind::String: {
      auto it = texts_.find(value.as_string());
      // The text is copied into the key only when it is first seen, so the index does not depend
      // on the life of the value passed in.
      if (it == texts_.end()) it = texts_.emplace(std::string(value.as_string()), Indexes{}).first;
      insert_sorted(it->second, at);
      return;
    }
    case ValueKind::Boolean:
      insert_sorted(booleans_[value.as_boolean() ? 1 : 0], at);
      return;
    case ValueKind::Vacuum:
      insert_sorted(vacuums_, at);
      return;
    case ValueKind::Object:
      insert_sorted(objects_[value.as_object()], at);
      return;
  }
}

std::optional<uint64_t> ConstantIndex::find_number(double value, uint64_t from) const {
  if (std::isnan(value)) return std::nullopt;
  return first_in(numbers_, number_key(value), from);
}

std::optional<uint64_t> ConstantIndex::find_text(std::string_view text, uint64_t from) const {
  return first_in(texts_, text, from);
}

// Mirrors the cases of add: a kind must be looked up in the same container, under the same key, in
// which add stored it. Change the two switches together.
std::optional<uint64_t> ConstantIndex::find(const Value& value, uint64_t from) const {
  switch (value.kind()) {
    case ValueKind::Float:
      return find_number(value.as_number(), from);
    case ValueKind::String:
      return find_text(value.as_string(), from);
    case ValueKind::Boolean:
      return first_from(booleans_[value.as_boolean() ? 1 : 0], from);
    case ValueKind::Vacuum:
      return first_from(vacuums_, from);
    case ValueKind::Object:
      return first_in(objects_, value.as_object(), from);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Merging

namespace {

// One byte per opcode, of which the low four bits stand for operands a to d. DefineCapsule, with
// four constant operands, has the constant mask 15; MakeClosure has the address mask 1 and the
// constant mask 0, since its b and c are counts.
struct RelocationMasks {
  uint8_t constant[kOpCodeCount];  // bit i: operand i is a constant index
  uint8_t address[kOpCodeCount];   // bit i: operand i is a code address
};

// Derived from kOpInfo at compile time, so an instruction added to ORX_OPCODES is relocated
// correctly as long as its operand kinds are declared correctly.
constexpr RelocationMasks build_masks() {
  RelocationMasks masks{};
  for (size_t op = 0; op < kOpCodeCount; ++op) {
    for (int i = 0; i < 4; ++i) {
      if (kOpInfo[op].operands[i] == OperandKind::Const) masks.constant[op] |= 1u << i;
      if (kOpInfo[op].operands[i] == OperandKind::Addr) masks.address[op] |= 1u << i;
    }
  }
  return masks;
}

constexpr RelocationMasks kMasks = build_masks();

// `bit` is the operand's position, 0 for a to 3 for d. An operand has a single kind, so at most
// one offset is added; slots, counts and operation numbers stay as they are.
inline void relocate(uint32_t& operand, unsigned bit, uint8_t const_mask, uint8_t addr_mask,
                     uint32_t const_offset, uint32_t code_offset) {
  if (const_mask & (1u << bit)) operand += const_offset;
  if (addr_mask & (1u << bit)) operand += code_offset;
}

}  // namespace

// Appends the source's constants and code to the target. Shifted operands are right only if the
// offsets equal the target's constant and instruction counts before the merge. With 10 constants
// and 50 instructions there, Constant 2 becomes Constant 12 and Jump 3 becomes Jump 53. The
// constants' own values are not shifted.
void merge_chunk(Chunk& target, Chunk source, size_t const_offset, size_t code_offset) {
  // No reserve here: exact reservations on every merge would defeat the
  // vectors' geometric growth and make compiling quadratic.
  for (const Value& v : source.constants) target.constants.append(v);
  auto konst = static_cast<uint32_t>(const_offset);
  auto code = static_cast<uint32_t>(code_offset);
  for (Instr instr : source.code) {
    size_t op = static_cast<size_t>(instr.op);
    uint8_t cm = kMasks.constant[op];
    uint8_t am = kMasks.address[op];
    if (cm | am) {
      relocate(instr.a, 0, cm, am, konst, code);
      relocate(instr.b, 1, cm, am, konst, code);
      relocate(instr.c, 2, cm, am, konst, code);
      relocate(instr.d, 3, cm, am, konst, code);
    }
    target.code.push_back(instr);
  }
  // These entries are code positions, so they move by the same offset as the address operands.
  for (uint64_t entry : source.replaced_functions)
    target.replaced_functions.push_back(entry + code_offset);
}

// ---------------------------------------------------------------------------
// Sharing

namespace {

// The decoded form of a shared chunk, made by the first VM that runs it.
struct DecodedCache {
  // Lets several threads ask for the decoded form at once: one of them decodes while the others
  // wait for it.
  std::once_flag once;
  // Filled once and not resized afterwards, because jump entries hold pointers to other elements
  // of this vector.
  std::vector<DecodedOp> ops;
};

// The control block of a shared chunk keeps the chunk's dispatch plan.
struct SharedChunkDeleter {
  std::shared_ptr<const std::vector<uint8_t>> plan;
  std::shared_ptr<const std::vector<uint8_t>> entries;  // null without a function table
  // Held by pointer because a once_flag can be neither copied nor moved, while a deleter has to be
  // moved into the control block.
  std::shared_ptr<DecodedCache> decoded;
  void (*release)(const Chunk*);

  void operator()(const Chunk* shared) const { release(shared); }
};

// A position past the end gives false, so the pattern tests below can look several instructions
// ahead without bounds checks of their own.
bool is_op(const Chunk& chunk, size_t at, OpCode op) {
  return at < chunk.code.size() && chunk.code[at].op == op;
}

// The constant that the Constant instruction at `at` pushes, or null.
const Value* pushed_constant(const Chunk& chunk, size_t at) {
  if (!is_op(chunk, at, OpCode::Constant)) return nullptr;
  return chunk.constants.get(chunk.code[at].a);
}

bool is_number_constant(const Chunk& chunk, size_t at) {
  const Value* k = pushed_constant(chunk, at);
  return k && k->is_number();
}

// Both 0.0 and -0.0 fail the test, while NaN passes it.
bool is_nonzero_number_constant(const Chunk& chunk, size_t at) {
  const Value* k = pushed_constant(chunk, at);
  return k && k->is_number() && k->as_number() != 0.0;
}

// Whether the Constant at `at` pushes a whole number from 1 to 2^31 - 1, a
// divisor the interpreter's remainder takes with one 32-bit division.
bool is_whole_divisor_constant(const Chunk& chunk, size_t at) {
  const Value* k = pushed_constant(chunk, at);
  if (!k || !k->is_number()) return false;
  double y = k->as_number();
  // The range test comes first: it rejects NaN and keeps the cast defined. The cast back then
  // rejects fractions: 2.5 becomes 2, which differs from 2.5, while 7 stays 7.
  return y >= 1 && y <= 2147483647.0 && static_cast<double>(static_cast<uint32_t>(y)) == y;
}

bool is_vacuum_constant(const Chunk& chunk, size_t at) {
  const Value* k = pushed_constant(chunk, at);
  return k && k->is_vacuum();
}

// The fused operation for `op` after a number: Arith gives the arithmetic
// and comparison variants of one family (LocalConst..., Const...).
struct FusedFamily {
  OpCode op;
  FusedOp local_const;  // GetLocal; Constant; op
  FusedOp constant;     // Constant; op
  bool needs_nonzero;   // Divide and Modulo raise on a zero divisor
};

// fused_at tries the whole-divisor variants before this table, so the Modulo row serves only the
// remaining nonzero divisors, such as 2.5 or -3.
constexpr FusedFamily kArithmetic[] = {
    {OpCode::Add, FusedOp::LocalConstAdd, FusedOp::ConstAdd, false},
    {OpCode::Subtract, FusedOp::LocalConstSubtract, FusedOp::ConstSubtract, false},
    {OpCode::Multiply, FusedOp::LocalConstMultiply, FusedOp::ConstMultiply, false},
    {OpCode::Divide, FusedOp::LocalConstDivide, FusedOp::ConstDivide, true},
    {OpCode::Modulo, FusedOp::LocalConstModulo, FusedOp::ConstModulo, true},
};

struct FusedCompare {
  OpCode op;
  FusedOp local_const;         // GetLocal; Constant; op
  FusedOp local_const_branch;  // GetLocal; Constant; op; JumpIfFalse
  FusedOp branch;              // op; JumpIfFalse
};

// There is no variant for a bare constant followed by a comparison. The Constant then runs alone,
// and the comparison can still start its own branch operation.
constexpr FusedCompare kComparisons[] = {
    {OpCode::Less, FusedOp::LocalConstLess, FusedOp::LocalConstLessBranch, FusedOp::LessBranch},
    {OpCode::LessEqual, FusedOp::LocalConstLessEqual, FusedOp::LocalConstLessEqualBranch,
     FusedOp::LessEqualBranch},
    {OpCode::Greater, FusedOp::LocalConstGreater, FusedOp::LocalConstGreaterBranch,
     FusedOp::GreaterBranch},
    {OpCode::GreaterEqual, FusedOp::LocalConstGreaterEqual, FusedOp::LocalConstGreaterEqualBranch,
     FusedOp::GreaterEqualBranch},
};

// Whether the constant that the Constant instruction at `at` pushes is a
// whole number naming an instruction that a Call may enter: any instruction
// without a table of function entries, else one the table marks.
bool is_call_target_constant(const Chunk& chunk, size_t at, const uint8_t* entries) {
  const Value* k = pushed_constant(chunk, at);
  if (!k || !k->is_number()) return false;
  double address = k->as_number();
  // Written as a negation so that NaN, for which both comparisons are false, is rejected too. It
  // also keeps the cast and the lookup in `entries` within range.
  if (!(address >= 0 && address < static_cast<double>(chunk.code.size()))) return false;
  auto entry = static_cast<size_t>(address);
  // 12.5 would truncate to 12 and could hit a real entry, so the number must survive the round
  // trip unchanged.
  return static_cast<double>(entry) == address && (!entries || entries[entry]);
}

// The fused operation starting at `at`, or nullopt.
std::optional<FusedOp> fused_at(const Chunk& chunk, size_t at, const uint8_t* entries) {
  OpCode op = chunk.code[at].op;
  // The order of tests inside a case matters. Where one sequence begins another, the longer is
  // tried first, and a special case such as a whole divisor comes before the general one;
  // otherwise the shorter or general form would win.
  switch (op) {
    case OpCode::SetLocal:
      if (is_vacuum_constant(chunk, at + 1) && is_op(chunk, at + 2, OpCode::Pop))
        return FusedOp::SetLocalPop;
      return std::nullopt;
    case OpCode::ListPush:
      if (is_op(chunk, at + 1, OpCode::Pop)) return FusedOp::ListPushPop;
      return std::nullopt;
    case OpCode::Subtract:
      if (is_op(chunk, at + 1, OpCode::Return)) return FusedOp::SubtractReturn;
      return std::nullopt;
    case OpCode::Multiply:
      if (is_op(chunk, at + 1, OpCode::Return)) return FusedOp::MultiplyReturn;
      return std::nullopt;
    case OpCode::Add:
      if (is_op(chunk, at + 1, OpCode::Return)) return FusedOp::AddReturn;
      if (is_op(chunk, at + 1, OpCode::SetLocal) && is_vacuum_constant(chunk, at + 2) &&
          is_op(chunk, at + 3, OpCode::Pop))
        return FusedOp::AddSetLocalPop;
      return std::nullopt;
    case OpCode::SetProperty:
      if (is_op(chunk, at + 1, OpCode::Pop)) return FusedOp::SetPropertyPop;
      return std::nullopt;
    case OpCode::GetSelf:
      // self.f = self.f + x as one statement: both property instructions
      // name the same constant.
      if (is_op(chunk, at + 1, OpCode::GetSelf) && is_op(chunk, at + 2, OpCode::GetProperty) &&
          is_op(chunk, at + 4, OpCode::Add) && is_op(chunk, at + 5, OpCode::SetProperty) &&
          chunk.code[at + 5].a == chunk.code[at + 2].a && is_op(chunk, at + 6, OpCode::Pop)) {
        if (is_op(chunk, at + 3, OpCode::GetLocal)) return FusedOp::SelfFieldAddLocal;
        if (is_number_constant(chunk, at + 3)) return FusedOp::SelfFieldAddConst;
      }
      // For self.f = self.g + 1 the constants differ, so nothing is fused at the first GetSelf,
      // but the second one, followed by GetProperty, gives SelfProperty.
      if (is_op(chunk, at + 1, OpCode::GetProperty)) return FusedOp::SelfProperty;
      return std::nullopt;
    case OpCode::Constant: {
      if (is_vacuum_constant(chunk, at) && is_op(chunk, at + 1, OpCode::Pop))
        return FusedOp::SkipVacuumPop;
      if (!is_number_constant(chunk, at) || at + 1 >= chunk.code.size()) return std::nullopt;
      OpCode next = chunk.code[at + 1].op;
      // DirectCall is chosen only when the constant is known to name a permitted entry. Any other
      // number before a Call becomes ConstCall.
      if (next == OpCode::Call)
        return is_call_target_constant(chunk, at, entries) ? FusedOp::DirectCall
                                                           : FusedOp::ConstCall;
      if (next == OpCode::Modulo && is_whole_divisor_constant(chunk, at))
        return FusedOp::ConstModuloWhole;
      for (const FusedFamily& family : kArithmetic) {
        if (next != family.op) continue;
        // A constant zero divisor is left unfused, so the ordinary Divide or Modulo instruction
        // deals with it.
        if (family.needs_nonzero && !is_nonzero_number_constant(chunk, at)) return std::nullopt;
        return family.constant;
      }
      if (next == OpCode::Equal) return FusedOp::ConstEqual;
      if (next == OpCode::NotEqual) return FusedOp::ConstNotEqual;
      return std::nullopt;
    }
    case OpCode::GetLocal: {
      // In GetLocal 0; GetLocal 1; GetLocal 2; GetIndex the first position gives nullopt and the
      // second gives LocalLocalIndex, so the last three instructions run as one.
      if (is_op(chunk, at + 1, OpCode::GetLocal)) {
        if (is_op(chunk, at + 2, OpCode::Len) && is_op(chunk, at + 3, OpCode::Less) &&
            is_op(chunk, at + 4, OpCode::JumpIfFalse))
          return FusedOp::LocalLenLessBranch;
        if (is_op(chunk, at + 2, OpCode::GetIndex)) return FusedOp::LocalLocalIndex;
        // A pair would split the longer sequence that starts at the next GetLocal.
        if (is_op(chunk, at + 3, OpCode::GetIndex) ||
            (is_op(chunk, at + 3, OpCode::Len) && is_op(chunk, at + 4, OpCode::Less) &&
             is_op(chunk, at + 5, OpCode::JumpIfFalse)))
          return std::nullopt;
        return FusedOp::GetLocal2;
      }
      if (is_op(chunk, at + 1, OpCode::Call)) return FusedOp::LocalCall;
      if (is_op(chunk, at + 1, OpCode::Return)) return FusedOp::LocalReturn;
      if (const Value* k = pushed_constant(chunk, at + 1);
          k && (k->is_number() || k->is_string()) && is_op(chunk, at + 2, OpCode::GetIndex))
        return FusedOp::LocalConstIndex;
      if (!is_number_constant(chunk, at + 1) || at + 2 >= chunk.code.size()) return std::nullopt;
      OpCode third = chunk.code[at + 2].op;
      if (third == OpCode::Add && is_op(chunk, at + 3, OpCode::SetLocal)) {
        // The statement's Vacuum and Pop, and the Jump back of a loop whose
        // body ends with the statement, go with it.
        bool pop = is_vacuum_constant(chunk, at + 4) && is_op(chunk, at + 5, OpCode::Pop);
        // With the sequence at 20, SetLocal is at 23. Vacuum and Pop at 24 and 25 make `after` 26;
        // without them it is 24. A Jump found there is included in the fused operation.
        size_t after = at + (pop ? 6 : 4);
        if (is_op(chunk, after, OpCode::Jump))
          return pop ? FusedOp::LocalConstAddSetPopJump : FusedOp::LocalConstAddSetJump;
        return pop ? FusedOp::LocalConstAddSetPop : FusedOp::LocalConstAddSet;
      }
      if (third == OpCode::Modulo && is_whole_divisor_constant(chunk, at + 1))
        return FusedOp::LocalConstModuloWhole;
      for (const FusedFamily& family : kArithmetic) {
        if (third != family.op) continue;
        if (family.needs_nonzero && !is_nonzero_number_constant(chunk, at + 1)) return std::nullopt;
        return family.local_const;
      }
      for (const FusedCompare& compare : kComparisons) {
        if (third != compare.op) continue;
        if (is_op(chunk, at + 3, OpCode::JumpIfFalse)) return compare.local_const_branch;
        return compare.local_const;
      }
      return std::nullopt;
    }
    // A comparison inside a longer fused sequence is still planned at its own position, for when
    // it is reached by a jump or after the longer operation fell back to single steps.
    default:
      for (const FusedCompare& compare : kComparisons) {
        if (op == compare.op && is_op(chunk, at + 1, OpCode::JumpIfFalse)) return compare.branch;
      }
      return std::nullopt;
  }
}

}  // namespace

// Each position is planned on its own, and a fused operation does not blank the positions it
// covers, so control may enter anywhere. Five instructions give six codes, the last being End; an
// empty chunk gives End alone. `entries` may be null, otherwise it must cover the whole code.
std::vector<uint8_t> plan_dispatch(const Chunk& chunk, const uint8_t* entries) {
  std::vector<uint8_t> plan(chunk.code.size() + 1);
  for (size_t at = 0; at < chunk.code.size(); ++at) {
    std::optional<FusedOp> fused = fused_at(chunk, at, entries);
    plan[at] = fused ? dispatch_code(*fused) : dispatch_code(chunk.code[at].op);
  }
  plan.back() = dispatch_code(FusedOp::End);
  return plan;
}

namespace {

// An unsigned decimal with an optional leading "+"; nothing for anything else.
std::optional<uint64_t> table_number(std::string_view text) {
  // from_chars does not accept a leading plus sign, so it is removed here.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters as in "12a", and the error code covers numbers too
  // large for 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Splits the text at commas and keeps pieces with exactly two colons. "push:40:2,bad:7" gives one
// entry, push with 40 and 2. A piece whose number cannot be read is kept, with nullopt in that
// place, so users must test before reading it.
std::vector<MethodEntry> parse_method_table(std::string_view table) {
  std::vector<MethodEntry> entries;
  for (;;) {
    size_t comma = table.find(',');
    std::string_view entry = table.substr(0, comma);
    size_t first = entry.find(':');
    size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second != std::string_view::npos && entry.find(':', second + 1) == std::string_view::npos) {
      entries.push_back({entry.substr(0, first),
                         table_number(entry.substr(first + 1, second - first - 1)),
                         table_number(entry.substr(second + 1))});
    }
    if (comma == std::string_view::npos) return entries;
    table.remove_prefix(comma + 1);
  }
}

// Marks with 1 each instruction that a call may enter, from three sources: the function table, the
// method tables of DefineCapsule and the recorded replaced functions. Addresses outside the code
// are ignored.
std::vector<uint8_t> plan_function_entries(const Chunk& chunk, const FnTable& fn_addresses) {
  // One byte more than the code, so that the table is never empty.
  std::vector<uint8_t> entries(chunk.code.size() + 1);
  for (const auto& [name, address] : fn_addresses) {
    if (address < chunk.code.size()) entries[address] = 1;
  }
  for (const Instr& instr : chunk.code) {
    if (instr.op != OpCode::DefineCapsule) continue;
    // Operand d of DefineCapsule is the constant index of the method table.
    const Value* table = chunk.constants.get(instr.d);
    if (!table || !table->is_string()) continue;
    for (const MethodEntry& method : parse_method_table(table->as_string())) {
      if (method.address && *method.address < entries.size() - 1) entries[*method.address] = 1;
    }
  }
  // The compiler records exactly where a replaced function began: a number
  // that merely equals such a place (a literal, the address after some
  // Return) is no function.
  for (uint64_t entry : chunk.replaced_functions) {
    if (entry < chunk.code.size()) entries[entry] = 1;
  }
  return entries;
}

// Takes the chunk by value and hands back a read-only one. With a null fn_addresses there is no
// entry table, and a constant naming any instruction then counts as a call target in the plan.
std::shared_ptr<const Chunk> share_chunk(Chunk chunk, const FnTable* fn_addresses) {
  for (Value& v : chunk.constants.values_) make_immortal(v);
  std::shared_ptr<const std::vector<uint8_t>> entries;
  if (fn_addresses) {
    entries =
        std::make_shared<const std::vector<uint8_t>>(plan_function_entries(chunk, *fn_addresses));
  }
  auto plan = std::make_shared<const std::vector<uint8_t>>(
      plan_dispatch(chunk, entries ? entries->data() : nullptr));
  auto release = [](const Chunk* shared) {
    Chunk* owned_chunk = const_cast<Chunk*>(shared);
    // The strings must be freed before the delete, which destroys the table that leads to them.
    // The const_cast is allowed because the chunk was created as a non-const object.
    for (Value& v : owned_chunk->constants.values_) free_immortal(v);
    delete owned_chunk;
  };
  return std::shared_ptr<const Chunk>(
      new Chunk(std::move(chunk)), SharedChunkDeleter{std::move(plan), std::move(entries),
                                                      std::make_shared<DecodedCache>(), release});
}

// Gives null for a chunk that share_chunk did not make, or whose code size no longer fits the
// plan. The pointer is valid only while the chunk is alive.
const uint8_t* dispatch_plan(const std::shared_ptr<const Chunk>& chunk) {
  const SharedChunkDeleter* deleter = std::get_deleter<SharedChunkDeleter>(chunk);
  if (!deleter || !deleter->plan || deleter->plan->size() != chunk->code.size() + 1) return nullptr;
  return deleter->plan->data();
}

// Turns each instruction into an entry with its handler and operands at hand. `plan` must come
// from plan_dispatch for this same chunk, since the fused cases read following instructions
// unchecked, and `labels` is indexed by dispatch code.
std::vector<DecodedOp> decode_dispatch(const Chunk& chunk, const uint8_t* plan,
                                       const void* const* labels) {
  const std::vector<Instr>& code = chunk.code;
  size_t size = code.size();
  // Sized in full before the loop, because jump targets point into this vector. Returning it keeps
  // its buffer, so they remain valid.
  std::vector<DecodedOp> ops(size + 1);
  // The number that the Constant at `at` pushes (the plan checked it is one).
  auto number_bits = [&](size_t at) {
    return std::bit_cast<uint64_t>(chunk.constants[code[at].a].as_number());
  };
  for (size_t at = 0; at < size; ++at) {
    const Instr& instr = code[at];
    DecodedOp& op = ops[at];
    op.handler = labels[plan[at]];
    op.a = instr.a;
    op.b = instr.b;
    // c takes the low 32 bits and d the high ones: c = 3 and d = 1 give 4294967299. Fused
    // operations with a number constant reuse the field for the bits of the double.
    op.cd = instr.c | (uint64_t{instr.d} << 32);
    if (instr.op == OpCode::Constant || instr.op == OpCode::MatchConst) {
      op.constant = chunk.constants.get(instr.a);
    } else if (instr.op == OpCode::Jump || instr.op == OpCode::JumpIfFalse) {
      // A target at or past the end leads to the End entry, so the pointer never leaves the
      // vector.
      op.target = &ops[std::min<size_t>(instr.a, size)];
    }
    if (plan[at] < kOpCodeCount) continue;
    switch (static_cast<FusedOp>(plan[at] - kOpCodeCount)) {
      case FusedOp::GetLocal2:
      case FusedOp::LocalLocalIndex:
      case FusedOp::LocalLenLessBranch:
      case FusedOp::AddSetLocalPop:
        // The next instruction's slot: the second local to read or, for AddSetLocalPop, the local
        // to store into.
        op.b = code[at + 1].a;
        break;
      case FusedOp::LocalConstIndex:
        op.constant = chunk.constants.get(code[at + 1].a);
        break;
      case FusedOp::LocalConstAddSet:
      case FusedOp::LocalConstAddSetPop:
      case FusedOp::LocalConstAddSetJump:
      case FusedOp::LocalConstAddSetPopJump:
        // a keeps the slot that is read, b gets the slot that is written and cd the number added.
        // The target of a following Jump is not copied; it stays in that Jump's own entry.
        op.b = code[at + 3].a;
        op.cd = number_bits(at + 1);
        break;
      case FusedOp::LocalConstModuloWhole:
        op.cd = number_bits(at + 1);
        // The divisor is kept twice, as a double in cd and as an integer in b. The cast is exact
        // because the plan accepted only whole numbers from 1 to 2^31 - 1.
        op.b = static_cast<uint32_t>(chunk.constants[code[at + 1].a].as_number());
        break;
      case FusedOp::ConstModuloWhole:
        op.cd = number_bits(at);
        op.b = static_cast<uint32_t>(chunk.constants[instr.a].as_number());
        break;
      case FusedOp::LocalConstAdd:
      case FusedOp::LocalConstSubtract:
      case FusedOp::LocalConstMultiply:
      case FusedOp::LocalConstDivide:
      case FusedOp::LocalConstModulo:
      case FusedOp::LocalConstLess:
      case FusedOp::LocalConstLessEqual:
      case FusedOp::LocalConstGreater:
      case FusedOp::LocalConstGreaterEqual:
      case FusedOp::LocalConstLessBranch:
      case FusedOp::LocalConstLessEqualBranch:
      case FusedOp::LocalConstGreaterBranch:
      case FusedOp::LocalConstGreaterEqualBranch:
        op.cd = number_bits(at + 1);
        break;
      case FusedOp::ConstAdd:
      case FusedOp::ConstSubtract:
      case FusedOp::ConstMultiply:
      case FusedOp::ConstDivide:
      case FusedOp::ConstModulo:
      case FusedOp::ConstEqual:
      case FusedOp::ConstNotEqual:
        op.cd = number_bits(at);
        break;
      case FusedOp::DirectCall:
        // b becomes the entry address itself, while a remains the index of the constant.
        op.b = static_cast<uint32_t>(chunk.constants[instr.a].as_number());
        break;
      case FusedOp::SelfFieldAddLocal:
        op.b = code[at + 3].a;
        break;
      case FusedOp::SelfFieldAddConst:
        op.cd = number_bits(at + 3);
        break;
      // The other fused operations keep just the fields of their first instruction.
      default:
        break;
    }
  }
  ops[size].handler = labels[dispatch_code(FusedOp::End)];
  return ops;
}

const DecodedOp* shared_decoded(const std::shared_ptr<const Chunk>& chunk,
                                const void* const* labels) {
  const SharedChunkDeleter* deleter = std::get_deleter<SharedChunkDeleter>(chunk);
  if (!deleter || !deleter->decoded || !dispatch_plan(chunk)) return nullptr;
  DecodedCache& cache = *deleter->decoded;
  // Only the first successful call uses its `labels`, so all callers must pass the same label
  // table. If decoding throws, the flag stays unset and the next call tries again.
  std::call_once(cache.once,
                 [&] { cache.ops = decode_dispatch(*chunk, dispatch_plan(chunk), labels); });
  return cache.ops.data();
}

// Null can mean that the chunk was shared without a function table as well as that it was not made
// by share_chunk.
const uint8_t* function_entries(const std::shared_ptr<const Chunk>& chunk) {
  const SharedChunkDeleter* deleter = std::get_deleter<SharedChunkDeleter>(chunk);
  if (!deleter || !deleter->entries || deleter->entries->size() != chunk->code.size() + 1)
    return nullptr;
  return deleter->entries->data();
}
