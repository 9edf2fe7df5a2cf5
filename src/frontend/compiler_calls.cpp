// Compiler: call classification, built-in functions and namespaces, and the
// inline expansion of map, filter and reduce.
#include <fmt/format.h>

#include "builtins.h"
#include "compiler_impl.h"

namespace {

using Args = std::vector<Expr>;

Status compile_args(Compiler::State& state, const Args& args, size_t from = 0) {
  for (size_t i = from; i < args.size(); ++i) ORX_TRY(state.compile_expression(args[i]));
  return ok_status();
}

// range, push, len, str, pop, the bare math names, chr and ord. Returns
// nullopt when `name` is none of them.
std::optional<Status> compile_bare_builtin(Compiler::State& state, const std::string& name,
                                           const Args& args) {
  size_t count = args.size();
  OpCode op;
  if (name == "range") {
    if (count < 1 || count > 3) return fail("range() expects 1, 2, or 3 arguments");
    ORX_TRY(compile_args(state, args));
    state.emit(OpCode::Range, count);
    return ok_status();
  } else if (name == "push") {
    if (count != 2) return fail("push() expects (list, value)");
    op = OpCode::ListPush;
  } else if (name == "len") {
    if (count != 1) return fail("len() expects exactly 1 argument");
    op = OpCode::Len;
  } else if (name == "str") {
    if (count != 1) return fail("str() expects exactly 1 argument");
    op = OpCode::ToStr;
  } else if (name == "pop") {
    if (count != 1) return fail("pop() expects (list)");
    op = OpCode::ListPop;
  } else if (auto kind = find_math_kind(name)) {
    uint8_t arity = kMathKinds[*kind].arity.count;
    if (count != arity) {
      return fail(fmt::format("{}() expects {} argument(s), got {}", name, arity, count));
    }
    ORX_TRY(compile_args(state, args));
    state.emit(OpCode::MathOp, *kind);
    return ok_status();
  } else if (auto call = find_syscall("", name)) {
    // chr and ord: system calls without a namespace (transmit, the third,
    // is compiled before any of these).
    uint8_t arity = kSyscalls[*call].arity.count;
    if (count != arity) {
      return fail(fmt::format("{}() expects {} argument(s), got {}", name, arity, count));
    }
    ORX_TRY(compile_args(state, args));
    state.emit_syscall(*call);
    return ok_status();
  } else {
    return std::nullopt;
  }
  ORX_TRY(compile_args(state, args));
  state.emit(op);
  return ok_status();
}

// One of the numbered namespaces: LaunchControl, gfx, audio or math.
struct OpNamespace {
  std::string_view name;
  std::span<const BuiltinOp> table;
  OpCode op;
};

const OpNamespace* find_op_namespace(std::string_view name) {
  static constexpr OpNamespace kNamespaces[] = {
      {"LaunchControl", kLaunchOps, OpCode::LaunchOp},
      {"gfx", kGfxOps, OpCode::GfxOp},
      {"audio", kAudioOps, OpCode::AudioOp},
      {"math", kMathKinds, OpCode::MathOp},
  };
  for (const OpNamespace& ns : kNamespaces) {
    if (ns.name == name) return &ns;
  }
  return nullptr;
}

Status compile_namespace_op(Compiler::State& state, const OpNamespace& ns, const std::string& name,
                            const Args& args) {
  std::optional<uint8_t> number =
      ns.op == OpCode::MathOp ? find_math_kind(name) : find_builtin(ns.table, name);
  if (!number) return fail(fmt::format("{} has no function '{}'", ns.name, name));
  uint8_t arity = ns.table[*number].arity.count;
  if (args.size() != arity) {
    return fail(
        fmt::format("{}.{}() expects {} argument(s), got {}", ns.name, name, arity, args.size()));
  }
  ORX_TRY(compile_args(state, args));
  state.emit(ns.op, *number);
  return ok_status();
}

// A system call of the time, proc, net or fs namespace, given exactly the
// arguments it pops. Four proc calls have their own count rules, and two of
// them put the function name on top of the stack, above their other
// arguments.
Status compile_syscall(Compiler::State& state, uint8_t kind, const Args& args) {
  size_t count = args.size();
  switch (static_cast<SyscallKind>(kind)) {
    case SyscallKind::ProcThread:  // (f, k, x...) -> x..., k, f
      if (count < 2) return fail("proc.thread: needs at least (fn_name, arg_count)");
      ORX_TRY(compile_args(state, args, 2));
      ORX_TRY(state.compile_expression(args[1]));
      ORX_TRY(state.compile_expression(args[0]));
      break;
    case SyscallKind::ProcPoolSubmit:  // (p, f, k, x...) -> x..., k, p, f
      if (count < 3) return fail("proc.pool_submit: needs at least (pool, fn_name, arg_count)");
      ORX_TRY(compile_args(state, args, 3));
      ORX_TRY(state.compile_expression(args[2]));
      ORX_TRY(state.compile_expression(args[0]));
      ORX_TRY(state.compile_expression(args[1]));
      break;
    case SyscallKind::ProcParallelMap:
      if (count != 2) return fail("proc.parallel_map: expects (list, fn_name)");
      ORX_TRY(compile_args(state, args));
      break;
    case SyscallKind::ProcParallelFor:
      if (count != 2) return fail("proc.parallel_for: expects (n, fn_name)");
      ORX_TRY(compile_args(state, args));
      break;
    default: {
      // A call that pops another number of values than it was given would
      // leave or take values that belong to the surrounding code.
      const BuiltinOp& call = kSyscalls[kind];
      if (count != call.arity.count) {
        return fail(fmt::format("{}.{}() expects {} argument(s), got {}", call.ns, call.name,
                                call.arity.count, count));
      }
      ORX_TRY(compile_args(state, args));
      break;
    }
  }
  state.emit_syscall(kind);
  return ok_status();
}

bool is_syscall_namespace(std::string_view name) {
  return name == "time" || name == "proc" || name == "net" || name == "fs" || name == "json" ||
         name == "re";
}

}  // namespace

// Calls are classified by the first rule that fits: transmit, a bare
// built-in that no program function overrides, a program function, a
// numbered namespace, a system call, map/filter/reduce, a method, and
// finally any other callable value.
Status Compiler::State::compile_call(const Expr::Call& call) {
  const Expr& callee = *call.callee;
  const Args& args = call.args;

  if (callee.is<Expr::Variable>()) {
    const std::string& name = callee.as<Expr::Variable>().name;
    if (name == "transmit") {
      // Only the last argument is printed; the others are evaluated for
      // their effects and dropped, so none stays behind on the stack.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        ORX_TRY(compile_expression(args[i]));
        emit(OpCode::Pop);
      }
      if (!args.empty()) ORX_TRY(compile_expression(args.back()));
      emit_syscall(static_cast<uint8_t>(SyscallKind::Transmit));
      return ok_status();
    }
    auto arity = fn_arities.find(name);
    if (arity == fn_arities.end()) {
      if (auto done = compile_bare_builtin(*this, name, args)) return std::move(*done);
    } else {
      if (arity->second != args.size()) {
        return fail(fmt::format("Arg count mismatch for '{}': expected {}, got {}", name,
                                arity->second, args.size()));
      }
      ORX_TRY(compile_args(*this, args));
      emit_constant(function_address_constant(name));
      emit(OpCode::Call, args.size());
      return ok_status();
    }
  }

  if (callee.is<Expr::Get>()) {
    const auto& get = callee.as<Expr::Get>();
    if (get.object->is<Expr::Variable>()) {
      const std::string& ns = get.object->as<Expr::Variable>().name;
      if (const OpNamespace* table = find_op_namespace(ns)) {
        return compile_namespace_op(*this, *table, get.name, args);
      }
      if (is_syscall_namespace(ns)) {
        if (auto kind = find_syscall(ns, get.name)) return compile_syscall(*this, *kind, args);
      }
    }
    if (((get.name == "map" || get.name == "filter") && args.size() == 1) ||
        (get.name == "reduce" && args.size() == 2)) {
      return compile_higher_order(get.name, *get.object, args);
    }
    ORX_TRY(compile_expression(*get.object));
    ORX_TRY(compile_args(*this, args));
    emit(OpCode::CallMethod, string_constant(get.name), args.size());
    return ok_status();
  }

  ORX_TRY(compile_args(*this, args));
  ORX_TRY(compile_expression(callee));
  emit(OpCode::Call, args.size());
  return ok_status();
}

// o.map(f), o.filter(f) and o.reduce(f, init) as an inline index loop over
// hidden locals ($ho_src N, $ho_fn N, $ho_i N, and $ho_out N, $ho_acc N or
// $ho_el N); the length is read again before every iteration.
Status Compiler::State::compile_higher_order(std::string_view method, const Expr& object,
                                             const std::vector<Expr>& args) {
  uint64_t number = ++temp_counter;
  bool is_reduce = method == "reduce";
  bool is_filter = method == "filter";
  uint64_t src = local_slot(next_temp_name("$ho_src", number));
  uint64_t fn = local_slot(next_temp_name("$ho_fn", number));
  uint64_t i = local_slot(next_temp_name("$ho_i", number));

  ORX_TRY(compile_expression(object));
  emit(OpCode::SetLocal, src);
  ORX_TRY(compile_expression(args[0]));
  emit(OpCode::SetLocal, fn);
  uint64_t result;  // $ho_acc for reduce, $ho_out otherwise
  if (is_reduce) {
    result = local_slot(next_temp_name("$ho_acc", number));
    ORX_TRY(compile_expression(args[1]));
    emit(OpCode::SetLocal, result);
  } else {
    result = local_slot(next_temp_name("$ho_out", number));
    emit_constant(float_constant(0));
    emit(OpCode::MakeList);
    emit(OpCode::SetLocal, result);
  }
  emit_constant(float_constant(0));
  emit(OpCode::SetLocal, i);

  uint64_t head = here();
  emit(OpCode::GetLocal, i);
  emit(OpCode::GetLocal, src);
  emit(OpCode::Len);
  emit(OpCode::Less);
  uint64_t exit_jump = emit(OpCode::JumpIfFalse, 0);

  if (is_reduce) {
    emit(OpCode::GetLocal, result);
    emit(OpCode::GetLocal, src);
    emit(OpCode::GetLocal, i);
    emit(OpCode::GetIndex);
    emit(OpCode::GetLocal, fn);
    emit(OpCode::Call, 2);
    emit(OpCode::SetLocal, result);
  } else if (is_filter) {
    uint64_t element = local_slot(next_temp_name("$ho_el", number));
    emit(OpCode::GetLocal, src);
    emit(OpCode::GetLocal, i);
    emit(OpCode::GetIndex);
    emit(OpCode::SetLocal, element);
    emit(OpCode::GetLocal, element);
    emit(OpCode::GetLocal, fn);
    emit(OpCode::Call, 1);
    uint64_t skip = emit(OpCode::JumpIfFalse, 0);
    emit(OpCode::GetLocal, result);
    emit(OpCode::GetLocal, element);
    emit(OpCode::ListPush);
    emit(OpCode::Pop);
    patch(skip, here());
  } else {
    emit(OpCode::GetLocal, result);
    emit(OpCode::GetLocal, src);
    emit(OpCode::GetLocal, i);
    emit(OpCode::GetIndex);
    emit(OpCode::GetLocal, fn);
    emit(OpCode::Call, 1);
    emit(OpCode::ListPush);
    emit(OpCode::Pop);
  }

  emit(OpCode::GetLocal, i);
  emit_constant(float_constant(1));
  emit(OpCode::Add);
  emit(OpCode::SetLocal, i);
  emit(OpCode::Jump, head);
  patch(exit_jump, here());
  emit(OpCode::GetLocal, result);
  return ok_status();
}
