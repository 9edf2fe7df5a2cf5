// Private to the compiler's source files: the compiler's state and the
// per-topic compile functions (statements, expressions, calls).
//
// Every body (top level, function, method, closure) is emitted straight into
// the one final chunk: a body's code is contiguous because the enclosing
// body emits nothing while a nested body is being compiled, and a nested body
// starts right after the Jump that skips it. Addresses are therefore final
// when they are emitted. Each body still interns its constants only against
// its own part of the constant table (the constants added since the body
// began), so the table comes out exactly as if every body were compiled into
// a chunk of its own and appended afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast.h"
#include "bytecode.h"
#include "chunk.h"
#include "compiler.h"
#include "line_table.h"
#include "result.h"
#include "text_map.h"

// Marks a function whose body is being compiled in `fn_addresses`.
inline constexpr uint64_t kAddressPending = UINT64_MAX;

// One body being compiled.
struct FuncContext {
  uint64_t code_base = 0;             // address of the body's first instruction
  uint64_t const_base = 0;            // index of the body's first constant
  std::vector<std::string> locals;    // slot -> name; parameters first
  TextMap<uint64_t> local_slots;      // name -> its first slot
  std::vector<std::string> upvalues;  // capture index -> name (closures only)
  TextMap<uint64_t> upvalue_slots;    // name -> its first capture index
  // One list of pending "clip" jumps per loop of this body, innermost last.
  // Kept per body so that a "clip" in a closure never reaches a loop of the
  // code around the closure.
  std::vector<std::vector<uint64_t>> loop_breaks;
  // Explore blocks open at this point of the body, and how many were open
  // when each loop of `loop_breaks` began: a "clip" closes the handlers of
  // the blocks it leaves, so none of them outlives its block.
  uint32_t open_explores = 0;
  std::vector<uint32_t> loop_open_explores;
  // Function name -> the constant of this body that will hold its entry
  // address once the function has been placed.
  TextMap<uint64_t> address_placeholders;
};

// Compile-time record of a capsule class.
struct CapsuleClassMeta {
  std::vector<std::string> fields;  // own fields, in declaration order
  std::optional<std::string> parent;
  TextMap<uint64_t> methods;        // method name -> entry address
  TextMap<uint64_t> method_params;  // method name -> parameter count
};

struct Compiler::State {
  Chunk chunk;                      // the final chunk: every body is emitted into it
  std::vector<FuncContext> funcs;   // innermost last; entry 0 is the top level
  std::vector<std::string> docked;  // names that read as Vacuum
  TextSet docked_names;
  FnTable fn_arities;
  FnTable fn_addresses;
  TextMap<CapsuleClassMeta> classes;
  uint64_t temp_counter = 0;
  // Each body interns against its own constants only: those at or after its
  // const_base.
  ConstantIndex constant_index;
  // Function name -> constants (of any body) still waiting for its address.
  TextMap<std::vector<uint64_t>> pending_addresses;

  // Diagnostics (only with a trace): the place of the statement being
  // compiled, the first instruction not yet given a place, the innermost
  // located statement that failed, and the names a failed lookup could
  // have meant.
  FileTrace* trace = nullptr;
  SourcePosition position;
  uint64_t unplaced_from = 0;
  const Statement* failed_statement = nullptr;
  std::vector<std::string> names_in_scope;

  // An interactive session: the top-level expression statement whose value
  // is printed instead of dropped (Compiler::compile_more).
  const Statement* echo_statement = nullptr;

  State();

  // compiler.cpp: program entry, functions, capsules, constants, emission.
  void load_prelude(Chunk prelude, const FnTable& addresses, const FnTable& arities);
  // Sets the entry of function `name` (or marks it pending); an entry it
  // replaces is kept in the chunk's replaced functions.
  void set_function_address(const std::string& name, uint64_t address);
  Status compile_function(const std::vector<std::string>& params, const StatementList& body,
                          const std::vector<std::string>* upvalues, std::string_view name);
  Status declare_function(const std::string& name, const std::vector<std::string>& params,
                          const StatementList& body);
  Status compile_system(const Statement::System& system);
  Status compile_capsule(const std::string& name, const std::optional<std::string>& parent,
                         const std::vector<std::string>& fields,
                         const std::vector<CapsuleMethod>& methods);
  Status compile_lambda(const Expr::Lambda& lambda);
  uint64_t local_slot(std::string_view name);
  std::optional<uint64_t> find_local(std::string_view name) const;
  std::optional<uint64_t> find_upvalue(std::string_view name) const;
  std::string next_temp_name(std::string_view prefix, uint64_t number) const;

  uint64_t float_constant(double value);
  uint64_t string_constant(std::string_view text);
  uint64_t boolean_constant(bool value);
  uint64_t vacuum_constant();
  // The first constant of the current body equal to `value`, appended when
  // there is none.
  uint64_t interned(Value value);
  uint64_t appended(Value value);  // without looking for an equal one
  uint64_t function_address_constant(const std::string& name);

  FuncContext& current() { return funcs.back(); }
  uint64_t here() const { return chunk.code.size(); }
  uint64_t emit(OpCode op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0);
  uint64_t emit_syscall(uint8_t kind);
  void emit_constant(uint64_t index) { emit(OpCode::Constant, index); }
  // Points the jump at `at` to `target`.
  void patch(uint64_t at, uint64_t target);

  // Gives the instructions emitted since the last call the current place.
  void place_instructions();
  // Names a failed lookup could have meant: locals, captures, functions.
  void note_names_in_scope();

  // compiler_stmt.cpp
  Status compile_statement(const Statement& statement);  // tracks places, then compile_node
  Status compile_node(const Statement& statement);
  Status compile_block(const StatementList& block);

  // compiler_expr.cpp
  Status compile_expression(const Expr& expr);
  Status compile_variable(const std::string& name);
  Status compile_new(const Expr::New& node);

  // compiler_calls.cpp
  Status compile_call(const Expr::Call& call);
  Status compile_higher_order(std::string_view method, const Expr& object,
                              const std::vector<Expr>& args);
};
