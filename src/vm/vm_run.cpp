// The interpreter loop: instruction dispatch, calls and returns, jumps,
// arithmetic and comparison, and explore/divert error recovery.
//
// One flat loop runs every language call: a call pushes a CallFrame and
// moves ip, a return pops it. The C++ stack never grows with the depth of
// the program's calls. The loop runs the chunk's decoded code (one
// DecodedOp per instruction, see decode_dispatch): each op holds the address
// of the code that runs it, so dispatch is one indirect jump through the op
// (computed goto, which both our compilers, GCC and Clang, support), and its
// operands are resolved ahead of time: constants as pointers or numbers,
// jump targets as ops. Addresses stay instruction indexes wherever the VM
// shows or keeps them (ip, return addresses, handlers, error lines).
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
#include <iterator>
#include <new>
#include <thread>
#include <utility>

#include "host_dispatch.h"
#include "line_table.h"
#include "math_ops.h"
#include "vm.h"

namespace {

// Moves a failed Status's message into `error`; true when it failed.
[[gnu::always_inline]] inline bool failed(Status&& status, std::string& error) {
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

// float_mod(x, y) for y a whole number from 1 to 2^31 - 1, given also as
// `divisor`: a whole x below 2^31 takes one 32-bit division.
[[gnu::always_inline]] inline double mod_by_whole(double x, uint32_t divisor, double y) {
  if (x >= 0 && x <= 2147483647.0) {
    auto ix = static_cast<uint32_t>(x);
    if (static_cast<double>(ix) == x) {
      uint32_t r = ix % divisor;
      return r == 0 ? std::copysign(0.0, x) : static_cast<double>(r);
    }
  }
  return float_mod(x, y);
}

// A count as a Float. Counts of elements and characters stay far below
// 2^63, so the signed conversion (one instruction) is exact.
inline double count_as_number(size_t count) {
  return static_cast<double>(static_cast<int64_t>(count));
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

// A math call of `arity` number operands on top of the stack, computed in
// place; false (nothing done) when the operands are not numbers, the
// function fails or, for random, the stack has no room.
template <MathFunction F, int arity>
[[gnu::always_inline]] inline bool inline_math(Value* sb, Value*& sp, Value* room, uint64_t& rng) {
  if constexpr (arity == 0) {
    if (sp > room) return false;
    new (sp) Value(Value::number(F(0, 0, rng).value));
    ++sp;
    return true;
  } else if constexpr (arity == 1) {
    if (sp - sb < 1 || !sp[-1].is_number()) return false;
    double x = sp[-1].as_number();
    MathResult result = F(x, x, rng);
    if (result.failure) return false;
    sp[-1] = Value::number(result.value);
    return true;
  } else {
    if (sp - sb < 2 || !sp[-2].is_number() || !sp[-1].is_number()) return false;
    MathResult result = F(sp[-2].as_number(), sp[-1].as_number(), rng);
    if (result.failure) return false;
    --sp;  // a number: nothing to destroy
    sp[-1] = Value::number(result.value);
    return true;
  }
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

void VM::prepare_plan(const void* const* labels) {
  planned_chunk_ = chunk.get();
  entries_ = function_entries(chunk);
  // The call-site caches are indexed by address: a new chunk starts afresh.
  site_caches_.clear();
  site_code_ = 0;
  ops_ = shared_decoded(chunk, labels);
  if (ops_) {
    own_ops_.clear();
  } else {
    std::vector<uint8_t> plan = plan_dispatch(*chunk);
    own_ops_ = decode_dispatch(*chunk, plan.data(), labels);
    ops_ = own_ops_.data();
  }
}

// Each instruction keeps its own dispatch jump: GCC would merge them, and a
// shared jump predicts the next instruction worse.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-crossjumping", "no-tree-slp-vectorize", "no-tree-loop-vectorize")]]
#endif
Result<RunOutcome>
VM::run_loop() {
  // One label per dispatch code: the opcodes in OpCode order, then the fused
  // operations. The decoded code holds these addresses (prepare_plan).
  static const void* const kLabels[] = {
#define ORX_OPCODE_LABEL(name, tag, a, b, c, d) &&op_##name,
      ORX_OPCODES(ORX_OPCODE_LABEL)
#undef ORX_OPCODE_LABEL
#define ORX_FUSED_LABEL(name) &&fused_##name,
          ORX_FUSED_OPS(ORX_FUSED_LABEL)
#undef ORX_FUSED_LABEL
  };
  static_assert(std::size(kLabels) == kDispatchCount);

  if constexpr (kGcStress) gc_threshold = 0;
  if (planned_chunk_ != chunk.get()) prepare_plan(kLabels);

  const Chunk& program = *chunk;
  const Instr* const code = program.code.data();
  const size_t code_size = program.code.size();
  // The running instruction. Every handler starts with dp at its own
  // instruction (for a fused operation, the first of its sequence) and
  // leaves through NEXT, which moves dp past what it ran, or by setting dp
  // to a jump's target.
  const DecodedOp* const ops = ops_;
  const DecodedOp* dp = nullptr;

  // The running frame: base is the index in slots of its local 0, L points
  // at that local and nloc counts the locals it has. L and nloc are
  // refreshed whenever the frame changes or slots may have moved.
  size_t base = frames.empty() ? 0 : frames.back().base;
  Value* L = nullptr;
  size_t nloc = 0;
  std::string error;  // message of a fatal error
  Value thrown;       // the value a catchable error delivers to its handler

  // The operand stack's bottom and top (one past the last value) also live
  // in registers, with `room`: while sp is at most room, kPushRoom more
  // values fit without growing the stack (its capacity is never below that).
  // SYNC writes the size back before anything that reads `stack`
  // (out-of-line operations, the collector) and RELOAD picks up whatever
  // they left.
  constexpr size_t kPushRoom = 2;
  Value* sb = nullptr;
  Value* sp = nullptr;
  Value* room = nullptr;
#define REFRESH_LOCALS()        \
  do {                          \
    L = slots.data() + base;    \
    nloc = slots.size() - base; \
  } while (0)
#define SYNC() stack.set_size_raw(static_cast<size_t>(sp - sb))
#define RELOAD()                                                \
  do {                                                          \
    if (stack.capacity() < kPushRoom) stack.reserve(kPushRoom); \
    sb = stack.data();                                          \
    sp = sb + stack.size();                                     \
    room = sb + (stack.capacity() - kPushRoom);                 \
    REFRESH_LOCALS();                                           \
  } while (0)
  // The address of the running instruction, and the instruction itself.
#define PC() static_cast<size_t>(dp - ops)
#define INSTR() code[PC()]
  // Makes room for n (at most kPushRoom) more values on the stack.
#define ENSURE_ROOM(n)                         \
  do {                                         \
    static_assert((n) <= kPushRoom);           \
    if (sp > room) [[unlikely]] {              \
      SYNC();                                  \
      stack.reserve(stack.size() + kPushRoom); \
      RELOAD();                                \
    }                                          \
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
    ip = PC() + 1;                                     \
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
  // may be. The call returns to `return_address`.
#define ENTER_FRAME(argc, closure_index, return_address)                                         \
  do {                                                                                           \
    Value* first = sp - (argc);                                                                  \
    size_t caller_base = base;                                                                   \
    base = slots.size();                                                                         \
    frames.push_back(                                                                            \
        CallFrame{std::nullopt, (closure_index), (return_address), base, nullptr, caller_base}); \
    slots.reserve(base + (argc));                                                                \
    L = slots.data() + base;                                                                     \
    for (size_t i = 0; i < (argc); ++i) Value::relocate_unmarked(L + i, first + i);              \
    nloc = (argc);                                                                               \
    slots.set_size_raw(base + (argc));                                                           \
    sp = first;                                                                                  \
  } while (0)

#define VM_CASE(name) op_##name:
#define FUSED_CASE(name) fused_##name:
  // Jumps to the handler of the op at dp. dp never passes the end of the
  // decoded code: its extra last op (End) finishes the run, static jumps
  // past the end lead there, and JUMP_TO finishes at once for any computed
  // target past the end.
#define DISPATCH() goto * dp->handler
#define NEXT(n) \
  do {          \
    dp += (n);  \
    DISPATCH(); \
  } while (0)
#define JUMP_TO(address)                     \
  do {                                       \
    size_t jump_to = (address);              \
    if (jump_to >= code_size) [[unlikely]] { \
      ip = jump_to;                          \
      goto finished;                         \
    }                                        \
    dp = ops + jump_to;                      \
  } while (0)

  RELOAD();
  if (ip >= code_size) goto finished;
  dp = ops + ip;
  DISPATCH();

  VM_CASE(Constant) {
    const Value* constant = dp->constant;
    if (!constant) [[unlikely]] {
      error = fmt::format("Bad constant index {}", dp->a);
      goto fatal;
    }
    ENSURE_ROOM(1);
    new (sp) Value(*constant);
    sp->set_external(false);
    ++sp;
    NEXT(1);
  }

  VM_CASE(GetLocal) {
    ENSURE_ROOM(1);
    if (dp->a < nloc) [[likely]] {
      new (sp) Value(L[dp->a]);  // keeps the slot's mark
    } else {
      new (sp) Value();
    }
    ++sp;
    NEXT(1);
  }

  // Makes local `slot` of the running frame exist (the locals grow with
  // Vacuum), or fails with the message of instruction `name`.
#define ENSURE_LOCAL(slot, name)                                    \
  do {                                                              \
    if ((slot) >= nloc) [[unlikely]] {                              \
      if ((slot) > kMaxLocalSlot) {                                 \
        error = fmt::format(name ": slot {} out of range", (slot)); \
        goto fatal;                                                 \
      }                                                             \
      slots.resize(base + (slot) + 1);                              \
      REFRESH_LOCALS();                                             \
    }                                                               \
  } while (0)

  VM_CASE(SetLocal) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    size_t slot = dp->a;
    ENSURE_LOCAL(slot, "SetLocal");
    --sp;
    L[slot] = std::move(*sp);  // keeps the value's mark; *sp is left empty
    NEXT(1);
  }

  VM_CASE(SetLocalKeep) {
    size_t slot = dp->a;
    ENSURE_LOCAL(slot, "SetLocalKeep");
    L[slot] = sp == sb ? Value() : sp[-1];
    NEXT(1);
  }
#undef ENSURE_LOCAL

  VM_CASE(Pop) {
    if (sp != sb) {
      --sp;
      sp->~Value();
    }
    NEXT(1);
  }

  VM_CASE(Add) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    Value& a = sp[-2];
    const Value& b = sp[-1];
    if (Value::both_numbers(a, b)) [[likely]] {
      new (&a) Value(Value::number(a.as_number() + b.as_number()));
      --sp;
      NEXT(1);
    }
    if (a.is_string() && b.is_string() && PC() + 1 < code_size) {
      // s = s + x: the SetLocal that follows replaces the local's copy of the
      // left string with the result, so that copy is dropped first; the left
      // operand may then hold the only reference and grow in place.
      const Instr& next = code[PC() + 1];
      if (next.op == OpCode::SetLocal && next.a < nloc && L[next.a].is_string() &&
          L[next.a].same_string(a)) {
        L[next.a] = Value();
        bool mark = a.external() || b.external();
        append_string(a, b.as_string());
        a.set_external(mark);
        --sp;
        sp->~Value();
        NEXT(1);
      }
    }
    OUT_OF_LINE(add_slow(*this));
    NEXT(1);
  }

  // Both operands Floats (a op b), else the opcode's type error. The
  // operands hold no strings, so they are overwritten without destruction.
#define ORX_NUMERIC_BINARY(name, expr)             \
  VM_CASE(name) {                                  \
    if (sp - sb < 2) [[unlikely]]                  \
      goto underflow;                              \
    Value& a = sp[-2];                             \
    const Value& b = sp[-1];                       \
    if (!Value::both_numbers(a, b)) [[unlikely]] { \
      error = numbers_expected(#name, a, b);       \
      goto fatal;                                  \
    }                                              \
    double x = a.as_number(), y = b.as_number();   \
    new (&a) Value(expr);                          \
    --sp;                                          \
    NEXT(1);                                       \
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
    if (!Value::both_numbers(a, b)) [[unlikely]] {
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
    NEXT(1);
  }

  VM_CASE(Modulo) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    Value& a = sp[-2];
    const Value& b = sp[-1];
    if (!Value::both_numbers(a, b)) [[unlikely]] {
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
    NEXT(1);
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
    NEXT(1);
  }

  VM_CASE(Not) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    Value& a = sp[-1];
    a = Value::boolean(!is_truthy(a));
    NEXT(1);
  }

  VM_CASE(Equal) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    bool equal = same_value(sp[-2], sp[-1]);
    --sp;
    sp->~Value();
    sp[-1] = Value::boolean(equal);
    NEXT(1);
  }

  VM_CASE(NotEqual) {
    if (sp - sb < 2) [[unlikely]]
      goto underflow;
    bool equal = same_value(sp[-2], sp[-1]);
    --sp;
    sp->~Value();
    sp[-1] = Value::boolean(!equal);
    NEXT(1);
  }

  VM_CASE(Len) {
    if (sp != sb && sp[-1].is_object()) {
      // Fast path: the length of a live list.
      if (const List* list = object_as<List>(sp[-1].as_object())) {
        new (&sp[-1]) Value(Value::number(count_as_number(list->items.size())));
        NEXT(1);
      }
    }
    OUT_OF_LINE(op_len());
    NEXT(1);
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
    NEXT(1);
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
        NEXT(1);
      }
    }
    OUT_OF_LINE(op_list_push());
    NEXT(1);
  }

  VM_CASE(ListPop) {
    OUT_OF_LINE(op_list_pop());
    NEXT(1);
  }

  VM_CASE(Range) {
    OUT_OF_LINE(op_range(dp->a));
    NEXT(1);
  }

  VM_CASE(MakeDict) {
    OUT_OF_LINE(op_make_dict(dp->a));
    NEXT(1);
  }

  VM_CASE(MakeList) {
    OUT_OF_LINE(op_make_list());
    NEXT(1);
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
            NEXT(1);
          }
        }
      }
    }
    OUT_OF_LINE(op_get_index());
    NEXT(1);
  }

  VM_CASE(SetIndex) {
    OUT_OF_LINE(op_set_index());
    NEXT(1);
  }

  VM_CASE(MathOp) {
    // Math sits in inner loops: with number operands the row's function runs
    // here. Anything else (another operand, a failure, a short stack) takes
    // the host call, which reports it.
    switch (dp->a) {
#define ORX_MATH_INLINE(e, ns, name, arity, permit, checks, received, function)   \
  case static_cast<uint32_t>(MathKind::e):                                        \
    if (inline_math<host_ops::function, arity>(sb, sp, room, rng_state)) NEXT(1); \
    break;
      ORX_MATH_KINDS(ORX_MATH_INLINE)
#undef ORX_MATH_INLINE
      default:
        break;
    }
    OUT_OF_LINE(dispatch_host(OpTable::Math, dp->a));
    NEXT(1);
  }

  VM_CASE(GfxOp) {
    HOST_CALL(dispatch_host(OpTable::Gfx, dp->a));
    NEXT(1);
  }

  VM_CASE(AudioOp) {
    HOST_CALL(dispatch_host(OpTable::Audio, dp->a));
    NEXT(1);
  }

  VM_CASE(LaunchOp) {
    HOST_CALL(dispatch_host(OpTable::Launch, dp->a));
    NEXT(1);
  }

  VM_CASE(Syscall) {
    HOST_CALL(dispatch_host(OpTable::Syscall, INSTR().kind));
    if (wait_ != RunOutcome::Finished) [[unlikely]] {
      ip = PC();  // the call put its arguments back; the next run retries it
      return std::exchange(wait_, RunOutcome::Finished);
    }
    NEXT(1);
  }

  VM_CASE(Jump) {
    dp = dp->target;
    // Every loop passes here: a safe point to reclaim short-lived objects.
    if (young_units > reclaim_limit) [[unlikely]] {
      SYNC();
      reclaim_young();
    }
    DISPATCH();
  }

  VM_CASE(JumpIfFalse) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    --sp;
    bool truthy = sp->is_boolean() ? sp->as_boolean() : is_truthy(*sp);
    sp->~Value();
    if (!truthy) {
      dp = dp->target;
      DISPATCH();
    }
    NEXT(1);
  }

  VM_CASE(Call) {
    size_t argc = dp->a;
    if (frames.size() >= MAX_CALL_DEPTH) [[unlikely]] {
      error = call_depth_error().message;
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
    ENTER_FRAME(argc, closure, PC() + 1);
    JUMP_TO(entry);
    DISPATCH();
  }

  VM_CASE(Return) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    sp[-1].set_external(false);
    if (frames.empty()) NEXT(1);  // outside any call the value stays
    {
      const CallFrame& frame = frames.back();
      size_t return_ip = frame.return_ip;
      size_t caller_base = frame.caller_base;
      frames.pop_back();
      // The returning frame's locals go; the caller's end where they began.
      for (Value *local = L, *end = L + nloc; local != end; ++local) local->~Value();
      slots.set_size_raw(base);
      nloc = base - caller_base;
      L -= nloc;
      base = caller_base;
      // Handlers installed inside the returning call ("return" from an explore
      // block) belong to a frame that is gone: drop them, so that a later
      // error is not sent into the divert code of a function that returned.
      while (!handlers.empty() && handlers.back().frames_len > frames.size()) handlers.pop_back();
      JUMP_TO(return_ip);
    }
    DISPATCH();
  }

  VM_CASE(GetProperty) {
    // Fast path: a capsule field this instruction found before (see
    // op_get_property, which fills the cache).
    if (sp != sb && sp[-1].is_object()) [[likely]] {
      if (Capsule* capsule = object_as<Capsule>(sp[-1].as_object())) {
        CapsuleSiteCache* cached = site_cache_at(PC());
        if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) [[likely]] {
          new (&sp[-1]) Value(*field);  // over an Object: nothing to release
          sp[-1].set_external(false);
          NEXT(1);
        }
      }
    }
    OUT_OF_LINE(op_get_property(INSTR()));
    NEXT(1);
  }

  VM_CASE(SetProperty) {
    if (sp - sb >= 2 && sp[-2].is_object()) [[likely]] {
      if (Capsule* capsule = object_as<Capsule>(sp[-2].as_object())) {
        CapsuleSiteCache* cached = site_cache_at(PC());
        if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) [[likely]] {
          --sp;
          *field = std::move(*sp);  // leaves *sp empty
          field->set_external(false);
          sp[-1].set_external(false);
          NEXT(1);
        }
      }
    }
    OUT_OF_LINE(op_set_property(INSTR()));
    NEXT(1);
  }

  VM_CASE(MakeClosure) {
    size_t count = dp->c();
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
      size_t index = alloc(Closure{dp->a, dp->b, std::move(upvalues)}, 1);
      RELOAD();
      ENSURE_ROOM(1);
      new (sp++) Value(Value::object(index));
    }
    NEXT(1);
  }

  VM_CASE(GetUpvalue) {
    const Closure* fn = nullptr;
    if (!frames.empty() && frames.back().closure) fn = object_as<Closure>(*frames.back().closure);
    ENSURE_ROOM(1);
    if (fn && dp->a < fn->upvalues.size()) {
      new (sp) Value(fn->upvalues[dp->a]);
      sp->set_external(false);
    } else {
      new (sp) Value();
    }
    ++sp;
    NEXT(1);
  }

  VM_CASE(SetUpvalue) {
    if (sp == sb) [[unlikely]]
      goto underflow;
    Closure* fn = nullptr;
    if (!frames.empty() && frames.back().closure) fn = object_as<Closure>(*frames.back().closure);
    --sp;
    if (fn && dp->a < fn->upvalues.size()) {
      fn->upvalues[dp->a] = std::move(*sp);
      fn->upvalues[dp->a].set_external(false);
    } else {
      sp->~Value();
    }
    NEXT(1);
  }

  VM_CASE(NewCapsule) {
    OUT_OF_LINE(op_new_capsule(INSTR()));
    NEXT(1);
  }

  VM_CASE(GetSelf) {
    ENSURE_ROOM(1);
    if (nloc > 0) {
      new (sp) Value(L[0]);
      sp->set_external(false);
    } else {
      new (sp) Value();
    }
    ++sp;
    NEXT(1);
  }

  VM_CASE(CallMethod) {
    // Fast path: a capsule of the class this call site resolved before (see
    // op_call_method, which fills the cache and reports every error).
    if (size_t argc = dp->b; static_cast<size_t>(sp - sb) > argc &&
                             sp[-1 - static_cast<ptrdiff_t>(argc)].is_object() &&
                             frames.size() < MAX_CALL_DEPTH) [[likely]] {
      Value* receiver = sp - 1 - argc;
      size_t index = receiver->as_object();
      const Capsule* capsule = object_as<Capsule>(index);
      CapsuleSiteCache* cached = capsule ? site_cache_at(PC()) : nullptr;
      if (cached && cached->target.defining_class && cached->epoch == class_epoch_ &&
          cached->key.same_bytes(capsule->class_name)) [[likely]] {
        size_t caller_base = base;
        base = slots.size();
        frames.push_back(CallFrame{index, std::nullopt, PC() + 1, base,
                                   cached->target.defining_class, caller_base});
        // self, then the arguments' bytes (abandoned on the stack below sp,
        // as a call's are).
        slots.reserve(base + argc + 1);
        L = slots.data() + base;
        new (L) Value(Value::object(index));
        for (size_t i = 1; i <= argc; ++i) Value::relocate_unmarked(L + i, receiver + i);
        nloc = argc + 1;
        slots.set_size_raw(base + argc + 1);
        sp = receiver;  // an Object: nothing to release
        JUMP_TO(cached->target.entry);
        DISPATCH();
      }
    }
    ip = PC() + 1;
    OUT_OF_LINE(op_call_method(INSTR()));
    base = frames.empty() ? 0 : frames.back().base;
    REFRESH_LOCALS();
    JUMP_TO(ip);
    DISPATCH();
  }

  VM_CASE(CallSuper) {
    ip = PC() + 1;
    OUT_OF_LINE(op_call_super(INSTR()));
    base = frames.empty() ? 0 : frames.back().base;
    REFRESH_LOCALS();
    JUMP_TO(ip);
    DISPATCH();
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
    NEXT(1);
  }

  VM_CASE(DefineCapsule) {
    OUT_OF_LINE(define_capsule(INSTR()));
    NEXT(1);
  }

  VM_CASE(BeginExplore) {
    handlers.push_back(
        ExploreHandler{dp->a, static_cast<size_t>(sp - sb), slots.size(), frames.size()});
    NEXT(1);
  }

  VM_CASE(EndExplore) {
    if (!handlers.empty()) handlers.pop_back();
    NEXT(1);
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
    NEXT(1);
  }

  VM_CASE(MatchConst) {
    const Value* constant = dp->constant;
    if (!constant) [[unlikely]] {
      error = fmt::format("MatchConst: bad const {}", dp->a);
      goto fatal;
    }
    if (sp == sb) [[unlikely]]
      goto underflow;
    Value& v = sp[-1];
    v = Value::boolean(same_value(v, *constant));
    NEXT(1);
  }

  VM_CASE(MatchCapsule) {
    {
      Result<Str> name = string_constant(dp->a);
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
    NEXT(1);
  }

  VM_CASE(Spawn) {
    ip = PC() + 1;
    OUT_OF_LINE(execute_spawn(INSTR()));
    NEXT(1);
  }

  VM_CASE(Send) {
    ip = PC() + 1;
    OUT_OF_LINE(execute_send());
    NEXT(1);
  }

  VM_CASE(Receive) {
    ip = PC() + 1;
    {
      SYNC();
      Result<RunOutcome> received = execute_receive();
      RELOAD();
      if (!received.ok()) {
        error = std::move(received.take_error().message);
        goto fatal;
      }
      if (*received == RunOutcome::Yielded) {
        ip = PC();  // the next run retries this Receive
        return RunOutcome::Yielded;
      }
    }
    NEXT(1);
  }

  VM_CASE(Halt) {
    // ip stays past the Halt, as after any instruction: a caller that runs
    // the VM again does not start the code over from an old position.
    SYNC();
    ip = PC() + 1;
    return RunOutcome::Finished;
  }

  // --- fused operations (see plan_dispatch) --------------------------------
  // dp is at the first instruction of the sequence; decode_dispatch put the
  // operands of the later instructions in the op's spare fields. A fused
  // operation either runs the whole sequence or, when its operands do not
  // suit it, jumps to its first instruction's own case.

  FUSED_CASE(SetLocalPop) {
    // SetLocal a; Constant Vacuum; Pop: the pushed Vacuum is popped again.
    // A new local goes the plain way, which makes room for it.
    if (sp == sb || dp->a >= nloc) [[unlikely]]
      goto op_SetLocal;
    --sp;
    L[dp->a] = std::move(*sp);
    NEXT(3);
  }

  FUSED_CASE(SkipVacuumPop) {
    NEXT(2);
  }

  FUSED_CASE(GetLocal2) {
    // GetLocal a; GetLocal b.
    ENSURE_ROOM(2);
    new (sp) Value(dp->a < nloc ? L[dp->a] : Value());
    new (sp + 1) Value(dp->b < nloc ? L[dp->b] : Value());
    sp += 2;
    NEXT(2);
  }

  FUSED_CASE(LocalLocalIndex) {
    // GetLocal a; GetLocal b; GetIndex with a live list and an index in range.
    size_t container = dp->a;
    size_t index = dp->b;
    if (container < nloc && index < nloc && L[index].is_number()) {
      if (const Value* element = list_element(*this, L[container], L[index].as_number())) {
        ENSURE_ROOM(1);
        new (sp) Value(*element);
        sp->set_external(false);
        ++sp;
        NEXT(3);
      }
      if (L[container].is_string()) {
        // A character: for ch in s and s[i] loops.
        {
          std::optional<Value> character =
              string_char_at(L[container], float_to_index(L[index].as_number()));
          if (!character) goto op_GetLocal;
          ENSURE_ROOM(1);
          new (sp++) Value(std::move(*character));
        }
        NEXT(3);
      }
    }
    goto op_GetLocal;
  }

  FUSED_CASE(LocalConstIndex) {
    // GetLocal a; Constant k; GetIndex: a live list and a number in range, or
    // a live dict and a string key.
    size_t container = dp->a;
    if (container < nloc && L[container].is_object()) {
      const Value& key = *dp->constant;
      const Value* element = nullptr;
      bool found = false;
      if (key.is_number()) {
        element = list_element(*this, L[container], key.as_number());
        found = element != nullptr;
      } else if (const Dict* dict = object_as<Dict>(L[container].as_object())) {
        element = dict->entries.find(key.as_string());
        found = true;  // an absent key reads as Vacuum
      }
      if (found) {
        ENSURE_ROOM(1);
        new (sp) Value(element ? *element : Value());
        sp->set_external(false);
        ++sp;
        NEXT(3);
      }
    }
    goto op_GetLocal;
  }

  FUSED_CASE(LocalLenLessBranch) {
    // GetLocal a; GetLocal b; Len; Less; JumpIfFalse t: a number below the
    // length of a live list or of a string.
    size_t left = dp->a;
    size_t right = dp->b;
    if (left < nloc && right < nloc && L[left].is_number()) {
      size_t length = 0;
      bool known = false;
      if (L[right].is_string()) {
        length = L[right].string_chars();
        known = true;
      } else if (L[right].is_object()) {
        if (const List* list = object_as<List>(L[right].as_object())) {
          length = list->items.size();
          known = true;
        }
      }
      if (known) {
        if (L[left].as_number() < count_as_number(length)) NEXT(5);
        dp = dp[4].target;
        DISPATCH();
      }
    }
    goto op_GetLocal;
  }

  FUSED_CASE(LocalCall) {
    // GetLocal a; Call n: the callee comes from the local. A closure that
    // takes the n arguments on the stack is entered at once, without pushing
    // and checking the callee; anything else runs the two instructions.
    if (size_t argc = dp[1].a;
        dp->a < nloc && L[dp->a].is_object() && frames.size() < MAX_CALL_DEPTH &&
        static_cast<size_t>(sp - sb) >= argc && young_units <= reclaim_limit) {
      size_t index = L[dp->a].as_object();
      if (const Closure* fn = object_as<Closure>(index);
          fn && fn->param_count == argc && fn->ip < code_size) [[likely]] {
        size_t entry = fn->ip;
        ENTER_FRAME(argc, index, PC() + 2);
        dp = ops + entry;
        DISPATCH();
      }
    }
    ENSURE_ROOM(1);
    new (sp) Value(dp->a < nloc ? L[dp->a] : Value());
    ++sp;
    ++dp;
    goto op_Call;
  }

  // GetLocal a; Constant k; Add; SetLocal b with a number in local a and an
  // existing local b, then `tail`: the rest of the sequence.
#define ORX_LOCAL_CONST_ADD_SET(name, tail)                                           \
  FUSED_CASE(name) {                                                                  \
    size_t source = dp->a;                                                            \
    size_t target = dp->b;                                                            \
    if (source >= nloc || !L[source].is_number() || target >= nloc) goto op_GetLocal; \
    L[target] = Value::number(L[source].as_number() + dp->fused_number());            \
    tail;                                                                             \
  }
  ORX_LOCAL_CONST_ADD_SET(LocalConstAddSet, NEXT(4))
  // ... Constant Vacuum; Pop
  ORX_LOCAL_CONST_ADD_SET(LocalConstAddSetPop, NEXT(6))
  // ... Jump t (straight to the Jump's case, without a dispatch)
  ORX_LOCAL_CONST_ADD_SET(LocalConstAddSetJump, dp += 4; goto op_Jump)
  ORX_LOCAL_CONST_ADD_SET(LocalConstAddSetPopJump, dp += 6; goto op_Jump)
#undef ORX_LOCAL_CONST_ADD_SET

  FUSED_CASE(AddSetLocalPop) {
    // Add; SetLocal a; Constant Vacuum; Pop with two numbers into an
    // existing local.
    if (sp - sb < 2 || !Value::both_numbers(sp[-2], sp[-1]) || dp->b >= nloc) goto op_Add;
    double sum = sp[-2].as_number() + sp[-1].as_number();
    sp -= 2;  // numbers: nothing to release
    L[dp->b] = Value::number(sum);
    NEXT(4);
  }

  // a op b; Return with two numbers: the result goes straight to Return.
#define ORX_ARITH_RETURN(name, op)                                                \
  FUSED_CASE(name##Return) {                                                      \
    if (sp - sb < 2 || !Value::both_numbers(sp[-2], sp[-1])) goto op_##name;      \
    new (&sp[-2]) Value(Value::number(sp[-2].as_number() op sp[-1].as_number())); \
    --sp;                                                                         \
    ++dp;                                                                         \
    goto op_Return;                                                               \
  }
  ORX_ARITH_RETURN(Add, +)
  ORX_ARITH_RETURN(Subtract, -)
  ORX_ARITH_RETURN(Multiply, *)
#undef ORX_ARITH_RETURN

  FUSED_CASE(ConstCall) {
    // Constant k; Call n: the callee is a number constant.
    ENSURE_ROOM(1);
    new (sp++) Value(*dp->constant);
    ++dp;
    goto op_Call;
  }

  FUSED_CASE(DirectCall) {
    // Constant k; Call n with k a function entry (plan_dispatch checked it,
    // decode_dispatch put it in b): no callee to push, check and pop.
    // Anything unusual (too deep, too few arguments, a reclaim due) runs the
    // two instructions one by one.
    size_t argc = dp[1].a;
    if (frames.size() >= MAX_CALL_DEPTH || static_cast<size_t>(sp - sb) < argc ||
        young_units > reclaim_limit) [[unlikely]]
      goto op_Constant;
    size_t entry = dp->b;
    ENTER_FRAME(argc, std::nullopt, PC() + 2);
    dp = ops + entry;
    DISPATCH();
  }

  FUSED_CASE(LocalReturn) {
    // GetLocal a; Return.
    ENSURE_ROOM(1);
    new (sp) Value(dp->a < nloc ? L[dp->a] : Value());
    ++sp;
    ++dp;
    goto op_Return;
  }

  FUSED_CASE(SelfProperty) {
    // GetSelf; GetProperty k on a capsule field the GetProperty found before.
    if (nloc > 0 && L[0].is_object()) {
      if (Capsule* capsule = object_as<Capsule>(L[0].as_object())) {
        CapsuleSiteCache* cached = site_cache_at(PC() + 1);
        if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) {
          ENSURE_ROOM(1);
          new (sp) Value(*field);
          sp->set_external(false);
          ++sp;
          NEXT(2);
        }
      }
    }
    goto op_GetSelf;
  }

  FUSED_CASE(SetPropertyPop) {
    // SetProperty k; Pop: the capsule left as the result is dropped.
    if (sp - sb >= 2 && sp[-2].is_object()) {
      if (Capsule* capsule = object_as<Capsule>(sp[-2].as_object())) {
        CapsuleSiteCache* cached = site_cache_at(PC());
        if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) {
          --sp;
          *field = std::move(*sp);  // leaves *sp empty
          field->set_external(false);
          --sp;  // the capsule: an Object, nothing to release
          NEXT(2);
        }
      }
    }
    goto op_SetProperty;
  }

  // GetSelf; GetSelf; GetProperty k; <operand>; Add; SetProperty k; Pop: a
  // number field of self, found by the GetProperty before, grows by a number.
#define ORX_SELF_FIELD_ADD(name, operand_ok, operand)                      \
  FUSED_CASE(name) {                                                       \
    if (nloc > 0 && L[0].is_object()) {                                    \
      if (Capsule* capsule = object_as<Capsule>(L[0].as_object())) {       \
        CapsuleSiteCache* cached = site_cache_at(PC() + 2);                \
        Value* field = cached ? cached_field(*capsule, *cached) : nullptr; \
        if (field && field->is_number() && (operand_ok)) {                 \
          *field = Value::number(field->as_number() + (operand));          \
          NEXT(7);                                                         \
        }                                                                  \
      }                                                                    \
    }                                                                      \
    goto op_GetSelf;                                                       \
  }
  ORX_SELF_FIELD_ADD(SelfFieldAddLocal, dp->b < nloc && L[dp->b].is_number(), L[dp->b].as_number())
  ORX_SELF_FIELD_ADD(SelfFieldAddConst, true, dp->fused_number())
#undef ORX_SELF_FIELD_ADD

  FUSED_CASE(ListPushPop) {
    // ListPush; Pop on a live list: the list pushed back is dropped at once.
    if (sp - sb < 2 || !sp[-2].is_object()) goto op_ListPush;
    {
      size_t index = sp[-2].as_object();
      List* list = object_as<List>(index);
      if (!list) goto op_ListPush;
      list->items.push_back(std::move(sp[-1]));
      list->items.back().set_external(false);
      heap[index].size += 1;
      young_units += 1;
      sp -= 2;  // the moved-from value and the list index own nothing
    }
    NEXT(2);
  }

  // GetLocal a; Constant k; op, with a number in the local (the constant is
  // a number, and never zero for Divide and Modulo: plan_dispatch checks).
#define ORX_LOCAL_CONST(name, expr)                               \
  FUSED_CASE(LocalConst##name) {                                  \
    size_t index = dp->a;                                         \
    if (index >= nloc || !L[index].is_number()) goto op_GetLocal; \
    double x = L[index].as_number();                              \
    double y = dp->fused_number();                                \
    ENSURE_ROOM(1);                                               \
    new (sp++) Value(expr);                                       \
    NEXT(3);                                                      \
  }
  ORX_LOCAL_CONST(Add, Value::number(x + y))
  ORX_LOCAL_CONST(Subtract, Value::number(x - y))
  ORX_LOCAL_CONST(Multiply, Value::number(x * y))
  ORX_LOCAL_CONST(Divide, Value::number(x / y))
  ORX_LOCAL_CONST(Modulo, Value::number(float_mod(x, y)))
  ORX_LOCAL_CONST(ModuloWhole, Value::number(mod_by_whole(x, dp->b, y)))
  ORX_LOCAL_CONST(Less, Value::boolean(x < y))
  ORX_LOCAL_CONST(LessEqual, Value::boolean(x <= y))
  ORX_LOCAL_CONST(Greater, Value::boolean(x > y))
  ORX_LOCAL_CONST(GreaterEqual, Value::boolean(x >= y))
#undef ORX_LOCAL_CONST

  // GetLocal a; Constant k; compare; JumpIfFalse t.
#define ORX_LOCAL_CONST_BRANCH(name, op)                          \
  FUSED_CASE(LocalConst##name##Branch) {                          \
    size_t index = dp->a;                                         \
    if (index >= nloc || !L[index].is_number()) goto op_GetLocal; \
    if (L[index].as_number() op dp->fused_number()) NEXT(4);      \
    dp = dp[3].target;                                            \
    DISPATCH();                                                   \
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
    double y = dp->fused_number();                         \
    new (&sp[-1]) Value(expr);                             \
    NEXT(2);                                               \
  }
  ORX_CONST(Add, Value::number(x + y))
  ORX_CONST(Subtract, Value::number(x - y))
  ORX_CONST(Multiply, Value::number(x * y))
  ORX_CONST(Divide, Value::number(x / y))
  ORX_CONST(Modulo, Value::number(float_mod(x, y)))
  ORX_CONST(ModuloWhole, Value::number(mod_by_whole(x, dp->b, y)))
  ORX_CONST(Equal, Value::boolean(numbers_equal(x, y)))
  ORX_CONST(NotEqual, Value::boolean(!numbers_equal(x, y)))
#undef ORX_CONST

  // compare; JumpIfFalse t, with two numbers on the stack.
#define ORX_BRANCH(name, op)                                                 \
  FUSED_CASE(name##Branch) {                                                 \
    if (sp - sb < 2 || !Value::both_numbers(sp[-2], sp[-1])) goto op_##name; \
    bool taken = sp[-2].as_number() op sp[-1].as_number();                   \
    sp -= 2;                                                                 \
    if (taken) NEXT(2);                                                      \
    dp = dp[1].target;                                                       \
    DISPATCH();                                                              \
  }
  ORX_BRANCH(Less, <)
  ORX_BRANCH(LessEqual, <=)
  ORX_BRANCH(Greater, >)
  ORX_BRANCH(GreaterEqual, >=)
#undef ORX_BRANCH

  FUSED_CASE(End) {
    ip = code_size;  // ran off the end
  }
finished:
  SYNC();
  return RunOutcome::Finished;

underflow:
  error = "Stack underflow";
fatal:
  SYNC();
  ip = PC() + 1;
  return fail(std::move(error));

catchable:
  SYNC();
  if (handlers.empty()) {
    ip = PC() + 1;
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
      frames.truncate(handler.frames_len);
    }
    thrown.set_external(false);
    stack.push_back(std::move(thrown));
    thrown = Value();
    base = frames.empty() ? 0 : frames.back().base;
    RELOAD();
    JUMP_TO(handler.handler_ip);
  }
  DISPATCH();
#undef VM_CASE
#undef FUSED_CASE
#undef DISPATCH
#undef NEXT
#undef JUMP_TO
#undef PC
#undef INSTR
#undef SYNC
#undef RELOAD
#undef REFRESH_LOCALS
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
    ORX_TRY_LET(outcome, run_to_yield());
    if (outcome == RunOutcome::Finished) {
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
