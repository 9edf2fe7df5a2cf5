/*
 * Walks a program's syntax tree before it runs and rejects calls to guarded operations whose
 * literal resource no permit covers. System blocks add their permits to one shared context, and
 * each guarded call met later in the walk is looked up in the capability tables and tested against
 * that context. Statement and expression visitors call each other recursively, because lambdas
 * hold statements and statements hold expressions. The walk follows source order and stops at the
 * first error, so a permit must be visited before the calls that rely on it.
 */
#include "analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

// Adds one resource prefix to the capability's list. The key string is built only for a capability
// not seen before. Repeated grants are stored again, which doesn't change any answer.
void SecurityContext::grant(std::string_view capability, std::string_view resource) {
  auto it = grants_.find(capability);
  if (it == grants_.end())
    it = grants_.emplace(std::string(capability), std::vector<std::string>{}).first;
  it->second.emplace_back(resource);
}

// True when at least one prefix granted for the capability starts the resource. With "data/"
// granted, "data/log.txt" passes and "tmp/log.txt" doesn't. An unknown capability is refused.
bool SecurityContext::is_authorized(std::string_view capability, std::string_view resource) const {
  auto it = grants_.find(capability);
  if (it == grants_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& prefix) {
    // substr clamps to the resource's length, so a resource shorter than the prefix compares
    // unequal instead of reading past its end.
    return resource.substr(0, prefix.size()) == prefix;
  });
}

namespace {

// The views point at string literals, so a capability returned from the table stays valid for the
// whole run.
struct GuardedOperation {
  std::string_view ns;
  std::string_view operation;
  std::string_view capability;
};

// Guarded operations of the fs, net and time namespaces; LaunchControl is
// handled by launch_required_cap.
constexpr GuardedOperation kGuarded[] = {
    {"fs", "exists", "fs.read"},       {"fs", "airlock", "fs.read"},
    {"fs", "write", "fs.write"},       {"fs", "delete", "fs.write"},
    {"net", "post", "net.transmit"},   {"net", "recv", "net.transmit"},
    {"net", "send", "net.transmit"},   {"net", "fetch", "net.transmit"},
    {"net", "close", "net.transmit"},  {"net", "listen", "net.transmit"},
    {"net", "accept", "net.transmit"}, {"time", "sleep", "time.sleep"},
};

struct LaunchOperation {
  std::string_view operation;
  std::string_view capability;
};

// Names match exactly, including case. An operation absent from this table yields no capability,
// so check_permit lets it through; a new guarded operation has to be added here.
constexpr LaunchOperation kLaunchGuarded[] = {
    {"ReadFile", "os.read"},    {"WriteFile", "os.write"},
    {"AppendFile", "os.write"}, {"Delete", "os.write"},
    {"DeleteDir", "os.write"},  {"MakeDir", "os.write"},
    {"Move", "os.write"},       {"Copy", "os.write"},
    {"Rename", "os.write"},     {"SetCurrentDirectory", "os.write"},
    {"Get", "os.net"},          {"Put", "os.net"},
    {"Post", "os.net"},         {"Request", "os.net"},
    {"Download", "os.net"},     {"Upload", "os.net"},
    {"Run", "os.exec"},         {"RunArgs", "os.exec"},
    {"Shell", "os.exec"},
};

// Maps a namespace and operation to the capability needed, or to nothing when no permit applies.
// ("fs", "delete") gives "fs.write", while ("LaunchControl", "Run") goes to the other table and
// gives "os.exec".
std::optional<std::string_view> required_cap(std::string_view ns, std::string_view operation) {
  if (ns == "LaunchControl") return launch_required_cap(operation);
  for (const GuardedOperation& guarded : kGuarded) {
    if (guarded.ns == ns && guarded.operation == operation) return guarded.capability;
  }
  return std::nullopt;
}

// Builds the error for a refused call. The returned Error converts implicitly to a failed Status
// in check_permit.
[[gnu::cold]] Error breach(std::string_view resource, std::string_view capability) {
  return fail(
      fmt::format("Security Breach: No permit for '{}' (requires {}).", resource, capability));
}

}  // namespace

std::optional<std::string_view> launch_required_cap(std::string_view operation) {
  for (const LaunchOperation& guarded : kLaunchGuarded) {
    if (guarded.operation == operation) return guarded.capability;
  }
  return std::nullopt;
}

// Grants already in the context are not cleared here, so they count for this program too.
Status SemanticAnalyzer::analyze(const Program& program) {
  return visit_block(program.statements);
}

// Visits statements in source order and returns the first failure, leaving the rest unvisited.
Status SemanticAnalyzer::visit_block(const StatementList& statements) {
  for (const Statement& statement : statements) ORX_TRY(visit_statement(statement));
  return ok_status();
}

Status SemanticAnalyzer::visit_statement(const Statement& statement) {
  using S = Statement;
  switch (statement.kind()) {
    case StatementKind::System: {
      // Every permit of the block counts for all of its entries, wherever
      // the permit lines stand.
      const auto& system = statement.as<S::System>();
      // Permits are collected in a first pass, so that a function standing above a permit line is
      // still checked with it. The grants remain after the block and cover the statements that
      // follow.
      for (const SystemBody& entry : system.body) {
        if (entry.is_permit()) context_.grant(entry.permit().path, entry.permit().resource);
      }
      for (const SystemBody& entry : system.body) {
        if (!entry.is_permit()) ORX_TRY(visit_block(entry.function().body));
      }
      return ok_status();
    }
    case StatementKind::Expression:
      return visit_expression(statement.as<S::Expression>().expr);
    case StatementKind::If: {
      const auto& if_statement = statement.as<S::If>();
      ORX_TRY(visit_expression(if_statement.condition));
      ORX_TRY(visit_block(if_statement.then_branch));
      if (if_statement.else_branch) ORX_TRY(visit_block(*if_statement.else_branch));
      return ok_status();
    }
    // The body is visited once, however often it would run, since the check depends on the text of
    // the calls alone.
    case StatementKind::Orbit: {
      const auto& orbit = statement.as<S::Orbit>();
      ORX_TRY(visit_expression(orbit.condition));
      return visit_block(orbit.body);
    }
    case StatementKind::Capsule:
      for (const CapsuleMethod& method : statement.as<S::Capsule>().methods) {
        ORX_TRY(visit_block(method.body));
      }
      return ok_status();
    case StatementKind::Jettison: {
      const auto& value = statement.as<S::Jettison>().value;
      return value ? visit_expression(*value) : ok_status();
    }
    case StatementKind::Return: {
      const auto& value = statement.as<S::Return>().value;
      return value ? visit_expression(*value) : ok_status();
    }
    // Both parts are checked, because either may contain guarded calls.
    case StatementKind::Explore: {
      const auto& explore = statement.as<S::Explore>();
      ORX_TRY(visit_block(explore.body));
      return visit_block(explore.handler);
    }
    case StatementKind::Match: {
      // Patterns hold no expressions.
      const auto& match = statement.as<S::Match>();
      ORX_TRY(visit_expression(match.subject));
      for (const MatchArm& arm : match.arms) ORX_TRY(visit_block(arm.body));
      return ok_status();
    }
    case StatementKind::Spawn:
      for (const Expr& arg : statement.as<S::Spawn>().args) ORX_TRY(visit_expression(arg));
      return ok_status();
    case StatementKind::Send: {
      const auto& send = statement.as<S::Send>();
      ORX_TRY(visit_expression(send.target));
      return visit_expression(send.message);
    }
    // A body is checked where the function is defined, not where it is called, so its permits must
    // have been granted by that point.
    case StatementKind::Function:
      return visit_block(statement.as<S::Function>().body);
    case StatementKind::For: {
      const auto& for_statement = statement.as<S::For>();
      ORX_TRY(visit_expression(for_statement.iterable));
      return visit_block(for_statement.body);
    }
    case StatementKind::Dock:
    case StatementKind::Clip:
    case StatementKind::Chamber:
      return ok_status();
  }
  // The switch has no default, which lets the compiler warn when a new statement kind is left out.
  return ok_status();
}

// Descends into each subexpression so that a guarded call is found however deeply it is nested,
// for instance inside a list element or an operand.
Status SemanticAnalyzer::visit_expression(const Expr& expr) {
  using E = Expr;
  switch (expr.kind()) {
    case ExprKind::Literal:
    case ExprKind::Number:
    case ExprKind::StringLit:
    case ExprKind::Variable:
    case ExprKind::SelfRef:
    case ExprKind::Receive:
      return ok_status();
    case ExprKind::Assign:
      return visit_expression(*expr.as<E::Assign>().value);
    case ExprKind::Unary:
      return visit_expression(*expr.as<E::Unary>().operand);
    case ExprKind::Get:
      return visit_expression(*expr.as<E::Get>().object);
    case ExprKind::Ref:
      return visit_expression(*expr.as<E::Ref>().target);
    case ExprKind::Binary: {
      const auto& binary = expr.as<E::Binary>();
      ORX_TRY(visit_expression(*binary.left));
      return visit_expression(*binary.right);
    }
    case ExprKind::Logical: {
      const auto& logical = expr.as<E::Logical>();
      ORX_TRY(visit_expression(*logical.left));
      return visit_expression(*logical.right);
    }
    case ExprKind::Set: {
      const auto& set = expr.as<E::Set>();
      ORX_TRY(visit_expression(*set.object));
      return visit_expression(*set.value);
    }
    case ExprKind::Index: {
      const auto& index = expr.as<E::Index>();
      ORX_TRY(visit_expression(*index.object));
      return visit_expression(*index.index);
    }
    case ExprKind::IndexSet: {
      const auto& index_set = expr.as<E::IndexSet>();
      ORX_TRY(visit_expression(*index_set.object));
      ORX_TRY(visit_expression(*index_set.index));
      return visit_expression(*index_set.value);
    }
    case ExprKind::List:
      for (const Expr& element : expr.as<E::List>().elements) ORX_TRY(visit_expression(element));
      return ok_status();
    case ExprKind::Dict:
      for (const DictEntry& entry : expr.as<E::Dict>().entries) {
        ORX_TRY(visit_expression(entry.key));
        ORX_TRY(visit_expression(entry.value));
      }
      return ok_status();
    case ExprKind::New:
      for (const FieldInit& field : expr.as<E::New>().fields)
        ORX_TRY(visit_expression(field.value));
      return ok_status();
    // A lambda's body is a statement list, so control returns to the statement visitor. It is
    // checked where it is written, even if it is never invoked.
    case ExprKind::Lambda:
      return visit_block(expr.as<E::Lambda>().body);
    case ExprKind::SuperCall:
      for (const Expr& arg : expr.as<E::SuperCall>().args) ORX_TRY(visit_expression(arg));
      return ok_status();
    case ExprKind::Call: {
      const auto& call = expr.as<E::Call>();
      // The call itself is checked before its arguments, so when both would fail, the outer call's
      // error is the one reported.
      ORX_TRY(check_permit(call));
      for (const Expr& arg : call.args) ORX_TRY(visit_expression(arg));
      // The callee may contain a call of its own. In net.fetch("a").trim() the outer call passes
      // check_permit, because its object is not a plain variable, and the inner fetch is reached
      // through this visit.
      return visit_expression(*call.callee);
    }
  }
  return ok_status();
}

// A call `ns.operation("literal", ...)` of a guarded operation needs a
// permit for the capability whose prefix covers the literal.
Status SemanticAnalyzer::check_permit(const Expr::Call& call) const {
  // Calls of any shape other than variable.name(...) have no namespace to look up and pass this
  // check.
  if (call.callee->kind() != ExprKind::Get) return ok_status();
  const auto& get = call.callee->as<Expr::Get>();
  if (get.object->kind() != ExprKind::Variable) return ok_status();
  const std::string& ns = get.object->as<Expr::Variable>().name;
  std::optional<std::string_view> capability = required_cap(ns, get.name);
  // Only the first argument is compared with the permits; later ones, such as the data to write,
  // play no part in the decision.
  if (!capability || call.args.empty() || call.args.front().kind() != ExprKind::StringLit) {
    return ok_status();
  }
  const std::string& resource = call.args.front().as<Expr::StringLit>().value;
  // For fs.write("out/a.txt", x) the capability is "fs.write" and the resource "out/a.txt". A
  // granted prefix "out/" accepts it; with only "tmp/" granted, the breach error names both.
  if (context_.is_authorized(*capability, resource)) return ok_status();
  return breach(resource, *capability);
}
