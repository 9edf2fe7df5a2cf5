// Static permit analysis: before a program is compiled, one walk over its
// tree checks every call of a guarded host operation whose first argument
// is a string literal against the permits that `system` blocks granted so
// far. Calls with any other first argument pass; the run-time protection in
// `security` is separate.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast.h"
#include "result.h"
#include "security_waivers.h"

// Granted capabilities: capability name -> resource prefixes, in grant
// order. Names are compared exactly; unknown names are stored and unused.
class SecurityContext {
 public:
  // Appends `resource` to the capability's list (duplicates are kept).
  void grant(std::string_view capability, std::string_view resource);

  // True when some granted resource of `capability` is a byte-wise prefix
  // of `resource` (plain prefix: "data" also covers "database.txt", and ""
  // covers everything).
  bool is_authorized(std::string_view capability, std::string_view resource) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> grants_;
};

// One analyzer per program or module: permits never carry over. The walk
// keeps its own stack, so trees of any depth are fine.
class SemanticAnalyzer {
 public:
  // Visits the top-level statements in order; the first breach ends it with
  // "Security Breach: No permit for '{}' (requires {})."
  Status analyze(const Program& program);

  // Walk from one node; grants of `system` blocks reached stay in effect.
  Status visit_statement(const Statement& statement);
  Status visit_expression(const Expr& expr);

  const SecurityContext& context() const { return context_; }

  // Rule waivers of the self-protection engine: `permit rasp.waive("NAME")`
  // waives a rule or a whole category in every kind of check,
  // `permit rasp.waive.KIND("NAME")` in one kind only (KIND: path, write,
  // url, payload, header). An unknown name, kind or other "rasp." permit is
  // an error with a hint when a known name is close; so is a waiver where
  // they are forbidden (a chamber module's).
  const RuleWaivers& waivers() const { return waivers_; }
  void forbid_waivers() { waivers_allowed_ = false; }

  // After a breach: the call that lacked its permit and the innermost
  // statement visited when it was found (for diagnostics).
  const Expr::Call* breach_call() const { return breach_call_; }
  const Statement* breach_statement() const { return last_statement_; }
  // After a waiver failed: its permit (its statement is breach_statement()).
  const SystemBody::Permit* breach_permit() const { return breach_permit_; }

 private:
  struct Pending {
    const Statement* statement;
    const Expr* expr;
  };

  Status run(std::vector<Pending>& pending);
  Status enter_statement(const Statement& statement, std::vector<Pending>& out);
  Status grant(const SystemBody::Permit& permit);
  Status enter_expression(const Expr& expr, std::vector<Pending>& out);
  static void push_block(std::vector<Pending>& out, const StatementList& statements);
  Status check_permit(const Expr::Call& call) const;

  SecurityContext context_;
  const Statement* last_statement_ = nullptr;
  const Expr::Call* breach_call_ = nullptr;
  const SystemBody::Permit* breach_permit_ = nullptr;
  RuleWaivers waivers_;
  bool waivers_allowed_ = true;
};

// The capability a call of `ns`.`operation` with a string literal first
// argument needs, or nothing for operations the analysis does not guard.
std::optional<std::string_view> required_capability(std::string_view ns,
                                                    std::string_view operation);

// The capability a LaunchControl operation needs ("os.read", "os.write",
// "os.net", "os.exec"), or nothing for operations it does not guard.
std::optional<std::string_view> launch_required_cap(std::string_view operation);
