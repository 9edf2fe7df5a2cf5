// Syntax tree: the owned, position-free tree that the parser builds and the
// analyzer, chamber resolver and compiler read.
//
// Every node type is a tagged union: a `node` std::variant whose
// alternatives are the nested structs below, declared in the language's
// fixed order, so `kind()` (the variant index) can drive a plain switch:
//
//   switch (expr.kind()) {
//     case ExprKind::Binary: {
//       const auto& b = expr.as<Expr::Binary>();
//       ...
//
// Nodes own their children (single children boxed in std::unique_ptr, lists
// in std::vector); nothing is shared and nothing points back up.
//
// Depth: trees returned by the parser are at most kMaxSyntaxDepth nodes deep
// as syntax_depth counts (see parser.h), so consumers may walk them
// recursively, except along operator chains, which they walk in a loop
// (a flat chain of 100,000 terms is one level). Destroying a tree
// never recurses, whatever its depth: node destructors take the children
// apart with an explicit work list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#define ORX_BINARY_OPS(X) \
  X(Add, "+")             \
  X(Subtract, "-")        \
  X(Multiply, "*")        \
  X(Divide, "/")          \
  X(Modulo, "%")          \
  X(Equal, "==")          \
  X(NotEqual, "!=")       \
  X(Less, "<")            \
  X(Greater, ">")         \
  X(LessEqual, "<=")      \
  X(GreaterEqual, ">=")

enum class BinaryOp : uint8_t {
#define ORX_BINARY_OP_ENUM(name, text) name,
  ORX_BINARY_OPS(ORX_BINARY_OP_ENUM)
#undef ORX_BINARY_OP_ENUM
};

enum class LogicalOp : uint8_t { And, Or };

enum class UnaryOp : uint8_t { Negate, Not };

// The source text of an operator ("+", "<=", "and", "not", "-").
const char* binary_op_text(BinaryOp op);
const char* logical_op_text(LogicalOp op);
const char* unary_op_text(UnaryOp op);

struct Expr;
struct Statement;
struct SystemBody;
struct CapsuleMethod;
struct MatchArm;
struct DictEntry;
struct FieldInit;

// True when T is one of the variant's alternatives. Nodes convert implicitly
// from exactly those, so no other type (a Statement, say, while a library
// checks whether std::optional<Statement> could be built from an Expr) looks
// convertible to a node.
template <class T, class Variant>
inline constexpr bool kIsAlternative = false;
template <class T, class... Alternatives>
inline constexpr bool kIsAlternative<T, std::variant<Alternatives...>> =
    (std::is_same_v<T, Alternatives> || ...);
template <class T, class Variant>
concept AlternativeOf = kIsAlternative<T, Variant>;

using ExprBox = std::unique_ptr<Expr>;
using StatementList = std::vector<Statement>;

// Expression variants, in their fixed order (ExprKind == variant index).
#define ORX_EXPR_KINDS(X) \
  X(Literal)              \
  X(Number)               \
  X(StringLit)            \
  X(Variable)             \
  X(Assign)               \
  X(Binary)               \
  X(Logical)              \
  X(Unary)                \
  X(Call)                 \
  X(Get)                  \
  X(Set)                  \
  X(Ref)                  \
  X(List)                 \
  X(Index)                \
  X(Dict)                 \
  X(IndexSet)             \
  X(New)                  \
  X(SelfRef)              \
  X(Lambda)               \
  X(SuperCall)            \
  X(Receive)

enum class ExprKind : uint8_t {
#define ORX_KIND_ENUM(name) name,
  ORX_EXPR_KINDS(ORX_KIND_ENUM)
};

// The constants a `Literal` can hold. The parser produces only these three;
// the compiler turns them into the Boolean and Vacuum values.
enum class LiteralValue : uint8_t { Vacuum, False, True };

struct Expr {
  struct Literal {
    LiteralValue value;
  };
  struct Number {
    double value;
  };
  // Quotes removed, backslash sequences left as written.
  struct StringLit {
    std::string value;
  };
  struct Variable {
    std::string name;
  };
  struct Assign {
    std::string name;
    ExprBox value;
  };
  struct Binary {
    ExprBox left;
    BinaryOp op;
    ExprBox right;
  };
  struct Logical {
    ExprBox left;
    LogicalOp op;
    ExprBox right;
  };
  struct Unary {
    UnaryOp op;
    ExprBox operand;
  };
  // A method call has a Get as callee.
  struct Call {
    ExprBox callee;
    std::vector<Expr> args;
  };
  struct Get {
    ExprBox object;
    std::string name;
  };
  struct Set {
    ExprBox object;
    std::string name;
    ExprBox value;
  };
  struct Ref {
    ExprBox target;
  };
  struct List {
    std::vector<Expr> elements;
  };
  struct Index {
    ExprBox object;
    ExprBox index;
  };
  // Entries in source order; repeated keys are kept.
  struct Dict {
    std::vector<DictEntry> entries;
  };
  struct IndexSet {
    ExprBox object;
    ExprBox index;
    ExprBox value;
  };
  struct New {
    std::string class_name;
    std::vector<FieldInit> fields;
  };
  struct SelfRef {};
  struct Lambda {
    std::vector<std::string> params;
    StatementList body;
  };
  struct SuperCall {
    std::string method;
    std::vector<Expr> args;
  };
  struct Receive {};

  using Node =
      std::variant<Literal, Number, StringLit, Variable, Assign, Binary, Logical, Unary, Call, Get,
                   Set, Ref, List, Index, Dict, IndexSet, New, SelfRef, Lambda, SuperCall, Receive>;
  Node node;

  template <AlternativeOf<Node> T>
  Expr(T alternative) : node(std::move(alternative)) {}
  Expr(Expr&&) noexcept;
  Expr& operator=(Expr&&) noexcept;
  ~Expr();

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  // The alternative T; the caller has checked kind() first.
  template <class T>
  T& as() {
    return *std::get_if<T>(&node);
  }
  template <class T>
  const T& as() const {
    return *std::get_if<T>(&node);
  }
};

struct DictEntry {
  Expr key;
  Expr value;
};

struct FieldInit {
  std::string name;
  Expr value;
};

// Statement variants, in their fixed order (StatementKind == variant index).
#define ORX_STATEMENT_KINDS(X) \
  X(Dock)                      \
  X(System)                    \
  X(Expression)                \
  X(If)                        \
  X(Orbit)                     \
  X(Capsule)                   \
  X(Jettison)                  \
  X(Return)                    \
  X(Explore)                   \
  X(Match)                     \
  X(Spawn)                     \
  X(Send)                      \
  X(Clip)                      \
  X(Chamber)                   \
  X(Function)                  \
  X(For)

enum class StatementKind : uint8_t { ORX_STATEMENT_KINDS(ORX_KIND_ENUM) };

struct Statement {
  // Dotted identifiers joined with ".".
  struct Dock {
    std::string path;
  };
  struct System {
    std::string name;
    std::vector<SystemBody> body;
  };
  struct Expression {
    Expr expr;
  };
  // An "else if" is an else_branch holding exactly one If.
  struct If {
    Expr condition;
    StatementList then_branch;
    std::optional<StatementList> else_branch;
  };
  struct Orbit {
    Expr condition;
    StatementList body;
  };
  struct Capsule {
    std::string name;
    std::optional<std::string> parent;
    std::vector<std::string> fields;
    std::vector<CapsuleMethod> methods;
  };
  struct Jettison {
    std::optional<Expr> value;
  };
  struct Return {
    std::optional<Expr> value;
  };
  struct Explore {
    StatementList body;
    std::string error_name;
    StatementList handler;
  };
  struct Match {
    Expr subject;
    std::vector<MatchArm> arms;
  };
  struct Spawn {
    std::string function;
    std::vector<Expr> args;
  };
  struct Send {
    Expr target;
    Expr message;
  };
  struct Clip {};
  // The module path: a dotted path joined with "/", or a string literal
  // without its quotes.
  struct Chamber {
    std::string path;
  };
  struct Function {
    std::string name;
    std::vector<std::string> params;
    StatementList body;
  };
  struct For {
    std::string variable;
    Expr iterable;
    StatementList body;
  };

  using Node = std::variant<Dock, System, Expression, If, Orbit, Capsule, Jettison, Return, Explore,
                            Match, Spawn, Send, Clip, Chamber, Function, For>;
  Node node;

  template <AlternativeOf<Node> T>
  Statement(T alternative) : node(std::move(alternative)) {}
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  StatementKind kind() const { return static_cast<StatementKind>(node.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  T& as() {
    return *std::get_if<T>(&node);
  }
  template <class T>
  const T& as() const {
    return *std::get_if<T>(&node);
  }
};

// An entry of a `system` block.
struct SystemBody {
  // permit <path>("<resource>"): resource without its quotes.
  struct Permit {
    std::string path;
    std::string resource;
  };
  // A named function, or the "launch" entry (name "launch", no params).
  struct Function {
    std::string name;
    std::vector<std::string> params;
    StatementList body;
    bool is_launch = false;
  };

  std::variant<Permit, Function> node;

  bool is_permit() const { return node.index() == 0; }
  const Permit& permit() const { return *std::get_if<Permit>(&node); }
  const Function& function() const { return *std::get_if<Function>(&node); }
};

// The receiver is implicit and not listed in params.
struct CapsuleMethod {
  std::string name;
  std::vector<std::string> params;
  StatementList body;
};

#define ORX_PATTERN_KINDS(X) \
  X(Wildcard)                \
  X(Number)                  \
  X(StringLit)               \
  X(Vacuum)                  \
  X(Capsule)                 \
  X(Binding)

enum class PatternKind : uint8_t { ORX_PATTERN_KINDS(ORX_KIND_ENUM) };

struct Pattern {
  struct Wildcard {};
  struct Number {
    double value;
  };
  struct StringLit {
    std::string value;
  };
  struct Vacuum {};
  // An upper-case-initial name: matches instances of that capsule.
  struct Capsule {
    std::string name;
  };
  struct Binding {
    std::string name;
  };

  std::variant<Wildcard, Number, StringLit, Vacuum, Capsule, Binding> node;

  PatternKind kind() const { return static_cast<PatternKind>(node.index()); }
  template <class T>
  const T& as() const {
    return *std::get_if<T>(&node);
  }
};

#undef ORX_KIND_ENUM

struct MatchArm {
  Pattern pattern;
  StatementList body;
};

struct Program {
  StatementList statements;
};

// Binary and Logical nodes are operators. A chain of them (a + b - c,
// a and b or c) nests along its left operands, one level per operator.
bool is_operator(const Expr& expr);
const Expr& left_operand(const Expr& operator_expr);
const Expr& right_operand(const Expr& operator_expr);

// Number of Statement and Expr nodes on the longest downward path from
// `statement` (a statement with no children has depth 1), where an
// operator's left operand that is itself an operator counts at the
// operator's own depth: consumers walk such flat chains in a loop, so their
// length is not depth. Iterative.
size_t syntax_depth(const Statement& statement);

// Compact S-expression form of a tree, for tests and debugging, e.g.
// (if (< x 1) (then (call transmit "a")) (else (return))).
// Recursive: meant for trees of parser depth; operator chains in a loop.
std::string dump(const Expr& expr);
std::string dump(const Statement& statement);
std::string dump(const Pattern& pattern);
// Top-level statements separated by single spaces.
std::string dump(const Program& program);
