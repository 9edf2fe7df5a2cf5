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
// handler is active, cuts the stack, slots and frames back to the handler's
// marks, pushes the error value and continues at the handler.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <thread>

#include "vm.h"

namespace {

// Moves a failed Status's message into `error`; true when it failed.
inline bool failed(Status status, std::string& error) {
  // On success `error` keeps its old text, so it means something only after this returned true.
  if (status.ok()) [[likely]]
    return false;
  error = std::move(status.take_error().message);
  return true;
}

// Marked cold and kept out of line so that building the text stays out of the hot path of the
// interpreter loop; it is called only once an operand check has failed.
[[gnu::cold, gnu::noinline]] std::string numbers_expected(const char* op, const Value& a,
                                                          const Value& b) {
  return fmt::format("{}: expected two numbers, got {} and {}", op, debug_value(a), debug_value(b));
}

[[gnu::cold, gnu::noinline]] std::string call_depth_exceeded() {
  return fmt::format(
      "Call stack overflow: exceeded maximum depth of {} frames (runaway recursion?)",
      MAX_CALL_DEPTH);
}

// The message of a catchable error that no handler takes: a String is its
// own message, any other jettisoned value is shown in Debug form.
[[gnu::cold, gnu::noinline]] std::string uncaught_message(const Value& thrown) {
  // A jettisoned string comes out unchanged. run_main_program depends on this when it compares a
  // message with "Program jettisoned.".
  if (thrown.is_string()) return std::string(thrown.as_string());
  return fmt::format("Jettisoned: {}", debug_value(thrown));
}

// Truncated remainder with the sign of x, as C fmod. Integral operands below
// 2^53 (the common case) take an exact integer path; fmod itself is slow.
inline double float_mod(double x, double y) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // The range test comes first because casting a double outside the int64_t range is undefined.
  // NaN and the infinities fail it and go on to fmod.
  if (x >= -kExact && x <= kExact && y >= -kExact && y <= kExact) {
    auto ix = static_cast<int64_t>(x);
    auto iy = static_cast<int64_t>(y);
    // The round trip through int64_t shows that both operands are whole. For 7.5 the cast gives 7,
    // which differs from 7.5, so fmod takes over. A zero divisor must also stay out, because
    // integer % by zero is undefined.
    if (static_cast<double>(ix) == x && static_cast<double>(iy) == y && iy != 0) {
      int64_t r = ix % iy;
      // An integer zero has no sign, so the sign of x is put back: -6 mod 3 gives -0.0 as fmod
      // would, while -7 mod 3 gives -1.
      return r == 0 ? std::copysign(0.0, x) : static_cast<double>(r);
    }
  }
  return std::fmod(x, y);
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
  // The result is marked external when either operand was. The marks are read before the result is
  // built, since neither operand stays on the stack.
  bool mark = a.external() || b.external();
  if (a.is_string() && b.is_string()) {
    std::string_view x = a.as_string(), y = b.as_string();
    std::string joined;
    joined.reserve(x.size() + y.size());
    joined.append(x).append(y);
    vm.push_with_mark(Value::string(std::string_view(joined)), mark);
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
    // The sum is a new list, so neither operand changes. Both are copied in full before alloc is
    // called, so `left` and `right` are not used after the heap may have changed.
    ValueVec items;
    items.reserve(left->items.size() + right->items.size());
    for (const Value& v : left->items) items.push_back(v);
    for (const Value& v : right->items) items.push_back(v);
    for (Value& v : items) v.set_external(false);
    // The count is taken before `items` is moved into the List. One element counts as one unit,
    // the same rule the ListPush fast path keeps when it adds 1 to the object's size.
    size_t units = items.size();
    size_t index = vm.alloc(List{std::move(items)}, units);
    vm.push_with_mark(Value::object(index), mark);
    return ok_status();
  }
  return fail(fmt::format("Add: expected two numbers, two strings, or two lists, got {} and {}",
                          debug_value(a), debug_value(b)));
}

// Runs from the member ip until the program finishes, a Receive has to wait, or an error escapes.
// Everything that must survive a yield (stack, slots, frames, handlers, ip) is held in members,
// and the locals below are rebuilt on entry, so calling again after Yielded resumes the same
// program.
Result<RunOutcome> VM::run_to_yield() {
  if constexpr (kGcStress) gc_threshold = 0;

  // The loop keeps raw pointers into the chunk, so its code and constants must not be replaced or
  // grow while this call runs.
  const Chunk& program = *chunk;
  const Instr* const code = program.code.data();
  const size_t code_size = program.code.size();
  const Value* const constants = program.constants.values().data();
  const size_t constant_count = program.constants.size();

  // Index in slots of the running frame's local 0.
  size_t base = frames.empty() ? 0 : frames.back().base;
  // The instruction pointer lives in a register while the loop runs; the
  // member ip is brought up to date before anything out of line that reads
  // or moves it (calls of methods, Receive, host calls) and on every exit.
  size_t pc = ip;
  // Declared before the first dispatch because the labels share them: a computed goto must not
  // jump into the scope of a variable that has a constructor or destructor.
  const Instr* instr = nullptr;
  std::string error;  // message of a fatal error
  Value thrown;       // the value a catchable error delivers to its handler

  // One label per opcode, in OpCode order.
  static const void* const kLabels[] = {
#define ORX_OPCODE_LABEL(name, tag, a, b, c, d) &&op_##name,
      ORX_OPCODES(ORX_OPCODE_LABEL)
#undef ORX_OPCODE_LABEL
  };
  // The opcode byte indexes kLabels directly, so a table shorter than the opcode set would send a
  // jump to a wild address.
  static_assert(std::size(kLabels) == kOpCodeCount);
#define VM_CASE(name) op_##name:
  // Fetches the next instruction and jumps to its label; running past the
  // last instruction finishes like Halt.
#define VM_NEXT()                                   \
  do {                                              \
    if (pc >= code_size) [[unlikely]]               \
      goto finished;                                \
    instr = &code[pc++];                            \
    goto* kLabels[static_cast<uint8_t>(instr->op)]; \
  } while (0)

  VM_NEXT();

  VM_CASE(Constant) {
    if (instr->a >= constant_count) [[unlikely]] {
      error = fmt::format("Bad constant index {}", instr->a);
      goto fatal;
    }
    stack.push_back(constants[instr->a]);
    // The mark is cleared on the copy only; the constant in the chunk stays as it is.
    stack.back().set_external(false);
    VM_NEXT();
  }

  VM_CASE(GetLocal) {
    size_t index = base + instr->a;
    // A local that was never stored may lie past the end of slots. It reads as a default Value,
    // and slots does not grow for a read.
    if (index < slots.size()) [[likely]] {
      stack.push_back(slots[index]);  // keeps the slot's mark
    } else {
      stack.emplace_back();
    }
    VM_NEXT();
  }

  VM_CASE(SetLocal) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    // The limit applies to the operand before it is added to base, so a bad instruction cannot
    // make the resize below ask for a huge array.
    if (instr->a > kMaxLocalSlot) [[unlikely]] {
      error = fmt::format("SetLocal: slot {} out of range", instr->a);
      goto fatal;
    }
    size_t index = base + instr->a;
    // Slots grow on the first store. Storing local 4 with base 10 and 12 slots grows them to 15,
    // and the skipped locals hold default Values.
    if (index >= slots.size()) slots.resize(index + 1);
    slots[index] = std::move(stack.back());  // keeps the value's mark
    stack.pop_back();
    VM_NEXT();
  }

  VM_CASE(SetLocalKeep) {
    if (instr->a > kMaxLocalSlot) [[unlikely]] {
      error = fmt::format("SetLocalKeep: slot {} out of range", instr->a);
      goto fatal;
    }
    size_t index = base + instr->a;
    if (index >= slots.size()) slots.resize(index + 1);
    // The value stays on the stack for the code that follows. With an empty stack the slot
    // receives a default Value where SetLocal would fail.
    slots[index] = stack.empty() ? Value() : stack.back();
    VM_NEXT();
  }

  VM_CASE(Pop) {
    if (!stack.empty()) stack.pop_back();
    VM_NEXT();
  }

  VM_CASE(Add) {
    size_t n = stack.size();
    if (n < 2) [[unlikely]]
      goto underflow;
    // `a` refers to the lower operand's stack place, so the result overwrites it and one pop
    // completes the instruction. add_slow pops both operands and pushes its result, which leaves
    // the same stack depth.
    Value& a = stack[n - 2];
    const Value& b = stack[n - 1];
    if (a.is_number() && b.is_number()) [[likely]] {
      a = Value::number(a.as_number() + b.as_number());
      stack.pop_back();
    } else if (failed(add_slow(*this), error)) {
      goto fatal;
    }
    VM_NEXT();
  }

// Body shared by the numeric operators that cannot fail on two numbers. `expr` is written in terms
// of x (the lower, left operand) and y (the top), which are copied out before the result
// overwrites `a`. The opcode's own name opens the error text, as in "Less: expected two numbers".
// Comparisons follow IEEE rules, so each of the four yields false when an operand is NaN.
#define ORX_NUMERIC_BINARY(name, expr)                   \
  VM_CASE(name) {                                        \
    size_t n = stack.size();                             \
    if (n < 2) [[unlikely]]                              \
      goto underflow;                                    \
    Value& a = stack[n - 2];                             \
    const Value& b = stack[n - 1];                       \
    if (!a.is_number() || !b.is_number()) [[unlikely]] { \
      error = numbers_expected(#name, a, b);             \
      goto fatal;                                        \
    }                                                    \
    double x = a.as_number(), y = b.as_number();         \
    a = expr;                                            \
    stack.pop_back();                                    \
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
    size_t n = stack.size();
    if (n < 2) [[unlikely]]
      goto underflow;
    Value& a = stack[n - 2];
    const Value& b = stack[n - 1];
    // The type check comes before the zero check, so a wrong operand type ends the run even inside
    // an explore block, while a zero divisor can be diverted.
    if (!a.is_number() || !b.is_number()) [[unlikely]] {
      error = numbers_expected("Divide", a, b);
      goto fatal;
    }
    double y = b.as_number();
    // -0.0 equals 0.0 and is caught here too. Both operands are dropped first, so neither is left
    // below the error value when the handler's stack mark is no lower than n - 2.
    if (y == 0.0) [[unlikely]] {
      stack.resize(n - 2);
      thrown = Value::string("Division by zero");
      goto catchable;
    }
    a = Value::number(a.as_number() / y);
    stack.pop_back();
    VM_NEXT();
  }

  VM_CASE(Modulo) {
    size_t n = stack.size();
    if (n < 2) [[unlikely]]
      goto underflow;
    Value& a = stack[n - 2];
    const Value& b = stack[n - 1];
    if (!a.is_number() || !b.is_number()) [[unlikely]] {
      error = numbers_expected("Modulo", a, b);
      goto fatal;
    }
    double y = b.as_number();
    if (y == 0.0) [[unlikely]] {
      stack.resize(n - 2);
      thrown = Value::string("Modulo by zero");
      goto catchable;
    }
    // float_mod never sees a zero divisor from here, because that case has already left through
    // `catchable`.
    a = Value::number(float_mod(a.as_number(), y));
    stack.pop_back();
    VM_NEXT();
  }

  VM_CASE(Negate) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    Value& a = stack.back();
    if (!a.is_number()) [[unlikely]] {
      error = fmt::format("Negate: expected a number, got {}", debug_value(a));
      goto fatal;
    }
    a = Value::number(-a.as_number());
    VM_NEXT();
  }

  VM_CASE(Not) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    Value& a = stack.back();
    a = Value::boolean(!is_truthy(a));
    VM_NEXT();
  }

  VM_CASE(Equal) {
    size_t n = stack.size();
    if (n < 2) [[unlikely]]
      goto underflow;
    // The comparison runs while both operands are still on the stack; after the pop the result
    // replaces the left one.
    bool equal = values_equal(stack[n - 2], stack[n - 1]);
    stack.pop_back();
    stack.back() = Value::boolean(equal);
    VM_NEXT();
  }

  VM_CASE(NotEqual) {
    size_t n = stack.size();
    if (n < 2) [[unlikely]]
      goto underflow;
    bool equal = values_equal(stack[n - 2], stack[n - 1]);
    stack.pop_back();
    stack.back() = Value::boolean(!equal);
    VM_NEXT();
  }

  VM_CASE(Len) {
    // A string, any other object or an empty stack goes to op_len, which decides the result or the
    // error.
    if (!stack.empty() && stack.back().is_object()) {
      // Fast path: the length of a live list.
      if (const List* list = object_as<List>(stack.back().as_object())) {
        stack.back() = Value::number(static_cast<double>(list->items.size()));
        VM_NEXT();
      }
    }
    if (failed(op_len(), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(ToStr) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    Value& a = stack.back();
    // A string is already its own display form, so only its mark changes and no new string is
    // built.
    if (a.is_string()) {
      a.set_external(false);
    } else {
      a = Value::string(std::string_view(value_to_string(a)));
    }
    VM_NEXT();
  }

  VM_CASE(ListPush) {
    size_t n = stack.size();
    if (n >= 2 && stack[n - 2].is_object()) {
      // Fast path: appending to a live list.
      size_t index = stack[n - 2].as_object();
      if (List* list = object_as<List>(index)) {
        list->items.push_back(std::move(stack[n - 1]));
        list->items.back().set_external(false);
        heap[index].size += 1;
        stack.pop_back();
        // The list itself stays on the stack as the result of the instruction.
        stack.back().set_external(false);
        VM_NEXT();
      }
    }
    if (failed(op_list_push(), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(ListPop) {
    if (failed(op_list_pop(), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(Range) {
    if (failed(op_range(instr->a), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(MakeDict) {
    if (failed(op_make_dict(instr->a), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(MakeList) {
    if (failed(op_make_list(), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(GetIndex) {
    size_t n = stack.size();
    if (n >= 2) [[likely]] {
      // Fast path: a live list read with an in-range number.
      const Value& container = stack[n - 2];
      const Value& index = stack[n - 1];
      if (container.is_object() && index.is_number()) {
        if (const List* list = object_as<List>(container.as_object())) {
          // An index outside the list leaves the fast path without an error here; op_get_index
          // then handles it, along with containers that are not lists.
          size_t i = float_to_index(index.as_number());
          if (i < list->items.size()) {
            // The element is copied out before the container's stack place is overwritten, and the
            // copy loses its mark while the list's own element keeps its state.
            Value element = list->items[i];
            element.set_external(false);
            stack.pop_back();
            stack.back() = std::move(element);
            VM_NEXT();
          }
        }
      }
    }
    if (failed(op_get_index(), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(SetIndex) {
    if (failed(op_set_index(), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(MathOp) {
    if (failed(execute_mathop(instr->a), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(GfxOp) {
    // The host operations get the current ip because they run out of line. Their message becomes a
    // string value, so a handler receives it as data; with no handler, uncaught_message returns
    // the same text.
    ip = pc;
    if (failed(execute_gfxop(instr->a), error)) {
      thrown = Value::string(std::string_view(error));
      goto catchable;
    }
    VM_NEXT();
  }

  VM_CASE(AudioOp) {
    ip = pc;
    if (failed(execute_audioop(instr->a), error)) {
      thrown = Value::string(std::string_view(error));
      goto catchable;
    }
    VM_NEXT();
  }

  VM_CASE(LaunchOp) {
    ip = pc;
    if (failed(execute_launchop(instr->a), error)) {
      thrown = Value::string(std::string_view(error));
      goto catchable;
    }
    VM_NEXT();
  }

  VM_CASE(Syscall) {
    ip = pc;
    // The same route as the host operations above: a failed system call can be diverted, unlike a
    // failure in Spawn, Send or Receive, which ends the run.
    if (failed(execute_syscall(instr->kind), error)) {
      thrown = Value::string(std::string_view(error));
      goto catchable;
    }
    VM_NEXT();
  }

  VM_CASE(Jump) {
    // The target is an absolute index into the code. One at or past the end finishes the program
    // at the next dispatch.
    pc = instr->a;
    // Every loop passes here: a safe point to reclaim short-lived objects.
    if (young_units > reclaim_limit) [[unlikely]]
      reclaim_young();
    VM_NEXT();
  }

  VM_CASE(JumpIfFalse) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    const Value& v = stack.back();
    // Booleans are tested directly to spare the common case a call to is_truthy. The result is
    // stored before the pop because `v` refers to the popped place.
    bool truthy = v.is_boolean() ? v.as_boolean() : is_truthy(v);
    stack.pop_back();
    if (!truthy) pc = instr->a;
    VM_NEXT();
  }

  // Expects the arguments on the stack in order with the callee on top. All checks are made before
  // the first change, so a failed call leaves stack, slots and frames as they were.
  VM_CASE(Call) {
    size_t argc = instr->a;
    size_t n = stack.size();
    if (frames.size() >= MAX_CALL_DEPTH) [[unlikely]] {
      error = call_depth_exceeded();
      goto fatal;
    }
    // n is tested for zero first because n - 1 would wrap around. With 3 values and argc 3 the
    // callee leaves only 2 arguments, so the call fails.
    if (n == 0 || n - 1 < argc) [[unlikely]]
      goto underflow;
    const Value& callee = stack[n - 1];
    size_t entry;
    std::optional<size_t> closure;
    // A plain number is a code address without captured values. A closure also brings its heap
    // index, which the frame keeps so that GetUpvalue and SetUpvalue can find it.
    if (callee.is_number()) [[likely]] {
      entry = float_to_index(callee.as_number());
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
    // This runs before the pop and the moves below, while the callee and its arguments are still
    // on the stack.
    if (young_units > reclaim_limit) [[unlikely]]
      reclaim_young();  // a safe point too: recursion may allocate without loops
    stack.pop_back();
    // With 5 values on the stack and argc 2, the callee is at index 4 and the arguments at 2 and
    // 3, so first is 2. If slots holds 10 values, base becomes 10, the arguments become locals 0
    // and 1 in slots 10 and 11, and the stack is cut to 2.
    size_t first = n - 1 - argc;
    base = slots.size();
    // pc already points past the Call, so it serves as the return address without adjustment.
    frames.push_back(CallFrame{std::nullopt, closure, pc, base});
    for (size_t i = first; i < n - 1; ++i) {
      slots.push_back(std::move(stack[i]));
      slots.back().set_external(false);
    }
    stack.truncate(first);
    pc = entry;
    VM_NEXT();
  }

  VM_CASE(Return) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    // The return value is not moved: it stays on top of the stack, where the caller expects it.
    stack.back().set_external(false);
    if (frames.empty()) VM_NEXT();  // outside any call the value stays
    const CallFrame& frame = frames.back();
    // Dropping everything from the frame's base frees its arguments and locals together. `frame`
    // refers into frames, so its fields must be read before the pop.
    slots.truncate(frame.base);
    pc = frame.return_ip;
    frames.pop_back();
    base = frames.empty() ? 0 : frames.back().base;
    // Handlers installed inside the returning call ("return" from an explore
    // block) belong to a frame that is gone: drop them, so that a later
    // error is not sent into the divert code of a function that returned.
    while (!handlers.empty() && handlers.back().frames_len > frames.size()) handlers.pop_back();
    VM_NEXT();
  }

  VM_CASE(GetProperty) {
    if (failed(op_get_property(*instr), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(SetProperty) {
    if (failed(op_set_property(*instr), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(MakeClosure) {
    size_t count = instr->c;
    size_t n = stack.size();
    if (n < count) [[unlikely]] {
      stack.clear();
      goto underflow;
    }
    std::vector<Value> upvalues;
    upvalues.reserve(count);
    // Captured values keep the order in which they were pushed, so upvalue 0 is the deepest of the
    // `count` values.
    for (size_t i = n - count; i < n; ++i) {
      upvalues.push_back(std::move(stack[i]));
      upvalues.back().set_external(false);
    }
    stack.resize(n - count);
    size_t index = alloc(Closure{instr->a, instr->b, std::move(upvalues)}, 1);
    push(Value::object(index));
    VM_NEXT();
  }

  VM_CASE(GetUpvalue) {
    const Closure* fn = nullptr;
    // The closure is looked up through the heap index on each access, so no pointer to it is held
    // across instructions that may allocate.
    if (!frames.empty() && frames.back().closure) fn = object_as<Closure>(*frames.back().closure);
    if (fn && instr->a < fn->upvalues.size()) {
      push(fn->upvalues[instr->a]);
    } else {
      stack.emplace_back();
    }
    VM_NEXT();
  }

  VM_CASE(SetUpvalue) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    Closure* fn = nullptr;
    if (!frames.empty() && frames.back().closure) fn = object_as<Closure>(*frames.back().closure);
    // Without a closure, or with an index it does not have, the value is dropped. The pop below
    // runs either way, so the stack depth does not depend on the outcome.
    if (fn && instr->a < fn->upvalues.size()) {
      fn->upvalues[instr->a] = std::move(stack.back());
      fn->upvalues[instr->a].set_external(false);
    }
    stack.pop_back();
    VM_NEXT();
  }

  VM_CASE(NewCapsule) {
    if (failed(op_new_capsule(*instr), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(GetSelf) {
    // The receiver is local 0 of the running frame.
    if (base < slots.size()) {
      push(slots[base]);
    } else {
      stack.emplace_back();
    }
    VM_NEXT();
  }

  VM_CASE(CallMethod) {
    ip = pc;
    if (failed(op_call_method(*instr), error)) goto fatal;
    // op_call_method may push a frame and move the member ip. Both cached copies, pc and base,
    // must be read back, or the loop would go on in the caller with the wrong locals.
    pc = ip;
    base = frames.empty() ? 0 : frames.back().base;
    VM_NEXT();
  }

  VM_CASE(CallSuper) {
    ip = pc;
    if (failed(op_call_super(*instr), error)) goto fatal;
    pc = ip;
    base = frames.empty() ? 0 : frames.back().base;
    VM_NEXT();
  }

  VM_CASE(MakeRef) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    Value v = std::move(stack.back());
    stack.pop_back();
    v.set_external(false);
    size_t index = alloc(Reference{std::move(v)}, 1);
    push(Value::object(index));
    VM_NEXT();
  }

  VM_CASE(DefineCapsule) {
    if (failed(define_capsule(*instr), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(BeginExplore) {
    // The marks record the state at entry. An error in a deeper call can then be unwound to this
    // frame, however many frames, slots and stack values have been added.
    handlers.push_back(ExploreHandler{instr->a, stack.size(), slots.size(), frames.size()});
    VM_NEXT();
  }

  VM_CASE(EndExplore) {
    if (!handlers.empty()) handlers.pop_back();
    VM_NEXT();
  }

  VM_CASE(Jettison) {
    if (stack.empty()) [[unlikely]]
      goto underflow;
    thrown = std::move(stack.back());
    // The value leaves the stack before the unwinding, so the handler sees it once even if its
    // stack mark is no lower.
    stack.pop_back();
    goto catchable;
  }

  VM_CASE(JettisonDefault) {
    // Without a handler this text reaches run_main_program unchanged, where it ends the program
    // without an error report. The two strings must stay equal.
    thrown = Value::string("Program jettisoned.");
    goto catchable;
  }

  VM_CASE(Dup) {
    if (stack.empty()) {
      stack.emplace_back();
    } else {
      stack.push_back(stack.back());
      stack.back().set_external(false);
    }
    VM_NEXT();
  }

  VM_CASE(MatchConst) {
    if (instr->a >= constant_count) [[unlikely]] {
      error = fmt::format("MatchConst: bad const {}", instr->a);
      goto fatal;
    }
    if (stack.empty()) [[unlikely]]
      goto underflow;
    Value& v = stack.back();
    // The tested value is replaced by the answer, so code that needs it again has to duplicate it
    // first.
    v = Value::boolean(values_equal(v, constants[instr->a]));
    VM_NEXT();
  }

  VM_CASE(MatchCapsule) {
    Result<Str> name = string_constant(instr->a);
    if (!name.ok()) {
      error = std::move(name.take_error().message);
      goto fatal;
    }
    if (stack.empty()) [[unlikely]]
      goto underflow;
    Value& v = stack.back();
    bool matches = false;
    if (v.is_object()) {
      // Only the capsule's own class name is compared. Any value that is not a capsule simply does
      // not match.
      if (const Capsule* capsule = object_as<Capsule>(v.as_object()))
        matches = capsule->class_name == name->view();
    }
    v = Value::boolean(matches);
    VM_NEXT();
  }

  VM_CASE(Spawn) {
    ip = pc;
    if (failed(execute_spawn(*instr), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(Send) {
    ip = pc;
    if (failed(execute_send(), error)) goto fatal;
    VM_NEXT();
  }

  VM_CASE(Receive) {
    ip = pc;
    Result<RunOutcome> received = execute_receive();
    if (!received.ok()) {
      error = std::move(received.take_error().message);
      goto fatal;
    }
    if (*received == RunOutcome::Yielded) {
      // pc was advanced at dispatch, so one step back names the Receive itself.
      ip = pc - 1;  // the next run retries this Receive
      return RunOutcome::Yielded;
    }
    VM_NEXT();
  }

  VM_CASE(Halt) {
    return RunOutcome::Finished;
  }

finished:
  ip = pc;
  return RunOutcome::Finished;

underflow:
  // Falls through into `fatal`: a short stack is never delivered to a handler.
  error = "Stack underflow";
fatal:
  ip = pc;
  return fail(std::move(error));

catchable:
  if (handlers.empty()) {
    ip = pc;
    return fail(uncaught_message(thrown));
  }
  {
    // The handler is removed before its code runs, so an error raised there goes to the next outer
    // handler and cannot loop back into the same one.
    ExploreHandler handler = handlers.back();
    handlers.pop_back();
    // Each container is only ever cut, because resize would otherwise pad one that has shrunk
    // below its mark. With marks 3, 5 and 1 and sizes 7, 12 and 3, the error value lands at stack
    // index 3 and execution continues in frame 1.
    if (stack.size() > handler.stack_len) stack.resize(handler.stack_len);
    if (slots.size() > handler.slots_len) slots.resize(handler.slots_len);
    if (frames.size() > handler.frames_len) frames.resize(handler.frames_len);
    thrown.set_external(false);
    stack.push_back(std::move(thrown));
    thrown = Value();
    pc = handler.handler_ip;
    base = frames.empty() ? 0 : frames.back().base;
  }
  VM_NEXT();
#undef VM_CASE
#undef VM_NEXT
}

// Runs to the end on the calling thread, and a waiting Receive is retried after each yield without
// a limit. The result is a copy of the top of the stack, or a default Value when the stack is
// empty.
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
    std::this_thread::yield();
  }
}

void VM::prepare_for_spawn(size_t entry, std::vector<Value> args) {
  ip = entry;
  slots.clear();
  // The frame returns to the index just past the code, so a Return from the entry function
  // finishes the run and leaves its value on the stack. Its base is 0, which is why slots is
  // cleared first and the arguments start at local 0.
  frames.push_back(CallFrame{std::nullopt, std::nullopt, chunk->code.size(), 0});
  for (Value& v : args) {
    v.set_external(false);
    slots.push_back(std::move(v));
  }
}

// Returns the top n values in the order they were pushed, with their marks cleared. If there are
// too few, the whole stack is discarded and the underflow error is returned.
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

Status run_main_program(Chunk chunk, const FnTable& /*fn_addresses*/,
                        const FnTable& /*fn_arities*/) {
  std::shared_ptr<const Chunk> program = share_chunk(std::move(chunk));
  ClassSnapshot snapshot;
  {
    // The class prelude runs in a VM of its own, and only its classes, class fields and heap pass
    // to the main VM, which starts with a fresh stack, slots and frames. Both share one chunk.
    VM prelude(program);
    Status registered = prelude.run_class_prelude();
    if (!registered.ok()) return registered;
    snapshot = prelude.snapshot_class_data();
  }
  VM vm(program);
  vm.install_class_data(std::move(snapshot.classes), std::move(snapshot.class_fields));
  vm.install_heap(std::move(snapshot.heap));

  // Without a scheduler nothing can ever deliver a message, so a waiting
  // Receive ends like a deadlocked actor.
  constexpr uint32_t kStallLimit = 200;
  // Counts every yield and is not reset. With a sleep of 1 ms between runs, the 200th yield ends
  // the program after at least 199 ms of waiting.
  uint32_t stall = 0;
  for (;;) {
    Result<RunOutcome> outcome = vm.run_to_yield();
    if (!outcome.ok()) {
      // A default jettison is a quiet way to stop. For other errors stdout is flushed first, so
      // the program's own output appears ahead of the report.
      if (outcome.error() != "Program jettisoned.") {
        std::fflush(stdout);
        std::fputs(fmt::format("[Orrinvex] actor 1 runtime error: {}\n", outcome.error()).c_str(),
                   stderr);
      }
      break;
    }
    if (*outcome == RunOutcome::Finished) break;
    if (++stall >= kStallLimit) {
      std::fflush(stdout);
      std::fputs(fmt::format("[Orrinvex] actor 1 deadlocked: receive blocked with no system "
                             "progress for {} cycles. Terminating.\n",
                             stall)
                     .c_str(),
                 stderr);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fflush(stdout);
  // Runtime errors and the deadlock have been reported on stderr by now and still yield an ok
  // status; only a failed class prelude is returned to the caller.
  return ok_status();
}
