// Compiler: program entry, prelude, function and closure bodies, capsules,
// constants and the function address fix-ups.
#include "compiler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <utility>

#include "compiler_impl.h"
#include "source_map.h"

namespace {

// The Float that an address constant holds until its function is placed:
// the all-ones address converted to a double (2^64).
constexpr double kPlaceholderAddress = static_cast<double>(kAddressPending);

}  // namespace

// ---------------------------------------------------------------------------
// Compiler

Compiler::Compiler() : state_(std::make_unique<State>()) {}
Compiler::~Compiler() = default;
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;

Compiler& Compiler::with_prelude(Chunk chunk, const FnTable& fn_addresses,
                                 const FnTable& fn_arities) {
  state_->load_prelude(std::move(chunk), fn_addresses, fn_arities);
  return *this;
}

Compiler& Compiler::with_trace(FileTrace* trace) {
  state_->trace = trace;
  return *this;
}

Result<CompiledProgram> Compiler::compile(const Program& program) && {
  State& state = *state_;
  state.unplaced_from = state.here();
  for (const Statement& statement : program.statements) {
    Status compiled = state.compile_statement(statement);
    if (!compiled.ok()) {
      if (state.trace) {
        state.trace->compile_failed(state.failed_statement, compiled.error(), state.names_in_scope);
      }
      return compiled.take_error();
    }
  }
  state.emit(OpCode::Halt);
  if (state.trace) state.place_instructions();
  return CompiledProgram{std::move(state.chunk), std::move(state.fn_addresses),
                         std::move(state.fn_arities), RuleWaivers{}};
}

uint64_t Compiler::code_size() const {
  return state_->here();
}

Result<Compiler::Step> Compiler::compile_more(const Program& program, Chunk modules,
                                              const FnTable& module_addresses,
                                              const FnTable& module_arities, bool echo) {
  State saved = *state_;
  State& state = *state_;
  uint64_t entry = state.here();
  // The modules were compiled for this place: only their constants move.
  uint64_t first_constant = state.chunk.constants.size();
  merge_chunk(state.chunk, std::move(modules), first_constant, 0);
  for (uint64_t i = first_constant; i < state.chunk.constants.size(); ++i)
    state.constant_index.add(state.chunk.constants[i], i);
  for (uint64_t at = entry; at < state.here(); ++at) {
    if (state.chunk.code[at].op == OpCode::Halt)
      state.chunk.code[at] = make_instr(OpCode::Jump, at + 1);
  }
  for (const auto& [name, address] : module_addresses) state.set_function_address(name, address);
  for (const auto& [name, arity] : module_arities) state.fn_arities[name] = arity;

  state.unplaced_from = state.here();
  for (const Statement& statement : program.statements) {
    state.echo_statement = echo && statement.is<Statement::Expression>() ? &statement : nullptr;
    Status compiled = state.compile_statement(statement);
    if (!compiled.ok()) {
      if (state.trace) {
        state.trace->compile_failed(state.failed_statement, compiled.error(), state.names_in_scope);
      }
      *state_ = std::move(saved);
      return compiled.take_error();
    }
  }
  state.echo_statement = nullptr;
  state.emit(OpCode::Halt);
  if (state.trace) state.place_instructions();
  return Step{CompiledProgram{state.chunk, state.fn_addresses, state.fn_arities, RuleWaivers{}},
              entry};
}

// ---------------------------------------------------------------------------
// State

Compiler::State::State() {
  funcs.emplace_back();
}

void Compiler::State::load_prelude(Chunk prelude, const FnTable& addresses,
                                   const FnTable& arities) {
  if (prelude.code.empty() && addresses.empty()) return;
  // Module functions are functions of the program: named as a value, one
  // yields its entry address like any other function.
  for (const auto& [name, address] : addresses) set_function_address(name, address);
  for (const auto& [name, arity] : arities) fn_arities[name] = arity;

  uint64_t first_constant = chunk.constants.size();
  uint64_t first_instruction = here();
  merge_chunk(chunk, std::move(prelude), first_constant, first_instruction);
  for (uint64_t i = first_constant; i < chunk.constants.size(); ++i) {
    constant_index.add(chunk.constants[i], i);
  }
  // Execution falls through from the prelude's code into the program's.
  for (uint64_t at = first_instruction; at < here(); ++at) {
    if (chunk.code[at].op == OpCode::Halt) chunk.code[at] = make_instr(OpCode::Jump, at + 1);
  }
}

void Compiler::State::set_function_address(const std::string& name, uint64_t address) {
  auto [placed, inserted] = fn_addresses.try_emplace(name, address);
  if (inserted) return;
  if (placed->second != kAddressPending && placed->second != address) {
    chunk.replaced_functions.push_back(placed->second);
  }
  placed->second = address;
}

uint64_t Compiler::State::emit(OpCode op, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  chunk.code.push_back(make_instr(op, a, b, c, d));
  return chunk.code.size() - 1;
}

void Compiler::State::place_instructions() {
  std::vector<SourcePosition>& positions = trace->table().positions;
  if (positions.size() < here()) positions.resize(here());
  for (uint64_t at = unplaced_from; at < here(); ++at) positions[at] = position;
  unplaced_from = here();
}

void Compiler::State::note_names_in_scope() {
  names_in_scope = current().locals;
  names_in_scope.insert(names_in_scope.end(), current().upvalues.begin(), current().upvalues.end());
  names_in_scope.insert(names_in_scope.end(), docked.begin(), docked.end());
  for (const auto& [name, arity] : fn_arities) names_in_scope.push_back(name);
}

// With a trace, each located statement gives its line to the instructions
// emitted for it; those of an enclosing statement (a loop's closing jump,
// say) get the enclosing line back.
Status Compiler::State::compile_statement(const Statement& statement) {
  if (!trace) return compile_node(statement);
  SourcePosition enclosing = position;
  std::optional<uint32_t> line = trace->line_of(statement);
  if (line) {
    place_instructions();
    position = SourcePosition{trace->file(), *line};
  }
  Status compiled = compile_node(statement);
  place_instructions();
  position = enclosing;
  if (!compiled.ok() && line && !failed_statement) failed_statement = &statement;
  return compiled;
}

uint64_t Compiler::State::emit_syscall(uint8_t kind) {
  chunk.code.push_back(make_syscall(kind));
  return chunk.code.size() - 1;
}

void Compiler::State::patch(uint64_t at, uint64_t target) {
  chunk.code[at].a = static_cast<uint32_t>(target);
}

// Constants ------------------------------------------------------------------

uint64_t Compiler::State::float_constant(double value) {
  return interned(Value::number(value));
}

uint64_t Compiler::State::string_constant(std::string_view text) {
  if (auto found = constant_index.find_text(text, current().const_base)) return *found;
  return appended(Value::string(text));
}

uint64_t Compiler::State::boolean_constant(bool value) {
  return interned(Value::boolean(value));
}

uint64_t Compiler::State::vacuum_constant() {
  return interned(Value::vacuum());
}

uint64_t Compiler::State::interned(Value value) {
  if (auto found = constant_index.find(value, current().const_base)) return *found;
  return appended(std::move(value));
}

uint64_t Compiler::State::appended(Value value) {
  uint64_t at = chunk.constants.append(std::move(value));
  constant_index.add(chunk.constants[at], at);
  return at;
}

// The constant through which the current body calls or names function
// `name`: its entry address when the function has been placed, otherwise a
// placeholder of this body that is set once the function is placed. Each
// function gets a placeholder of its own, so that a body referring to
// itself and to a later function keeps the two apart.
uint64_t Compiler::State::function_address_constant(const std::string& name) {
  auto placed = fn_addresses.find(name);
  if (placed != fn_addresses.end() && placed->second != kAddressPending) {
    return float_constant(static_cast<double>(placed->second));
  }
  FuncContext& context = current();
  auto [slot, inserted] = context.address_placeholders.try_emplace(name, chunk.constants.size());
  if (inserted) {
    chunk.constants.append(Value::number(kPlaceholderAddress));
    pending_addresses[name].push_back(slot->second);
  }
  return slot->second;
}

// Locals -----------------------------------------------------------------------

uint64_t Compiler::State::local_slot(std::string_view name) {
  FuncContext& context = current();
  auto it = context.local_slots.find(name);
  if (it != context.local_slots.end()) return it->second;
  uint64_t slot = context.locals.size();
  context.locals.emplace_back(name);
  context.local_slots.emplace(std::string(name), slot);
  return slot;
}

std::optional<uint64_t> Compiler::State::find_local(std::string_view name) const {
  const FuncContext& context = funcs.back();
  auto it = context.local_slots.find(name);
  if (it == context.local_slots.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Compiler::State::find_upvalue(std::string_view name) const {
  const FuncContext& context = funcs.back();
  auto it = context.upvalue_slots.find(name);
  if (it == context.upvalue_slots.end()) return std::nullopt;
  return it->second;
}

std::string Compiler::State::next_temp_name(std::string_view prefix, uint64_t number) const {
  return fmt::format("{}{}", prefix, number);
}

// Bodies -----------------------------------------------------------------------

// Compiles one body at the current end of the code: parameters become the
// first locals (a repeated name takes two slots; lookups find the first),
// and every body ends with an implicit return of Vacuum.
Status Compiler::State::compile_function(const std::vector<std::string>& params,
                                         const StatementList& body,
                                         const std::vector<std::string>* upvalues,
                                         std::string_view name) {
  FuncContext context;
  context.code_base = here();
  context.const_base = chunk.constants.size();
  context.locals = params;
  for (uint64_t slot = 0; slot < params.size(); ++slot) {
    context.local_slots.try_emplace(params[slot], slot);
  }
  if (upvalues != nullptr) {
    context.upvalues = *upvalues;
    for (uint64_t index = 0; index < upvalues->size(); ++index) {
      context.upvalue_slots.try_emplace((*upvalues)[index], index);
    }
  }
  funcs.push_back(std::move(context));
  uint64_t entry = here();
  ORX_TRY(compile_block(body));
  emit_constant(vacuum_constant());
  emit(OpCode::Return);
  funcs.pop_back();
  if (trace) trace->table().bodies.push_back(LineTable::Body{entry, here(), std::string(name)});
  return ok_status();
}

// Places function `name` at the current end of the code and makes every
// constant that refers to it, in this body or any earlier one, hold its
// entry address.
Status Compiler::State::declare_function(const std::string& name,
                                         const std::vector<std::string>& params,
                                         const StatementList& body) {
  fn_arities[name] = params.size();
  set_function_address(name, kAddressPending);
  uint64_t entry = here();
  ORX_TRY(compile_function(params, body, nullptr, name));
  set_function_address(name, entry);

  auto pending = pending_addresses.find(name);
  if (pending != pending_addresses.end()) {
    for (uint64_t index : pending->second) {
      chunk.constants.set(index, Value::number(static_cast<double>(entry)));
      constant_index.add(chunk.constants[index], index);
    }
    pending_addresses.erase(pending);
  }
  for (FuncContext& context : funcs) context.address_placeholders.erase(name);
  return ok_status();
}

// The program entry: the block's ordinary functions are skipped, and
// execution falls into the first launch entry's body.
Status Compiler::State::compile_system(const Statement::System& system) {
  for (const SystemBody& entry : system.body) {
    if (entry.is_permit()) continue;
    const SystemBody::Function& function = entry.function();
    fn_arities[function.name] = function.params.size();
    // Until placed, calls of the block's functions wait for the block's own
    // entry addresses, also where the name belonged to an earlier function.
    set_function_address(function.name, kAddressPending);
  }
  auto is_launch = [](const SystemBody::Function& function) {
    return function.is_launch || function.name == "launch";
  };
  uint64_t skip = emit(OpCode::Jump, 0);
  for (const SystemBody& entry : system.body) {
    if (entry.is_permit() || is_launch(entry.function())) continue;
    const SystemBody::Function& function = entry.function();
    ORX_TRY(declare_function(function.name, function.params, function.body));
  }
  uint64_t launch_entry = here();
  for (const SystemBody& entry : system.body) {
    if (entry.is_permit() || !is_launch(entry.function())) continue;
    const SystemBody::Function& function = entry.function();
    ORX_TRY(declare_function(function.name, function.params, function.body));
  }
  patch(skip, launch_entry);
  return ok_status();
}

// A closure: the body lies behind a Jump, and the closure captures a copy of
// every local of the enclosing body as it is at this point.
Status Compiler::State::compile_lambda(const Expr::Lambda& lambda) {
  std::vector<std::string> captured = current().locals;
  for (const std::string& name : captured) emit(OpCode::GetLocal, *find_local(name));
  uint64_t skip = emit(OpCode::Jump, 0);
  uint64_t entry = here();
  ORX_TRY(compile_function(lambda.params, lambda.body, &captured, "<lambda>"));
  patch(skip, here());
  emit(OpCode::MakeClosure, entry, lambda.params.size(), captured.size());
  return ok_status();
}

Status Compiler::State::compile_capsule(const std::string& name,
                                        const std::optional<std::string>& parent,
                                        const std::vector<std::string>& fields,
                                        const std::vector<CapsuleMethod>& methods) {
  CapsuleClassMeta meta;
  meta.fields = fields;
  meta.parent = parent;
  for (const CapsuleMethod& method : methods)
    meta.method_params[method.name] = method.params.size();
  classes[name] = std::move(meta);

  // Method names in order of first definition: the method table lists each
  // once, with the address of its last definition.
  std::vector<const std::string*> order;
  TextMap<uint64_t> addresses;
  uint64_t skip = emit(OpCode::Jump, 0);
  for (const CapsuleMethod& method : methods) {
    std::vector<std::string> params;
    params.reserve(method.params.size() + 1);
    params.emplace_back("self");
    params.insert(params.end(), method.params.begin(), method.params.end());
    uint64_t entry = here();
    ORX_TRY(compile_function(params, method.body, nullptr, trace ? name + "." + method.name : ""));
    auto [it, inserted] = addresses.insert_or_assign(method.name, entry);
    if (inserted) order.push_back(&it->first);
  }
  patch(skip, here());

  CapsuleClassMeta& record = classes[name];
  record.methods = addresses;
  std::string field_list = fmt::format("{}", fmt::join(fields, ","));
  std::string method_table;
  for (const std::string* method : order) {
    auto params = record.method_params.find(*method);
    uint64_t count = params == record.method_params.end() ? 0 : params->second;
    if (!method_table.empty()) method_table += ',';
    method_table += fmt::format("{}:{}:{}", *method, addresses.at(*method), count);
  }
  uint64_t name_k = string_constant(name);
  uint64_t parent_k = parent ? string_constant(*parent) : vacuum_constant();
  uint64_t fields_k = string_constant(field_list);
  uint64_t methods_k = string_constant(method_table);
  emit(OpCode::DefineCapsule, name_k, parent_k, fields_k, methods_k);
  return ok_status();
}
