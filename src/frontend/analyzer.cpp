/*
 * Walks a parsed program in source order and stops with an error at the first guarded call whose
 * literal resource no earlier permit covers. One explicit stack of node pointers drives the walk:
 * entering a node does its checks or grants, then pushes its children for later. Grants and rule
 * waivers build up in the analyzer's own state as `system` blocks are reached, so what a call may
 * do depends on the blocks entered before it. On failure the analyzer keeps pointers into the tree
 * for diagnostics, so the tree must outlive any use of them.
 */
#include "analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <type_traits>

#include "builtins.h"
#include "security.h"
#include "source_map.h"
#include "text.h"

// Looks the capability up by string_view and builds a std::string key only on its first grant;
// later grants append to the same list.
void SecurityContext::grant(std::string_view capability, std::string_view resource) {
  auto it = grants_.find(capability);
  if (it == grants_.end())
    it = grants_.emplace(std::string(capability), std::vector<std::string>{}).first;
  it->second.emplace_back(resource);
}

bool SecurityContext::is_authorized(std::string_view capability, std::string_view resource) const {
  auto it = grants_.find(capability);
  if (it == grants_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& prefix) {
    // substr clamps to the resource's length, so a resource shorter than the prefix compares
    // unequal instead of reading past its end. With "data/" granted, "data/log.txt" yields "data/"
    // and matches, while "dat" yields "dat" and does not.
    return resource.substr(0, prefix.size()) == prefix;
  });
}

namespace {

// A password in a URL resource is never shown.
[[gnu::cold]] Error breach(std::string_view resource, std::string_view capability) {
  return fail(fmt::format("Security Breach: No permit for '{}' (requires {}).",
                          mask_url_passwords(resource), capability));
}

}  // namespace

// The permit of the operation's row, for every namespace.
std::optional<std::string_view> required_capability(std::string_view ns,
                                                    std::string_view operation) {
  Permit permit = required_permit(ns, operation);
  // Unguarded becomes an empty optional here, so callers never see a name for it.
  if (permit == Permit::Unguarded) return std::nullopt;
  return permit_name(permit);
}

std::optional<std::string_view> launch_required_cap(std::string_view operation) {
  return required_capability("LaunchControl", operation);
}

// The walk is iterative: a stack of pending nodes, each node's children
// pushed so that they pop in visiting order. Nothing happens after a node's
// children are done, so this visits exactly in the order of a recursive
// pre-order walk, at any depth.
Status SemanticAnalyzer::analyze(const Program& program) {
  std::vector<Pending> pending;
  push_block(pending, program.statements);
  // push_block appends in source order and run pops from the back, so the list is turned round
  // once to put the first statement on top.
  std::reverse(pending.begin(), pending.end());
  return run(pending);
}

Status SemanticAnalyzer::visit_statement(const Statement& statement) {
  // A single entry needs no reversal. The grants of earlier walks on this analyzer still count,
  // since context_ is not reset.
  std::vector<Pending> pending{{&statement, nullptr}};
  return run(pending);
}

Status SemanticAnalyzer::visit_expression(const Expr& expr) {
  std::vector<Pending> pending{{nullptr, &expr}};
  return run(pending);
}

Status SemanticAnalyzer::run(std::vector<Pending>& pending) {
  while (!pending.empty()) {
    // Copied before the pop, because entering the node pushes onto the same vector and may
    // reallocate it.
    Pending next = pending.back();
    pending.pop_back();
    // Taken after the pop, so it marks where this node's children will start. With [C] left on the
    // stack and children a1, a2 pushed, mark is 1; reversing from there gives [C, a2, a1], so a1
    // pops next and C stays below both.
    size_t mark = pending.size();
    // Exactly one of the two pointers is set in an entry. Expressions leave last_statement_ alone,
    // so a breach found in a call is reported against the statement entered most recently.
    if (next.statement) {
      last_statement_ = next.statement;
      ORX_TRY(enter_statement(*next.statement, pending));
    } else {
      ORX_TRY(enter_expression(*next.expr, pending));
    }
    // Children were pushed in visiting order; the stack pops the last first.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
  }
  return ok_status();
}

// Stores addresses of the list's elements, so the tree must not be changed or moved while a walk
// is running. An empty list pushes nothing.
void SemanticAnalyzer::push_block(std::vector<Pending>& out, const StatementList& statements) {
  for (const Statement& statement : statements) out.push_back({&statement, nullptr});
}

// Pushes the children of a statement in visiting order. A `system` block
// grants all of its permits first, so every entry of the block sees them
// wherever the permit lines stand.
Status SemanticAnalyzer::enter_statement(const Statement& statement, std::vector<Pending>& out) {
  using S = Statement;
  auto expr = [&](const Expr& child) { out.push_back({nullptr, &child}); };
  switch (statement.kind()) {
    case StatementKind::System: {
      const auto& system = statement.as<S::System>();
      // Grants take effect now, while function bodies only wait on the stack. Statements that
      // stand before this block have already been checked without them, and a failing waiver ends
      // the walk before any body of the block is visited.
      for (const SystemBody& entry : system.body) {
        if (entry.is_permit()) ORX_TRY(grant(entry.permit()));
      }
      for (const SystemBody& entry : system.body) {
        if (!entry.is_permit()) push_block(out, entry.function().body);
      }
      break;
    }
    case StatementKind::Expression:
      expr(statement.as<S::Expression>().expr);
      break;
    case StatementKind::If: {
      // Both branches are walked whatever the condition is, and grants reached in the first still
      // hold in the second.
      const auto& if_statement = statement.as<S::If>();
      expr(if_statement.condition);
      push_block(out, if_statement.then_branch);
      if (if_statement.else_branch) push_block(out, *if_statement.else_branch);
      break;
    }
    case StatementKind::Orbit:
      expr(statement.as<S::Orbit>().condition);
      push_block(out, statement.as<S::Orbit>().body);
      break;
    case StatementKind::Capsule:
      // Method bodies are checked where the capsule is declared, whether or not anything calls
      // them.
      for (const CapsuleMethod& method : statement.as<S::Capsule>().methods) {
        push_block(out, method.body);
      }
      break;
    case StatementKind::Jettison:
      if (const auto& value = statement.as<S::Jettison>().value) expr(*value);
      break;
    case StatementKind::Return:
      if (const auto& value = statement.as<S::Return>().value) expr(*value);
      break;
    case StatementKind::Explore:
      push_block(out, statement.as<S::Explore>().body);
      push_block(out, statement.as<S::Explore>().handler);
      break;
    case StatementKind::Match:
      // Patterns hold no expressions.
      expr(statement.as<S::Match>().subject);
      for (const MatchArm& arm : statement.as<S::Match>().arms) push_block(out, arm.body);
      break;
    case StatementKind::Spawn:
      for (const Expr& arg : statement.as<S::Spawn>().args) expr(arg);
      break;
    case StatementKind::Send:
      expr(statement.as<S::Send>().target);
      expr(statement.as<S::Send>().message);
      break;
    case StatementKind::Function:
      push_block(out, statement.as<S::Function>().body);
      break;
    case StatementKind::For:
      expr(statement.as<S::For>().iterable);
      push_block(out, statement.as<S::For>().body);
      break;
    // These hold no child nodes. A chamber carries just its path, so the module it names is not
    // walked from here.
    case StatementKind::Dock:
    case StatementKind::Clip:
    case StatementKind::Chamber:
      break;
  }
  return ok_status();
}

namespace {

// Has no trailing dot because it serves both as a complete permit name and as the stem of
// "rasp.waive.KIND".
constexpr std::string_view kWaive = "rasp.waive";
constexpr std::string_view kRaspPrefix = "rasp.";

// "did you mean 'x'?" after a name, when one of `candidates` is close.
std::string hint(std::string_view name, const std::vector<std::string>& candidates) {
  // Gives an empty string when nothing is close, so a caller can append the result
  // unconditionally.
  std::optional<std::string> close = closest_name(name, candidates);
  return close ? fmt::format(" (did you mean '{}'?)", *close) : std::string();
}

std::vector<std::string> waiver_names() {
  std::vector<std::string> names;
// Stringizes the category's token, so the suggested spelling follows the list macro.
#define ORX_CATEGORY_TEXT(category) names.emplace_back(#category);
  ORX_SECURITY_CATEGORIES(ORX_CATEGORY_TEXT)
#undef ORX_CATEGORY_TEXT
  for (size_t i = 0; i < kRuleListCount; ++i) {
    for (const RuleSpec& rule : rule_table(static_cast<RuleList>(i))) names.emplace_back(rule.name);
  }
  return names;
}

std::string kinds_text() {
  std::string text;
  for (size_t i = 0; i < kRuleListCount; ++i) {
    if (i > 0) text += ", ";
    text += rule_list_name(static_cast<RuleList>(i));
  }
  return text;
}

// The lists a waiver permit names: every list for "rasp.waive", one for
// "rasp.waive.KIND". Any other "rasp." name is a mistake.
Result<std::vector<RuleList>> waiver_lists(std::string_view permit) {
  // The permit must already start with "rasp.", which grant checks; the substr near the end relies
  // on that length.
  std::vector<RuleList> lists;
  if (permit == kWaive) {
    for (size_t i = 0; i < kRuleListCount; ++i) lists.push_back(static_cast<RuleList>(i));
    return lists;
  }
  // For "rasp.waive.url" the stem is 10 characters, index 10 holds the dot and the kind is "url".
  // The dot test keeps "rasp.waiver" out of this branch; it falls through to the spelling hint
  // below.
  if (permit.starts_with(kWaive) && permit.size() > kWaive.size() && permit[kWaive.size()] == '.') {
    std::string_view kind = permit.substr(kWaive.size() + 1);
    if (std::optional<RuleList> list = rule_list_named(kind)) return std::vector{*list};
    std::vector<std::string> kinds;
    for (size_t i = 0; i < kRuleListCount; ++i) {
      kinds.emplace_back(rule_list_name(static_cast<RuleList>(i)));
    }
    std::optional<std::string> close = closest_name(kind, kinds);
    // What a payload check reads goes by other names too.
    for (std::string_view other : {"content", "contents", "body", "data", "read"}) {
      // Replaces whatever closest_name found, since these words are related by meaning rather than
      // spelling: "rasp.waive.body" is answered with the payload kind.
      if (kind == other) close = std::string(rule_list_name(RuleList::Payload));
    }
    if (close) {
      return fail(
          fmt::format("Unknown permit '{}' (did you mean '{}.{}'?)", permit, kWaive, *close));
    }
    return fail(
        fmt::format("Unknown permit '{}' (the kinds of check are {})", permit, kinds_text()));
  }
  // Compares only the part after "rasp.", so the shared prefix does not make unrelated names look
  // close.
  std::string rest(permit.substr(kRaspPrefix.size()));
  if (closest_name(rest, {"waive"})) {
    return fail(fmt::format("Unknown permit '{}' (did you mean '{}'?)", permit, kWaive));
  }
  return fail(
      fmt::format("Unknown permit '{}' (rule waivers are {}(\"NAME\") and {}.KIND(\"NAME\"), "
                  "KIND one of {})",
                  permit, kWaive, kWaive, kinds_text()));
}

}  // namespace

// Grants a permit; a "rasp." permit is a rule waiver, whose name, kind and
// place are checked here.
Status SemanticAnalyzer::grant(const SystemBody::Permit& permit) {
  // Every permit is recorded, waivers included, even one that is rejected below.
  context_.grant(permit.path, permit.resource);
  if (!std::string_view(permit.path).starts_with(kRaspPrefix)) return ok_status();
  // The checks run in a lambda so that all their failure exits pass through the one place that
  // sets breach_permit_.
  Status waived = [&]() -> Status {
    Result<std::vector<RuleList>> named = waiver_lists(permit.path);
    if (!named.ok()) return named.take_error();
    const std::vector<RuleList>& lists = *named;
    // Tested after the permit's name, so a misspelled kind in a chamber module is reported as
    // unknown, not as forbidden.
    if (!waivers_allowed_) {
      return fail(fmt::format(
          "Rule waivers belong to the main program: permit {}(\"{}\") in a chamber module",
          permit.path, permit.resource));
    }
    const std::string& name = permit.resource;
    bool one_kind = lists.size() == 1;
    // Rule names are tried before category names, so a name that were both would waive just the
    // rule.
    if (std::optional<RulePlace> rule = find_rule(name)) {
      // Can fail only for a one-kind permit, because plain "rasp.waive" names every list. That is
      // why lists.front() is the requested kind in the message.
      if (std::find(lists.begin(), lists.end(), rule->list) == lists.end()) {
        return fail(fmt::format("Rule '{}' is not a {} rule (it is a {} rule): permit {}", name,
                                rule_list_name(lists.front()), rule_list_name(rule->list),
                                permit.path));
      }
      waivers_.waive(rule->list, rule->index);
      return ok_status();
    }
    if (std::optional<Category> category = category_named(name)) {
      // Waives each rule of the category in the chosen lists by its index there, and notes whether
      // there was one.
      bool any = false;
      for (RuleList list : lists) {
        std::span<const RuleSpec> rules = rule_table(list);
        for (size_t i = 0; i < rules.size(); ++i) {
          if (rules[i].category != *category) continue;
          waivers_.waive(list, i);
          any = true;
        }
      }
      // A one-kind permit that matches no rule would have no effect, so it is an error; the
      // all-kinds form accepts a category without rules.
      if (!any && one_kind) {
        return fail(fmt::format("Category '{}' has no {} rules: permit {}", name,
                                rule_list_name(lists.front()), permit.path));
      }
      return ok_status();
    }
    return fail(fmt::format("Unknown rule or category '{}' in permit {}{}", name, permit.path,
                            hint(name, waiver_names())));
  }();
  // The address is that of the permit inside the tree, not of a copy.
  if (!waived.ok()) breach_permit_ = &permit;
  return waived;
}

// Checks a call's permit, then pushes the children of an expression in
// visiting order.
Status SemanticAnalyzer::enter_expression(const Expr& node, std::vector<Pending>& out) {
  using E = Expr;
  auto expr = [&](const Expr& child) { out.push_back({nullptr, &child}); };
  switch (node.kind()) {
    case ExprKind::Literal:
    case ExprKind::Number:
    case ExprKind::StringLit:
    case ExprKind::Variable:
    case ExprKind::SelfRef:
    case ExprKind::Receive:
      break;
    case ExprKind::Assign:
      // Child boxes are dereferenced without a test here and below, so the tree must hold no null
      // ones.
      expr(*node.as<E::Assign>().value);
      break;
    case ExprKind::Unary:
      expr(*node.as<E::Unary>().operand);
      break;
    case ExprKind::Get:
      expr(*node.as<E::Get>().object);
      break;
    case ExprKind::Ref:
      expr(*node.as<E::Ref>().target);
      break;
    case ExprKind::Binary:
      expr(*node.as<E::Binary>().left);
      expr(*node.as<E::Binary>().right);
      break;
    case ExprKind::Logical:
      expr(*node.as<E::Logical>().left);
      expr(*node.as<E::Logical>().right);
      break;
    case ExprKind::Set:
      expr(*node.as<E::Set>().object);
      expr(*node.as<E::Set>().value);
      break;
    case ExprKind::Index:
      expr(*node.as<E::Index>().object);
      expr(*node.as<E::Index>().index);
      break;
    case ExprKind::IndexSet:
      expr(*node.as<E::IndexSet>().object);
      expr(*node.as<E::IndexSet>().index);
      expr(*node.as<E::IndexSet>().value);
      break;
    case ExprKind::List:
      for (const Expr& element : node.as<E::List>().elements) expr(element);
      break;
    case ExprKind::Dict:
      for (const DictEntry& entry : node.as<E::Dict>().entries) {
        expr(entry.key);
        expr(entry.value);
      }
      break;
    case ExprKind::New:
      for (const FieldInit& field : node.as<E::New>().fields) expr(field.value);
      break;
    case ExprKind::Lambda:
      // A lambda's body is checked where it is written, with the grants known at that point, not
      // where it is called.
      push_block(out, node.as<E::Lambda>().body);
      break;
    case ExprKind::SuperCall:
      for (const Expr& arg : node.as<E::SuperCall>().args) expr(arg);
      break;
    case ExprKind::Call: {
      const auto& call = node.as<E::Call>();
      // Runs before the children are pushed, so in outer(inner()) a missing permit for outer is
      // reported first.
      if (Status permitted = check_permit(call); !permitted.ok()) {
        breach_call_ = &call;
        return permitted;
      }
      // Arguments are visited before the callee, so in a chain such as a("x").b("y") the arguments
      // of b come before the call of a.
      for (const Expr& arg : call.args) expr(arg);
      expr(*call.callee);
      break;
    }
  }
  return ok_status();
}

// A call `ns.operation("literal", ...)` of a guarded operation needs a
// permit for the capability whose prefix covers the literal. The literal is
// the first argument, or the one the operation's row names as its resource
// (net.request's URL, after the method).
Status SemanticAnalyzer::check_permit(const Expr::Call& call) const {
  // Only the form name.operation(...) is matched: a Get directly on a Variable. Each kind test
  // must precede its as<>, which dereferences a null pointer on the wrong alternative.
  if (call.callee->kind() != ExprKind::Get) return ok_status();
  const auto& get = call.callee->as<Expr::Get>();
  if (get.object->kind() != ExprKind::Variable) return ok_status();
  const std::string& ns = get.object->as<Expr::Variable>().name;
  Guard guard = required_guard(ns, get.name);
  // The resource position counts from zero: at 1, a call with one argument gives 1 <= 1 and passes
  // unchecked. This size test must stay ahead of the indexing in the next operand.
  if (guard.permit == Permit::Unguarded || call.args.size() <= guard.resource ||
      call.args[guard.resource].kind() != ExprKind::StringLit) {
    return ok_status();
  }
  std::string_view capability = permit_name(guard.permit);
  const std::string& resource = call.args[guard.resource].as<Expr::StringLit>().value;
  if (context_.is_authorized(capability, resource)) return ok_status();
  return breach(resource, capability);
}
