// Compiler: expressions, identifier resolution and capsule construction.
#include <fmt/format.h>

#include "compiler_impl.h"

namespace {

// Maps each arithmetic and comparison operator to its one instruction. "and" and "or" have no
// entry because they are Logical nodes, which need jumps rather than a single opcode.
OpCode binary_opcode(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
      return OpCode::Add;
    case BinaryOp::Subtract:
      return OpCode::Subtract;
    case BinaryOp::Multiply:
      return OpCode::Multiply;
    case BinaryOp::Divide:
      return OpCode::Divide;
    case BinaryOp::Modulo:
      return OpCode::Modulo;
    case BinaryOp::Equal:
      return OpCode::Equal;
    case BinaryOp::NotEqual:
      return OpCode::NotEqual;
    case BinaryOp::Less:
      return OpCode::Less;
    case BinaryOp::Greater:
      return OpCode::Greater;
    case BinaryOp::LessEqual:
      return OpCode::LessEqual;
    case BinaryOp::GreaterEqual:
      return OpCode::GreaterEqual;
  }
  return OpCode::Add;
}

// "and" and "or" leave the deciding operand itself on the stack: the code
// after the left operand.
Status finish_logical(Compiler::State& state, const Expr::Logical& node) {
  // JumpIfFalse consumes the value it tests, so a copy is tested and the operand itself survives
  // as the result. For a and b with a false, the stack goes [a], [a, a], [a] and the jump lands
  // past b; with a true, Pop drops a and the value of b takes its place.
  state.emit(OpCode::Dup);
  uint64_t on_false = state.emit(OpCode::JumpIfFalse, 0);
  if (node.op == LogicalOp::And) {
    state.emit(OpCode::Pop);
    ORX_TRY(state.compile_expression(*node.right));
    state.patch(on_false, state.here());
    return ok_status();
  }
  // For "or" the false case must run the right operand, so a true left operand needs this second
  // jump over it. on_false then lands on the Pop that discards the false left value.
  uint64_t on_true = state.emit(OpCode::Jump, 0);
  state.patch(on_false, state.here());
  state.emit(OpCode::Pop);
  ORX_TRY(state.compile_expression(*node.right));
  state.patch(on_true, state.here());
  return ok_status();
}

// An operator chain (a + b - c ..., a and b or c ...) nests to the left as
// deep as it is long. Its left spine is walked in a loop, innermost operand
// first, so that only right operands recurse: a flat chain of any length
// compiles in constant stack depth, to the same code as the nested walk.
Status compile_operator_chain(Compiler::State& state, const Expr& expr) {
  std::vector<const Expr*> spine;  // outermost first
  const Expr* node = &expr;
  // The first node is pushed unchecked, so expr must itself be an operator. For a + b - c the
  // spine becomes [(a + b) - c, a + b] and node stops at a.
  do {
    spine.push_back(node);
    node = &left_operand(*node);
  } while (is_operator(*node));
  ORX_TRY(state.compile_expression(*node));
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    if ((*it)->is<Expr::Binary>()) {
      const auto& binary = (*it)->as<Expr::Binary>();
      // A binary node evaluates both sides, so its right operand can be compiled at once. A
      // logical node leaves that to finish_logical, whose test and jump must come before the right
      // operand's code.
      ORX_TRY(state.compile_expression(*binary.right));
      state.emit(binary_opcode(binary.op));
    } else {
      ORX_TRY(finish_logical(state, (*it)->as<Expr::Logical>()));
    }
  }
  return ok_status();
}

}  // namespace

Status Compiler::State::compile_variable(const std::string& name) {
  // The order decides which meaning wins: a local hides a capture, and both hide a docked name or
  // a function. A function name reads as its entry address, obtained through
  // function_address_constant because the function may not be placed yet.
  if (auto slot = find_local(name)) {
    emit(OpCode::GetLocal, *slot);
  } else if (auto index = find_upvalue(name)) {
    emit(OpCode::GetUpvalue, *index);
  } else if (docked_names.contains(name)) {
    emit_constant(vacuum_constant());
  } else if (fn_arities.contains(name)) {
    emit_constant(function_address_constant(name));
  } else {
    if (trace) note_names_in_scope();
    return fail(fmt::format("Undefined identifier: '{}'", name));
  }
  return ok_status();
}

// Class C { field: value, ... }: one value per field of the class, base
// class fields first, in field order; missing fields are Vacuum and entries
// that name no field are not compiled.
Status Compiler::State::compile_new(const Expr::New& node) {
  std::vector<const CapsuleClassMeta*> chain;
  const std::string* name = &node.class_name;
  for (;;) {
    auto it = classes.find(*name);
    if (it == classes.end()) return fail(fmt::format("Unknown capsule class '{}'", *name));
    // A parent chain longer than the number of classes runs in a circle.
    if (chain.size() == classes.size()) {
      return fail(fmt::format("Capsule class '{}' inherits from itself", node.class_name));
    }
    chain.push_back(&it->second);
    if (!it->second.parent) break;
    name = &*it->second.parent;
  }
  TextMap<const Expr*> values;
  for (const FieldInit& field : node.fields) values.try_emplace(field.name, &field.value);
  for (auto meta = chain.rbegin(); meta != chain.rend(); ++meta) {
    for (const std::string& field : (*meta)->fields) {
      auto value = values.find(field);
      if (value == values.end()) {
        emit_constant(vacuum_constant());
      } else {
        ORX_TRY(compile_expression(*value->second));
      }
    }
  }
  emit(OpCode::NewCapsule, string_constant(node.class_name));
  return ok_status();
}

Status Compiler::State::compile_expression(const Expr& expr) {
  switch (expr.kind()) {
    case ExprKind::Literal:
      switch (expr.as<Expr::Literal>().value) {
        case LiteralValue::Vacuum:
          emit_constant(vacuum_constant());
          break;
        case LiteralValue::False:
          emit_constant(boolean_constant(false));
          break;
        case LiteralValue::True:
          emit_constant(boolean_constant(true));
          break;
      }
      return ok_status();
    case ExprKind::Number:
      emit_constant(float_constant(expr.as<Expr::Number>().value));
      return ok_status();
    case ExprKind::StringLit:
      emit_constant(string_constant(expr.as<Expr::StringLit>().value));
      return ok_status();
    case ExprKind::Variable:
      return compile_variable(expr.as<Expr::Variable>().name);
    case ExprKind::Assign: {
      // Assignment finds a name where reading finds it (own locals and
      // parameters, then captures) and otherwise makes a new local; its
      // value is Vacuum.
      const auto& node = expr.as<Expr::Assign>();
      // The value is compiled before the name gets a slot, so a first x = x + 1 cannot read the x
      // it is about to create. The store takes the value off the stack; the Vacuum pushed
      // afterwards is the one result that a user of the expression, such as the Pop of an
      // expression statement, relies on.
      ORX_TRY(compile_expression(*node.value));
      if (auto slot = find_local(node.name)) {
        emit(OpCode::SetLocal, *slot);
      } else if (auto index = find_upvalue(node.name)) {
        emit(OpCode::SetUpvalue, *index);
      } else {
        emit(OpCode::SetLocal, local_slot(node.name));
      }
      emit_constant(vacuum_constant());
      return ok_status();
    }
    case ExprKind::Binary:
    case ExprKind::Logical:
      return compile_operator_chain(*this, expr);
    case ExprKind::Unary: {
      const auto& node = expr.as<Expr::Unary>();
      ORX_TRY(compile_expression(*node.operand));
      emit(node.op == UnaryOp::Negate ? OpCode::Negate : OpCode::Not);
      return ok_status();
    }
    case ExprKind::Call:
      return compile_call(expr.as<Expr::Call>());
    case ExprKind::Get: {
      const auto& node = expr.as<Expr::Get>();
      ORX_TRY(compile_expression(*node.object));
      emit(OpCode::GetProperty, string_constant(node.name));
      return ok_status();
    }
    case ExprKind::Set: {
      const auto& node = expr.as<Expr::Set>();
      ORX_TRY(compile_expression(*node.object));
      ORX_TRY(compile_expression(*node.value));
      emit(OpCode::SetProperty, string_constant(node.name));
      return ok_status();
    }
    case ExprKind::Ref:
      ORX_TRY(compile_expression(*expr.as<Expr::Ref>().target));
      emit(OpCode::MakeRef);
      return ok_status();
    case ExprKind::List: {
      const auto& elements = expr.as<Expr::List>().elements;
      for (const Expr& element : elements) ORX_TRY(compile_expression(element));
      // The length travels on the stack above the elements, because MakeList is emitted without an
      // operand: [a, b] gives a, b, 2, MakeList.
      emit_constant(float_constant(static_cast<double>(elements.size())));
      emit(OpCode::MakeList);
      return ok_status();
    }
    case ExprKind::Index: {
      const auto& node = expr.as<Expr::Index>();
      ORX_TRY(compile_expression(*node.object));
      ORX_TRY(compile_expression(*node.index));
      emit(OpCode::GetIndex);
      return ok_status();
    }
    case ExprKind::Dict: {
      const auto& entries = expr.as<Expr::Dict>().entries;
      for (const DictEntry& entry : entries) {
        ORX_TRY(compile_expression(entry.key));
        ORX_TRY(compile_expression(entry.value));
      }
      // The operand counts pairs, not stack values: two entries leave four values for MakeDict.
      emit(OpCode::MakeDict, entries.size());
      return ok_status();
    }
    case ExprKind::IndexSet: {
      const auto& node = expr.as<Expr::IndexSet>();
      ORX_TRY(compile_expression(*node.object));
      ORX_TRY(compile_expression(*node.index));
      ORX_TRY(compile_expression(*node.value));
      emit(OpCode::SetIndex);
      return ok_status();
    }
    case ExprKind::New:
      return compile_new(expr.as<Expr::New>());
    case ExprKind::SelfRef:
      emit(OpCode::GetSelf);
      return ok_status();
    case ExprKind::Lambda:
      return compile_lambda(expr.as<Expr::Lambda>());
    case ExprKind::SuperCall: {
      const auto& node = expr.as<Expr::SuperCall>();
      // Self goes below the arguments and is not included in the count that CallSuper carries.
      emit(OpCode::GetSelf);
      for (const Expr& arg : node.args) ORX_TRY(compile_expression(arg));
      emit(OpCode::CallSuper, string_constant(node.method), node.args.size());
      return ok_status();
    }
    case ExprKind::Receive:
      emit(OpCode::Receive);
      return ok_status();
  }
  return ok_status();
}
