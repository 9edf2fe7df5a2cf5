/*
 * Checks how compiled code is stored, merged, printed and prepared for running. Constants live in
 * a Chunk's table, and a separate ConstantIndex finds them again, but only those the caller has
 * recorded. merge_chunk() appends one chunk to another and moves its operands, and plan_dispatch()
 * and plan_function_entries() derive byte tables from the finished code. share_chunk() then makes
 * an immutable chunk that carries such tables. Addresses and constant numbers in the expected
 * values are counted by hand, so an added emit or append shifts the ones after it.
 */
#include "chunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bytecode.h"

namespace {

Value num(double x) {
  return Value::number(x);
}
Value str(const char* s) {
  return Value::string(s);
}

TEST(OpCodes, FixedOrderAndNames) {
  const char* const expected[] = {
      "Constant",      "GetLocal",     "SetLocal",
      "Pop",           "Add",          "Subtract",
      "Multiply",      "Divide",       "Modulo",
      "Negate",        "Not",          "Len",
      "ToStr",         "ListPush",     "ListPop",
      "Range",         "MakeDict",     "SetIndex",
      "MathOp",        "GfxOp",        "AudioOp",
      "LaunchOp",      "Equal",        "NotEqual",
      "Greater",       "Less",         "LessEqual",
      "GreaterEqual",  "Jump",         "JumpIfFalse",
      "Call",          "Return",       "MakeList",
      "GetIndex",      "Syscall",      "GetProperty",
      "SetProperty",   "MakeClosure",  "GetUpvalue",
      "SetUpvalue",    "NewCapsule",   "GetSelf",
      "CallMethod",    "CallSuper",    "MakeRef",
      "DefineCapsule", "BeginExplore", "EndExplore",
      "Jettison",      "Dup",          "MatchConst",
      "MatchCapsule",  "SetLocalKeep", "Spawn",
      "Send",          "Receive",      "JettisonDefault",
      "Halt",
  };
  // This must stop the test on a mismatch, because the loop below indexes the list up to
  // kOpCodeCount. A name's position in the list is the opcode's number, from Constant at 0 to Halt
  // at 57.
  ASSERT_EQ(std::size(expected), kOpCodeCount);
  for (size_t i = 0; i < kOpCodeCount; ++i) {
    EXPECT_STREQ(opcode_name(static_cast<OpCode>(i)), expected[i]) << i;
  }
}

TEST(OpCodes, OperandKindsAndBlobTags) {
  struct Case {
    OpCode op;
    uint8_t tag;
    int count;
    OperandKind first;
  };
  // The blob tag is separate from the opcode's number: SetIndex is opcode 17 with tag 31, and
  // Constant is opcode 0 with tag 64. Syscall reports no operands in its count although its first
  // operand kind is Byte, so the count alone does not tell whether an instruction carries data.
  const Case cases[] = {
      {OpCode::Pop, 0, 0, OperandKind::None},
      {OpCode::SetIndex, 31, 0, OperandKind::None},
      {OpCode::Constant, 64, 1, OperandKind::Const},
      {OpCode::Jump, 67, 1, OperandKind::Addr},
      {OpCode::Syscall, 80, 0, OperandKind::Byte},
      {OpCode::LaunchOp, 84, 1, OperandKind::Op},
      {OpCode::MakeClosure, 90, 3, OperandKind::Addr},
      {OpCode::DefineCapsule, 93, 4, OperandKind::Const},
      {OpCode::Spawn, 95, 2, OperandKind::Const},
  };
  for (const Case& c : cases) {
    const OpInfo& info = op_info(c.op);
    EXPECT_EQ(info.blob_tag, c.tag) << info.name;
    EXPECT_EQ(info.operand_count, c.count) << info.name;
    EXPECT_EQ(info.operands[0], c.first) << info.name;
    EXPECT_EQ(opcode_from_blob_tag(c.tag), c.op) << info.name;
  }
  // These tags belong to no opcode, and decoding one must give an empty result instead of a
  // neighbouring opcode.
  for (uint8_t unused : {30, 32, 63, 85, 89, 96, 255}) {
    EXPECT_FALSE(opcode_from_blob_tag(unused).has_value()) << int(unused);
  }
}

// What the compiler does for each constant: the first equal one recorded at
// or after `from`, else a new one.
size_t intern(Chunk& chunk, ConstantIndex& index, Value v, uint64_t from = 0) {
  if (auto found = index.find(v, from)) return *found;
  size_t at = chunk.constants.append(std::move(v));
  // The index is given the element in the table, since v has just been moved from.
  index.add(chunk.constants[at], at);
  return at;
}

TEST(ConstantIndex, Interning) {
  Chunk chunk;
  ConstantIndex index;
  auto add = [&](Value v) { return intern(chunk, index, std::move(v)); };
  EXPECT_EQ(add(num(2)), 0u);
  EXPECT_EQ(add(num(2)), 0u);
  EXPECT_EQ(add(str("2")), 1u);
  EXPECT_EQ(add(num(0.0)), 2u);
  // Negative zero compares equal to zero, so it reuses entry 2 and its sign is lost; the sign
  // check below confirms that the stored value is the positive one.
  EXPECT_EQ(add(num(-0.0)), 2u);
  EXPECT_EQ(add(Value::vacuum()), 3u);
  EXPECT_EQ(add(Value::vacuum()), 3u);
  EXPECT_EQ(add(Value::boolean(true)), 4u);
  EXPECT_EQ(add(Value::boolean(false)), 5u);
  EXPECT_EQ(add(Value::boolean(true)), 4u);
  EXPECT_EQ(add(num(std::nan(""))), 6u);
  EXPECT_EQ(add(num(std::nan(""))), 7u);  // NaN never matches
  EXPECT_EQ(add(Value::object(3)), 8u);
  EXPECT_EQ(add(Value::object(3)), 8u);
  EXPECT_EQ(add(Value::object(4)), 9u);
  EXPECT_EQ(add(str("")), 10u);
  EXPECT_EQ(add(str("")), 10u);
  // This is the next double above 2, so even the smallest possible difference makes a new entry.
  EXPECT_EQ(add(num(2.0000000000000004)), 11u);  // exact, not within 2^-52
  EXPECT_EQ(chunk.constants.size(), 12u);
  EXPECT_FALSE(std::signbit(chunk.constants[2].as_number()));  // the first one stays
  EXPECT_EQ(index.find_text("2"), 1u);
  EXPECT_EQ(index.find_number(-0.0), 2u);
  EXPECT_FALSE(index.find_number(std::nan("")).has_value());
}

// Each body interns against its own part of the table only; a constant
// recorded late (a placeholder given its address) still counts in order.
TEST(ConstantIndex, FirstMatchFromABodysBase) {
  Chunk chunk;
  ConstantIndex index;
  EXPECT_EQ(intern(chunk, index, str("a")), 0u);
  EXPECT_EQ(intern(chunk, index, num(7)), 1u);
  // The "a" at 0 lies before the base, so a second copy is appended as 2. The base itself is
  // included: 7 at position 1 is found from 1, but from 2 it needs the new entry 3.
  EXPECT_EQ(intern(chunk, index, str("a"), 1), 2u);  // a new body starting at 1
  EXPECT_EQ(intern(chunk, index, str("a"), 1), 2u);
  EXPECT_EQ(intern(chunk, index, num(7), 1), 1u);
  EXPECT_EQ(intern(chunk, index, num(7), 2), 3u);
  // The placeholder takes position 4. As it is not recorded, interning the same number does not
  // find it and appends 5.
  size_t placeholder = chunk.constants.append(num(0x1p64));  // not recorded
  EXPECT_EQ(intern(chunk, index, num(0x1p64)), 5u);
  // The final value must be stored before it is recorded. Position 4 then enters the index after
  // position 5, yet a search has to treat it by position, not by time of recording; starting at 5
  // skips it and appends 6.
  chunk.constants.set(placeholder, num(9));
  index.add(chunk.constants[placeholder], placeholder);
  EXPECT_EQ(intern(chunk, index, num(9)), placeholder);
  EXPECT_EQ(intern(chunk, index, num(9), placeholder + 1), 6u);
}

// The index must give exactly what a scan from the base gives, whatever mix
// of interning from different bases, unrecorded appends and late records
// built the table.
TEST(ConstantIndex, AgreesWithLinearScan) {
  // The generator's sequence for a given seed is fixed by the C++ standard, so a failing step can
  // be repeated. The values come from small ranges, such as -3 to 2, so that duplicates are
  // frequent.
  std::mt19937 rng(7);
  auto random_value = [&] {
    switch (rng() % 5) {
      case 0:
        return num(static_cast<double>(rng() % 6) - 3);
      case 1:
        return num(rng() % 2 ? 0.0 : -0.0);
      case 2:
        return Value::string(std::string(1, static_cast<char>('a' + rng() % 4)));
      case 3:
        return Value::boolean(rng() % 2);
      default:
        return rng() % 3 ? Value::vacuum() : num(std::nan(""));
    }
  };
  // The kinds are compared first, so each accessor is used only on a value of its own kind. NaN
  // differs from itself through ==, and the last line accepts two vacuums.
  auto exact_equal = [](const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_number()) return a.as_number() == b.as_number();
    if (a.is_string()) return a.as_string() == b.as_string();
    if (a.is_boolean()) return a.as_boolean() == b.as_boolean();
    return a.is_vacuum();
  };
  Chunk chunk;
  ConstantIndex index;
  // Runs parallel to the constant table, one flag per entry. Each append must add a flag here, or
  // the scan below would read the wrong one.
  std::vector<bool> recorded;
  std::vector<size_t> unrecorded;
  for (int step = 0; step < 5000; ++step) {
    Value v = random_value();
    int action = rng() % 4;
    // Fills the newest placeholder, so later positions may already have been recorded. With no
    // placeholder waiting, the step falls through to interning.
    if (action == 0 && !unrecorded.empty()) {
      size_t at = unrecorded.back();
      unrecorded.pop_back();
      chunk.constants.set(at, v);
      index.add(chunk.constants[at], at);
      recorded[at] = true;
    } else if (action == 1) {
      unrecorded.push_back(chunk.constants.append(v));
      recorded.push_back(false);
    } else {
      // The empty table is treated apart because a remainder by zero is undefined. Otherwise the
      // base is always an existing position.
      uint64_t from = chunk.constants.empty() ? 0 : rng() % chunk.constants.size();
      // The table's size stands for "not found", which is also the position that intern() will
      // append at.
      size_t expected = chunk.constants.size();
      for (size_t i = from; i < chunk.constants.size(); ++i) {
        if (recorded[i] && exact_equal(chunk.constants[i], v)) {
          expected = i;
          break;
        }
      }
      // Decided before intern() runs, because a miss makes the table grow and the comparison would
      // no longer hold.
      if (expected == chunk.constants.size()) recorded.push_back(true);
      ASSERT_EQ(intern(chunk, index, v, from), expected) << step << " " << debug_value(v);
    }
  }
}

TEST(MergeChunk, RelocatesByOperandClass) {
  Chunk target;
  // Ten instructions and two constants come first, so a moved address grows by 10 and a moved
  // constant number by 2.
  for (int i = 0; i < 10; ++i) target.emit(make_instr(OpCode::Pop));
  target.constants.append(str("x"));
  target.constants.append(str("y"));

  Chunk source;
  source.constants.append(num(1));
  // The jump and the local both hold 3, but only the jump's is an address: it becomes 13 while the
  // local's stays 3.
  source.emit(make_instr(OpCode::Jump, 3));
  source.emit(make_instr(OpCode::GetLocal, 3));
  source.emit(make_instr(OpCode::Constant, 0));
  // All four operands are constant numbers and become 2, 3, 4 and 5. The source has only one
  // constant, so merging moves numbers without checking that they exist.
  source.emit(make_instr(OpCode::DefineCapsule, 0, 1, 2, 3));
  // Only the first operand is an address, 4 becoming 14; the other two are kept.
  source.emit(make_instr(OpCode::MakeClosure, 4, 2, 1));
  source.emit(make_syscall(12));
  // Here the first operand is a constant number and moves from 1 to 3, while the second stays 2.
  source.emit(make_instr(OpCode::CallMethod, 1, 2));
  source.emit(make_instr(OpCode::Spawn, 0, 5));
  source.emit(make_instr(OpCode::BeginExplore, 1));
  source.emit(make_instr(OpCode::JumpIfFalse, 0));
  source.emit(make_instr(OpCode::MathOp, 4));
  source.emit(make_instr(OpCode::Range, 3));

  // The bases are the target's sizes before the merge, so that the moved operands match where the
  // source's constants and code land.
  merge_chunk(target, std::move(source), target.constants.size(), target.code.size());
  ASSERT_EQ(target.code.size(), 22u);
  ASSERT_EQ(target.constants.size(), 3u);
  EXPECT_EQ(target.constants[2].as_number(), 1);
  const Instr expected[] = {
      make_instr(OpCode::Jump, 13),
      make_instr(OpCode::GetLocal, 3),
      make_instr(OpCode::Constant, 2),
      make_instr(OpCode::DefineCapsule, 2, 3, 4, 5),
      make_instr(OpCode::MakeClosure, 14, 2, 1),
      make_syscall(12),
      make_instr(OpCode::CallMethod, 3, 2),
      make_instr(OpCode::Spawn, 2, 5),
      make_instr(OpCode::BeginExplore, 11),
      make_instr(OpCode::JumpIfFalse, 10),
      make_instr(OpCode::MathOp, 4),
      make_instr(OpCode::Range, 3),
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(target.code[10 + i], expected[i]) << disassemble_instruction(target, 10 + i);
  }
}

TEST(Disassembler, OneLinePerInstruction) {
  Chunk chunk;
  size_t two = chunk.constants.append(num(2));
  size_t name = chunk.constants.append(str("push"));
  chunk.emit(make_instr(OpCode::Constant, two));
  chunk.emit(make_instr(OpCode::GetLocal, 1));
  chunk.emit(make_instr(OpCode::Add));
  chunk.emit(make_instr(OpCode::CallMethod, name, 1));
  // Constant 9 does not exist. The listing has to say so in that operand's place and still print
  // the other three.
  chunk.emit(make_instr(OpCode::DefineCapsule, name, 9, two, two));
  chunk.emit(make_instr(OpCode::MakeClosure, 7, 2, 0));
  chunk.emit(make_syscall(12));
  chunk.emit(make_instr(OpCode::Halt));
  EXPECT_EQ(disassemble(chunk),
            "0: Constant 0 ; Float(2.0)\n"
            "1: GetLocal 1\n"
            "2: Add\n"
            "3: CallMethod 1 1 ; String(\"push\")\n"
            "4: DefineCapsule 1 9 0 0 ; String(\"push\"), <bad constant>, Float(2.0), "
            "Float(2.0)\n"
            "5: MakeClosure 7 2 0\n"
            "6: Syscall 12\n"
            "7: Halt\n");
}

TEST(SharedChunk, ConstantsOutliveNothingAndCopiesAreIndependent) {
  Chunk chunk;
  chunk.constants.append(str("shared text"));
  chunk.constants.append(num(1));
  chunk.emit(make_instr(OpCode::Constant, 0));
  // Holding this reference gives the string a second user. Marking the same text immortal would
  // change the value held here too, so the shared chunk needs its own buffer, as the differing
  // data pointers show.
  Value outside = chunk.constants[0];  // another reference: sharing must copy
  std::shared_ptr<const Chunk> shared = share_chunk(std::move(chunk));
  EXPECT_TRUE(is_immortal_string(shared->constants[0]));
  EXPECT_FALSE(is_immortal_string(outside));
  EXPECT_NE(outside.as_string().data(), shared->constants[0].as_string().data());

  // Copies of the shared chunk own their strings and survive it.
  Chunk copy = *shared;
  // Unlike copying the chunk, copying a single value out of it reuses the immortal text, hence the
  // equal pointers.
  Value pushed = shared->constants[0];
  EXPECT_EQ(pushed.as_string().data(), shared->constants[0].as_string().data());
  EXPECT_FALSE(is_immortal_string(copy.constants[0]));
  // The order matters: pushed still refers to text of the shared chunk, so it is dropped before
  // the last reference to that chunk.
  pushed = Value();
  shared.reset();
  EXPECT_EQ(copy.constants[0].as_string(), "shared text");
  ConstantIndex index;
  index.add(copy.constants[0], 0);
  EXPECT_EQ(index.find_text("shared text"), 0u);
  EXPECT_EQ(copy.code.size(), 1u);
}

TEST(SharedChunk, ManyThreadsCopyConstantsAtOnce) {
  Chunk chunk;
  for (int i = 0; i < 50; ++i)
    chunk.constants.append(Value::string("constant " + std::to_string(i)));
  std::shared_ptr<const Chunk> shared = share_chunk(std::move(chunk));
  std::vector<std::thread> threads;
  std::vector<size_t> totals(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own reference to the chunk and adds to its own total, so the constants
    // are the only data they all read at once.
    threads.emplace_back([shared, &total = totals[t]] {
      std::vector<Value> stack;
      for (int round = 0; round < 2000; ++round) {
        for (const Value& v : shared->constants) stack.push_back(v);
        for (const Value& v : stack) total += v.as_string().size();
        // Dropping the copies in every round makes the threads take and release the same strings
        // over and over. One round adds 10 texts of 10 characters and 40 of 11, which is 540, so
        // each total ends at 1080000.
        stack.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t total : totals) EXPECT_EQ(total, totals[0]);
  EXPECT_GT(totals[0], 0u);
}

TEST(DispatchPlan, FusesSequencesWhoseConstantsSuit) {
  Chunk chunk;
  size_t one = chunk.constants.append(Value::number(1));
  size_t zero = chunk.constants.append(Value::number(0));
  size_t vacuum = chunk.constants.append(Value());
  size_t text = chunk.constants.append(Value::string("a"));
  auto emit = [&](OpCode op, uint64_t a = 0) { chunk.emit(make_instr(op, a)); };
  emit(OpCode::GetLocal, 0);  // 0: GetLocal; Constant 1; Less; JumpIfFalse
  emit(OpCode::Constant, one);
  emit(OpCode::Less);
  emit(OpCode::JumpIfFalse, 0);
  emit(OpCode::SetLocal, 1);  // 4: SetLocal; Constant Vacuum; Pop
  emit(OpCode::Constant, vacuum);
  emit(OpCode::Pop);
  emit(OpCode::Constant, zero);  // 7: a zero divisor stays unfused
  emit(OpCode::Modulo);
  emit(OpCode::Constant, text);  // 9: a string constant stays unfused
  emit(OpCode::Add);
  emit(OpCode::Constant, 99);  // 11: a missing constant stays unfused
  emit(OpCode::Add);
  emit(OpCode::GetLocal, 0);  // 13: the last instruction

  std::vector<uint8_t> plan = plan_dispatch(chunk);
  // There is one code per instruction plus a closing End, here 14 and 1.
  ASSERT_EQ(plan.size(), chunk.code.size() + 1);
  EXPECT_EQ(plan.back(), dispatch_code(FusedOp::End));
  EXPECT_EQ(plan[0], dispatch_code(FusedOp::LocalConstLessBranch));
  EXPECT_EQ(plan[1], dispatch_code(OpCode::Constant));  // Constant; Less has no fused form
  // Positions inside a fused sequence are planned as well, as if execution began there. A jump
  // that lands on the Less at 2 thus still finds a valid code, in this case the shorter fusion
  // with the branch.
  EXPECT_EQ(plan[2], dispatch_code(FusedOp::LessBranch));
  EXPECT_EQ(plan[4], dispatch_code(FusedOp::SetLocalPop));
  EXPECT_EQ(plan[5], dispatch_code(FusedOp::SkipVacuumPop));
  EXPECT_EQ(plan[7], dispatch_code(OpCode::Constant));
  EXPECT_EQ(plan[9], dispatch_code(OpCode::Constant));
  EXPECT_EQ(plan[11], dispatch_code(OpCode::Constant));
  EXPECT_EQ(plan[13], dispatch_code(OpCode::GetLocal));

  std::shared_ptr<const Chunk> shared = share_chunk(chunk);
  ASSERT_NE(dispatch_plan(shared), nullptr);
  EXPECT_TRUE(std::equal(plan.begin(), plan.end(), dispatch_plan(shared)));
  // Only share_chunk() attaches a plan. A chunk made shared in another way has none, so callers
  // must be ready for null.
  EXPECT_EQ(dispatch_plan(std::make_shared<const Chunk>(chunk)), nullptr);
}

TEST(DispatchPlan, FusesStatementsCallsAndReturns) {
  Chunk chunk;
  size_t one = chunk.constants.append(Value::number(1));
  size_t vacuum = chunk.constants.append(Value());
  size_t name = chunk.constants.append(Value::string("count"));
  size_t other = chunk.constants.append(Value::string("total"));
  auto emit = [&](OpCode op, uint64_t a = 0) { chunk.emit(make_instr(op, a)); };
  // Seven instructions, 0 to 6, become one fused step. The Vacuum and Pop in the middle cancel
  // out, which is why the form at 7, without them, has a code of its own.
  emit(OpCode::GetLocal, 0);  // 0: i = i + 1 at the end of a loop body
  emit(OpCode::Constant, one);
  emit(OpCode::Add);
  emit(OpCode::SetLocal, 0);
  emit(OpCode::Constant, vacuum);
  emit(OpCode::Pop);
  emit(OpCode::Jump, 0);
  emit(OpCode::GetLocal, 0);  // 7: the same without its Vacuum and Pop
  emit(OpCode::Constant, one);
  emit(OpCode::Add);
  emit(OpCode::SetLocal, 1);
  emit(OpCode::Jump, 0);
  emit(OpCode::Add);  // 12: s = a + b
  emit(OpCode::SetLocal, 1);
  emit(OpCode::Constant, vacuum);
  emit(OpCode::Pop);
  emit(OpCode::Constant, one);  // 16: a call of a function address
  emit(OpCode::Call, 1);
  emit(OpCode::GetLocal, 0);  // 18: return of a local
  emit(OpCode::Return);
  emit(OpCode::GetSelf);  // 20: self.count = self.count + 1
  emit(OpCode::GetSelf);
  emit(OpCode::GetProperty, name);
  emit(OpCode::Constant, one);
  emit(OpCode::Add);
  emit(OpCode::SetProperty, name);
  emit(OpCode::Pop);
  // The fused field update needs the same name in GetProperty and SetProperty. Here they differ,
  // so 27 stays a plain GetSelf, while the shorter pairs at 28 and 32 are still fused.
  emit(OpCode::GetSelf);  // 27: self.total = self.count + x: two names
  emit(OpCode::GetSelf);
  emit(OpCode::GetProperty, name);
  emit(OpCode::GetLocal, 1);
  emit(OpCode::Add);
  emit(OpCode::SetProperty, other);
  emit(OpCode::Pop);

  std::vector<uint8_t> plan = plan_dispatch(chunk);
  EXPECT_EQ(plan[0], dispatch_code(FusedOp::LocalConstAddSetPopJump));
  EXPECT_EQ(plan[7], dispatch_code(FusedOp::LocalConstAddSetJump));
  EXPECT_EQ(plan[12], dispatch_code(FusedOp::AddSetLocalPop));
  EXPECT_EQ(plan[16], dispatch_code(FusedOp::DirectCall));  // calls are not checked
  EXPECT_EQ(plan[18], dispatch_code(FusedOp::LocalReturn));
  EXPECT_EQ(plan[20], dispatch_code(FusedOp::SelfFieldAddConst));
  EXPECT_EQ(plan[21], dispatch_code(FusedOp::SelfProperty));
  EXPECT_EQ(plan[25], dispatch_code(FusedOp::SetPropertyPop));
  EXPECT_EQ(plan[27], dispatch_code(OpCode::GetSelf));
  EXPECT_EQ(plan[28], dispatch_code(FusedOp::SelfProperty));
  EXPECT_EQ(plan[32], dispatch_code(FusedOp::SetPropertyPop));

  // With a table of function entries, a call goes straight to the address
  // only when the table marks it; other calls are checked as they run.
  std::vector<uint8_t> entries(chunk.code.size() + 1);
  EXPECT_EQ(plan_dispatch(chunk, entries.data())[16], dispatch_code(FusedOp::ConstCall));
  // The constant being called holds the number 1, so this is the entry that has to be marked.
  entries[1] = 1;
  EXPECT_EQ(plan_dispatch(chunk, entries.data())[16], dispatch_code(FusedOp::DirectCall));
  // A number that is not a whole address is never called directly.
  chunk.constants.set(one, Value::number(1.5));
  EXPECT_EQ(plan_dispatch(chunk)[16], dispatch_code(FusedOp::ConstCall));
}

}  // namespace

// The function entries of a shared chunk: the addresses of the function
// table and of every method table, nothing else; a chunk shared without a
// table has none.
TEST(FunctionEntries, FromTheFunctionTableAndMethodTables) {
  Chunk chunk;
  for (int i = 0; i < 12; ++i) chunk.emit(make_instr(OpCode::Pop));
  size_t name = chunk.constants.append(Value::string("P"));
  size_t fields = chunk.constants.append(Value::string(""));
  // Entries read name:address:count. 7 and +9 are accepted; x is not a number, 99 lies past the 13
  // instructions, and the last entry has one field too many, so these three mark nothing.
  size_t methods = chunk.constants.append(Value::string("m:7:0,n:+9:2,bad:x:1,far:99:0,odd:1:2:3"));
  chunk.emit(make_instr(OpCode::DefineCapsule, name, chunk.constants.append(Value::vacuum()),
                        fields, methods));
  // Address 1000 is past the end of the code and must be skipped, not written outside the table.
  FnTable functions{{"f", 2}, {"launch", 4}, {"gone", 1000}};

  std::vector<uint8_t> entries = plan_function_entries(chunk, functions);
  ASSERT_EQ(entries.size(), chunk.code.size() + 1);
  std::vector<size_t> marked;
  for (size_t at = 0; at < entries.size(); ++at) {
    if (entries[at]) marked.push_back(at);
  }
  EXPECT_EQ(marked, (std::vector<size_t>{2, 4, 7, 9}));

  std::shared_ptr<const Chunk> shared = share_chunk(chunk, &functions);
  const uint8_t* table = function_entries(shared);
  ASSERT_NE(table, nullptr);
  // The table is a bare pointer without a length; its size has to be taken from the code, one byte
  // per instruction plus one.
  EXPECT_EQ(std::vector<uint8_t>(table, table + entries.size()), entries);
  EXPECT_EQ(function_entries(share_chunk(chunk)), nullptr);
}

// The entries of functions that a later declaration of the same name took
// out of the table are entries too, exactly those the chunk records; a
// whole-number constant that names the start of some body is not one, and
// merging moves recorded entries with the code.
TEST(FunctionEntries, ReplacedFunctionsAreTheRecordedOnes) {
  Chunk chunk;
  chunk.emit(make_instr(OpCode::Jump, 4));  // 0
  chunk.emit(make_instr(OpCode::Constant, 0));
  chunk.emit(make_instr(OpCode::Return));
  chunk.emit(make_instr(OpCode::Pop));      // 3: after a Return
  chunk.emit(make_instr(OpCode::Jump, 7));  // 4
  chunk.emit(make_instr(OpCode::Pop));      // 5
  chunk.emit(make_instr(OpCode::Pop));      // 6
  chunk.emit(make_instr(OpCode::Halt));     // 7
  for (double n : {1.0, 3.0, 5.0}) chunk.constants.append(Value::number(n));
  // Position 5 is marked because it is recorded here, not because a constant equals 5: the
  // constant 3 also names the start of a body, yet 3 stays unmarked. 1000 is past the end and is
  // ignored.
  chunk.replaced_functions = {5, 1000};

  auto marked_in = [](const Chunk& c) {
    std::vector<uint8_t> entries = plan_function_entries(c, FnTable{{"f", 1}});
    std::vector<size_t> marked;
    for (size_t at = 0; at < entries.size(); ++at) {
      if (entries[at]) marked.push_back(at);
    }
    return marked;
  };
  EXPECT_EQ(marked_in(chunk), (std::vector<size_t>{1, 5}));

  Chunk target;
  for (int i = 0; i < 10; ++i) target.emit(make_instr(OpCode::Pop));
  // With a code base of 10, entry 5 moves to 15. The one past the end moves as well, to 1010,
  // since the range is only checked when the entries are planned.
  merge_chunk(target, chunk, 0, 10);
  EXPECT_EQ(target.replaced_functions, (std::vector<uint64_t>{15, 1010}));
}
