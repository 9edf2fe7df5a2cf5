/*
 * Implements the syntax tree's operations: taking nodes apart, measuring their depth and writing
 * them as S-expressions. Two visitors list the direct children of an expression or a statement,
 * and both the destructors and the depth measurement rest on them. Destruction and measuring use
 * explicit work lists instead of recursion, so that deep nesting does not use up the call stack
 * there. The dump code has its own dispatch over the node types and appends to one shared string;
 * it loops along the left side of operator chains but recurses for other nesting. Trees with
 * emptied boxes can be destroyed and dumped, while measuring expects whole operator nodes.
 */
#include "ast.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "text.h"

// These asserts tie the numbers of the kind enums to the positions of the variant alternatives.
// The sizes catch an alternative added or removed, and the checks on single types catch a shift in
// the order ahead of them. Enum and variant must be edited together and in the same order.
static_assert(std::variant_size_v<Expr::Node> == 21);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ExprKind::Receive), Expr::Node>,
                   Expr::Receive>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ExprKind::Dict), Expr::Node>,
                   Expr::Dict>);
static_assert(std::variant_size_v<Statement::Node> == 16);
static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<size_t>(StatementKind::For), Statement::Node>,
              Statement::For>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(StatementKind::Chamber),
                                                        Statement::Node>,
                             Statement::Chamber>);

const char* binary_op_text(BinaryOp op) {
  // The table is generated from the operator list by position, so the enumerators must start at
  // zero and follow that list's order; the lookup has no bounds check.
  static const char* const kTexts[] = {
#define ORX_BINARY_OP_TEXT(name, text) text,
      ORX_BINARY_OPS(ORX_BINARY_OP_TEXT)
#undef ORX_BINARY_OP_TEXT
  };
  return kTexts[static_cast<int>(op)];
}

const char* logical_op_text(LogicalOp op) {
  return op == LogicalOp::And ? "and" : "or";
}

const char* unary_op_text(UnaryOp op) {
  return op == UnaryOp::Negate ? "-" : "not";
}

namespace {

template <class T, class... U>
constexpr bool is_one_of = (std::is_same_v<T, U> || ...);

// Calls on_expr for every direct child expression of `expr` and on_list for
// every statement list it owns, in field order. Empty boxes (left behind by
// a move) are skipped. Works on const and mutable nodes alike.
template <class E, class OnExpr, class OnList>
void for_each_child(E& expr, OnExpr&& on_expr, OnList&& on_list) {
  auto box = [&](auto& child) {
    if (child) on_expr(*child);
  };
  auto each = [&](auto& children) {
    for (auto& child : children) on_expr(child);
  };
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        // T carries no const, so the same branches serve both kinds of access. A node type named
        // in no branch counts as a leaf; a new type that holds children needs a branch here, or
        // destruction and depth would overlook them.
        if constexpr (std::is_same_v<T, Expr::Assign>) {
          box(n.value);
        } else if constexpr (is_one_of<T, Expr::Binary, Expr::Logical>) {
          box(n.left);
          box(n.right);
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          box(n.operand);
        } else if constexpr (std::is_same_v<T, Expr::Call>) {
          box(n.callee);
          each(n.args);
        } else if constexpr (std::is_same_v<T, Expr::Get>) {
          box(n.object);
        } else if constexpr (std::is_same_v<T, Expr::Set>) {
          box(n.object);
          box(n.value);
        } else if constexpr (std::is_same_v<T, Expr::Ref>) {
          box(n.target);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          each(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          box(n.object);
          box(n.index);
        } else if constexpr (std::is_same_v<T, Expr::Dict>) {
          for (auto& entry : n.entries) {
            on_expr(entry.key);
            on_expr(entry.value);
          }
        } else if constexpr (std::is_same_v<T, Expr::IndexSet>) {
          box(n.object);
          box(n.index);
          box(n.value);
        } else if constexpr (std::is_same_v<T, Expr::New>) {
          for (auto& field : n.fields) on_expr(field.value);
        } else if constexpr (std::is_same_v<T, Expr::Lambda>) {
          on_list(n.body);
        } else if constexpr (std::is_same_v<T, Expr::SuperCall>) {
          each(n.args);
        }
      },
      expr.node);
}

// The counterpart for statements: on_expr gets the expressions a statement holds directly, on_list
// its statement lists. Expressions held by value are passed on even after they were moved from, so
// an expression statement reports a child in any state.
template <class S, class OnExpr, class OnList>
void for_each_child_of_statement(S& statement, OnExpr&& on_expr, OnList&& on_list) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Statement::System>) {
          for (auto& entry : n.body) {
            if (auto* fn = std::get_if<SystemBody::Function>(&entry.node)) on_list(fn->body);
          }
        } else if constexpr (std::is_same_v<T, Statement::Expression>) {
          on_expr(n.expr);
        } else if constexpr (std::is_same_v<T, Statement::If>) {
          on_expr(n.condition);
          on_list(n.then_branch);
          if (n.else_branch) on_list(*n.else_branch);
        } else if constexpr (is_one_of<T, Statement::Orbit>) {
          on_expr(n.condition);
          on_list(n.body);
        } else if constexpr (std::is_same_v<T, Statement::Capsule>) {
          for (auto& method : n.methods) on_list(method.body);
        } else if constexpr (is_one_of<T, Statement::Jettison, Statement::Return>) {
          if (n.value) on_expr(*n.value);
        } else if constexpr (std::is_same_v<T, Statement::Explore>) {
          on_list(n.body);
          on_list(n.handler);
        } else if constexpr (std::is_same_v<T, Statement::Match>) {
          on_expr(n.subject);
          for (auto& arm : n.arms) on_list(arm.body);
        } else if constexpr (std::is_same_v<T, Statement::Spawn>) {
          for (auto& arg : n.args) on_expr(arg);
        } else if constexpr (std::is_same_v<T, Statement::Send>) {
          on_expr(n.target);
          on_expr(n.message);
        } else if constexpr (std::is_same_v<T, Statement::Function>) {
          on_list(n.body);
        } else if constexpr (std::is_same_v<T, Statement::For>) {
          on_expr(n.iterable);
          on_list(n.body);
        }
      },
      statement.node);
}

// Node must be deduced without const, since exactly Expr selects the expression visitor. An empty
// list does not count: a lambda with an empty body has no children, while a call with a callee has
// one even without arguments.
template <class Node>
bool has_children(Node& node) {
  bool any = false;
  auto on_expr = [&](Expr&) { any = true; };
  auto on_list = [&](StatementList& list) { any = any || !list.empty(); };
  if constexpr (std::is_same_v<Node, Expr>) {
    for_each_child(node, on_expr, on_list);
  } else {
    for_each_child_of_statement(node, on_expr, on_list);
  }
  return any;
}

// Takes a tree apart without recursion: children are moved into work lists
// and each node is destroyed only once it has no children left.
class Dismantler {
 public:
  // The root itself stays with the caller; its nested descendants move into the lists, and each
  // turn of the loop destroys one of them. For f(g(x)), the call g(x) is queued when the outer
  // call's children are taken, while the names f, g and x, being leaves, stay with their owners.
  template <class Node>
  void run(Node& root) {
    take_children(root);
    while (!exprs_.empty() || !statements_.empty()) {
      if (!exprs_.empty()) {
        // Moved into a local before the pop, because take_children may push to the same vector and
        // reallocate it. The local dies at the end of this block, when its descendants with
        // children have already moved to the lists, so its destructor cannot start a deep
        // recursion.
        Expr node = std::move(exprs_.back());
        exprs_.pop_back();
        take_children(node);
      } else {
        Statement node = std::move(statements_.back());
        statements_.pop_back();
        take_children(node);
      }
    }
  }

 private:
  template <class Node>
  void take_children(Node& node) {
    auto on_expr = [&](Expr& child) {
      // Leaves stay where they are: their destruction goes no deeper, and queueing them would only
      // cost moves. A child moved out leaves an empty shell behind, which the owner destroys.
      if (has_children(child)) exprs_.push_back(std::move(child));
    };
    auto on_list = [&](StatementList& list) {
      for (Statement& child : list) {
        if (has_children(child)) statements_.push_back(std::move(child));
      }
      // Destroys the leaves and emptied shells now, so that has_children no longer counts this
      // list.
      list.clear();
    };
    if constexpr (std::is_same_v<Node, Expr>) {
      for_each_child(node, on_expr, on_list);
    } else {
      for_each_child_of_statement(node, on_expr, on_list);
    }
  }

  std::vector<Expr> exprs_;
  std::vector<Statement> statements_;
};

}  // namespace

// The declared destructors suppress the implicit moves, so they must be defaulted explicitly, here
// and for Statement below. noexcept lets a growing std::vector move its nodes with no fallback to
// copying.
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(Expr&&) noexcept = default;

// Without this body, the default destruction of boxes and lists would recurse once per nesting
// level, and a very deep tree could overflow the stack. Leaves skip the work lists altogether. For
// a + b the Dismantler queues nothing, as both operands are leaves, and the boxes are then freed
// as usual.
Expr::~Expr() {
  if (has_children(*this)) Dismantler().run(*this);
}

Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;

// Covers statements nested in lists as well as their expressions: one Dismantler takes both, so
// lambdas and statements nested in turn are flattened too.
Statement::~Statement() {
  if (has_children(*this)) Dismantler().run(*this);
}

// Only nodes with a left and a right operand that form chains qualify; Unary does not. The two
// accessors below require this to hold and the box in question to be filled.
bool is_operator(const Expr& expr) {
  return expr.is<Expr::Binary>() || expr.is<Expr::Logical>();
}

const Expr& left_operand(const Expr& expr) {
  return expr.is<Expr::Binary>() ? *expr.as<Expr::Binary>().left : *expr.as<Expr::Logical>().left;
}

const Expr& right_operand(const Expr& expr) {
  return expr.is<Expr::Binary>() ? *expr.as<Expr::Binary>().right : *expr.as<Expr::Logical>().right;
}

// The statement itself counts as 1 and each step to a child adds 1, except along the left side of
// operator chains. As an expression statement, a + b + c gives 3: the statement is at 1, both
// operators at 2, the operands at 3. a + (b + c) gives 4, because the right-hand operator sits at
// 3 and its operands at 4.
size_t syntax_depth(const Statement& statement) {
  struct Item {
    const Expr* expr;
    const Statement* statement;
    size_t depth;
  };
  std::vector<Item> stack{{nullptr, &statement, 1}};
  size_t deepest = 0;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, item.depth);
    auto on_expr = [&](const Expr& child) { stack.push_back({&child, nullptr, item.depth + 1}); };
    auto on_list = [&](const StatementList& list) {
      for (const Statement& child : list) stack.push_back({nullptr, &child, item.depth + 1});
    };
    if (item.expr && is_operator(*item.expr)) {
      // A left operand that is itself an operator continues a flat chain
      // (a + b + c ...), which the consumers walk in a loop: it stays at the
      // same depth. Only right operands go one level deeper.
      const Expr& left = left_operand(*item.expr);
      stack.push_back({&left, nullptr, is_operator(left) ? item.depth : item.depth + 1});
      on_expr(right_operand(*item.expr));
    } else if (item.expr) {
      for_each_child(*item.expr, on_expr, on_list);
    } else {
      for_each_child_of_statement(*item.statement, on_expr, on_list);
    }
  }
  return deepest;
}

// ---- S-expression dump ----

namespace {

void dump_to(std::string& out, const Expr& expr);
void dump_to(std::string& out, const Statement& statement);

void dump_names(std::string& out, const std::vector<std::string>& names) {
  out += '(';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  out += ')';
}

// Appends " item item ..." for a list of statements or expressions.
template <class List>
void dump_items(std::string& out, const List& items) {
  // The space goes in front of each item, so an empty list adds nothing: [] becomes "(list)" and
  // [a, b] becomes "(list a b)".
  for (const auto& item : items) {
    out += ' ';
    dump_to(out, item);
  }
}

void dump_box(std::string& out, const ExprBox& box) {
  if (box) {
    dump_to(out, *box);
  } else {
    // A node emptied by a move can still be dumped; the marker takes the operand's place where a
    // dereference would hit null.
    out += "<moved>";
  }
}

// An operator chain, its left spine written in a loop: "(op " for every
// operator from the outermost in, the innermost left operand, then " right)"
// for every operator from the innermost out.
void dump_chain(std::string& out, const Expr& expr) {
  // For (a and b) or c the spine holds the `or`, then the `and`. The first loop over it writes
  // "(or (and ", the innermost left operand adds "a", and the reverse loop adds " b)" and " c)",
  // which gives "(or (and a b) c)".
  std::vector<const Expr*> spine;
  const Expr* node = &expr;
  do {
    spine.push_back(node);
    // Tested before left_operand, which would dereference the empty box. The spine then ends at
    // this node and dump_box writes the marker for its left side.
    if (node->is<Expr::Binary>() ? !node->as<Expr::Binary>().left
                                 : !node->as<Expr::Logical>().left) {
      break;
    }
    node = &left_operand(*node);
  } while (is_operator(*node));
  for (const Expr* link : spine) {
    out += '(';
    out += link->is<Expr::Binary>() ? binary_op_text(link->as<Expr::Binary>().op)
                                    : logical_op_text(link->as<Expr::Logical>().op);
    out += ' ';
  }
  const Expr* innermost = spine.back();
  dump_box(out, innermost->is<Expr::Binary>() ? innermost->as<Expr::Binary>().left
                                              : innermost->as<Expr::Logical>().left);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    out += ' ';
    dump_box(out, (*it)->is<Expr::Binary>() ? (*it)->as<Expr::Binary>().right
                                            : (*it)->as<Expr::Logical>().right);
    out += ')';
  }
}

void dump_to(std::string& out, const Expr& expr) {
  // Operators branch off before the visit, so a left-leaning chain of thousands of terms takes one
  // frame of dump_chain instead of one per term.
  if (is_operator(expr)) return dump_chain(out, expr);
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Literal>) {
          out += n.value == LiteralValue::Vacuum ? "Vacuum"
                 : n.value == LiteralValue::True ? "true"
                                                 : "false";
        } else if constexpr (std::is_same_v<T, Expr::Number>) {
          out += float_display(n.value);
        } else if constexpr (std::is_same_v<T, Expr::StringLit>) {
          out += quote_escaped(n.value);
        } else if constexpr (std::is_same_v<T, Expr::Variable>) {
          out += n.name;
        } else if constexpr (std::is_same_v<T, Expr::Assign>) {
          out += "(= " + n.name + ' ';
          dump_box(out, n.value);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          out += '(';
          out += binary_op_text(n.op);
          out += ' ';
          dump_box(out, n.left);
          out += ' ';
          dump_box(out, n.right);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Logical>) {
          out += '(';
          out += logical_op_text(n.op);
          out += ' ';
          dump_box(out, n.left);
          out += ' ';
          dump_box(out, n.right);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          out += '(';
          out += unary_op_text(n.op);
          out += ' ';
          dump_box(out, n.operand);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Call>) {
          out += "(call ";
          dump_box(out, n.callee);
          dump_items(out, n.args);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Get>) {
          out += "(. ";
          dump_box(out, n.object);
          out += ' ' + n.name + ')';
        } else if constexpr (std::is_same_v<T, Expr::Set>) {
          out += "(.= ";
          dump_box(out, n.object);
          out += ' ' + n.name + ' ';
          dump_box(out, n.value);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Ref>) {
          out += "(ref ";
          dump_box(out, n.target);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          out += "(list";
          dump_items(out, n.elements);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          out += "([] ";
          dump_box(out, n.object);
          out += ' ';
          dump_box(out, n.index);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Dict>) {
          out += "(dict";
          // Each pair gets its own parentheses, as in "(dict (k v) (m w))", so keys and values
          // cannot be confused.
          for (const DictEntry& entry : n.entries) {
            out += " (";
            dump_to(out, entry.key);
            out += ' ';
            dump_to(out, entry.value);
            out += ')';
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::IndexSet>) {
          out += "([]= ";
          dump_box(out, n.object);
          out += ' ';
          dump_box(out, n.index);
          out += ' ';
          dump_box(out, n.value);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::New>) {
          out += "(new " + n.class_name;
          for (const FieldInit& field : n.fields) {
            out += " (" + field.name + ' ';
            dump_to(out, field.value);
            out += ')';
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::SelfRef>) {
          out += "self";
        } else if constexpr (std::is_same_v<T, Expr::Lambda>) {
          out += "(fn ";
          dump_names(out, n.params);
          dump_items(out, n.body);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::SuperCall>) {
          out += "(super " + n.method;
          dump_items(out, n.args);
          out += ')';
        } else if constexpr (std::is_same_v<T, Expr::Receive>) {
          out += "receive";
        }
      },
      expr.node);
}

// Plain appends, not fmt: these run once per nesting level of deep trees,
// where a formatting call's large frame adds up.
void dump_block(std::string& out, const char* tag, const StatementList& list) {
  out += " (";
  out += tag;
  dump_items(out, list);
  out += ')';
}

// Shared by plain functions, `system` functions and capsule methods, which differ only in the
// keyword: "(fn add (a b) ...)" or "(method add (a b) ...)".
void dump_function(std::string& out, const char* keyword, const std::string& name,
                   const std::vector<std::string>& params, const StatementList& body) {
  out += '(';
  out += keyword;
  out += ' ';
  out += name;
  out += ' ';
  dump_names(out, params);
  dump_items(out, body);
  out += ')';
}

void dump_to(std::string& out, const Statement& statement) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Statement::Dock>) {
          out += "(dock " + n.path + ')';
        } else if constexpr (std::is_same_v<T, Statement::System>) {
          out += "(system " + n.name;
          for (const SystemBody& entry : n.body) {
            out += ' ';
            if (entry.is_permit()) {
              // A formatting call does not add up over deep trees here: a permit holds no nodes,
              // so the call returns before any nested dump begins.
              out += fmt::format("(permit {} {})", entry.permit().path,
                                 quote_escaped(entry.permit().resource));
            } else if (entry.function().is_launch) {
              out += "(launch";
              dump_items(out, entry.function().body);
              out += ')';
            } else {
              const SystemBody::Function& fn = entry.function();
              dump_function(out, "fn", fn.name, fn.params, fn.body);
            }
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Statement::Expression>) {
          dump_to(out, n.expr);
        } else if constexpr (std::is_same_v<T, Statement::If>) {
          out += "(if ";
          dump_to(out, n.condition);
          dump_block(out, "then", n.then_branch);
          // An absent else and an empty one stay distinct: "(if c (then))" against "(if c (then)
          // (else))".
          if (n.else_branch) dump_block(out, "else", *n.else_branch);
          out += ')';
        } else if constexpr (std::is_same_v<T, Statement::Orbit>) {
          out += "(orbit ";
          dump_to(out, n.condition);
          dump_items(out, n.body);
          out += ')';
        } else if constexpr (std::is_same_v<T, Statement::Capsule>) {
          out += "(capsule " + n.name;
          if (n.parent) out += " (extends " + *n.parent + ')';
          // The fields group is written even when there are no fields, whereas the parent group
          // appears only with a parent: "(capsule B (extends A) (fields))".
          out += " (fields";
          for (const std::string& field : n.fields) out += ' ' + field;
          out += ')';
          for (const CapsuleMethod& method : n.methods) {
            out += ' ';
            dump_function(out, "method", method.name, method.params, method.body);
          }
          out += ')';
        } else if constexpr (is_one_of<T, Statement::Jettison, Statement::Return>) {
          // Both types have the same shape, so the type alone picks the tag; without a value the
          // result is just "(return)" or "(jettison)".
          out += std::is_same_v<T, Statement::Return> ? "(return" : "(jettison";
          if (n.value) {
            out += ' ';
            dump_to(out, *n.value);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Statement::Explore>) {
          out += "(explore";
          dump_block(out, "body", n.body);
          out += " (divert " + n.error_name;
          dump_items(out, n.handler);
          out += "))";
        } else if constexpr (std::is_same_v<T, Statement::Match>) {
          out += "(match ";
          dump_to(out, n.subject);
          for (const MatchArm& arm : n.arms) {
            out += " (" + dump(arm.pattern) + " =>";
            dump_items(out, arm.body);
            out += ')';
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Statement::Spawn>) {
          out += "(spawn " + n.function;
          dump_items(out, n.args);
          out += ')';
        } else if constexpr (std::is_same_v<T, Statement::Send>) {
          out += "(send ";
          // The message is written before the target, although the tree visitors hand out the
          // target first: "(send m (to t))".
          dump_to(out, n.message);
          out += " (to ";
          dump_to(out, n.target);
          out += "))";
        } else if constexpr (std::is_same_v<T, Statement::Clip>) {
          out += "(clip)";
        } else if constexpr (std::is_same_v<T, Statement::Chamber>) {
          out += "(chamber " + quote_escaped(n.path) + ')';
        } else if constexpr (std::is_same_v<T, Statement::Function>) {
          dump_function(out, "fn", n.name, n.params, n.body);
        } else if constexpr (std::is_same_v<T, Statement::For>) {
          out += "(for " + n.variable + ' ';
          dump_to(out, n.iterable);
          dump_items(out, n.body);
          out += ')';
        }
      },
      statement.node);
}

}  // namespace

std::string dump(const Expr& expr) {
  std::string out;
  dump_to(out, expr);
  return out;
}

std::string dump(const Statement& statement) {
  std::string out;
  dump_to(out, statement);
  return out;
}

std::string dump(const Pattern& pattern) {
  // The explicit std::string return type is needed: some branches yield a character pointer and
  // others a string, and std::visit requires one type for all alternatives.
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Pattern::Wildcard>) {
          return "_";
        } else if constexpr (std::is_same_v<T, Pattern::Number>) {
          return float_display(n.value);
        } else if constexpr (std::is_same_v<T, Pattern::StringLit>) {
          return quote_escaped(n.value);
        } else if constexpr (std::is_same_v<T, Pattern::Vacuum>) {
          return "Vacuum";
        } else if constexpr (std::is_same_v<T, Pattern::Capsule>) {
          return "(is " + n.name + ')';
        } else {
          // The last branch takes whatever alternative the tests above did not name, so a type
          // added to Pattern lands here unless it gets a branch of its own.
          return "(bind " + n.name + ')';
        }
      },
      pattern.node);
}

std::string dump(const Program& program) {
  std::string out;
  for (size_t i = 0; i < program.statements.size(); ++i) {
    // Separators go only between statements, so an empty program gives an empty string and two
    // statements give "x y".
    if (i) out += ' ';
    dump_to(out, program.statements[i]);
  }
  return out;
}
