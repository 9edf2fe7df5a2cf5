// The interpreter loop: instruction dispatch, calls and returns, jumps,
// arithmetic and comparison, and explore/divert error recovery.
//
// One flat loop runs every language call: a call pushes a CallFrame and
// moves ip, a return pops it. The C++ stack never grows with the depth of
// the program's calls. On GCC and Clang the loop dispatches with computed
// goto (one indirect jump per instruction), which every compiler of our
// targets (GCC, Clang) supports.
//
// Errors. A failing instruction either returns its message from
// run_to_yield, or, when it is catchable (division and modulo by zero,
// system calls, LaunchControl, gfx and audio, jettison) and an explore
// handler is active, cuts the stack and frames back to the handler's marks
// (with the slots of the unwound frames), pushes the error value and
// continues at the handler.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>

#include "line_table.h"
#include "vm.h"

namespace {

// Moves a failed Status's message into `error`; true when it failed.
inline bool failed(Status status, std::string& error) {
  if (status.ok()) [[likely]]
    return false;
  error = std::move(status.take_error().message);
  return true;
}

[[gnu::cold, gnu::noinline]] std::string numbers_expected(const char* op, const Value& a,
                                                          const Value& b) {
  return fmt::format("{}: expected two numbers, got {} and {}", op, debug_value(a), debug_value(b));
}

[[gnu::cold, gnu::noinline]] std::string not_a_function(const Value& callee) {
  return fmt::format("Call: {} is not a function", debug_value(callee));
}

[[gnu::cold, gnu::noinline]] std::string call_depth_exceeded() {
  return fmt::format(
      "Call stack overflow: exceeded maximum depth of {} frames (runaway recursion?)",
      MAX_CALL_DEPTH);
}

// The message of a catchable error that no handler takes: a String is its
// own message, any other jettisoned value is shown in Debug form.
[[gnu::cold, gnu::noinline]] std::string uncaught_message(const Value& thrown) {
  if (thrown.is_string()) return std::string(thrown.as_string());
  return fmt::format("Jettisoned: {}", debug_value(thrown));
}

// Truncated remainder with the sign of x, as C fmod. Integral operands below
// 2^53 (the common case) take an exact integer path; fmod itself is slow.
[[gnu::always_inline]] inline double float_mod(double x, double y) {
  // The commonest case first, with the fewest tests: whole operands that fit
  // a 32-bit division, which is several times faster than a 64-bit one.
  constexpr double kInt32Max = 2147483647.0;
  if (x >= 0 && x <= kInt32Max && y >= 1 && y <= kInt32Max) {
    auto ix = static_cast<uint32_t>(x);
    auto iy = static_cast<uint32_t>(y);
    if (static_cast<double>(ix) == x && static_cast<double>(iy) == y) {
      uint32_t r = ix % iy;
      return r == 0 ? std::copysign(0.0, x) : static_cast<double>(r);
    }
  }
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (x >= -kExact && x <= kExact && y >= -kExact && y <= kExact) {
    auto ix = static_cast<int64_t>(x);
    auto iy = static_cast<int64_t>(y);
    if (static_cast<double>(ix) == x && static_cast<double>(iy) == y && iy != 0) {
      // A 32-bit division is several times faster than a 64-bit one.
      if (ix >= 0 && ix <= INT32_MAX && iy > 0 && iy <= INT32_MAX) {
        auto r = static_cast<uint32_t>(ix) % static_cast<uint32_t>(iy);
        return r == 0 ? std::copysign(0.0, x) : static_cast<double>(r);
      }
      int64_t r = ix % iy;
      return r == 0 ? std::copysign(0.0, x) : static_cast<double>(r);
    }
  }
  return std::fmod(x, y);
}

// Language equality of two Floats (see values_equal), inline for the loop.
inline bool numbers_equal(double x, double y) {
  return x == y || std::fabs(x - y) < 0x1p-52;
}

// The element of a live list at a number index, or null when `container`
// is not a live list or the index is past its end.
inline const Value* list_element(const VM& vm, const Value& container, double number) {
  if (!container.is_object()) return nullptr;
  const List* list = vm.object_as<List>(container.as_object());
  if (!list) return nullptr;
  size_t i = float_to_index(number);
  return i < list->items.size() ? &list->items[i] : nullptr;
}

inline bool same_value(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return numbers_equal(a.as_number(), b.as_number());
  return values_equal(a, b);
}

// Appends a call frame, inlined whole into the interpreter loop: left to
// itself the compiler calls push_back out of line once several call
// instructions use it.
[[gnu::always_inline, gnu::flatten]] inline void push_frame(std::vector<CallFrame>& frames,
                                                            const CallFrame& frame) {
  frames.push_back(frame);
}

// Largest local slot index an instruction may name: far beyond what any
// compiled body uses, and small enough that growing the slots to it cannot
// exhaust memory.
constexpr size_t kMaxLocalSlot = size_t{1} << 24;

}  // namespace

// The slow half of Add: strings, lists and the type error.
static Status add_slow(VM& vm) {
  Value b = std::move(vm.stack.back());
  vm.stack.pop_back();
  Value a = std::move(vm.stack.back());
  vm.stack.pop_back();
  bool mark = a.external() || b.external();
  if (a.is_string() && b.is_string()) {
    vm.push_with_mark(concat_strings(a, b), mark);
    return ok_status();
  }
  if (a.is_number() && b.is_number()) {
    vm.push_with_mark(Value::number(a.as_number() + b.as_number()), mark);
    return ok_status();
  }
  if (a.is_object() && b.is_object()) {
    const List* left = vm.object_as<List>(a.as_object());
    const List* right = vm.object_as<List>(b.as_object());
    if (!left || !right) {
      // The messages of as_list, for the left operand first.
      if (Result<std::vector<Value>> checked = vm.as_list(a.as_object()); !checked.ok())
        return checked.take_error();
      return vm.as_list(b.as_object()).take_error();
    }
    ValueVec items;
    items.reserve(left->items.size() + right->items.size());
    for (const Value& v : left->items) items.push_back(v);
    for (const Value& v : right->items) items.push_back(v);
    for (Value& v : items) v.set_external(false);
    size_t units = items.size();
    size_t index = vm.alloc(List{std::move(items)}, units);
    vm.push_with_mark(Value::object(index), mark);
    return ok_status();
  }
  return fail(fmt::format("Add: expected two numbers, two strings, or two lists, got {} and {}",
                          debug_value(a), debug_value(b)));
}

void VM::prepare_plan() {
  planned_chunk_ = chunk.get();
  entries_ = function_entries(chunk);
  plan_ = dispatch_plan(chunk);
  if (plan_) {
    own_plan_.clear();
  } else {
    own_plan_ = plan_dispatch(*chunk);
    plan_ = own_plan_.data();
  }
}

// Each instruction keeps its own dispatch jump: GCC would merge them, and a
// shared jump predicts the next instruction worse.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-crossjumping")]]
#endif
Result<RunOutcome>
VM::run_loop() {
  if constexpr (kGcStress) gc_threshold = 0;
  if (planned_chunk_ != chunk.get()) prepare_plan();

  const Chunk& program = *chunk;
  const Instr* const code = program.code.data();
  const uint8_t* const plan = plan_;
  const size_t code_size = program.code.size();
  const Value* const constants = program.constants.values().data();
  const size_t constant_count = program.constants.size();

  // Index in slots of the running frame's local 0.
  size_t base = frames.empty() ? 0 : frames.back().base;
  // The instruction pointer lives in a register while the loop runs; the
  // member ip is brought up to date before anything out of line that reads
  // or moves it (calls of methods, Receive, host calls) and on every exit.
  size_t pc = ip;
  const Instr* instr = nullptr;
  std::string error;  // message of a fatal error
  Value thrown;       // the value a catchable error delivers to its handler

  // The operand stack's bottom, top (one past the last value) and end of
  // capacity also live in registers. SYNC writes the size back before
  // anything that reads `stack` (out-of-line operations, the collector) and
  // RELOAD picks up whatever they left.
  Value* sb = stack.data();
  Value* sp = sb + stack.size();
  Value* se = sb + stack.capacity();
#define SYNC() stack.set_size_raw(static_cast<size_t>(sp - sb))
#define RELOAD()                \
  do {                          \
    sb = stack.data();          \
    sp = sb + stack.size();     \
    se = sb + stack.capacity(); \
  } while (0)
  // Makes room for n more values on the stack.
#define ENSURE_ROOM(n)                   \
  do {                                   \
    if (se - sp < (n)) [[unlikely]] {    \
      SYNC();                            \
      stack.reserve(stack.size() + (n)); \
      RELOAD();                          \
    }                                    \
  } while (0)
  // Runs an out-of-line operation that returns a Status; a failure is fatal.
#define OUT_OF_LINE(call)                  \
  do {                                     \
    SYNC();                                \
    bool out_failed = failed(call, error); \
    RELOAD();                              \
    if (out_failed) goto fatal;            \
  } while (0)
  // The same for host operations, whose failures explore handlers may catch.
#define HOST_CALL(call)                                \
  do {                                                 \
    ip = pc;                                           \
    SYNC();                                            \
    bool out_failed = failed(call, error);             \
    RELOAD();                                          \
    if (out_failed) {                                  \
      thrown = Value::string(std::string_view(error)); \
      goto catchable;                                  \
    }                                                  \
  } while (0)

  // Pushes the frame of a call whose argc arguments are on top of the stack
  // (the callee already taken): the arguments' bytes move to the new locals,
  // and the stack's copies are abandoned below sp, which a moved-from value
  // may be. The return address is pc.
#define ENTER_FRAME(argc, closure_index)                                               \
  do {                                                                                 \
    Value* first = sp - (argc);                                                        \
    base = slots.size();                                                               \
    push_frame(frames, CallFrame{std::nullopt, (closure_index), pc, base});            \
    slots.reserve(base + (argc));                                                      \
    Value* locals = slots.data() + base;                                               \
    for (size_t i = 0; i < (argc); ++i) {                                              \
      std::memcpy(static_cast<void*>(locals + i), static_cast<const void*>(first + i), \
                  sizeof(Value));                                                      \
      locals[i].set_external(false);                                                   \
    }                                                                                  \
    slots.set_size_raw(base + (argc));                                                 \
    sp = first;                                                                        \
  } while (0)

  // One label per dispatch code: the opcodes in OpCode order, then the fused
  // operations.
  static const void* const kLabels[] = {
#define ORX_OPCODE_LABEL(name, tag, a, b, c, d) &&op_##name,
      ORX_OPCODES(ORX_OPCODE_LABEL)
#undef ORX_OPCODE_LABEL
#define ORX_FUSED_LABEL(name) &&fused_##name,
          ORX_FUSED_OPS(ORX_FUSED_LABEL)
#undef ORX_FUSED_LABEL
  };
  static_assert(std::size(kLabels) == kDispatchCount);
#define VM_CASE(name) op_##name:
#define FUSED_CASE(name) fused_##name:
  // Fetches the next instruction and jumps to the label of its plan. pc never
  // passes the end of the code: the plan's extra last entry (End) finishes
  // the run, and JUMP_TO finishes at once for any target past the end.
#define VM_NEXT()              \
  do {                         \
    instr = &code[pc];         \
    goto* kLabels[plan[pc++]]; \
  } while (0)
#define JUMP_TO(target)               \
  do {                                \
    pc = (target);                    \
    if (pc >= code_size) [[unlikely]] \
      goto finished;                  \
  } while (0)

  if (pc >= code_size) goto finished;
  VM_NEXT();

  VM_CASE(Constant) {
    if (instr->a >= constant_count) [[unlikely]] {
      error = fmt::format("Bad constant index {}", instr->a);
      goto fatal;
    }
    ENSURE_ROOM(1);
    new (sp) Value(constants[instr->a]);
    sp->set_external(false);
    ++sp;
    VM_NEXT();
  }

  VM_CASE(GetLocal) {
    size_t index = base + instr->a;
    ENSURE_ROOM(1);
    if (index < slots.size()) [[likely]] {
      new (sp) Value(slots[index]);  // keeps the slot's mark
    } else {
      new (sp) Value();
    }
    ++sp;
    VM_NEXT();
  }

  VM_CASE(SetLocal) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    if (instr->a > kMaxLocalSlot) [[unlikely]] {
      error = fmt::format("SetLocal: slot {} out of range", instr->a);
      goto fatal;
    }
    size_t index = base + instr->a;
    if (index >= slots.size()) slots.resize(index + 1);
    --sp;
    slots[index] = std::move(*sp);  // keeps the value's mark; *sp is left empty
    VM_NEXT();
  }

  VM_CASE(SetLocalKeep) {
    if (instr->a > kMaxLocalSlot) [[unlikely]] {
      error = fmt::format("SetLocalKeep: slot {} out of range", instr->a);
      goto fatal;
    }
    size_t index = base + instr->a;
    if (index >= slots.size()) slots.resize(index + 1);
    slots[index] = sp == sb ? Value() : sp[-1];
    VM_NEXT();
  }

  VM_CASE(Pop) {
    if (sp != sb) {
      --sp;
      sp->~Value();
    }
    VM_NEXT();
  }

  VM_CASE(Add) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    Value& a = sp[-2];
    const Value& b = sp[-1];
    if (a.is_number() && b.is_number()) [[likely]] {
      new (&a) Value(Value::number(a.as_number() + b.as_number()));
      --sp;
    } else if (a.is_string() && b.is_string() && pc < code_size &&
               code[pc].op == OpCode::SetLocal && code[pc].a <= kMaxLocalSlot &&
               base + code[pc].a < slots.size() && slots[base + code[pc].a].is_string() &&
               slots[base + code[pc].a].same_string(a)) {
      // s = s + x: the SetLocal that follows replaces the local's copy of the
      // left string with the result, so that copy is dropped first; the left
      // operand may then hold the only reference and grow in place.
      slots[base + code[pc].a] = Value();
      bool mark = a.external() || b.external();
      append_string(a, b.as_string());
      a.set_external(mark);
      --sp;
      sp->~Value();
    } else {
      OUT_OF_LINE(add_slow(*this));
    }
    VM_NEXT();
  }

  // Both operands Floats (a op b), else the opcode's type error. The
  // operands hold no strings, so they are overwritten without destruction.
#define ORX_NUMERIC_BINARY(name, expr)                   \
  VM_CASE(name) {                                        \
    if (sp - sb < 2) [[unlikely]]                        \
      goto underflow;                                    \
    Value& a = sp[-2];                                   \
    const Value& b = sp[-1];                             \
    if (!a.is_number() || !b.is_number()) [[unlikely]] { \
      error = numbers_expected(#name, a, b);             \
      goto fatal;                                        \
    }                                                    \
    double x = a.as_number(), y = b.as_number();         \
    new (&a) Value(expr);                                \
    --sp;                                                \
    VM_NEXT();                                           \
  }

  ORX_NUMERIC_BINARY(Subtract, Value::number(x - y))
  ORX_NUMERIC_BINARY(Multiply, Value::number(x * y))
  ORX_NUMERIC_BINARY(Less, Value::boolean(x < y))
  ORX_NUMERIC_BINARY(LessEqual, Value::boolean(x <= y))
  ORX_NUMERIC_BINARY(Greater, Value::boolean(x > y))
  ORX_NUMERIC_BINARY(GreaterEqual, Value::boolean(x >= y))
#undef ORX_NUMERIC_BINARY

  VM_CASE(Divide) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    Value& a = sp[-2];
    const Value& b = sp[-1];
    if (!a.is_number() || !b.is_number()) [[unlikely]] {
      error = numbers_expected("Divide", a, b);
      goto fatal;
    }
    double y = b.as_number();
    if (y == 0.0) [[unlikely]] {
      sp -= 2;
      thrown = Value::string("Division by zero");
      goto catchable;
    }
    new (&a) Value(Value::number(a.as_number() / y));
    --sp;
    VM_NEXT();
  }

  VM_CASE(Modulo) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    Value& a = sp[-2];
    const Value& b = sp[-1];
    if (!a.is_number() || !b.is_number()) [[unlikely]] {
      error = numbers_expected("Modulo", a, b);
      goto fatal;
    }
    double y = b.as_number();
    if (y == 0.0) [[unlikely]] {
      sp -= 2;
      thrown = Value::string("Modulo by zero");
      goto catchable;
    }
    new (&a) Value(Value::number(float_mod(a.as_number(), y)));
    --sp;
    VM_NEXT();
  }

  VM_CASE(Negate) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    Value& a = sp[-1];
    if (!a.is_number()) [[unlikely]] {
      error = fmt::format("Negate: expected a number, got {}", debug_value(a));
      goto fatal;
    }
    new (&a) Value(Value::number(-a.as_number()));
    VM_NEXT();
  }

  VM_CASE(Not) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    Value& a = sp[-1];
    a = Value::boolean(!is_truthy(a));
    VM_NEXT();
  }

  VM_CASE(Equal) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    bool equal = same_value(sp[-2], sp[-1]);
    --sp;
    sp->~Value();
    sp[-1] = Value::boolean(equal);
    VM_NEXT();
  }

  VM_CASE(NotEqual) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    bool equal = same_value(sp[-2], sp[-1]);
    --sp;
    sp->~Value();
    sp[-1] = Value::boolean(!equal);
    VM_NEXT();
  }

  VM_CASE(Len) {
    if (sp != sb && sp[-1].is_object()) {
      // Fast path: the length of a live list.
      if (const List* list = object_as<List>(sp[-1].as_object())) {
        new (&sp[-1]) Value(Value::number(static_cast<double>(list->items.size())));
        VM_NEXT();
      }
    }
    OUT_OF_LINE(op_len());
    VM_NEXT();
  }

  VM_CASE(ToStr) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    Value& a = sp[-1];
    if (a.is_string()) {
      a.set_external(false);
    } else {
      a = Value::string(std::string_view(value_to_string(a)));
    }
    VM_NEXT();
  }

  VM_CASE(ListPush) {
    if (sp - sb >= 2 && sp[-2].is_object()) {
      // Fast path: appending to a live list.
      size_t index = sp[-2].as_object();
      if (List* list = object_as<List>(index)) {
        --sp;
        list->items.push_back(std::move(*sp));
        list->items.back().set_external(false);
        heap[index].size += 1;
        young_units += 1;  // growth counts toward the next reclaim
        sp[-1].set_external(false);
        VM_NEXT();
      }
    }
    OUT_OF_LINE(op_list_push());
    VM_NEXT();
  }

  VM_CASE(ListPop) {
    OUT_OF_LINE(op_list_pop());
    VM_NEXT();
  }

  VM_CASE(Range) {
    OUT_OF_LINE(op_range(instr->a));
    VM_NEXT();
  }

  VM_CASE(MakeDict) {
    OUT_OF_LINE(op_make_dict(instr->a));
    VM_NEXT();
  }

  VM_CASE(MakeList) {
    OUT_OF_LINE(op_make_list());
    VM_NEXT();
  }

  VM_CASE(GetIndex) {
    if (sp - sb >= 2) [[likely]] {
      // Fast path: a live list read with an in-range number.
      const Value& container = sp[-2];
      const Value& index = sp[-1];
      if (container.is_object() && index.is_number()) {
        if (const List* list = object_as<List>(container.as_object())) {
          size_t i = float_to_index(index.as_number());
          if (i < list->items.size()) {
            --sp;
            sp[-1] = list->items[i];
            sp[-1].set_external(false);
            VM_NEXT();
          }
        }
      }
    }
    OUT_OF_LINE(op_get_index());
    VM_NEXT();
  }

  VM_CASE(SetIndex) {
    OUT_OF_LINE(op_set_index());
    VM_NEXT();
  }

  VM_CASE(MathOp) {
    OUT_OF_LINE(execute_mathop(instr->a));
    VM_NEXT();
  }

  VM_CASE(GfxOp) {
    HOST_CALL(execute_gfxop(instr->a));
    VM_NEXT();
  }

  VM_CASE(AudioOp) {
    HOST_CALL(execute_audioop(instr->a));
    VM_NEXT();
  }

  VM_CASE(LaunchOp) {
    HOST_CALL(execute_launchop(instr->a));
    VM_NEXT();
  }

  VM_CASE(Syscall) {
    HOST_CALL(execute_syscall(instr->kind));
    if (retry_after_yield) [[unlikely]] {
      ip = pc - 1;  // the call put its arguments back; the next run retries it
      return RunOutcome::Yielded;
    }
    VM_NEXT();
  }

  VM_CASE(Jump) {
    JUMP_TO(instr->a);
    // Every loop passes here: a safe point to reclaim short-lived objects.
    if (young_units > reclaim_limit) [[unlikely]] {
      SYNC();
      reclaim_young();
    }
    VM_NEXT();
  }

  VM_CASE(JumpIfFalse) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    --sp;
    bool truthy = sp->is_boolean() ? sp->as_boolean() : is_truthy(*sp);
    sp->~Value();
    if (!truthy) JUMP_TO(instr->a);
    VM_NEXT();
  }

  VM_CASE(Call) {
    size_t argc = instr->a;
    if (frames.size() >= MAX_CALL_DEPTH) [[unlikely]] {
      error = call_depth_exceeded();
      goto fatal;
    }
    size_t n = static_cast<size_t>(sp - sb);
    if (n == 0 || n - 1 < argc) [[unlikely]]
      goto underflow;
    const Value& callee = sp[-1];
    size_t entry;
    OptIndex closure;
    if (callee.is_number()) [[likely]] {
      double address = callee.as_number();
      if (entries_) {
        // A whole number naming a function entry (-0 names entry 0).
        if (!(address >= 0 && address < static_cast<double>(code_size))) [[unlikely]] {
          error = not_a_function(callee);
          goto fatal;
        }
        entry = static_cast<size_t>(address);
        if (!entries_[entry] || static_cast<double>(entry) != address) [[unlikely]] {
          error = not_a_function(callee);
          goto fatal;
        }
      } else {
        entry = float_to_index(address);
      }
    } else if (callee.is_object()) {
      size_t index = callee.as_object();
      const GcObject* object = object_at(index);
      if (!object) {
        error = fmt::format("Call: bad heap index {}", index);
        goto fatal;
      }
      const Closure* fn = std::get_if<Closure>(object);
      if (!fn) {
        error = "Call: heap object is not a callable";
        goto fatal;
      }
      if (fn->param_count != argc) {
        error = fmt::format("Closure expects {} args, got {}", fn->param_count, argc);
        goto fatal;
      }
      entry = fn->ip;
      closure = index;
    } else {
      error = fmt::format("Call: expected address, got {}", debug_value(callee));
      goto fatal;
    }
    if (young_units > reclaim_limit) [[unlikely]] {
      SYNC();
      reclaim_young();  // a safe point too: recursion may allocate without loops
    }
    --sp;  // the callee: a number or an object, nothing to release
    ENTER_FRAME(argc, closure);
    JUMP_TO(entry);
    VM_NEXT();
  }

  VM_CASE(Return) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    sp[-1].set_external(false);
    if (frames.empty()) VM_NEXT();  // outside any call the value stays
    const CallFrame& frame = frames.back();
    size_t frame_base = frame.base;
    size_t return_ip = frame.return_ip;
    frames.pop_back();
    if (size_t count = slots.size(); count > frame_base) {
      // The returning frame's locals go, from the last one down.
      for (Value* local = slots.data() + count; local != slots.data() + frame_base;) {
        --local;
        local->~Value();
      }
      slots.set_size_raw(frame_base);
    }
    base = frames.empty() ? 0 : frames.back().base;
    // Handlers installed inside the returning call ("return" from an explore
    // block) belong to a frame that is gone: drop them, so that a later
    // error is not sent into the divert code of a function that returned.
    while (!handlers.empty() && handlers.back().frames_len > frames.size()) handlers.pop_back();
    JUMP_TO(return_ip);
    VM_NEXT();
  }

  VM_CASE(GetProperty) {
    // Fast path: a capsule field this instruction found before (see
    // op_get_property, which fills the cache).
    if (sp != sb && sp[-1].is_object()) [[likely]] {
      if (Capsule* capsule = object_as<Capsule>(sp[-1].as_object())) {
        CapsuleSiteCache* cached = site_cache(*instr);
        if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) [[likely]] {
          new (&sp[-1]) Value(*field);  // over an Object: nothing to release
          sp[-1].set_external(false);
          VM_NEXT();
        }
      }
    }
    OUT_OF_LINE(op_get_property(*instr));
    VM_NEXT();
  }

  VM_CASE(SetProperty) {
    if (sp - sb >= 2 && sp[-2].is_object()) [[likely]] {
      if (Capsule* capsule = object_as<Capsule>(sp[-2].as_object())) {
        CapsuleSiteCache* cached = site_cache(*instr);
        if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) [[likely]] {
          --sp;
          *field = std::move(*sp);  // leaves *sp empty
          field->set_external(false);
          sp[-1].set_external(false);
          VM_NEXT();
        }
      }
    }
    OUT_OF_LINE(op_set_property(*instr));
    VM_NEXT();
  }

  VM_CASE(MakeClosure) {
    size_t count = instr->c;
    if (static_cast<size_t>(sp - sb) < count) [[unlikely]] {
      while (sp != sb) (--sp)->~Value();
      goto underflow;
    }
    {
      std::vector<Value> upvalues;
      upvalues.reserve(count);
      for (Value* v = sp - count; v != sp; ++v) {
        upvalues.push_back(std::move(*v));
        upvalues.back().set_external(false);
      }
      sp -= count;
      SYNC();  // the collector may run: the captured values are in the new closure
      size_t index = alloc(Closure{instr->a, instr->b, std::move(upvalues)}, 1);
      RELOAD();
      ENSURE_ROOM(1);
      new (sp++) Value(Value::object(index));
    }
    VM_NEXT();
  }

  VM_CASE(GetUpvalue) {
    const Closure* fn = nullptr;
    if (!frames.empty() && frames.back().closure) fn = object_as<Closure>(*frames.back().closure);
    ENSURE_ROOM(1);
    if (fn && instr->a < fn->upvalues.size()) {
      new (sp) Value(fn->upvalues[instr->a]);
      sp->set_external(false);
    } else {
      new (sp) Value();
    }
    ++sp;
    VM_NEXT();
  }

  VM_CASE(SetUpvalue) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    Closure* fn = nullptr;
    if (!frames.empty() && frames.back().closure) fn = object_as<Closure>(*frames.back().closure);
    --sp;
    if (fn && instr->a < fn->upvalues.size()) {
      fn->upvalues[instr->a] = std::move(*sp);
      fn->upvalues[instr->a].set_external(false);
    } else {
      sp->~Value();
    }
    VM_NEXT();
  }

  VM_CASE(NewCapsule) {
    OUT_OF_LINE(op_new_capsule(*instr));
    VM_NEXT();
  }

  VM_CASE(GetSelf) {
    ENSURE_ROOM(1);
    if (base < slots.size()) {
      new (sp) Value(slots[base]);
      sp->set_external(false);
    } else {
      new (sp) Value();
    }
    ++sp;
    VM_NEXT();
  }

  VM_CASE(CallMethod) {
    // Fast path: a capsule of the class this call site resolved before (see
    // op_call_method, which fills the cache and reports every error).
    if (size_t argc = instr->b; static_cast<size_t>(sp - sb) > argc &&
                                sp[-1 - static_cast<ptrdiff_t>(argc)].is_object() &&
                                frames.size() < MAX_CALL_DEPTH) [[likely]] {
      Value* receiver = sp - 1 - argc;
      size_t index = receiver->as_object();
      const Capsule* capsule = object_as<Capsule>(index);
      CapsuleSiteCache* cached = capsule ? site_cache(*instr) : nullptr;
      if (cached && cached->target.defining_class && cached->epoch == class_epoch &&
          cached->key.same_bytes(capsule->class_name)) [[likely]] {
        base = slots.size();
        push_frame(frames, CallFrame{index, std::nullopt, pc, base, cached->target.defining_class});
        // self, then the arguments' bytes (abandoned on the stack below sp,
        // as a call's are).
        slots.reserve(base + argc + 1);
        Value* locals = slots.data() + base;
        new (locals) Value(Value::object(index));
        for (size_t i = 1; i <= argc; ++i) {
          std::memcpy(static_cast<void*>(locals + i), static_cast<const void*>(receiver + i),
                      sizeof(Value));
          locals[i].set_external(false);
        }
        slots.set_size_raw(base + argc + 1);
        sp = receiver;  // an Object: nothing to release
        JUMP_TO(cached->target.entry);
        VM_NEXT();
      }
    }
    ip = pc;
    OUT_OF_LINE(op_call_method(*instr));
    base = frames.empty() ? 0 : frames.back().base;
    JUMP_TO(ip);
    VM_NEXT();
  }

  VM_CASE(CallSuper) {
    ip = pc;
    OUT_OF_LINE(op_call_super(*instr));
    base = frames.empty() ? 0 : frames.back().base;
    JUMP_TO(ip);
    VM_NEXT();
  }

  VM_CASE(MakeRef) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    {
      --sp;
      Value v = std::move(*sp);
      v.set_external(false);
      SYNC();  // the collector may run: the value is in the new reference
      size_t index = alloc(Reference{std::move(v)}, 1);
      RELOAD();
      ENSURE_ROOM(1);
      new (sp++) Value(Value::object(index));
    }
    VM_NEXT();
  }

  VM_CASE(DefineCapsule) {
    OUT_OF_LINE(define_capsule(*instr));
    VM_NEXT();
  }

  VM_CASE(BeginExplore) {
    handlers.push_back(
        ExploreHandler{instr->a, static_cast<size_t>(sp - sb), slots.size(), frames.size()});
    VM_NEXT();
  }

  VM_CASE(EndExplore) {
    if (!handlers.empty()) handlers.pop_back();
    VM_NEXT();
  }

  VM_CASE(Jettison) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    --sp;
    thrown = std::move(*sp);
    goto catchable;
  }

  VM_CASE(JettisonDefault) {
    thrown = Value::string(kJettisonMessage);
    goto catchable;
  }

  VM_CASE(Dup) {
    ENSURE_ROOM(1);
    if (sp == sb) {
      new (sp) Value();
    } else {
      new (sp) Value(sp[-1]);
      sp->set_external(false);
    }
    ++sp;
    VM_NEXT();
  }

  VM_CASE(MatchConst) {
    if (instr->a >= constant_count) [[unlikely]] {
      error = fmt::format("MatchConst: bad const {}", instr->a);
      goto fatal;
    }
    if (sp == sb) [[unlikely]]
      goto underflow;
    Value& v = sp[-1];
    v = Value::boolean(same_value(v, constants[instr->a]));
    VM_NEXT();
  }

  VM_CASE(MatchCapsule) {
    {
      Result<Str> name = string_constant(instr->a);
      if (!name.ok()) {
        error = std::move(name.take_error().message);
        goto fatal;
      }
      if (sp == sb) [[unlikely]]
        goto underflow;
      Value& v = sp[-1];
      bool matches = false;
      if (v.is_object()) {
        if (const Capsule* capsule = object_as<Capsule>(v.as_object()))
          matches = capsule->class_name == name->view();
      }
      v = Value::boolean(matches);
    }
    VM_NEXT();
  }

  VM_CASE(Spawn) {
    ip = pc;
    OUT_OF_LINE(execute_spawn(*instr));
    VM_NEXT();
  }

  VM_CASE(Send) {
    ip = pc;
    OUT_OF_LINE(execute_send());
    VM_NEXT();
  }

  VM_CASE(Receive) {
    ip = pc;
    {
      SYNC();
      Result<RunOutcome> received = execute_receive();
      RELOAD();
      if (!received.ok()) {
        error = std::move(received.take_error().message);
        goto fatal;
      }
      if (*received == RunOutcome::Yielded) {
        ip = pc - 1;  // the next run retries this Receive
        return RunOutcome::Yielded;
      }
    }
    VM_NEXT();
  }

  VM_CASE(Halt) {
    // ip stays past the Halt, as after any instruction: a caller that runs
    // the VM again does not start the code over from an old position.
    SYNC();
    ip = pc;
    return RunOutcome::Finished;
  }

  // --- fused operations (see plan_dispatch) --------------------------------
  // `instr` is the first instruction of the sequence and pc is past it; a
  // fused operation either runs the whole sequence or, when its operands do
  // not suit it, jumps to its first instruction's own case.

  FUSED_CASE(SetLocalPop) {
    // SetLocal a; Constant Vacuum; Pop: the pushed Vacuum is popped again.
    if (sp == sb || instr->a > kMaxLocalSlot) [[unlikely]]
      goto op_SetLocal;
    size_t index = base + instr->a;
    if (index >= slots.size()) slots.resize(index + 1);
    --sp;
    slots[index] = std::move(*sp);
    pc += 2;
    VM_NEXT();
  }

  FUSED_CASE(SkipVacuumPop) {
    pc += 1;
    VM_NEXT();
  }

  FUSED_CASE(GetLocal2) {
    size_t first = base + instr->a;
    size_t second = base + code[pc].a;
    ENSURE_ROOM(2);
    size_t count = slots.size();
    new (sp) Value(first < count ? slots[first] : Value());
    new (sp + 1) Value(second < count ? slots[second] : Value());
    sp += 2;
    pc += 1;
    VM_NEXT();
  }

  FUSED_CASE(LocalLocalIndex) {
    // GetLocal a; GetLocal b; GetIndex with a live list and an index in range.
    size_t container = base + instr->a;
    size_t index = base + code[pc].a;
    if (container < slots.size() && index < slots.size() && slots[index].is_number()) {
      if (const Value* element = list_element(*this, slots[container], slots[index].as_number())) {
        ENSURE_ROOM(1);
        new (sp) Value(*element);
        sp->set_external(false);
        ++sp;
        pc += 2;
        VM_NEXT();
      }
      if (slots[container].is_string()) {
        // A character: for ch in s and s[i] loops.
        {
          std::optional<Value> character =
              string_char_at(slots[container], float_to_index(slots[index].as_number()));
          if (!character) goto op_GetLocal;
          ENSURE_ROOM(1);
          new (sp++) Value(std::move(*character));
          pc += 2;
        }
        VM_NEXT();
      }
    }
    goto op_GetLocal;
  }

  FUSED_CASE(LocalConstIndex) {
    // GetLocal a; Constant k; GetIndex: a live list and a number in range, or
    // a live dict and a string key.
    size_t container = base + instr->a;
    if (container < slots.size() && slots[container].is_object()) {
      const Value& key = constants[code[pc].a];
      const Value* element = nullptr;
      bool found = false;
      if (key.is_number()) {
        element = list_element(*this, slots[container], key.as_number());
        found = element != nullptr;
      } else if (const Dict* dict = object_as<Dict>(slots[container].as_object())) {
        element = dict->entries.find(key.as_string());
        found = true;  // an absent key reads as Vacuum
      }
      if (found) {
        ENSURE_ROOM(1);
        new (sp) Value(element ? *element : Value());
        sp->set_external(false);
        ++sp;
        pc += 2;
        VM_NEXT();
      }
    }
    goto op_GetLocal;
  }

  FUSED_CASE(LocalLenLessBranch) {
    // GetLocal a; GetLocal b; Len; Less; JumpIfFalse t: a number below the
    // length of a live list or of a string.
    size_t left = base + instr->a;
    size_t right = base + code[pc].a;
    if (left < slots.size() && right < slots.size() && slots[left].is_number()) {
      size_t length = 0;
      bool known = false;
      if (slots[right].is_string()) {
        length = slots[right].string_chars();
        known = true;
      } else if (slots[right].is_object()) {
        if (const List* list = object_as<List>(slots[right].as_object())) {
          length = list->items.size();
          known = true;
        }
      }
      if (known) {
        bool taken = slots[left].as_number() < static_cast<double>(length);
        if (taken) {
          pc += 4;
        } else {
          JUMP_TO(code[pc + 3].a);
        }
        VM_NEXT();
      }
    }
    goto op_GetLocal;
  }

  FUSED_CASE(LocalCall) {
    // GetLocal a; Call n: the callee comes from the local.
    size_t index = base + instr->a;
    ENSURE_ROOM(1);
    new (sp) Value(index < slots.size() ? slots[index] : Value());
    ++sp;
    instr = &code[pc++];
    goto op_Call;
  }

  // GetLocal a; Constant k; Add; SetLocal b with a number in local a, then
  // `tail`: the rest of the sequence (pc is at the Add).
#define ORX_LOCAL_CONST_ADD_SET(name, tail)                                                  \
  FUSED_CASE(name) {                                                                         \
    size_t source = base + instr->a;                                                         \
    uint32_t target_slot = code[pc + 2].a;                                                   \
    if (source >= slots.size() || !slots[source].is_number() || target_slot > kMaxLocalSlot) \
      goto op_GetLocal;                                                                      \
    double sum = slots[source].as_number() + constants[code[pc].a].as_number();              \
    size_t target = base + target_slot;                                                      \
    if (target >= slots.size()) slots.resize(target + 1);                                    \
    slots[target] = Value::number(sum);                                                      \
    tail;                                                                                    \
  }
  ORX_LOCAL_CONST_ADD_SET(LocalConstAddSet, pc += 3; VM_NEXT())
  // ... Constant Vacuum; Pop
  ORX_LOCAL_CONST_ADD_SET(LocalConstAddSetPop, pc += 5; VM_NEXT())
  // ... Jump t (straight to the Jump's case, without a dispatch)
  ORX_LOCAL_CONST_ADD_SET(LocalConstAddSetJump, instr = &code[pc + 3]; pc += 4; goto op_Jump)
  ORX_LOCAL_CONST_ADD_SET(LocalConstAddSetPopJump, instr = &code[pc + 5]; pc += 6; goto op_Jump)
#undef ORX_LOCAL_CONST_ADD_SET

  FUSED_CASE(AddSetLocalPop) {
    // Add; SetLocal a; Constant Vacuum; Pop with two numbers.
    if (sp - sb < 2 || !sp[-2].is_number() || !sp[-1].is_number() || code[pc].a > kMaxLocalSlot)
      goto op_Add;
    double sum = sp[-2].as_number() + sp[-1].as_number();
    sp -= 2;  // numbers: nothing to release
    size_t index = base + code[pc].a;
    if (index >= slots.size()) slots.resize(index + 1);
    slots[index] = Value::number(sum);
    pc += 3;
    VM_NEXT();
  }

  // a op b; Return with two numbers: the result goes straight to Return.
#define ORX_ARITH_RETURN(name, op)                                                 \
  FUSED_CASE(name##Return) {                                                       \
    if (sp - sb < 2 || !sp[-2].is_number() || !sp[-1].is_number()) goto op_##name; \
    new (&sp[-2]) Value(Value::number(sp[-2].as_number() op sp[-1].as_number()));  \
    --sp;                                                                          \
    instr = &code[pc++];                                                           \
    goto op_Return;                                                                \
  }
  ORX_ARITH_RETURN(Add, +)
  ORX_ARITH_RETURN(Subtract, -)
  ORX_ARITH_RETURN(Multiply, *)
#undef ORX_ARITH_RETURN

  FUSED_CASE(ConstCall) {
    // Constant k; Call n: the callee is a number constant.
    ENSURE_ROOM(1);
    new (sp++) Value(constants[instr->a]);
    instr = &code[pc++];
    goto op_Call;
  }

  FUSED_CASE(DirectCall) {
    // Constant k; Call n with k a function entry (plan_dispatch checked it):
    // no callee to push, check and pop. Anything unusual (too deep, too few
    // arguments, a reclaim due) runs the two instructions one by one.
    size_t argc = code[pc].a;
    if (frames.size() >= MAX_CALL_DEPTH || static_cast<size_t>(sp - sb) < argc ||
        young_units > reclaim_limit) [[unlikely]]
      goto op_Constant;
    auto entry = static_cast<size_t>(constants[instr->a].as_number());
    ++pc;  // past the Call: the return address
    ENTER_FRAME(argc, std::nullopt);
    pc = entry;
    VM_NEXT();
  }

  FUSED_CASE(LocalReturn) {
    // GetLocal a; Return.
    size_t index = base + instr->a;
    ENSURE_ROOM(1);
    new (sp) Value(index < slots.size() ? slots[index] : Value());
    ++sp;
    instr = &code[pc++];
    goto op_Return;
  }

  FUSED_CASE(SelfProperty) {
    // GetSelf; GetProperty k on a capsule field the GetProperty found before.
    if (base < slots.size() && slots[base].is_object()) {
      if (Capsule* capsule = object_as<Capsule>(slots[base].as_object())) {
        CapsuleSiteCache* cached = site_cache(code[pc]);
        if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) {
          ENSURE_ROOM(1);
          new (sp) Value(*field);
          sp->set_external(false);
          ++sp;
          pc += 1;
          VM_NEXT();
        }
      }
    }
    goto op_GetSelf;
  }

  FUSED_CASE(SetPropertyPop) {
    // SetProperty k; Pop: the capsule left as the result is dropped.
    if (sp - sb >= 2 && sp[-2].is_object()) {
      if (Capsule* capsule = object_as<Capsule>(sp[-2].as_object())) {
        CapsuleSiteCache* cached = site_cache(*instr);
        if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) {
          --sp;
          *field = std::move(*sp);  // leaves *sp empty
          field->set_external(false);
          --sp;  // the capsule: an Object, nothing to release
          pc += 1;
          VM_NEXT();
        }
      }
    }
    goto op_SetProperty;
  }

  // GetSelf; GetSelf; GetProperty k; <operand>; Add; SetProperty k; Pop: a
  // number field of self, found by the GetProperty before, grows by a number.
#define ORX_SELF_FIELD_ADD(name, operand_ok, operand)                       \
  FUSED_CASE(name) {                                                        \
    if (base < slots.size() && slots[base].is_object()) {                   \
      if (Capsule* capsule = object_as<Capsule>(slots[base].as_object())) { \
        CapsuleSiteCache* cached = site_cache(code[pc + 1]);                \
        Value* field = cached ? cached_field(*capsule, *cached) : nullptr;  \
        const Instr& source = code[pc + 2];                                 \
        if (field && field->is_number() && (operand_ok)) {                  \
          *field = Value::number(field->as_number() + (operand));           \
          pc += 6;                                                          \
          VM_NEXT();                                                        \
        }                                                                   \
      }                                                                     \
    }                                                                       \
    goto op_GetSelf;                                                        \
  }
  ORX_SELF_FIELD_ADD(SelfFieldAddLocal,
                     base + source.a < slots.size() && slots[base + source.a].is_number(),
                     slots[base + source.a].as_number())
  ORX_SELF_FIELD_ADD(SelfFieldAddConst, true, constants[source.a].as_number())
#undef ORX_SELF_FIELD_ADD

  FUSED_CASE(ListPushPop) {
    // ListPush; Pop on a live list: the list pushed back is dropped at once.
    if (sp - sb < 2 || !sp[-2].is_object()) goto op_ListPush;
    size_t index = sp[-2].as_object();
    List* list = object_as<List>(index);
    if (!list) goto op_ListPush;
    list->items.push_back(std::move(sp[-1]));
    list->items.back().set_external(false);
    heap[index].size += 1;
    young_units += 1;
    sp -= 2;  // the moved-from value and the list index own nothing
    pc += 1;
    VM_NEXT();
  }

  // GetLocal a; Constant k; op, with a number in the local (the constant is
  // a number, and never zero for Divide and Modulo: plan_dispatch checks).
#define ORX_LOCAL_CONST(name, expr)                                           \
  FUSED_CASE(LocalConst##name) {                                              \
    size_t index = base + instr->a;                                           \
    if (index >= slots.size() || !slots[index].is_number()) goto op_GetLocal; \
    double x = slots[index].as_number();                                      \
    double y = constants[code[pc].a].as_number();                             \
    ENSURE_ROOM(1);                                                           \
    new (sp++) Value(expr);                                                   \
    pc += 2;                                                                  \
    VM_NEXT();                                                                \
  }
  ORX_LOCAL_CONST(Add, Value::number(x + y))
  ORX_LOCAL_CONST(Subtract, Value::number(x - y))
  ORX_LOCAL_CONST(Multiply, Value::number(x * y))
  ORX_LOCAL_CONST(Divide, Value::number(x / y))
  ORX_LOCAL_CONST(Modulo, Value::number(float_mod(x, y)))
  ORX_LOCAL_CONST(Less, Value::boolean(x < y))
  ORX_LOCAL_CONST(LessEqual, Value::boolean(x <= y))
  ORX_LOCAL_CONST(Greater, Value::boolean(x > y))
  ORX_LOCAL_CONST(GreaterEqual, Value::boolean(x >= y))
#undef ORX_LOCAL_CONST

  // GetLocal a; Constant k; compare; JumpIfFalse t.
#define ORX_LOCAL_CONST_BRANCH(name, op)                                      \
  FUSED_CASE(LocalConst##name##Branch) {                                      \
    size_t index = base + instr->a;                                           \
    if (index >= slots.size() || !slots[index].is_number()) goto op_GetLocal; \
    double x = slots[index].as_number();                                      \
    double y = constants[code[pc].a].as_number();                             \
    if (x op y) {                                                             \
      pc += 3;                                                                \
    } else {                                                                  \
      JUMP_TO(code[pc + 2].a);                                                \
    }                                                                         \
    VM_NEXT();                                                                \
  }
  ORX_LOCAL_CONST_BRANCH(Less, <)
  ORX_LOCAL_CONST_BRANCH(LessEqual, <=)
  ORX_LOCAL_CONST_BRANCH(Greater, >)
  ORX_LOCAL_CONST_BRANCH(GreaterEqual, >=)
#undef ORX_LOCAL_CONST_BRANCH

  // Constant k; op, with a number on top of the stack.
#define ORX_CONST(name, expr)                              \
  FUSED_CASE(Const##name) {                                \
    if (sp == sb || !sp[-1].is_number()) goto op_Constant; \
    double x = sp[-1].as_number();                         \
    double y = constants[instr->a].as_number();            \
    new (&sp[-1]) Value(expr);                             \
    pc += 1;                                               \
    VM_NEXT();                                             \
  }
  ORX_CONST(Add, Value::number(x + y))
  ORX_CONST(Subtract, Value::number(x - y))
  ORX_CONST(Multiply, Value::number(x * y))
  ORX_CONST(Divide, Value::number(x / y))
  ORX_CONST(Modulo, Value::number(float_mod(x, y)))
  ORX_CONST(Equal, Value::boolean(numbers_equal(x, y)))
  ORX_CONST(NotEqual, Value::boolean(!numbers_equal(x, y)))
#undef ORX_CONST

  // compare; JumpIfFalse t, with two numbers on the stack.
#define ORX_BRANCH(name, op)                                                       \
  FUSED_CASE(name##Branch) {                                                       \
    if (sp - sb < 2 || !sp[-2].is_number() || !sp[-1].is_number()) goto op_##name; \
    bool taken = sp[-2].as_number() op sp[-1].as_number();                         \
    sp -= 2;                                                                       \
    if (taken) {                                                                   \
      pc += 1;                                                                     \
    } else {                                                                       \
      JUMP_TO(code[pc].a);                                                         \
    }                                                                              \
    VM_NEXT();                                                                     \
  }
  ORX_BRANCH(Less, <)
  ORX_BRANCH(LessEqual, <=)
  ORX_BRANCH(Greater, >)
  ORX_BRANCH(GreaterEqual, >=)
#undef ORX_BRANCH

  FUSED_CASE(End) {
    --pc;  // ran off the end: pc is the number of instructions
  }
finished:
  SYNC();
  ip = pc;
  return RunOutcome::Finished;

underflow:
  error = "Stack underflow";
fatal:
  SYNC();
  ip = pc;
  return fail(std::move(error));

catchable:
  SYNC();
  if (handlers.empty()) {
    ip = pc;
    return fail(uncaught_message(thrown));
  }
  {
    ExploreHandler handler = handlers.back();
    handlers.pop_back();
    if (stack.size() > handler.stack_len) stack.resize(handler.stack_len);
    // The slots of the frames being unwound go. The locals of the frame that
    // installed the handler stay, also those first assigned inside the
    // explore block: a variable set before the error keeps its value in the
    // divert block and after it (cutting back to slots_len would turn it
    // into Vacuum, but only when its slot happened to be new).
    if (frames.size() > handler.frames_len) {
      size_t unwound_base = std::max(frames[handler.frames_len].base, handler.slots_len);
      if (slots.size() > unwound_base) slots.resize(unwound_base);
      frames.resize(handler.frames_len);
    }
    thrown.set_external(false);
    stack.push_back(std::move(thrown));
    thrown = Value();
    base = frames.empty() ? 0 : frames.back().base;
    RELOAD();
    JUMP_TO(handler.handler_ip);
  }
  VM_NEXT();
#undef VM_CASE
#undef FUSED_CASE
#undef VM_NEXT
#undef JUMP_TO
#undef SYNC
#undef RELOAD
#undef ENSURE_ROOM
#undef OUT_OF_LINE
#undef HOST_CALL
#undef ENTER_FRAME
}

Result<RunOutcome> VM::run_to_yield() {
  try {
    return run_loop();
  } catch (const std::bad_alloc&) {
    // The loop's registers are gone, so the stack's recorded size may count
    // values already destroyed: its contents are abandoned, not destroyed.
    // The VM ends here; its heap is released when it is dropped.
    stack.set_size_raw(0);
    return fail(std::string(kOutOfMemory));
  }
}

Result<Value> VM::run_sync() {
  for (;;) {
    Result<RunOutcome> outcome = run_to_yield();
    if (!outcome.ok()) return outcome.take_error();
    if (*outcome == RunOutcome::Finished) {
      if (stack.empty()) return Value();
      Value top = stack.back();
      top.set_external(false);
      return top;
    }
    retry_after_yield = false;
    std::this_thread::yield();
  }
}

void VM::prepare_for_spawn(size_t entry, std::vector<Value> args) {
  ip = entry;
  slots.clear();
  frames.push_back(CallFrame{std::nullopt, std::nullopt, chunk->code.size(), 0});
  for (Value& v : args) {
    v.set_external(false);
    slots.push_back(std::move(v));
  }
}

Result<std::vector<Value>> VM::pop_args(size_t n) {
  if (stack.size() < n) {
    stack.clear();
    return stack_underflow();
  }
  std::vector<Value> args;
  args.reserve(n);
  size_t first = stack.size() - n;
  for (size_t i = first; i < stack.size(); ++i) {
    args.push_back(std::move(stack[i]));
    args.back().set_external(false);
  }
  stack.resize(first);
  return args;
}
