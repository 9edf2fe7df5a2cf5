// Compiler: statements.
#include <fmt/format.h>

#include "builtins.h"
#include "compiler_impl.h"

namespace {

// Leaves the loop whose "clip" jumps are collected in `breaks`.
void close_loop(Compiler::State& state, uint64_t exit_jump) {
  // The exit is wherever emission stands now, so the caller must already have emitted the jump
  // back to the loop's start; otherwise leaving the loop would land on that jump and run it again.
  uint64_t exit = state.here();
  state.patch(exit_jump, exit);
  for (uint64_t jump : state.current().loop_breaks.back()) state.patch(jump, exit);
  state.current().loop_breaks.pop_back();
  state.current().loop_open_explores.pop_back();
}

// Must be paired with close_loop: loop_breaks and loop_open_explores grow and shrink together, so
// their last entries describe the same loop. The explore count is saved here for compile_clip to
// compare against.
void open_loop(Compiler::State& state) {
  state.current().loop_breaks.emplace_back();
  state.current().loop_open_explores.push_back(state.current().open_explores);
}

// JumpIfFalse takes the condition off the stack, so neither branch has to pop it. With an else
// branch, to_else is patched after the Jump that ends the then branch, so a false condition lands
// behind that Jump and not on it.
Status compile_if(Compiler::State& state, const Statement::If& node) {
  ORX_TRY(state.compile_expression(node.condition));
  uint64_t to_else = state.emit(OpCode::JumpIfFalse, 0);
  ORX_TRY(state.compile_block(node.then_branch));
  if (!node.else_branch) {
    state.patch(to_else, state.here());
    return ok_status();
  }
  uint64_t to_end = state.emit(OpCode::Jump, 0);
  state.patch(to_else, state.here());
  ORX_TRY(state.compile_block(*node.else_branch));
  state.patch(to_end, state.here());
  return ok_status();
}

Status compile_orbit(Compiler::State& state, const Statement::Orbit& node) {
  // Taken before the condition is compiled, so that the jump back evaluates the condition again on
  // each pass.
  uint64_t start = state.here();
  ORX_TRY(state.compile_expression(node.condition));
  uint64_t exit_jump = state.emit(OpCode::JumpIfFalse, 0);
  open_loop(state);
  ORX_TRY(state.compile_block(node.body));
  state.emit(OpCode::Jump, start);
  close_loop(state, exit_jump);
  return ok_status();
}

// for v in e { B }: an index loop over the hidden locals $iterN and $idxN;
// the length is read again before every iteration.
Status compile_for(Compiler::State& state, const Statement::For& node) {
  // A fresh number per loop keeps the hidden locals of nested loops apart. A program cannot name
  // them either, since the lexer accepts no '$' in an identifier.
  uint64_t number = ++state.temp_counter;
  std::string iter_name = state.next_temp_name("$iter", number);
  std::string idx_name = state.next_temp_name("$idx", number);

  // The iterable is evaluated once, ahead of the loop start, and kept in a local; only its length
  // is read again, so elements added by the body are visited too.
  ORX_TRY(state.compile_expression(node.iterable));
  uint64_t iter = state.local_slot(iter_name);
  state.emit(OpCode::SetLocal, iter);
  state.emit_constant(state.float_constant(0));
  uint64_t idx = state.local_slot(idx_name);
  state.emit(OpCode::SetLocal, idx);

  uint64_t start = state.here();
  // Tests index < length. For two elements the index passes with 0 and 1 and leaves the loop at 2;
  // an empty iterable leaves at once, before the loop variable is set.
  state.emit(OpCode::GetLocal, idx);
  state.emit(OpCode::GetLocal, iter);
  state.emit(OpCode::Len);
  state.emit(OpCode::Less);
  uint64_t exit_jump = state.emit(OpCode::JumpIfFalse, 0);
  open_loop(state);

  state.emit(OpCode::GetLocal, iter);
  state.emit(OpCode::GetLocal, idx);
  state.emit(OpCode::GetIndex);
  // The variable goes straight to local_slot, without the capture lookup that an assignment makes,
  // so the loop writes a local of this body even if a captured name matches.
  state.emit(OpCode::SetLocal, state.local_slot(node.variable));
  ORX_TRY(state.compile_block(node.body));

  state.emit(OpCode::GetLocal, idx);
  state.emit_constant(state.float_constant(1));
  state.emit(OpCode::Add);
  state.emit(OpCode::SetLocal, idx);
  state.emit(OpCode::Jump, start);
  close_loop(state, exit_jump);
  return ok_status();
}

Status compile_clip(Compiler::State& state) {
  auto& loops = state.current().loop_breaks;
  if (loops.empty()) return fail("'clip' used outside of an orbit loop.");
  auto& body = state.current();
  // Closes only the explore blocks opened inside the loop. If the loop began with 1 open and the
  // clip stands at 2, one EndExplore is emitted and the outer handler stays active. open_explores
  // itself is left alone, because the code after the clip is still inside those blocks.
  for (uint32_t n = body.loop_open_explores.back(); n < body.open_explores; ++n) {
    state.emit(OpCode::EndExplore);
  }
  loops.back().push_back(state.emit(OpCode::Jump, 0));
  return ok_status();
}

// The subject stays on the stack while the arms are tested; the arm that
// matches pops it before its body runs.
Status compile_match(Compiler::State& state, const Statement::Match& node) {
  ORX_TRY(state.compile_expression(node.subject));
  std::vector<uint64_t> end_jumps;
  for (const MatchArm& arm : node.arms) {
    const Pattern& pattern = arm.pattern;
    // Stays empty for the wildcard and binding patterns, which match any subject and pop it here;
    // the other patterns set it and share the test code below.
    std::optional<uint64_t> test;  // constant of a MatchConst, or the class name
    bool by_class = false;
    switch (pattern.kind()) {
      case PatternKind::Wildcard:
        state.emit(OpCode::Pop);
        break;
      case PatternKind::Binding:
        state.emit(OpCode::Dup);
        state.emit(OpCode::SetLocal, state.local_slot(pattern.as<Pattern::Binding>().name));
        state.emit(OpCode::Pop);
        break;
      case PatternKind::Number:
        test = state.float_constant(pattern.as<Pattern::Number>().value);
        break;
      case PatternKind::StringLit:
        test = state.string_constant(pattern.as<Pattern::StringLit>().value);
        break;
      case PatternKind::Vacuum:
        test = state.vacuum_constant();
        break;
      case PatternKind::Capsule:
        test = state.string_constant(pattern.as<Pattern::Capsule>().name);
        by_class = true;
        break;
    }
    // Such an arm needs no test. Later arms are still compiled, but its jump to the end keeps
    // control from reaching them.
    if (!test) {
      ORX_TRY(state.compile_block(arm.body));
      end_jumps.push_back(state.emit(OpCode::Jump, 0));
      continue;
    }
    // The test works on a copy, so the subject is still there for the next arm when it fails.
    // next_arm is patched behind the arm's end jump, where the following test starts.
    state.emit(OpCode::Dup);
    state.emit(by_class ? OpCode::MatchCapsule : OpCode::MatchConst, *test);
    uint64_t next_arm = state.emit(OpCode::JumpIfFalse, 0);
    state.emit(OpCode::Pop);
    ORX_TRY(state.compile_block(arm.body));
    end_jumps.push_back(state.emit(OpCode::Jump, 0));
    state.patch(next_arm, state.here());
  }
  state.emit(OpCode::Pop);  // no arm matched: drop the subject
  // These jumps must land after the Pop above: a matching arm has already removed the subject, and
  // a second Pop would take a value that belongs to the surrounding code.
  for (uint64_t jump : end_jumps) state.patch(jump, state.here());
  return ok_status();
}

// explore { B } divert (n) { H }: the VM enters the handler with the error
// value on the stack.
Status compile_explore(Compiler::State& state, const Statement::Explore& node) {
  uint64_t begin = state.emit(OpCode::BeginExplore, 0);
  ++state.current().open_explores;
  Status body = state.compile_block(node.body);
  // The count drops before the body's status is checked, so it is restored on failure as well. It
  // must also be down before the handler is compiled: the handler runs outside the block, and a
  // clip there must not close it again.
  --state.current().open_explores;
  ORX_TRY(body);
  // Normal completion closes the handler and jumps over its code. BeginExplore is then pointed
  // just past that jump, at the instruction that stores the error value.
  state.emit(OpCode::EndExplore);
  uint64_t to_end = state.emit(OpCode::Jump, 0);
  state.patch(begin, state.here());
  state.emit(OpCode::SetLocal, state.local_slot(node.error_name));
  // Together with the SetLocal above, this is the same sequence as an assignment statement; the
  // pushed Vacuum is popped at once and the stack ends level.
  state.emit_constant(state.vacuum_constant());
  state.emit(OpCode::Pop);
  ORX_TRY(state.compile_block(node.handler));
  state.patch(to_end, state.here());
  return ok_status();
}

Status compile_spawn(Compiler::State& state, const Statement::Spawn& node) {
  // Name and argument count are checked while compiling, so the function must already be in
  // fn_arities at this point. The instruction carries the name as a string constant, not an
  // address.
  auto arity = state.fn_arities.find(node.function);
  if (arity == state.fn_arities.end()) {
    return fail(fmt::format("spawn: unknown function '{}'", node.function));
  }
  if (arity->second != node.args.size()) {
    return fail(fmt::format("spawn: '{}' expects {} args, got {}", node.function, arity->second,
                            node.args.size()));
  }
  for (const Expr& arg : node.args) ORX_TRY(state.compile_expression(arg));
  state.emit(OpCode::Spawn, state.string_constant(node.function), node.args.size());
  state.emit(OpCode::Pop);
  return ok_status();
}

}  // namespace

// Stops at the first statement that fails. A block opens no scope of its own: its locals belong to
// the whole body and stay visible after it.
Status Compiler::State::compile_block(const StatementList& block) {
  for (const Statement& statement : block) ORX_TRY(compile_statement(statement));
  return ok_status();
}

Status Compiler::State::compile_node(const Statement& statement) {
  switch (statement.kind()) {
    case StatementKind::Dock: {
      const std::string& path = statement.as<Statement::Dock>().path;
      size_t dot = path.rfind('.');
      std::string name = dot == std::string::npos ? path : path.substr(dot + 1);
      if (docked_names.insert(name).second) docked.push_back(std::move(name));
      return ok_status();
    }
    case StatementKind::System:
      return compile_system(statement.as<Statement::System>());
    case StatementKind::Expression: {
      bool echo = echo_statement == &statement;
      ORX_TRY(compile_expression(statement.as<Statement::Expression>().expr));
      if (echo) {
        // value; if value != Vacuum { transmit(value) }; Pop
        emit(OpCode::Dup);
        emit_constant(vacuum_constant());
        emit(OpCode::NotEqual);
        uint64_t skip = emit(OpCode::JumpIfFalse, 0);
        emit_syscall(static_cast<uint8_t>(SyscallKind::Transmit));
        patch(skip, here());
      }
      emit(OpCode::Pop);
      return ok_status();
    }
    case StatementKind::If:
      return compile_if(*this, statement.as<Statement::If>());
    case StatementKind::Orbit:
      return compile_orbit(*this, statement.as<Statement::Orbit>());
    case StatementKind::Capsule: {
      const auto& node = statement.as<Statement::Capsule>();
      return compile_capsule(node.name, node.parent, node.fields, node.methods);
    }
    case StatementKind::Jettison: {
      const auto& node = statement.as<Statement::Jettison>();
      if (node.value) {
        ORX_TRY(compile_expression(*node.value));
      } else {
        emit_constant(string_constant(kJettisonMessage));
      }
      emit(OpCode::Jettison);
      return ok_status();
    }
    case StatementKind::Return: {
      const auto& node = statement.as<Statement::Return>();
      if (node.value) {
        ORX_TRY(compile_expression(*node.value));
      } else {
        emit_constant(vacuum_constant());
      }
      emit(OpCode::Return);
      return ok_status();
    }
    case StatementKind::Explore:
      return compile_explore(*this, statement.as<Statement::Explore>());
    case StatementKind::Match:
      return compile_match(*this, statement.as<Statement::Match>());
    case StatementKind::Spawn:
      return compile_spawn(*this, statement.as<Statement::Spawn>());
    case StatementKind::Send: {
      const auto& node = statement.as<Statement::Send>();
      ORX_TRY(compile_expression(node.target));
      ORX_TRY(compile_expression(node.message));
      emit(OpCode::Send);
      emit(OpCode::Pop);
      return ok_status();
    }
    case StatementKind::Clip:
      return compile_clip(*this);
    case StatementKind::Chamber:
      return ok_status();  // the module is already in the prelude
    case StatementKind::Function: {
      const auto& node = statement.as<Statement::Function>();
      uint64_t skip = emit(OpCode::Jump, 0);
      ORX_TRY(declare_function(node.name, node.params, node.body));
      patch(skip, here());
      return ok_status();
    }
    case StatementKind::For:
      return compile_for(*this, statement.as<Statement::For>());
  }
  return ok_status();
}
