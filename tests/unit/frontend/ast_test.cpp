#include "ast.h"

#include <gtest/gtest.h>

#include <utility>

#include "small_stack.h"

namespace {

ExprBox box(Expr expr) {
  return std::make_unique<Expr>(std::move(expr));
}

Expr var(const char* name) {
  return Expr::Variable{name};
}

// Trees this deep are built and destroyed on a 256 KiB stack, which a
// recursive destructor (tens of bytes per level at least) would overflow.
constexpr int kVeryDeep = 40'000;
constexpr size_t kSmallStack = 256 << 10;

TEST(SyntaxTree, DestroysVeryDeepExpressionChainsWithoutRecursion) {
  run_on_stack(kSmallStack, [] {
    Expr chain = var("a");
    for (int i = 0; i < kVeryDeep; ++i) {
      chain = Expr::Binary{box(std::move(chain)), BinaryOp::Add, box(var("b"))};
    }
    Expr postfix = var("f");
    for (int i = 0; i < kVeryDeep; ++i) {
      std::vector<Expr> args;
      args.push_back(std::move(postfix));
      postfix = Expr::Call{box(var("g")), std::move(args)};
    }
    // Leaving the scope destroys both chains.
  });
}

TEST(SyntaxTree, DestroysVeryDeepStatementNestingWithoutRecursion) {
  run_on_stack(kSmallStack, [] {
    // if c { if c { ... } } alternating with closures inside expressions.
    Statement nested = Statement::Clip{};
    for (int i = 0; i < kVeryDeep; ++i) {
      StatementList body;
      body.push_back(std::move(nested));
      if (i % 2 == 0) {
        nested = Statement::If{var("c"), std::move(body), std::nullopt};
      } else {
        Expr lambda = Expr::Lambda{{}, std::move(body)};
        nested = Statement::Expression{std::move(lambda)};
      }
    }
    Program program;
    program.statements.push_back(std::move(nested));
  });
}

TEST(SyntaxTree, DestroysDeepMatchArmsAndSystemEntries) {
  run_on_stack(kSmallStack, [] {
    Statement nested = Statement::Clip{};
    for (int i = 0; i < kVeryDeep; ++i) {
      StatementList body;
      body.push_back(std::move(nested));
      if (i % 2 == 0) {
        std::vector<MatchArm> arms;
        arms.push_back(MatchArm{Pattern{Pattern::Wildcard{}}, std::move(body)});
        nested = Statement::Match{var("x"), std::move(arms)};
      } else {
        std::vector<SystemBody> entries;
        entries.push_back(SystemBody{SystemBody::Function{"launch", {}, std::move(body), true}});
        nested = Statement::System{"S", std::move(entries)};
      }
    }
  });
}

TEST(SyntaxTree, DepthCountsStatementAndExpressionNodes) {
  Statement leaf = Statement::Clip{};
  EXPECT_EQ(syntax_depth(leaf), 1u);

  // x = a + (b * c): Expression, Assign, Add, Multiply, c.
  Expr product = Expr::Binary{box(var("b")), BinaryOp::Multiply, box(var("c"))};
  Expr sum = Expr::Binary{box(var("a")), BinaryOp::Add, box(std::move(product))};
  Statement assign = Statement::Expression{Expr::Assign{"x", box(std::move(sum))}};
  EXPECT_EQ(syntax_depth(assign), 5u);

  // orbit c { return fn() { clip } }: Orbit, Return, Lambda, Clip.
  StatementList lambda_body;
  lambda_body.push_back(Statement::Clip{});
  StatementList loop_body;
  loop_body.push_back(Statement::Return{Expr{Expr::Lambda{{}, std::move(lambda_body)}}});
  Statement loop = Statement::Orbit{var("c"), std::move(loop_body)};
  EXPECT_EQ(syntax_depth(loop), 4u);

  Expr chain = var("a");
  for (int i = 0; i < kVeryDeep; ++i) {
    chain = Expr::Binary{box(std::move(chain)), BinaryOp::Subtract, box(var("b"))};
  }
  Statement deep = Statement::Expression{std::move(chain)};
  // A flat chain is one level however long: Expression, the chain, b.
  EXPECT_EQ(syntax_depth(deep), 3u);

  // Binary and Logical operators chain together; a chain in a right
  // operand is one level deeper.
  Expr mixed = var("a");
  for (int i = 0; i < kVeryDeep; ++i) {
    Expr right = Expr::Binary{box(var("c")), BinaryOp::Add, box(var("d"))};
    if (i % 2 == 0) {
      mixed = Expr::Logical{box(std::move(mixed)), LogicalOp::Or, box(std::move(right))};
    } else {
      mixed = Expr::Binary{box(std::move(mixed)), BinaryOp::Equal, box(std::move(right))};
    }
  }
  Statement wide = Statement::Expression{std::move(mixed)};
  EXPECT_EQ(syntax_depth(wide), 4u);

  // A chain as the operand of a prefix operator starts a new chain.
  Expr negated =
      Expr::Unary{UnaryOp::Negate, box(Expr::Binary{box(var("a")), BinaryOp::Add, box(var("b"))})};
  Expr outer = Expr::Binary{box(std::move(negated)), BinaryOp::Add, box(var("c"))};
  EXPECT_EQ(syntax_depth(Statement::Expression{std::move(outer)}), 5u);
}

TEST(SyntaxTree, MovedTreesKeepTheirContent) {
  Expr original = Expr::Binary{box(var("a")), BinaryOp::LessEqual, box(Expr::Number{2.5})};
  Expr moved = std::move(original);
  EXPECT_EQ(dump(moved), "(<= a 2.5)");
  ASSERT_EQ(moved.kind(), ExprKind::Binary);
  EXPECT_EQ(moved.as<Expr::Binary>().op, BinaryOp::LessEqual);
}

}  // namespace
