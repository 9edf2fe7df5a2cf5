// Chunk: a compiled program's flat instruction sequence (addressed by
// instruction index) and its constant table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytecode.h"
#include "line_table.h"
#include "text_map.h"
#include "value.h"

struct Chunk;

// Function name -> entry address, and function name -> parameter count.
// Ordered, so that everything written from them is the same on every run.
using FnTable = std::map<std::string, uint64_t, std::less<>>;

// The constant table. Reads work like a vector's; writes go through append
// and set.
class ConstantTable {
 public:
  ConstantTable() = default;
  ConstantTable(const ConstantTable& other);  // strings of a shared chunk get fresh copies
  ConstantTable(ConstantTable&& other) noexcept = default;
  ConstantTable& operator=(const ConstantTable& other);
  ConstantTable& operator=(ConstantTable&& other) noexcept = default;

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const Value& operator[](size_t i) const { return values_[i]; }
  const Value& at(size_t i) const { return values_.at(i); }
  const Value* get(size_t i) const { return i < values_.size() ? &values_[i] : nullptr; }
  std::vector<Value>::const_iterator begin() const { return values_.begin(); }
  std::vector<Value>::const_iterator end() const { return values_.end(); }
  const std::vector<Value>& values() const { return values_; }

  // Appends; returns the new index.
  size_t append(Value v);
  // Replaces constant i.
  void set(size_t i, Value v);
  void reserve(size_t n) { values_.reserve(n); }
  void clear() { values_.clear(); }

 private:
  friend std::shared_ptr<const Chunk> share_chunk(Chunk chunk, const FnTable* fn_addresses);

  std::vector<Value> values_;
};

// Interning: finds the first constant at or after some index that equals a
// new one, in the time of a hash lookup. Each key lists the indexes recorded
// for it in ascending order. Equal means the same kind and: Floats by
// numeric value (0.0 and -0.0 are one key; NaN is never recorded, as it
// equals nothing), Strings by bytes, Objects by heap index; Booleans by
// value; Vacuum always.
class ConstantIndex {
 public:
  // Records that constant `at` holds `value`; indexes may come in any order.
  void add(const Value& value, uint64_t at);
  // The lowest recorded index at or after `from` whose constant equals `value`.
  std::optional<uint64_t> find(const Value& value, uint64_t from = 0) const;
  std::optional<uint64_t> find_number(double value, uint64_t from = 0) const;
  std::optional<uint64_t> find_text(std::string_view text, uint64_t from = 0) const;

 private:
  using Indexes = std::vector<uint64_t>;           // ascending
  std::unordered_map<uint64_t, Indexes> numbers_;  // by bit pattern, -0.0 as 0.0
  TextMap<Indexes> texts_;
  std::unordered_map<uint64_t, Indexes> objects_;
  Indexes booleans_[2];
  Indexes vacuums_;
};

struct Chunk {
  std::vector<Instr> code;
  ConstantTable constants;
  // Where each instruction came from; only `launch` with diagnostics sets it.
  std::shared_ptr<const LineTable> line_table;
  // The entries of functions that a later declaration of the same name took
  // out of the function table: code compiled before the replacement holds
  // them (a direct call, a function value taken earlier) and still calls
  // them.
  std::vector<uint64_t> replaced_functions;

  void emit(Instr instr) { code.push_back(instr); }
};

// Appends `source` to `target`: its constants without interning, then its
// instructions with constant-index operands plus const_offset and code
// addresses plus code_offset (and its replaced functions' entries moved the
// same way). Callers pass target's constant and instruction counts from
// before the call.
void merge_chunk(Chunk& target, Chunk source, size_t const_offset, size_t code_offset);

// Freezes a chunk for sharing between threads: its String constants become
// immortal (copies are free and never count) until the last reference is
// dropped. Values taken from it stay valid while a reference is held. Also
// makes the chunk's dispatch plan, shared with it (dispatch_plan), and, when
// the program's function table is given, its table of function entries
// (function_entries).
std::shared_ptr<const Chunk> share_chunk(Chunk chunk, const FnTable* fn_addresses = nullptr);

// The interpreter's dispatch plan: one code per instruction, either the
// instruction's own opcode or the fused operation (bytecode.h) whose
// sequence starts there, chosen from the instructions and their constants;
// then one more entry, End, for running off the end of the code. `entries`
// is the table of function entries the interpreter checks calls against
// (see function_entries), or null when calls are not checked.
std::vector<uint8_t> plan_dispatch(const Chunk& chunk, const uint8_t* entries = nullptr);
// The plan that share_chunk made for `chunk`, or null when the chunk was not
// made by share_chunk.
const uint8_t* dispatch_plan(const std::shared_ptr<const Chunk>& chunk);

// One instruction as the interpreter runs it: the address of the
// interpreter's code for the plan's dispatch code there, the instruction's
// own operands, and what would otherwise be looked up on every run of it.
// A fused operation keeps its first instruction's operands (so that it can
// fall back to that instruction alone) and puts the operands of the rest of
// its sequence where its first instruction has none (see decode_dispatch).
struct DecodedOp {
  const void* handler = nullptr;
  uint32_t a = 0;
  uint32_t b = 0;  // or a slot or address of a later instruction of a fused sequence
  // Operands c (low half) and d, or the bits of a fused sequence's number
  // constant (fused_number).
  uint64_t cd = 0;
  union {
    const Value* constant = nullptr;  // Constant, MatchConst, LocalConstIndex; null: out of range
    const DecodedOp* target;          // Jump, JumpIfFalse: the op jumped to (End past the code)
  };

  uint32_t c() const { return static_cast<uint32_t>(cd); }
  double fused_number() const { return std::bit_cast<double>(cd); }
};
static_assert(sizeof(DecodedOp) == 32);

// The decoded form of `chunk` under `plan` (plan_dispatch): one op per
// instruction and one more, End, at the end. `labels` holds the
// interpreter's code address of every dispatch code, in order.
std::vector<DecodedOp> decode_dispatch(const Chunk& chunk, const uint8_t* plan,
                                       const void* const* labels);
// The decoded form of a chunk made by share_chunk, decoded on the first call
// and then shared by every VM of the chunk (on any thread); null for a chunk
// that share_chunk did not make.
const DecodedOp* shared_decoded(const std::shared_ptr<const Chunk>& chunk,
                                const void* const* labels);

// One "name:address:count" entry of a DefineCapsule method table; a number
// that is not an unsigned decimal (with an optional leading "+") is nothing.
struct MethodEntry {
  std::string_view name;
  std::optional<uint64_t> address;
  std::optional<uint64_t> params;
};
// The entries of a method table (entries separated by ","), in order;
// entries without exactly two ":" are left out.
std::vector<MethodEntry> parse_method_table(std::string_view table);

// One byte per instruction address (and one more, 0, for the end of the
// code), 1 where a function of the program begins: the addresses of
// `fn_addresses` (named functions, launch entries, module functions), the
// method entries of every DefineCapsule method table, and the entries of
// functions replaced by a later declaration of the same name
// (Chunk::replaced_functions). A Call on a number is valid only at such an
// address.
std::vector<uint8_t> plan_function_entries(const Chunk& chunk, const FnTable& fn_addresses);
// The entry table that share_chunk made for `chunk` (code.size() + 1 bytes), or
// null when the chunk was shared without a function table.
const uint8_t* function_entries(const std::shared_ptr<const Chunk>& chunk);
