// The interpreter on hand-assembled chunks: calls and the call-depth limit,
// explore/divert, arithmetic and its messages, ranges, built-in methods,
// capsules, math and the collector.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "builtins.h"
#include "gc.h"
#include "host_call.h"
#include "text.h"
#include "vm.h"

namespace {

// Builds a chunk instruction by instruction.
struct Asm {
  // Tests move this chunk into a VM once the program is built, so an Asm serves for one program
  // and is not used again afterwards.
  Chunk chunk;

  // Index of the next instruction to be emitted. Read just before a jump is emitted, it names that
  // jump, for a later patch(); read after the code in between, it is the target address.
  size_t here() const { return chunk.code.size(); }
  // Operands that an opcode does not use stay 0. Returning the Asm lets a test write a whole stack
  // program as one chain, in execution order.
  Asm& op(OpCode code, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    chunk.emit(make_instr(code, a, b, c, d));
    return *this;
  }
  // Adds to the constant pool and returns the index there, which is what instructions carry in
  // their operands. It emits nothing by itself, so tests also use it for names and for addresses
  // that are filled in later.
  size_t k(Value v) { return chunk.constants.append(std::move(v)); }
  // Two steps in one: the value goes to the constant pool, and the instruction emitted pushes it
  // when the program runs.
  Asm& num(double x) { return op(OpCode::Constant, k(Value::number(x))); }
  Asm& str(std::string_view s) { return op(OpCode::Constant, k(Value::string(s))); }
  Asm& vacuum() { return op(OpCode::Constant, k(Value())); }
  Asm& boolean(bool b) { return op(OpCode::Constant, k(Value::boolean(b))); }
  // Syscalls are built by their own function instead of make_instr, so op() cannot emit them.
  Asm& syscall(uint8_t kind) {
    chunk.emit(make_syscall(kind));
    return *this;
  }
  // The receiver must already be on the stack with the arguments above it. The instruction carries
  // the constant index of the method name and the argument count.
  Asm& method(std::string_view name, size_t argc) {
    return op(OpCode::CallMethod, k(Value::string(name)), argc);
  }
  // Overwrites the first operand of an instruction that was emitted earlier. It suits Jump,
  // JumpIfFalse and BeginExplore, which hold their target there; tests emit them with target 0 and
  // patch it when the address is known.
  void patch(size_t at, uint64_t target) { chunk.code[at].a = static_cast<uint32_t>(target); }
};

// Runs to the end; the error message, or "" on success.
std::string run(VM& vm) {
  // A run that stops for some other reason than finishing fails the expectation below but still
  // returns "", so the caller's own checks go on.
  Result<RunOutcome> outcome = vm.run_to_yield();
  if (!outcome.ok()) return outcome.error();
  EXPECT_EQ(*outcome, RunOutcome::Finished);
  return "";
}

// Display form, as a program would print the value: 5 gives "5", and a list shows its elements.
// The marker for an empty stack lets tables expect "no result" without reading the back of an
// empty vector.
std::string top_display(const VM& vm) {
  if (vm.stack.empty()) return "<empty>";
  return vm.value_to_string(vm.stack.back());
}

// Debug form, which names the type: 5 gives "Float(5.0)". It is made without the VM, so a heap
// object appears only as its index, such as Object(0), and not with its contents.
std::string top_debug(const VM& vm) {
  if (vm.stack.empty()) return "<empty>";
  return debug_value(vm.stack.back());
}

// ---------------------------------------------------------------------------
// Calls

// f(n) = n == 0 ? 0 : f(n - 1), called with n.
Chunk countdown_program(double n) {
  // Layout: 0 pushes n, 1 pushes the address 5, 2 calls, 3 halts, 4 is padding and 5 starts f. The
  // caller pushes the argument first and the address on top of it, the order Call expects.
  Asm a;
  a.num(n);
  // A call target is an ordinary number on the stack. It is fixed at 5 before the body exists, and
  // the expectation on here() below catches a change in the length of the code before the body.
  size_t entry_const = a.k(Value::number(5));
  a.op(OpCode::Constant, entry_const).op(OpCode::Call, 1).op(OpCode::Halt);
  a.op(OpCode::Halt);  // padding so the entry is 5
  EXPECT_EQ(a.here(), 5u);
  // The base case: when n equals 0, JumpIfFalse falls through and f returns 0. Otherwise the
  // patched jump goes to the recursive part.
  a.op(OpCode::GetLocal, 0).num(0).op(OpCode::Equal);
  size_t jump = a.here();
  a.op(OpCode::JumpIfFalse, 0).num(0).op(OpCode::Return);
  a.patch(jump, a.here());
  // Pushes n - 1 as the argument and calls the same entry. The Return comes after the call, so the
  // caller's frame stays open while the callee runs, and the frames pile up until n reaches 0.
  a.op(OpCode::GetLocal, 0).num(1).op(OpCode::Subtract);
  a.op(OpCode::Constant, entry_const).op(OpCode::Call, 1).op(OpCode::Return);
  // A member of a local object is not moved implicitly on return; without std::move the chunk
  // would be copied.
  return std::move(a.chunk);
}

TEST(VmCalls, HundredThousandNestedCallsSucceedAndTheNextFails) {
  // f(n) opens n + 1 frames, for n, n - 1 and so on down to 0. An argument one below the limit
  // therefore uses exactly the 100000 frames allowed.
  VM ok(countdown_program(MAX_CALL_DEPTH - 1));  // MAX_CALL_DEPTH frames in all
  EXPECT_EQ(run(ok), "");
  EXPECT_EQ(top_display(ok), "0");
  // The returns have unwound every frame, so nothing of the deep recursion is left behind.
  EXPECT_TRUE(ok.frames.empty());

  // One more level needs frame 100001, which must come back as an error message and not exhaust
  // the C++ stack.
  VM deep(countdown_program(MAX_CALL_DEPTH));
  EXPECT_EQ(run(deep),
            "Call stack overflow: exceeded maximum depth of 100000 frames (runaway recursion?)");
}

TEST(VmCalls, CalleeErrors) {
  struct Case {
    Value callee;
    size_t argc;
    std::string message;
  };
  // Call accepts a number as an address or a heap object as a closure. Index 99 is an object value
  // with nothing behind it, since the heap of this VM is empty, and must be reported before it is
  // followed.
  std::vector<Case> cases = {
      {Value::string("f"), 0, "Call: expected address, got String(\"f\")"},
      {Value::object(99), 0, "Call: bad heap index 99"},
      {Value(), 0, "Call: expected address, got Vacuum"},
  };
  for (const Case& c : cases) {
    Asm a;
    a.op(OpCode::Constant, a.k(c.callee)).op(OpCode::Call, c.argc);
    VM vm(std::move(a.chunk));
    EXPECT_EQ(run(vm), c.message);
  }
}

TEST(VmCalls, ClosureArityAndUpvalues) {
  // A closure of one parameter capturing 10 returns param + capture.
  Asm a;
  // The value to capture. MakeClosure takes it off the stack, so it is gone by the time 5 is
  // pushed and the sum ends up at the bottom of the stack.
  a.num(10);
  size_t skip = a.here();
  // The function body lies in the middle of the top-level code, so the program has to jump over
  // it; running into it would execute GetLocal and Return outside a call.
  a.op(OpCode::Jump, 0);
  size_t body = a.here();
  // Parameters are locals counted from 0 and captures are upvalues counted from 0, each in a
  // numbering of its own: here 5 is local 0 and 10 is upvalue 0.
  a.op(OpCode::GetLocal, 0).op(OpCode::GetUpvalue, 0).op(OpCode::Add).op(OpCode::Return);
  a.patch(skip, a.here());
  // The operands are the entry address, then one parameter and one capture. The closure goes to
  // top-level local 0 so that it can be called twice.
  a.op(OpCode::MakeClosure, body, 1, 1).op(OpCode::SetLocal, 0);
  a.num(5).op(OpCode::GetLocal, 0).op(OpCode::Call, 1);
  // The second call passes no argument to the one-parameter closure, which must fail before the
  // body runs.
  a.op(OpCode::GetLocal, 0).op(OpCode::Call, 0);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "Closure expects 1 args, got 0");
  // Only the bottom value is checked: it is the 5 + 10 of the first call, whatever the failed
  // second call leaves above it.
  ASSERT_GE(vm.stack.size(), 1u);
  EXPECT_EQ(vm.value_to_string(vm.stack[0]), "15");
}

TEST(VmCalls, NonClosureObjectIsNotCallable) {
  Asm a;
  // MakeList takes its element count from the top of the stack, so a lone 0 builds an empty list.
  // That gives Call a valid heap object that is no closure, unlike the bad index in CalleeErrors.
  a.num(0).op(OpCode::MakeList).op(OpCode::Call, 0);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "Call: heap object is not a callable");
}

TEST(VmCalls, ReturnOutsideAnyFrameKeepsTheValue) {
  Asm a;
  // With no frame to leave, Return neither stops the program nor drops the 7. Execution goes on
  // with the next instruction, and 7 + 8 gives 15.
  a.num(7).op(OpCode::Return).num(8).op(OpCode::Add);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  EXPECT_EQ(top_display(vm), "15");
}

TEST(VmCalls, RunningPastTheEndFinishes) {
  Asm a;
  // A target far beyond the last instruction ends the run as a normal finish, the same as falling
  // off the end of the code.
  a.num(1).op(OpCode::Jump, 1000);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  // With no code at all, ip starts at the end already.
  VM empty(Chunk{});
  EXPECT_EQ(run(empty), "");
}

TEST(VmCalls, HaltLeavesIpPastItself) {
  // Constant 1; Halt; Constant 2: a second run goes on after the Halt
  // instead of starting the code over.
  Asm a;
  a.num(1).op(OpCode::Halt).num(2);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  // Halt is instruction 1, so ip names instruction 2, the push that the second run begins with.
  EXPECT_EQ(vm.ip, 2u);
  ASSERT_EQ(vm.stack.size(), 1u);
  EXPECT_EQ(run(vm), "");
  ASSERT_EQ(vm.stack.size(), 2u);
  EXPECT_EQ(top_debug(vm), "Float(2.0)");
  EXPECT_EQ(vm.ip, 3u);
}

TEST(VmCalls, PrepareForSpawnRunsTheFunctionAndFinishes) {
  Asm a;
  // Puts a Halt at address 0, so the function starts at 1. A run that began at 0 instead of at the
  // given entry would stop at once and not produce the product.
  a.op(OpCode::Halt);
  size_t entry = a.here();
  a.op(OpCode::GetLocal, 0).op(OpCode::GetLocal, 1).op(OpCode::Multiply).op(OpCode::Return);
  VM vm(std::move(a.chunk));
  // The arguments become locals 0 and 1 of the function in the order given, as if a caller had
  // passed them. run_sync then hands back what the function returns: 6 * 7 = 42.
  vm.prepare_for_spawn(entry, {Value::number(6), Value::number(7)});
  Result<Value> result = vm.run_sync();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(debug_value(*result), "Float(42.0)");
}

TEST(VmCalls, PopArgsKeepsArgumentOrderAndUnderflows) {
  VM vm(Chunk{});
  vm.push(Value::number(1));
  vm.push(Value::number(2));
  vm.push(Value::number(3));
  // Takes the top two values but returns them in the order they were pushed: from 1, 2, 3 it
  // yields [2, 3] and leaves the 1.
  Result<std::vector<Value>> args = vm.pop_args(2);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(debug_value((*args)[0]), "Float(2.0)");
  EXPECT_EQ(debug_value((*args)[1]), "Float(3.0)");
  // One value is left and two are asked for. The request fails, and the check on the stack below
  // shows that the remaining 1 is consumed all the same.
  Result<std::vector<Value>> too_many = vm.pop_args(2);
  EXPECT_EQ(too_many.error(), "Stack underflow");
  EXPECT_TRUE(vm.stack.empty());
}

// ---------------------------------------------------------------------------
// Explore / divert

TEST(VmExplore, DivisionByZeroDivertsWithTheStackCutBack) {
  Asm a;
  a.num(100);  // stays below the handler's mark
  size_t begin = a.here();
  // The handler remembers the stack height at this point, which is 1. Its target is patched below
  // to the last Halt.
  a.op(OpCode::BeginExplore, 0);
  // When the division fails, the 1 and 2 pushed first are still on the stack. Diverting cuts the
  // stack back to the mark and pushes the error, leaving 100 and the message.
  a.num(1).num(2).num(1).num(0).op(OpCode::Divide);
  // Reached only when the block does not fail: EndExplore removes the handler, and the Halt keeps
  // the normal path out of the handler code.
  a.op(OpCode::EndExplore).op(OpCode::Halt);
  a.patch(begin, a.here());
  a.op(OpCode::Halt);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  ASSERT_EQ(vm.stack.size(), 2u);
  EXPECT_EQ(debug_value(vm.stack[0]), "Float(100.0)");
  EXPECT_EQ(debug_value(vm.stack[1]), "String(\"Division by zero\")");
  // Diverting uses the handler up, so a second error in the handler code would not come back to
  // it.
  EXPECT_TRUE(vm.handlers.empty());
}

TEST(VmExplore, DivertUnwindsFramesAndSlots) {
  // explore { f() } where f divides by zero inside a call.
  Asm a;
  // Reserves a constant for f's entry. The body is emitted after the main program, so its address
  // is known only then and is written into the pool below.
  size_t f = a.k(Value::number(0));
  size_t begin = a.here();
  a.op(OpCode::BeginExplore, 0);
  a.op(OpCode::Constant, f).op(OpCode::Call, 0).op(OpCode::EndExplore).op(OpCode::Halt);
  a.patch(begin, a.here());
  a.op(OpCode::Halt);
  size_t entry = a.here();
  a.chunk.constants.set(f, Value::number(static_cast<double>(entry)));
  // Sets a local in f's own frame so there is a slot to drop, then takes 5 modulo -0.0. Negative
  // zero counts as zero, so this fails like a division by 0.
  a.num(3).op(OpCode::SetLocal, 0).num(5).num(-0.0).op(OpCode::Modulo).op(OpCode::Return);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  EXPECT_TRUE(vm.frames.empty());
  // The 3 was stored in a slot of f's frame, and it goes together with that frame when the error
  // unwinds to the top level.
  EXPECT_TRUE(vm.slots.empty());
  EXPECT_EQ(top_debug(vm), "String(\"Modulo by zero\")");
}

TEST(VmExplore, DivertKeepsTheLocalsOfTheHandlersFrame) {
  // explore { local0 = 5; f() } with f setting two locals of its own and
  // dividing by zero: local 0, new inside the block, keeps its value; the
  // slots of f's frame go.
  Asm a;
  size_t f = a.k(Value::number(0));
  size_t begin = a.here();
  a.op(OpCode::BeginExplore, 0);
  // The slot is created after BeginExplore, so cutting the slots back to their number at that
  // instruction would lose it.
  a.num(5).op(OpCode::SetLocal, 0);
  a.op(OpCode::Constant, f).op(OpCode::Call, 0).op(OpCode::EndExplore).op(OpCode::Halt);
  a.patch(begin, a.here());
  // The handler starts with the message on the stack and pushes local 0 on top, which is why the 5
  // is expected above the message.
  a.op(OpCode::GetLocal, 0).op(OpCode::Halt);
  size_t entry = a.here();
  a.chunk.constants.set(f, Value::number(static_cast<double>(entry)));
  // Storing to local 1 makes f's frame two slots long, since local 0 must exist below it. With the
  // top level's slot that makes three before the error and one after it.
  a.num(3).op(OpCode::SetLocal, 1).num(1).num(0).op(OpCode::Divide).op(OpCode::Return);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  EXPECT_TRUE(vm.frames.empty());
  ASSERT_EQ(vm.slots.size(), 1u);
  ASSERT_EQ(vm.stack.size(), 2u);
  EXPECT_EQ(debug_value(vm.stack[0]), "String(\"Division by zero\")");
  EXPECT_EQ(debug_value(vm.stack[1]), "Float(5.0)");
}

TEST(VmExplore, OnlyTheCatchableErrorsAreDiverted) {
  struct Case {
    // Emits the failing code, once bare and once inside an explore block, so both runs execute the
    // same instructions.
    std::function<void(Asm&)> body;
    std::string uncaught;  // message without a handler
    bool catchable;
  };
  // Type errors, the negative sqrt and the underflow of a plain opcode go straight past a handler.
  // "Stack underflow" appears twice on purpose: raised by a syscall it can be caught, raised by
  // Add it cannot, so the message text does not decide it.
  std::vector<Case> cases = {
      {[](Asm& a) { a.num(1).str("a").op(OpCode::Subtract); },
       "Subtract: expected two numbers, got Float(1.0) and String(\"a\")", false},
      {[](Asm& a) { a.num(1).num(0).op(OpCode::Divide); }, "Division by zero", true},
      {[](Asm& a) { a.num(5).op(OpCode::Jettison); }, "Jettisoned: Float(5.0)", true},
      {[](Asm& a) { a.str("bad").op(OpCode::Jettison); }, "bad", true},
      {[](Asm& a) { a.op(OpCode::JettisonDefault); }, "Program jettisoned.", true},
      {[](Asm& a) { a.num(-1).op(OpCode::MathOp, 1); }, "sqrt of negative number", false},
      {[](Asm& a) { a.syscall(0); }, "Stack underflow", true},
      {[](Asm& a) { a.op(OpCode::Add); }, "Stack underflow", false},
      {[](Asm& a) { a.str("x").num(1).op(OpCode::GfxOp, 99); }, "gfx: unknown op 99", true},
  };
  for (const Case& c : cases) {
    Asm plain;
    c.body(plain);
    VM bare(std::move(plain.chunk));
    EXPECT_EQ(run(bare), c.uncaught);

    Asm guarded;
    size_t begin = guarded.here();
    guarded.op(OpCode::BeginExplore, 0);
    c.body(guarded);
    guarded.op(OpCode::EndExplore).op(OpCode::Halt);
    guarded.patch(begin, guarded.here());
    // The handler code. It pushes a marker on top of the delivered error value, which makes two
    // values on the stack after a successful divert.
    guarded.str("diverted");
    VM vm(std::move(guarded.chunk));
    if (c.catchable) {
      EXPECT_EQ(run(vm), "") << c.uncaught;
      EXPECT_EQ(top_display(vm), "diverted");
      // Exactly the error value and the marker. Operands pushed inside the block, such as the "x"
      // and 1 of the GfxOp case, must have been cut away.
      ASSERT_EQ(vm.stack.size(), 2u);
    } else {
      // An error that cannot be caught ends the run with the same message as without a handler.
      EXPECT_EQ(run(vm), c.uncaught);
    }
  }
}

TEST(VmExplore, ReturnDropsTheHandlersOfItsFrame) {
  // f() { BeginExplore; return 1 } ; then 1 / 0 at the top level.
  Asm a;
  size_t f = a.k(Value::number(-12345.5));  // placeholder for f's entry
  // The Pop removes f's return value, so the division below runs with no frame open and an
  // otherwise empty stack.
  a.op(OpCode::Constant, f).op(OpCode::Call, 0).op(OpCode::Pop);
  a.num(1).num(0).op(OpCode::Divide).op(OpCode::Halt);
  a.chunk.constants.set(f, Value::number(static_cast<double>(a.here())));
  size_t begin = a.here();
  // f opens a handler and returns without EndExplore. Return has to discard it, because it belongs
  // to a frame that no longer exists.
  a.op(OpCode::BeginExplore, 0).num(1).op(OpCode::Return);
  a.patch(begin, a.here());
  // If the handler outlived its frame, the division at the top level would land here, the run
  // would succeed and the expected message would be missing.
  a.str("stale handler ran").op(OpCode::Halt);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "Division by zero");
  EXPECT_TRUE(vm.handlers.empty());
}

TEST(VmExplore, JettisonDeliversTheValueItself) {
  Asm a;
  size_t begin = a.here();
  a.op(OpCode::BeginExplore, 0);
  // Without a handler, jettisoning 5 ends the run with "Jettisoned: Float(5.0)". Inside an explore
  // block the handler receives the number itself, not that text.
  a.num(5).op(OpCode::Jettison).op(OpCode::Halt);
  // The target is one past the last instruction. The run finishes there at once, with the
  // delivered value on top of the stack.
  a.patch(begin, a.here());
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  EXPECT_EQ(top_debug(vm), "Float(5.0)");
}

// ---------------------------------------------------------------------------
// Arithmetic, comparison and stack opcodes

struct BinaryCase {
  OpCode op;
  // The left operand is pushed first and the right one above it, so the order matters for
  // Subtract, Divide, Modulo and the error messages.
  Value a, b;
  std::string result;  // Debug form of the result, or the error message
};

TEST(VmArithmetic, ResultsAndMessages) {
  // Modulo takes the sign of the dividend: -7 mod 3 is -1, and -4 mod 2 is -0.0. The literal
  // -9007199254740993 is not representable and rounds to ...992, hence -2. Equal allows a tiny
  // difference: 0.1 + 0.2 is about 5.6e-17 from 0.3 and passes, while the 1.1e-15 between 1.0 and
  // its neighbour in the table does not.
  std::vector<BinaryCase> cases = {
      {OpCode::Add, Value::number(1), Value::number(2), "Float(3.0)"},
      {OpCode::Add, Value::string("a"), Value::string("b"), "String(\"ab\")"},
      {OpCode::Add, Value::string("a"), Value::number(1),
       "Add: expected two numbers, two strings, or two lists, got String(\"a\") and Float(1.0)"},
      {OpCode::Add, Value::object(7), Value::object(8), "bad heap idx 7"},
      {OpCode::Modulo, Value::number(-7), Value::number(3), "Float(-1.0)"},
      {OpCode::Modulo, Value::number(7), Value::number(-3), "Float(1.0)"},
      {OpCode::Modulo, Value::number(-4), Value::number(2), "Float(-0.0)"},
      {OpCode::Modulo, Value::number(5.5), Value::number(2), "Float(1.5)"},
      {OpCode::Modulo, Value::number(1e300), Value::number(7),
       "Float(" + float_debug(std::fmod(1e300, 7)) + ")"},
      {OpCode::Modulo, Value::number(-9007199254740993.0), Value::number(10), "Float(-2.0)"},
      {OpCode::Divide, Value::number(1), Value::number(4), "Float(0.25)"},
      {OpCode::Multiply, Value::boolean(true), Value::number(1),
       "Multiply: expected two numbers, got Boolean(true) and Float(1.0)"},
      {OpCode::Divide, Value::number(1), Value(),
       "Divide: expected two numbers, got Float(1.0) and Vacuum"},
      {OpCode::Less, Value::number(1), Value::number(2), "Boolean(true)"},
      {OpCode::GreaterEqual, Value::number(NAN), Value::number(1), "Boolean(false)"},
      {OpCode::Less, Value::string("a"), Value::string("b"),
       "Less: expected two numbers, got String(\"a\") and String(\"b\")"},
      {OpCode::LessEqual, Value(), Value(),
       "LessEqual: expected two numbers, got Vacuum and Vacuum"},
      {OpCode::Equal, Value::number(0.1 + 0.2), Value::number(0.3), "Boolean(true)"},
      {OpCode::Equal, Value::number(1.0), Value::number(1.0 + 1e-15), "Boolean(false)"},
      {OpCode::Equal, Value::object(1), Value::object(1), "Boolean(false)"},
      {OpCode::NotEqual, Value::string("a"), Value::number(1), "Boolean(true)"},
  };
  for (const BinaryCase& c : cases) {
    Asm a;
    a.op(OpCode::Constant, a.k(c.a)).op(OpCode::Constant, a.k(c.b)).op(c.op);
    VM vm(std::move(a.chunk));
    // One expected string serves for results and errors alike: a failed run is compared by its
    // message, a successful one by the value on top.
    std::string error = run(vm);
    EXPECT_EQ(error.empty() ? top_debug(vm) : error, c.result) << opcode_name(c.op);
  }
}

TEST(VmArithmetic, AddingListsMakesANewList) {
  Asm a;
  // Elements are pushed first and the count last. The first 1 is the element and the second is the
  // count, giving the list [1].
  a.num(1).num(1).op(OpCode::MakeList).op(OpCode::SetLocal, 0);
  a.op(OpCode::GetLocal, 0).str("x").num(1).op(OpCode::MakeList).op(OpCode::Add);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  EXPECT_EQ(top_display(vm), "[1, x]");
  // The left operand is still [1], so Add built a new list and did not append to the one that
  // local 0 refers to.
  EXPECT_EQ(vm.value_to_string(vm.slots[0]), "[1]");
}

TEST(VmStack, UnaryAndStackOpcodes) {
  struct Case {
    std::function<void(Asm&)> code;
    std::string result;
  };
  // Only 0 is false among the values shown: Not gives false for NaN and for the empty string. Dup
  // on an empty stack pushes Vacuum and Pop on one does nothing, while JumpIfFalse and MakeList
  // report an underflow. Reading a local or an upvalue that does not exist also yields Vacuum. The
  // MatchCapsule case expects constant 1 because num(1) took index 0.
  std::vector<Case> cases = {
      {[](Asm& a) { a.num(2).op(OpCode::Negate); }, "Float(-2.0)"},
      {[](Asm& a) { a.str("2").op(OpCode::Negate); },
       "Negate: expected a number, got String(\"2\")"},
      {[](Asm& a) { a.num(0).op(OpCode::Not); }, "Boolean(true)"},
      {[](Asm& a) { a.num(NAN).op(OpCode::Not); }, "Boolean(false)"},
      {[](Asm& a) { a.str("").op(OpCode::Not); }, "Boolean(false)"},
      {[](Asm& a) { a.num(100).op(OpCode::ToStr); }, "String(\"100\")"},
      {[](Asm& a) { a.op(OpCode::Dup); }, "Vacuum"},
      {[](Asm& a) { a.op(OpCode::Pop).num(1); }, "Float(1.0)"},
      {[](Asm& a) { a.op(OpCode::Constant, 42); }, "Bad constant index 42"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 3); }, "Vacuum"},
      {[](Asm& a) { a.num(4).op(OpCode::SetLocalKeep, 2).op(OpCode::Pop).op(OpCode::GetLocal, 2); },
       "Float(4.0)"},
      {[](Asm& a) { a.num(1).op(OpCode::MatchConst, a.k(Value::number(1))); }, "Boolean(true)"},
      {[](Asm& a) { a.num(1).op(OpCode::MatchConst, 9); }, "MatchConst: bad const 9"},
      {[](Asm& a) { a.num(1).op(OpCode::MatchCapsule, a.k(Value::number(3))); },
       "Expected string constant at 1, got Some(Float(3.0))"},
      {[](Asm& a) { a.num(1).op(OpCode::MatchCapsule, 7); },
       "Expected string constant at 7, got None"},
      {[](Asm& a) { a.op(OpCode::GetUpvalue, 0); }, "Vacuum"},
      {[](Asm& a) { a.op(OpCode::GetSelf); }, "Vacuum"},
      {[](Asm& a) { a.op(OpCode::JumpIfFalse, 0); }, "Stack underflow"},
      {[](Asm& a) { a.num(1).op(OpCode::MakeList); }, "Stack underflow"},
      {[](Asm& a) { a.str("n").op(OpCode::MakeList); },
       "MakeList: count must be Float, got String(\"n\")"},
      {[](Asm& a) { a.op(OpCode::Receive); }, "receive: no scheduler attached"},
      {[](Asm& a) { a.num(1).num(2).op(OpCode::Send); }, "send: no scheduler attached"},
      {[](Asm& a) { a.op(OpCode::Spawn, a.k(Value::string("f")), 0); },
       "spawn: no scheduler attached."},
      // Nor has such a VM any proc runtime.
      {[](Asm& a) { a.syscall(static_cast<uint8_t>(SyscallKind::ProcCpuCount)); },
       "proc: no runtime attached"},
  };
  for (const Case& c : cases) {
    Asm a;
    c.code(a);
    VM vm(std::move(a.chunk));
    std::string error = run(vm);
    EXPECT_EQ(error.empty() ? top_debug(vm) : error, c.result);
  }
}

TEST(VmStack, ExternalMarksTravelThroughLocalsAndAdd) {
  Asm a;
  // Starts by storing a value that the code never pushed; the test puts it on the stack before the
  // run.
  a.op(OpCode::SetLocal, 0).op(OpCode::GetLocal, 0).str("!").op(OpCode::Add);
  a.op(OpCode::GetLocal, 0).op(OpCode::Dup);
  VM vm(std::move(a.chunk));
  // Must come before run(), since the first instruction pops this string into local 0. The string
  // carries the external mark whose path through the opcodes is checked below.
  vm.push_external_string(Str("outside"));
  EXPECT_EQ(run(vm), "");
  ASSERT_EQ(vm.stack.size(), 3u);
  EXPECT_TRUE(vm.stack[0].external());   // Add: OR of the marks
  EXPECT_TRUE(vm.stack[1].external());   // GetLocal copies the slot's mark
  EXPECT_FALSE(vm.stack[2].external());  // Dup pushes a false mark
}

// Instruction sequences that the interpreter runs with one dispatch
// (plan_dispatch) give the results and messages of their instructions, also
// when their operands do not suit the fused path or a jump enters them.
TEST(VmFused, SequencesActLikeTheirInstructions) {
  struct Case {
    Value local;  // slot 0
    std::function<void(Asm&)> code;
    std::string result;  // Debug form of the top, or the error
  };
  // Builds "if local 0 < k" from the four instructions that can run as one dispatch, and leaves
  // "then" or "else" to show which way the branch went. A NaN compares false and must take the
  // else side.
  auto if_less = [](double k) {
    return [k](Asm& a) {
      a.op(OpCode::GetLocal, 0).num(k).op(OpCode::Less);
      size_t branch = a.here();
      // The Halt stops the "then" side from running on into the "else" push, which would hide its
      // result.
      a.op(OpCode::JumpIfFalse, 0).str("then").op(OpCode::Halt);
      a.patch(branch, a.here());
      a.str("else");
    };
  };
  // Some cases end in JumpIfFalse with target 0, which would start the code over if the branch
  // were taken. They are chosen so that the comparison fails with an error or is true: 5 > 4
  // consumes its operands, does not jump, and leaves the stack empty.
  std::vector<Case> cases = {
      {Value::number(3), [](Asm& a) { a.op(OpCode::GetLocal, 0).num(1).op(OpCode::Add); },
       "Float(4.0)"},
      {Value::string("a"), [](Asm& a) { a.op(OpCode::GetLocal, 0).num(1).op(OpCode::Add); },
       "Add: expected two numbers, two strings, or two lists, got String(\"a\") and Float(1.0)"},
      {Value::number(-7), [](Asm& a) { a.op(OpCode::GetLocal, 0).num(3).op(OpCode::Modulo); },
       "Float(-1.0)"},
      {Value::number(7), [](Asm& a) { a.op(OpCode::GetLocal, 0).num(0).op(OpCode::Modulo); },
       "Modulo by zero"},
      {Value::number(7), [](Asm& a) { a.op(OpCode::GetLocal, 0).num(-0.0).op(OpCode::Divide); },
       "Division by zero"},
      {Value::number(7), [](Asm& a) { a.op(OpCode::GetLocal, 5).num(1).op(OpCode::Less); },
       "Less: expected two numbers, got Vacuum and Float(1.0)"},
      {Value::number(NAN),
       [](Asm& a) { a.op(OpCode::GetLocal, 0).num(1).op(OpCode::GreaterEqual); }, "Boolean(false)"},
      {Value::number(1), if_less(2), "String(\"then\")"},
      {Value::number(2), if_less(2), "String(\"else\")"},
      {Value::number(NAN), if_less(2), "String(\"else\")"},
      {Value::boolean(true), if_less(2),
       "Less: expected two numbers, got Boolean(true) and Float(2.0)"},
      {Value(), [](Asm& a) { a.str("a").str("b").op(OpCode::Less).op(OpCode::JumpIfFalse, 0); },
       "Less: expected two numbers, got String(\"a\") and String(\"b\")"},
      {Value(), [](Asm& a) { a.num(5).num(4).op(OpCode::Greater).op(OpCode::JumpIfFalse, 0); },
       "<empty>"},
      {Value(), [](Asm& a) { a.num(0.1).num(0.2).op(OpCode::Add).num(0.3).op(OpCode::Equal); },
       "Boolean(true)"},
      {Value(), [](Asm& a) { a.str("1").num(1).op(OpCode::Equal); }, "Boolean(false)"},
      {Value(), [](Asm& a) { a.str("1").num(1).op(OpCode::NotEqual); }, "Boolean(true)"},
      {Value(), [](Asm& a) { a.str("x").num(2).op(OpCode::Multiply); },
       "Multiply: expected two numbers, got String(\"x\") and Float(2.0)"},
      {Value(), [](Asm& a) { a.op(OpCode::SetLocal, 0).vacuum().op(OpCode::Pop); },
       "Stack underflow"},
      {Value(),
       [](Asm& a) {
         // Slot 0 is the only one at the start, so storing to local 3 has to extend the slots
         // first. The Vacuum pushed and popped after it must not disturb the stored 8.
         a.num(8).op(OpCode::SetLocal, 3).vacuum().op(OpCode::Pop).op(OpCode::GetLocal, 3);
       },
       "Float(8.0)"},
      {Value::number(1), [](Asm& a) { a.op(OpCode::GetLocal, 0).op(OpCode::GetLocal, 9); },
       "Vacuum"},
      {Value(), [](Asm& a) { a.num(1).num(2).op(OpCode::ListPush).op(OpCode::Pop); },
       "push(): expected list, got Float(1.0)"},
      {Value(),
       [](Asm& a) {
         // The result of ListPush is popped, so the length of 1 read back through local 1 shows
         // that the push changed the list in place.
         a.num(0).op(OpCode::MakeList).op(OpCode::SetLocal, 1);
         a.op(OpCode::GetLocal, 1).num(5).op(OpCode::ListPush).op(OpCode::Pop);
         a.op(OpCode::GetLocal, 1).op(OpCode::Len);
       },
       "Float(1.0)"},
      // A jump into the middle of a sequence runs the rest of it alone.
      {Value::number(100),
       [](Asm& a) {
         // The jump skips GetLocal and lands on the constant, in the middle of GetLocal, Constant,
         // Add. The rest must use the 10 already on the stack, giving 11; running the whole
         // sequence would add 1 to local 0 and give 101.
         a.num(10);
         size_t jump = a.here();
         a.op(OpCode::Jump, 0).op(OpCode::GetLocal, 0);
         a.patch(jump, a.here());
         a.num(1).op(OpCode::Add);
       },
       "Float(11.0)"},
      {Value(),
       [](Asm& a) {
         // The jump passes over SetLocal and lands on the push of Vacuum. The 6 must stay on the
         // stack; running the store as part of the sequence would move it into local 0 and leave
         // the stack empty.
         a.num(6);
         size_t jump = a.here();
         a.op(OpCode::Jump, 0).op(OpCode::SetLocal, 0);
         a.patch(jump, a.here());
         a.vacuum().op(OpCode::Pop);
       },
       "Float(6.0)"},
  };
  // Every case gets a new VM, so a failed run cannot influence the next. The index is printed
  // because the code under test is a lambda with no name to show.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Asm a;
    c.code(a);
    VM vm(std::move(a.chunk));
    // Fills slot 0 from outside, so the code of a case can begin with the very sequence under
    // test, at instruction 0.
    vm.slots.push_back(c.local);
    std::string error = run(vm);
    EXPECT_EQ(error.empty() ? top_debug(vm) : error, c.result) << "case " << i;
  }
}

TEST(VmFused, IndexingLengthsCallsAndStoresFromLocals) {
  // Slot 0: the number 1; slot 1: [10, 20]; slot 2: {"a": 5}; slot 3: "héllo".
  auto setup = [](Asm& a) {
    a.num(1).op(OpCode::SetLocal, 0);
    // MakeList reads its count from the stack, so the 2 pushed last is the count and the list is
    // [10, 20].
    a.num(10).num(20).num(2).op(OpCode::MakeList).op(OpCode::SetLocal, 1);
    // MakeDict, unlike MakeList, has its number of pairs in the operand, and each pair is pushed
    // as key then value.
    a.str("a").num(5).op(OpCode::MakeDict, 1).op(OpCode::SetLocal, 2);
    a.str("h\xc3\xa9llo").op(OpCode::SetLocal, 3);
  };
  // Builds the head of a loop of the form "i < len(xs)", with i and xs taken from the given slots.
  // With slot 0 holding 1, the list of 2 and the string of 5 characters give "below", and the dict
  // of one entry gives "not below".
  auto loop_head = [](uint64_t left, uint64_t right) {
    return [=](Asm& a) {
      a.op(OpCode::GetLocal, left).op(OpCode::GetLocal, right).op(OpCode::Len).op(OpCode::Less);
      size_t branch = a.here();
      a.op(OpCode::JumpIfFalse, 0).str("below").op(OpCode::Halt);
      a.patch(branch, a.here());
      a.str("not below");
    };
  };
  struct Case {
    std::function<void(Asm&)> code;
    std::string result;
  };
  // A negative list index counts as 0, so -1 reads the 10 and not the last element. A missing dict
  // key gives Vacuum instead of an error, and so does the number 1 as a key here. In the loop head
  // on slot 1 twice, the list itself is the left operand and is shown as Object(0), being the
  // first object allocated.
  std::vector<Case> cases = {
      {[](Asm& a) { a.op(OpCode::GetLocal, 1).op(OpCode::GetLocal, 0).op(OpCode::GetIndex); },
       "Float(20.0)"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 1).num(5).op(OpCode::GetIndex); },
       "list index 5 out of bounds"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 1).num(-1).op(OpCode::GetIndex); }, "Float(10.0)"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 2).str("a").op(OpCode::GetIndex); }, "Float(5.0)"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 2).str("b").op(OpCode::GetIndex); }, "Vacuum"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 2).num(1).op(OpCode::GetIndex); }, "Vacuum"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 3).op(OpCode::GetLocal, 0).op(OpCode::GetIndex); },
       "String(\"\xc3\xa9\")"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 0).str("a").op(OpCode::GetIndex); },
       "indexing: expected list, dict, or string, got Float(1.0)"},
      {loop_head(0, 1), "String(\"below\")"},
      {loop_head(0, 3), "String(\"below\")"},
      {loop_head(1, 1), "Less: expected two numbers, got Object(0) and Float(2.0)"},
      {loop_head(0, 2), "String(\"not below\")"},  // a dict of one entry
      {[](Asm& a) { a.op(OpCode::GetLocal, 3).op(OpCode::Call, 0); },
       "Call: expected address, got String(\"h\xc3\xa9llo\")"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 0).num(2).op(OpCode::Add).op(OpCode::SetLocal, 7); },
       "<empty>"},
      {[](Asm& a) {
         // Storing the sum straight into slot 7 leaves nothing on the stack and extends the slots
         // beyond the four that setup made. Reading it back gives 1 + 2 = 3.
         a.op(OpCode::GetLocal, 0).num(2).op(OpCode::Add).op(OpCode::SetLocal, 7);
         a.op(OpCode::GetLocal, 7);
       },
       "Float(3.0)"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 3).num(2).op(OpCode::Add).op(OpCode::SetLocal, 0); },
       "Add: expected two numbers, two strings, or two lists, got String(\"h\xc3\xa9llo\") and "
       "Float(2.0)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Asm a;
    setup(a);
    cases[i].code(a);
    VM vm(std::move(a.chunk));
    std::string error = run(vm);
    if (error.empty() && vm.stack.empty()) error = "<empty>";
    EXPECT_EQ(error.empty() ? top_debug(vm) : error, cases[i].result) << "case " << i;
  }
}

TEST(VmFused, LocalsKeepTheirMarksAndFreshResultsHaveNone) {
  Asm a;
  a.op(OpCode::GetLocal, 0).op(OpCode::GetLocal, 1);  // fused pair
  a.op(OpCode::GetLocal, 1).num(1).op(OpCode::Add);   // fused, a fresh number
  VM vm(std::move(a.chunk));
  // Slot 0 carries the external mark and slot 1 does not, so the pair of loads shows that a fused
  // load copies the mark of each slot separately.
  vm.slots.push_back(Value::string("outside").with_external(true));
  vm.slots.push_back(Value::number(2));
  EXPECT_EQ(run(vm), "");
  ASSERT_EQ(vm.stack.size(), 3u);
  EXPECT_TRUE(vm.stack[0].external());
  EXPECT_FALSE(vm.stack[1].external());
  EXPECT_EQ(debug_value(vm.stack[2]), "Float(3.0)");
  // The sum is a new value, so it starts without a mark.
  EXPECT_FALSE(vm.stack[2].external());
}

// ---------------------------------------------------------------------------
// Range

TEST(VmRange, ElementsAndLimits) {
  struct Case {
    // One argument is the end, two are start and end, and a third is the step. They are pushed in
    // this order.
    std::vector<Value> args;
    std::string result;
  };
  // The end is excluded, and the step is 1 unless given, so 3 to 1 is empty and does not count
  // down. At 1e300 adding 1 changes nothing, so a loop that waited to reach the end would never
  // advance; the element limit has to stop it. A NaN end gives an empty list.
  std::vector<Case> cases = {
      {{Value::number(5)}, "[0, 1, 2, 3, 4]"},
      {{Value::number(5), Value::number(0), Value::number(-2)}, "[5, 3, 1]"},
      {{Value::number(3), Value::number(1)}, "[]"},
      {{Value::number(0), Value::number(1), Value::number(0.25)}, "[0, 0.25, 0.5, 0.75]"},
      {{Value::number(0), Value::number(1), Value::number(0)}, "range(): step must not be zero"},
      {{Value::number(0), Value::number(20000000)}, "range(): exceeds 10,000,000 elements"},
      {{Value::number(0), Value::number(INFINITY)}, "range(): exceeds 10,000,000 elements"},
      {{Value::number(1e300), Value::number(INFINITY), Value::number(1)},
       "range(): exceeds 10,000,000 elements"},
      {{Value::number(NAN)}, "[]"},
      {{Value::number(1), Value::string("9")},
       "range(): arguments must be numbers, got String(\"9\")"},
  };
  for (const Case& c : cases) {
    Asm a;
    for (const Value& v : c.args) a.op(OpCode::Constant, a.k(v));
    // The operand tells Range how many of the values on the stack are its arguments.
    a.op(OpCode::Range, c.args.size());
    VM vm(std::move(a.chunk));
    std::string error = run(vm);
    EXPECT_EQ(error.empty() ? top_display(vm) : error, c.result);
  }
}

TEST(VmRange, TenMillionElementsAreAllowed) {
  Asm a;
  // The limit itself is allowed; the error is for more than ten million elements. Taking the
  // length keeps the list from being rendered as text.
  a.num(10'000'000).op(OpCode::Range, 1).op(OpCode::Len);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  EXPECT_EQ(top_display(vm), "10000000");
}

// ---------------------------------------------------------------------------
// Built-in methods and container opcodes, one call per case

std::string call_on_string(std::string_view receiver, std::string_view name,
                           const std::vector<Value>& args) {
  // Pushes the receiver, then the arguments, and calls the method by name. The result is the error
  // message or the returned value as text.
  Asm a;
  a.str(receiver);
  for (const Value& v : args) a.op(OpCode::Constant, a.k(v));
  a.method(name, args.size());
  VM vm(std::move(a.chunk));
  std::string error = run(vm);
  if (!error.empty()) return error;
  // The debug form of a list would only be its heap index, so a heap result, such as the parts
  // returned by split, is shown by its contents. Other results keep the debug form, which tells
  // "5" from 5.
  return debug_value(vm.stack.back()).starts_with("Object") ? top_display(vm) : top_debug(vm);
}

TEST(VmStrings, CharactersInAnyOrderAndLengths) {
  VM vm(Chunk{});
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  const std::vector<std::string> expected = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                             "z"};
  Value s = Value::string(text);
  // Forwards, backwards, jumping, and interleaved with another string: the
  // cursor of one string never leaks into the other.
  const size_t order[] = {0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 3, 1, 4, 0, 2};
  // A second string is read in turn with the first one. It has a two-byte character in the middle,
  // so a byte position carried over from the other string would give a wrong character.
  Value other = Value::string("x\xc3\xa9y");
  const std::string other_chars[] = {"x", "\xc3\xa9", "y"};
  for (size_t i : order) {
    std::optional<Value> c = vm.string_char_at(s, i);
    ASSERT_TRUE(c.has_value()) << i;
    EXPECT_EQ(c->as_string(), expected[i]) << i;
    // Maps the positions of the five-character string onto the three characters of this one.
    std::optional<Value> o = vm.string_char_at(other, i % 3);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->as_string(), other_chars[i % 3]);
  }
  // Positions count characters and not bytes: the text has 5 characters in 11 bytes, so 5 is
  // already past the end. The lookup reports that with an empty result and raises no error.
  EXPECT_FALSE(vm.string_char_at(s, 5).has_value());
  // The same limit for a string of plain ASCII, where byte and character positions agree.
  EXPECT_FALSE(vm.string_char_at(Value::string("abc"), 3).has_value());
  EXPECT_EQ(vm.string_char_at(Value::string("abc"), 1)->as_string(), "b");
  // Bytes that are not valid UTF-8 keep the positions of the byte rules.
  Value odd = Value::string("\xc3\xc3z");
  // The first C3 is not followed by a continuation byte, so it forms a character alone and the
  // second C3 is at position 1, with z at 2.
  EXPECT_EQ(vm.string_char_at(odd, 1)->as_string(), "\xc3");
  EXPECT_EQ(vm.string_char_at(odd, 2)->as_string(), "z");
  // The literal is split because a hex escape takes in every hex digit after it: a and b written
  // directly after \x80 would be read as part of the number.
  Value stray = Value::string(
      "\x80\x80"
      "ab");
  // Continuation bytes at the start belong to no character, so position 0 is the a and not the
  // first byte.
  EXPECT_EQ(vm.string_char_at(stray, 0)->as_string(), "a");
  EXPECT_EQ(vm.string_char_at(stray, 1)->as_string(), "b");
}

// Positions, lengths and index_of count characters, so the l of "héllo" is at 2 although it is the
// fourth byte. A negative char_at index counts as 0. repeat cuts the count to a whole number
// before it checks the sign: 2.9 gives two copies and -0.5 gives none, while -1 is an error.
// Splitting an empty string gives no parts at all.
TEST(VmStringMethods, ResultsAndMessages) {
  auto S = [](std::string_view s) { return Value::string(s); };
  auto N = [](double x) { return Value::number(x); };
  struct Case {
    std::string receiver, name;
    std::vector<Value> args;
    std::string result;
  };
  // to_number ignores spaces around the number and accepts a leading plus and a bare leading or
  // trailing point. Too large becomes infinity, and too small becomes a zero that keeps its sign.
  // 2.4703282292062328e-324 is just above half the smallest positive double, so it rounds up to
  // 5e-324. 9007199254740993 lies between two doubles and goes to the even one, ...992.
  std::vector<Case> cases = {
      {"héllo", "length", {}, "Float(5.0)"},
      {"héllo", "index_of", {S("l")}, "Float(2.0)"},
      {"héllo", "index_of", {S("z")}, "Float(-1.0)"},
      {"héllo", "char_at", {N(1)}, "String(\"é\")"},
      {"héllo", "char_at", {N(5)}, "char_at: index 5 out of bounds"},
      {"héllo", "char_at", {N(-3)}, "String(\"h\")"},
      {"héllo", "char_at", {}, "char_at: missing argument 1"},
      {"héllo", "char_at", {S("1")}, "char_at: argument 1 must be a number, got String(\"1\")"},
      {"straße", "upper", {}, "String(\"STRASSE\")"},
      {"ÀÉÎ", "lower", {}, "String(\"àéî\")"},
      {"Hello", "upper", {}, "String(\"HELLO\")"},
      {"\u00a0\t hi \u3000\n", "trim", {}, "String(\"hi\")"},
      {"a,b,,c", "split", {S(",")}, "[a, b, , c]"},
      {",a,", "split", {S(",")}, "[, a, ]"},
      {"aéc", "split", {S("")}, "[a, é, c]"},
      {"", "split", {S("")}, "[]"},
      {"", "split", {S(",")}, "[]"},
      {"abc", "split", {}, "split: missing argument 1"},
      {"abc", "split", {N(1)}, "split: argument 1 must be a string, got Float(1.0)"},
      {"aaa", "replace", {S("a"), S("bb")}, "String(\"bbbbbb\")"},
      {"aaaa", "replace", {S("aa"), S("b")}, "String(\"bb\")"},
      {"ab", "replace", {S(""), S("-")}, "String(\"-a-b-\")"},
      {"ab", "replace", {S("a")}, "replace: missing argument 2"},
      {"ab", "replace", {S("a"), N(2)}, "replace: argument 2 must be a string, got Float(2.0)"},
      {"x", "repeat", {N(0)}, "String(\"\")"},
      {"ab", "repeat", {N(2.9)}, "String(\"abab\")"},
      {"x", "repeat", {N(-1)}, "repeat: count must be non-negative"},
      {"x", "repeat", {N(-0.5)}, "String(\"\")"},
      {"x", "repeat", {N(1e18)}, "repeat: result too large"},
      {"hello", "starts_with", {S("he")}, "Boolean(true)"},
      {"hello", "ends_with", {S("lo")}, "Boolean(true)"},
      {"hello", "contains", {S("ell")}, "Boolean(true)"},
      {"hello", "contains", {}, "contains: missing argument 1"},
      {"hello", "starts_with", {N(1)}, "starts_with: argument 1 must be a string, got Float(1.0)"},
      {" 42 ", "to_number", {}, "Float(42.0)"},
      {"-1.5e3", "to_number", {}, "Float(-1500.0)"},
      {".5", "to_number", {}, "Float(0.5)"},
      {"+7.", "to_number", {}, "Float(7.0)"},
      {"Infinity", "to_number", {}, "Float(inf)"},
      {"-INF", "to_number", {}, "Float(-inf)"},
      {"nan", "to_number", {}, "Float(NaN)"},
      {"1e999", "to_number", {}, "Float(inf)"},
      {"-1e999", "to_number", {}, "Float(-inf)"},
      {"1e-400", "to_number", {}, "Float(0.0)"},
      {"-1e-400", "to_number", {}, "Float(-0.0)"},
      {"2.4703282292062328e-324", "to_number", {}, "Float(5e-324)"},
      {"9007199254740993", "to_number", {}, "Float(9007199254740992.0)"},
      {"0.30000000000000004", "to_number", {}, "Float(0.30000000000000004)"},
      {"+-5", "to_number", {}, "to_number: '+-5' is not a number"},
      {"1e+", "to_number", {}, "to_number: '1e+' is not a number"},
      {"4x", "to_number", {}, "to_number: '4x' is not a number"},
      {" ", "to_number", {}, "to_number: ' ' is not a number"},
      {"0x10", "to_number", {}, "to_number: '0x10' is not a number"},
      {"1e", "to_number", {}, "to_number: '1e' is not a number"},
      {"hello", "shout", {}, "string has no method 'shout'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_on_string(c.receiver, c.name, c.args), c.result) << c.receiver << "." << c.name;
  }
}

// Builds [elements...] in local 0, then calls the method on it; the result
// in display form and the list afterwards.
std::pair<std::string, std::string> call_on_list(const std::vector<Value>& elements,
                                                 std::string_view name,
                                                 const std::vector<Value>& args) {
  Asm a;
  for (const Value& v : elements) a.op(OpCode::Constant, a.k(v));
  // Pushes the count last, as MakeList needs. The list is kept in local 0 because the method call
  // consumes the reference on the stack, and the test wants to look at the list afterwards.
  a.num(static_cast<double>(elements.size())).op(OpCode::MakeList).op(OpCode::SetLocal, 0);
  a.op(OpCode::GetLocal, 0);
  for (const Value& v : args) a.op(OpCode::Constant, a.k(v));
  a.method(name, args.size());
  VM vm(std::move(a.chunk));
  std::string error = run(vm);
  // Read before the error check, so that a failed method also shows whether it changed the list.
  // The guard covers a run that stopped before the store.
  std::string after = vm.slots.empty() ? "" : vm.value_to_string(vm.slots[0]);
  if (!error.empty()) return {error, after};
  const Value& top = vm.stack.back();
  // Strings come back in debug form, which marks them as strings in the tables; lists and numbers
  // come back in display form.
  return {top.is_string() ? top_debug(vm) : top_display(vm), after};
}

TEST(VmListMethods, ResultsAndMessages) {
  auto S = [](std::string_view s) { return Value::string(s); };
  auto N = [](double x) { return Value::number(x); };
  struct Case {
    std::vector<Value> list;
    std::string name;
    std::vector<Value> args;
    std::string result, after;
  };
  // sort, reverse and push change the receiver and also return it, while slice leaves it alone.
  // sort puts NaN last, orders "B" before "a", and refuses a mixed list without touching it. In
  // slice, an end that is not a number is treated as absent, and a start past the end gives an
  // empty list. push without an argument appends Vacuum.
  std::vector<Case> cases = {
      {{N(3), N(1), N(2)}, "sort", {}, "[1, 2, 3]", "[1, 2, 3]"},
      {{S("b"), S("a"), S("B")}, "sort", {}, "[B, a, b]", "[B, a, b]"},
      {{N(1), S("a")}, "sort", {}, "sort: list must be all numbers or all strings", "[1, a]"},
      {{}, "sort", {}, "[]", "[]"},
      {{N(2), N(NAN), N(1)}, "sort", {}, "[1, 2, NaN]", "[1, 2, NaN]"},
      {{S("a"), S("b"), S("c")}, "slice", {N(1)}, "[b, c]", "[a, b, c]"},
      {{S("a"), S("b"), S("c")}, "slice", {N(5)}, "[]", "[a, b, c]"},
      {{S("a"), S("b"), S("c")}, "slice", {N(2), N(1)}, "[]", "[a, b, c]"},
      {{S("a"), S("b"), S("c")}, "slice", {N(0), S("x")}, "[a, b, c]", "[a, b, c]"},
      {{S("a")}, "slice", {}, "slice: missing argument 1", "[a]"},
      {{N(1), N(2)}, "join", {S("-")}, "String(\"1-2\")", "[1, 2]"},
      {{N(1)}, "join", {N(0)}, "join: argument 1 must be a string, got Float(0.0)", "[1]"},
      {{N(1), N(2)}, "contains", {N(2)}, "true", "[1, 2]"},
      {{N(1), N(2)}, "index_of", {N(2)}, "1", "[1, 2]"},
      {{N(1), N(2)}, "index_of", {N(9)}, "-1", "[1, 2]"},
      {{Value()}, "contains", {}, "true", "[Vacuum]"},
      {{N(1), N(2)}, "reverse", {}, "[2, 1]", "[2, 1]"},
      {{N(1)}, "push", {N(2)}, "[1, 2]", "[1, 2]"},
      {{N(1)}, "push", {}, "[1, Vacuum]", "[1, Vacuum]"},
      {{N(1), N(2)}, "pop", {}, "2", "[1]"},
      {{}, "pop", {}, "pop: list is empty", "[]"},
      {{}, "map", {N(1), N(2)}, "list has no method 'map'", "[]"},
  };
  for (const Case& c : cases) {
    auto [result, after] = call_on_list(c.list, c.name, c.args);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(after, c.after) << c.name;
  }
}

TEST(VmListMethods, SortIsStableAndKeepsEqualNumbersInOrder) {
  // 1.0 and 1.0 + 1e-17 are the same float, but 0.1+0.2 and 0.3 are not: the
  // sort orders by IEEE less-than, so [0.30000000000000004, 0.3] swaps.
  auto [result, after] = call_on_list({Value::number(0.1 + 0.2), Value::number(0.3)}, "sort", {});
  // Equal, with its tolerance, treats these two numbers as the same. A sort that used it would
  // leave them in their first order.
  EXPECT_EQ(result, "[0.3, 0.30000000000000004]");
}

TEST(VmDicts, LiteralsIndexingAndMethods) {
  // d = {1: "a", "1": "b", "k": 2}; then a sequence of operations.
  Asm a;
  // The keys 1 and "1" are the same key, because keys are kept as text. The later pair wins, so
  // three pairs make the two entries {1: b, k: 2}.
  a.num(1).str("a").str("1").str("b").str("k").num(2).op(OpCode::MakeDict, 3);
  a.op(OpCode::SetLocal, 0);
  // Each result goes into a local of its own, since the last call fails on purpose and the slots
  // are read after the run.
  a.op(OpCode::GetLocal, 0).op(OpCode::Len).op(OpCode::SetLocal, 1);
  // Looks up with the number 1 and finds the "b" that was stored under the string.
  a.op(OpCode::GetLocal, 0).num(1).op(OpCode::GetIndex).op(OpCode::SetLocal, 2);
  a.op(OpCode::GetLocal, 0).str("zz").op(OpCode::GetIndex).op(OpCode::SetLocal, 3);
  // remove returns the value it took out, here 2. The second remove finds nothing and returns
  // Vacuum instead of failing.
  a.op(OpCode::GetLocal, 0).str("k").method("remove", 1).op(OpCode::SetLocal, 4);
  a.op(OpCode::GetLocal, 0).str("k").method("remove", 1).op(OpCode::SetLocal, 5);
  // The boolean key becomes the text "true", which the later has("true") finds.
  a.op(OpCode::GetLocal, 0)
      .op(OpCode::Constant, a.k(Value::boolean(true)))
      .num(3)
      .op(OpCode::SetIndex);
  a.op(OpCode::Pop);
  a.op(OpCode::GetLocal, 0).method("keys", 0).op(OpCode::SetLocal, 6);
  a.op(OpCode::GetLocal, 0).method("values", 0).op(OpCode::SetLocal, 7);
  a.op(OpCode::GetLocal, 0).str("true").method("has", 1).op(OpCode::SetLocal, 8);
  // get without an argument gives Vacuum and no message about a missing argument, unlike the
  // string methods.
  a.op(OpCode::GetLocal, 0).method("get", 0).op(OpCode::SetLocal, 9);
  a.op(OpCode::GetLocal, 0).method("size", 0);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "dict has no method 'size'");
  std::vector<std::string> shown;
  // Local 0 refers to the dict itself, so it shows the state after all operations, while the other
  // locals hold the results in the order of the calls.
  for (size_t i = 0; i <= 9; ++i) shown.push_back(vm.value_to_string(vm.slots[i]));
  EXPECT_EQ(shown, (std::vector<std::string>{"{1: b, true: 3}", "2", "b", "Vacuum", "2", "Vacuum",
                                             "[1, true]", "[b, 3]", "true", "Vacuum"}));
}

TEST(VmContainers, OpcodeErrors) {
  struct Case {
    std::function<void(Asm&)> code;
    std::string message;
  };
  // Leaves the list [1, 2] on the stack: two elements, then the count 2.
  auto list2 = [](Asm& a) { a.num(1).num(2).num(2).op(OpCode::MakeList); };
  // The container opcodes meet three kinds of wrong operand, each with its own message: a value
  // that is no object, an object index with nothing behind it, and a live object of the wrong
  // type, for which MakeRef supplies a reference. An index equal to the length is out of bounds,
  // and -1 reads the first element.
  std::vector<Case> cases = {
      {[](Asm& a) { a.num(3).op(OpCode::Len); }, "len(): expected list or string, got Float(3.0)"},
      {[](Asm& a) { a.op(OpCode::Constant, a.k(Value::object(5))).op(OpCode::Len); },
       "len(): bad heap idx 5"},
      {[](Asm& a) { a.vacuum().op(OpCode::MakeRef).op(OpCode::Len); },
       "len(): argument is not a list, dict, or string"},
      {[](Asm& a) { a.num(1).num(2).op(OpCode::ListPush); },
       "push(): expected list, got Float(1.0)"},
      {[](Asm& a) { a.vacuum().op(OpCode::MakeRef).num(2).op(OpCode::ListPush); },
       "push(): first argument is not a list"},
      {[](Asm& a) { a.op(OpCode::Constant, a.k(Value::object(3))).num(2).op(OpCode::ListPush); },
       "push(): bad heap idx 3"},
      {[](Asm& a) { a.str("s").op(OpCode::ListPop); }, "pop(): expected list, got String(\"s\")"},
      {[](Asm& a) { a.num(0).op(OpCode::MakeList).op(OpCode::ListPop); }, "pop(): list is empty"},
      {[](Asm& a) { a.num(0).op(OpCode::MakeDict, 0).op(OpCode::ListPop); },
       "pop(): argument is not a list"},
      {[&](Asm& a) {
         list2(a);
         a.num(2).op(OpCode::GetIndex);
       },
       "list index 2 out of bounds"},
      {[&](Asm& a) {
         list2(a);
         a.str("0").op(OpCode::GetIndex);
       },
       "list index must be a number, got String(\"0\")"},
      {[&](Asm& a) {
         list2(a);
         a.num(-1).op(OpCode::GetIndex);
       },
       "1"},
      {[&](Asm& a) {
         list2(a);
         a.num(2).num(0).op(OpCode::SetIndex);
       },
       "list index 2 out of bounds (len 2)"},
      {[](Asm& a) { a.str("héllo").num(1).op(OpCode::GetIndex); }, "é"},
      {[](Asm& a) { a.str("héllo").num(5).op(OpCode::GetIndex); }, "string index 5 out of bounds"},
      {[](Asm& a) { a.str("héllo").str("1").op(OpCode::GetIndex); },
       "index must be a number, got String(\"1\")"},
      {[](Asm& a) { a.num(1).num(1).op(OpCode::GetIndex); },
       "indexing: expected list, dict, or string, got Float(1.0)"},
      {[](Asm& a) { a.vacuum().op(OpCode::MakeRef).num(1).op(OpCode::GetIndex); },
       "indexing: object is not a list or dict"},
      {[](Asm& a) { a.op(OpCode::Constant, a.k(Value::object(9))).num(1).op(OpCode::GetIndex); },
       "indexing: bad heap idx 9"},
      {[](Asm& a) { a.str("s").num(0).num(1).op(OpCode::SetIndex); },
       "indexed assignment: expected list or dict, got String(\"s\")"},
      {[](Asm& a) { a.vacuum().op(OpCode::MakeRef).num(0).num(1).op(OpCode::SetIndex); },
       "indexed assignment: not a list or dict"},
      {[](Asm& a) {
         a.op(OpCode::Constant, a.k(Value::object(9))).num(0).num(1).op(OpCode::SetIndex);
       },
       "indexed assignment: bad heap idx 9"},
      {[](Asm& a) { a.num(5).method("abs", 0); },
       "CallMethod 'abs': receiver is not an object (Float(5.0))"},
      {[](Asm& a) { a.vacuum().op(OpCode::MakeRef).method("x", 0); },
       "CallMethod 'x': not a capsule (Reference(Vacuum))"},
      {[](Asm& a) { a.op(OpCode::Constant, a.k(Value::object(4))).method("x", 0); },
       "CallMethod: bad heap idx 4"},
  };
  for (const Case& c : cases) {
    Asm a;
    c.code(a);
    VM vm(std::move(a.chunk));
    std::string error = run(vm);
    // Display form, so a character read from a string is expected as é and an element as 1,
    // without the type names.
    EXPECT_EQ(error.empty() ? top_display(vm) : error, c.message);
  }
}

// ---------------------------------------------------------------------------
// Math

TEST(VmMath, KindsAndEdges) {
  struct Case {
    MathKind kind;
    // Pushed from left to right, so for Pow the base comes before the exponent.
    std::vector<double> args;
    std::string result;
  };
  // Sign gives 0.0 for both -0.0 and NaN. Min and Max return the other operand when one is NaN.
  // Round goes away from zero on a half, so -2.5 becomes -3, and keeps the sign of a zero result.
  // A negative sqrt is an error while ln of a negative number is just NaN. Pow with one operand
  // underflows.
  std::vector<Case> cases = {
      {MathKind::Pow, {2, 10}, "Float(1024.0)"},
      {MathKind::Atan2, {1, 0}, "Float(1.5707963267948966)"},
      {MathKind::Sign, {-0.0}, "Float(0.0)"},
      {MathKind::Sign, {NAN}, "Float(0.0)"},
      {MathKind::Sign, {-3}, "Float(-1.0)"},
      {MathKind::Min, {NAN, 3}, "Float(3.0)"},
      {MathKind::Max, {3, NAN}, "Float(3.0)"},
      {MathKind::Min, {2, -1}, "Float(-1.0)"},
      {MathKind::Round, {2.5}, "Float(3.0)"},
      {MathKind::Round, {-2.5}, "Float(-3.0)"},
      {MathKind::Round, {-0.4}, "Float(-0.0)"},
      {MathKind::Abs, {-0.0}, "Float(0.0)"},
      {MathKind::Sqrt, {-1}, "sqrt of negative number"},
      {MathKind::Sqrt, {NAN}, "Float(NaN)"},
      {MathKind::Ln, {0}, "Float(-inf)"},
      {MathKind::Ln, {-1}, "Float(NaN)"},
      {MathKind::Trunc, {-2.7}, "Float(-2.0)"},
      {MathKind::Floor, {-2.5}, "Float(-3.0)"},
      {MathKind::Ceil, {2.1}, "Float(3.0)"},
      {MathKind::Log10, {1000}, "Float(3.0)"},
      {MathKind::Pow, {2}, "Stack underflow"},
  };
  for (const Case& c : cases) {
    Asm a;
    for (double x : c.args) a.num(x);
    a.op(OpCode::MathOp, static_cast<uint64_t>(c.kind));
    VM vm(std::move(a.chunk));
    std::string error = run(vm);
    EXPECT_EQ(error.empty() ? top_debug(vm) : error, c.result) << kMathKinds[size_t(c.kind)].name;
  }
  Asm bad;
  // The bad operand stops the run at the first MathOp, so the second one with the unknown kind is
  // not reached.
  bad.str("x").op(OpCode::MathOp, 0).op(OpCode::MathOp, 18);
  VM vm(std::move(bad.chunk));
  EXPECT_EQ(run(vm), "math op: expected a number, got String(\"x\")");
  Asm unknown;
  // Alone on an empty stack, the unknown kind is reported as such and not as a missing operand.
  unknown.op(OpCode::MathOp, 18);
  VM vm2(std::move(unknown.chunk));
  EXPECT_EQ(run(vm2), "math op: unknown kind 18");
}

TEST(VmMath, RandomIsXorshiftInTheUnitInterval) {
  Asm a;
  a.op(OpCode::MathOp, static_cast<uint64_t>(MathKind::Random));
  VM vm(std::move(a.chunk));
  // A state of 1 keeps the three shift steps small enough to follow by hand.
  vm.rng_state = 1;
  EXPECT_EQ(run(vm), "");
  // s = 1: s ^= s << 13 -> 8193; s ^= s >> 7 -> 8257; s ^= s << 17 -> 1082269761.
  EXPECT_EQ(vm.rng_state, 1082269761u);
  // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly. Scaling by 2 to the
  // power -53 then gives a value from 0 up to but not including 1.
  EXPECT_DOUBLE_EQ(vm.stack.back().as_number(), static_cast<double>(1082269761u >> 11) * 0x1p-53);
  for (int i = 0; i < 1000; ++i) {
    // The program is a single instruction and the last run left ip behind it. Setting ip to 0 runs
    // it again, while rng_state carries on, so each round draws a new number.
    vm.ip = 0;
    EXPECT_EQ(run(vm), "");
    double x = vm.stack.back().as_number();
    ASSERT_TRUE(x >= 0 && x < 1);
  }
}

// Math calls with number operands run inline in the interpreter; everything
// else goes to the host call. Both must give the same answers and the same
// messages, whatever the operands; two-argument kinds report their second
// argument first.
TEST(VmMath, InlinePathAgreesWithTheHostCall) {
  // Zeros of both signs, infinities, NaN and a value near the overflow limit test the arithmetic.
  // The string and the boolean test the route taken when an operand is not a number.
  const std::vector<Value> operands = {
      Value::number(0),   Value::number(-0.0),  Value::number(2.5),      Value::number(-2.5),
      Value::number(-1),  Value::number(1e308), Value::number(INFINITY), Value::number(-INFINITY),
      Value::number(NAN), Value::string("x"),   Value::boolean(true)};
  auto outcome = [](VM& vm, const std::string& error) {
    return error.empty() ? top_debug(vm) : error;
  };
  auto compare = [&](size_t kind, const std::vector<Value>& args) {
    Asm a;
    for (const Value& v : args) a.op(OpCode::Constant, a.k(v));
    a.op(OpCode::MathOp, kind);
    VM interpreted(std::move(a.chunk));
    // Both VMs start from the same state, so that the Random kind can be compared as well.
    interpreted.rng_state = 42;
    std::string inline_result = outcome(interpreted, run(interpreted));

    // This VM has no code. It only provides a stack for the direct host call, with the arguments
    // pushed in the same order as the constants in the other one.
    VM called(Chunk{});
    called.rng_state = 42;
    for (const Value& v : args) called.push(v);
    Status status = called.call_host(OpTable::Math, static_cast<uint32_t>(kind));
    std::string host_result = outcome(called, status.ok() ? "" : status.error());
    std::string operands_text;
    for (const Value& v : args) operands_text += debug_value(v) + " ";
    EXPECT_EQ(inline_result, host_result) << kMathKinds[kind].name << " " << operands_text;
  };
  // Goes through the whole table of kinds, so a newly added kind is compared without a change
  // here.
  for (size_t kind = 0; kind < std::size(kMathKinds); ++kind) {
    switch (kMathKinds[kind].arity.count) {
      case 0:
        compare(kind, {});
        break;
      case 1:
        for (const Value& x : operands) compare(kind, {x});
        break;
      default:
        // Each ordered pair is tried, 11 * 11 = 121 for each kind, so a wrong operand turns up on
        // the left, on the right and on both sides.
        for (const Value& x : operands) {
          for (const Value& y : operands) compare(kind, {x, y});
        }
    }
  }
  VM vm(Chunk{});
  vm.push(Value::string("x"));
  vm.push(Value::boolean(true));
  // Both operands are wrong here. The message names the boolean, which was pushed second, because
  // the host call looks at the top of the stack first.
  Status pow = vm.call_host(OpTable::Math, static_cast<uint32_t>(MathKind::Pow));
  EXPECT_EQ(pow.error(), "math op: expected a number, got Boolean(true)");
}

// ---------------------------------------------------------------------------
// Capsules

// Defines a class from the four constants of DefineCapsule.
void define(Asm& a, std::string_view name, std::optional<std::string_view> parent,
            std::string_view fields, std::string_view methods) {
  // Fields are one comma-separated string, and methods are another with entries of the form
  // name:entry:parameters.
  size_t n = a.k(Value::string(name));
  // A class without a parent gets a Vacuum constant in that place, which is distinct from a parent
  // with an empty name.
  size_t p = parent ? a.k(Value::string(*parent)) : a.k(Value());
  size_t f = a.k(Value::string(fields));
  size_t m = a.k(Value::string(methods));
  a.op(OpCode::DefineCapsule, n, p, f, m);
}

TEST(VmCapsules, InheritedFieldsBindInOrderAndMethodsResolveUpTheChain) {
  Asm a;
  size_t skip = a.here();
  a.op(OpCode::Jump, 0);
  size_t a_sum = a.here();  // A.sum(self): self.x + self.z
  // The receiver can be reached in two ways in a method: through GetSelf and as local 0, which the
  // next statement uses.
  a.op(OpCode::GetSelf).op(OpCode::GetProperty, a.k(Value::string("x")));
  // A does not declare z. The property is looked up by name on the actual receiver, so the method
  // works on a B.
  a.op(OpCode::GetLocal, 0).op(OpCode::GetProperty, a.k(Value::string("z")));
  a.op(OpCode::Add).op(OpCode::Return);
  a.patch(skip, a.here());
  // The parameter count in the method table is 0 for sum(self): the receiver is not counted.
  define(a, "A", std::nullopt, "x,y", fmt::format("sum:{}:0", a_sum));
  define(a, "B", "A", "z", "");
  // The values bind to the inherited fields first and then to the class's own: x = 1, y = 2, z =
  // 3. The method sum then gives 1 + 3 = 4.
  a.num(1).num(2).num(3).op(OpCode::NewCapsule, a.k(Value::string("B"))).op(OpCode::SetLocal, 0);
  a.op(OpCode::GetLocal, 0).op(OpCode::ToStr);
  a.op(OpCode::GetLocal, 0).method("sum", 0);
  // The failing call comes last, so the two earlier results are still on the stack when the run
  // ends. The message names the class of the receiver, B, and not the last ancestor searched.
  a.op(OpCode::GetLocal, 0).method("missing", 0);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "No method 'missing' found on 'B' or its ancestors");
  ASSERT_GE(vm.stack.size(), 2u);
  EXPECT_EQ(vm.value_to_string(vm.stack[0]), "B { x: 1, y: 2, z: 3 }");
  EXPECT_EQ(vm.value_to_string(vm.stack[1]), "4");
  // The stored field list of B already contains the inherited fields: x and y from A, and z.
  EXPECT_EQ(vm.snapshot_class_data().class_fields.at("B").size(), 3u);
}

TEST(VmCapsules, PropertiesAndTheirMessages) {
  struct Case {
    std::function<void(Asm&)> code;
    std::string result;
  };
  // Leaves an object of class P with x = 1 on the stack.
  auto point = [](Asm& a) {
    define(a, "P", std::nullopt, "x", "");
    a.num(1).op(OpCode::NewCapsule, a.k(Value::string("P")));
  };
  // Reading an absent property gives Vacuum, and writing one adds it to the object. SetProperty
  // leaves the object on the stack, which is why ToStr can follow directly. A class that was never
  // defined can still be instantiated; it has no fields, so the 7 pushed for it is not bound to
  // anything.
  std::vector<Case> cases = {
      {[&](Asm& a) {
         point(a);
         a.op(OpCode::GetProperty, a.k(Value::string("nope")));
       },
       "Vacuum"},
      {[&](Asm& a) {
         point(a);
         a.num(5).op(OpCode::SetProperty, a.k(Value::string("w"))).op(OpCode::ToStr);
       },
       "P { w: 5, x: 1 }"},
      {[](Asm& a) { a.num(1).op(OpCode::GetProperty, a.k(Value::string("x"))); },
       "GetProperty 'x': expected object, got Float(1.0)"},
      {[](Asm& a) {
         a.num(0).op(OpCode::MakeList).op(OpCode::GetProperty, a.k(Value::string("x")));
       },
       "GetProperty 'x': not a capsule (List([]))"},
      {[](Asm& a) {
         a.op(OpCode::Constant, a.k(Value::object(8)))
             .op(OpCode::GetProperty, a.k(Value::string("x")));
       },
       "GetProperty: bad heap idx 8"},
      {[](Asm& a) { a.num(1).num(2).op(OpCode::SetProperty, a.k(Value::string("x"))); },
       "SetProperty 'x': expected object, got Float(1.0)"},
      {[](Asm& a) {
         a.num(0).op(OpCode::MakeList).num(2).op(OpCode::SetProperty, a.k(Value::string("x")));
       },
       "SetProperty 'x': not a capsule"},
      {[](Asm& a) {
         a.num(7).op(OpCode::NewCapsule, a.k(Value::string("Nowhere"))).op(OpCode::ToStr);
       },
       "Nowhere {  }"},
      {[&](Asm& a) {
         point(a);
         a.method("m", 0);
       },
       "No method 'm' found on 'P' or its ancestors"},
      {[&](Asm& a) {
         point(a);
         a.op(OpCode::CallSuper, a.k(Value::string("m")), 0);
       },
       "CallSuper: 'P' has no parent"},
      {[](Asm& a) { a.num(1).op(OpCode::CallSuper, a.k(Value::string("m")), 0); },
       "CallSuper 'm': receiver is not an object (Float(1.0))"},
      {[](Asm& a) {
         a.num(0).op(OpCode::MakeList).op(OpCode::CallSuper, a.k(Value::string("m")), 0);
       },
       "CallSuper: receiver is not a capsule"},
      {[](Asm& a) { a.op(OpCode::DefineCapsule, a.k(Value::number(1)), 0, 0, 0); },
       "Expected string constant at 0, got Some(Float(1.0))"},
  };
  for (const Case& c : cases) {
    Asm a;
    c.code(a);
    VM vm(std::move(a.chunk));
    std::string error = run(vm);
    EXPECT_EQ(error.empty() ? top_display(vm) : error, c.result);
  }
}

TEST(VmCapsules, MethodTableEntriesAndPrelude) {
  Asm a;
  size_t skip = a.here();
  a.op(OpCode::Jump, 0);
  a.op(OpCode::Halt);  // a function body the prelude must jump over
  a.patch(skip, a.here());
  // A top-level loop before the class: the prelude must not go round it.
  size_t loop = a.here();
  // A loop that ends at once when run in order: the condition is false and JumpIfFalse leaves.
  // Following the backward Jump without regard to the condition would go round without end.
  a.boolean(false);
  size_t exit = a.here();
  a.op(OpCode::JumpIfFalse, 0).op(OpCode::Jump, loop);
  a.patch(exit, a.here());
  // Tests the reading of the method table. m has no parameter count and is dropped. n has an entry
  // that is not a number, and q one that is too large; both are kept with entry 0. A leading plus
  // is accepted, so p has entry 9.
  define(a, "K", std::nullopt, "", "m:12,n:x:1,o:7:2,p:+9:+1,q:99999999999999999999999:1");
  a.op(OpCode::Halt);
  VM vm(std::move(a.chunk));
  // Registers the classes without running the program proper, so methods can be resolved before
  // the first normal run.
  ASSERT_TRUE(vm.run_class_prelude().ok());
  // The prelude leaves ip at the start, so a later run still executes the program from its first
  // instruction.
  EXPECT_EQ(vm.ip, 0u);
  ClassSnapshot registered = vm.snapshot_class_data();
  const ClassDesc& k = registered.classes.at("K");
  EXPECT_FALSE(k.methods.contains("m"));
  EXPECT_EQ(k.methods.at("n"), 0u);
  EXPECT_EQ(k.method_params.at("n"), 1u);
  EXPECT_EQ(k.methods.at("o"), 7u);
  EXPECT_EQ(k.method_params.at("o"), 2u);
  EXPECT_EQ(k.methods.at("p"), 9u);
  EXPECT_EQ(k.methods.at("q"), 0u);
  EXPECT_TRUE(registered.class_fields.at("K").empty());
  EXPECT_EQ(vm.resolve_method("K", "o").value(), 7u);
  EXPECT_EQ(vm.resolve_method("K", "zz").error(), "No method 'zz' found on 'K' or its ancestors");

  // A chunk without code has no classes to register, and that is not an error.
  VM none(Chunk{});
  ASSERT_TRUE(none.run_class_prelude().ok());
  EXPECT_TRUE(none.snapshot_class_data().classes.empty());
  EXPECT_EQ(none.ip, 0u);
}

TEST(VmCapsules, SuperCallsClimbOneClassPerCall) {
  // A.m returns "A"; B.m returns super.m() + "B"; C.m returns super.m() + "C".
  Asm a;
  size_t skip = a.here();
  a.op(OpCode::Jump, 0);
  size_t am = a.here();
  a.str("A").op(OpCode::Return);
  size_t bm = a.here();
  // CallSuper takes its receiver from the stack, so self is pushed first. The receiver stays the C
  // object throughout; the search must start above the class that defines the running method.
  // Starting above the class of the receiver would make B.m find itself again and recurse until
  // the call limit.
  a.op(OpCode::GetSelf)
      .op(OpCode::CallSuper, a.k(Value::string("m")), 0)
      .str("B")
      .op(OpCode::Add)
      .op(OpCode::Return);
  size_t cm = a.here();
  a.op(OpCode::GetSelf)
      .op(OpCode::CallSuper, a.k(Value::string("m")), 0)
      .str("C")
      .op(OpCode::Add)
      .op(OpCode::Return);
  a.patch(skip, a.here());
  define(a, "A", std::nullopt, "", fmt::format("m:{}:0", am));
  define(a, "B", "A", "", fmt::format("m:{}:0", bm));
  define(a, "C", "B", "", fmt::format("m:{}:0", cm));
  // The calls go C.m, B.m, A.m, and the letters are added on the way back: "A", then "AB", then
  // "ABC".
  a.op(OpCode::NewCapsule, a.k(Value::string("C"))).method("m", 0);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  EXPECT_EQ(top_display(vm), "ABC");
}

TEST(VmCapsules, OneCallSiteServesSeveralClassesAndRedefinitions) {
  // for each receiver in [A, B, A]: receiver.m() at one CallMethod; then A is
  // redefined with another entry and the same site is used again.
  Asm a;
  size_t skip = a.here();
  a.op(OpCode::Jump, 0);
  size_t am = a.here();
  a.str("A").op(OpCode::Return);
  size_t bm = a.here();
  a.str("B").op(OpCode::Return);
  // The second body for A's method, used only after the class is defined again.
  size_t am2 = a.here();
  a.str("A2").op(OpCode::Return);
  a.patch(skip, a.here());
  define(a, "A", std::nullopt, "", fmt::format("m:{}:0", am));
  define(a, "B", std::nullopt, "", fmt::format("m:{}:0", bm));
  size_t a_name = a.k(Value::string("A")), b_name = a.k(Value::string("B"));
  // A function at `site` calls local 0's m; called with A, B, A.
  size_t call_site_fn = a.k(Value::number(-12345.5));  // placeholder for the entry
  // The order A, B, A means the call site sees a change of class and then a change back. An entry
  // remembered from the previous receiver would show up as a wrong letter.
  for (size_t receiver : {a_name, b_name, a_name}) {
    a.op(OpCode::NewCapsule, receiver).op(OpCode::Constant, call_site_fn).op(OpCode::Call, 1);
  }
  // The redefinition runs between two uses of the same call site, so a method entry remembered for
  // A at that site has to be given up here. The last result must be "A2" and not "A".
  define(a, "A", std::nullopt, "", fmt::format("m:{}:0", am2));
  a.op(OpCode::NewCapsule, a_name).op(OpCode::Constant, call_site_fn).op(OpCode::Call, 1);
  a.op(OpCode::Halt);
  a.chunk.constants.set(call_site_fn, Value::number(static_cast<double>(a.here())));
  // The single CallMethod that all four calls go through, with the receiver as the function's
  // argument in local 0.
  a.op(OpCode::GetLocal, 0).method("m", 0).op(OpCode::Return);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  std::vector<std::string> results;
  // Nothing pops the four return values, so the stack holds them from the bottom up in the order
  // of the calls.
  for (const Value& v : vm.stack) results.push_back(vm.value_to_string(v));
  EXPECT_EQ(results, (std::vector<std::string>{"A", "B", "A", "A2"}));
}

TEST(VmCapsules, CyclicParentsEndTheSearch) {
  Asm a;
  // The parent is given by name and B is not defined yet at this point, which is allowed. The next
  // definition closes the circle, and the search for a missing method has to notice it instead of
  // going round forever.
  define(a, "A", "B", "", "");
  define(a, "B", "A", "", "");
  a.op(OpCode::NewCapsule, a.k(Value::string("A"))).method("m", 0);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "No method 'm' found on 'A' or its ancestors");
}

TEST(VmCapsules, SnapshotInstallsIntoAnotherVm) {
  Asm a;
  define(a, "A", std::nullopt, "x", "m:3:0");
  // Builds the list [1], the only heap object, so the snapshot has something at index 0.
  a.num(1).num(1).op(OpCode::MakeList);
  VM source(std::move(a.chunk));
  EXPECT_EQ(run(source), "");
  ClassSnapshot snapshot = source.snapshot_class_data();
  VM target(Chunk{});
  target.install_class_data(std::move(snapshot.classes), std::move(snapshot.class_fields));
  // The heap is installed with its indexes unchanged, so an object value from the source VM, such
  // as Object(0), refers to the same list in this one.
  target.install_heap(std::move(snapshot.heap));
  EXPECT_EQ(target.resolve_method("A", "m").value(), 3u);
  EXPECT_EQ(target.value_to_string(Value::object(0)), "[1]");
  // The charge for the copied objects comes along with the heap, so the target's collector counts
  // them too.
  EXPECT_EQ(target.allocated, 1u);
}

// ---------------------------------------------------------------------------
// Collector

TEST(VmGc, SmallProgramsNeverCollect) {
  VM vm(Chunk{});
  // The second argument is the number of units charged, whatever the real size of the object. A
  // thousand lists of 1000 units come to 1,000,000 without starting a collection.
  for (int i = 0; i < 1000; ++i) vm.alloc(List{}, 1000);
  EXPECT_EQ(vm.allocated, 1'000'000u);
  // Nothing refers to the first list, so it is still live only because no collection has run.
  EXPECT_TRUE(vm.heap[0].live());
}

TEST(VmGc, UnreachableObjectsAndCyclesAreFreedReachableOnesKept) {
  VM vm(Chunk{});
  size_t cycle_a = vm.alloc(List{}, 1);
  size_t cycle_b = vm.alloc(List{}, 1);
  // Two lists that contain each other and are referred to by nothing else. Counting references
  // would keep them; marking from the roots does not reach them.
  vm.object_as<List>(cycle_a)->items.push_back(Value::object(cycle_b));
  vm.object_as<List>(cycle_b)->items.push_back(Value::object(cycle_a));
  size_t inner = vm.alloc(List{}, 1);
  Dict dict;
  // A reference from a dict that is itself unreachable must not keep the inner list alive.
  dict.entries.set(Str("k"), Value::object(inner));
  size_t dict_index = vm.alloc(std::move(dict), 1);
  (void)dict_index;
  size_t kept_inner = vm.alloc(List{}, 1);
  size_t kept = vm.alloc(List{{Value::object(kept_inner)}}, 1);
  // The slot is a root for the outer list, and through its contents for kept_inner.
  vm.slots.push_back(Value::object(kept));
  size_t closure_upvalue = vm.alloc(List{}, 1);
  size_t closure = vm.alloc(Closure{0, 0, {Value::object(closure_upvalue)}}, 1);
  // The closure is referred to only by this frame, so its survival, and that of its upvalue, shows
  // that the frames are roots as well.
  vm.frames.push_back(CallFrame{std::nullopt, closure, 0, 1});

  // The allocation that crosses the threshold survives, with its contents.
  size_t content = vm.alloc(List{}, 1);
  // Keeps content reachable during the allocation below. The stack is cleared only after the
  // collection has run.
  vm.stack.push_back(Value::object(content));
  size_t trigger = vm.alloc(List{{Value::object(content)}}, GC_MIN_THRESHOLD);
  vm.stack.clear();
  EXPECT_TRUE(vm.heap[trigger].live());
  EXPECT_TRUE(vm.heap[content].live());
  EXPECT_FALSE(vm.heap[cycle_a].live());
  EXPECT_FALSE(vm.heap[cycle_b].live());
  EXPECT_FALSE(vm.heap[inner].live());
  EXPECT_TRUE(vm.heap[kept].live());
  EXPECT_TRUE(vm.heap[kept_inner].live());
  EXPECT_TRUE(vm.heap[closure].live());
  EXPECT_TRUE(vm.heap[closure_upvalue].live());
  // Marks must be cleared when a collection ends; a mark left over would keep an object alive in
  // the next one.
  for (const HeapSlot& slot : vm.heap) EXPECT_FALSE(slot.marked);
  // Surviving units: kept 1 + kept_inner 1 + closure 2 + content 1 + trigger.
  EXPECT_EQ(vm.allocated, GC_MIN_THRESHOLD + 5);
  // The next collection is due when the charge passes twice what survived this one.
  EXPECT_EQ(vm.gc_threshold, 2 * (GC_MIN_THRESHOLD + 5));
}

TEST(VmGc, ThresholdFollowsTheSurvivors) {
  VM small(Chunk{});
  small.slots.push_back(Value::object(small.alloc(List{}, 10)));
  small.alloc(List{}, GC_MIN_THRESHOLD);  // garbage once alloc returns; kept as the new object
  EXPECT_EQ(small.gc_threshold, std::max<size_t>(2 * small.allocated, GC_MIN_THRESHOLD));

  VM big(Chunk{});
  // 600,000 units alone stay under the threshold, so nothing happens until the second allocation.
  big.slots.push_back(Value::object(big.alloc(List{}, 600'000)));
  big.alloc(List{}, 500'000);  // over the threshold: collect, keeping 600,000 + 500,000
  EXPECT_EQ(big.allocated, 1'100'000u);
  // Twice the surviving 1,100,000 units, which here is above the minimum threshold.
  EXPECT_EQ(big.gc_threshold, 2'200'000u);
}

TEST(VmGc, ThresholdAfterKeepingTenUnitsIsTheMinimum) {
  VM vm(Chunk{});
  vm.slots.push_back(Value::object(vm.alloc(List{}, 9)));
  // With the 9 units before it this makes the threshold exactly. Reaching it does not start a
  // collection; only exceeding it does.
  size_t garbage = vm.alloc(List{}, GC_MIN_THRESHOLD - 9);  // exactly at the threshold
  (void)garbage;
  vm.alloc(List{}, 1);  // crosses: keeps the 9 and this 1
  EXPECT_EQ(vm.allocated, 10u);
  // Twice 10 would be 20 units, and a collection every few allocations. The minimum takes over
  // instead.
  EXPECT_EQ(vm.gc_threshold, GC_MIN_THRESHOLD);
}

TEST(VmGc, MarkingAMillionDeepListDoesNotRecurse) {
  VM vm(Chunk{});
  size_t inner = vm.alloc(List{}, 1);
  // Each list holds the one before it, a chain of 1,000,001 lists. Marking by recursion would need
  // a C++ call for each level and could overflow the stack, so the marker needs to keep its
  // pending objects in some other way.
  for (int i = 0; i < 1'000'000; ++i) inner = vm.alloc(List{{Value::object(inner)}}, 1);
  mark_value(vm.heap, Value::object(inner));
  size_t marked = 0;
  for (const HeapSlot& slot : vm.heap) marked += slot.marked;
  EXPECT_EQ(marked, vm.heap.size());
  FreeSlots free_slots;
  // Everything is marked, so nothing is freed. The sweep also has to clear the marks, or the
  // collection below would keep the chain.
  SweepResult swept = sweep(vm.heap, free_slots);
  EXPECT_EQ(swept.freed_slots, 0u);
  // Unreachable now: the next collection frees the whole chain.
  vm.alloc(List{}, GC_MIN_THRESHOLD);
  size_t live = 0;
  for (const HeapSlot& slot : vm.heap) live += slot.live();
  // Only the list whose allocation started the collection is left.
  EXPECT_EQ(live, 1u);
}

// orbit i < n { garbage = [i]; if i % 997 == 0 { push(kept, fn closure) } }
// with `kept` in slot 1: short-lived lists, and closures (whose display is
// their heap index) that survive every collection.
Chunk churn_program(double n) {
  Asm a;
  a.num(0).op(OpCode::SetLocal, 0);
  // Slot 0 is the counter i, slot 1 the list of kept closures and slot 2 the current garbage list.
  a.num(0).op(OpCode::MakeList).op(OpCode::SetLocal, 1);
  size_t head = a.here();
  a.op(OpCode::GetLocal, 0).num(n).op(OpCode::Less);
  size_t exit = a.here();
  a.op(OpCode::JumpIfFalse, 0);
  // Overwriting slot 2 drops the last reference to the list of the previous round, so each round
  // leaves one dead list behind.
  a.op(OpCode::GetLocal, 0).num(1).op(OpCode::MakeList).op(OpCode::SetLocal, 2);
  a.op(OpCode::GetLocal, 0).num(997).op(OpCode::Modulo).num(0).op(OpCode::Equal);
  size_t skip = a.here();
  a.op(OpCode::JumpIfFalse, 0);
  // The closure captures nothing; it matters only as a long-lived object whose index can be seen
  // in its display. ListPush leaves a result, which the Pop removes so the stack does not grow
  // with the loop.
  a.op(OpCode::GetLocal, 1).op(OpCode::MakeClosure, 0, 0, 0).op(OpCode::ListPush).op(OpCode::Pop);
  a.patch(skip, a.here());
  a.op(OpCode::GetLocal, 0).num(1).op(OpCode::Add).op(OpCode::SetLocal, 0).op(OpCode::Jump, head);
  a.patch(exit, a.here());
  // Leaves the kept list on the stack, so its display, with the heap indexes of the closures, is
  // the result of the program.
  a.op(OpCode::GetLocal, 1).op(OpCode::Halt);
  return std::move(a.chunk);
}

TEST(VmGc, ReclaimingYoungObjectsChangesNothingTheRulesDefine) {
  // The same program with and without reclaims between collections: the
  // same units charged, thresholds, slot sizes, free slots and indexes.
  VM plain(churn_program(1'200'000));
  // The largest possible limit turns the reclaims off for this VM, so it has only full collections
  // and serves as the reference.
  plain.reclaim_limit = SIZE_MAX;
  VM reclaiming(churn_program(1'200'000));
  ASSERT_EQ(run(plain), "");
  ASSERT_EQ(run(reclaiming), "");
  EXPECT_EQ(reclaiming.allocated, plain.allocated);
  EXPECT_EQ(reclaiming.gc_threshold, plain.gc_threshold);
  EXPECT_GT(plain.gc_threshold, GC_MIN_THRESHOLD - 1);
  // The order of the free slots decides which index the next allocation gets, so it must agree and
  // not just their number.
  EXPECT_EQ(reclaiming.free_slots.in_order(), plain.free_slots.in_order());
  ASSERT_EQ(reclaiming.heap.size(), plain.heap.size());
  size_t reclaimed = 0;
  for (size_t i = 0; i < plain.heap.size(); ++i) {
    const HeapSlot& a = plain.heap[i];
    const HeapSlot& b = reclaiming.heap[i];
    EXPECT_FALSE(a.reclaimed);
    // A reclaimed slot has lost its contents early but still stands for an object that the other
    // VM holds as live garbage until its next collection.
    EXPECT_EQ(a.live(), b.live() || b.reclaimed) << i;
    // The slot's charge is kept when its contents go, which is what keeps the unit counts and
    // thresholds the same in both VMs.
    EXPECT_EQ(a.size, b.size) << i;
    reclaimed += b.reclaimed;
  }
  // If nothing had been reclaimed, the comparison above would hold without testing anything.
  EXPECT_GT(reclaimed, 0u);
  // The kept closures have the same indexes (the display form of a closure).
  EXPECT_EQ(top_display(reclaiming), top_display(plain));
  EXPECT_NE(top_display(plain).find("Object("), std::string::npos);
}

TEST(VmGc, ListsGrownByPushAreReclaimedThoughTheyChargeOneUnit) {
  // orbit i < 3000 { xs = []; orbit j < 100 { push(xs, j) } }: 3,000 units
  // charged, far below the threshold, but 300,000 elements of garbage.
  Asm a;
  a.num(0).op(OpCode::SetLocal, 0);
  size_t outer = a.here();
  a.op(OpCode::GetLocal, 0).num(3000).op(OpCode::Less);
  size_t outer_exit = a.here();
  a.op(OpCode::JumpIfFalse, 0);
  // A new list each round replaces the one in slot 1, so the list of the previous round, grown to
  // 100 elements, becomes garbage.
  a.num(0).op(OpCode::MakeList).op(OpCode::SetLocal, 1);
  a.num(0).op(OpCode::SetLocal, 2);
  size_t inner = a.here();
  a.op(OpCode::GetLocal, 2).num(100).op(OpCode::Less);
  size_t inner_exit = a.here();
  a.op(OpCode::JumpIfFalse, 0);
  // Pushes j onto the list in place. The list was charged as an empty one when it was made, so
  // this growth does not show in the unit count.
  a.op(OpCode::GetLocal, 1).op(OpCode::GetLocal, 2).op(OpCode::ListPush).op(OpCode::Pop);
  a.op(OpCode::GetLocal, 2).num(1).op(OpCode::Add).op(OpCode::SetLocal, 2);
  a.op(OpCode::Jump, inner);
  a.patch(inner_exit, a.here());
  a.op(OpCode::GetLocal, 0).num(1).op(OpCode::Add).op(OpCode::SetLocal, 0);
  a.op(OpCode::Jump, outer);
  a.patch(outer_exit, a.here());
  VM vm(std::move(a.chunk));
  ASSERT_EQ(run(vm), "");
  EXPECT_EQ(vm.gc_threshold, GC_MIN_THRESHOLD);  // no collection ran
  EXPECT_EQ(vm.allocated, 3000u);                // pushes are not charged
  size_t reclaimed = 0;
  for (const HeapSlot& slot : vm.heap) reclaimed += slot.reclaimed;
  // Charged units cannot have set this off, as no collection ran, so the lists were reclaimed
  // between collections. The last ones may still wait for the next reclaim, hence the lower bound
  // instead of an exact number.
  EXPECT_GT(reclaimed, 2000u);
  // The 3000 lists got the indexes 0 to 2999, as reclaimed slots are not handed out again before a
  // collection. The list still in slot 1 is therefore the last index.
  EXPECT_EQ(vm.value_to_string(vm.slots[1]), vm.value_to_string(Value::object(2999)));
}

TEST(VmGc, ACollectionFreesAndCountsReclaimedSlots) {
  VM vm(Chunk{});
  size_t garbage = vm.alloc(List{{Value::number(1)}}, 7);
  size_t kept = vm.alloc(List{}, 3);
  vm.slots.push_back(Value::object(kept));
  // Called directly, so the effect is seen without first allocating enough to start a reclaim.
  vm.reclaim_young();
  EXPECT_TRUE(vm.heap[garbage].reclaimed);
  EXPECT_FALSE(vm.heap[garbage].live());
  // The contents are gone but the 7 units stay charged, so the total remains 7 + 3 = 10.
  EXPECT_EQ(vm.heap[garbage].size, 7u);
  EXPECT_TRUE(vm.heap[kept].live());
  // The reclaim must leave no marks behind, since the next collection would take them for its own.
  EXPECT_FALSE(vm.heap[kept].marked);
  EXPECT_EQ(vm.allocated, 10u);
  // Copies keep the charge of a reclaimed slot; its index is not reused early.
  VM copy(Chunk{});
  copy.install_heap(deep_copy(vm.heap));
  EXPECT_EQ(copy.allocated, 10u);
  // Installing the copied heap must not list the reclaimed slot as free, or the copy would give
  // out different indexes than the original.
  EXPECT_TRUE(copy.free_slots.empty());
  // The new list goes to a new slot at index 2, although slot 0 holds nothing any more.
  EXPECT_EQ(vm.alloc(List{}, 1), 2u);

  // Crosses the threshold and starts a real collection, which turns the reclaimed slot into a free
  // one and takes its 7 units off the total. The one-unit list made just before is unreachable and
  // goes too.
  size_t trigger = vm.alloc(List{}, GC_MIN_THRESHOLD);
  EXPECT_FALSE(vm.heap[garbage].reclaimed);
  EXPECT_EQ(vm.heap[garbage].size, 0u);
  EXPECT_EQ(vm.allocated, 3u + GC_MIN_THRESHOLD);  // kept and the trigger
  EXPECT_TRUE(vm.heap[trigger].live());
  EXPECT_EQ(vm.alloc(List{}, 1), garbage);  // now free for reuse
}

TEST(VmGc, ProgramLoopKeepsTheHeapBounded) {
  // orbit i < 3,000,000 { [i] } : short-lived one-element lists.
  Asm a;
  a.num(0).op(OpCode::SetLocal, 0);
  size_t head = a.here();
  a.op(OpCode::GetLocal, 0).num(3'000'000).op(OpCode::Less);
  size_t exit = a.here();
  a.op(OpCode::JumpIfFalse, 0);
  // The Pop drops the only reference, so each list is garbage as soon as it is made.
  a.op(OpCode::GetLocal, 0).num(1).op(OpCode::MakeList).op(OpCode::Pop);
  a.num(0).op(OpCode::MakeList).op(OpCode::Pop);  // empty lists count too
  a.op(OpCode::GetLocal, 0).num(1).op(OpCode::Add).op(OpCode::SetLocal, 0).op(OpCode::Jump, head);
  a.patch(exit, a.here());
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "");
  // Six million lists are made in all. Almost nothing survives a collection, so the threshold
  // stays at the minimum, and reuse of the freed slots has to keep the heap within about twice
  // that many.
  EXPECT_LT(vm.heap.size(), 2 * GC_MIN_THRESHOLD + 10);
}

}  // namespace
